// The inotify notifier against the real kernel, on temporary trees, with a
// short debounce window so that real time stays short.

#include "platform/notifier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/test_support.h"

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ChangeKind;
using platform::DebouncedEvent;
using platform::DebouncedNotifier;
using platform::NotifierBatch;
using platform::NotifierError;

constexpr auto kWindow = 150ms;

// Collects what the notifier delivers and lets a test wait for it.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<DebouncedEvent>> batches;
  std::vector<NotifierError> errors;
  std::function<void()> on_batch;  // runs on the notifier's thread

  void operator()(NotifierBatch b) {
    if (on_batch) on_batch();
    std::lock_guard lock(mutex);
    if (auto* e = std::get_if<NotifierError>(&b)) errors.push_back(*e);
    else batches.push_back(std::get<std::vector<DebouncedEvent>>(b));
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, done);
  }
  // Every delivery of the path, in order.
  std::vector<ChangeKind> kinds_of(const fs::path& p) {
    std::vector<ChangeKind> out;
    for (const auto& b : batches)
      for (const auto& e : b)
        if (e.path == p) out.push_back(e.kind);
    return out;
  }
  bool saw(const fs::path& p) { return !kinds_of(p).empty(); }
  bool wait_for_path(const fs::path& p, std::chrono::milliseconds timeout = 5s) {
    return wait([&] { return saw(p); }, timeout);
  }
};

struct NotifierTest : ::testing::Test {
  test_support::TempDir tmp{"tarvex-notifier"};
  fs::path root = tmp.path() / "Accounts";
  std::shared_ptr<Collector> got = std::make_shared<Collector>();
  std::unique_ptr<DebouncedNotifier> notifier;

  void SetUp() override { fs::create_directories(root); }

  void start(const fs::path& watched, platform::NotifierOptions options = {.debounce_window = kWindow, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}}) {
    auto made = DebouncedNotifier::create(std::move(options), [c = got](NotifierBatch b) { (*c)(std::move(b)); });
    ASSERT_TRUE(made) << made.error().debug();
    notifier = std::move(*made);
    auto watched_ok = notifier->watch_recursive(watched);
    ASSERT_TRUE(watched_ok) << watched_ok.error().debug();
  }
};

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The kernel's own count of this instance's watches.
std::size_t kernel_watch_count(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line))
    if (line.rfind("inotify wd:", 0) == 0) ++n;
  return n;
}

TEST_F(NotifierTest, ReplaysArrivingInTheWaysTheGameAndUsersBringThem) {
  fs::path account = root / "1-Hero-1-111" / "Replays" / "Multiplayer";
  fs::create_directories(account);
  fs::path outside = tmp.path() / "Downloads";
  fs::create_directories(outside / "batch");
  write_file(outside / "moved.StormReplay", "replay");
  write_file(outside / "batch" / "a.StormReplay", "a");
  write_file(outside / "batch" / "b.StormReplay", "b");
  start(root);

  // Written at once.
  write_file(account / "once.StormReplay", std::string(4096, 'x'));
  // Written under a temporary name, then renamed.
  write_file(account / "tmp.partial", "data");
  fs::rename(account / "tmp.partial", account / "renamed.StormReplay");
  // Moved in from outside the tree.
  fs::rename(outside / "moved.StormReplay", account / "moved.StormReplay");
  // A folder of replays moved in: its files are reported, and it is watched.
  fs::rename(outside / "batch", account / "batch");

  for (const char* name : {"once.StormReplay", "renamed.StormReplay", "moved.StormReplay"})
    EXPECT_TRUE(got->wait_for_path(account / name)) << name;
  for (const char* name : {"a.StormReplay", "b.StormReplay"})
    EXPECT_TRUE(got->wait_for_path(account / "batch" / name)) << name;
  std::lock_guard lock(got->mutex);
  EXPECT_EQ(got->kinds_of(account / "renamed.StormReplay").back(), ChangeKind::Created);
}

TEST_F(NotifierTest, NewFoldersAreWatchedAtOnceAndWhatTheyHoldIsReported) {
  start(root);
  const std::size_t before = notifier->watch_count();
  // mkdir -p of a new account folder, then the game's write into it.
  fs::path deep = root / "2-Hero-1-222" / "Replays" / "Multiplayer";
  fs::create_directories(deep);
  write_file(deep / "first.StormReplay", "r");
  ASSERT_TRUE(got->wait_for_path(deep / "first.StormReplay"));
  EXPECT_EQ(notifier->watch_count(), before + 3);

  // A later write in the newest folder is seen through its own watch.
  write_file(deep / "second.StormReplay", "r");
  EXPECT_TRUE(got->wait_for_path(deep / "second.StormReplay"));
}

TEST_F(NotifierTest, ChunkedWritesAreCoalescedIntoFewDeliveries) {
  start(root, {.debounce_window = 400ms, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}});
  fs::path p = root / "chunked.StormReplay";
  {
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < 5; ++i) {
      out << std::string(1000, 'c') << std::flush;
      std::this_thread::sleep_for(80ms);
    }
  }
  ASSERT_TRUE(got->wait_for_path(p));
  std::this_thread::sleep_for(600ms);  // let any second window close
  std::lock_guard lock(got->mutex);
  auto kinds = got->kinds_of(p);
  // Ten or more kernel events (writes and the close), at most one delivery
  // per window of the half second they took.
  EXPECT_GE(kinds.size(), 1u);
  EXPECT_LE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), ChangeKind::Created);
}

TEST_F(NotifierTest, ReadingFilesRaisesNothing) {
  fs::path p = root / "old.StormReplay";
  write_file(p, std::string(10000, 'r'));
  start(root);
  // What a scan does: list, stat, open, read to the end, close.
  for (int i = 0; i < 3; ++i) {
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)e.file_size();
    (void)test_support::read_bytes(p);
  }
  EXPECT_FALSE(got->wait([&] { return !got->batches.empty(); }, 4 * kWindow));
}

TEST_F(NotifierTest, EventPathsMatchTheWalkersPathsForTheSameRoot) {
  fs::create_directories(root / "1-Hero-1-1");
  // A root spelled with a trailing separator, as a user may configure it.
  fs::path spelled = fs::path(root.native() + "/");
  start(spelled);
  write_file(root / "1-Hero-1-1" / "x.StormReplay", "x");
  fs::path walked;
  for (const auto& e : fs::recursive_directory_iterator(spelled))
    if (e.path().filename() == "x.StormReplay") walked = e.path();
  ASSERT_FALSE(walked.empty());
  EXPECT_TRUE(got->wait_for_path(walked)) << walked;
}

TEST_F(NotifierTest, LinksBelowTheRootAreNotFollowedSoALoopAddsNoWatchTwice) {
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root, root / "a" / "b" / "loop");
  fs::create_directory_symlink("..", root / "a" / "up");
  // The root itself may be a link (the scan follows it too).
  fs::path link_root = tmp.path() / "link-to-accounts";
  fs::create_directory_symlink(root, link_root);
  start(link_root);
  EXPECT_EQ(notifier->watch_count(), 3u);  // Accounts, a, b
  EXPECT_EQ(kernel_watch_count(notifier->native_handle()), 3u);

  write_file(root / "a" / "b" / "x.StormReplay", "x");
  EXPECT_TRUE(got->wait_for_path(link_root / "a" / "b" / "x.StormReplay"));
}

TEST_F(NotifierTest, TheRootGoingAwayIsReportedAfterWhatCameBefore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& tmp)> remove;
  } cases[] = {
      {"deleted", [](const fs::path& r, const fs::path&) { fs::remove_all(r); }},
      {"renamed", [](const fs::path& r, const fs::path& t) { fs::rename(r, t / "Accounts.old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    fs::create_directories(root / "1-Hero-1-1");
    got = std::make_shared<Collector>();
    start(root);
    write_file(root / "1-Hero-1-1" / "last.StormReplay", "x");
    c.remove(root, tmp.path());
    ASSERT_TRUE(got->wait([&] { return !got->errors.empty(); }));
    std::lock_guard lock(got->mutex);
    EXPECT_EQ(got->errors.front().kind, NotifierError::Kind::RootRemoved);
    EXPECT_EQ(got->errors.front().paths, std::vector<fs::path>{root});
    EXPECT_TRUE(got->saw(root / "1-Hero-1-1" / "last.StormReplay"));
    EXPECT_EQ(got->errors.size(), 1u);
    EXPECT_EQ(kernel_watch_count(notifier->native_handle()), 0u);
    notifier.reset();
  }
}

TEST_F(NotifierTest, TheWatchLimitReleasesEveryWatchOfTheStartAndIsNamed) {
  for (const char* d : {"1-Hero-1-1/Replays", "1-Hero-1-2/Replays"}) fs::create_directories(root / d);
  int allowed = 2;
  auto limited = [&allowed](int fd, const char* path, std::uint32_t mask) {
    if (allowed-- > 0) return ::inotify_add_watch(fd, path, mask);
    errno = ENOSPC;
    return -1;
  };
  auto made = DebouncedNotifier::create({.debounce_window = kWindow, .add_watch = limited, .queue_full = {}, .overflow_lookback = {}},
                                        [c = got](NotifierBatch b) { (*c)(std::move(b)); });
  ASSERT_TRUE(made);
  auto r = (*made)->watch_recursive(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NotifierError::Kind::WatchLimit);
  EXPECT_EQ(r.error().message, "inotify watch limit reached (fs.inotify.max_user_watches)");
  EXPECT_EQ((*made)->watch_count(), 0u);
  EXPECT_EQ(kernel_watch_count((*made)->native_handle()), 0u);
}

TEST_F(NotifierTest, AMissingRootIsAnError) {
  auto made = DebouncedNotifier::create({.debounce_window = kWindow, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}}, [](NotifierBatch) {});
  ASSERT_TRUE(made);
  auto r = (*made)->watch_recursive(tmp.path() / "nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NotifierError::Kind::PathNotFound);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_F(NotifierTest, AnOverflowingQueueReachesTheCallbackAsAnError) {
  std::ifstream limit_in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 16384;
  limit_in >> limit;
  // Hold the notifier's thread in its callback while the queue fills.
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> inside{false};
  got->on_batch = [&] {
    if (inside.exchange(true)) return;
    std::lock_guard wait_here(gate);
  };
  start(root);
  write_file(root / "trigger", "t");
  for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inside);
  // Alternating files, so the kernel cannot merge repeated events.
  int a = ::open((root / "a").c_str(), O_WRONLY | O_CREAT, 0644);
  int b = ::open((root / "b").c_str(), O_WRONLY | O_CREAT, 0644);
  for (std::size_t i = 0; i < limit / 2 + 1000; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  held.unlock();
  ASSERT_TRUE(got->wait([&] { return !got->errors.empty(); }));
  std::lock_guard lock(got->mutex);
  EXPECT_EQ(got->errors.front().kind, NotifierError::Kind::QueueOverflow);
  EXPECT_NE(got->errors.front().debug().find("kind: QueueOverflow"), std::string::npos);
}

TEST_F(NotifierTest, DroppingTheNotifierFromItsOwnCallbackNeitherHangsNorCrashes) {
  std::mutex m;
  std::shared_ptr<DebouncedNotifier> holder;
  std::atomic<bool> dropped{false};
  auto made = DebouncedNotifier::create({.debounce_window = kWindow, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}}, [&](NotifierBatch) {
    std::shared_ptr<DebouncedNotifier> mine;
    {
      std::lock_guard lock(m);
      mine = std::move(holder);
    }
    mine.reset();  // the last owner: destroyed on its own thread
    dropped = true;
  });
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->watch_recursive(root));
  {
    std::lock_guard lock(m);
    holder = std::move(*made);
  }
  write_file(root / "x", "x");
  for (int i = 0; i < 500 && !dropped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped);
}

// The kernel drops events once its queue is full, and with them the news of
// folders made meanwhile. Here the notifier is told the queue was full while
// a new account folder is made; a replay written in it afterwards must still
// be seen, and the watch table must match the kernel's.
TEST_F(NotifierTest, FoldersMadeWhileTheQueueOverflowedAreWatchedAfterwards) {
  fs::path account = root / "1-Hero-1-111" / "Replays" / "Multiplayer";
  fs::create_directories(account);
  std::atomic<bool> full{false};
  start(root, {.debounce_window = kWindow, .add_watch = {}, .queue_full = [&full] { return full.load(); }, .overflow_lookback = {}});
  const std::size_t before = notifier->watch_count();

  full = true;
  const fs::path made = root / "2-Hero-1-222" / "Replays" / "Multiplayer";
  fs::create_directories(made);
  ASSERT_TRUE(got->wait([&] {
    return std::any_of(got->errors.begin(), got->errors.end(),
                       [](const NotifierError& e) { return e.kind == NotifierError::Kind::QueueOverflow; });
  }));
  full = false;

  write_file(made / "after.StormReplay", "r");
  write_file(account / "beside.StormReplay", "r");
  EXPECT_TRUE(got->wait_for_path(made / "after.StormReplay"));
  EXPECT_TRUE(got->wait_for_path(account / "beside.StormReplay"));
  EXPECT_EQ(notifier->watch_count(), before + 3);
  EXPECT_EQ(kernel_watch_count(notifier->native_handle()), notifier->watch_count());
}

// A replay that arrives in a folder that is already watched, while the
// kernel dropped events: nothing else tells of it before the next hourly
// scan, so the walk after the overflow must report it, once, however it
// came: written there, moved in from elsewhere, or copied with its times
// kept (a restored backup, which is just what overflows the queue). The
// last two keep a modification time an hour old. The tree's old files are
// left alone.
TEST_F(NotifierTest, AReplayThatArrivesInAWatchedFolderWhileTheQueueOverflowedIsReportedOnce) {
  fs::path account = root / "1-Hero-1-111" / "Replays" / "Multiplayer";
  fs::create_directories(account);
  const fs::path elsewhere = tmp.path() / "backup";
  fs::create_directories(elsewhere);
  const auto hour_ago = fs::file_time_type::clock::now() - 1h;
  const fs::path old = account / "old.StormReplay";
  write_file(old, "o");
  fs::last_write_time(old, hour_ago);
  const fs::path kept = elsewhere / "kept.StormReplay";
  write_file(kept, "k");
  fs::last_write_time(kept, hour_ago);

  struct Arrival {
    const char* how;
    fs::path path;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Arrival> arrivals = {
      {"written just now", account / "written.StormReplay", [](const fs::path& p) { write_file(p, "r"); }},
      {"moved in, written an hour ago", account / "moved.StormReplay",
       [&](const fs::path& p) {
         const fs::path from = elsewhere / "moved.StormReplay";
         write_file(from, "m");
         fs::last_write_time(from, hour_ago);
         fs::rename(from, p);
       }},
      {"copied with its times kept", account / "copied.StormReplay",
       [&](const fs::path& p) {
         fs::copy_file(kept, p);
         fs::last_write_time(p, fs::last_write_time(kept));
       }},
  };

  std::atomic<bool> full{false};
  // A window wide enough that the walks of one burst fall into one
  // delivery, and a short allowance for coarse file times, so that the
  // fixture's setting of times is not taken for a change made while the
  // queue overflowed.
  constexpr auto lookback = 100ms;
  start(root, {.debounce_window = 1s,
               .add_watch = {},
               .queue_full = [&full] { return full.load(); },
               .overflow_lookback = lookback});
  // The queue is last read empty more than the allowance after the
  // fixture's files were made: the first warm-up's delivery comes a window
  // after it was read, and the second is read after that.
  for (const char* name : {"warm", "warm-again"}) {
    write_file(root / name, "w");
    ASSERT_TRUE(got->wait_for_path(root / name));
  }

  full = true;
  for (const auto& a : arrivals) a.make(a.path);
  // Its events are read after every arrival's, and only a walk after an
  // overflow can report it: once it is delivered, no arrival's own event
  // got through.
  const fs::path last_lost = root / "last-lost";
  write_file(last_lost, "l");
  ASSERT_TRUE(got->wait_for_path(last_lost, 10s));
  full = false;
  {
    std::lock_guard lock(got->mutex);
    EXPECT_TRUE(std::any_of(got->errors.begin(), got->errors.end(),
                            [](const NotifierError& e) { return e.kind == NotifierError::Kind::QueueOverflow; }));
  }

  // Seen after anything the overflow brought: delivered paths come in the
  // order they first changed.
  const fs::path after = root / "after";
  write_file(after, "a");
  ASSERT_TRUE(got->wait_for_path(after, 10s));
  std::lock_guard lock(got->mutex);
  for (const auto& a : arrivals) EXPECT_EQ(got->kinds_of(a.path).size(), 1u) << a.how;
  EXPECT_FALSE(got->saw(old));
}

}  // namespace
