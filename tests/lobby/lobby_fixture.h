#pragma once
// What the lobby tests share: a Wine prefix in a temporary folder with the
// game's Temp folder and an accounts folder, the shared state and the lobby
// scout's view of the program on a manual clock, a recorder of the emitted
// events, a game probe the test switches, and a driver that moves the clock
// on only while the poller sleeps on it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/fake_service.h"
#include "../common/test_support.h"
#include "platform/runtime.h"
#include "state.h"
#include "watcher/lobby_lookup.h"
#include "watcher/lobby_poller.h"

namespace tarvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kRankedLobby = test_support::kReplayDir / "replay.server.StormLeague1_89566.battlelobby";
inline const fs::path kCustomLobby = test_support::kReplayDir / "replay.server.Custom1_90670.battlelobby";
inline const fs::path kRankedReplay = test_support::kReplayDir / "HanamuraSL1_89566.StormReplay";

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sets a file's modification time (the tests' clock is not the file system's).
inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The events the lobby scout emitted, with their payloads.
class EventLog {
 public:
  void push(std::string_view name, const json::Value& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, json::Value>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.first);
    return out;
  }
  std::vector<json::Value> lobbies() const {
    std::vector<json::Value> out;
    for (const auto& e : all())
      if (e.first == watcher::LOBBY_UPDATED_EVENT) out.push_back(e.second);
    return out;
  }
  // Waits (really, bounded) until the predicate holds over the events.
  bool wait(const std::function<bool(const std::vector<std::pair<std::string, json::Value>>&)>& pred,
            std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

inline std::string text_of(const json::Value& lobby, std::string_view key) {
  const json::Value* v = lobby.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}
inline bool loading_of(const json::Value& lobby) {
  const json::Value* v = lobby.find("loading");
  return v && v->is_bool() && v->as_bool();
}

// Lists the `.StormSave` files under a folder, newest first: the folder
// watcher's listing in miniature.
inline std::vector<watcher::SaveFileEntry> list_save_files(const fs::path& folder,
                                                           std::optional<std::chrono::seconds>) {
  std::vector<watcher::SaveFileEntry> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".StormSave") continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({it->path(), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.modified_secs, a.modified_nanos) > std::pair(b.modified_secs, b.modified_nanos);
  });
  return out;
}

class LobbyFixture : public ::testing::Test {
 protected:
  LobbyFixture()
      : base_url_("TARVEX_API_BASE_URL", service.origin().c_str()),
        clock(std::make_shared<rt::ManualClock>(std::chrono::system_clock::now())) {
    prefix = tmp.path() / "compatdata" / "1" / "pfx";
    user = prefix / "drive_c" / "users" / "steamuser";
    temp = user / "AppData" / "Local" / "Temp" / "Heroes of the Storm";
    accounts = user / "Documents" / "Heroes of the Storm" / "Accounts";
    fs::create_directories(temp);
    fs::create_directories(accounts);

    state = AppState::create(AppState::Parts{.watcher = nullptr,
                                             .pipeline = nullptr,
                                             .upload_queue = nullptr,
                                             .activity = ActivityClock(),
                                             .pending_jobs = {},
                                             .pipeline_idle = {},
                                             .clock = clock});
    auth = AuthState::new_isolated(tmp.path() / "token");
    api = std::make_shared<tarvex_api::ApiClient>(auth, nullptr, rt.transport());
    settings.lobby_scout_enabled = true;
    settings.auto_open_lobby_scout = true;
    settings.replay_directory = accounts.string();
  }

  ~LobbyFixture() override { stop(); }

  watcher::LobbyApp app() {
    return watcher::LobbyApp{
        .state = state,
        .api = api,
        .settings = [this] {
          std::lock_guard lock(settings_mutex);
          return settings;
        },
        .emit = [this](std::string_view e, const json::Value& p) { events.push(e, p); },
        .clock = clock,
        .tasks = rt.tasks.get_executor(),
        .blocking = rt.blocking.get_executor(),
        .replay_folder = [](const Settings& s) -> std::optional<fs::path> {
          if (!s.replay_directory) return std::nullopt;
          return fs::path(*s.replay_directory);
        },
        .battlelobby_folder = {},
        .find_save_files = list_save_files,
        .game_running = [this] { return game_running.load(); },
    };
  }

  void set_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }

  // Runs the poller on the Temp folder directly, so the test can wait for
  // its end; returns once it sleeps on the clock, its start-up search done.
  void start_poller() {
    token = rt::CancellationToken();
    finished = boost::asio::co_spawn(rt.tasks, watcher::live_lobby_poller(app(), temp, *token),
                                     boost::asio::use_future);
    clock->wait_for_sleepers(1, 10s);
  }
  void stop() {
    if (auto run = state->lobby_poller.exchange(std::nullopt)) run->token.cancel();
    if (token) token->cancel();
    if (finished.valid()) finished.wait();
  }

  // Moves the clock on in steps, each only once something sleeps on it,
  // until `done` holds or `limit` has passed on the clock.
  bool drive(const std::function<bool()>& done, rt::Clock::duration step, rt::Clock::duration limit) {
    for (rt::Clock::duration moved{}; moved <= limit; moved += step) {
      if (done()) return true;
      clock->wait_for_sleepers(1, 5s);
      if (done()) return true;
      clock->advance(step);
    }
    return done();
  }
  // Lets the poller run `passes` idle passes of the given period.
  void idle(int passes, rt::Clock::duration period) {
    for (int i = 0; i < passes; ++i) {
      clock->wait_for_sleepers(1, 5s);
      clock->advance(period);
    }
    clock->wait_for_sleepers(1, 5s);
  }

  // Places a lobby file as the game does, dated now on the test clock.
  fs::path place_lobby(const fs::path& source, const fs::path& folder = {}) {
    fs::path target = (folder.empty() ? temp : folder) / "replay.server.battlelobby";
    write_file(target, test_support::read_bytes(source));
    set_mtime(target, clock->wall_now());
    return target;
  }

  std::size_t lookups() const { return service.count("/api/players/lobby-scout"); }

  FakeService service;
  test_support::EnvGuard base_url_;
  Runtime rt;
  test_support::TempDir tmp{"tarvex-lobby"};
  std::shared_ptr<rt::ManualClock> clock;
  fs::path prefix, user, temp, accounts;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<tarvex_api::ServiceApi> api;
  std::mutex settings_mutex;
  Settings settings;
  std::atomic<bool> game_running{true};
  EventLog events;
  std::optional<rt::CancellationToken> token;
  std::future<void> finished;
};

}  // namespace tarvex::testing
