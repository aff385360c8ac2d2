// Where the game's lobby file is looked for, and which file is taken.

#include <gtest/gtest.h>

#include "lobby_fixture.h"

namespace tarvex::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// Builds a user's Temp folder in the prefix layout, adding the game's own subfolder when asked,
// and returns the deepest folder created.
fs::path temp_of(const fs::path& user, bool game_folder) {
  fs::path t = user / "AppData" / "Local" / "Temp";
  if (game_folder) t /= "Heroes of the Storm";
  fs::create_directories(t);
  return t;
}

// Creates the game's Accounts folder under the user's Documents, the path a replay-folder setting
// would name.
fs::path accounts_of(const fs::path& user) {
  fs::path a = user / "Documents" / "Heroes of the Storm" / "Accounts";
  fs::create_directories(a);
  return a;
}

// When the given path lies under a user, that user's Temp is taken, with the game's subfolder if
// it exists. Another user's folders never outrank it.
TEST(BattlelobbyFolder, TheNamedUsersTempFolderWins) {
  TempDir t;
  fs::path users = t.path() / "pfx" / "drive_c" / "users";
  fs::path steam = temp_of(users / "steamuser", true);
  temp_of(users / "aaron", true);
  EXPECT_EQ(battlelobby_folder_for(accounts_of(users / "steamuser")), steam);

  // Without the game's folder, the named user's plain Temp, even though
  // another user has the game's folder.
  TempDir u;
  fs::path users2 = u.path() / "drive_c" / "users";
  fs::path plain = temp_of(users2 / "steamuser", false);
  temp_of(users2 / "aaron", true);
  // The trailing . and empty components show that the user is found from the path's components,
  // not from its exact text.
  EXPECT_EQ(battlelobby_folder_for(accounts_of(users2 / "steamuser") / "." / ""), plain);
}

// Given a prefix that names no user, every user folder is weighed. The game's folder beats a plain
// Temp, which beats Public, and Public is taken only when no one else has a Temp.
TEST(BattlelobbyFolder, WithoutANamedUserTheBestUserIsChosen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> users;  // name, has the game's folder
    std::optional<std::string> chosen;                // user, or none
    bool game_folder = false;
  } cases[] = {
      {"the game's folder beats a plain Temp and Public",
       {{"alice", false}, {"bob", true}, {"Public", true}}, "bob", true},
      {"a plain Temp beats Public", {{"alice", false}, {"Public", true}}, "alice", false},
      {"Public as the last resort", {{"Public", false}}, "Public", false},
      {"no Temp anywhere", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path prefix = t.path() / "compatdata" / "7" ;
    fs::path users = prefix / "pfx" / "drive_c" / "Users";  // the capitalised form also counts
    // A user with no Temp folder at all is never chosen, so the empty case still finds nothing.
    fs::create_directories(users / "nobody");
    for (const auto& [name, game] : c.users) temp_of(users / name, game);
    // The picked folder is the prefix itself: no user is named in it.
    auto folder = battlelobby_folder_for(prefix);
    if (!c.chosen) {
      EXPECT_FALSE(folder) << c.what;
      continue;
    }
    fs::path expected = users / *c.chosen / "AppData" / "Local" / "Temp";
    if (c.game_folder) expected /= "Heroes of the Storm";
    EXPECT_EQ(folder, expected) << c.what;
  }
}

// A path with no drive_c users layout around it, or a path that does not exist, yields no folder
// rather than an error.
TEST(BattlelobbyFolder, NoWinePrefixNoFolder) {
  TempDir t;
  fs::path documents = t.path() / "Documents" / "Heroes of the Storm" / "Accounts";
  fs::create_directories(documents);
  EXPECT_FALSE(battlelobby_folder_for(documents));
  EXPECT_FALSE(battlelobby_folder_for(t.path() / "missing"));
}

// Returns nothing without a Temp folder. Otherwise it returns the folder and whether it is the
// game's own subfolder, which wins once it exists.
TEST(WineUserTemp, PrefersTheGamesFolder) {
  TempDir t;
  EXPECT_FALSE(wine_user_temp_dir(t.path()));
  fs::path plain = temp_of(t.path(), false);
  EXPECT_EQ(wine_user_temp_dir(t.path()), std::pair(plain, false));
  fs::path game = temp_of(t.path(), true);
  EXPECT_EQ(wine_user_temp_dir(t.path()), std::pair(game, true));
}

// --- the lobby-file search ---------------------------------------------------

class FindLobbyFile : public ::testing::Test {
 protected:
  // Writes a file of the given size filled with one byte value and dates it the given age before
  // the fixture's fixed now. A negative age dates it in the future.
  fs::path place(const fs::path& relative, std::size_t size, std::chrono::seconds age) {
    fs::path p = dir.path() / relative;
    testing::write_file(p, std::vector<std::uint8_t>(size, 7));
    testing::set_mtime(p, now - age);
    return p;
  }
  // Every search uses the same now, so ages are exact and do not depend on how long the test runs.
  std::optional<fs::path> found(std::chrono::seconds max_age) {
    auto e = find_battlelobby_file(dir.path(), max_age, now);
    if (!e) return std::nullopt;
    return e->path;
  }

  TempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// A lobby file needs at least 1024 bytes. A file 91 s old falls outside the recent age but within
// the maximum age.
TEST_F(FindLobbyFile, SizeAndAgeLimits) {
  place("a/replay.server.battlelobby", 1023, 1s);
  EXPECT_FALSE(found(900s)) << "1,023 bytes is no lobby file";

  fs::path old = place("b/replay.server.battlelobby", 1024, 91s);
  EXPECT_FALSE(found(BATTLELOBBY_RECENT_AGE_SECS));
  EXPECT_EQ(found(BATTLELOBBY_MAX_AGE_SECS), old);

  // The upper-case name still matches. Dated an hour ahead, this file counts as age 0, wins as the
  // newest, and the search also reports its size.
  fs::path future = place("c/REPLAY.SERVER.BATTLELOBBY", 2000, -3600s);
  EXPECT_EQ(found(BATTLELOBBY_RECENT_AGE_SECS), future) << "a time in the future counts as age 0";
  auto e = find_battlelobby_file(dir.path(), 90s, now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 2000u);
}

// A file three folders deep is still searched but one five deep is not, and a .tmp suffix does not
// match. The newest matching file wins.
TEST_F(FindLobbyFile, TheNewestWithinFourLevelsWithoutFollowingLinks) {
  place("1/2/3/replay.server.battlelobby", 2000, 30s);
  fs::path newest = place("x/replay.server.battlelobby", 2000, 10s);
  place("1/2/3/4/5/replay.server.battlelobby", 2000, 1s);  // five levels down
  place("replay.server.battlelobby.tmp", 2000, 1s);
  EXPECT_EQ(found(90s), newest);

  TempDir elsewhere;
  fs::path outside = elsewhere.path() / "replay.server.battlelobby";
  testing::write_file(outside, std::vector<std::uint8_t>(2000, 1));
  testing::set_mtime(outside, now);
  // A file link and a folder link both point at a brand-new lobby file, yet the result is
  // unchanged because links are not followed.
  fs::create_directories(dir.path() / "y");
  fs::create_symlink(outside, dir.path() / "y" / "replay.server.battlelobby");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked");
  EXPECT_EQ(found(90s), newest);

  // Re-dating the deeper file to age 0 makes it the winner, so depth within the limit does not
  // lower a file's rank.
  fs::path deepest = place("1/2/3/replay.server.battlelobby", 2000, 0s);
  EXPECT_EQ(found(90s), deepest);
  // Given a file instead of a folder, the search finds nothing.
  EXPECT_FALSE(find_battlelobby_file(dir.path() / "x" / "replay.server.battlelobby", 90s, now));
}

// Repeated separators, . components and a trailing separator are ignored. An extra component, or a
// relative path compared with an absolute one, makes the paths differ.
TEST(SamePath, ComponentsDecide) {
  EXPECT_TRUE(same_path_components("/a/b/c", "/a//b/./c/"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace tarvex::watcher
