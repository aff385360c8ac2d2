// Throughput and overhead of the upload pipeline: distinct copies of the
// shared replays through the real queue (four permits), the real ledger file
// and the real service client against a loopback service that answers at once.
//
//   pipeline_bench [N]     N files (default 400)
//
// Prints jobs/s of a first pass and of a second pass (every file a duplicate
// by its hash), the median per-job overhead outside hashing, parsing and
// HTTP, the hashing speed, and the peak memory of one running job.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "common/fake_service.h"
#include "common/test_support.h"
#include "ledger/ledger.h"
#include "logging.h"
#include "pipeline.h"
#include "platform/crypto.h"

using namespace tarvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}
// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Times each upload the client makes, by file name.
class TimedApi final : public tarvex_api::ServiceApi {
 public:
  explicit TimedApi(std::shared_ptr<tarvex_api::ServiceApi> inner) : inner_(std::move(inner)) {}
  rt::Task<tarvex_api::UploadAnswer> upload_replay(tarvex_api::UploadRequest request) override {
    std::string name = request.file_name;
    auto started = Clock::now();
    auto uploading = inner_->upload_replay(std::move(request));
    auto answer = co_await std::move(uploading);
    std::lock_guard lock(mutex);
    http_ms[name] += ms_between(started, Clock::now());
    co_return answer;
  }
  rt::Task<std::set<std::string>> preflight_check(std::vector<std::string> ids) override {
    return inner_->preflight_check(std::move(ids));
  }
  rt::Task<tarvex_api::CheckHashesResult> check_hashes(std::vector<std::string> h, std::vector<std::string> f) override {
    return inner_->check_hashes(std::move(h), std::move(f));
  }
  rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy() override {
    return inner_->fetch_cutoff_policy();
  }
  rt::Task<std::expected<tarvex_api::LobbyScoutResponse, std::string>> lobby_scout_lookup(LobbyScoutRequest r) override {
    return inner_->lobby_scout_lookup(std::move(r));
  }
  std::vector<std::string> owner_toons() override { return inner_->owner_toons(); }
  rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() override {
    return inner_->fetch_account_status();
  }
  rt::Task<std::expected<PairingStart, std::string>> start_pairing() override { return inner_->start_pairing(); }
  rt::Task<std::expected<void, std::string>> disconnect_account() override { return inner_->disconnect_account(); }

  std::mutex mutex;
  std::map<std::string, double> http_ms;

 private:
  std::shared_ptr<tarvex_api::ServiceApi> inner_;
};

// Job start (hashing) and end (replay-processed) per job id, and the name.
struct JobTimes {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> start, end;
  std::map<std::string, std::string> name;
  std::map<std::string, std::string> kind;
  std::map<std::string, Clock::time_point> recording;
};

struct Counts {
  std::map<std::string, int> by_kind;
  std::string text() const {
    std::string out;
    for (const auto& [k, n] : by_kind) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, k);
    return out;
  }
};

Counts run_all(UploadQueue& queue, const std::vector<fs::path>& files, double& seconds) {
  auto started = Clock::now();
  std::vector<rt::ReplyReceiver<UploadResult>> replies;
  replies.reserve(files.size());
  for (const auto& f : files) replies.push_back(queue.enqueue(UploadJob{f}, false));
  Counts counts;
  for (auto& r : replies) {
    auto result = r.wait_blocking();
    counts.by_kind[result ? std::string(result->tarvex_status.type_name()) : "dropped"]++;
  }
  seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 400;
  ::setenv("TARVEX_CONSOLE_LOG", "error", 1);
  logging::install();

  test_support::TempDir dir("tarvex-pipeline-bench");
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(test_support::kReplayDir))
    if (e.path().extension() == ".StormReplay") sources.push_back(e.path());
  std::sort(sources.begin(), sources.end());
  std::vector<std::string> contents;
  for (const auto& s : sources) contents.push_back(test_support::read_text(s));

  // Distinct files: a copy with its own trailing bytes has its own hash.
  std::vector<fs::path> files;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    fs::path p = dir.path() / fmt::format("copy-{:05}.StormReplay", i);
    std::string bytes = contents[i % contents.size()] + fmt::format("#{:016}", i);
    std::ofstream(p, std::ios::binary) << bytes;
    total_bytes += bytes.size();
    files.push_back(p);
  }

  testing::FakeService service;
  service.always("/api/upload-replay", testing::Reply{200, R"({"status":"queued","message":"Queued!"})"});
  ::setenv("TARVEX_API_BASE_URL", service.origin().c_str(), 1);
  auto auth = AuthState::new_isolated(dir.path() / "token");
  auth->persist_token("bench");
  rt::Runtime pools(4, 4);
  auto client = std::make_shared<tarvex_api::ApiClient>(
      auth, nullptr, tarvex_api::default_transport(pools.blocking_executor(), rt::system_clock()));
  auto api = std::make_shared<TimedApi>(client);

  auto policy = std::make_shared<PolicyService>(std::nullopt, nullptr);
  CutoffPolicy permissive = CutoffPolicy::default_policy();
  permissive.allowedGameTypes.clear();
  permissive.minMajorPatch = "0.0.0";
  permissive.uploadRatePerMinute = 600;
  permissive.lastFetchedTimestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  policy->store(permissive);

  auto ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
  auto times = std::make_shared<JobTimes>();
  EventSink sink = [times](std::string_view name, const json::Value& payload) {
    const json::Value* id = payload.is_object() ? payload.find("id") : nullptr;
    if (!id || !id->is_string()) return;
    auto now = Clock::now();
    std::lock_guard lock(times->mutex);
    if (name == "upload-progress") {
      const json::Value* stage = payload.find("stage");
      if (stage && stage->as_string() == "hashing") {
        times->start[id->as_string()] = now;
        times->name[id->as_string()] = payload.find("file_name")->as_string();
      }
    } else if (name == "replay-processed" || name == "upload-error") {
      times->end[id->as_string()] = now;
    }
  };
  UploadPipeline::Options options;
  options.tasks = pools.executor();
  options.blocking = pools.blocking_executor();
  options.before_record = [times](const ledger::LedgerRecord& row) {
    std::lock_guard lock(times->mutex);
    times->recording[row.uid] = Clock::now();
  };
  auto pipeline = UploadPipeline::create(ledger, api, policy, nullptr, sink, ActivityClock(), options);
  auto queue = UploadQueue::start(pipeline, UPLOAD_CONCURRENCY);

  // Overhead: the first files one at a time, so nothing competes.
  std::size_t one_by_one = std::min<std::size_t>(n / 4, 100);

  // Hashing and parsing of each of those files on its own, once, as its job
  // will do them: on a thread of the blocking pool, the file's first read by
  // the program, parsed from the buffer the hash read. Repeated warm runs of
  // a few sources on the main thread come out faster than a job's own, and
  // the difference would be counted as overhead.
  std::vector<double> hash_ms(one_by_one), parse_ms(one_by_one);
  for (std::size_t i = 0; i < one_by_one; ++i) {
    auto timing = rt::run_blocking(pools.blocking_executor(), [&file = files[i]] {
      auto t0 = Clock::now();
      auto hashed = pipeline::hash_file_blocking(HashInput{file, std::nullopt, std::nullopt, nullptr, 0});
      auto t1 = Clock::now();
      (void)replay_parser::parse_summary(hashed->contents, file);
      return std::pair(ms_between(t0, t1), ms_between(t1, Clock::now()));
    });
    std::tie(hash_ms[i], parse_ms[i]) = rt::block_on(pools.executor(), std::move(timing));
  }

  std::vector<double> overhead, writes;
  Counts alone;
  for (std::size_t i = 0; i < one_by_one; ++i) {
    auto r = queue->enqueue(UploadJob{files[i]}, false).wait_blocking();
    if (!r) continue;
    std::lock_guard lock(times->mutex);
    double total = ms_between(times->start[r->id], times->end[r->id]);
    double http = 0;
    {
      std::lock_guard l2(api->mutex);
      http = api->http_ms[r->file_name];
    }
    // A job parsed its file unless it ended before parsing (a duplicate or
    // in-flight hash, a file over the size limit): only a parsed replay
    // carries its map. A duplicate by fingerprint was parsed too.
    bool parsed = r->map_name.has_value() || r->tarvex_status.is(UploadStatus::Kind::Unreadable);
    alone.by_kind[std::string(r->tarvex_status.type_name()) + (parsed ? " parsed" : "")]++;
    if (times->recording.contains(r->id)) writes.push_back(ms_between(times->recording[r->id], times->end[r->id]));
    overhead.push_back(total - hash_ms[i] - (parsed ? parse_ms[i] : 0) - http);
  }

  std::vector<fs::path> rest(files.begin() + static_cast<std::ptrdiff_t>(one_by_one), files.end());
  double first_secs = 0;
  Counts first = run_all(*queue, rest, first_secs);
  double second_secs = 0;
  Counts second = run_all(*queue, files, second_secs);

  // Hashing speed: the incremental digest over 256 MiB in memory, and a
  // warm 128 MiB file through the job's own hashing.
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  auto h0 = Clock::now();
  crypto::Sha256 digest;
  for (int i = 0; i < 256; ++i) digest.update(block);
  (void)digest.finish();
  double mem_gbs = 256.0 / 1024 / std::chrono::duration<double>(Clock::now() - h0).count();
  fs::path big = dir.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 128; ++i) out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  (void)pipeline::hash_file_blocking(HashInput{big, std::nullopt, std::nullopt, nullptr, 1});  // warm the cache
  auto f0 = Clock::now();
  (void)pipeline::hash_file_blocking(HashInput{big, std::nullopt, std::nullopt, nullptr, 1});
  double file_gbs = 128.0 / 1024 / std::chrono::duration<double>(Clock::now() - f0).count();

  // Peak memory of one running job: a 9 MiB replay (within the limit) and
  // the 128 MiB file (over it).
  fs::path large = dir.path() / "large.StormReplay";
  {
    std::string bytes = contents[0];
    bytes.resize(9 * 1024 * 1024, '\0');
    std::ofstream(large, std::ios::binary) << bytes;
  }
  auto peak_of = [&](const fs::path& file) {
    (void)queue->enqueue(UploadJob{dir.path() / "warm-up-missing"}, true).wait_blocking();
    reset_peak();
    std::uint64_t before = status_kib("VmRSS:");
    auto r = queue->enqueue(UploadJob{file}, true).wait_blocking();
    std::uint64_t peak = status_kib("VmHWM:");
    return std::pair(peak > before ? peak - before : 0, r ? std::string(r->tarvex_status.type_name()) : "none");
  };
  auto [large_kib, large_kind] = peak_of(large);
  auto [big_kib, big_kind] = peak_of(big);
  // And with no size limit in the policy at all: a 100 MiB file.
  CutoffPolicy open = permissive;
  open.maxFileSizeBytes = 0;
  policy->store(open);
  fs::path huge = dir.path() / "huge.StormReplay";
  {
    std::ofstream out(huge, std::ios::binary);
    for (int i = 0; i < 100; ++i) out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  auto [huge_kib, huge_kind] = peak_of(huge);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);

  fmt::print("pipeline_bench: {} files ({:.1f} MiB), {} upload permits, ledger file, loopback service\n", n,
             total_bytes / 1048576.0, UPLOAD_CONCURRENCY);
  fmt::print("  first pass:  {} jobs in {:.3f} s = {:.0f} jobs/s ({})\n", rest.size(), first_secs,
             rest.size() / first_secs, first.text());
  fmt::print("  second pass: {} jobs in {:.3f} s = {:.0f} jobs/s ({})\n", files.size(), second_secs,
             files.size() / second_secs, second.text());
  fmt::print("  per-job overhead outside hashing, parsing and HTTP: median {:.3f} ms over {} jobs run one at a time\n",
             median(overhead), overhead.size());
  fmt::print("    of which the ledger write and the closing events: median {:.3f} ms\n", median(writes));
  fmt::print("    outcomes of those jobs: {}\n", alone.text());
  fmt::print("  SHA-256: {:.2f} GB/s in memory, {:.2f} GB/s from a warm file\n", mem_gbs, file_gbs);
  fmt::print("  peak memory of one job: 9 MiB replay +{:.1f} MiB ({}), 128 MiB file over the limit +{:.1f} MiB ({})\n",
             large_kib / 1024.0, large_kind, big_kib / 1024.0, big_kind);
  fmt::print("  peak memory of one job under a policy without a size limit: 100 MiB file +{:.1f} MiB ({})\n",
             huge_kib / 1024.0, huge_kind);
  fmt::print("  peak RSS of the whole run: {:.1f} MiB\n", usage.ru_maxrss / 1024.0);
  queue.reset();
  return 0;
}
