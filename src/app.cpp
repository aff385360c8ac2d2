#include "app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging.h"
#include "unicode.h"

namespace tarvex {

namespace fs = std::filesystem;

void prepare_display_environment() {
  for (const auto& var : DISPLAY_VARIABLES) setenv(var.name, var.value, /*overwrite=*/0);
}

namespace {

struct ConfigJob {
  AppConfig config;
  bool failed = false;
};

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
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_setname_np(thread, "app-config");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application configuration failed during its creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(job.config);
}

void end_process(int status) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

StoragePlan plan_storage(const fs::path& data_dir, bool dry_run, const std::optional<std::string>& slug) {
  StoragePlan plan;
  if (!dry_run) plan.ledger_file = data_dir / (slug ? fmt::format("ledger.{}.sqlite3", *slug) : "ledger.sqlite3");
  if (slug) plan.token_file = data_dir / fmt::format("token.{}", *slug);
  plan.import_legacy_history = !dry_run && !slug;
  return plan;
}

bool startup_scan_allowed(const std::optional<std::string>& slug, const char* startup_scan_env) {
  if (!slug) return true;
  if (!startup_scan_env) return false;
  // Case matters: "TRUE" or "on" do not allow it.
  std::string v = unicode::trim(startup_scan_env);
  return v == "1" || v == "yes" || v == "true";
}

std::unordered_set<std::string> legacy_dedupe_keys(const json::Value* uploaded_hashes,
                                                   const json::Value* upload_history) {
  std::unordered_set<std::string> keys;
  if (uploaded_hashes && uploaded_hashes->is_array()) {
    bool all_texts = true;
    for (const auto& v : uploaded_hashes->as_array()) all_texts = all_texts && v.is_string();
    if (all_texts)
      for (const auto& v : uploaded_hashes->as_array()) keys.insert(v.as_string());
  }
  if (upload_history && upload_history->is_array()) {
    for (const auto& row : upload_history->as_array()) {
      if (!row.is_object()) continue;
      for (const char* field : {"file_hash", "fingerprint"}) {
        const json::Value* v = row.find(field);
        if (v && v->is_string() && !v->as_string().empty()) keys.insert(v->as_string());
      }
    }
  }
  return keys;
}

void remove_legacy_history_store(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (unlink(path.c_str()) == 0) {
    TLOG_INFO("app", "Removed migrated legacy history store {}", path.string());
  } else {
    int err = errno;
    TLOG_DEBUG("app", "Could not remove migrated legacy history store {}: {}", path.string(), std::strerror(err));
  }
}

}  // namespace tarvex

// ---- start-up step -------------------------------------------------------

namespace tarvex {

namespace {

// This step logs under the library's own target, without a module suffix.
#define APP_LOG(level, ...)                                                          \
  do {                                                                               \
    if (::tarvex::logging::enabled(level, "tarvex_uploader_lib"))                    \
      ::tarvex::logging::log(level, "tarvex_uploader_lib", ::fmt::format(__VA_ARGS__)); \
  } while (0)

std::optional<fs::path> data_dir_with_fallback(const platform::Shell& shell) {
  auto dir = platform::resolve_app_data_dir_or_fallback(shell);
  if (dir) return *dir;
  APP_LOG(logging::Level::Warn, "No application data directory: {}", dir.error());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> app_custom_origin_slug() { return std::nullopt; }

platform::InvokeHandler app_invoke_handler() {
  return [](platform::Invocation&) { return false; };
}

std::expected<void, std::string> setup(platform::Shell& shell, std::optional<std::string> slug) {
  auto data_dir = data_dir_with_fallback(shell);
  if (data_dir) logging::init_file(*data_dir);
  logging::log_startup_banner(APP_VERSION, false, slug);
  shell.show_main_window();
  return {};
}

}  // namespace tarvex
