// The update check against loopback manifest servers, over HTTP and HTTPS.

#include <gtest/gtest.h>

#include <thread>

#include "commands/updates.h"
#include "common/fake_service.h"
#include "common/self_signed.h"
#include "common/test_support.h"
#include "unicode.h"
#include "updater/check.h"
#include "updater_support.h"

namespace tarvex::updater {
namespace {

using namespace std::chrono_literals;
using tarvex::testing::FakeService;
using tarvex::testing::Reply;
using testing::ManagerRig;

// The download page that every available phase points to.
const std::string kPage = "https://www.tarvex.example/upload";

// The API's client settings with a 2 s connect timeout and, when given, a CA file for the
// self-signed test server.
std::shared_ptr<const http::Client> client_with(std::optional<std::string> ca_file = std::nullopt) {
  auto settings = tarvex_api::client_settings();
  settings.connect_timeout = 2s;
  settings.ca_file = std::move(ca_file);
  return *http::Client::create(settings);
}

// The running version is 0.6.1, so a manifest naming 0.6.1 is up to date and one naming 0.7.0 is
// available.
CheckConfig config_for(std::vector<std::string> endpoints, std::shared_ptr<const http::Client> client = client_with()) {
  CheckConfig c;
  c.endpoints = std::move(endpoints);
  c.download_page = kPage;
  c.running_version = "0.6.1";
  c.timeout = 5s;
  c.http = std::move(client);
  return c;
}

// A manifest URL on a port nothing listens on, for connection failures.
std::string closed_url() { return "http://127.0.0.1:" + std::to_string(tarvex::testing::closed_port()) + "/latest.json"; }

TEST(UpdateCheck, ManifestBodiesFromOneEndpoint) {
  FakeService server;
  const std::string url = server.origin() + "/latest.json";
  std::string utf16 = "\xFF\xFE";
  // FF FE marks UTF-16 little-endian, so each ASCII byte is followed by a zero byte.
  for (char ch : std::string(R"({"version":"0.7.0"})")) utf16 += std::string{ch, '\0'};
  // Over 1 MiB of padding, far past the 65,536-byte manifest bound.
  std::string huge = R"({"version":"0.7.0","pad":")" + std::string(1 << 20, 'x') + R"("})";

  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // phase JSON, or "!" and the start of the error text
  };
  const Case cases[] = {
      {"newer", Reply(200, R"({"version":"0.7.0"})"),
       R"({"status":"available","version":"0.7.0","url":")" + kPage + R"("})"},
      {"same", Reply(200, R"({"version":"0.6.1"})"), R"({"status":"up-to-date","current":"0.6.1"})"},
      {"array form", Reply(200, R"(["0.7.0"])"), R"({"status":"available","version":"0.7.0","url":")" + kPage + R"("})"},
      {"UTF-16 with a byte-order mark", Reply(200, utf16, "application/json"),
       R"({"status":"available","version":"0.7.0","url":")" + kPage + R"("})"},
      {"not JSON", Reply(200, "<html>down</html>", "text/html"), "!" + url + ": Invalid update manifest: expected value"},
      {"trailing text", Reply(200, R"({"version":"0.7.0"} and more)"),
       "!" + url + ": Invalid update manifest: trailing characters"},
      {"no version", Reply(200, R"({"ver":"0.7.0"})"), "!" + url + ": Invalid update manifest: missing field `version`"},
      {"version twice", Reply(200, R"({"version":"0.7.0","version":"0.7.1"})"),
       "!" + url + ": Invalid update manifest: duplicate field `version`"},
      {"version a number", Reply(200, R"({"version":7})"),
       "!" + url + ": Invalid update manifest: invalid type: integer `7`, expected a string"},
      {"blank version", Reply(200, R"({"version":"  "})"), "!" + url + ": Update manifest missing version"},
      {"a 1 MiB body", Reply(200, huge),
       "!Failed reading update manifest from " + url + ": the manifest is larger than 65536 bytes"},
      {"server error", Reply(500, "oops", "text/plain"), "!Update check (" + url + ") returned HTTP 500 Internal Server Error"},
      {"unknown status", Reply(599, "", "text/plain"), "!Update check (" + url + ") returned HTTP 599 <unknown status code>"},
  };
  // One server serves every case, each taking the single reply queued for it; each case gets a
  // fresh ManagerRig.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/latest.json", c.reply);
    ManagerRig rig(config_for({url}));
    auto reply = rig.run(commands::check_for_updates(rig.manager));
    if (c.expected.starts_with('!')) {
      // A case starting with '!' must fail, and its error text becomes the manager's status.
      ASSERT_FALSE(reply) << json::write(*reply);
      EXPECT_TRUE(reply.error().starts_with(c.expected.substr(1))) << reply.error();
      EXPECT_EQ(rig.manager->status(), UpdatePhase::error(reply.error()));
    } else {
      ASSERT_TRUE(reply) << reply.error();
      // The command reply wraps the phase together with current_version.
      EXPECT_EQ(json::write(*reply), R"({"current_version":"0.6.1","phase":)" + c.expected + "}");
      EXPECT_EQ(json::write(to_json(rig.manager->status())), c.expected);
    }
    // Every check first emits the checking status.
    EXPECT_EQ(rig.events->payloads("update-status").front(), R"({"status":"checking"})");
  }
}

TEST(UpdateCheck, RequestIsAPlainGetWithTheClientsAgent) {
  FakeService server;
  server.on("/latest.json", Reply(200, R"({"version":"0.6.1"})"));
  ManagerRig rig(config_for({server.origin() + "/latest.json"}));
  ASSERT_TRUE(rig.run(check_now(rig.manager)));
  auto seen = server.requests("/latest.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), tarvex_api::client_settings().user_agent);
  // The update check sends no bearer, unlike the upload.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST(UpdateCheck, SecondHttpsEndpointAnswersAfterTheFirstSays404) {
  test_support::TempDir dir("tarvex-updater-tls");
  tarvex::testing::SelfSigned tls(dir.path());
  httplib::SSLServer server(tls.cert_path.c_str(), tls.key_path.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  server.Get("/downloads/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.8.0"})", "application/json");
  });
  // Bind first so the port is known, then listen on its own thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  {
    // The first endpoint answers 404, so the second is tried, and the phase comes from its
    // manifest.
    ManagerRig rig(config_for({origin + "/latest.json", origin + "/downloads/latest.json"}, client_with(tls.cert_path)));
    auto phase = rig.run(check_now(rig.manager));
    ASSERT_TRUE(phase) << phase.error();
    EXPECT_EQ(*phase, UpdatePhase::available("0.8.0", kPage));
    // Exactly two statuses: checking and then the result.
    EXPECT_EQ(rig.events->payloads("update-status"),
              (std::vector<std::string>{R"({"status":"checking"})", json::write(to_json(*phase))}));

    // Without the test CA the same server is refused: TLS is verified.
    ManagerRig untrusted(config_for({origin + "/downloads/latest.json"}));
    auto refused = untrusted.run(check_now(untrusted.manager));
    ASSERT_FALSE(refused);
    // The TLS failure is reported as a network error that names the origin.
    EXPECT_TRUE(refused.error().starts_with("Network error checking updates (" + origin)) << refused.error();
  }
  server.stop();
  thread.join();
}

TEST(UpdateCheck, BothEndpointsUnreachableLeaveTheSecondsErrorInTheStatus) {
  const std::string first = closed_url();
  const std::string second = closed_url();
  // Both endpoints fail; the error names only the second URL and replaces the earlier up-to-date
  // status.
  ManagerRig rig(config_for({first, second}));
  rig.manager->set_status(UpdatePhase::up_to_date("0.6.1"));
  auto reply = rig.run(commands::check_for_updates(rig.manager));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Network error checking updates (" + second + "): ")) << reply.error();
  // The first endpoint's failure does not appear in the final text.
  EXPECT_EQ(reply.error().find(first), std::string::npos);
  EXPECT_EQ(rig.manager->status(), UpdatePhase::error(reply.error()));
}

TEST(UpdateCheck, AStalledEndpointTimesOutAndTheNextOneIsTried) {
  FakeService server;
  // This reply is held 3000 ms, far past the 200 ms timeout set below.
  server.on("/stall.json", Reply(200, R"({"version":"9.0.0"})", "application/json", {}, 3000ms));
  server.on("/latest.json", Reply(200, R"({"version":"0.7.0"})"));
  auto config = config_for({server.origin() + "/stall.json", server.origin() + "/latest.json"});
  config.timeout = 200ms;  // stands in for the 15 s
  ManagerRig rig(config);
  auto started = std::chrono::steady_clock::now();
  auto phase = rig.run(check_now(rig.manager));
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(*phase, UpdatePhase::available("0.7.0", kPage));
  // The check gave up on the stalled endpoint and moved on well under 2500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  ManagerRig alone([&] {
    auto c = config;
    c.endpoints = {server.origin() + "/stall.json"};
    return c;
  }());
  // The first run used up the earlier stalled reply, so it is queued again.
  server.on("/stall.json", Reply(200, R"({"version":"9.0.0"})", "application/json", {}, 3000ms));
  auto failed = alone.run(check_now(alone.manager));
  ASSERT_FALSE(failed);
  // With only the stalled endpoint, the error wraps the HTTP client's own description of the
  // timeout.
  EXPECT_EQ(failed.error(), "Network error checking updates (" + server.origin() + "/stall.json): error sending request for url (" +
                                server.origin() + "/stall.json)");
}

// The check follows redirects anywhere, so the URL in its failure is the
// last host's choice; the status shown on the page names it only so far.
TEST(UpdateCheck, AFailureAtTheEndOfALongRedirectIsCutAsAServiceText) {
  FakeService server;
  // The redirect target is a closed port with a 60,000-character query, so following it fails
  // there.
  const std::string unreachable = closed_url() + "?" + std::string(60'000, 'q') + "END";
  server.always("/latest.json", Reply(302, "", "text/plain", {{"Location", unreachable}}));
  const std::string url = server.origin() + "/latest.json";
  ManagerRig rig(config_for({url}));
  auto failed = rig.run(check_now(rig.manager));
  ASSERT_FALSE(failed);
  const std::string prefix = "Network error checking updates (" + url + "): ";
  ASSERT_TRUE(failed.error().starts_with(prefix + "error sending request for url (" + closed_url().substr(0, 17)))
      << failed.error().substr(0, 300);
  const std::string description = failed.error().substr(prefix.size());
  // Only the description after the prefix is cut to SERVICE_TEXT_MAX_CHARS code points.
  EXPECT_EQ(unicode::to_u32(description).size(), tarvex_api::SERVICE_TEXT_MAX_CHARS);
  EXPECT_EQ(description.find("END"), std::string::npos);
  EXPECT_EQ(rig.manager->status(), UpdatePhase::error(failed.error()));
}

TEST(UpdateCheck, NoEndpointsIsAnErrorOfItsOwn) {
  ManagerRig rig(config_for({}));
  auto phase = rig.run(check_now(rig.manager));
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error(), "No update endpoints configured");
}

// A check already marked in progress: the command returns the current checking phase without a
// request or an event, and leaves the flag set.
TEST(UpdateCheck, ACheckThatFindsOneRunningAnswersAtOnceWithoutARequest) {
  FakeService server;
  server.always("/latest.json", Reply(200, R"({"version":"0.7.0"})"));
  ManagerRig rig(config_for({server.origin() + "/latest.json"}));
  rig.manager->set_status(UpdatePhase::checking());
  rig.manager->check_in_progress = true;
  rig.events->clear();
  auto reply = rig.run(commands::check_for_updates(rig.manager));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write(*reply), R"({"current_version":"0.6.1","phase":{"status":"checking"}})");
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(rig.events->all().empty());
  EXPECT_TRUE(rig.manager->check_in_progress) << "the running check still owns the flag";
}

TEST(UpdateCheck, TheFinalStatusIsStoredBeforeTheNextCheckMayStart) {
  FakeService server;
  server.always("/latest.json", Reply(200, R"({"version":"0.7.0"})"));
  // Record, with every status the check stores, whether it still held the
  // flag: a check let in before the store could overwrite a newer result.
  ManagerRig rig(config_for({server.origin() + "/latest.json"}));
  std::vector<bool> held;
  // A second manager with rig's clock and blocking executor, whose emit hook records
  // check_in_progress at each update-status event.
  UpdateManager::Host host;
  std::shared_ptr<UpdateManager> manager;
  host.emit = [&](std::string_view name, const json::Value&) {
    // manager is assigned before any check runs, so the captured pointer is set whenever emit
    // fires.
    if (name == "update-status") held.push_back(manager->check_in_progress.load());
  };
  host.clock = rig.clock;
  host.blocking = rig.runtime.blocking_executor();
  manager = std::make_shared<UpdateManager>(host, rig.manager->check_config());
  ASSERT_TRUE(rig.run(check_now(manager)));
  server.always("/latest.json", Reply(404, "gone", "text/plain"));
  ASSERT_FALSE(rig.run(check_now(manager)));
  // Two checks emit four statuses, checking and then the result for each, and the flag was held at
  // every one.
  EXPECT_EQ(held, (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(manager->check_in_progress);
}

TEST(UpdateCheck, AReadyStatusStaysReadyThroughTheCheck) {
  FakeService server;
  server.always("/latest.json", Reply(503, "", "text/plain"));
  const std::string url = server.origin() + "/latest.json";

  // With an update in the slot a failed check keeps it ready and works out
  // the wait reason afresh.
  ManagerRig pending(config_for({url}));
  // game_running makes the recomputed wait reason HotsRunning.
  pending.game_running = true;
  pending.manager->set_status(UpdatePhase::ready("0.7.0"));
  pending.run(pending.manager->put_pending(PendingUpdate{"0.7.0", "sig", {1, 2}}));
  pending.events->clear();
  auto phase = pending.run(check_now(pending.manager));
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(*phase, UpdatePhase::ready("0.7.0", InstallWaitReason::of(InstallWaitReason::Kind::HotsRunning)));
  // While ready, no checking status is emitted, only the result.
  EXPECT_EQ(pending.events->payloads("update-status"), std::vector<std::string>{json::write(to_json(*phase))})
      << "no checking status while ready";

  // Without one the failure is an error like any other.
  ManagerRig empty(config_for({url}));
  empty.manager->set_status(UpdatePhase::ready("0.7.0"));
  auto failed = empty.run(check_now(empty.manager));
  ASSERT_FALSE(failed);
  // Without a pending update, the 503 replaces the ready status with an error.
  EXPECT_EQ(empty.manager->status(), UpdatePhase::error("Update check (" + url + ") returned HTTP 503 Service Unavailable"));

  // A manifest that answers replaces the ready status.
  server.always("/latest.json", Reply(200, R"({"version":"0.6.1"})"));
  ManagerRig answered(config_for({url}));
  answered.manager->set_status(UpdatePhase::ready("0.7.0"));
  ASSERT_TRUE(answered.run(check_now(answered.manager)));
  // A manifest that answers replaces ready with its own phase.
  EXPECT_EQ(answered.manager->status(), UpdatePhase::up_to_date("0.6.1"));
}

TEST(BackgroundChecks, FirstAfterTenSecondsThenSixHoursAfterEachCheck) {
  FakeService server;
  server.always("/latest.json", Reply(200, R"({"version":"0.7.0"})"));
  ManagerRig rig(config_for({server.origin() + "/latest.json"}));
  rt::CancellationToken stop;
  // The loop sleeps on rig's clock, so the test moves time forward with advance.
  start_background_checks(rig.manager, rig.runtime.executor(), stop);

  auto requests_reach = [&](std::size_t n) {
    // Polls at most 500 × 10 ms, about 5 s of real time, for the request count to reach n.
    for (int i = 0; i < 500 && server.count() < n; ++i) std::this_thread::sleep_for(10ms);
    return server.count() >= n;
  };
  // Advance only once the loop is asleep on the clock, so the time moved counts toward that sleep.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(9s);
  // A short real pause gives an early check time to reach the server before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.count(), 0u);
  rig.clock->advance(1s);
  ASSERT_TRUE(requests_reach(1));

  // The next wait starts once the check has ended.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  EXPECT_EQ(rig.manager->status(), UpdatePhase::available("0.7.0", kPage));
  // The wait restarts after the check ends: one second short of the interval sends nothing, and
  // the last second sends the next request.
  rig.clock->advance(BACKGROUND_CHECK_INTERVAL_SECS - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.count(), 1u);
  rig.clock->advance(1s);
  ASSERT_TRUE(requests_reach(2));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  stop.cancel();
}

TEST(BackgroundChecks, AFailedCheckDoesNotEndTheLoop) {
  // Every check fails with a connection error, yet the loop must keep running.
  ManagerRig rig(config_for({closed_url()}));
  rt::CancellationToken stop;
  start_background_checks(rig.manager, rig.runtime.executor(), stop);
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(10s);
  for (int i = 0; i < 500 && rig.manager->status().kind != UpdatePhase::Kind::Error; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.manager->status().kind, UpdatePhase::Kind::Error);
  // After the error the loop goes back to sleep, waiting for its next round.
  EXPECT_TRUE(rig.clock->wait_for_sleepers(1)) << "the loop waits for its next round";
  stop.cancel();
}

}  // namespace
}  // namespace tarvex::updater
