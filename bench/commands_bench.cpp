// Times the history commands that run on the window's thread, through the
// command table as the page calls them, over a ledger file of 100,000 rows;
// then list_local_toon_folders over 12 account folders of 500 replays each
// (the newest of each a real replay, which the listing parses; the others
// stand-ins of a few bytes, which it only walks).
//
//   commands_bench [ROWS]
//
// Prints the cost of recording into the full ledger, then one line per
// command: median and slowest of 50 calls (10 for the listing, 5 for
// clearing the history, refilled before each), in ms.
// TARVEX_BENCH_KEEP=1 keeps the ledger file for inspection.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app.h"
#include "app/fake_shell.h"
#include "commands/table.h"
#include "ledger/ledger.h"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;

constexpr const char* kMaps[] = {"Cursed Hollow", "Towers of Doom", "Battlefield of Eternity", "Sky Temple",
                                 "Infernal Shrines", "Dragon Shire", "Garden of Terror", "Volskaya Foundry"};
constexpr const char* kHeroes[] = {"Jaina", "Raynor", "Muradin", "Li Li", "Valla", "Diablo", "Tyrande", "Zeratul"};

// CPU time of the calling thread: on a busy machine the wall time of a
// call also counts the time it waited for a core.
double thread_cpu_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarvex-commands-bench-{}", ::getpid());
  fs::create_directories(dir);

  auto opened = ledger::Ledger::open(dir / "ledger.sqlite3", ledger::default_options());
  if (!opened) {
    std::fprintf(stderr, "cannot open the ledger: %s\n", opened.error().c_str());
    return 1;
  }
  auto ledger = *opened;
  const auto fill_start = std::chrono::steady_clock::now();
  // The rows as the ledger stores them, written in one statement (the
  // ledger's triggers keep its counters and search index as they go).
  auto pick = [](const char* const* words, const char* of) {
    std::string out = fmt::format("CASE ({}) % 8", of);
    for (int k = 0; k < 8; ++k) out += fmt::format(" WHEN {} THEN '{}'", k, words[k]);
    return out + " END";
  };
  const std::string fill = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
      "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, "
      "batch_mode, listed, updated_at, game_length_secs, player_hero) "
      "SELECT 'uid-' || i, printf('%064x', i), printf('%08x-0000-0000-0000-%012x', i, i), "
      "({1}) || ' (' || i || ').StormReplay', "
      "CASE i % 10 WHEN 0 THEN 'error' WHEN 1 THEN 'duplicate' WHEN 2 THEN 'skipped' ELSE 'success' END, "
      "CASE i % 10 WHEN 2 THEN 'old_patch' END, "
      "CASE i % 10 WHEN 0 THEN 'Service unavailable' WHEN 1 THEN NULL WHEN 2 THEN NULL ELSE 'ok' END, "
      "{1}, 0, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60, 'unixepoch'), 900 + i % 600, {2} FROM n;",
      rows, pick(kMaps, "i"), pick(kHeroes, "i / 8"));
  // Every row with its file identity, as a scanned folder leaves them.
  const std::string identities =
      "INSERT INTO known_files (path_key, size, modified_ms, replay_id) "
      "SELECT '/replays/' || file_name, 1000 + id, 1700000000000 + id, id FROM replays;";
  if (auto done = ledger->with_connection([&](auto& db) { return db.exec(fill + identities); }); !done) {
    std::fprintf(stderr, "cannot fill the ledger\n");
    return 1;
  }
  std::fprintf(stderr, "ledger of %d rows filled in %.0f ms\n", rows,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fill_start).count());

  // Recording into the full ledger, as a scan's pre-filter and the upload
  // jobs do: duplicates and skips of known matches ask whether the match is
  // listed elsewhere; new successes are plain inserts.
  {
    std::vector<std::pair<ledger::LedgerRecord, std::optional<ledger::KnownFileKey>>> batch;
    for (int k = 0; k < 1000; ++k) {
      ledger::LedgerRecord r;
      r.uid = fmt::format("new-{}", k);
      r.file_hash = fmt::format("new-hash-{}", k);
      r.fingerprint = fmt::format("{:08x}-0000-0000-0000-{:012x}", k * 7, k * 7);
      r.file_name = fmt::format("Cursed Hollow (new {}).StormReplay", k);
      r.map_name = "Cursed Hollow";
      r.status = k % 2 == 0 ? UploadStatus::duplicate() : UploadStatus::skipped(SkipReason::OldPatch);
      r.recorded_at = Instant::now();
      batch.emplace_back(std::move(r), ledger::KnownFileKey{fmt::format("/r/new-{}.StormReplay", k), 1000 + k, 1700000000000 + k});
    }
    auto t0 = std::chrono::steady_clock::now();
    auto written = ledger->record_batch(batch);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!written) {
      std::fprintf(stderr, "record_batch failed: %s\n", written.error().c_str());
      return 1;
    }
    std::printf("%-45s %7.3f ms per row (%zu rows in one batch)\n", "record_batch into the full ledger", ms / 1000, *written);
    t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 200; ++k) {
      ledger::LedgerRecord r;
      r.uid = fmt::format("one-{}", k);
      r.file_hash = fmt::format("one-hash-{}", k);
      r.file_name = fmt::format("Sky Temple (one {}).StormReplay", k);
      r.status = UploadStatus::success("ok");
      r.recorded_at = Instant::now();
      if (auto one = ledger->record_one(r, std::nullopt); !one) {
        std::fprintf(stderr, "record_one failed: %s\n", one.error().c_str());
        return 1;
      }
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-45s %7.3f ms per row\n", "record_one into the full ledger", ms / 200);
  }

  test_support::FakeShell shell;  // just enough of a shell to hold the registered state
  auto services = std::make_shared<AppServices>();
  services->ledger = ledger;
  shell.state().manage(services);
  auto handler = commands::invoke_handler();

  struct Call {
    const char* label;
    const char* command;
    const char* args;
  };
  const Call calls[] = {
      {"get_upload_history, page of 20", "get_upload_history", R"({"query":{"offset":0,"limit":20,"tab":"all"}})"},
      {"get_upload_history, page of 20, search", "get_upload_history",
       R"({"query":{"offset":0,"limit":20,"tab":"all","search":"Cursed"}})"},
      {"get_upload_history, page of 20, rare search", "get_upload_history",
       R"x({"query":{"offset":0,"limit":20,"tab":"all","search":"(99999)"}})x"},
      {"get_upload_history, page of 20, long search", "get_upload_history",
       R"({"query":{"offset":0,"limit":20,"tab":"all","search":"cursed hollow"}})"},
      {"get_upload_history, failed tab, search", "get_upload_history",
       R"({"query":{"offset":0,"limit":20,"tab":"failed","search":"Jaina"}})"},
      {"get_upload_history, two-letter search (scan)", "get_upload_history",
       R"({"query":{"offset":0,"limit":20,"tab":"all","search":"Cu"}})"},
      {"get_upload_history, failed tab, page 50", "get_upload_history",
       R"({"query":{"offset":1000,"limit":20,"tab":"failed"}})"},
      {"get_upload_stats", "get_upload_stats", "{}"},
  };
  int failures = 0;
  for (const auto& call : calls) {
    std::vector<double> ms;
    std::string last;
    for (int round = 0; round < 50; ++round) {
      std::expected<std::string, std::string> outcome = std::unexpected(std::string("no answer"));
      platform::Reply reply([&](std::expected<std::string, std::string> o) { outcome = std::move(o); });
      platform::Invocation inv{call.command, *json::parse(call.args), reply, &shell};
      auto t0 = std::chrono::steady_clock::now();
      handler(inv);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!outcome) {
        std::fprintf(stderr, "%s failed: %s\n", call.label, outcome.error().c_str());
        ++failures;
        break;
      }
      last = *outcome;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-45s median %7.3f ms   slowest %7.3f ms   (%zu bytes of reply)\n", call.label, ms[ms.size() / 2],
                ms.back(), last.size());
  }
  // The ledger's own share of the same calls, without the command layer.
  auto time_ms = [](auto&& f) {
    std::vector<double> ms;
    for (int round = 0; round < 50; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      f();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  std::printf("%-45s median %7.3f ms\n", "  ledger history_page, page of 20",
              time_ms([&] { (void)ledger->history_page(HistoryQuery{HistoryTab::All, std::nullopt, 0, 20}); }));
  std::printf("%-45s median %7.3f ms\n", "  ledger stats", time_ms([&] { (void)ledger->stats(); }));

  // Clearing the whole history, rows and file identities, through the
  // command; the ledger is filled again before each round.
  {
    std::vector<double> ms, cpu;
    for (int round = 0; round < 5; ++round) {
      if (round > 0) {
        if (auto done = ledger->with_connection([&](auto& db) { return db.exec(fill + identities); }); !done) {
          std::fprintf(stderr, "cannot fill the ledger again\n");
          return 1;
        }
      }
      std::expected<std::string, std::string> outcome = std::unexpected(std::string("no answer"));
      platform::Reply reply([&](std::expected<std::string, std::string> o) { outcome = std::move(o); });
      platform::Invocation inv{"clear_upload_history", json::Value::object(), reply, &shell};
      const double cpu0 = thread_cpu_ms();
      auto t0 = std::chrono::steady_clock::now();
      handler(inv);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      cpu.push_back(thread_cpu_ms() - cpu0);
      auto left = ledger->counts();
      if (!outcome || !left || left->rows != 0 || left->known_files != 0) {
        std::fprintf(stderr, "clear_upload_history failed: %s\n", outcome ? "rows left" : outcome.error().c_str());
        ++failures;
        break;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-45s median %7.3f ms   slowest %7.3f ms   (%d rows and file identities; median %.3f ms of CPU)\n",
                "clear_upload_history", ms[ms.size() / 2], ms.back(), rows, cpu[cpu.size() / 2]);
  }

  // The account folders: Accounts/<account>/<toon>/Replays/Multiplayer.
  const fs::path accounts = dir / "Accounts";
  const fs::path real = fs::path(TARVEX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay";
  for (int folder = 0; folder < 12; ++folder) {
    const fs::path replays = accounts / "61244017" / fmt::format("1-Hero-1-{}", 1822970 + folder) / "Replays" /
                             "Multiplayer";
    fs::create_directories(replays);
    for (int k = 0; k < 500; ++k) {
      const fs::path f = replays / fmt::format("Match {:03}.StormReplay", k);
      if (k == 499) fs::copy_file(real, f);
      else std::ofstream(f) << k;
      const std::int64_t secs = 1'700'000'000 + folder * 1000 + k;
      struct timespec times[2] = {{secs, 0}, {secs, 0}};
      ::utimensat(AT_FDCWD, f.c_str(), times, 0);
    }
  }
  {
    json::Value args = json::Value::object();
    args.set("directoryPath", accounts.string());
    std::vector<double> ms;
    std::size_t listed = 0;
    for (int round = 0; round < 10; ++round) {
      std::promise<std::expected<std::string, std::string>> done;
      auto answer = done.get_future();
      platform::Reply reply([&](std::expected<std::string, std::string> o) { done.set_value(std::move(o)); });
      platform::Invocation inv{"list_local_toon_folders", args, reply, &shell};
      auto t0 = std::chrono::steady_clock::now();
      handler(inv);
      auto outcome = answer.get();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!outcome) {
        std::fprintf(stderr, "list_local_toon_folders failed: %s\n", outcome.error().c_str());
        ++failures;
        break;
      }
      listed = json::parse(*outcome).value().as_array().size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-45s median %7.3f ms   slowest %7.3f ms   (%zu folders listed)\n",
                "list_local_toon_folders, 12 x 500 replays", ms[ms.size() / 2], ms.back(), listed);
    if (listed != 12) ++failures;
  }
  if (std::getenv("TARVEX_BENCH_KEEP")) std::fprintf(stderr, "ledger kept in %s\n", dir.c_str());
  else fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
