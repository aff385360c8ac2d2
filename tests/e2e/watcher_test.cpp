// The folder watcher of the real program: replays the game writes into the
// watched accounts folder after start, without any scan.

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
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void write_settings(const fs::path& data_dir, const std::string& json_text) {
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "settings.json") << json_text;
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST(Watcher, UploadsNewReplaysOfSelectedAccountFoldersOnceAndSkipsTheOthers) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string hanamura = "HanamuraSL1_89566.StormReplay";
  const std::string silver = "SilverCity1_85267.StormReplay";
  const std::string volskaya = "VolskayaFoundry1_77548.StormReplay";
  auto selected = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(hanamura));
  auto unselected = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(silver));
  // An account folder the user selected before the game first made it.
  const std::string later_toon = FakeHome::owner_toon(volskaya);
  const fs::path data = home.home() / ".local/share/com.tarvex.uploader";
  write_settings(data, fmt::format(R"({{"selected_owner_toons":["{}","{}"]}})", selected.toon, later_toon));

  testing::FakeService service;
  script_open_service(service);
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "watcher.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder " + quoted(wine.accounts)); }))
      << p.diagnostics();

  // The game writes one replay in each existing account folder, and makes
  // a new account folder with its first replay already inside (moved in whole).
  auto new_in_selected = FakeHome::add_replay(selected, hanamura);
  auto new_in_unselected = FakeHome::add_replay(unselected, silver);
  test_support::Account staged{later_toon, home.scratch() / later_toon, home.scratch() / later_toon / "Replays/Multiplayer"};
  fs::create_directories(staged.replays);
  FakeHome::add_replay(staged, volskaya);
  const fs::path moved = wine.accounts / "61244017" / later_toon;
  fs::rename(staged.dir, moved);
  const fs::path new_in_moved = moved / "Replays/Multiplayer" / volskaya;

  ASSERT_TRUE(wait_until(25s, [&] { return service.count(kUpload) >= 2 && p.events("replay-processed").size() >= 2; }))
      << "uploads: " << service.count(kUpload) << p.diagnostics();
  EXPECT_TRUE(wait_until(10s, [&] {
    return p.log_has("Skipping live replay " + quoted(new_in_unselected) +
                     " (account folder unchecked or paused pending folder selection)");
  })) << p.diagnostics();
  EXPECT_TRUE(p.log_has("Detected new replay: " + quoted(new_in_selected))) << p.diagnostics();
  EXPECT_TRUE(p.log_has("Detected new replay: " + quoted(new_in_moved))) << p.diagnostics();
  EXPECT_FALSE(p.log_has("Detected new replay: " + quoted(new_in_unselected)));

  // A little longer: the debounced events of the same writes bring no second upload.
  std::this_thread::sleep_for(3s);
  EXPECT_THAT(uploaded_names(service), ::testing::UnorderedElementsAre(hanamura, volskaya));
  for (const auto& r : service.requests(kUpload)) {
    const auto& name = r.parts.at("file").filename;
    EXPECT_EQ(r.parts.at("ownerToon").content, name == hanamura ? selected.toon : later_toon);
  }
  EXPECT_TRUE(p.close());
  const fs::path ledger = data / ("ledger." + origin_slug(service.origin()) + ".sqlite3");
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, status FROM replays ORDER BY file_name"),
              ElementsAre(hanamura + "|queued", volskaya + "|queued"));
}

TEST(Watcher, AMissingReplayFolderIsReported) {
  FakeHome home;
  const fs::path missing = home.home() / "Replays not yet made";
  write_settings(home.home() / ".local/share/com.tarvex.uploader",
                 fmt::format(R"({{"replay_directory":{}}})", json::write(json::Value(missing.string()))));
  testing::FakeService service;
  script_open_service(service);
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "missing.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return !p.events("watcher-status-changed").empty(); })) << p.diagnostics();
  EXPECT_THAT(json::write(p.events("watcher-status-changed").back()),
              HasSubstr("Replay folder not found: " + missing.string()));
  EXPECT_TRUE(p.close());
}

}  // namespace
}  // namespace tarvex::e2e
