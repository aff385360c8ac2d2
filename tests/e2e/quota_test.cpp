// The service's daily quota as a user meets it: the installation has used up
// its uploads for the day, so the program must hold back everything else
// until the next 00:00 UTC, say so, and still know what is left to upload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::Each;
using ::testing::UnorderedElementsAreArray;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kQuotaMessage = "Daily upload limit reached for this installation";

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

std::int64_t member_int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_i64().value_or(-1) : -1;
}
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The lines of `log` from the first holding `marker` on.
std::string log_from(const std::string& log, std::string_view marker) {
  auto at = log.find(marker);
  if (at == std::string::npos) return {};
  return log.substr(log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1);
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DailyQuota, StopsUploadsUntilMidnightAndLeavesTheRestForLater) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  // Two accounts of one player: most matches under the main one.
  auto main = FakeHome::add_account(wine.accounts, "1-Hero-1-1527252");
  auto alt = FakeHome::add_account(wine.accounts, FakeHome::owner_toon("HanamuraSL1_89566.StormReplay"), "61244018");
  const std::vector<std::string> in_main = {"AIDragonShire1_75589.StormReplay", "LostCavernTeamAllLeft1.StormReplay",
                                            "VolskayaFoundry1_77548.StormReplay"};
  const std::vector<std::string> in_alt = {"HanamuraSL1_89566.StormReplay",
                                           "CustomBattlefieldofEternity1_65006.StormReplay"};
  for (const auto& r : in_main) FakeHome::add_replay(main, r);
  for (const auto& r : in_alt) FakeHome::add_replay(alt, r);
  const std::string later = "SilverCity1_85267.StormReplay";
  write_settings(home.home(), fmt::format(R"({{"selected_owner_toons":["{}","{}"]}})", main.toon, alt.toon));

  // The quota was used up elsewhere today. Its answers come late enough
  // that every upload the program had already sent is on the line before
  // the first of them arrives.
  LoopbackService service;
  service.quota_reached(kQuotaMessage, 3s);
  const fs::path ledger = ledger_in(home.home(), service.origin());

  std::int64_t reset_ms = -1;
  {
    Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
              home.scratch() / "quota.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(45s, [&] { return !p.events("scan-complete").empty(); })) << p.diagnostics();
    const auto quota_ms = p.log_time("TARVEX daily upload quota reached (429 DAILY_QUOTA): " + std::string(kQuotaMessage));
    ASSERT_TRUE(quota_ms) << p.diagnostics();
    reset_ms = (*quota_ms / kDayMs + 1) * kDayMs;
    const auto scan_requests = service.fake().count(kUpload);

    // Once the program knew, it sent nothing more.
    const std::string after_quota = log_from(p.log(), "TARVEX daily upload quota reached");
    EXPECT_EQ(occurrences(after_quota, "Uploading to TARVEX attempt"), 0u) << after_quota;

    const json::Value complete = p.events("scan-complete").front();
    std::printf("scan: %s; %zu upload requests reached the service\n", json::write(complete).c_str(), scan_requests);
    EXPECT_EQ(member_int(complete, "total"), 5);
    EXPECT_EQ(member_int(complete, "uploaded"), 0);
    EXPECT_EQ(member_int(complete, "quota_deferred"), 5);
    ASSERT_TRUE(complete.find("quota_reached") && complete.find("quota_reached")->is_bool());
    EXPECT_TRUE(complete.find("quota_reached")->as_bool());
    EXPECT_EQ(member_int(complete, "quota_reset_at_ms"), reset_ms);
    EXPECT_EQ(member_text(complete, "quota_message"), kQuotaMessage);

    // The watcher status tells the user until when.
    ASSERT_TRUE(wait_until(10s, [&] {
      for (const auto& s : p.events("watcher-status-changed"))
        if (s.find("daily_quota_reset_at_ms")) return true;
      return false;
    })) << p.diagnostics();
    json::Value status;
    for (const auto& s : p.events("watcher-status-changed"))
      if (s.find("daily_quota_reset_at_ms")) status = s;
    std::printf("watcher status: %s\n", json::write(status).c_str());
    EXPECT_EQ(member_int(status, "daily_quota_reset_at_ms"), reset_ms);
    EXPECT_EQ(member_text(status, "daily_quota_message"), kQuotaMessage);

    // A match the game writes afterwards waits for the reset as well, and
    // is kept with its next attempt at the reset.
    const fs::path new_replay = FakeHome::add_replay(alt, later);
    ASSERT_TRUE(wait_until(30s, [&] {
      return !ledger_rows(ledger, "SELECT status FROM replays WHERE file_name = '" + later + "'").empty();
    })) << p.diagnostics();
    EXPECT_TRUE(p.log_has("Detected new replay: " + quoted(new_replay)));
    EXPECT_EQ(ledger_rows(ledger, "SELECT status, message, next_attempt_at FROM replays"),
              std::vector<std::string>{fmt::format("rate_limited|{}|{}", kQuotaMessage, reset_ms / 1000)});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service.fake().count(kUpload), scan_requests) << p.diagnostics();
    EXPECT_TRUE(service.stored().empty());
    EXPECT_TRUE(p.screenshot("quota-reached"));
    EXPECT_TRUE(p.close());
  }

  // A new day (the block lives in memory only, as it does past midnight):
  // nothing held back was lost, and each match reaches the service once.
  service.recover();
  const auto before = service.fake().count(kUpload);
  Program next(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
               home.scratch() / "next-day.out");
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(wait_until(45s, [&] { return !next.events("scan-complete").empty(); })) << next.diagnostics();
  std::printf("next day: %s\n", json::write(next.events("scan-complete").front()).c_str());
  EXPECT_TRUE(next.close());

  std::vector<std::string> all = in_main;
  all.insert(all.end(), in_alt.begin(), in_alt.end());
  all.push_back(later);
  std::vector<std::string> names;
  for (const auto& [sha, kept] : service.stored()) names.push_back(kept.file_name);
  EXPECT_THAT(names, UnorderedElementsAreArray(all));
  EXPECT_EQ(service.fake().count(kUpload) - before, all.size());
  EXPECT_THAT(ledger_rows(ledger, "SELECT status FROM replays"), ::testing::SizeIs(all.size()));
  EXPECT_THAT(ledger_rows(ledger, "SELECT status FROM replays"), Each(std::string("queued")));
}

}  // namespace
}  // namespace tarvex::e2e
