// The folder walk, the bounded file reader and the account-folder helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bounded_file.h"
#include "scan.h"
#include "scan/scan_fixture.h"

namespace fs = std::filesystem;
using namespace tarvex;
using tarvex::test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Creates the parent folders first, so a test can place a file at any depth in one call. Binary
// mode writes the text unchanged, so the default "x" gives a one-byte file, which the walk test
// checks as size 1.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Turns each found entry into a path relative to root, so expectations read like
// "d1/d2/.../level8.StormReplay" wherever the temporary folder happens to live.
std::vector<std::string> names(const std::vector<scan::FoundReplay>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(fs::relative(f.path, root).string());
  return out;
}

// Runs f on a thread and fails the test instead of hanging when it blocks.
template <class F>
auto within_seconds(F f, int secs = 10) {
  // std::launch::async forces a real thread, so wait_for can time out. A deferred task would only
  // run inside get() and would hang the test itself.
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::seconds(secs)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked";
    // Leaving this scope would destroy the future, and that waits for the stuck thread, so the
    // process ends here without running destructors.
    std::_Exit(1);  // a blocked thread cannot be joined
  }
  return fut.get();
}

}  // namespace

// The empty path, "/.", "/tmp/.." and a link to "/" are all expected to count as the root, and a
// walk from any of them returns nothing. A real folder, a missing relative path and /tmp are not
// roots.
TEST(FilesystemRoot, RootsAndWhatResolvesToThemAreRefused) {
  TempDir dir;
  // A directory link to "/" shows that the root check resolves links rather than comparing path
  // text.
  fs::create_directory_symlink("/", dir.path() / "to-root");
  for (fs::path p : {fs::path("/"), fs::path(""), fs::path("/."), fs::path("/tmp/.."), dir.path() / "to-root"}) {
    EXPECT_TRUE(scan::is_filesystem_root(p)) << p;
    EXPECT_TRUE(scan::walk_replays(p).empty()) << p;
  }
  for (fs::path p : {dir.path(), fs::path("relative-missing"), fs::path("/tmp")})
    EXPECT_FALSE(scan::is_filesystem_root(p)) << p;
}

// Only the ending decides, in any letter case: ".StormReplay.tmp", ".StormSave" and a bare
// "StormReplay" name are all left out.
TEST(WalkReplays, ReplayNamesInAnyCaseOnlyRegularFilesToDepthEight) {
  TempDir dir;
  const fs::path root = dir.path() / "r";
  touch(root / "a.StormReplay");
  touch(root / "REPLAY.STORMREPLAY");
  touch(root / ".StormReplay");  // the whole name is the extension
  touch(root / "a.StormReplay.tmp");
  touch(root / "a.StormSave");
  touch(root / "StormReplay");
  fs::path deep = root;
  // Seven nested folders d1 to d7 put level8 eight levels below root, counting the file's own
  // level. The extra d8 puts level9 at nine, one past the limit.
  for (int i = 1; i <= 7; ++i) deep /= "d" + std::to_string(i);
  touch(deep / "level8.StormReplay");
  touch(deep / "d8" / "level9.StormReplay");
  // A link to a regular file, a FIFO and a folder all carry the replay ending, and each must be
  // skipped. Opening the FIFO for reading would block.
  fs::create_symlink(root / "a.StormReplay", root / "link.StormReplay");
  ::mkfifo((root / "fifo.StormReplay").c_str(), 0600);
  fs::create_directory(root / "folder.StormReplay");

  // Expected: the four real files, and not level9, the link, the FIFO or the folder.
  auto found = scan::walk_replays(root);
  EXPECT_THAT(names(found, root), UnorderedElementsAre("a.StormReplay", "REPLAY.STORMREPLAY", ".StormReplay",
                                                       "d1/d2/d3/d4/d5/d6/d7/level8.StormReplay"));
  // touch wrote one byte to each file, and every entry must carry a modification time in
  // milliseconds above zero.
  for (const auto& f : found) {
    EXPECT_EQ(f.size, 1u);
    EXPECT_GT(f.modified_ms, 0);
  }
}

// The start path is itself a link and is followed. Below it, link-out leads outside the tree and
// loop-up points back at real, which would recurse. Neither link is entered, and paths stay
// relative to the link, not to real.
TEST(WalkReplays, FollowsTheStartLinkButNoLinkBelowIt) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  const fs::path outside = dir.path() / "outside";
  touch(real / "in.StormReplay");
  touch(outside / "out.StormReplay");
  fs::create_directory_symlink(outside, real / "link-out");
  touch(real / "sub" / "s.StormReplay");
  fs::create_directory_symlink(real, real / "sub" / "loop-up");
  fs::create_directory_symlink(real, dir.path() / "start-link");

  EXPECT_THAT(names(scan::walk_replays(dir.path() / "start-link"), dir.path() / "start-link"),
              UnorderedElementsAre("in.StormReplay", "sub/s.StormReplay"));
}

// The callback moves "victim" away and puts a link to "elsewhere" under its name before the walk
// descends. Neither foreign.StormReplay, reached through the link, nor own.StormReplay, now moved,
// may appear. So entering a folder must not resolve its name again into a link.
TEST(WalkReplays, AFolderSwappedForALinkAfterListingIsNotEntered) {
  TempDir dir;
  const fs::path root = dir.path() / "r";
  touch(root / "victim" / "own.StormReplay");
  touch(dir.path() / "elsewhere" / "foreign.StormReplay");
  std::vector<std::string> seen;
  scan::WalkOptions options;
  // walk_tree reports a directory item before its contents are read, which is why the swap can
  // happen in between. Returning true keeps the walk going.
  scan::walk_tree(root, options, [&](const scan::WalkItem& item) {
    if (item.kind == scan::WalkItem::Kind::Directory && item.path.filename() == "victim") {
      // Between listing and entering: the folder becomes a link out of the tree.
      fs::rename(item.path, dir.path() / "moved");
      fs::create_directory_symlink(dir.path() / "elsewhere", item.path);
    }
    seen.push_back(item.path.filename().string());
    return true;
  });
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("foreign.StormReplay")));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("own.StormReplay")));
}

// The modification times are 1000, 2000 and 3000 seconds, and three files share 2000. The expected
// order is old, then the ties in the order walk_tree visits them, then new.
TEST(WalkReplays, OldestFirstWithEqualTimesInWalkOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  for (auto [name, secs] : std::vector<std::pair<std::string, int>>{
           {"new", 3000}, {"tie1", 2000}, {"old", 1000}, {"tie2", 2000}, {"tie3", 2000}}) {
    touch(root / (name + ".StormReplay"));
    test_support::set_mtime(root / (name + ".StormReplay"), secs);
  }
  std::vector<std::string> walk_order;
  // The walk order of the ties is recorded with default options so it can be compared with the
  // sorted result.
  scan::walk_tree(root, {}, [&](const scan::WalkItem& item) {
    if (item.path.filename().string().starts_with("tie")) walk_order.push_back(item.path.filename().string());
    return true;
  });
  auto found = names(scan::walk_replays(root), root);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found.front(), "old.StormReplay");
  EXPECT_EQ(found.back(), "new.StormReplay");
  // The three middle slots must match the walk order exactly, so the sort by time must keep the
  // walk order for equal times.
  EXPECT_EQ(std::vector<std::string>(found.begin() + 1, found.end() - 1), walk_order);
  // newest_replay picks the file with the largest time, here the one at 3000 seconds.
  EXPECT_EQ(scan::newest_replay(root), root / "new.StormReplay");
}

// Thirty files with max_items set to 10: the callback must run exactly ten times.
TEST(WalkReplays, StopsAfterTheItemCap) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) touch(dir.path() / ("f" + std::to_string(i) + ".StormReplay"));
  std::size_t items = 0;
  scan::WalkOptions options;
  options.max_items = 10;
  // The comma expression counts the item and returns true, so only the cap can stop the walk.
  scan::walk_tree(dir.path(), options, [&](const scan::WalkItem&) { return ++items, true; });
  EXPECT_EQ(items, 10u);  // the root and nine entries
}

// Only the last component is returned. A trailing slash or the bare root gives an empty string. An
// invalid byte is replaced rather than losing the whole name.
TEST(FileNameLossy, LastComponentOrNothing) {
  EXPECT_EQ(scan::file_name_lossy("/a/b/x.StormReplay"), "x.StormReplay");
  EXPECT_EQ(scan::file_name_lossy("/a/b/"), "");
  EXPECT_EQ(scan::file_name_lossy("/"), "");
  EXPECT_EQ(scan::file_name_lossy(std::string("/a/bad\xff.StormReplay")), "bad\xef\xbf\xbd.StormReplay");
}

// ---------------------------------------------------------------------------

TEST(BoundedFile, ReadsOnlyRegularFilesAndNeverWaits) {
  // Each case names an entry and the refusal it should get, read with a cap of 1 << 20 = 1,048,576
  // bytes, far above the five-byte file. Any link in the last component is refused at open, even
  // one to a good file. The FIFO opens but is refused as not regular, and within_seconds fails the
  // test if it blocks.
  TempDir dir;
  touch(dir.path() / "file", "hello");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "file", dir.path() / "link-to-file");
  // A link to itself can never resolve; it must end in an Open error rather than a loop.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  using K = platform::FileReadError::Kind;
  struct Case {
    std::string name;
    std::optional<K> refusal;
  };
  for (const Case& c : std::vector<Case>{{"file", std::nullopt},
                                         {"fifo", K::NotRegular},
                                         {"zero", K::Open},
                                         {"link-to-file", K::Open},
                                         {"loop", K::Open},
                                         {"missing", K::Open},
                                         {"", K::Open}}) {
    auto read = within_seconds([&] { return platform::read_bounded_file(dir.path() / c.name, 1 << 20); });
    if (!c.refusal) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(std::string(read->begin(), read->end()), "hello");
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, *c.refusal) << c.name;
    }
  }
  // /dev/zero named directly passes open but is refused as NotRegular. Through a link above, it
  // fails earlier with Open.
  auto dev = platform::read_bounded_file("/dev/zero", 1 << 20);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().kind, K::NotRegular);
}

// The file has 1000 bytes. A cap of 999 gives TooLarge and reports the real size, 1000. A cap of
// 1000 reads, so the cap is inclusive.
TEST(BoundedFile, ACapRefusesWithoutReadingAndStreamingHoldsOneChunk) {
  TempDir dir;
  std::string text(1000, 'a');
  touch(dir.path() / "f", text);
  auto over = platform::read_bounded_file(dir.path() / "f", 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, platform::FileReadError::Kind::TooLarge);
  EXPECT_EQ(over.error().size, 1000u);
  EXPECT_TRUE(platform::read_bounded_file(dir.path() / "f", 1000));

  auto file = platform::BoundedFile::open(dir.path() / "f");
  ASSERT_TRUE(file);
  std::vector<std::size_t> chunks;
  // Chunks of 300 over 1000 bytes: 300 + 300 + 300 + 100, and the total returned is 1000.
  auto total = file->stream(300, [&](std::span<const std::uint8_t> c) { chunks.push_back(c.size()); });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 1000u);
  EXPECT_THAT(chunks, ElementsAre(300, 300, 300, 100));
}

// Four bytes are appended after open, yet read_all returns only the five bytes present at open,
// well within its cap of 100.
TEST(BoundedFile, AFileThatGrowsIsReadOnlyToItsLengthAtOpen) {
  TempDir dir;
  touch(dir.path() / "f", "12345");
  auto file = platform::BoundedFile::open(dir.path() / "f");
  ASSERT_TRUE(file);
  std::ofstream(dir.path() / "f", std::ios::app) << "6789";
  auto bytes = file->read_all(100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "12345");
}

// ---------------------------------------------------------------------------

TEST(ToonHandle, Form) {
  // The accepted form: one region digit from 1 to 5, the word Hero in exactly that case, two runs
  // of digits that are not empty, four parts in all, and no more than 32 bytes.
  for (const char* yes : {"1-Hero-1-123456", "5-Hero-99-1", "2-Hero-1-0"}) EXPECT_TRUE(scan::looks_like_toon_handle(yes)) << yes;
  for (const char* no : {"6-Hero-1-1", "0-Hero-1-1", "1-hero-1-1", "1-HERO-1-1", "1-Hero-1-", "1-Hero--1", "1-Hero-1-2-3",
                         "12-Hero-1-1", "1-Hero-1-1a", "1-Hero-1-123456789012345678901234", ""})
    EXPECT_FALSE(scan::looks_like_toon_handle(no)) << no;
  // Both slash kinds split components, and the handle is taken from its folder name anywhere in
  // the path.
  EXPECT_EQ(scan::toon_handle_in_path("Accounts/111/1-Hero-1-222/Replays/Multiplayer/x.StormReplay"), "1-Hero-1-222");
  EXPECT_EQ(scan::toon_handle_in_path("C:\\Accounts\\111\\1-Hero-1-222\\Replays\\x.StormReplay"), "1-Hero-1-222");
  // With two handle folders in the path, the deeper one, 1-Hero-1-7, is returned.
  EXPECT_EQ(scan::toon_handle_in_path("/2-Hero-1-5/deeper/1-Hero-1-7/x"), "1-Hero-1-7");
  EXPECT_EQ(scan::toon_handle_in_path("/a/b/x.StormReplay"), std::nullopt);
}

// Each handle comes once even when found under two accounts. The wrong-case folders are skipped.
// The folder five levels down is past the search depth, and a link named like a handle is not
// listed.
TEST(ToonHandlesUnder, AccountFoldersOnceEachInTheCaseFound) {
  TempDir dir;
  const fs::path root = dir.path() / "Accounts";
  fs::create_directories(root / "111" / "2-Hero-1-5" / "Replays");
  fs::create_directories(root / "222" / "2-hero-1-5");  // not a handle: the word must be Hero
  fs::create_directories(root / "222" / "2-HERO-1-6");
  fs::create_directories(root / "333" / "2-Hero-1-5");  // the same account again
  fs::create_directories(root / "333" / "1-Hero-1-9");
  fs::create_directories(root / "a" / "b" / "c" / "d" / "3-Hero-1-1");  // level 5: below the limit
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "4-Hero-1-4");
  auto found = scan::toon_handles_under(root);
  EXPECT_THAT(found, UnorderedElementsAre("2-Hero-1-5", "1-Hero-1-9"));
  // A folder that is an account folder, or lies inside one, names it.
  EXPECT_THAT(scan::toon_handles_under(root / "111" / "2-Hero-1-5" / "Replays"), ElementsAre("2-Hero-1-5"));
  EXPECT_TRUE(scan::toon_handles_under("/").empty());
}

// 210 handle folders are made, and the result must stop at TOON_HANDLES_MAX.
TEST(ToonHandlesUnder, StopsAtTwoHundred) {
  TempDir dir;
  for (int i = 0; i < 210; ++i) fs::create_directories(dir.path() / ("1-Hero-1-" + std::to_string(i)));
  EXPECT_EQ(scan::toon_handles_under(dir.path()).size(), scan::TOON_HANDLES_MAX);
}

// Each case gives a selection, the local handles, the handles claimed on the server and the max,
// then the expected limit and allowed set. Allowed handles are trimmed and lowercased. With no
// selection, local 3 over max 2 yields a limit and allows exactly the claimed handles. Local 2
// within max 2 yields no filter at all. Max 0 acts as 1, so two local handles are over it. When
// the claims already cover every local handle there is no limit, even with 3 claimed against max
// 2.
TEST(ProjectToonSet, Cases) {
  using V = std::vector<std::string>;
  using S = std::set<std::string>;
  struct Case {
    std::string what;
    std::optional<V> selected;
    V local, claimed;
    std::uint32_t max;
    std::optional<OwnerToonLimit> limit;
    std::optional<S> allowed;
  };
  const std::vector<Case> cases = {
      {"selection wins", V{" 1-Hero-1-1 ", "1-HERO-1-2"}, {"1-Hero-1-3"}, {}, 1, std::nullopt, S{"1-hero-1-1", "1-hero-1-2"}},
      {"empty selection allows none", V{}, {"1-Hero-1-3"}, {}, 10, std::nullopt, S{}},
      {"within the limit", std::nullopt, {"1-Hero-1-1", "1-Hero-1-2"}, {"1-Hero-1-2"}, 2, std::nullopt, std::nullopt},
      {"over the limit", std::nullopt, {"1-Hero-1-1", "1-Hero-1-2", "1-Hero-1-3"}, {"1-Hero-1-3", "1-Hero-1-9"}, 2,
       OwnerToonLimit{3, 2, 4, 2, 2}, S{"1-hero-1-3", "1-hero-1-9"}},
      {"limit 0 means 1", std::nullopt, {"1-Hero-1-1", "1-Hero-1-2"}, {}, 0, OwnerToonLimit{2, 0, 2, 1, 2}, S{}},
      {"all local claimed", std::nullopt, {"1-Hero-1-1"}, {"1-hero-1-1", "1-Hero-1-2", "1-Hero-1-3"}, 2, std::nullopt,
       S{"1-hero-1-1", "1-hero-1-2", "1-hero-1-3"}},
  };
  for (const auto& c : cases) {
    auto f = scan::project_toon_set(c.selected, c.local, c.claimed, c.max);
    EXPECT_EQ(f.limit, c.limit) << c.what;
    EXPECT_EQ(f.allowed, c.allowed) << c.what;
  }
}

// A filter without an allowed set passes everything. The path's handle 1-Hero-1-2 matches the
// lowercase "1-hero-1-2", so the match ignores case. A path with no handle always passes. An empty
// set blocks every account path.
TEST(OwnerFilter, HandlesInPathsAgainstTheAllowedSet) {
  scan::OwnerToonFilter none;
  scan::OwnerToonFilter only{std::nullopt, std::set<std::string>{"1-hero-1-2"}};
  scan::OwnerToonFilter nothing{std::nullopt, std::set<std::string>{}};
  const fs::path mine = "/r/Accounts/1/1-Hero-1-2/Replays/a.StormReplay";
  const fs::path other = "/r/Accounts/1/1-Hero-1-3/Replays/a.StormReplay";
  const fs::path loose = "/r/loose/a.StormReplay";
  EXPECT_TRUE(watcher::owner_filter_allows(none, other));
  EXPECT_TRUE(watcher::owner_filter_allows(only, mine));
  EXPECT_FALSE(watcher::owner_filter_allows(only, other));
  EXPECT_TRUE(watcher::owner_filter_allows(only, loose));
  EXPECT_FALSE(watcher::owner_filter_allows(nothing, mine));
  EXPECT_TRUE(watcher::owner_filter_allows(nothing, loose));
}

// Towers and Dragon share one owner, so they merge into a single entry counting 2. Entries are
// sorted newest first: 1'600'000'100, then 1'600'000'000, then 1'500'000'001 seconds. Times are in
// milliseconds, so 1'600'000'100 becomes 1'600'000'100'000. The player name comes from each
// folder's newest file only. The loose file outside any account folder is not counted.
TEST(ToonFolderStats, OneEntryPerAccountWithTheNewestReplaysPlayer) {
  using test_support::place_replay;
  using test_support::real_replay;
  TempDir dir;
  const auto& hanamura = real_replay("HanamuraSL1_89566");
  const auto& towers = real_replay("TowersofDoom1_39445");
  const auto& dragon = real_replay("AIDragonShire1_75589");  // the same owner as Towers of Doom
  const auto& silver = real_replay("SilverCity1_85267");
  ASSERT_EQ(towers.owner_toon, dragon.owner_toon);
  place_replay(dir.path(), hanamura, 0, 1'600'000'000);
  place_replay(dir.path(), towers, 0, 1'600'000'100);
  place_replay(dir.path(), dragon, 0, 1'600'000'050);
  // The newest file of Silver City's owner does not parse: still listed, no name.
  place_replay(dir.path(), silver, 0, 1'500'000'000);
  auto broken = test_support::account_folder(dir.path(), silver.owner_toon) / "broken.StormReplay";
  touch(broken, "not a replay");
  test_support::set_mtime(broken, 1'500'000'001);
  touch(dir.path() / "loose.StormReplay");

  auto stats = scan::toon_folder_stats(dir.path());
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].toon_handle, towers.owner_toon);
  EXPECT_EQ(stats[0].replay_count, 2u);
  EXPECT_EQ(stats[0].latest_replay_ms, 1'600'000'100'000u);
  EXPECT_EQ(stats[0].player_name, towers.owner_name);
  EXPECT_EQ(stats[0].region, 1);
  EXPECT_EQ(stats[1].toon_handle, hanamura.owner_toon);
  EXPECT_EQ(stats[1].player_name, hanamura.owner_name);
  EXPECT_EQ(stats[2].toon_handle, silver.owner_toon);
  EXPECT_EQ(stats[2].replay_count, 2u);
  EXPECT_EQ(stats[2].player_name, std::nullopt);
  // Nothing is claimed and no battletag is set, since only the local folders were scanned.
  EXPECT_FALSE(stats[0].claimed_on_server);
  EXPECT_EQ(stats[0].battletag, std::nullopt);
  EXPECT_TRUE(scan::toon_folder_stats("/").empty());
  EXPECT_TRUE(scan::toon_folder_stats(dir.path() / "missing").empty());
}

// Variants made with seeds 1 and 2 must differ in fingerprint from the original and from each
// other. They keep the map and the owner's handle.
TEST(DistinctReplays, VariantsAreNewMatchesOfTheSameGame) {
  const auto& r = test_support::real_replay("HanamuraSL1_89566");
  auto original = test_support::read_bytes(r.path);
  auto a = test_support::distinct_replay(original, r.last_player_id, 1);
  auto b = test_support::distinct_replay(original, r.last_player_id, 2);
  ASSERT_TRUE(a && b);
  auto so = replay_parser::parse_summary(std::span<const std::uint8_t>(original), r.path);
  auto sa = replay_parser::parse_summary(std::span<const std::uint8_t>(*a), r.path);
  auto sb = replay_parser::parse_summary(std::span<const std::uint8_t>(*b), r.path);
  ASSERT_TRUE(so && sa && sb);
  EXPECT_NE(so->fingerprint, sa->fingerprint);
  EXPECT_NE(sa->fingerprint, sb->fingerprint);
  EXPECT_EQ(sa->map_name, so->map_name);
  EXPECT_EQ(sa->players.front().toon_handle, r.owner_toon);
}

// The real lobby file must parse. The same bytes are then padded with zeros or cut to one byte
// past SMALL_FILE_CAP and must be refused.
TEST(BoundedFile, LobbyAndSaveReadersShareIt) {
  TempDir dir;
  const fs::path lobby = test_support::kReplayDir / "replay.server.StormLeague1_89566.battlelobby";
  ASSERT_TRUE(replay_parser::scan_live_battlelobby_job(lobby));
  // Past 16 MiB it is not a lobby file, whatever it starts with.
  auto bytes = test_support::read_bytes(lobby);
  bytes.resize(platform::SMALL_FILE_CAP + 1);
  test_support::write_bytes(dir.path() / "big.battlelobby", bytes);
  EXPECT_FALSE(replay_parser::scan_live_battlelobby_job(dir.path() / "big.battlelobby"));
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  // All three readers must return at once from a FIFO, and the replay reader's error must carry
  // the bounded reader's "Not a regular file" text.
  EXPECT_FALSE(within_seconds([&] { return replay_parser::scan_live_battlelobby_job(dir.path() / "fifo"); }));
  EXPECT_FALSE(within_seconds([&] { return replay_parser::read_save_lobby_file(dir.path() / "fifo"); }));
  auto replay = within_seconds([&] { return replay_parser::read_replay_battlelobby(dir.path() / "fifo"); });
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "Failed to read replay file: Not a regular file");
}
