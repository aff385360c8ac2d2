// Starting the watcher, its status, the folder-appearance poller, and the
// real notifier on a temporary tree (real inotify, manual clock for waits).

#include "fixture.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth.h"

namespace {

using namespace tarvex;
using namespace tarvex::test_support;
using StartTest = WatcherFixture;

std::string status_json(std::string_view status, std::optional<std::string> dir, std::optional<std::string> error,
                        std::string_view rest = "") {
  auto text = [](const std::optional<std::string>& t) { return t ? json::write(json::Value(*t)) : "null"; };
  return fmt::format(R"({{"status":"{}","directory":{},"error":{},"dry_run":false{}}})", status, text(dir), text(error),
                     rest);
}

TEST_F(StartTest, EachStartEndsInOneStateAndAnnouncesIt) {
  write_file(tmp.path() / "a-file", 1);
  auto limit_reached = [](platform::NotifierCallback) -> std::expected<std::unique_ptr<platform::DebouncedNotifier>,
                                                                      platform::NotifierError> {
    return std::unexpected(platform::NotifierError{platform::NotifierError::Kind::WatchLimit,
                                                   std::string(platform::WATCH_LIMIT_TEXT), {}});
  };
  struct Case {
    const char* name;
    std::optional<fs::path> folder;
    watcher::NotifierFactory factory;
    std::string expected;
    bool poller;
  } cases[] = {
      {"no folder", std::nullopt, {}, status_json("error", std::nullopt, "No replay folder configured"), false},
      {"missing folder", tmp.path() / "none",  {},
       status_json("error", (tmp.path() / "none").string(), "Replay folder not found: " + (tmp.path() / "none").string()),
       true},
      {"a file, not a folder", tmp.path() / "a-file", {},
       status_json("error", (tmp.path() / "a-file").string(),
                   "Replay folder not found: " + (tmp.path() / "a-file").string()),
       true},
      {"watch limit", root, limit_reached,
       status_json("error", root.string(),
                   "Could not watch " + root.string() + ": inotify watch limit reached (fs.inotify.max_user_watches)"),
       false},
      {"watching", root, {}, status_json("watching", root.string(), std::nullopt), true},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->make_notifier = c.factory;
    watcher::start_folder_watcher(host, c.folder);
    EXPECT_EQ(state->watcher->generation.load(), ++generation);
    EXPECT_EQ(last_status(), c.expected);
    EXPECT_EQ(json::write(to_json(watcher::current_status(*host))), c.expected);
    bool running = state->watcher->debouncer.with([](const auto& n) { return n != nullptr; });
    EXPECT_EQ(running, std::string(c.name) == "watching");
    if (c.poller) EXPECT_TRUE(clock->wait_for_sleepers(1));
    else EXPECT_EQ(clock->sleepers(), 0u);
    // The poller of this start ends at its next wake-up once the next start
    // has moved the generation on.
    if (c.poller) {
      watcher::start_folder_watcher(host, std::nullopt);
      ++generation;
      clock->advance(60s);
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(scans.empty());
}

TEST_F(StartTest, TheStatusRecord) {
  auto auth = std::make_shared<AuthState>(std::nullopt, false);
  state->install_state = auth;
  OwnerToonLimit limit{3, 2, 4, 2, 2};
  const std::string limit_json =
      R"("toon_limit_exceeded":{"localCount":3,"serverClaimedCount":2,"projectedCount":4,"maxAllowed":2,"pausedFoldersCount":2})";
  bool quota = true;
  host->status.daily_quota_block_at = [&](std::uint64_t now) -> std::optional<watcher::QuotaNotice> {
    if (!quota) return std::nullopt;
    return watcher::QuotaNotice{now + 1000, "Daily limit reached"};
  };
  const std::uint64_t reset = state->now_ms() + 1000;
  auto status = [&] { return json::write(to_json(watcher::current_status(*host))); };

  // Before any start.
  quota = false;
  EXPECT_EQ(status(), status_json("error", std::nullopt, "Watcher not started"));

  quota = true;
  state->set_toon_limit(limit);
  EXPECT_EQ(status(), status_json("error", std::nullopt, "Watcher not started",
                                  fmt::format(R"(,"daily_quota_reset_at_ms":{},"daily_quota_message":"Daily limit )"
                                              R"(reached",{})",
                                              reset, limit_json)));

  // A blocked install outranks the quota and the limit, and keeps the folder.
  state->watcher->state.set(WatcherState::watching(root));
  auth->mark_blocked("This install has been blocked");
  EXPECT_EQ(status(), status_json("blocked", root.string(), "This install has been blocked"));

  // Dry-run is shown whatever the state.
  host->status.dry_run = [] { return true; };
  EXPECT_NE(status().find(R"("dry_run":true)"), std::string::npos);
}

// Two starts at once (the settings listener and the folder poller): the one
// that began last wins, whichever finishes last.
TEST_F(StartTest, AStartOvertakenByALaterOneKeepsNeitherItsNotifierNorItsState) {
  fs::path other = tmp.path() / "Other";
  fs::create_directories(other);
  bool nested = false;
  host->make_notifier = [&](platform::NotifierCallback cb) {
    auto made = platform::DebouncedNotifier::create({.debounce_window = 50ms, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}}, std::move(cb));
    if (!nested) {
      nested = true;
      // The second start runs to its end while the first one is still
      // building its notifier.
      watcher::start_folder_watcher(host, other);
    }
    return made;
  };
  watcher::start_folder_watcher(host, root);
  EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(other));
  EXPECT_EQ(last_status(), status_json("watching", other.string(), std::nullopt));

  // Only the second start's notifier runs: a replay in the first folder
  // goes unseen, one in the second is taken.
  write_file(account / "first.StormReplay", 10);
  write_file(other / "second.StormReplay", 10);
  ASSERT_TRUE(eventually([&] { return in_flight(other / "second.StormReplay"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(in_flight(account / "first.StormReplay"));
}

TEST_F(StartTest, AMissingFolderIsWatchedOnceItAppearsAndThenScanned) {
  LogFile log;
  fs::path later = tmp.path() / "Later" / "Accounts";
  watcher::start_folder_watcher(host, later);
  EXPECT_EQ(last_status(), status_json("error", later.string(), "Replay folder not found: " + later.string()));
  tick(60s);  // first look: still missing
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  fs::create_directories(later);
  tick(60s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !scans.empty();
  }));
  EXPECT_EQ(last_status(), status_json("watching", later.string(), std::nullopt));
  EXPECT_EQ(scans, std::vector<std::string>{later.string()});
  EXPECT_NE(log.text().find("Replay folder appeared: " + debug_quoted(later.string())), std::string::npos);
  // Only the watched folder's own check sleeps now.
  EXPECT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleepers(), 1u);
}

// The real notifier on a temporary tree; the waits run on the manual clock.
TEST_F(StartTest, ReplaysReachTheQueueThroughTheRealNotifier) {
  watcher::start_folder_watcher(host, root);
  background_sleepers = 1;
  struct Case {
    const char* name;
    std::function<fs::path()> bring;
  } cases[] = {
      {"written at once",
       [&] {
         write_file(account / "once.StormReplay", 5000);
         return account / "once.StormReplay";
       }},
      {"new account folder made with mkdir -p, then written",
       [&] {
         fs::path deep = root / "2-Hero-1-2" / "Replays" / "Multiplayer";
         fs::create_directories(deep);
         write_file(deep / "new.StormReplay", 5000);
         return deep / "new.StormReplay";
       }},
      {"a folder of replays moved in",
       [&] {
         fs::path outside = tmp.path() / "backup" / "3-Hero-1-3";
         write_file(outside / "old.StormReplay", 5000);
         fs::rename(outside, root / "3-Hero-1-3");
         return root / "3-Hero-1-3" / "old.StormReplay";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = c.bring();
    ASSERT_TRUE(eventually([&] { return in_flight(p); })) << p;
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !queued.empty() && queued.back() == p;
    }));
    tick(3s);
    ASSERT_TRUE(eventually([&] { return !in_flight(p); }));
  }
}

TEST_F(StartTest, TheWatchedFolderRemovedTurnsTheStatusToNotFoundAndWaitsForItsReturn) {
  watcher::start_folder_watcher(host, root);
  ASSERT_EQ(state->watcher->state.get(), WatcherState::watching(root));
  fs::remove_all(root);
  // The restart stores the state before it announces it: wait for the
  // announcement itself, which comes last.
  const std::string not_found = status_json("error", root.string(), "Replay folder not found: " + root.string());
  ASSERT_TRUE(eventually([&] { return last_status() == not_found; })) << last_status();
  EXPECT_EQ(state->watcher->state.get(),
            WatcherState::failed("Replay folder not found: " + root.string(), root));
  EXPECT_TRUE(state->watcher->debouncer.with([](const auto& n) { return n == nullptr; }));

  fs::create_directories(account);
  tick(60s);
  ASSERT_TRUE(eventually([&] { return state->watcher->state.get() == WatcherState::watching(root); }));
}

// The folder the watcher watches, a parent of it renamed: the kernel's watch
// goes along with the folder and no event tells, so only the once-a-minute
// check of the path finds out.
TEST_F(StartTest, ARenamedParentIsNoticedWithinAPollPeriodAndTheFolderTakenUpAgainWhenItsPathIsBack) {
  const fs::path parent = tmp.path() / "Documents";
  const fs::path moved = tmp.path() / "Documents (old)";
  const fs::path folder = parent / "Accounts";
  fs::create_directories(folder / "1-Hero-1-111" / "Replays" / "Multiplayer");
  watcher::start_folder_watcher(host, folder);
  ASSERT_EQ(state->watcher->state.get(), WatcherState::watching(folder));

  fs::rename(parent, moved);
  tick(60s);
  const std::string not_found = status_json("error", folder.string(), "Replay folder not found: " + folder.string());
  ASSERT_TRUE(eventually([&] { return last_status() == not_found; })) << last_status();
  EXPECT_EQ(state->watcher->state.get().kind(), WatcherState::Kind::Failed);

  // Back at its path, with a replay written meanwhile: the folder is watched
  // again and scanned, and later replays are seen through the new watch.
  write_file(moved / "Accounts" / "1-Hero-1-111" / "Replays" / "Multiplayer" / "meanwhile.StormReplay", 10);
  fs::rename(moved, parent);
  tick(60s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !scans.empty();
  }));
  EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(folder));
  EXPECT_EQ(scans, std::vector<std::string>{folder.string()});
  const fs::path later = folder / "1-Hero-1-111" / "Replays" / "Multiplayer" / "later.StormReplay";
  write_file(later, 10);
  EXPECT_TRUE(eventually([&] { return in_flight(later); }));
}

// A folder put in place of the watched one, all at once: the restart finds
// a folder and watches it, and must scan it too, for nothing raised an
// event for the replays it came with.
TEST_F(StartTest, AFolderPutInPlaceOfTheWatchedOneIsScanned) {
  const fs::path restored = tmp.path() / "Accounts (restored)";
  write_file(restored / "1-Hero-1-111" / "Replays" / "Multiplayer" / "restored.StormReplay", 10);
  watcher::start_folder_watcher(host, root);
  ASSERT_EQ(::renameat2(AT_FDCWD, restored.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !scans.empty();
  }));
  EXPECT_EQ(scans, std::vector<std::string>{root.string()});
  EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(root));
}

// Backup tools restore a folder in two steps: the watched one renamed or
// deleted, then the copy renamed in or the folder made again. The restart
// after the first step finds nothing; the second must be taken up as soon
// as it happens. This clock never moves, so the once-a-minute poll cannot
// be what finds it.
TEST_F(StartTest, AFolderThatComesBackIsTakenUpAtOnceWithoutWaitingForThePoll) {
  const fs::path parent = tmp.path() / "Documents";
  const fs::path folder = parent / "Accounts";
  const fs::path replays = fs::path("1-Hero-1-111") / "Replays" / "Multiplayer";
  fs::create_directories(folder / replays);
  struct Case {
    const char* name;
    std::function<void()> take_away;
    std::function<void()> bring_back;
  } cases[] = {
      {"renamed away, then a restored copy renamed in",
       [&] { fs::rename(folder, tmp.path() / "Accounts.old"); },
       [&] {
         const fs::path restored = tmp.path() / "Accounts (restored)";
         write_file(restored / replays / "restored.StormReplay", 10);
         fs::rename(restored, folder);
       }},
      {"deleted, then made again and filled", [&] { fs::remove_all(folder); },
       [&] {
         fs::create_directory(folder);
         write_file(folder / replays / "copied.StormReplay", 10);
       }},
      {"deleted with its parent, then both made again", [&] { fs::remove_all(parent); },
       [&] { fs::create_directories(folder / replays); }},
      {"deleted, its parent deleted meanwhile, then both made again", [&] { fs::remove_all(folder); },
       [&] {
         fs::remove_all(parent);
         fs::create_directories(folder / replays);
       }},
  };
  watcher::start_folder_watcher(host, folder);
  ASSERT_EQ(state->watcher->state.get(), WatcherState::watching(folder));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      scans.clear();
    }
    c.take_away();
    ASSERT_TRUE(eventually([&] { return state->watcher->state.get().kind() == WatcherState::Kind::Failed; }));
    c.bring_back();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !scans.empty();
    }));
    EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(folder));
    EXPECT_EQ(last_status(), status_json("watching", folder.string(), std::nullopt));
    std::lock_guard lock(mutex);
    EXPECT_EQ(scans, std::vector<std::string>{folder.string()});
  }
}

// The configured folder is missing and the user chooses another while the
// blocking pool is busy (a scan hashing): the old folder's return, seen
// just before, waits behind that work for its look at the folder, and must
// not take the watcher back from the folder the user chose once it runs.
//
// The watcher's tasks run on a context only this thread drives, so the
// poller is known to be parked on its look when the other folder is chosen;
// woken on the pool, it could instead see the choice before it looked.
TEST_F(StartTest, AFolderThatComesBackAfterAnotherWasChosenLeavesTheChosenOneWatched) {
  LogFile log;
  const fs::path old_folder = tmp.path() / "Documents" / "Accounts";
  const fs::path chosen = root;
  boost::asio::io_context driven;
  std::map<std::string, bool> ended;  // by task name; touched on this thread only
  host->spawn = [&](rt::Task<void> task, std::string name) {
    ended.emplace(name, false);
    boost::asio::co_spawn(driven, std::move(task), [&ended, name](std::exception_ptr) { ended[name] = true; });
  };
  auto step = [&] { return driven.run_one_for(5s) == 1; };

  watcher::start_folder_watcher(host, old_folder);
  ASSERT_EQ(state->watcher->state.get().kind(), WatcherState::Kind::Failed);
  driven.poll();
  ASSERT_EQ(clock->sleepers(), 1u);  // the poll, beside the watch for the folder's return

  // Both blocking threads held until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i)
    boost::asio::post(runtime.blocking_executor(), [released, &holding] {
      ++holding;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return holding.load() == 2; }));

  fs::create_directories(old_folder);
  // The return wakes the poller out of its sleep; its look then waits for a thread.
  ASSERT_TRUE(step());
  ASSERT_EQ(clock->sleepers(), 0u);
  ASSERT_FALSE(ended["replay folder poller"]);
  watcher::start_folder_watcher(host, chosen);
  ASSERT_EQ(state->watcher->state.get(), WatcherState::watching(chosen));
  release.set_value();
  while (!ended["replay folder poller"]) ASSERT_TRUE(step()) << "the poller never ended";

  EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(chosen));
  EXPECT_EQ(last_status(), status_json("watching", chosen.string(), std::nullopt));
  EXPECT_NE(log.text().find("Not taking up"), std::string::npos);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(scans.empty());
  }

  // The chosen folder's check ends too, before the context it runs on goes.
  watcher::start_folder_watcher(host, std::nullopt);
  while (!ended["replay folder check"]) ASSERT_TRUE(step()) << "the folder check never ended";
}

// Nothing configured: the watcher starts on what discovery names then, and
// follows it when discovery later names another folder (the game's first
// run makes its folder in a prefix). A configured folder is never swapped.
TEST_F(StartTest, WhileNoFolderIsConfiguredTheFolderDiscoveryNamesLaterIsTakenUp) {
  const fs::path fallback = tmp.path() / "home" / "Heroes of the Storm" / "Accounts";
  const fs::path in_prefix = tmp.path() / "prefix" / "drive_c" / "users" / "player" / "Documents" /
                             "Heroes of the Storm" / "Accounts";
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    bool follows;
  } cases[] = {
      {"nothing configured", std::nullopt, true},
      {"a blank folder configured", "  ", true},
      {"a folder configured", fallback.string(), false},
  };
  std::mutex found_mutex;
  fs::path found = fallback;
  set_replay_folder_locator(ReplayFolderLocator{.discover = [&]() -> std::optional<fs::path> {
                                                  std::lock_guard lock(found_mutex);
                                                  return found;
                                                },
                                                .resolve = {}});
  std::atomic<int> lobby_restarts{0};
  host->restart_lobby_poller = [&] { ++lobby_restarts; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's watcher is stopped first: removing the folder it
    // watches would set off its restart, which could land in this case.
    watcher::start_folder_watcher(host, std::nullopt);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    fs::remove_all(tmp.path() / "prefix");
    {
      std::lock_guard lock(found_mutex);
      found = fallback;
    }
    Settings s = settings->get();
    s.replay_directory = c.configured;
    settings = std::make_shared<SettingsService>(SettingsHost{}, s);
    host->settings = settings;
    {
      std::lock_guard lock(mutex);
      scans.clear();
    }
    lobby_restarts = 0;
    watcher::start_folder_watcher(host, effective_replay_directory(s));
    ASSERT_EQ(state->watcher->state.get().folder(), fallback);

    fs::create_directories(in_prefix / "1-Hero-1-111" / "Replays" / "Multiplayer");
    {
      std::lock_guard lock(found_mutex);
      found = in_prefix;
    }
    tick(60s);
    if (c.follows) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !scans.empty();
      }));
      EXPECT_EQ(state->watcher->state.get(), WatcherState::watching(in_prefix));
      EXPECT_EQ(last_status(), status_json("watching", in_prefix.string(), std::nullopt));
      EXPECT_EQ(scans, std::vector<std::string>{in_prefix.string()});
      EXPECT_EQ(lobby_restarts, 1);
    } else {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      EXPECT_EQ(state->watcher->state.get().folder(), fallback);
      std::lock_guard lock(mutex);
      EXPECT_TRUE(scans.empty());
      EXPECT_EQ(lobby_restarts, 0);
    }
  }
  set_replay_folder_locator(system_replay_folder_locator());
}

}  // namespace
