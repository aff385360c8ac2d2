#pragma once
// The real program as a user starts it: the built executable in the private
// graphical session that scripts/gui-session provides, with a home folder of
// its own. Tests read what it did from its log file (at trace level the log
// also shows every event sent to the page) and from its ledger file, and
// close it through the window manager as a user closes the window.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/test_support.h"
#include "json/json.h"
#include "tarvex_api.h"

extern char** environ;

namespace tarvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kWindowTitle = "TARVEX Replay Uploader";

// The program's data folder in a home whose XDG folders are left to their defaults.
inline fs::path data_dir_in(const fs::path& home) { return home / ".local/share/com.tarvex.uploader"; }

// Settings a user saved before this start.
inline void write_settings(const fs::path& home, std::string_view json_text) {
  fs::create_directories(data_dir_in(home));
  std::ofstream(data_dir_in(home) / "settings.json") << json_text;
}

// Polls every 50 ms until `done` holds or `limit` has passed; the last answer.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(50ms);
  }
}

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Output of a shell command line (the window-manager tools).
inline std::string command_output(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Rows of a query on a ledger file opened read-only while the program may
// still hold it; columns joined by "|", NULL as "-".
inline std::vector<std::string> ledger_rows(const fs::path& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "-";
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class Program {
 public:
  // Starts the program with HOME at `home` and the XDG folders left to their
  // defaults under it, so settings, data and configuration all live in that
  // home. `env` adds or (with no value) removes variables; the session's
  // display, bus and runtime folder are kept. Output goes to `out`.
  Program(const fs::path& home, const std::map<std::string, std::optional<std::string>>& env, fs::path out)
      : home_(home), out_(std::move(out)) {
    // A later start in the same home appends to the same log: this run's part begins here.
    std::error_code ec;
    log_offset_ = fs::exists(log_file(), ec) ? fs::file_size(log_file(), ec) : 0;
    std::map<std::string, std::optional<std::string>> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(kv.substr(0, eq));
      // Nothing of the test's own surroundings leaks into the user's run.
      if (name.starts_with("TARVEX_") || name.starts_with("XDG_") || name == "WINEPREFIX" || name == "HOME") continue;
      vars[name] = std::string(kv.substr(eq + 1));
    }
    vars["HOME"] = home.string();
    if (auto run = env_or_empty("XDG_RUNTIME_DIR"); !run.empty()) vars["XDG_RUNTIME_DIR"] = run;
    vars["TARVEX_LOG_LEVEL"] = "trace";
    for (const auto& [k, v] : env) vars[k] = v;

    std::vector<std::string> texts;
    for (const auto& [k, v] : vars)
      if (v) texts.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);

    const std::string program = env_or_empty("TARVEX_APP");
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that what it starts (the web processes) can be
    // ended with it if the test gives up on it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, program.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point start_time() const { return started_; }

  fs::path data_dir() const { return data_dir_in(home_); }
  fs::path log_file() const { return data_dir() / "logs" / "tarvex-uploader.log"; }
  // This run's part of the log file.
  std::string log() const {
    std::string all = test_support::read_text(log_file());
    return all.size() >= log_offset_ ? all.substr(log_offset_) : all;
  }
  bool log_has(std::string_view text) const { return log().find(text) != std::string::npos; }
  std::string output() const { return test_support::read_text(out_); }

  // The payloads of the events of that name sent to the page so far, in order.
  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> out;
    const std::string marker = fmt::format("] Event {} emitted: ", name);
    const std::string text = log();
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      std::size_t from = at + marker.size();
      std::size_t end = text.find('\n', from);
      if (auto v = json::parse(text.substr(from, end == std::string::npos ? std::string::npos : end - from)))
        out.push_back(std::move(*v));
    }
    return out;
  }

  // The log's own time (Unix ms) of the first line holding `text`.
  std::optional<std::int64_t> log_time(std::string_view text) const {
    const std::string all = log();
    auto at = all.find(text);
    if (at == std::string::npos) return std::nullopt;
    auto line = all.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(all.c_str() + line, "[%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
      return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
  }
  // Milliseconds from the start banner to the first line holding `text`, by the log's own times.
  std::optional<std::int64_t> ms_after_start(std::string_view text) const {
    auto start = log_time("=== TARVEX Replay Uploader v");
    auto then = log_time(text);
    if (!start || !then) return std::nullopt;
    return *then - *start;
  }

  // The X window of this process, once it has one ("0x..." or empty).
  std::string window() const {
    const std::string list = command_output("wmctrl -lp 2>/dev/null");
    std::size_t start = 0;
    while (start < list.size()) {
      std::size_t end = list.find('\n', start);
      std::string line = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? list.size() : end + 1;
      char id[32] = {};
      int desktop = 0;
      int pid = 0;
      if (std::sscanf(line.c_str(), "%31s %d %d", id, &desktop, &pid) == 3 && pid == pid_ &&
          line.find(kWindowTitle) != std::string::npos)
        return id;
    }
    return {};
  }

  // Saves the screen with the window as it is now, for a person to look at
  // (build/tests/e2e/screens/<case>-<label>.png); true once it is written.
  bool screenshot(std::string_view label) const {
    const std::string tool = env_or_empty("TARVEX_SCREENSHOT");
    const std::string folder = env_or_empty("TARVEX_E2E_OUT");
    if (tool.empty() || folder.empty()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("e2e");
    for (char& c : name)
      if (c == '/') c = '_';
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = fs::path(folder) / fmt::format("{}-{}.png", name, label);
    return std::system(fmt::format("'{}' '{}' >/dev/null 2>&1", tool, file.string()).c_str()) == 0;
  }

  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // Closes the main window the way the user does and waits for the program
  // to end; it must end with status 0.
  ::testing::AssertionResult close(std::chrono::milliseconds limit = 15s) {
    if (!running()) return ::testing::AssertionFailure() << "the program had already ended" << diagnostics();
    std::string id;
    if (!wait_until(20s, [&] { return !(id = window()).empty(); }))
      return ::testing::AssertionFailure() << "the program has no window to close; the window manager lists:\n"
                                           << command_output("wmctrl -lp 2>&1") << diagnostics();
    (void)std::system(fmt::format("wmctrl -i -c {} >/dev/null 2>&1", id).c_str());
    if (!wait_until(limit, [&] { return !running(); }))
      return ::testing::AssertionFailure() << "the program did not end after its window was closed" << diagnostics();
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0)
      return ::testing::AssertionFailure() << "the program ended with wait status " << status_ << diagnostics();
    return ::testing::AssertionSuccess();
  }

  // Ends the program at once with `signal`, as a crash or a power cut would,
  // and waits for it; the web processes it started are ended after it.
  // False when it had already ended.
  bool kill_now(int signal = SIGKILL) {
    if (!running()) return false;
    ::kill(pid_, signal);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      exited_ = true;
      status_ = status;
    }
    ::kill(-pid_, SIGKILL);
    return true;
  }

  // The end of the log and of the program's output, for failure messages.
  std::string diagnostics() const {
    auto tail = [](const std::string& t, std::size_t lines) {
      std::size_t at = t.size();
      for (std::size_t n = 0; n <= lines && at > 0; ++n) at = t.rfind('\n', at - 1);
      return at == std::string::npos ? t : t.substr(at + 1);
    };
    return "\n---- log (end)\n" + tail(log(), 60) + "\n---- output (end)\n" + tail(output(), 20);
  }

 private:
  fs::path home_;
  fs::path out_;
  std::uintmax_t log_offset_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// The slug the program derives from a loopback origin, which names its
// isolated ledger and token entry.
inline std::string origin_slug(std::string_view origin) { return tarvex_api::origin_slug(origin); }

// The isolated ledger the program keeps in `home` for a custom origin.
inline fs::path ledger_in(const fs::path& home, std::string_view origin) {
  return data_dir_in(home) / ("ledger." + origin_slug(origin) + ".sqlite3");
}

}  // namespace tarvex::e2e
