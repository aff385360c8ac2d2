// The program's start-up step wires the updater: the manifest is checked
// 10 s after start at the endpoint a test run names, the event sink starts
// one check on "upgrade-required", and dry-run mode starts no checks.

#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "app_config.h"
#include "app/fake_shell.h"
#include "common/fake_service.h"
#include "common/test_support.h"
#include "logging.h"
#include "platform/store.h"
#include "updater/check.h"
#include "updater/manager.h"
#include "updater/minisign.h"
#include "updater/self_updater.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvex::testing::FakeService;
using tarvex::testing::Reply;
using test_support::EnvGuard;

// The program's shared client keeps connections open; closing each one lets
// the server stop at once.
Reply manifest(std::string body) { return Reply(200, std::move(body), "application/json", {{"Connection", "close"}}); }

// Each test gets a temporary data directory, a fake manifest server, an environment marked as a
// test run, and a manual clock in the shell state. Members are built in declaration order and
// destroyed in reverse, so shell goes before the clock, the guards, the server and the directory.
class UpdaterStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() / "com.tarvex.uploader";
    fs::create_directories(data);
    shell.data_dir = data;
    platform::Store::forget_all();
    logging::install();
    // The manual clock is registered before setup runs, so tests can drive the start-up delay with
    // advance().
    shell.state().manage<rt::Clock>(clock);
    server.always("/latest.json", manifest(R"({"version":"0.7.0"})"));
    // Points the endpoint variable at the fake server. It is honoured only because the origin
    // below is custom, as the UpdateEndpoints test shows.
    endpoints.set(server.origin() + "/latest.json");
  }

  bool requests_reach(std::size_t n) {
    // Polls at most 500 times, 10 ms apart (about 5 s of wall time), because the check runs on
    // another thread. Returns whether the count reached n.
    for (int i = 0; i < 500 && server.count("/latest.json") < n; ++i) std::this_thread::sleep_for(10ms);
    return server.count("/latest.json") >= n;
  }
  // Collects the payload JSON of each recorded update-status event, in order.
  std::vector<std::string> update_statuses() {
    std::vector<std::string> out;
    for (auto& [name, payload] : shell.recorded())
      if (name == "update-status") out.push_back(payload);
    return out;
  }

  test_support::TempDir dir{"tarvex-updater-startup"};
  fs::path data;
  FakeService server;
  EnvGuard no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  EnvGuard no_display{"DISPLAY", nullptr};
  EnvGuard config_home{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  // A custom service origin marks a test run; only then is the manifest
  // endpoint taken from the environment.
  EnvGuard origin{"TARVEX_API_BASE_URL", "http://127.0.0.1:9/"};
  EnvGuard endpoints{"TARVEX_UPDATE_ENDPOINTS", nullptr};
  EnvGuard dry{"TARVEX_DRY_RUN", nullptr};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  test_support::FakeShell shell;
};

TEST_F(UpdaterStartup, ChecksTheManifestTenSecondsAfterStart) {
  ASSERT_TRUE(setup(shell, app_custom_origin_slug()));
  auto manager = shell.state().get<updater::UpdateManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->status(), updater::UpdatePhase::idle());
  // Waits until a task sleeps on the manual clock, so the advance below is not spent before the
  // delay has begun.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 9 s falls short of the 10 s delay. The 50 ms grace gives a wrongly woken check time to reach
  // the server before the count of zero is taken.
  clock->advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.count("/latest.json"), 0u);
  // One more second brings the total to 10 s, which must release exactly one request.
  clock->advance(1s);
  ASSERT_TRUE(requests_reach(1));
  // A second sleeper means the check has finished and the loop sleeps again, so the recorded
  // statuses are complete.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(update_statuses(), (std::vector<std::string>{
                                   R"({"status":"checking"})",
                                   R"({"status":"available","version":"0.7.0","url":")" TARVEX_UPDATE_DOWNLOAD_PAGE R"("})"}));
  EXPECT_TRUE(shell.state().get<updater::SelfUpdater>()) << "the self-updater is registered too";
}

TEST_F(UpdaterStartup, UpToDateWhenTheManifestNamesThisVersion) {
  // Replaces the reply from SetUp before setup runs. 0.6.1 is the version that up_to_date reports
  // below, so the manifest names the running version.
  server.always("/latest.json", manifest(R"({"version":"0.6.1"})"));
  ASSERT_TRUE(setup(shell, app_custom_origin_slug()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);
  ASSERT_TRUE(requests_reach(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(shell.state().get<updater::UpdateManager>()->status(), updater::UpdatePhase::up_to_date("0.6.1"));
}

TEST_F(UpdaterStartup, UpgradeRequiredFromAnUploadStartsOneCheck) {
  ASSERT_TRUE(setup(shell, app_custom_origin_slug()));
  auto services = shell.state().get<AppServices>();
  ASSERT_TRUE(services);
  // No clock advance happens here, so the check must start at once from the event alone.
  services->event_sink("upgrade-required", json::Value("Uploader too old"));
  ASSERT_TRUE(requests_reach(1));
  // The check ends with the status it found.
  for (int i = 0; i < 500 && update_statuses().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Exactly two statuses are expected: checking, then the result.
  EXPECT_EQ(update_statuses().size(), 2u);
  // The event is consumed by the updater and is not forwarded to the shell.
  for (auto& [name, payload] : shell.recorded()) EXPECT_NE(name, "upgrade-required");
}

TEST_F(UpdaterStartup, DryRunStartsNoBackgroundChecks) {
  dry.set("1");
  ASSERT_TRUE(setup(shell, app_custom_origin_slug()));
  std::this_thread::sleep_for(50ms);
  // Zero sleepers means no delayed check was scheduled at all.
  EXPECT_EQ(clock->sleepers(), 0u);
  // Advancing a whole background interval still wakes nothing. server.count() with no path counts
  // every request.
  clock->advance(updater::BACKGROUND_CHECK_INTERVAL_SECS);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.count(), 0u);
}

TEST(UpdateEndpoints, TheEnvironmentIsHonouredOnlyWithACustomOrigin) {
  EnvGuard endpoints{"TARVEX_UPDATE_ENDPOINTS", "http://127.0.0.1:1/a.json, http://127.0.0.1:1/b.json"};
  {
    EnvGuard origin{"TARVEX_API_BASE_URL", nullptr};
    // Without a custom origin, the environment list is ignored even though it is set.
    EXPECT_EQ(updater::manifest_endpoints(), updater::default_update_endpoints());
  }
  {
    EnvGuard origin{"TARVEX_API_BASE_URL", "http://127.0.0.1:9"};
    // With a custom origin, the list is split at the comma and the space around each entry is
    // dropped.
    EXPECT_EQ(updater::manifest_endpoints(),
              (std::vector<std::string>{"http://127.0.0.1:1/a.json", "http://127.0.0.1:1/b.json"}));
  }
  EXPECT_EQ(updater::default_update_endpoints(),
            (std::vector<std::string>{TARVEX_UPDATE_ENDPOINT_PRIMARY, TARVEX_UPDATE_ENDPOINT_SECONDARY}));
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(UpdaterConfiguration, TheShellsSettingsAreTheBuildsAndTheKeyHasTheMinisignForm) {
  AppConfig config = build_app_config();
  EXPECT_EQ(config.updater.endpoints, updater::default_update_endpoints());
  EXPECT_EQ(config.updater.pubkey, updater::configured_public_key());
  EXPECT_EQ(config.updater.windows_install_mode, "quiet");
  // 152 characters, as for the fixture, means the built-in key uses the configured Base64-of-file
  // form.
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  auto key = updater::minisign::decode_configured_key(config.updater.pubkey);
  // The built-in key must decode even though install refuses it as the placeholder. That refusal
  // therefore comes after parsing, not from it.
  ASSERT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace tarvex
