// Measures the folder watcher with the real notifier and real time:
//   - CPU used by the process while the watcher watches a quiet tree
//     (utime + stime from /proc/self/stat), and how many batches the
//     notifier delivered meanwhile (none is the aim);
//   - the time from closing a new replay to its upload job being queued.
// Usage: watcher_idle [idle-seconds] (default 60).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "watcher/folder_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex;
using SteadyClock = std::chrono::steady_clock;

double cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

rt::Task<std::optional<UploadResult>> no_reply() { co_return std::nullopt; }

}  // namespace

int main(int argc, char** argv) {
  int idle_secs = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/watcher-idle-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path root = fs::path(tmpl) / "Accounts";
  for (int a = 1; a <= 5; ++a) fs::create_directories(root / ("1-Hero-1-" + std::to_string(a)) / "Replays" / "Multiplayer");

  auto state = AppState::create(AppState::Parts{.watcher = std::make_shared<WatcherSlot>(),
                                                .pipeline = nullptr,
                                                .upload_queue = nullptr,
                                                .activity = ActivityClock(),
                                                .pending_jobs = {},
                                                .pipeline_idle = {},
                                                .clock = nullptr});
  auto host = std::make_shared<watcher::WatcherHost>();
  host->status = watcher::StatusSources{.state = state, .dry_run = [] { return false; }, .daily_quota_block_at = {}};

  std::atomic<int> batches{0};
  host->make_notifier = [&batches](platform::NotifierCallback cb) {
    return platform::DebouncedNotifier::create(
        {.debounce_window = watcher::DEBOUNCE_TIMEOUT_SECS, .add_watch = {}, .queue_full = {}},
        [&batches, cb = std::move(cb)](platform::NotifierBatch b) {
          ++batches;
          cb(std::move(b));
        });
  };
  std::mutex m;
  std::optional<SteadyClock::time_point> queued_at;
  host->queue_priority_job = [&](fs::path) {
    std::lock_guard lock(m);
    queued_at = SteadyClock::now();
    return no_reply();
  };

  watcher::start_folder_watcher(host, root);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  double cpu0 = cpu_seconds();
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  double cpu = cpu_seconds() - cpu0;
  double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::printf("idle: %.3f s CPU over %.1f s = %.4f %% of one core; notifier batches while idle: %d\n", cpu, wall,
              100.0 * cpu / wall, batches.load());

  fs::path replay = root / "1-Hero-1-1" / "Replays" / "Multiplayer" / "new.StormReplay";
  {
    std::ofstream out(replay, std::ios::binary);
    out << std::string(2 * 1024 * 1024, 'r');
  }
  auto closed = SteadyClock::now();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(m);
      if (queued_at) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(m);
  if (queued_at)
    std::printf("closed to queued: %.2f s (debounce %lld s + stability wait)\n",
                std::chrono::duration<double>(*queued_at - closed).count(),
                static_cast<long long>(watcher::DEBOUNCE_TIMEOUT_SECS.count()));
  else
    std::printf("closed to queued: not queued within 10 s\n");
  state->watcher->debouncer.exchange(nullptr);
  fs::remove_all(tmpl);
  std::fflush(stdout);
  _exit(0);
}
