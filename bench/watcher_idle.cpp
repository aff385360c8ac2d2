// Measures the folder watcher with the real notifier and real time:
//   - CPU used by the process while the watcher watches a quiet tree
//     (utime + stime from /proc/self/stat), and how many batches the
//     notifier delivered meanwhile (none is the aim);
//   - the time from closing a new replay to its upload job being queued;
//   - CPU used while the watcher waits for a missing folder, and how often
//     the thread that watches the folder's parent woke up meanwhile (none
//     is the aim: it waits on inotify, the once-a-minute poll is apart).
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

// Context switches of this process's thread of that name; -1 when none runs.
long long thread_switches(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream status(task.path() / "status");
    long long total = 0;
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
    return total;
  }
  return -1;
}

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
        {.debounce_window = watcher::DEBOUNCE_TIMEOUT_SECS, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}},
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
  {
    std::lock_guard lock(m);
    if (queued_at)
      std::printf("closed to queued: %.2f s (debounce %lld s + stability wait)\n",
                  std::chrono::duration<double>(*queued_at - closed).count(),
                  static_cast<long long>(watcher::DEBOUNCE_TIMEOUT_SECS.count()));
    else
      std::printf("closed to queued: not queued within 10 s\n");
  }

  watcher::start_folder_watcher(host, fs::path(tmpl) / "Not yet made" / "Accounts");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long long switches = thread_switches("folder-return");
  cpu0 = cpu_seconds();
  t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  cpu = cpu_seconds() - cpu0;
  wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  long long after = thread_switches("folder-return");
  std::printf("waiting for a missing folder: %.3f s CPU over %.1f s = %.4f %% of one core; ", cpu, wall,
              100.0 * cpu / wall);
  if (switches < 0 || after < 0) std::printf("no thread watches its parent\n");
  else std::printf("wake-ups of the thread watching its parent: %lld\n", after - switches);
  watcher::start_folder_watcher(host, std::nullopt);
  state->watcher->debouncer.exchange(nullptr);
  fs::remove_all(tmpl);
  std::fflush(stdout);
  _exit(0);
}
