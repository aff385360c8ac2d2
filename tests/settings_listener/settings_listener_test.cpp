// The settings listener reacts to the folder and the account selection only,
// in the order the settings were saved.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "platform/runtime.h"
#include "settings.h"
#include "settings_listener.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(SettingsListener, FolderAndSelectionComparisons) {
  struct FolderCase {
    std::optional<fs::path> a, b;
    bool same;
  };
  const FolderCase folders[] = {
      {std::nullopt, std::nullopt, true},
      {fs::path("/a/b"), std::nullopt, false},
      {fs::path("/a/b"), fs::path("/a/b/"), true},
      {fs::path("/a//b"), fs::path("/a/b"), true},
      {fs::path("/a/b"), fs::path("/a/c"), false},
      {fs::path("/a/B"), fs::path("/a/b"), false},
  };
  for (const auto& c : folders)
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << (c.a ? c.a->string() : "none") << " vs "
                                             << (c.b ? c.b->string() : "none");

  using List = std::optional<std::vector<std::string>>;
  struct ListCase {
    List a, b;
    bool same;
  };
  const ListCase lists[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, std::vector<std::string>{}, false},
      {std::vector<std::string>{"1-hero-1-1"}, std::vector<std::string>{"1-hero-1-1"}, true},
      {std::vector<std::string>{"1-hero-1-1", "2-hero-1-2"}, std::vector<std::string>{"2-hero-1-2", "1-hero-1-1"},
       false},
      {std::vector<std::string>{"1-hero-1-1"}, std::vector<std::string>{"1-Hero-1-1"}, false},
  };
  for (const auto& c : lists) EXPECT_EQ(same_selection(c.a, c.b), c.same);
}

// Records what the listener asked for, one line per call.
class Recorder {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (bounded) until the last line is `line`.
  bool wait_for_last(const std::string& line) const {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!lines_.empty() && lines_.back() == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

rt::Task<void> record_scan(Recorder* rec, std::string folder) {
  rec->add("scan " + folder);
  co_return;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configured folders are taken as they are; nothing is discovered.
    set_replay_folder_locator({.discover = [] { return std::optional<fs::path>(); }, .resolve = {}});
    fs::create_directories(existing);
    Settings initial;
    initial.replay_directory = existing.string();
    initial.selected_owner_toons = std::vector<std::string>{"1-hero-1-1"};
    current = initial;
    sender = std::make_unique<rt::WatchSender<Settings>>(initial);
    Recorder* r = &rec;
    SettingsListenerHost host{
        .refresh_owner_toon_filter = [r](const fs::path& f) { r->add("refresh " + f.string()); },
        .clear_toon_limit = [r] { r->add("clear limit"); },
        .restart_folder_watcher = [r](std::optional<fs::path> f) { r->add("watch " + (f ? f->string() : "none")); },
        .restart_lobby_poller = [r] { r->add("poller"); },
        .emit_watcher_status = [r] { r->add("status"); },
        .start_scan = [r](std::string folder) { return record_scan(r, std::move(folder)); },
    };
    auto subscription = sender->subscribe();
    Settings seen = subscription.borrow_and_update();
    rt::spawn(pool.get_executor(), settings_listener(std::move(subscription), std::move(seen), std::move(host)),
              "settings listener");
  }
  void TearDown() override {
    sender->close();
    pool.join();
    set_replay_folder_locator(system_replay_folder_locator());
  }

  TempDir tmp;
  fs::path existing = tmp.path() / "Accounts";
  boost::asio::thread_pool pool{1};
  Recorder rec;
  Settings current;
  std::unique_ptr<rt::WatchSender<Settings>> sender;
};

TEST_F(ListenerTest, EachChangeDoesWhatItShould) {
  const std::string ex = existing.string();
  const std::string missing = (tmp.path() / "missing").string();

  // Only other settings: nothing; the selection saved after them shows that
  // the listener went on. (The channel may hand over only the newest of the
  // two, which must then give the same lines.)
  rec.clear();
  current.desktop_notifications = !current.desktop_notifications;
  sender->send(current);
  current.selected_owner_toons = std::vector<std::string>{"1-hero-1-1", "2-hero-1-2"};
  sender->send(current);
  ASSERT_TRUE(rec.wait_for_last("scan " + ex)) << ::testing::PrintToString(rec.lines());
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"refresh " + ex, "status", "scan " + ex}));

  // Reordering the selection is a change.
  rec.clear();
  current.selected_owner_toons = std::vector<std::string>{"2-hero-1-2", "1-hero-1-1"};
  sender->send(current);
  ASSERT_TRUE(rec.wait_for_last("scan " + ex));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"refresh " + ex, "status", "scan " + ex}));

  // The same folder with a trailing separator is no change; the selection
  // change after it shows that the listener went on.
  rec.clear();
  current.replay_directory = ex + "/";
  sender->send(current);
  current.selected_owner_toons = std::nullopt;
  sender->send(current);
  ASSERT_TRUE(rec.wait_for_last("scan " + ex + "/"));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"refresh " + ex + "/", "status", "scan " + ex + "/"}));

  // A folder that does not exist: the limit is cleared, the watcher and the
  // poller restart, no scan. Then both at once: the filter refreshed twice,
  // one status, one scan.
  rec.clear();
  current.replay_directory = missing;
  sender->send(current);
  // The channel keeps only the newest settings: let this one be seen first.
  ASSERT_TRUE(rec.wait_for_last("poller"));
  current.replay_directory = ex;
  current.selected_owner_toons = std::vector<std::string>{"3-hero-1-3"};
  sender->send(current);
  ASSERT_TRUE(rec.wait_for_last("scan " + ex));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"clear limit", "watch " + missing, "poller", "refresh " + ex,
                                                   "watch " + ex, "poller", "refresh " + ex, "status",
                                                   "scan " + ex}));
}

}  // namespace
}  // namespace tarvex
