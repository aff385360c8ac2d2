/*
 * Starts the desktop uploader. It sets webview display variables, builds the configuration on a
 * thread with a larger stack, and ends the process without joining threads. Its setup step builds
 * the long-lived services in a fixed order: updater, data directory and logging, settings, policy,
 * ledger (file or in-memory, with a one-time import of the legacy history.json), event sink, token
 * store, API client, upload pipeline, shared state and watcher host. Each is registered with the
 * shell before the main window is shown and background work starts. Subsystems look each other up
 * in the shell's state registry at call time, and many closures capture the shell by reference, so
 * the shell must outlive them.
 */
#include "app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/scan.h"
#include "commands/table.h"
#include "ledger/import_json.h"
#include "logging.h"
#include "mock_server.h"
#include "model.h"
#include "platform/autostart.h"
#include "platform/runtime.h"
#include "platform/store.h"
#include "scan.h"
#include "scan_tasks.h"
#include "settings.h"
#include "settings_listener.h"
#include "state.h"
#include "unicode.h"
#include "updater/check.h"
#include "updater/manager.h"
#include "updater/self_updater.h"
#include "watcher/folder_watcher.h"
#include "watcher/game_probe.h"
#include "watcher/lobby_poller.h"
#include "watcher/status.h"

namespace tarvex {

namespace fs = std::filesystem;

void prepare_display_environment() {
  for (const auto& var : DISPLAY_VARIABLES) setenv(var.name, var.value, /*overwrite=*/0);
}

namespace {

// Shared between the caller and the worker thread. The join orders the worker's writes before the
// caller reads them, so no atomics are needed.
struct ConfigJob {
  AppConfig config;
  bool failed = false;
};

// Catches every exception, because an exception escaping a thread entry function terminates the
// process. The failure is only flagged here and reported by the caller.
void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = build_app_config();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

AppConfig build_config_on_large_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The configuration is built on this thread only to get a stack of CONFIG_THREAD_STACK bytes.
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  // pthread_create copies the attributes, so they can be destroyed before rc is checked.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  // Naming is best-effort and its result is ignored. "app-config" fits the short thread-name
  // limit.
  pthread_setname_np(thread, "app-config");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application configuration failed during its creation\n");
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors, which is why stderr is flushed by hand
    // just before it.
    _exit(101);
  }
  return std::move(job.config);
}

void end_process(int status) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit does not flush stdio or the log, so all three are flushed first. Static destructors
  // never run while other threads may still be using those objects.
  _exit(status);
}

StoragePlan plan_storage(const fs::path& data_dir, bool dry_run, const std::optional<std::string>& slug) {
  StoragePlan plan;
  // With slug "dev" the files are ledger.dev.sqlite3 and token.dev. Without a slug the ledger is
  // ledger.sqlite3 and there is no token file. In dry-run ledger_file stays empty, so an in-memory
  // ledger is used.
  if (!dry_run) plan.ledger_file = data_dir / (slug ? fmt::format("ledger.{}.sqlite3", *slug) : "ledger.sqlite3");
  if (slug) plan.token_file = data_dir / fmt::format("token.{}", *slug);
  // The legacy history is imported only for a production, non-dry-run run.
  plan.import_legacy_history = !dry_run && !slug;
  return plan;
}

bool startup_scan_allowed(const std::optional<std::string>& slug, const char* startup_scan_env) {
  if (!slug) return true;
  // Without a slug the variable is ignored. With a slug, an unset variable means no scan, and "
  // yes " trims to "yes" and allows it.
  if (!startup_scan_env) return false;
  // Case matters: "TRUE" or "on" do not allow it.
  std::string v = unicode::trim(startup_scan_env);
  return v == "1" || v == "yes" || v == "true";
}

void remove_legacy_history_store(const fs::path& path) {
  struct stat st {};
  // lstat is used rather than stat, so a symbolic link is examined itself and not followed.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (unlink(path.c_str()) == 0) {
    TLOG_INFO("app", "Removed migrated legacy history store {}", path.string());
  } else {
    // errno is saved first because building the log message could overwrite it.
    int err = errno;
    TLOG_DEBUG("app", "Could not remove migrated legacy history store {}: {}", path.string(), std::strerror(err));
  }
}

}  // namespace tarvex


// ---- the start-up step ---------------------------------------------------

namespace tarvex {

namespace {

// This step logs under the library's own target, without a module suffix.
#define APP_LOG(level, ...)                                                              \
  do {                                                                                   \
    if (::tarvex::logging::enabled(level, "tarvex_uploader_lib"))                        \
      ::tarvex::logging::log(level, "tarvex_uploader_lib", ::fmt::format(__VA_ARGS__)); \
  } while (0)
// Checking enabled() before formatting means the message is only built when the level is on.
#define APP_INFO(...) APP_LOG(::tarvex::logging::Level::Info, __VA_ARGS__)
#define APP_ERROR(...) APP_LOG(::tarvex::logging::Level::Error, __VA_ARGS__)
#define APP_WARN(...) APP_LOG(::tarvex::logging::Level::Warn, __VA_ARGS__)

std::optional<fs::path> data_dir_with_fallback(const platform::Shell& shell) {
  auto dir = platform::resolve_app_data_dir_or_fallback(shell);
  if (dir) return *dir;
  // With no directory the run has no file logging, settings get an empty path, no policy file is
  // used and the ledger lives in memory.
  APP_WARN("No application data directory: {}", dir.error());
  return std::nullopt;
}


std::string web_domain(std::string_view origin) {
  for (std::string_view scheme : {"https://", "http://"})
    if (origin.starts_with(scheme)) return std::string(origin.substr(scheme.size()));
  return std::string(origin);
}

std::string counts_text(const ledger::Result<ledger::LedgerCounts>& counts) {
  // An error prints in its debug form. Otherwise the three counts print in the (listed, rows,
  // known_files) order that the import log line names.
  if (!counts) return fmt::format("Err({:?})", counts.error());
  return fmt::format("({}, {}, {})", counts->listed, counts->rows, counts->known_files);
}

// The words the legacy import needs from the replay analysis.
ledger::import_json::MatchVocabulary match_vocabulary() {
  return ledger::import_json::MatchVocabulary{
      .split_parenthesized = [](std::string_view t) { return model::split_parenthesized(t); },
      .is_aram_map = [](std::string_view t) { return model::is_aram_map(t); },
      .is_brawl_map = [](std::string_view t) { return model::is_brawl_map(t); },
      .compare_versions = [](std::string_view a, std::string_view b) { return int{model::compare_versions(a, b)}; },
  };
}

// -- Seams: subsystems that are not part of this build yet. Each says so
//    and starts nothing.

// The live lobby poller the settings service restarts after an update. The
// state is looked up at each call: the settings service exists before it.
std::function<void()> lobby_poller_restarter(platform::Shell& shell) {
  // If the lobby app is not available yet, the call does nothing.
  return [&shell] {
    if (auto app = lobby_app(shell)) watcher::restart_lobby_poller(*app);
  };
}

// The upload pipeline: it first re-evaluates decisions of an older parser
// version, then its queue starts with four concurrent uploads.
struct PipelineParts {
  std::shared_ptr<UploadPipeline> pipeline;
  std::shared_ptr<UploadQueue> queue;
  // These defaults report no pending jobs and an idle pipeline.
  std::function<std::uint64_t()> pending_jobs = [] { return std::uint64_t{0}; };
  std::function<bool()> pipeline_idle = [] { return true; };
};
PipelineParts build_upload_pipeline(const std::shared_ptr<AppServices>& s) {
  PipelineParts parts;
  parts.pipeline = UploadPipeline::create(s->ledger, s->api, s->policy, s->rate_limiter, s->event_sink, s->activity);
  parts.queue = UploadQueue::start(parts.pipeline, UPLOAD_CONCURRENCY);
  // The probes hold weak pointers, so AppState does not keep the queue or pipeline alive. Once
  // either is gone, the probe reports 0 pending jobs or idle.
  parts.pending_jobs = [queue = std::weak_ptr<UploadQueue>(parts.queue)] {
    auto q = queue.lock();
    return q ? q->pending_count() : std::uint64_t{0};
  };
  parts.pipeline_idle = [pipeline = std::weak_ptr<UploadPipeline>(parts.pipeline)] {
    auto p = pipeline.lock();
    return !p || p->is_idle();
  };
  return parts;
}

// A `.StormSave` the watcher found: enrich the active lobby from it.
rt::Task<void> enrich_save(platform::Shell& shell, fs::path path) {
  auto app = lobby_app(shell);
  // Nothing is enriched until the state, settings and services are registered.
  if (!app) co_return;
  auto job = watcher::enrich_from_save_task(std::move(*app), std::move(path));
  co_await std::move(job);
}

// A new replay of the watcher: a priority job, awaited for its outcome.
rt::Task<std::optional<UploadResult>> queue_priority_upload(std::weak_ptr<UploadQueue> queue, fs::path path) {
  auto q = queue.lock();
  if (!q) co_return std::nullopt;
  auto reply = q->enqueue(UploadJob{.path = std::move(path)}, /*priority=*/true);
  // The strong reference is dropped before waiting, so a long upload does not keep the queue
  // alive.
  q.reset();
  auto answer = reply.wait();
  co_return co_await std::move(answer);
}

// A scan started the way the scan command starts one; the result is dropped.
rt::Task<void> start_scan_and_forget(platform::Shell* shell, std::optional<std::string> folder) {
  auto start = commands::start_scan(shell, std::move(folder));
  // The scan is awaited to completion inside this task, and its outcome is discarded.
  auto ignored = co_await std::move(start);
  (void)ignored;
}

// The folder watcher as the application wires it.
std::shared_ptr<watcher::WatcherHost> build_watcher_host(platform::Shell& shell,
                                                         const std::shared_ptr<AppServices>& s) {
  auto host = std::make_shared<watcher::WatcherHost>();
  std::weak_ptr<UploadPipeline> pipeline = s->pipeline;
  host->status = watcher::StatusSources{
      .state = s->app_state,
      .dry_run = [] { return tarvex_api::dry_run_enabled(); },
      .daily_quota_block_at = [pipeline](std::uint64_t now_ms) -> std::optional<watcher::QuotaNotice> {
        auto p = pipeline.lock();
        if (!p) return std::nullopt;
        auto block = p->daily_quota_block_at(now_ms);
        if (!block) return std::nullopt;
        return watcher::QuotaNotice{.reset_at_ms = block->reset_at_ms, .message = block->message};
      },
  };
  host->settings = s->settings;
  host->ledger = s->ledger;
  // A failed emit is ignored here rather than treated as an error.
  host->emit = [&shell](std::string_view event, const json::Value& payload) { (void)shell.emit(event, payload); };
  host->owner_filter_allows = [&shell](const fs::path& folder, const fs::path& replay) {
    // The owner-toon filter for the folder is refreshed on every call before the replay is checked
    // against it.
    return watcher::owner_filter_allows(commands::refresh_owner_toon_filter(shell, folder), replay);
  };
  std::weak_ptr<UploadQueue> queue = s->upload_queue;
  host->queue_priority_job = [queue](fs::path path) { return queue_priority_upload(queue, std::move(path)); };
  host->start_scan = [&shell](std::string folder) -> rt::Task<void> {
    return start_scan_and_forget(&shell, std::move(folder));
  };
  host->enrich_from_save = [&shell](fs::path path) -> rt::Task<void> { return enrich_save(shell, std::move(path)); };
  host->restart_lobby_poller = lobby_poller_restarter(shell);
  return host;
}

bool existing_directory(const std::optional<fs::path>& folder) {
  std::error_code ec;
  // The error_code overload returns false for an unreadable path instead of throwing, and an empty
  // folder also yields false.
  return folder && fs::is_directory(*folder, ec);
}

// The owner-toon filter of an existing folder, then the folder watcher, then
// the live lobby poller, which follows the settings.
void start_watcher_and_lobby_poller(platform::Shell& shell, const std::shared_ptr<AppServices>& s) {
  std::optional<fs::path> folder = effective_replay_directory(s->settings->get());
  // The filter is refreshed before the watcher starts. The watcher is started even when the folder
  // is none or missing, and it receives that folder as is.
  if (existing_directory(folder)) (void)commands::refresh_owner_toon_filter(shell, *folder);
  if (auto host = shell.state().get<watcher::WatcherHost>()) watcher::start_folder_watcher(host, folder);
  if (auto app = lobby_app(shell)) watcher::restart_lobby_poller(*app);
}

// The install's blocked mark: a blocked message or the upgrade-required flag.
bool install_blocked(const std::shared_ptr<AppState>& state) {
  // With no state or no install state, the install counts as not blocked.
  if (!state || !state->install_state) return false;
  return state->install_state->blocked_message().has_value() || state->install_state->upgrade_required();
}

SettingsListenerHost settings_listener_host(platform::Shell& shell) {
  return SettingsListenerHost{
      .refresh_owner_toon_filter = [&shell](const fs::path& folder) {
        (void)commands::refresh_owner_toon_filter(shell, folder);
      },
      .clear_toon_limit =
          [&shell] {
            // Resets the toon limit to none and ignores the result.
            if (auto state = shell.state().get<AppState>()) (void)state->set_toon_limit(std::nullopt);
          },
      .restart_folder_watcher =
          [&shell](std::optional<fs::path> folder) {
            if (auto host = shell.state().get<watcher::WatcherHost>())
              watcher::start_folder_watcher(host, std::move(folder));
          },
      .restart_lobby_poller =
          [&shell] {
            if (auto app = lobby_app(shell)) watcher::restart_lobby_poller(*app);
          },
      .emit_watcher_status =
          [&shell] {
            if (auto host = shell.state().get<watcher::WatcherHost>())
              (void)shell.emit("watcher-status-changed", to_json(watcher::current_status(*host)));
          },
      .start_scan = [&shell](std::string folder) -> rt::Task<void> {
        return start_scan_and_forget(&shell, std::move(folder));
      },
  };
}

// Declared ahead because start_background_tasks uses it before its definition.
EventSinkHooks event_sink_hooks(platform::Shell&);

// The start-up scan (when allowed and the folder exists), the settings
// listener, the retry scheduler every 300 s with its delayed rescan after the
// daily quota resets, and the hourly maintenance.
void start_background_tasks(platform::Shell& shell, const std::shared_ptr<AppServices>& s, bool startup_scan_allowed) {
  // Without both the pipeline and the queue, no background task starts at all.
  if (!s->pipeline || !s->upload_queue) return;
  std::weak_ptr<AppState> state = s->app_state;
  // Registers the scan command's hooks, using the same watcher-status source as the event sink.
  shell.state().manage(std::make_shared<commands::ScanCommandHooks>(
      commands::ScanCommandHooks{.current_watcher_status = event_sink_hooks(shell).current_watcher_status}));
  auto install_due = [&shell] { return update_install_due(shell); };
  auto game_running = [] { return std::optional<bool>(watcher::is_game_running()); };
  ScanTaskHooks scan_hooks{
      .clock = nullptr,
      .install_blocked = [state] { return install_blocked(state.lock()); },
      .install_due = install_due,
      .game_running = game_running,
  };
  // A raw pointer copied into spawned tasks, so the shell must outlive all of them.
  platform::Shell* app = &shell;

  std::optional<fs::path> folder = effective_replay_directory(s->settings->get());
  if (startup_scan_allowed && existing_directory(folder))
    rt::spawn(rt::runtime().executor(), startup_scan(app, *folder, scan_hooks), "startup scan");
  // Subscribed here, before setup returns, so no later change is missed.
  auto subscription = s->settings->subscribe();
  Settings seen = subscription.borrow_and_update();
  rt::spawn(rt::runtime().executor(),
            settings_listener(std::move(subscription), std::move(seen), settings_listener_host(shell)),
            "settings listener");

  RetryScheduler::Hooks hooks{
      .install_blocked = [state] { return install_blocked(state.lock()); },
      .install_due = install_due,
      .game_running = game_running,
      .active_scans =
          [state] {
            auto st = state.lock();
            return st ? st->active_scans.load() : std::uint64_t{0};
          },
      .start_delayed_rescan =
          [app, scan_hooks] { rt::spawn(rt::runtime().executor(), delayed_rescan(app, scan_hooks), "delayed rescan"); },
  };
  // Stored in the services before run is spawned, because run is given this shared pointer.
  s->retry_scheduler = std::make_shared<RetryScheduler>(s->pipeline, s->upload_queue, std::move(hooks));
  rt::spawn(rt::runtime().executor(), RetryScheduler::run(s->retry_scheduler), "retry scheduler");
  rt::spawn(rt::runtime().executor(), hourly_maintenance(app, scan_hooks), "hourly maintenance");
}

// Whether the game runs, for the install gate.
std::function<bool()> game_probe() {
  return [] { return watcher::is_game_running(); };
}

// The update manager and the self-updater, registered before anything the
// front end or a task could reach. A clock registered beforehand (tests
// register a manual one) times the update checks.
void register_updater(platform::Shell& shell) {
  updater::UpdateManager::Host host{
      .emit = [&shell](std::string_view event, const json::Value& payload) { (void)shell.emit(event, payload); },
      .clock = shell.state().get<rt::Clock>(),
      .dry_run = [] { return tarvex_api::dry_run_enabled(); },
      .activity_gate = [&shell](std::chrono::nanoseconds quiet, std::uint64_t now_ms) -> std::optional<ActivityGate> {
        auto state = shell.state().get<AppState>();
        if (!state) return std::nullopt;
        return state->activity_gate(quiet, now_ms);
      },
      .game_running = game_probe(),
      .blocking = std::nullopt,
  };
  // The manager is registered even when the self-updater below cannot be created.
  shell.state().manage(std::make_shared<updater::UpdateManager>(std::move(host), updater::default_check_config()));
  auto program = platform::running_program_path();
  // Without a path to the running program, no self-updater is registered, and the update manager
  // remains.
  if (!program) {
    APP_WARN("The self-updater has no program to replace: {}", program.error());
    return;
  }
  shell.state().manage(
      std::make_shared<updater::SelfUpdater>(std::string(updater::configured_public_key()), *program));
}

// The periodic update check: first after 10 s, then 21,600 s after each.
void start_update_checks(platform::Shell& shell) {
  // Nothing starts when no update manager is registered.
  if (auto manager = shell.state().get<updater::UpdateManager>())
    updater::start_background_checks(std::move(manager), rt::runtime().executor());
}

// One update check in the background, result dropped.
std::function<void()> update_check_starter(platform::Shell& shell) {
  return [&shell] {
    if (auto manager = shell.state().get<updater::UpdateManager>())
      rt::spawn(updater::update_check_once(std::move(manager)), "update-check");
  };
}

// The account folders under the effective replay folder, found by the scan's
// account-folder search.
OwnerToonSources owner_toon_sources(const std::shared_ptr<SettingsService>& settings) {
  // Each lambda reads the settings at call time, so changes to the replay folder or the selected
  // toons are seen without rebuilding the provider.
  return OwnerToonSources{
      .effective_replay_directory = [settings] { return effective_replay_directory(settings->get()); },
      .selected_owner_toons = [settings] { return settings->get().selected_owner_toons; },
      .toon_handles_under = [](const fs::path& folder) { return scan::toon_handles_under(folder); },
  };
}

// The watcher status the event sink sends for internal signals, and the one
// update check it starts on `upgrade-required`. The sink is built before the
// watcher; a signal raised before then reports the watcher as not started.
EventSinkHooks event_sink_hooks(platform::Shell& shell) {
  return EventSinkHooks{
      .current_watcher_status =
          [&shell] {
            if (auto host = shell.state().get<watcher::WatcherHost>()) return to_json(watcher::current_status(*host));
            return to_json(watcher::current_status(watcher::StatusSources{}));
          },
      .start_update_check = update_check_starter(shell),
  };
}

// -- The steps.

void open_ledger(AppServices& s, bool dry_run, const std::optional<std::string>& slug) {
  if (dry_run) {
    APP_INFO(
        "DRY-RUN mode active: using fresh in-memory ledger; uploads are routed to the local mock server (no replays "
        "will be uploaded to {})",
        web_domain(tarvex_api::production_origin()));
    return;  // the in-memory ledger is opened by the caller
  }
  // The plan is computed even without a data directory, using an empty path. It is only used after
  // the check below returns in that case.
  StoragePlan plan = plan_storage(s.data_dir.value_or(fs::path()), dry_run, slug);
  if (!s.data_dir) {
    APP_ERROR("Could not open ledger ({}); using an in-memory ledger this session", "no application data directory");
    return;
  }
  // The run is not dry-run here, so plan_storage always filled ledger_file.
  const fs::path& path = *plan.ledger_file;
  auto opened = ledger::Ledger::open(path, ledger::default_options());
  if (opened) {
    s.ledger = std::move(*opened);
    s.ledger_file = path;
  } else {
    // On failure s.ledger stays empty and ledger_file stays none. setup then opens an in-memory
    // ledger, and history.json is not removed this run.
    APP_ERROR("Could not open ledger at {} ({}); using an in-memory ledger this session", path.string(),
              opened.error());
  }
  // This is logged even when the open failed.
  if (slug) APP_INFO("Custom API origin active; using isolated ledger at {}", path.string());
}

void import_legacy_history(platform::Shell& shell, AppServices& s) {
  CutoffPolicy policy = s.cached_policy.value_or(CutoffPolicy::default_policy());
  std::optional<fs::path> history;
  if (auto dir = shell.app_data_dir()) history = *dir / "history.json";
  // history.json is removed only while the ledger lives on disk, so an in-memory session never
  // deletes it.
  auto remove_if_migrated = [&] {
    if (history && s.ledger_file) remove_legacy_history_store(*history);
  };

  auto done = s.ledger->meta_get(ledger::import_json::IMPORT_DONE_KEY);
  // meta_get yields an error, an absent value or a value. Only the exact text "1" counts as done,
  // and any other case goes on to the import.
  if (done && *done && **done == "1") {
    remove_if_migrated();
    return;
  }
  if (!history) return;
  auto store = platform::Store::open(*history);
  if (!store) return;  // retried at the next start
  auto upload_history = (*store)->get("upload_history");
  auto uploaded_hashes = (*store)->get("uploaded_hashes");
  auto known_files = (*store)->get("known_files");
  auto started = std::chrono::steady_clock::now();

  auto report = ledger::import_json::import_legacy_history(*s.ledger, upload_history, uploaded_hashes, known_files,
                                                           policy, match_vocabulary());
  if (report) {
    // already_done means the import had happened before, so nothing is logged, but the file is
    // still removed.
    if (!report->already_done) {
      APP_INFO("Imported history.json into the ledger in {}: {}; ledger (listed, rows, known_files) = {}",
               format_elapsed(std::chrono::steady_clock::now() - started),
               ledger::import_json::fmt_debug(*report), counts_text(s.ledger->counts()));
    }
    remove_if_migrated();
    return;
  }
  APP_ERROR("history.json import failed ({}); using its dedupe keys read-only this session", report.error());
  // The file is kept for the next start. This session still recognizes its entries through the
  // read-only dedupe keys.
  s.ledger->set_legacy_keys(ledger::import_json::legacy_dedupe_keys(upload_history, uploaded_hashes));
}

std::shared_ptr<AuthState> open_token_store(const AppServices& s, const std::optional<std::string>& slug) {
  if (slug) {
    // A custom origin keeps its token apart from the production install's,
    // in the secret store under its own entry; its file is only the
    // fallback for a store that fails, as `token` is for production.
    if (!s.data_dir) return std::make_shared<AuthState>(std::nullopt, true, custom_origin_secret_user(*slug));
    // plan_storage always sets token_file when a slug is given.
    fs::path path = *plan_storage(*s.data_dir, false, slug).token_file;
    APP_INFO("Custom API origin active; using isolated token entry {} (fallback file at {})",
             custom_origin_secret_user(*slug), path.string());
    return AuthState::new_with_isolated_secret_store(path, *slug);
  }
  if (!s.data_dir) return std::make_shared<AuthState>(std::nullopt, true);
  return AuthState::new_with_secret_store(*s.data_dir);
}

}  // namespace

std::optional<watcher::LobbyApp> lobby_app(platform::Shell& shell) {
  auto state = shell.state().get<AppState>();
  auto settings = shell.state().get<SettingsService>();
  auto services = shell.state().get<AppServices>();
  // Returns none until setup has registered the state, the settings and the services, and while
  // the services have no API client.
  if (!state || !settings || !services || !services->api) return std::nullopt;
  EventSink sink = services->event_sink;
  return watcher::LobbyApp{
      .state = state,
      .api = services->api,
      .settings = [settings] { return settings->get(); },
      .emit = [sink, &shell](std::string_view event, const json::Value& payload) {
        // Events go through the event sink when one is set, and straight to the shell otherwise.
        if (sink) sink(event, payload);
        else (void)shell.emit(event, payload);
      },
      .clock = rt::system_clock(),
      .tasks = rt::runtime().executor(),
      .blocking = rt::runtime().blocking_executor(),
      .replay_folder = [](const Settings& s) { return effective_replay_directory(s); },
      // The Wine user's temporary folder by the poller's own rule.
      .battlelobby_folder = {},
      .find_save_files = [](const fs::path& folder, std::optional<std::chrono::seconds> max_age) {
        return watcher::find_save_files(folder, max_age);
      },
      .game_running = [] { return watcher::is_game_running(); },
  };
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  auto ns = static_cast<double>(elapsed.count());
  auto trim = [](std::string t) {
    // Trailing zeros are trimmed only when there is a decimal point, so "100" keeps its zeros.
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    return t;
  };
  // Below 1,000 ns the integer count prints as is, e.g. "999ns". Otherwise 1,500 ns gives "1.500"
  // trimmed to "1.5µs", 12,500,000 ns gives "12.5ms", and 2e9 ns gives "2s".
  if (ns < 1e3) return fmt::format("{}ns", elapsed.count());
  if (ns < 1e6) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1e9) return trim(fmt::format("{:.3f}", ns / 1e6)) + "ms";
  return trim(fmt::format("{:.3f}", ns / 1e9)) + "s";
}

std::optional<std::string> app_custom_origin_slug() { return tarvex_api::custom_origin_slug(); }

platform::InvokeHandler app_invoke_handler() {
  // Unknown names are left to the shell, which rejects them with its own text.
  commands::Hooks hooks;
  hooks.refresh_owner_toon_filter = [](platform::Shell& shell, const fs::path& folder) {
    (void)commands::refresh_owner_toon_filter(shell, folder);
  };
  return commands::invoke_handler(std::move(hooks));
}

bool update_install_due(platform::Shell& shell) {
  auto manager = shell.state().get<updater::UpdateManager>();
  // False when no update manager is registered.
  return manager && manager->install_due();
}

std::expected<void, std::string> setup(platform::Shell& shell, std::optional<std::string> run_slug) {
  register_updater(shell);
  auto s = std::make_shared<AppServices>();

  s->data_dir = data_dir_with_fallback(shell);
  // File logging starts only with a data directory. The banner goes to whatever logging is active.
  if (s->data_dir) logging::init_file(*s->data_dir);
  logging::log_startup_banner(APP_VERSION, tarvex_api::dry_run_enabled(), run_slug);

  s->settings = SettingsService::load(SettingsHost{
      .app_data_dir = s->data_dir.value_or(fs::path()),
      .launch_at_login = std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::for_this_program()),
      .restart_lobby_poller = lobby_poller_restarter(shell),
      .emit = [&shell](std::string_view event, const json::Value& payload) { (void)shell.emit(event, payload); },
  });
  shell.state().manage(s->settings);

  // Both come from the same environment as before, so they agree with the
  // banner and with the single-instance choice.
  const bool dry_run = tarvex_api::dry_run_enabled();
  const std::optional<std::string> slug = tarvex_api::custom_origin_slug();

  // The persisted policy is read from settings.json in the data directory, and none is read
  // without one.
  s->policy = policy::load_persisted(s->data_dir ? std::optional(*s->data_dir / "settings.json") : std::nullopt);
  s->cached_policy = s->policy->current();

  open_ledger(*s, dry_run, slug);
  // open_ledger leaves the ledger empty in dry-run, without a data directory, or when the open
  // fails. All three fall back to a fresh in-memory ledger, and if that also fails setup returns
  // the error.
  if (!s->ledger) {
    auto memory = ledger::Ledger::open_in_memory(ledger::default_options());
    if (!memory) return std::unexpected(fmt::format("in-memory SQLite: {}", memory.error()));
    s->ledger = std::move(*memory);
  }
  // Same condition as StoragePlan::import_legacy_history.
  if (!dry_run && !slug) import_legacy_history(shell, *s);

  s->event_sink = make_event_sink(shell, event_sink_hooks(shell));
  s->owner_toon_provider = make_owner_toon_provider(owner_toon_sources(s->settings));

  s->auth = open_token_store(*s, slug);
  s->auth->set_owner_toon_provider(s->owner_toon_provider);

  s->rate_limiter = std::make_shared<platform::RateLimiter>(platform::DEFAULT_UPLOAD_RATE_PER_MINUTE,
                                                            platform::UPLOAD_PERMIT_PERIOD);
  // The mock server exists only in dry-run. Otherwise the client is given an empty mock.
  if (dry_run) s->mock = mock_server::MockServer::create(s->cached_policy.value_or(CutoffPolicy::default_policy()));
  s->api = std::make_shared<tarvex_api::ApiClient>(
      s->auth, s->mock, tarvex_api::default_transport());
  s->activity = ActivityClock();

  PipelineParts pipeline = build_upload_pipeline(s);
  s->pipeline = pipeline.pipeline;
  s->upload_queue = pipeline.queue;
  s->app_state = AppState::create(AppState::Parts{
      .watcher = std::make_shared<WatcherSlot>(),
      .pipeline = pipeline.pipeline,
      .upload_queue = pipeline.queue,
      .activity = s->activity,
      .pending_jobs = pipeline.pending_jobs,
      .pipeline_idle = pipeline.pipeline_idle,
      .clock = nullptr,
  });
  // The token store serves as the install state that install_blocked reads.
  s->app_state->install_state = s->auth;
  shell.state().manage(s->app_state);
  shell.state().manage(build_watcher_host(shell, s));
  // The services are registered after the state and the settings, so lobby_app first returns a
  // value from here on.
  shell.state().manage(s);

  // The window is shown before the watcher, the poller and the background tasks start.
  shell.show_main_window();

  start_watcher_and_lobby_poller(shell, s);
  start_background_tasks(shell, s, startup_scan_allowed(run_slug, std::getenv("TARVEX_STARTUP_SCAN")));
  // Periodic update checks never start in dry-run.
  if (!tarvex_api::dry_run_enabled()) start_update_checks(shell);
  return {};
}

}  // namespace tarvex
