// Times the file-system work of one live lobby poller pass over a Temp
// folder of 2,000 files: the two game probes over this machine's /proc and
// the lobby-file search. Prints one JSON line of medians in milliseconds.
//
//   lobby_poller_bench [FILES]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "watcher/game_probe.h"
#include "watcher/lobby_poller.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace watcher = tarvex::watcher;

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path root = fs::temp_directory_path() / ("lobby-bench-" + std::to_string(::getpid()));
  fs::path temp = root / "Temp";
  // The game's Temp folder holds crash dumps, caches and installer leftovers
  // in a few levels of folders; one of them is the lobby file.
  for (int i = 0; i < files; ++i) {
    fs::path dir = temp / ("d" + std::to_string(i % 40)) / ("e" + std::to_string(i % 3));
    fs::create_directories(dir);
    std::ofstream(dir / ("cache-" + std::to_string(i) + ".tmp")) << std::string(512, 'x');
  }
  fs::create_directories(temp / "Heroes of the Storm");
  std::ofstream(temp / "Heroes of the Storm" / "replay.server.battlelobby") << std::string(280'000, 'x');

  const int runs = 200;
  bool found = false, running = false;
  double search = median_ms(runs, [&] {
    found = watcher::find_battlelobby_file(temp, watcher::BATTLELOBBY_RECENT_AGE_SECS,
                                           std::chrono::system_clock::now())
                .has_value();
  });
  double probe = median_ms(runs, [&] { running = watcher::is_game_running(); });
  double pass = median_ms(runs, [&] {
    (void)watcher::is_game_running();
    running = watcher::is_game_running();
    found = watcher::find_battlelobby_file(temp, watcher::BATTLELOBBY_RECENT_AGE_SECS,
                                           std::chrono::system_clock::now())
                .has_value();
  });
  std::size_t processes = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().native();
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++processes;
  }

  std::printf(
      "{\"files\":%d,\"processes\":%zu,\"lobby_found\":%s,\"game_running\":%s,\"search_ms\":%.3f,"
      "\"probe_ms\":%.3f,\"pass_ms\":%.3f}\n",
      files, processes, found ? "true" : "false", running ? "true" : "false", search, probe, pass);
  fs::remove_all(root);
  return found ? 0 : 1;
}
