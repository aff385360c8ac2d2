// Finding the accounts folder in a home laid out like the launchers lay out
// their prefixes, and the small path tests the watcher and the scan share.

#include "watcher/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/prefix_fixture.h"

namespace fs = std::filesystem;
using tarvex::test_support::FakeHome;
using tarvex::test_support::Launcher;
using tarvex::test_support::Prefix;
using Opt = tarvex::test_support::PrefixOptions;
namespace watcher = tarvex::watcher;

namespace {

// ---------------------------------------------------------------------------
// Which folder wins
// ---------------------------------------------------------------------------

struct WinCase {
  const char* name;
  // Lays out the home and returns the folder discovery must settle on.
  std::function<fs::path(FakeHome&)> arrange;
};
// Without this overload gtest would print a failing WinCase as raw bytes, since neither the
// pointer nor the std::function shows which case it was.
void PrintTo(const WinCase& c, std::ostream* os) { *os << c.name; }

// Read together, the cases fix the order: a WINEPREFIX holding the game wins, then a documents
// folder holding it, then the prefixes, where any named user beats every Public one and launcher
// rank settles the rest; with nothing found, a documents or home path comes back as a fallback.
const WinCase kWinCases[] = {
    {"DocumentsFolderBeatsEveryPrefix",
     [](FakeHome& h) {
       // set_documents returns the folder discovery is expected to land on; the two prefixes made
       // after it must still lose to it.
       auto docs = h.set_documents();
       h.add_prefix(Launcher::Battlenet);
       h.add_prefix(Launcher::SteamNative);
       return docs;
     }},
    {"HomeFolderServesWithoutUserDirs",
     [](FakeHome& h) {
       fs::create_directories(h.home_accounts());
       h.add_prefix(Launcher::Wine);
       return h.home_accounts();
     }},
    {"UserDirsHomeAccountsIgnoredWhenDocumentsNamed",
     [](FakeHome& h) {
       // The home's own game folder is not where the desktop keeps documents.
       fs::create_directories(h.home_accounts());
       // The named documents folder holds no game, and its being named keeps the home's own folder
       // out of the search, so the Wine prefix wins.
       h.set_documents("Dokumente", false);
       return h.add_prefix(Launcher::Wine).accounts;
     }},
    {"AbsoluteDocumentsFolder",
     [](FakeHome& h) {
       h.add_prefix(Launcher::Wine);
       return h.set_documents(h.scratch() / "shared docs");
     }},
    {"DocumentsNamedUnderXdgConfigHome",
     [](FakeHome& h) {
       h.set_documents("Elsewhere", false);  // ~/.config is not read when XDG_CONFIG_HOME is set
       h.add_prefix(Launcher::Wine);
       // Once XDG_CONFIG_HOME names another folder, the setting there decides, and the folder
       // name's double quotes must come through intact for the paths to compare equal.
       return h.set_documents_via_xdg_config(h.scratch() / "config", "My \"Docs\"");
     }},
    {"WineprefixBeatsDocumentsFolder",
     [](FakeHome& h) {
       h.set_documents();
       auto p = h.add_prefix(Launcher::Elsewhere);
       h.set_wineprefix(p.root);
       return p.accounts;
     }},
    {"WineprefixNamingSteamAppFolderUsesItsPfx",
     [](FakeHome& h) {
       h.set_documents();
       auto p = h.add_prefix(Launcher::SteamNative);
       // Here WINEPREFIX names the Steam app folder one level above pfx, so discovery must step
       // down into pfx to find the accounts.
       h.set_wineprefix(p.picked);
       return p.accounts;
     }},
    {"EmptyWineprefixIsIgnored",
     [](FakeHome& h) {
       h.set_wineprefix("");
       return h.add_prefix(Launcher::Wine).accounts;
     }},
    {"WineprefixWithoutGameGoesOnToDocuments",
     [](FakeHome& h) {
       // WINEPREFIX names a real prefix without the game; discovery goes on to the next place
       // rather than stopping there or returning it.
       h.set_wineprefix(h.add_prefix(Launcher::Elsewhere, Opt().no_accounts()).root);
       h.add_prefix(Launcher::Wine);
       return h.set_documents();
     }},
    {"WineprefixWithoutGameGoesOnToPrefixes",
     [](FakeHome& h) {
       h.set_wineprefix(h.add_prefix(Launcher::Elsewhere, Opt().no_accounts()).root);
       // With neither a documents folder nor a home accounts folder, the search goes on past the
       // game-less WINEPREFIX to the launcher prefixes.
       return h.add_prefix(Launcher::WinePrefixes).accounts;
     }},
    {"BattlenetBeforeHeroesBeforeWine",
     [](FakeHome& h) {
       // The prefixes are made in reverse of their rank, so a search that took the first or last
       // one made would fail here.
       h.add_prefix(Launcher::Wine);
       h.add_prefix(Launcher::HeroesGames);
       return h.add_prefix(Launcher::Battlenet).accounts;
     }},
    {"HeroesGamesBeforeWine",
     [](FakeHome& h) {
       h.add_prefix(Launcher::Wine);
       return h.add_prefix(Launcher::HeroesGames).accounts;
     }},
    {"WineBeforeListedPrefixes",
     [](FakeHome& h) {
       h.add_prefix(Launcher::BottlesNative);
       h.add_prefix(Launcher::Faugus);
       h.add_prefix(Launcher::SteamFlatpak);
       return h.add_prefix(Launcher::Wine).accounts;
     }},
    {"ListedPrefixesBeforeSteam",
     [](FakeHome& h) {
       h.add_prefix(Launcher::SteamNative);
       return h.add_prefix(Launcher::BottlesFlatpak).accounts;
     }},
    {"NativeSteamBeforeSnapSteam",
     [](FakeHome& h) {
       h.add_prefix(Launcher::SteamSnap);
       return h.add_prefix(Launcher::SteamDotSteam).accounts;
     }},
    {"NamedUserInLaterPrefixBeatsEarlierPublic",
     [](FakeHome& h) {
       // The kind of user outweighs launcher rank: Wine outranks Snap Steam, but its only user is
       // Public, so the named user in the Snap Steam prefix wins.
       h.add_prefix(Launcher::Wine, Opt().user("Public"));
       return h.add_prefix(Launcher::SteamSnap).accounts;
     }},
    {"NamedUserBeatsPublicInSamePrefix",
     [](FakeHome& h) {
       auto p = h.add_prefix(Launcher::Wine, Opt().user("Public"));
       // add_user adds a named user beside Public in the same prefix and returns that user's
       // accounts folder, which must be chosen.
       return h.add_user(p, "player");
     }},
    {"LowerCasePublicServesWhenNoNamedUser",
     [](FakeHome& h) {
       h.add_prefix(Launcher::Faugus, Opt().no_accounts());
       return h.add_prefix(Launcher::Wine, Opt().user("public")).accounts;
     }},
    {"FirstPublicOfSeveral",
     [](FakeHome& h) {
       // Battlenet wins on rank only because PUBLIC counts as Public too; were upper case read as
       // a named user, the Bottles prefix would win.
       h.add_prefix(Launcher::BottlesNative, Opt().user("PUBLIC"));
       return h.add_prefix(Launcher::Battlenet, Opt().user("Public")).accounts;
     }},
    {"UserWhoseNameIsNotUtf8CountsAsNamed",
     [](FakeHome& h) {
       h.add_prefix(Launcher::Wine, Opt().user("Public"));
       // The user name's bytes are not valid UTF-8; the user must still count as named and beat
       // the Public user in the higher-ranked Wine prefix.
       return h.add_prefix(Launcher::Faugus, Opt().user("gr\xfc\xdf")).accounts;
     }},
    {"SteamAppFolderWithoutPfxIsNoPrefix",
     [](FakeHome& h) {
       // A native Steam app folder with no pfx inside is not a prefix, so discovery ends at the
       // documents fallback.
       h.add_prefix(Launcher::SteamNative, Opt().no_pfx());
       return h.set_documents("Documents", false);
     }},
    {"NothingFoundGivesDocumentsFallback",
     [](FakeHome& h) {
       h.add_prefix(Launcher::Wine, Opt().no_accounts());
       h.add_prefix(Launcher::Elsewhere);  // not a searched place
       return h.set_documents("Dokumente", false);
     }},
    {"NothingFoundGivesHomeFallback",
     [](FakeHome& h) {
       h.add_prefix(Launcher::HeroicNamed, Opt().no_accounts());
       return h.home_accounts();
     }},
    {"LinkedPrefixIsFollowed",
     [](FakeHome& h) {
       auto target = h.add_prefix(Launcher::Elsewhere);
       fs::create_directories(h.home() / "Games");
       // The only prefix is reached through a link at ~/Games/hots; the expected path keeps the
       // link's name rather than its target.
       fs::create_directory_symlink(target.root, h.home() / "Games" / "hots");
       return FakeHome::accounts_of(h.home() / "Games" / "hots" / "drive_c" / "users" / "player");
     }},
    {"LinkedDocumentsFolderIsFollowed",
     [](FakeHome& h) {
       auto p = h.add_prefix(Launcher::Wine, Opt().no_accounts());
       fs::create_directories(h.scratch() / "real-docs" / "Heroes of the Storm" / "Accounts");
       // The Documents folder made by add_prefix must go first, since create_directory_symlink
       // fails when the path already exists.
       fs::remove(p.user_dir / "Documents");
       fs::create_directory_symlink(h.scratch() / "real-docs", p.user_dir / "Documents");
       // p.accounts names the game folder through the link, so discovery has to follow a linked
       // Documents to find it.
       return p.accounts;
     }},
    {"DanglingLinkInPrefixParentIsPassedOver",
     [](FakeHome& h) {
       fs::create_directories(h.home() / "Faugus");
       // A dangling link in a searched parent must be skipped without ending the search, so the
       // Bottles prefix is still found.
       fs::create_directory_symlink(h.scratch() / "gone", h.home() / "Faugus" / "broken");
       return h.add_prefix(Launcher::BottlesNative).accounts;
     }},
};

class WhichFolderWins : public ::testing::TestWithParam<WinCase> {};

// Each run gets a fresh FakeHome; comparing the optional result with a path is true only when it
// holds that path, so an empty result fails.
TEST_P(WhichFolderWins, Discovery) {
  FakeHome home;
  fs::path expected = GetParam().arrange(home);
  EXPECT_EQ(watcher::discover_replay_directory(), expected);
}

// The name generator turns each case's name into its test name, so those names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WhichFolderWins, ::testing::ValuesIn(kWinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every launcher's own layout is found when it is the only one.
class EachLauncher : public ::testing::TestWithParam<Launcher> {};

TEST_P(EachLauncher, AloneIsFound) {
  FakeHome home;
  auto prefix = home.add_prefix(GetParam());
  auto found = watcher::discover_replay_directory();
  if (GetParam() == Launcher::Elsewhere) {
    EXPECT_EQ(found, home.home_accounts());  // in no searched place: the fallback
  } else {
    EXPECT_EQ(found, prefix.accounts);
    EXPECT_TRUE(watcher::is_dir(*found));
  }
}

// launcher_name is found by argument-dependent lookup through the Launcher value and must give
// each launcher a distinct identifier.
INSTANTIATE_TEST_SUITE_P(Launchers, EachLauncher, ::testing::ValuesIn(tarvex::test_support::kAllLaunchers),
                         [](const auto& info) { return std::string(launcher_name(info.param)); });

TEST(Discovery, WithoutHomeOrDocumentsThereIsNoFolder) {
  FakeHome home;
  auto prefix = home.add_prefix(Launcher::Elsewhere);

  // A default DiscoveryPlaces names no home, no documents and no WINEPREFIX, so there is no
  // fallback to give either.
  EXPECT_EQ(watcher::discover_replay_directory(watcher::DiscoveryPlaces{}), std::nullopt);
  // WINEPREFIX still serves without a home.
  watcher::DiscoveryPlaces wine;
  wine.wine_prefix = prefix.root;
  EXPECT_EQ(watcher::discover_replay_directory(wine), prefix.accounts);
  // A documents folder without a home gives its fallback; no prefix is searched.
  watcher::DiscoveryPlaces docs_only;
  docs_only.documents = home.scratch() / "docs";
  EXPECT_EQ(watcher::discover_replay_directory(docs_only), home.scratch() / "docs" / "Heroes of the Storm" / "Accounts");
}

// ---------------------------------------------------------------------------
// Accounts inside given prefixes
// ---------------------------------------------------------------------------

TEST(FindAccountsInPrefixes, SearchesBothUsersFoldersAndPrefersNamedUsers) {
  FakeHome home;
  // One folder that is both a plain prefix (public user only) and a Steam
  // app folder (named user under pfx): the named one wins.
  fs::path both = home.scratch() / "both";
  fs::create_directories(both / "drive_c/users/Public/Documents/Heroes of the Storm/Accounts");
  fs::create_directories(both / "pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts");
  EXPECT_EQ(watcher::find_accounts_in_prefixes({both}),
            both / "pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts");

  // Missing folders, a file in place of a prefix and a user folder without
  // the game are passed over; the public one found first stays the answer.
  auto pub1 = home.add_prefix(Launcher::Elsewhere, Opt().name("one").user("Public"));
  auto pub2 = home.add_prefix(Launcher::Elsewhere, Opt().name("two").user("public"));
  auto bare = home.add_prefix(Launcher::Elsewhere, Opt().name("bare").no_accounts());
  std::ofstream(home.scratch() / "a-file") << "x";
  EXPECT_EQ(watcher::find_accounts_in_prefixes({home.scratch() / "missing", home.scratch() / "a-file", bare.root,
                                                pub1.root, pub2.root}),
            pub1.accounts);
  EXPECT_EQ(watcher::find_accounts_in_prefixes({}), std::nullopt);
  EXPECT_EQ(watcher::find_accounts_in_prefixes({bare.root}), std::nullopt);
}

// ---------------------------------------------------------------------------
// A folder the user picked
// ---------------------------------------------------------------------------

struct ResolveCase {
  const char* name;
  // Lays out the home and returns the picked folder and the folder to use.
  std::function<std::pair<fs::path, fs::path>(FakeHome&)> arrange;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// The cases fix three rules: a folder named Accounts in any case is kept as it stands, a prefix or
// Steam folder is resolved to its accounts folder, and anything else, missing or not, comes back
// unchanged.
const ResolveCase kResolveCases[] = {
    {"AccountsFolderAnyCaseKeptEvenIfMissing",
     [](FakeHome& h) {
       fs::path p = h.scratch() / "nowhere" / "ACCOUNTS";
       return std::pair{p, p};
     }},
    {"AccountsFolderWithTrailingSeparatorKept",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::Wine);
       // std::filesystem gives a path ending in a separator an empty last component, so the
       // Accounts name check has to look past it; the path is still returned with its separator.
       fs::path p = prefix.accounts.string() + "/";
       return std::pair{p, p};
     }},
    {"AccountsNamedPrefixIsNotSearched",
     [](FakeHome& h) {
       // Named like an accounts folder: taken as one, though it is a prefix.
       auto prefix = h.add_prefix(Launcher::Elsewhere, Opt().name("accounts"));
       return std::pair{prefix.root, prefix.root};
     }},
    {"WinePrefixGivesItsAccountsFolder",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::Elsewhere);
       return std::pair{prefix.root, prefix.accounts};
     }},
    {"SteamAppFolderGivesAccountsUnderPfx",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::SteamSnap);
       return std::pair{prefix.picked, prefix.accounts};
     }},
    {"SteamPfxFolderGivesItsAccountsFolder",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::SteamNative);
       return std::pair{prefix.root, prefix.accounts};
     }},
    {"PublicOnlyPrefixGivesPublicAccounts",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::Wine, Opt().user("Public"));
       return std::pair{prefix.root, prefix.accounts};
     }},
    {"PrefixWithoutGameKept",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::Wine, Opt().no_accounts());
       return std::pair{prefix.root, prefix.root};
     }},
    {"LinkToPrefixIsFollowed",
     [](FakeHome& h) {
       auto prefix = h.add_prefix(Launcher::Elsewhere);
       fs::create_directory_symlink(prefix.root, h.scratch() / "link");
       // The expected path runs through the link, not its target, so the answer is not
       // canonicalized.
       return std::pair{h.scratch() / "link", FakeHome::accounts_of(h.scratch() / "link/drive_c/users/player")};
     }},
    {"OrdinaryFolderKept",
     [](FakeHome& h) {
       fs::create_directories(h.home() / "replays");
       return std::pair{h.home() / "replays", h.home() / "replays"};
     }},
    {"MissingFolderKept",
     [](FakeHome& h) {
       fs::path p = h.scratch() / "not-there";
       return std::pair{p, p};
     }},
};

class ResolvePicked : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePicked, Folder) {
  FakeHome home;
  auto [picked, expected] = GetParam().arrange(home);
  EXPECT_EQ(watcher::resolve_replay_directory(picked), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolvePicked, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Path tests
// ---------------------------------------------------------------------------

TEST(PathTests, ReplayAndSaveExtensions) {
  struct Case {
    const char* path;
    bool replay;
    bool save;
  };
  // Only a final replay or save extension, in any case, matches; a suffix after it, a bare name
  // with no dot, an extension on a folder above, a stray byte inside the extension, the empty path
  // and root all fail.
  const Case cases[] = {
      {"/a/Game 1.StormReplay", true, false},
      {"game.stormreplay", true, false},
      {"GAME.STORMREPLAY", true, false},
      {"x.y.StormReplay", true, false},
      {"game.StormReplay.part", false, false},
      {"game.StormReplay~", false, false},
      {"StormReplay", false, false},
      {"/a/b.StormReplay/c", false, false},
      {"game.\xff" "StormReplay", false, false},
      {"game.StormSave", false, true},
      {"Rejoin.stormsave", false, true},
      {"game.StormSave.tmp", false, false},
      {"", false, false},
      {"/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(watcher::is_replay_file(c.path), c.replay);
    EXPECT_EQ(watcher::is_save_file(c.path), c.save);
  }
}

TEST(PathTests, FileNameText) {
  // A trailing separator or a final dot gives the folder's own name, a final .. and root give
  // empty text, and bytes that are not valid UTF-8 are replaced, not dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/Match.StormReplay", "Match.StormReplay"},
      {"/a/Accounts/", "Accounts"},
      {"/a/Accounts/.", "Accounts"},
      {"relative", "relative"},
      {"/a/caf\xe9", "caf\xef\xbf\xbd"},
      {"/a/..", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(watcher::file_name_text(path), name);
  }
}

TEST(PathTests, LinkFollowingProbes) {
  tarvex::test_support::TempDir dir;
  const auto& d = dir.path();
  fs::create_directories(d / "folder");
  std::ofstream(d / "file") << "x";
  fs::create_directory_symlink(d / "folder", d / "link-to-folder");
  fs::create_symlink(d / "file", d / "link-to-file");
  fs::create_symlink(d / "gone", d / "dangling");

  // is_dir and is_regular_file follow links: a link counts as its target, a dangling link as
  // neither, and a path under a file as no folder rather than an error.
  EXPECT_TRUE(watcher::is_dir(d / "link-to-folder"));
  EXPECT_FALSE(watcher::is_dir(d / "link-to-file"));
  EXPECT_TRUE(watcher::is_regular_file(d / "link-to-file"));
  EXPECT_FALSE(watcher::is_regular_file(d / "link-to-folder"));
  EXPECT_FALSE(watcher::is_dir(d / "dangling"));
  EXPECT_FALSE(watcher::is_regular_file(d / "dangling"));
  EXPECT_FALSE(watcher::is_dir(d / "file" / "below"));
}

TEST(PathTests, SubdirPathsNextYieldsDirectoriesAndLinksToThem) {
  tarvex::test_support::TempDir dir;
  const auto& d = dir.path();
  fs::create_directories(d / "Public");
  fs::create_directories(d / "steamuser");
  fs::create_directories(d / "elsewhere");
  std::ofstream(d / "desktop.ini") << "x";
  fs::create_directory_symlink(d / "elsewhere", d / "linked");
  fs::create_symlink(d / "gone", d / "dangling");

  fs::directory_iterator listing(d);
  std::set<fs::path> seen;
  while (auto next = watcher::subdir_paths_next(listing)) seen.insert(*next);
  // Files and the dangling link are skipped, and the link to a folder is yielded under its own
  // name, not the target's.
  EXPECT_EQ(seen, (std::set<fs::path>{d / "Public", d / "steamuser", d / "elsewhere", d / "linked"}));
  EXPECT_EQ(watcher::subdir_paths_next(listing), std::nullopt);

  // A default-constructed directory_iterator is already the end iterator, so the first call
  // returns nullopt.
  fs::directory_iterator empty;
  EXPECT_EQ(watcher::subdir_paths_next(empty), std::nullopt);
}

}  // namespace
