// Save files: which events reach the lobby enrichment, and the listing the
// live lobby poller reads.

#include "fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using namespace tarvex;
using namespace tarvex::test_support;
using SavesTest = WatcherFixture;

// utime sets the access and modification times to the same whole second.
void set_mtime(const fs::path& p, std::int64_t unix_secs) {
  struct utimbuf t {};
  t.actime = unix_secs;
  t.modtime = unix_secs;
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

SaveFileIdentity identity_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The fields are seconds, nanoseconds and size, in the order SaveFileIdentity takes them, so a
  // stored identity equals what the watcher would compute for the unchanged file.
  return {static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(st.st_size)};
}

TEST_F(SavesTest, OnlyANewSaveDuringALiveLobbyIsEnriched) {
  fs::path save = root / "1-Hero-1-111" / "Saves" / "Rejoin" / "match.StormSave";
  fs::path small = save.parent_path() / "small.StormSave";
  write_file(save, 2048);
  write_file(small, 511);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path path;
    bool enriched;
  } cases[] = {
      {"lobby scouting off",
       [&] {
         Settings s = settings->get();
         s.lobby_scout_enabled = false;
         host->settings = std::make_shared<SettingsService>(SettingsHost{}, s);
       },
       save, false},
      {"no live lobby", [&] { state->last_lobby_activity_ms = 0; }, save, false},
      {"live lobby 35 minutes old",
       [&] { state->last_lobby_activity_ms = state->now_ms() - LIVE_MATCH_WINDOW_MS; }, save, false},
      {"live lobby just under 35 minutes old",
       [&] { state->last_lobby_activity_ms = state->now_ms() - (LIVE_MATCH_WINDOW_MS - 1); }, save, true},
      {"under 512 bytes", [] {}, small, false},
      {"already handled at this time and size",
       [&] { state->save_files_seen.with([&](auto& m) { m[save] = identity_of(save); }); }, save, false},
      {"changed since it was handled",
       [&] {
         state->save_files_seen.with([&](auto& m) {
           m[save] = identity_of(save);
           // Recording 2047 instead of 2048 bytes makes the stored identity differ, so the save
           // counts as changed.
           m[save].size -= 1;
         });
       },
       save, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the enabling setup (settings restored, fresh lobby activity, nothing
    // seen), and its arrange step then undoes exactly one condition.
    host->settings = settings;
    state->touch_lobby_activity();
    state->save_files_seen.set({});
    c.arrange();
    {
      std::lock_guard lock(mutex);
      enriched.clear();
    }
    deliver({c.path});
    // The count is read only after the in-flight set empties, so an enrichment task that ran has
    // finished.
    ASSERT_TRUE(eventually([&] { return state->save_files_in_flight.get().empty(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(enriched.size(), c.enriched ? 1u : 0u);
  }
}

TEST_F(SavesTest, OneEnrichmentPerSaveFileAtATime) {
  fs::path save = root / "1-Hero-1-111" / "Saves" / "Rejoin" / "match.StormSave";
  write_file(save, 2048);
  state->touch_lobby_activity();
  // A save already marked in flight is passed over, and nothing is enriched.
  state->save_files_in_flight.with([&](auto& s) { s.insert(save); });  // one is running
  deliver({save});
  std::lock_guard lock(mutex);
  EXPECT_TRUE(enriched.empty());
}

TEST_F(SavesTest, TheListingOfSaveFiles) {
  const std::int64_t now = std::time(nullptr);
  fs::path saves = root / "1-Hero-1-111" / "Saves" / "Rejoin";
  struct File {
    fs::path path;
    std::size_t size;
    std::int64_t mtime;
  } files[] = {
      {saves / "old.StormSave", 1000, now - 3000},
      {saves / "recent.StormSave", 1000, now - 100},
      {saves / "future.StormSave", 1000, now + 500},
      {saves / "tiny.StormSave", 100, now},
      {saves / "notes.txt", 1000, now},
      {root / "1-Hero-1-111" / "Replays" / "in-replays.StormSave", 1000, now},
      {root / "1-Hero-1-111" / "REPLAYS" / "shouted.StormSave", 1000, now},
      {root / "a" / "b" / "c" / "d" / "e" / "depth6.StormSave", 1000, now - 10},
      {root / "a" / "b" / "c" / "d" / "e" / "f" / "depth7.StormSave", 1000, now},
  };
  for (const auto& f : files) {
    write_file(f.path, f.size);
    set_mtime(f.path, f.mtime);
  }
  fs::create_directory_symlink(saves, root / "link-to-saves");

  auto names = [](const std::vector<watcher::SaveFileEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path.filename().string());
    return out;
  };
  // Newest modification time comes first, future ones included. Left out are: the 100-byte save,
  // the .txt file, saves under Replays in any letter case, depth7 (one folder deeper than depth6),
  // and any second listing through link-to-saves.
  EXPECT_EQ(names(watcher::find_save_files(root, std::nullopt)),
            (std::vector<std::string>{"future.StormSave", "depth6.StormSave", "recent.StormSave", "old.StormSave"}));
  // With the age limit, old (3000 s) drops out while recent (100 s) and the future file stay.
  EXPECT_EQ(names(watcher::find_save_files(root, watcher::RECENT_SAVE_MAX_AGE_SECS)),
            (std::vector<std::string>{"future.StormSave", "depth6.StormSave", "recent.StormSave"}));
  // Since the listing is newest first, its last entry is the oldest save.
  auto entry = watcher::find_save_files(saves, std::nullopt).back();
  EXPECT_EQ(entry.path, saves / "old.StormSave");
  EXPECT_EQ(entry.size, 1000u);
  EXPECT_EQ(entry.modified_secs, static_cast<std::uint64_t>(now - 3000));
  EXPECT_TRUE(watcher::find_save_files(tmp.path() / "missing", std::nullopt).empty());
  EXPECT_TRUE(watcher::find_save_files("/", std::nullopt).empty());
}

// A folder the walk cannot enter ends its own listing, not the walk: the
// saves listed after it are still found. Here the folders inside the account
// folders cannot be opened because the process may open no more descriptors.
TEST_F(SavesTest, AFolderTheWalkCannotEnterIsPassedOver) {
  const fs::path folder = tmp.path() / "Walked";
  // Each save made after a folder, so that whatever order the listing
  // takes, saves come after a folder that cannot be entered.
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(folder / ("account" + std::to_string(i)) / "Saves");
    const std::string name = "save" + std::to_string(i) + ".StormSave";
    write_file(folder / name, 1000);
    expected.push_back(name);
  }

  // The two lowest free descriptors stay usable (the folder and one account
  // folder open at once); opening a third fails.
  const int a = ::dup(0), b = ::dup(0);
  ::close(a);
  ::close(b);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Example: with a=5 and b=6 the limit becomes 7, so descriptors 5 and 6 can be opened but a
  // third open fails.
  low.rlim_cur = static_cast<rlim_t>(std::max(a, b) + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto list = watcher::find_save_files(folder, std::nullopt);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::vector<std::string> found;
  for (const auto& e : list) found.push_back(e.path.filename().string());
  // Sorting makes the comparison independent of the order the walk lists saves in.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
