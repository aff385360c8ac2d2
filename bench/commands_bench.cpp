// Times the history commands that run on the window's thread, through the
// command table as the page calls them, over a ledger file of 100,000 rows;
// then list_local_toon_folders over 12 account folders of 500 replays each
// (the newest of each a real replay, which the listing parses; the others
// stand-ins of a few bytes, which it only walks).
//
//   commands_bench [ROWS]
//
// Prints one line per command: median and slowest of 50 calls (10 for the
// listing), in ms.

#include <algorithm>
#include <chrono>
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
#include "commands/table.h"
#include "ledger/ledger.h"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;

// Just enough of a shell to hold the registered state.
class BenchShell final : public platform::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view, const json::Value&) override { return {}; }
  void dispatch(std::function<void()> task) override { task(); }
  void show_main_window() override {}
  void request_exit(int) override {}
  std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(const fs::path&) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void pick_files(std::string_view, std::vector<platform::FileFilter>, bool,
                  std::function<void(std::vector<fs::path>)> done) override {
    done({});
  }
  void pick_folder(std::string_view, std::function<void(std::optional<fs::path>)> done) override {
    done(std::nullopt);
  }
};

constexpr const char* kMaps[] = {"Cursed Hollow", "Towers of Doom", "Battlefield of Eternity", "Sky Temple",
                                 "Infernal Shrines", "Dragon Shire", "Garden of Terror", "Volskaya Foundry"};
constexpr const char* kHeroes[] = {"Jaina", "Raynor", "Muradin", "Li Li", "Valla", "Diablo", "Tyrande", "Zeratul"};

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
  // The rows as the ledger stores them, written in one statement: filling
  // through record_batch row by row takes minutes at this size.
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
  if (auto done = ledger->with_connection([&](auto& db) { return db.exec(fill); }); !done) {
    std::fprintf(stderr, "cannot fill the ledger\n");
    return 1;
  }
  std::fprintf(stderr, "ledger of %d rows filled in %.0f ms\n", rows,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fill_start).count());

  BenchShell shell;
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
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
