#pragma once
// Commands called as the page calls them: by name, with a JSON argument
// object, through the real command table on a headless shell that records
// every event and every desktop service asked for. The shared state holds a
// real settings file, a real ledger file and a service client aimed at a
// loopback test service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../app/fake_shell.h"
#include "../common/fake_service.h"
#include "../common/test_support.h"
#include "app.h"
#include "commands/table.h"
#include "ledger/ledger.h"
#include "settings.h"
#include "state.h"
#include "tarvex_api.h"

namespace tarvex::test_support {

struct Answer {
  bool handled = false;
  bool answered_on_return = false;  // the reply was sent before the handler returned
  int replies = 0;                  // how often the page's call was answered
  std::optional<std::expected<std::string, std::string>> outcome;

  bool ok() const { return outcome && outcome->has_value(); }
  std::string value() const { return ok() ? **outcome : "<rejected: " + error() + ">"; }
  std::string error() const { return outcome && !outcome->has_value() ? outcome->error() : std::string(); }
  json::Value json() const { return json::parse(value()).value_or(json::Value("<not json>")); }
};

class CommandHarness {
 public:
  CommandHarness() : api_origin_("TARVEX_API_BASE_URL", service.origin().c_str()) {
    data_dir = dir.path() / "data";
    std::filesystem::create_directories(data_dir);
    shell.data_dir = data_dir;

    settings = SettingsService::load(SettingsHost{
        .app_data_dir = data_dir,
        .launch_at_login = nullptr,
        .restart_lobby_poller = {},
        .emit = [this](std::string_view event, const json::Value& payload) { (void)shell.emit(event, payload); },
    });
    shell.state().manage(settings);

    services = std::make_shared<AppServices>();
    services->data_dir = data_dir;
    services->settings = settings;
    services->ledger = *ledger::Ledger::open(data_dir / "ledger.sqlite3", ledger::default_options());
    services->auth = AuthState::new_isolated(data_dir / "token");
    services->api = std::make_shared<tarvex_api::ApiClient>(services->auth, nullptr, rt.transport());
    shell.state().manage(services);

    app_state = AppState::create(AppState::Parts{});
    app_state->install_state = services->auth;
    shell.state().manage(app_state);

    commands::Hooks hooks;
    hooks.refresh_owner_toon_filter = [this](platform::Shell&, const std::filesystem::path& folder) {
      std::lock_guard lock(shell.mutex);
      refreshed_folders.push_back(folder);
    };
    hooks.tasks = task_pool.get_executor();
    hooks.blocking = rt.blocking.get_executor();
    handler = commands::invoke_handler(std::move(hooks));
  }

  ~CommandHarness() { task_pool.join(); }

  // A call handed to the table, its answer perhaps still to come.
  struct Pending {
    Answer answer;
    std::future<std::expected<std::string, std::string>> future;
    std::shared_ptr<std::atomic<int>> count;
  };

  Pending start(const std::string& command, const std::string& args_json = "{}") {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    Pending p{{}, promise->get_future(), std::make_shared<std::atomic<int>>(0)};
    {
      platform::Reply reply([promise, count = p.count](std::expected<std::string, std::string> outcome) {
        if (count->fetch_add(1) == 0) promise->set_value(std::move(outcome));
      });
      platform::Invocation inv{command, json::parse(args_json).value(), reply, &shell};
      p.answer.handled = handler(inv);
      p.answer.answered_on_return = reply.answered();
    }
    return p;
  }

  Answer finish(Pending p) {
    // An unknown name is the shell's to reject; nothing more to wait for.
    if (!p.answer.handled) return p.answer;
    if (p.future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) p.answer.outcome = p.future.get();
    p.answer.replies = p.count->load();
    return p.answer;
  }

  // Calls a command as the shell does and waits for its one answer.
  Answer invoke(const std::string& command, const std::string& args_json = "{}") {
    return finish(start(command, args_json));
  }

  // Holds the task pool's one thread until the returned promise is set, so
  // that nothing a task command does can happen before the caller allows it.
  std::shared_ptr<std::promise<void>> hold_tasks() {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    boost::asio::post(task_pool, [opened] { opened.wait(); });
    return gate;
  }

  std::string settings_file() const { return read_text(data_dir / "settings.json"); }
  std::vector<std::pair<std::string, std::string>> events() { return shell.recorded(); }
  std::vector<std::filesystem::path> opened() {
    std::lock_guard lock(shell.mutex);
    return shell.opened_paths;
  }

  testing::FakeService service;
  TempDir dir;
  std::filesystem::path data_dir;
  FakeShell shell;
  testing::Runtime rt;
  boost::asio::thread_pool task_pool{1};
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<AppServices> services;
  std::shared_ptr<AppState> app_state;
  std::vector<std::filesystem::path> refreshed_folders;  // under shell.mutex
  platform::InvokeHandler handler;

 private:
  EnvGuard api_origin_;
};

}  // namespace tarvex::test_support
