// The blocking jobs on the runtime's blocking pool, several at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

const std::filesystem::path kReplays = TARVEX_REPLAY_DIR;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using SummaryResult = std::expected<ReplaySummary, std::string>;

// parse_summary_job gets the bytes and the path, and returns its error as a string rather than a
// ReplayParseError.
SummaryResult summarize_file(std::filesystem::path path) { return parse_summary_job(read_file(path), path); }

// std::bind keeps its own copy of the moved path, so the job keeps the path while it runs on the
// pool.
rt::Task<SummaryResult> summarize(rt::PoolExecutor pool, std::filesystem::path path) {
  auto result = co_await rt::run_blocking(pool, std::bind(summarize_file, std::move(path)));
  co_return result;
}

// The live scan returns an optional, so a file it cannot read yields no value rather than an error
// text.
rt::Task<std::optional<BattleLobbyScan>> live_scan(rt::PoolExecutor pool, std::filesystem::path path) {
  auto scan = co_await rt::run_blocking(pool, std::bind(scan_live_battlelobby_job, std::move(path)));
  co_return scan;
}

// Several jobs run on the blocking pool at once. Each result must match the one from calling
// parse_summary directly.
TEST(ReplayJobs, RunOnTheBlockingPool) {
  rt::Runtime runtime(1, 3);
  std::vector<std::filesystem::path> paths = {
      kReplays / "HanamuraSL1_89566.StormReplay", kReplays / "SilverCity1_85267.StormReplay",
      kReplays / "VolskayaFoundry1_77548.StormReplay", kReplays / "LostCavernTeamAllLeft1.StormReplay",
      kReplays / "replay.server.Custom1_90670.battlelobby"};
  // One waiting thread per file, so that the jobs overlap on the pool.
  std::vector<SummaryResult> results(paths.size());
  // Each waiter blocks on the main executor while its job runs on the blocking executor. Each
  // writes only its own slot i, so no result slot is shared between threads.
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < paths.size(); ++i)
    waiters.emplace_back([&, i] { results[i] = rt::block_on(runtime.executor(), summarize(runtime.blocking_executor(), paths[i])); });
  for (auto& t : waiters) t.join();
  ASSERT_EQ(results.size(), paths.size());
  // The bound i + 1 skips the last path, a battlelobby file that is not a replay archive. Its
  // failure is checked on its own below.
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    auto alone = parse_summary(read_file(paths[i]), paths[i]);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*results[i], *alone);
  }
  ASSERT_FALSE(results.back().has_value());
  EXPECT_TRUE(results.back().error().starts_with("Not a readable replay archive: ")) << results.back().error();

  // This battlelobby file is a full lobby, and the scan is expected to find all 10 players.
  auto live = rt::block_on(runtime.executor(),
                           live_scan(runtime.blocking_executor(), kReplays / "replay.server.StormLeague1_89566.battlelobby"));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->players.size(), 10u);
  // Shutdown is called only after every block_on call has returned and every waiter has been
  // joined.
  runtime.shutdown();
}

}  // namespace
}  // namespace tarvex::replay_parser
