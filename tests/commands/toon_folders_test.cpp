// The account folders of a replay folder as the settings view lists them,
// and the account-folder limit on manual uploads, on fixture folders laid
// out as the game lays them out.

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "command_harness.h"
#include "common/prefix_fixture.h"

namespace tarvex::test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBaseMs = 1'700'000'000'000;
constexpr const char* kHanamuraToon = "1-Hero-1-1822980";  // mumz0rsf in the Hanamura replay

void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Twelve account folders: folder i holds i % 3 + 1 replays, the newest of
// them made at kBaseMs + i seconds. Folder 0 is the first player's of a real
// replay, whose copy is its newest file; the others hold placeholders.
struct TwelveAccounts {
  explicit TwelveAccounts(const fs::path& accounts_dir) : accounts(accounts_dir) {
    for (int i = 0; i < 12; ++i) {
      std::string toon = i == 0 ? std::string(kHanamuraToon) : fmt::format("2-Hero-1-{}", 1000 + i);
      Account a = FakeHome::add_account(accounts, toon, i < 6 ? "111" : "222");
      const int count = i % 3 + 1;
      for (int k = 0; k < count; ++k) {
        fs::path f = a.replays / fmt::format("match-{}.StormReplay", k);
        if (i == 0 && k == count - 1) FakeHome::add_replay(a, "HanamuraSL1_89566.StormReplay", f.filename().string());
        else std::ofstream(f) << "placeholder";
        set_mtime_ms(f, kBaseMs + i * 1000 - (count - 1 - k) * 100);
      }
      toons.push_back(toon);
      counts.push_back(static_cast<std::uint64_t>(count));
    }
  }
  fs::path accounts;
  std::vector<std::string> toons;
  std::vector<std::uint64_t> counts;
};

struct Listed {
  std::string toon;
  std::uint64_t count;
  std::uint64_t latest;
  std::string player;
  std::string battletag;
  bool claimed;
};
std::vector<Listed> listed(const Answer& a) {
  std::vector<Listed> out;
  auto text = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string("-"); };
  const json::Value reply = a.json();
  for (const auto& f : reply.as_array())
    out.push_back({f.find("toonHandle")->as_string(), *f.find("replayCount")->as_u64(),
                   *f.find("latestReplayMs")->as_u64(), text(f.find("playerName")), text(f.find("battletag")),
                   f.find("claimedOnServer")->as_bool()});
  return out;
}

TEST(ListLocalToonFolders, TwelveFoldersWithCountsNewestTimesAndClaims) {
  CommandHarness h;
  TwelveAccounts fx(h.dir.path() / "Accounts");
  h.configure_folder(fx.accounts);
  h.clear_events();

  Answer a = h.invoke("list_local_toon_folders");
  ASSERT_TRUE(a.ok()) << a.error();
  auto folders = listed(a);
  ASSERT_EQ(folders.size(), 12u);
  for (std::size_t n = 0; n < 12; ++n) {
    const std::size_t i = 11 - n;  // newest first
    SCOPED_TRACE(fx.toons[i]);
    EXPECT_EQ(folders[n].toon, fx.toons[i]);
    EXPECT_EQ(folders[n].count, fx.counts[i]);
    EXPECT_EQ(folders[n].latest, static_cast<std::uint64_t>(kBaseMs + static_cast<std::int64_t>(i) * 1000));
    EXPECT_FALSE(folders[n].claimed);
  }
  EXPECT_EQ(folders.back().player, "mumz0rsf") << "read from the folder's newest replay";
  EXPECT_EQ(folders.front().player, "-");

  // Listing the watched folder refreshes the limit record: twelve folders,
  // none claimed, ten allowed; once, not again for the same inputs.
  ASSERT_TRUE(h.app_state->toon_limit());
  EXPECT_EQ(*h.app_state->toon_limit(), (OwnerToonLimit{12, 0, 12, 10, 12}));
  EXPECT_EQ(h.payloads("watcher-status-changed").size(), 1u);
  ASSERT_TRUE(h.invoke("list_local_toon_folders").ok());
  EXPECT_EQ(h.payloads("watcher-status-changed").size(), 1u);

  // A claim of the account moves its folder first, with the claim's tag.
  AccountStatus account;
  account.paired = true;
  account.claimed_toons = {ClaimedToonSummary{"2-hero-1-1003", 2, std::nullopt},
                           ClaimedToonSummary{"2-HERO-1-1003", 2, "Me#123"}};
  h.app_state->set_account_status(account);
  auto claimed = listed(h.invoke("list_local_toon_folders"));
  ASSERT_EQ(claimed.size(), 12u);
  EXPECT_EQ(claimed[0].toon, "2-Hero-1-1003");
  EXPECT_TRUE(claimed[0].claimed);
  EXPECT_EQ(claimed[0].battletag, "Me#123") << "the later claim of the same handle wins";
  EXPECT_EQ(claimed[1].toon, fx.toons[11]);
  EXPECT_EQ(*h.app_state->toon_limit(), (OwnerToonLimit{12, 1, 12, 10, 11}));
  EXPECT_EQ(h.payloads("watcher-status-changed").size(), 2u);
}

TEST(ListLocalToonFolders, WhichFolderIsListed) {
  CommandHarness h;
  FakeHome home;
  Prefix prefix = home.add_prefix(Launcher::Elsewhere);
  FakeHome::add_account(prefix.accounts, "2-Hero-1-77");
  std::ofstream(FakeHome::add_account(prefix.accounts, "2-Hero-1-77").replays / "a.StormReplay") << "x";
  const fs::path watched = h.dir.path() / "Watched";
  std::ofstream(FakeHome::add_account(watched, "1-Hero-1-5").replays / "b.StormReplay") << "x";
  std::ofstream(h.dir.path() / "file.txt") << "x";

  EXPECT_EQ(h.invoke("list_local_toon_folders").error(), "No replay directory configured");
  h.configure_folder(watched);
  struct Case {
    std::string args;
    std::vector<std::string> toons;
  };
  const Case cases[] = {
      {"{}", {"1-Hero-1-5"}},
      {R"({"directoryPath":null})", {"1-Hero-1-5"}},
      {R"({"directoryPath":"   "})", {"1-Hero-1-5"}},
      {json_args("directoryPath", prefix.picked.string()), {"2-Hero-1-77"}},  // a prefix: its accounts folder
      {json_args("directoryPath", (h.dir.path() / "file.txt").string()), {}},
      {json_args("directoryPath", (h.dir.path() / "missing").string()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Answer a = h.invoke("list_local_toon_folders", c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    std::vector<std::string> toons;
    for (const auto& f : listed(a)) toons.push_back(f.toon);
    EXPECT_EQ(toons, c.toons);
  }
  // Only listing the watched folder refreshed its filter.
  std::lock_guard lock(h.shell.mutex);
  for (const auto& f : h.refreshed_folders) EXPECT_EQ(f, watched);
  EXPECT_EQ(h.refreshed_folders.size(), 3u);
}

// A manual upload may not go past the account-folder limit, nor upload the
// folders the user left unchecked.
TEST(ManualUploadLimit, RefusedBeforeAnythingIsSent) {
  CommandHarness h;
  const fs::path drop = h.dir.path() / "Accounts";
  for (int i = 0; i < 11; ++i)
    std::ofstream(FakeHome::add_account(drop, fmt::format("2-Hero-1-{}", 500 + i)).replays / "r.StormReplay") << "x";
  const std::string limit_text =
      "Selected folder spans 11 HotS account folders (11 total with your uploader), which exceeds the 10-account "
      "limit. Choose which folders to upload in Settings \u2192 Replay Folder.";
  EXPECT_EQ(h.invoke("manual_upload", json_args("filePath", drop.string())).error(), limit_text);
  EXPECT_EQ(h.invoke("upload_paths", json_args("paths", std::vector<std::string>{drop.string()})).error(),
            limit_text);

  Settings s = h.settings->get();
  s.selected_owner_toons = std::vector<std::string>{"1-Hero-1-999"};
  ASSERT_TRUE(h.settings->update(s));
  EXPECT_EQ(h.invoke("manual_upload", json_args("filePath", drop.string())).error(),
            "All replays in this folder belong to unchecked HotS account folders. Update your folder selection in "
            "Settings \u2192 Replay Folder.");
  h.wait_for_scans();
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(h.service.count(kUpload), 0u);
  EXPECT_FALSE(h.app_state->toon_limit()) << "the check stores no limit record";
}

}  // namespace
}  // namespace tarvex::test_support
