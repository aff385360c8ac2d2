#pragma once
// A headless shell for tests: records emitted events and window requests,
// runs dispatched tasks at once, and serves a chosen data directory.

#include <mutex>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace tarvex::test_support {

class FakeShell final : public platform::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
    if (!platform::is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), json::write(payload));
    return {};
  }
  void dispatch(std::function<void()> task) override { task(); }
  void show_main_window() override { ++shown; }
  void request_exit(int status) override { exit_status = status; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void pick_files(std::string_view, std::vector<platform::FileFilter>, bool,
                  std::function<void(std::vector<std::filesystem::path>)> done) override {
    done({});
  }
  void pick_folder(std::string_view, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }

  std::vector<std::pair<std::string, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::optional<std::filesystem::path> data_dir;
  int shown = 0;
  std::optional<int> exit_status;
};

}  // namespace tarvex::test_support
