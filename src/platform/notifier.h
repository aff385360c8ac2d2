#pragma once
// A recursive inotify watcher with a debouncing thread of its own.
//
// One thread reads the inotify descriptor and delivers coalesced events to
// a callback: every path that changed is held for the debounce window from
// its first event and then delivered once, in the order the paths first
// changed, so a file written in many small writes surfaces once per window
// rather than once per write. With nothing happening the thread sleeps in
// poll() without a timeout: an idle watcher never wakes up.
//
// Event paths are the watched root as given plus the relative names, joined
// with path::operator/ exactly as a directory walk from that root forms
// them, so paths from the notifier and from a folder scan are the same keys.
//
// Only changes are watched (creation, writes, closes after writing, moves,
// deletions): opening or reading a file raises nothing, so the program's own
// hashing and parsing never comes back as a change. A directory created or
// moved in below the root is watched at once and the entries already in it
// are delivered as created. Links below the root are not followed.
//
// When the kernel's event queue overflows, the events that told of new
// directories and of new files are gone with the rest: the tree is walked
// again, every directory not yet watched is watched, the entries found in
// those directories are delivered as created, and the files elsewhere in the
// tree changed since shortly before the queue was last emptied (written, or
// moved or copied in with older times kept, which only the status-change
// time tells) are delivered as modified, after the overflow error itself.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarvex::platform {

enum class ChangeKind : std::uint8_t { Created, Modified, Removed };

struct DebouncedEvent {
  std::filesystem::path path;
  ChangeKind kind = ChangeKind::Modified;  // the last change seen in the window
  friend bool operator==(const DebouncedEvent&, const DebouncedEvent&) = default;
};

struct NotifierError {
  enum class Kind : std::uint8_t {
    Io,            // a system call failed (message holds its text)
    WatchLimit,    // fs.inotify.max_user_watches is used up
    InstanceLimit, // fs.inotify.max_user_instances is used up
    PathNotFound,  // the root is missing or not a directory
    QueueOverflow, // the kernel dropped events: some changes were missed
    RootRemoved,   // the watched root was deleted, moved away or unmounted
  };
  Kind kind = Kind::Io;
  std::string message;
  std::vector<std::filesystem::path> paths;

  // "Error { kind: QueueOverflow, message: \"...\", paths: [\"/a\"] }"
  std::string debug() const;
};

inline constexpr std::string_view WATCH_LIMIT_TEXT = "inotify watch limit reached (fs.inotify.max_user_watches)";
inline constexpr std::string_view INSTANCE_LIMIT_TEXT =
    "inotify instance limit reached (fs.inotify.max_user_instances)";

// Either the notifier's error or one debounced batch (never empty).
using NotifierBatch = std::variant<NotifierError, std::vector<DebouncedEvent>>;
using NotifierCallback = std::function<void(NotifierBatch)>;

struct NotifierOptions {
  std::chrono::milliseconds debounce_window{2000};
  // The system call that adds one watch; replaceable so that tests can run
  // into the watch limit without lowering it for the whole machine.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
  // Asked for each event read: true means the kernel's queue was full when
  // it came, so the event is dropped and the overflow handled as the kernel
  // reports one. Lets tests overflow the queue without lowering
  // fs.inotify.max_queued_events for the whole machine.
  std::function<bool()> queue_full;
  // How far before the queue was last emptied the walk after an overflow
  // looks for changed files; none is the built-in allowance for coarse file
  // times. Lets tests tell a file changed before that point from one
  // changed after it without waiting seconds.
  std::optional<std::chrono::milliseconds> overflow_lookback;
};

class DebouncedNotifier {
 public:
  // Opens the inotify instance and starts the thread; the callback runs on
  // that thread, one batch at a time.
  static std::expected<std::unique_ptr<DebouncedNotifier>, NotifierError> create(NotifierOptions options,
                                                                                NotifierCallback callback);
  // Stops the thread. Safe from any thread, the notifier's own included
  // (the thread is then left to finish on its own instead of being joined).
  ~DebouncedNotifier();
  DebouncedNotifier(const DebouncedNotifier&) = delete;
  DebouncedNotifier& operator=(const DebouncedNotifier&) = delete;

  // Watches the root and every directory below it (once only). On failure
  // every watch this call added is removed again and nothing is watched.
  std::expected<void, NotifierError> watch_recursive(const std::filesystem::path& root);

  // For tests and diagnostics.
  std::size_t watch_count() const;
  int native_handle() const;
  std::thread::id thread_id() const;

  struct Shared;

 private:
  explicit DebouncedNotifier(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Waits, without polling, for a missing folder to come (back): one watch on
// the folder's nearest existing parent listens for the next name on the way
// down, steps down as those folders arrive and up when the parent goes away
// too. `appeared` runs once, on the watch's own thread, as soon as the
// folder is a directory (links followed), also when it turned up while the
// watch was being placed. With nothing happening the thread sleeps in poll()
// without a timeout.
class AppearanceWatch {
 public:
  static std::expected<std::unique_ptr<AppearanceWatch>, NotifierError> create(std::filesystem::path folder,
                                                                               std::function<void()> appeared);
  // Stops the thread; safe from any thread, the watch's own included.
  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  // The folder watched now; empty when none is (the folder appeared, or no
  // parent of it could be watched). For tests and diagnostics.
  std::filesystem::path watched() const;

  struct Shared;

 private:
  explicit AppearanceWatch(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The inotify mask of every watch: changes only, plus the directory's own
// removal, never IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE.
std::uint32_t notifier_watch_mask();

}  // namespace tarvex::platform
