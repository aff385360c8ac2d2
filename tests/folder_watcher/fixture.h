#pragma once
// A watcher host on a manual clock, with a recording front end, an in-memory
// ledger and fakes for the upload queue, the scan, the owner-toon filter and
// the lobby enrichment.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/test_support.h"
#include "json/json.h"
#include "logging.h"
#include "watcher/folder_watcher.h"

namespace tarvex::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline rt::Task<std::optional<UploadResult>> ready_reply(std::optional<UploadResult> r) { co_return r; }
inline rt::Task<void> nothing() { co_return; }

inline void write_file(const fs::path& p, std::size_t size, char fill = 'r') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

inline UploadResult result_with(UploadStatus status, std::string hash = "h1") {
  UploadResult r;
  r.id = "id";
  r.file_name = "x.StormReplay";
  r.file_hash = std::move(hash);
  r.tarvex_status = std::move(status);
  return r;
}

// Blocks (really, briefly) until the condition holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct WatcherFixture : ::testing::Test {
  TempDir tmp{"tarvex-watcher"};
  fs::path root = tmp.path() / "Accounts";
  fs::path account = root / "1-Hero-1-111" / "Replays" / "Multiplayer";
  rt::Runtime runtime{2, 2};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<watcher::WatcherHost> host = std::make_shared<watcher::WatcherHost>();

  // What the fakes saw.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::vector<fs::path> queued;
  std::vector<std::string> scans;
  std::vector<fs::path> enriched;
  std::function<std::optional<UploadResult>(const fs::path&)> reply = [](const fs::path&) {
    return std::optional<UploadResult>(result_with(UploadStatus::success("ok")));
  };
  bool allow_all = true;
  // Tasks that sleep through the ticks of a test (the once-a-minute check
  // of a watched folder): tick() waits for them on top of its own task.
  std::size_t background_sleepers = 0;

  void SetUp() override {
    fs::create_directories(account);
    state = AppState::create(AppState::Parts{.watcher = std::make_shared<WatcherSlot>(),
                                             .pipeline = nullptr,
                                             .upload_queue = nullptr,
                                             .activity = ActivityClock(),
                                             .pending_jobs = {},
                                             .pipeline_idle = {},
                                             .clock = clock});
    ledger = *ledger::Ledger::open_in_memory(ledger::default_options());
    Settings s;
    s.replay_directory = root.string();
    s.lobby_scout_enabled = true;
    settings = std::make_shared<SettingsService>(SettingsHost{.app_data_dir = tmp.path(),
                                                              .launch_at_login = nullptr,
                                                              .restart_lobby_poller = {},
                                                              .emit = {}},
                                                 s);
    host->status = watcher::StatusSources{.state = state, .dry_run = [] { return false; }, .daily_quota_block_at = {}};
    host->settings = settings;
    host->ledger = ledger;
    host->runtime = &runtime;
    host->clock = clock;
    host->debounce_window = 100ms;
    host->emit = [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), json::write(payload));
    };
    host->queue_priority_job = [this](fs::path p) {
      std::optional<UploadResult> r;
      {
        std::lock_guard lock(mutex);
        queued.push_back(p);
        r = reply(p);
      }
      return ready_reply(std::move(r));
    };
    host->start_scan = [this](std::string folder) {
      std::lock_guard lock(mutex);
      scans.push_back(folder);
      return nothing();
    };
    host->enrich_from_save = [this](fs::path p) {
      std::lock_guard lock(mutex);
      enriched.push_back(p);
      return nothing();
    };
    host->owner_filter_allows = [this](const fs::path&, const fs::path&) { return allow_all; };
  }

  void TearDown() override {
    // Stop the notifier before the folders go away.
    state->watcher->debouncer.exchange(nullptr);
    runtime.shutdown();
  }

  // One debounced batch of the given paths, as the notifier hands it over.
  void deliver(std::vector<fs::path> paths, std::uint64_t generation = 0) {
    std::vector<platform::DebouncedEvent> batch;
    for (auto& p : paths) batch.push_back({p, platform::ChangeKind::Created});
    watcher::handle_debounced_events(host, std::move(batch), generation, root);
  }

  // Lets the one sleeping task reach its next wake-up; `change` runs once
  // the task sleeps, so that it lands between two checks.
  void tick(std::chrono::seconds by = 1s, const std::function<void()>& change = {}) {
    ASSERT_TRUE(clock->wait_for_sleepers(1 + background_sleepers)) << "no task was waiting";
    if (change) change();
    clock->advance(by);
  }

  bool in_flight(const fs::path& p) {
    return state->live_replays_in_flight.with([&](const auto& s) { return s.contains(p); });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  std::size_t queued_count() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  std::string last_status() {
    auto all = payloads("watcher-status-changed");
    return all.empty() ? std::string() : all.back();
  }
};

// The log file of this test program, opened in a folder of its own.
struct LogFile {
  TempDir dir{"tarvex-watcher-log"};
  LogFile() {
    logging::install();
    logging::init_file(dir.path());
  }
  std::string text() {
    logging::flush();
    return read_text(dir.path() / "logs" / "tarvex-uploader.log");
  }
};

}  // namespace tarvex::test_support
