/*
 * Serves every shell call the tests use from memory. emit checks the event name with the platform
 * rule, then stores the name with its payload written as JSON. The open, notify and picker calls
 * append to public vectors or counters under one mutex. Tests read and reset these members
 * directly and use recorded() to take a locked copy of the events.
 */
#pragma once
// A headless shell for tests: records emitted events, window requests and
// desktop services asked for, runs dispatched tasks at once, and serves a
// chosen data directory.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace tarvex::test_support {

class FakeShell final : public platform::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
    // An invalid name is refused before the lock is taken and is never recorded. The sink tests
    // rely on this to see a dropped name.
    if (!platform::is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), json::write(payload));
    return {};
  }
  // Runs the task on the calling thread before returning, so work dispatched to the shell finishes
  // synchronously in tests.
  void dispatch(std::function<void()> task) override { task(); }
  void show_main_window() override { ++shown; }
  void request_exit(int status) override { exit_status = status; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened_urls.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    // When an error text is set, the call fails with that text and records nothing.
    if (open_path_error) return std::unexpected(*open_path_error);
    opened_paths.push_back(path);
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(std::string(title), std::string(body));
  }
  void pick_files(std::string_view, std::vector<platform::FileFilter>, bool,
                  std::function<void(std::vector<std::filesystem::path>)> done) override {
    {
      std::lock_guard lock(mutex);
      ++pickers;
    }
    // The lock is released before the callback runs, so a callback that calls the shell again does
    // not block on this non-recursive mutex. The answer is always an empty selection, as if the
    // user cancelled.
    done({});
  }
  void pick_folder(std::string_view, std::function<void(std::optional<std::filesystem::path>)> done) override {
    {
      std::lock_guard lock(mutex);
      ++pickers;
    }
    // nullopt stands for no folder chosen.
    done(std::nullopt);
  }

  // Returns a copy taken under the lock, so the caller can compare it while other threads keep
  // emitting.
  std::vector<std::pair<std::string, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Guards the event, URL, path and notification vectors and the picker count. show_main_window
  // and request_exit change their fields without it.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::optional<std::filesystem::path> data_dir;
  // Desktop services asked for, in order; open_path fails with this text when set.
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> opened_paths;
  std::optional<std::string> open_path_error;
  std::vector<std::pair<std::string, std::string>> notifications;  // title, body
  int pickers = 0;
  int shown = 0;
  std::optional<int> exit_status;
};

}  // namespace tarvex::test_support
