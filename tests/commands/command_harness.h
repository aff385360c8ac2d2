#pragma once
// Commands called as the page calls them: by name, with a JSON argument
// object, through the real command table on a headless shell that records
// every event and every desktop service asked for. The shared state holds a
// real settings file, a real ledger file, a service client aimed at a
// loopback test service, and the real upload pipeline and queue on it.
//
// The service takes every match of any mode and patch (files up to 10 MiB)
// and queues every upload unless a test scripts otherwise; no replay folder
// is discovered on this machine.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../app/fake_shell.h"
#include "../common/fake_service.h"
#include "../common/ledger_rows.h"
#include "../common/service_paths.h"
#include "../common/test_support.h"
#include "app.h"
#include "commands/table.h"
#include "commands/scan.h"
#include "ledger/ledger.h"
#include "pipeline.h"
#include "policy.h"
#include "settings.h"
#include "state.h"
#include "tarvex_api.h"
#include "watcher/status.h"

namespace tarvex::test_support {

// The service's reply to a policy fetch: the open policy.
inline std::string open_policy(std::uint64_t max_bytes = 10485760) {
  return R"({"cutoffPolicy":)" + open_policy_json("open-1", max_bytes) + "}";
}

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

// {"key":"value"} and {"key":["a","b"]}, escaped as JSON.
inline std::string json_args(const std::string& key, const std::string& value) {
  json::Value args = json::Value::object();
  args.set(key, value);
  return json::write(args);
}
inline std::string json_args(const std::string& key, const std::vector<std::string>& values) {
  json::Value args = json::Value::object();
  args.set(key, json::Value(values));
  return json::write(args);
}

class CommandHarness {
 public:
  CommandHarness() : api_origin_("TARVEX_API_BASE_URL", service.origin().c_str()) {
    set_replay_folder_locator({});
    service.always(kPatch, testing::Reply{200, open_policy()});
    service.always(kRegister, testing::Reply{200, R"({"token":"tok"})"});
    service.always(kCheck,
                   testing::Reply{200, R"({"existingHashes":[],"existingFingerprints":[],"skippedHashes":[]})"});
    service.always(kUpload, testing::Reply{200, R"({"status":"queued","message":"Queued for parsing"})"});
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
    services->policy = std::make_shared<PolicyService>(std::nullopt, nullptr);
    UploadPipeline::Options options;
    options.tasks = rt.tasks.get_executor();
    options.blocking = rt.blocking.get_executor();
    services->pipeline = UploadPipeline::create(
        services->ledger, services->api, services->policy, nullptr,
        [this](std::string_view event, const json::Value& payload) { (void)shell.emit(event, payload); },
        services->activity, options);
    services->upload_queue = UploadQueue::start(services->pipeline, UPLOAD_CONCURRENCY);
    shell.state().manage(services);

    app_state = AppState::create(AppState::Parts{.watcher = nullptr,
                                                 .pipeline = services->pipeline,
                                                 .upload_queue = services->upload_queue,
                                                 .activity = services->activity,
                                                 .pending_jobs = {},
                                                 .pipeline_idle = {},
                                                 .clock = nullptr});
    app_state->install_state = services->auth;
    shell.state().manage(app_state);
    shell.state().manage(std::make_shared<commands::ScanCommandHooks>(commands::ScanCommandHooks{
        .current_watcher_status = [state = std::weak_ptr<AppState>(app_state)] {
          return to_json(watcher::current_status(watcher::StatusSources{state.lock(), {}, {}}));
        }}));

    // Records the folder and runs the real refresh, as the program does.
    commands::Hooks hooks;
    hooks.refresh_owner_toon_filter = [this](platform::Shell& app, const std::filesystem::path& folder) {
      {
        std::lock_guard lock(shell.mutex);
        refreshed_folders.push_back(folder);
      }
      (void)commands::refresh_owner_toon_filter(app, folder);
    };
    hooks.tasks = task_pool.get_executor();
    hooks.blocking = rt.blocking.get_executor();
    handler = commands::invoke_handler(std::move(hooks));
  }

  ~CommandHarness() {
    task_pool.join();
    wait_for_scans();
    // A cancelled batch ends before the upload it had in flight: that job
    // still reports through the shell, which must outlive it.
    for (int i = 0; i < 4000 && services->upload_queue->pending_count() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Waits (really, briefly) until no scan or upload batch runs.
  void wait_for_scans() {
    for (int i = 0; i < 4000 && app_state->active_scans.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Points the settings at a replay folder.
  void configure_folder(const std::filesystem::path& folder) {
    Settings s = settings->get();
    s.replay_directory = folder.string();
    ASSERT_TRUE(settings->update(s));
  }

  // The names of the recorded events, in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, payload] : events())
      if (n == name) out.push_back(payload);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(shell.mutex);
    shell.events.clear();
  }

  // One text per ledger row, columns joined by "|" (NULL as "-"), by id.
  std::vector<std::string> rows(const std::string& columns, const std::string& where = "1") {
    return test_support::ledger_rows(*services->ledger, columns, where);
  }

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

  testing::Runtime rt;  // first: outlives everything that runs on it
  testing::FakeService service;
  TempDir dir;
  std::filesystem::path data_dir;
  FakeShell shell;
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
