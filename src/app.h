#pragma once
// Start-up of the program: the process environment for the webview, the
// configuration thread, the setup step run once the main window exists, and
// the way the process ends.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "app_config.h"
#include "auth.h"
#include "event_sink.h"
#include "ledger/ledger.h"
#include "pipeline.h"
#include "platform/rate_limiter.h"
#include "platform/shell.h"
#include "policy.h"
#include "settings.h"
#include "state.h"
#include "tarvex_api.h"
#include "watcher/lobby_lookup.h"

namespace tarvex {

struct DisplayVariable {
  const char* name;
  const char* value;
};
// Set only when absent; one set to the empty text counts as set.
inline constexpr DisplayVariable DISPLAY_VARIABLES[] = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"GDK_BACKEND", "x11,wayland"},
};
void prepare_display_environment();

// Builds the application configuration on a thread of its own with an 8 MiB
// stack and waits for it. Aborts when the thread cannot be created; exits
// with status 101 when building fails.
AppConfig build_config_on_large_stack();
inline constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Flushes the log and ends the process at once: background threads still
// running must neither be joined nor make the exit fail.
[[noreturn]] void end_process(int status);

// The custom-origin slug of the service-origin override (none for the
// production origin).
std::optional<std::string> app_custom_origin_slug();

// The command table the shell calls for every command of the page.
platform::InvokeHandler app_invoke_handler();

// Where this run keeps its ledger and install token, and whether the legacy
// history store is imported, for the dry-run flag and the custom-origin slug.
struct StoragePlan {
  std::optional<std::filesystem::path> ledger_file;  // none: a fresh in-memory ledger
  std::optional<std::filesystem::path> token_file;   // the custom origin's fallback token file; none: `token`
  bool import_legacy_history = false;
};
StoragePlan plan_storage(const std::filesystem::path& data_dir, bool dry_run, const std::optional<std::string>& slug);

// The start-up scan runs without a custom origin; with one only when
// TARVEX_STARTUP_SCAN, trimmed, is exactly "1", "yes" or "true".
bool startup_scan_allowed(const std::optional<std::string>& slug, const char* startup_scan_env);

// The long-lived objects the start-up step builds, registered with the shell
// so that they live until the process ends.
struct AppServices {
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<PolicyService> policy;
  // The policy the service held at start (persisted from an earlier run).
  std::optional<CutoffPolicy> cached_policy;
  std::shared_ptr<ledger::Ledger> ledger;
  // The ledger's file; none when this run keeps it in memory.
  std::optional<std::filesystem::path> ledger_file;
  EventSink event_sink;
  OwnerToonProviderFn owner_toon_provider;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<platform::RateLimiter> rate_limiter;
  std::shared_ptr<tarvex_api::MockService> mock;
  std::shared_ptr<tarvex_api::ServiceApi> api;
  ActivityClock activity;
  std::shared_ptr<UploadPipeline> pipeline;
  std::shared_ptr<UploadQueue> upload_queue;
  std::shared_ptr<RetryScheduler> retry_scheduler;
  std::shared_ptr<AppState> app_state;
};

// What the lobby scout and the live lobby poller reach of the running
// program; none until the shared state, the settings and the services are
// registered with the shell.
std::optional<watcher::LobbyApp> lobby_app(platform::Shell& shell);

// The elapsed-time text of the import line, e.g. "12.5ms".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Whether a downloaded update is ready and no longer postponed; the retry
// scheduler and the hourly maintenance ask it.
bool update_install_due(platform::Shell& shell);

// The start-up step; runs once on the main thread after the main window
// exists. Reports success in every case it survives.
std::expected<void, std::string> setup(platform::Shell& shell, std::optional<std::string> slug);

// Removes the migrated legacy history store when it is a regular file (never
// a link or a directory).
void remove_legacy_history_store(const std::filesystem::path& path);

}  // namespace tarvex
