// Folder-scan figures on a folder of distinct replays: the pre-filter of new
// files beside the floor of the same work, a rescan of the same unchanged
// files, the longest gap between two scan-progress events, and the peak
// memory the scans added.
//
// The floor is what no pre-filter of a new file can avoid: read it, hash it,
// and decompress the details and init data the summary is read from, over
// the same files with as many threads as the pre-filter's pass. It runs in
// this process just before and just after the scan, so the ratio holds on a
// loaded machine too.
//
//   scan_bench [FILES] [CORPUS_DIR]
//
// FILES defaults to 10000; the corpus (distinct copies of the small shared
// replays, in account folders) is built once in CORPUS_DIR (default
// /tmp/tarvex-scan-bench) and reused. The service on loopback answers at
// once and reports every hash as already held, so the figures are the
// scan's own and no upload waits for the rate limiter.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "auth.h"
#include "common/replay_variants.h"
#include "common/test_support.h"
#include "json/json.h"
#include "ledger/ledger.h"
#include "pipeline.h"
#include "platform/bounded_file.h"
#include "platform/crypto.h"
#include "policy.h"
#include "quarn_replay/mpq.h"
#include "scan.h"
#include "tarvex_api.h"

namespace fs = std::filesystem;
using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

// The bench's temporary home (ledger and token, some 16 MB after a run). The
// bench leaves through std::_Exit, past every destructor (the runtime's
// threads are still about), so the home is removed by hand on each way out:
// the normal end, a failure that ends in std::terminate, and an interruption
// by signal, taken on a thread of its own where removing files is safe.
std::mutex home_mutex;
fs::path home_path;  // empty once removed

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "tarvex-scan-bench-home-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::_Exit(1);
  }
  std::lock_guard lock(home_mutex);
  home_path = tmpl;
  return home_path;
}

void remove_home() {
  std::lock_guard lock(home_mutex);
  if (home_path.empty()) return;
  std::error_code ec;
  fs::remove_all(home_path, ec);
  home_path.clear();
}

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  remove_home();
  std::_Exit(status);
}

// Called before any other thread starts, so that every thread inherits the
// blocked signals and only the waiting one receives them.
void remove_home_on_exit() {
  std::set_terminate([] {
    remove_home();
    std::abort();
  });
  static sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) {
      std::fprintf(stderr, "interrupted (signal %d)\n", sig);
      leave(128 + sig);
    }
  }).detach();
}

struct Source {
  const char* name;
  const char* toon;
};
// The two smallest replays: 10,000 copies stay under 1.5 GB.
const Source kSources[] = {{"AIDragonShire1_75589", "1-Hero-1-1527252"}, {"LostCavernTeamAllLeft1", "1-Hero-1-6497102"}};

std::uint64_t last_player_id(const std::string& name) {
  auto facts = json::parse(test_support::read_text(test_support::kReplayDir / "facts" / (name + ".json")));
  std::uint64_t id = 0;
  for (const auto& p : facts->find("players")->as_array())
    id = std::max(id, test_support::toon_account_id(p.find("toon")->as_string()));
  return id;
}

std::size_t build_corpus(const fs::path& dir, std::size_t count) {
  std::size_t made = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Source& s = kSources[i % 2];
    fs::path p = dir / "Accounts" / "1" / s.toon / "Replays" / "Multiplayer" / (std::string(s.name) + "_" + std::to_string(i) + ".StormReplay");
    if (fs::exists(p)) {
      ++made;
      continue;
    }
    static thread_local std::map<std::string, std::vector<std::uint8_t>> originals;
    auto& bytes = originals[s.name];
    if (bytes.empty()) bytes = test_support::read_bytes(test_support::kReplayDir / (std::string(s.name) + ".StormReplay"));
    auto variant = test_support::distinct_replay(bytes, last_player_id(s.name), i / 2 + 1);
    if (!variant) {
      std::fprintf(stderr, "no variant %zu of %s\n", i / 2 + 1, s.name);
      continue;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(variant->data()),
                                             static_cast<std::streamsize>(variant->size()));
    ++made;
  }
  return made;
}

std::uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

// Bytes this process has read through read calls so far.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// CPU time of the whole process so far, user and system: on a loaded machine
// it says how much work was done where the wall clock also says how long the
// process waited for a core.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing floor_run(const std::vector<scan::FoundReplay>& files) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> decompressed{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      auto bytes = platform::read_bounded_file(files[i].path, 64u * 1024 * 1024);
      if (!bytes) continue;
      auto hash = crypto::sha256_hex(*bytes);
      auto archive = quarn_replay::MpqArchive::open(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
      if (!archive) continue;
      std::uint64_t n = hash.size();
      for (const char* name : {"replay.details", "replay.initData"})
        if (auto section = archive->read_file(name); section && *section) n += (*section)->size();
      decompressed.fetch_add(n, std::memory_order_relaxed);
    }
  };
  auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::task_group group;
  for (int t = 0; t < threads; ++t) group.run(work);
  group.wait();
  Timing timing{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_start};
  if (decompressed.load() == 0) std::fprintf(stderr, "floor: nothing decompressed\n");
  return timing;
}

struct Events {
  std::mutex mutex;
  std::vector<Clock::time_point> progress;
  std::size_t chunk_events = 0;
  std::optional<Clock::time_point> uploading;
  std::optional<Clock::time_point> last_scanning;
};

}  // namespace

int main(int argc, char** argv) {
  remove_home_on_exit();
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10000;
  const fs::path corpus = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/tarvex-scan-bench");
  auto t0 = Clock::now();
  std::size_t made = build_corpus(corpus, count);
  std::fprintf(stderr, "corpus: %zu files in %s (%.1f s)\n", made, corpus.c_str(),
               std::chrono::duration<double>(Clock::now() - t0).count());

  // The service: the policy, and every asked hash reported as held.
  httplib::Server server;
  server.Get("/api/patch", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"cutoffPolicy":{"windowSize":10,"activeMajorPatch":"2.55.3","minMajorPatch":"0.0.0",)"
                    R"("allowedMajorPatches":[],"allowedGameTypes":[],"maxFileSizeBytes":10485760,"version":"bench"}})",
                    "application/json");
  });
  server.Post("/api/uploader/register", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"bench"})", "application/json");
  });
  server.Post("/api/upload-replay/check-hashes", [](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    json::Value out = json::Value::object();
    out.add("existingHashes", body && body->find("hashes") ? *body->find("hashes") : json::Value::array());
    out.add("existingFingerprints", json::Value::array());
    out.add("skippedHashes", json::Value::array());
    res.set_content(json::write(out), "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::setenv("TARVEX_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  const fs::path home = make_home();
  auto ledger = ledger::Ledger::open(home / "ledger.sqlite3", ledger::default_options()).value();
  auto auth = AuthState::new_isolated(home / "token");
  auto api = std::make_shared<tarvex_api::ApiClient>(auth, nullptr);
  auto policy = std::make_shared<PolicyService>(std::nullopt, nullptr);
  auto events = std::make_shared<Events>();
  auto sink = [events](std::string_view name, const json::Value& payload) {
    if (name != "scan-progress") return;
    std::lock_guard lock(events->mutex);
    events->progress.push_back(Clock::now());
    const auto* stage = payload.find("stage");
    if (stage && stage->as_string() == "uploading" && !events->uploading) events->uploading = Clock::now();
    if (stage && stage->as_string() == "scanning") {
      ++events->chunk_events;
      events->last_scanning = Clock::now();
    }
  };
  auto pipeline = UploadPipeline::create(ledger, api, policy, nullptr, sink, ActivityClock());
  auto queue = UploadQueue::start(pipeline, UPLOAD_CONCURRENCY);

  auto run = [&](const char* label) {
    {
      std::lock_guard lock(events->mutex);
      events->progress.clear();
      events->chunk_events = 0;
      events->uploading.reset();
      events->last_scanning.reset();
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
    const std::uint64_t rss_before = status_kb("VmRSS:");
    const std::uint64_t read_before = bytes_read();
    auto walk_start = Clock::now();
    auto files = scan::walk_replays(corpus);
    double walk_s = std::chrono::duration<double>(Clock::now() - walk_start).count();
    auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    auto outcome = rt::block_on(rt::runtime().executor(),
                                scan::run_scan(std::move(files), pipeline, queue, rt::CancellationToken(),
                                               std::make_shared<BatchFlags>()));
    auto end = Clock::now();
    const double cpu = cpu_seconds() - cpu_start;
    std::lock_guard lock(events->mutex);
    double gap = 0;
    for (std::size_t i = 1; i < events->progress.size(); ++i)
      gap = std::max(gap, std::chrono::duration<double>(events->progress[i] - events->progress[i - 1]).count());
    double to_uploads = events->uploading ? std::chrono::duration<double>(*events->uploading - start).count() : -1;
    // The pre-filter: from the start of the scan to the outcome of its last chunk.
    double prefilter =
        events->last_scanning ? std::chrono::duration<double>(*events->last_scanning - start).count() : -1;
    std::printf(
        "%s: files %llu, walk %.2f s, pre-filter %.2f s, to uploads %.2f s, whole run %.2f s, pre-filtered chunks "
        "%zu, longest progress gap %.2f s, peak RSS growth %.0f MB, bytes read %.1f MB, CPU %.2f s\n",
        label, outcome ? static_cast<unsigned long long>(outcome->summary.total) : 0ULL, walk_s, prefilter, to_uploads,
        std::chrono::duration<double>(end - start).count(), events->chunk_events > 2 ? events->chunk_events - 2 : 0,
        gap, (static_cast<double>(status_kb("VmHWM:")) - static_cast<double>(rss_before)) / 1024.0,
        static_cast<double>(bytes_read() - read_before) / 1e6, cpu);
    if (outcome)
      std::printf("  summary: %s\n", fmt_debug(outcome->summary).c_str());
    std::fflush(stdout);
    return std::tuple{prefilter, gap, cpu};
  };

  const auto listed = scan::walk_replays(corpus);
  const Timing floor_before = floor_run(listed);
  std::printf("floor (read, SHA-256, details and init data decompressed) of %zu files: %.2f s, CPU %.2f s\n",
              listed.size(), floor_before.wall, floor_before.cpu);
  std::fflush(stdout);
  auto [prefilter, gap, scan_cpu] = run("new files");
  const Timing floor_after = floor_run(listed);
  const double floor = (floor_before.wall + floor_after.wall) / 2;
  const double floor_cpu = (floor_before.cpu + floor_after.cpu) / 2;
  run("rescan");
  std::printf(
      "threads %d: floor %.2f s (%.2f before, %.2f after the scan), pre-filter %.2f s, ratio %.2f, longest progress "
      "gap %.2f s; CPU: floor %.2f s, whole new-files scan %.2f s, ratio %.2f\n",
      tbb::this_task_arena::max_concurrency(), floor, floor_before.wall, floor_after.wall, prefilter, prefilter / floor,
      gap, floor_cpu, scan_cpu, scan_cpu / floor_cpu);
  std::fflush(stdout);

  queue.reset();
  server.stop();
  listener.join();
  leave(0);
}
