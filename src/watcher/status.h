#pragma once
// The folder watcher's slot in the shared state, the watcher's own state, and
// the status record the front end shows in its header: what is watched or
// why nothing is, whether the service blocks this install, whether the daily
// quota is used up, and whether the account-folder limit pauses folders.
// Built afresh on every call; nothing caches it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifier.h"
#include "platform/runtime.h"
#include "records.h"
#include "state.h"

namespace tarvex {

class WatcherState {
 public:
  enum class Kind : std::uint8_t { Watching, Failed };

  WatcherState() : WatcherState(failed("Watcher not started", std::nullopt)) {}
  static WatcherState watching(std::filesystem::path folder) {
    return WatcherState(Kind::Watching, {}, std::move(folder));
  }
  static WatcherState failed(std::string message, std::optional<std::filesystem::path> folder) {
    return WatcherState(Kind::Failed, std::move(message), std::move(folder));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }  // Failed only
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  friend bool operator==(const WatcherState&, const WatcherState&) = default;

 private:
  WatcherState(Kind k, std::string m, std::optional<std::filesystem::path> f)
      : kind_(k), message_(std::move(m)), folder_(std::move(f)) {}
  Kind kind_;
  std::string message_;
  std::optional<std::filesystem::path> folder_;
};

// The `watcher` field of AppState. Each lock is taken alone, to copy or
// replace; the running notifier is dropped outside its lock.
struct WatcherSlot {
  // +1 on every start of the folder watcher; older starts and their
  // folder-appearance pollers see that they were overtaken.
  std::atomic<std::uint64_t> generation{0};
  // The running notifier; none when no folder is watched.
  Guarded<std::unique_ptr<platform::DebouncedNotifier>> debouncer;
  Guarded<WatcherState> state;
  // Stops the once-a-minute poller of the current start; the next start
  // cancels it, so an overtaken poller does not sleep on until it wakes.
  Guarded<std::optional<rt::CancellationToken>> poller;
};

namespace watcher {

// The daily-quota block as the status shows it.
struct QuotaNotice {
  std::uint64_t reset_at_ms = 0;
  std::string message;
};

// What the status is built from.
struct StatusSources {
  std::shared_ptr<AppState> state;  // the slot, the install's marks, the limit record
  // Dry-run mode; tarvex_api::dry_run_enabled when empty.
  std::function<bool()> dry_run;
  // The pipeline's daily-quota block still in force at `now_ms`; none when
  // empty (no pipeline in this build).
  std::function<std::optional<QuotaNotice>(std::uint64_t now_ms)> daily_quota_block_at;
};

WatcherStatus current_status(const StatusSources& sources);

}  // namespace watcher
}  // namespace tarvex
