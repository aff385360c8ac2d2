#include "platform/notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "logging.h"
#include "records.h"
#include "unicode.h"

namespace tarvex::platform {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// How far before the queue was last emptied a walk after an overflow looks
// for modified files: file times are taken from a coarse clock, and some
// file systems (FAT, exFAT) keep them to two seconds.
constexpr auto OVERFLOW_LOOKBACK = std::chrono::seconds(2);

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string_view kind_name(NotifierError::Kind k) {
  switch (k) {
    case NotifierError::Kind::Io: return "Io";
    case NotifierError::Kind::WatchLimit: return "MaxFilesWatch";
    case NotifierError::Kind::InstanceLimit: return "MaxInstances";
    case NotifierError::Kind::PathNotFound: return "PathNotFound";
    case NotifierError::Kind::QueueOverflow: return "QueueOverflow";
    case NotifierError::Kind::RootRemoved: return "RootRemoved";
  }
  return "Io";
}

// The error of a failed inotify_add_watch; the two limits are named as the
// sysctl a user would raise, not as the errno's generic text.
NotifierError add_watch_error(int err, const fs::path& path) {
  if (err == ENOSPC || err == EMFILE)
    return {NotifierError::Kind::WatchLimit, std::string(WATCH_LIMIT_TEXT), {path}};
  if (err == ENOENT || err == ENOTDIR) return {NotifierError::Kind::PathNotFound, os_error_text(err), {path}};
  return {NotifierError::Kind::Io, os_error_text(err), {path}};
}

// The inotify instance and the descriptor that wakes its thread to stop.
std::expected<void, NotifierError> open_descriptors(int& fd, int& stop_fd) {
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE)
      return std::unexpected(NotifierError{NotifierError::Kind::InstanceLimit, std::string(INSTANCE_LIMIT_TEXT), {}});
    return std::unexpected(NotifierError{NotifierError::Kind::Io, os_error_text(err), {}});
  }
  stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) return std::unexpected(NotifierError{NotifierError::Kind::Io, os_error_text(errno), {}});
  return {};
}

template <class F>
std::expected<std::thread, NotifierError> start_thread(const char* name, F body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(NotifierError{NotifierError::Kind::Io, e.what(), {}});
  }
}

void stop_thread(std::atomic<bool>& stop, int stop_fd, std::thread& thread) {
  stop.store(true);
  std::uint64_t one = 1;
  (void)!::write(stop_fd, &one, sizeof one);
  if (!thread.joinable()) return;
  // Joining from inside the callback would wait for itself; the thread holds
  // its own share of the state and ends at its next wake-up.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

// Sleeps until the inotify descriptor has events or the stop descriptor is
// written; false when the thread is to end.
bool wait_for_events(int fd, int stop_fd, int timeout_ms, const std::atomic<bool>& stop, bool& readable) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int r = ::poll(fds, 2, timeout_ms);
  if (r < 0 && errno != EINTR) {
    TLOG_ERROR("notifier", "poll failed: {}", os_error_text(errno));
    return false;
  }
  readable = r > 0 && (fds[0].revents & POLLIN);
  return !stop.load();
}

bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::chrono::system_clock::time_point time_point_of(const timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// A regular file (links not followed) changed at or after `since`. A file
// moved in, or copied with its times kept (a restored backup), keeps an old
// modification time; the move and the setting of times both stamp the
// status-change time, so the later of the two is what counts.
bool changed_since(const fs::path& p, std::chrono::system_clock::time_point since) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return std::max(time_point_of(st.st_mtim), time_point_of(st.st_ctim)) >= since;
}

bool is_directory_entry(const fs::path& parent, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat((parent / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls `fn` (entry path, whether it is a directory) for each entry of
// `dir` until it returns false; a folder that cannot be listed has none.
template <class F>
void list_entries(const fs::path& dir, F fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!fn(dir / e->d_name, is_directory_entry(dir, e))) break;
  }
  ::closedir(d);
}

}  // namespace

std::uint32_t notifier_watch_mask() { return CHANGE_MASK; }

std::string NotifierError::debug() const {
  std::string out = fmt::format("Error {{ kind: {}, message: {}, paths: [", kind_name(kind), debug_quoted(message));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(unicode::to_valid_utf8(paths[i].native()));
  }
  return out + "] }";
}

struct DebouncedNotifier::Shared {
  int fd = -1;
  int stop_fd = -1;
  NotifierOptions options;
  NotifierCallback callback;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;  // guards the watch table; never held across the callback
  std::map<int, fs::path> watches;
  std::optional<int> root_wd;
  fs::path root;

  ~Shared() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  int add_one(const fs::path& p, bool follow) {
    std::uint32_t mask = CHANGE_MASK | IN_ONLYDIR | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    if (options.add_watch) return options.add_watch(fd, p.c_str(), mask);
    return ::inotify_add_watch(fd, p.c_str(), mask);
  }

  // Watches `top` and every directory below it, links not followed (except
  // `top` itself when `follow_top`). A directory reached twice (the same
  // inode under two names) is watched and walked once. Entries found are
  // appended to `found` when given. Caller holds the mutex.
  std::expected<void, NotifierError> add_tree_locked(const fs::path& top, bool follow_top, std::vector<int>& added,
                                                     std::vector<fs::path>* found) {
    std::vector<fs::path> stack{top};
    bool first = true;
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      int wd = add_one(dir, first && follow_top);
      bool is_top = first;
      first = false;
      if (wd < 0) {
        int err = errno;
        // A directory that vanished, turned out to be a link or cannot be
        // read is passed over; only the top one and the limits are errors.
        if (is_top || err == ENOSPC || err == EMFILE) return std::unexpected(add_watch_error(err, dir));
        continue;
      }
      if (watches.contains(wd)) continue;
      watches.emplace(wd, dir);
      added.push_back(wd);
      list_entries(dir, [&](fs::path child, bool is_dir) {
        if (found) found->push_back(child);
        if (is_dir) stack.push_back(std::move(child));
        return true;
      });
    }
    return {};
  }

  // Walks the whole tree again after an overflow. A directory made while
  // events were dropped is watched now and its entries are appended to
  // `created`; a directory already watched keeps its watch and takes the
  // path it has now (a move may have been lost too), and its files changed
  // at or after `since` are appended to `modified`: their writes may have
  // been among the dropped events. Caller holds the mutex.
  std::expected<void, NotifierError> rewatch_tree_locked(std::chrono::system_clock::time_point since,
                                                         std::vector<fs::path>& created,
                                                         std::vector<fs::path>& modified) {
    if (!root_wd) return {};
    std::set<int> walked{*root_wd};
    std::vector<std::pair<fs::path, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [dir, fresh] = std::move(stack.back());
      stack.pop_back();
      std::optional<NotifierError> limit;
      list_entries(dir, [&](fs::path child, bool is_dir) {
        if (fresh) created.push_back(child);
        else if (!is_dir && changed_since(child, since)) modified.push_back(child);
        if (!is_dir) return true;
        int wd = add_one(child, false);
        if (wd < 0) {
          int err = errno;
          if (err == ENOSPC || err == EMFILE) limit = add_watch_error(err, child);
          return !limit;
        }
        if (!walked.insert(wd).second) return true;  // the same directory under a second name
        auto [it, added] = watches.try_emplace(wd, child);
        if (!added) it->second = child;
        stack.emplace_back(std::move(child), added);
        return true;
      });
      if (limit) return std::unexpected(std::move(*limit));
    }
    return {};
  }

  void remove_watches_locked(const std::vector<int>& wds) {
    for (int wd : wds) {
      ::inotify_rm_watch(fd, wd);
      watches.erase(wd);
    }
  }

  // Stops watching `dir` and everything below it (moved away or deleted).
  void remove_subtree_locked(const fs::path& dir) {
    std::vector<int> gone;
    for (const auto& [wd, p] : watches) {
      auto [a, b] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
      if (a == dir.end()) gone.push_back(wd);
    }
    remove_watches_locked(gone);
  }

  void run();
};

namespace {

struct Pending {
  ChangeKind kind;
  SteadyClock::time_point first;
  std::uint64_t seq;
};

class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds window) : window_(window) {}

  void note(const fs::path& p, ChangeKind kind, SteadyClock::time_point now) {
    auto [it, inserted] = pending_.try_emplace(p, Pending{kind, now, next_seq_});
    if (inserted) {
      ++next_seq_;
      return;
    }
    // A file created in this window stays "created" while it is written.
    if (kind == ChangeKind::Removed || it->second.kind != ChangeKind::Created) it->second.kind = kind;
    if (kind == ChangeKind::Created) it->second.kind = ChangeKind::Created;
  }

  // Milliseconds until the next path is due, -1 when nothing is pending.
  int timeout_ms(SteadyClock::time_point now) const {
    if (pending_.empty()) return -1;
    auto first = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                   return a.second.first < b.second.first;
                 })->second.first;
    auto left = first + window_ - now;
    if (left <= SteadyClock::duration::zero()) return 0;
    // Rounded up, so that the wake-up finds the path due and the loop does
    // not spin on a zero timeout.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  // The due paths (all of them when `all`) in the order they first changed.
  std::vector<DebouncedEvent> take(SteadyClock::time_point now, bool all) {
    std::vector<std::pair<std::uint64_t, DebouncedEvent>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (all || it->second.first + window_ <= now) {
        due.emplace_back(it->second.seq, DebouncedEvent{it->first, it->second.kind});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DebouncedEvent> out;
    out.reserve(due.size());
    for (auto& d : due) out.push_back(std::move(d.second));
    return out;
  }

 private:
  std::chrono::milliseconds window_;
  std::map<fs::path, Pending> pending_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace

void DebouncedNotifier::Shared::run() {
  Debouncer debouncer(options.debounce_window);
  std::vector<NotifierError> errors;
  bool root_gone = false;
  alignas(inotify_event) char buf[64 * 1024];

  auto deliver = [&](NotifierBatch batch) {
    try {
      callback(std::move(batch));
    } catch (const std::exception& e) {
      TLOG_ERROR("notifier", "Notifier callback failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR("notifier", "Notifier callback failed");
    }
  };

  // When the queue was last read empty: whatever was dropped by an overflow
  // happened after that.
  auto drained_at = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point lost_since;
  bool overflowed = false;
  auto note_overflow = [&] {
    if (overflowed) return;  // one report and one walk for all that was dropped at once
    overflowed = true;
    lost_since = drained_at - options.overflow_lookback.value_or(OVERFLOW_LOOKBACK);
    errors.push_back({NotifierError::Kind::QueueOverflow, "inotify event queue overflowed; some changes were missed",
                      {root}});
  };

  auto handle = [&](const inotify_event* ev, SteadyClock::time_point now) {
    if (ev->mask & IN_Q_OVERFLOW) {
      note_overflow();
      return;
    }
    if (options.queue_full && options.queue_full()) {
      note_overflow();
      return;
    }
    std::lock_guard lock(mutex);
    auto it = watches.find(ev->wd);
    if (it == watches.end()) return;  // a watch removed since
    const fs::path dir = it->second;
    const bool on_root = root_wd && *root_wd == ev->wd;
    if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      if (on_root) {
        root_gone = true;
        return;
      }
      if (ev->mask & (IN_IGNORED | IN_UNMOUNT)) watches.erase(ev->wd);
      return;  // a moved subdirectory is handled through its parent's event
    }
    if (ev->len == 0) return;
    fs::path p = dir / ev->name;
    if (ev->mask & IN_ISDIR) {
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        // Watched at once, and what is already inside is reported: a new
        // account folder may arrive with its replays in it.
        std::vector<int> added;
        std::vector<fs::path> found;
        debouncer.note(p, ChangeKind::Created, now);
        auto r = add_tree_locked(p, false, added, &found);
        for (const auto& f : found) debouncer.note(f, ChangeKind::Created, now);
        if (!r && r.error().kind == NotifierError::Kind::WatchLimit) errors.push_back(r.error());
      } else if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) {
        remove_subtree_locked(p);
        debouncer.note(p, ChangeKind::Removed, now);
      }
      return;
    }
    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) debouncer.note(p, ChangeKind::Created, now);
    else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) debouncer.note(p, ChangeKind::Modified, now);
    else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) debouncer.note(p, ChangeKind::Removed, now);
  };

  while (!stop.load()) {
    bool readable = false;
    if (!wait_for_events(fd, stop_fd, root_gone ? -1 : debouncer.timeout_ms(SteadyClock::now()), stop, readable))
      return;
    if (readable) {
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          drained_at = std::chrono::system_clock::now();
          break;
        }
        auto now = SteadyClock::now();
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(p);
          if (!root_gone) handle(ev, now);
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (overflowed && !root_gone) {
      overflowed = false;
      std::vector<fs::path> created, modified;
      std::expected<void, NotifierError> r;
      {
        std::lock_guard lock(mutex);
        r = rewatch_tree_locked(lost_since, created, modified);
      }
      auto now = SteadyClock::now();
      for (const auto& f : created) debouncer.note(f, ChangeKind::Created, now);
      for (const auto& f : modified) debouncer.note(f, ChangeKind::Modified, now);
      if (!r) errors.push_back(r.error());
    }
    if (root_gone) {
      // Deliver what happened before, then say why nothing follows.
      bool first_time = false;
      {
        std::lock_guard lock(mutex);
        if (root_wd) {
          first_time = true;
          std::vector<int> all;
          for (const auto& [wd, p] : watches) all.push_back(wd);
          remove_watches_locked(all);
          root_wd.reset();
        }
      }
      if (first_time) {
        auto rest = debouncer.take(SteadyClock::now(), true);
        if (!rest.empty()) deliver(std::move(rest));
        for (auto& e : errors) deliver(std::move(e));
        errors.clear();
        deliver(NotifierError{NotifierError::Kind::RootRemoved, "the watched folder was removed", {root}});
      }
      continue;
    }
    auto due = debouncer.take(SteadyClock::now(), false);
    if (!due.empty()) deliver(std::move(due));
    for (auto& e : errors) deliver(std::move(e));
    errors.clear();
  }
}

std::expected<std::unique_ptr<DebouncedNotifier>, NotifierError> DebouncedNotifier::create(NotifierOptions options,
                                                                                          NotifierCallback callback) {
  auto shared = std::make_shared<Shared>();
  if (auto opened = open_descriptors(shared->fd, shared->stop_fd); !opened) return std::unexpected(opened.error());
  shared->options = std::move(options);
  shared->callback = std::move(callback);
  std::unique_ptr<DebouncedNotifier> n(new DebouncedNotifier(shared));
  auto thread = start_thread("notifier", [shared] { shared->run(); });
  if (!thread) return std::unexpected(thread.error());
  n->thread_ = std::move(*thread);
  return n;
}

DebouncedNotifier::DebouncedNotifier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

DebouncedNotifier::~DebouncedNotifier() { stop_thread(shared_->stop, shared_->stop_fd, thread_); }

std::expected<void, NotifierError> DebouncedNotifier::watch_recursive(const fs::path& root) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->root_wd) return {};
  std::vector<int> added;
  auto r = shared_->add_tree_locked(root, /*follow_top=*/true, added, nullptr);
  if (!r) {
    // Half a tree watched is worse than none: the scan stays the fallback.
    shared_->remove_watches_locked(added);
    return r;
  }
  shared_->root = root;
  shared_->root_wd = added.front();
  return {};
}

std::size_t DebouncedNotifier::watch_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->watches.size();
}

int DebouncedNotifier::native_handle() const { return shared_->fd; }

std::thread::id DebouncedNotifier::thread_id() const { return thread_.get_id(); }

// ---------------------------------------------------------------------------
// AppearanceWatch
// ---------------------------------------------------------------------------

namespace {

// A parent moved or deleted raises a self event; a name arriving in it, a
// create or a move in.
constexpr std::uint32_t APPEARANCE_MASK = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string quoted(const fs::path& p) { return debug_quoted(unicode::to_valid_utf8(p.native())); }

// The nearest existing directory above `folder`; empty when there is none
// (a relative path whose every parent is missing).
fs::path nearest_existing_parent(const fs::path& folder) {
  fs::path p = folder;
  for (;;) {
    fs::path up = p.parent_path();
    if (up.empty() || up == p) return {};
    p = std::move(up);
    if (is_dir_following_links(p)) return p;
  }
}

// The name below `parent` on the way to `folder` (`parent` is one of its
// parents as nearest_existing_parent gives them).
std::string next_name(const fs::path& folder, const fs::path& parent) {
  auto it = folder.begin();
  for (auto p = parent.begin(); p != parent.end() && it != folder.end(); ++p) ++it;
  return it == folder.end() ? std::string() : it->string();
}

}  // namespace

struct AppearanceWatch::Shared {
  int fd = -1;
  int stop_fd = -1;
  fs::path folder;
  std::function<void()> appeared;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;  // guards `watched` for readers on other threads
  fs::path watched;
  int wd = -1;
  std::string next;  // the name whose arrival in `watched` brings the folder nearer

  ~Shared() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void set_watch(int new_wd, fs::path dir) {
    if (wd >= 0 && wd != new_wd) ::inotify_rm_watch(fd, wd);
    wd = new_wd;
    next = new_wd >= 0 ? next_name(folder, dir) : std::string();
    std::lock_guard lock(mutex);
    watched = new_wd >= 0 ? std::move(dir) : fs::path();
  }

  // Puts the watch on the folder's nearest existing parent. True when the
  // folder is there; false when it is not (watched, or left to the poll
  // when no parent can be watched).
  bool place() {
    // Each round looks again once the watch is in place, for a folder on the
    // way that came in between; a tree that keeps changing under the watch
    // stays watched where it was last seen.
    constexpr int LAST_ROUND = 63;
    for (int round = 0;; ++round) {
      if (is_dir_following_links(folder)) {
        set_watch(-1, {});
        return true;
      }
      fs::path parent = nearest_existing_parent(folder);
      int w = parent.empty() ? -1 : ::inotify_add_watch(fd, parent.c_str(), APPEARANCE_MASK);
      if (w < 0) {
        int err = errno;
        if (parent.empty()) {
          set_watch(-1, {});
          return false;
        }
        if ((err == ENOENT || err == ENOTDIR) && round < LAST_ROUND) continue;  // gone meanwhile: look again
        TLOG_WARN("notifier", "Cannot watch {} for the return of {}: {}", quoted(parent), quoted(folder),
                  os_error_text(err));
        set_watch(-1, {});
        return false;
      }
      set_watch(w, parent);
      if (round == LAST_ROUND || (nearest_existing_parent(folder) == parent && !is_dir_following_links(folder)))
        return false;
    }
  }

  bool concerns(const inotify_event* ev) const {
    if (ev->mask & IN_Q_OVERFLOW) return true;
    if (ev->wd != wd) return false;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return true;
    return ev->len > 0 && next == ev->name;
  }

  void run() {
    alignas(inotify_event) char buf[4096];
    bool there = place();
    while (!there) {
      bool readable = false;
      if (!wait_for_events(fd, stop_fd, -1, stop, readable)) return;
      if (!readable) continue;
      bool look = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(p);
          look = look || concerns(ev);
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (look) there = place();
    }
    try {
      appeared();
    } catch (const std::exception& e) {
      TLOG_ERROR("notifier", "Appearance callback failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR("notifier", "Appearance callback failed");
    }
  }
};

std::expected<std::unique_ptr<AppearanceWatch>, NotifierError> AppearanceWatch::create(fs::path folder,
                                                                                      std::function<void()> appeared) {
  auto shared = std::make_shared<Shared>();
  if (auto opened = open_descriptors(shared->fd, shared->stop_fd); !opened) return std::unexpected(opened.error());
  shared->folder = std::move(folder);
  shared->appeared = std::move(appeared);
  std::unique_ptr<AppearanceWatch> w(new AppearanceWatch(shared));
  auto thread = start_thread("folder-return", [shared] { shared->run(); });
  if (!thread) return std::unexpected(thread.error());
  w->thread_ = std::move(*thread);
  return w;
}

AppearanceWatch::AppearanceWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AppearanceWatch::~AppearanceWatch() { stop_thread(shared_->stop, shared_->stop_fd, thread_); }

fs::path AppearanceWatch::watched() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->watched;
}

}  // namespace tarvex::platform
