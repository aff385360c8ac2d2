/*
 * Runs the service operations over a real transport against a local FakeService whose origin is
 * put in TARVEX_API_BASE_URL. The operations covered are batched hash checks with merging,
 * blocking and token renewal, the cutoff policy fetch, lobby scout lookups, dry-run routing
 * through a mock and preflight. Also covered are the owner toon cache, reply size bounds,
 * transport failure texts and TLS verification. Each ServiceTest gets a fresh temp directory, an
 * isolated AuthState keeping its token file there, and a Runtime whose transport the operations
 * take. FakeService answers a path from replies queued with on(), used in order, or set with
 * always(), and records every request for tests to count and read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../common/fake_service.h"
#include "../common/self_signed.h"
#include "unicode.h"

namespace tarvex::tarvex_api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

// Paths the operations call on the service; queued replies and recorded requests are keyed by
// them.
constexpr const char* kCheck = "/api/upload-replay/check-hashes";
constexpr const char* kPatch = "/api/patch";
constexpr const char* kScout = "/api/players/lobby-scout";
constexpr const char* kRegister = "/api/uploader/register";

const std::string kPolicy =
    R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4","allowedMajorPatches":["2.57.0"]})";

// ids("h", 3) gives h0, h1, h2, so a batch's first and last entries reveal which slice of the
// input it carries.
std::vector<std::string> ids(const std::string& prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A mock service that counts what it is asked.
class CountingMock : public MockService {
 public:
  rt::Task<UploadAnswer> upload_replay(UploadRequest) override {
    ++uploads;
    co_return UploadAnswer{UploadStatus::queued("mock"), {}, false, false, {}, {}, {}};
  }
  // Reports every asked hash as existing and returns a plain result rather than a task, so the
  // call is counted before anything awaits it.
  CheckHashesResult check_hashes(const std::vector<std::string>& h, const std::vector<std::string>&) override {
    ++checks;
    CheckHashesResult r;
    r.existing_hashes.insert(h.begin(), h.end());
    return r;
  }
  AccountStatus fetch_account_status() override {
    ++statuses;
    AccountStatus s;
    s.paired = true;
    return s;
  }
  PairingStart start_pairing() override {
    ++pairings;
    return {"Q4W-58T", "https://claim", 1};
  }
  void disconnect_account() override { ++disconnects; }
  // Records the policy so PolicyFetchOutcomes can check that a successful fetch hands it on.
  void set_cutoff_policy(CutoffPolicy p) override { policy = std::move(p); }

  // One counter per operation, so tests can prove which calls reached the mock and, with
  // service.count(), that none reached the network.
  int uploads = 0, checks = 0, statuses = 0, pairings = 0, disconnects = 0;
  std::optional<CutoffPolicy> policy;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The token file lives under dir, so TearDown's removal deletes it along with anything else a
  // test wrote there.
  void SetUp() override {
    dir = testing::temp_dir("service");
    testing::set_env("TARVEX_API_BASE_URL", service.origin());
    auth = AuthState::new_isolated(dir / "token");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the free check_hashes on the runtime and waits for it, with the third argument left
  // empty.
  CheckHashesResult check(std::vector<std::string> h, std::vector<std::string> f) {
    return rt.run(tarvex_api::check_hashes(rt.transport(), auth, {}, std::move(h), std::move(f)));
  }

  FakeService service;
  testing::Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<AuthState> auth;
};

// 1200 hashes go out in batches of 500, 500 and 200. All 300 fingerprints ride in the first batch
// and later batches carry none, and every batch has the bearer token and the client header. A
// following check of 501 hashes takes two more requests, five in all.
TEST_F(ServiceTest, HashCheckSendsBatchesOf500) {
  auth->persist_token("tok");
  service.always(kCheck, Reply{200, "{}"});
  check(ids("h", 1200), ids("f", 300));
  auto req = service.requests(kCheck);
  ASSERT_EQ(req.size(), 3u);
  struct Batch {
    std::size_t hashes_from, hashes_to, fps_to;
  };
  const Batch expected[] = {{0, 500, 300}, {500, 1000, 0}, {1000, 1200, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto body = json::parse(req[i].body);
    ASSERT_TRUE(body);
    auto hashes = json::decode<std::vector<std::string>>(*body->find("hashes"));
    auto fps = json::decode<std::vector<std::string>>(*body->find("fingerprints"));
    ASSERT_TRUE(hashes && fps);
    ASSERT_EQ(hashes->size(), expected[i].hashes_to - expected[i].hashes_from);
    EXPECT_EQ(hashes->front(), "h" + std::to_string(expected[i].hashes_from));
    EXPECT_EQ(hashes->back(), "h" + std::to_string(expected[i].hashes_to - 1));
    EXPECT_EQ(fps->size(), expected[i].fps_to);
    EXPECT_EQ(req[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(req[i].header("x-uploader-client"), "tarvex-uploader");
  }
  check(ids("h", 501), {});
  EXPECT_EQ(service.count(kCheck), 5u);
}

// 3000 hashes make six batches, each consuming one queued reply in turn. Batch two mixes camelCase
// and snake_case keys and is dropped as unreadable, so h500 is not kept, while batch three uses
// snake_case alone and is read. A 500 and a skipped entry without a code each drop their batch
// too. The policy from batch one survives later batches that have none.
TEST_F(ServiceTest, HashCheckMergesAnsweredBatchesOnly) {
  auth->persist_token("tok");
  service.on(kCheck, Reply{200, R"({"existingHashes":["h0"],"skippedHashes":[{"hash":"h1","code":"BRAWL"}],)"
                                R"("cutoffPolicy":)" + kPolicy + "}"})
      .on(kCheck, Reply{200, R"({"existingHashes":["h500"],"existing_hashes":["x"]})"})  // both forms: unreadable
      .on(kCheck, Reply{200, R"({"existing_fingerprints":["f-1"],"skipped_hashes":[{"hash":"h1000","code":"X"}]})"})
      .on(kCheck, Reply{500, "boom"})
      .on(kCheck, Reply{200, R"({"skippedHashes":[{"hash":"h2000"}]})"})  // entry without code
      .on(kCheck, Reply{200, R"({"existingHashes":null})"});
  CheckHashesResult r = check(ids("h", 3000), {});
  EXPECT_EQ(service.count(kCheck), 6u);
  EXPECT_EQ(r.existing_hashes, (std::set<std::string>{"h0"}));
  EXPECT_EQ(r.existing_fingerprints, (std::set<std::string>{"f-1"}));
  EXPECT_EQ(r.skipped, (std::vector<SkippedHashEntry>{{"h1", "BRAWL"}, {"h1000", "X"}}));
  ASSERT_TRUE(r.cutoff_policy);  // a later batch without a policy does not clear it
  EXPECT_EQ(r.cutoff_policy->windowSize, 10u);
}

// 1500 hashes would make three batches, but the 403 on the second stops the loop, so the third is
// never sent and only batch one's result is kept. The blocking reply's text becomes the blocked
// message, and while it stands a check returns an empty result without a request. After
// clear_marks, a 426 with a blank body sets the default upgrade message and the upgrade flag.
TEST_F(ServiceTest, HashCheckStopsAtABlockingReply) {
  auth->persist_token("tok");
  service.on(kCheck, Reply{200, R"({"existingHashes":["h0"]})"}).on(kCheck, Reply{403, "Install banned", "text/plain"});
  CheckHashesResult r = check(ids("h", 1500), {});
  EXPECT_EQ(service.count(kCheck), 2u);
  EXPECT_EQ(r.existing_hashes, (std::set<std::string>{"h0"}));
  EXPECT_EQ(auth->blocked_message(), "Install banned");
  EXPECT_FALSE(auth->upgrade_required());
  // A blocked install asks nothing.
  EXPECT_EQ(check({"a"}, {"b"}), CheckHashesResult{});
  EXPECT_EQ(service.count(kCheck), 2u);

  auth->clear_marks();
  service.on(kCheck, Reply{426, "  "});
  check({"a"}, {});
  EXPECT_EQ(auth->blocked_message(), "Uploader upgrade required");
  EXPECT_TRUE(auth->upgrade_required());
}

// The 401 makes the client register again, then the same batch is resent once with the new token
// and an identical body.
TEST_F(ServiceTest, HashCheckRetriesABatchOnceAfterA401) {
  auth->persist_token("old");
  service.on(kCheck, Reply{401, ""}).on(kCheck, Reply{200, R"({"existingFingerprints":["f-0"]})"});
  service.on(kRegister, Reply{200, R"({"token":"new"})"});
  CheckHashesResult r = check({}, {"f-0"});
  EXPECT_EQ(r.existing_fingerprints, (std::set<std::string>{"f-0"}));
  auto req = service.requests(kCheck);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(req[1].body, req[0].body);
}

// Empty lists return an empty result without any request; no token is saved here and none is
// needed.
TEST_F(ServiceTest, NothingToCheckSendsNothing) {
  EXPECT_EQ(check({}, {}), CheckHashesResult{});
  EXPECT_EQ(service.count(), 0u);
}

// A non-2xx status fails with "HTTP " and its status text even when the body is a valid policy,
// and a null body fails to decode. A bare policy not wrapped in cutoffPolicy reads as success with
// no policy, and the mock is given nothing. A wrapped policy is returned and handed to the mock
// over a GET carrying the client header but no Authorization. The last reply, built with its extra
// flag set, must fail as a body error naming the URL.
TEST_F(ServiceTest, PolicyFetchOutcomes) {
  auto mock = std::make_shared<CountingMock>();
  auto fetch = [&] { return rt.run(fetch_cutoff_policy(rt.transport(), mock)); };
  service.on(kPatch, Reply{404, kPolicy});
  EXPECT_EQ(fetch().error(), "HTTP 404 Not Found");
  service.on(kPatch, Reply{599, ""});
  EXPECT_EQ(fetch().error(), "HTTP 599 <unknown status code>");
  service.on(kPatch, Reply{200, "null"});
  EXPECT_EQ(fetch().error(), "error decoding response body");
  service.on(kPatch, Reply{200, kPolicy});  // not wrapped: no policy
  auto none = fetch();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(mock->policy);

  service.on(kPatch, Reply{200, R"({"cutoffPolicy":)" + kPolicy + "}"});
  auto got = fetch();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->minMajorPatch, "2.55.4");
  ASSERT_TRUE(mock->policy);
  EXPECT_EQ(*mock->policy, **got);
  auto req = service.requests(kPatch);
  EXPECT_EQ(req.back().method, "GET");
  EXPECT_EQ(req.back().header("x-uploader-client"), "tarvex-uploader");
  EXPECT_FALSE(req.back().header("Authorization"));

  service.on(kPatch, Reply{200, "{\"cutoffPolicy\":" + kPolicy, "application/json", {}, 0ms, true});
  EXPECT_EQ(fetch().error(),
            "request or response body error for url (" + service.origin() + "/api/patch)");
}

// The request goes out without Authorization even though a token is saved, and partyId is written
// as null when absent. In the reply, ratingsByMode repeats the key "QM", the later entry wins, and
// trailing spaces after the object are accepted.
TEST_F(ServiceTest, LobbyScoutSendsTheLobbyAnonymously) {
  auth->persist_token("tok");
  LobbyScoutRequest req;
  req.region = 2;
  req.players = {LobbyPlayer{1, 0, "Alpha#1", std::nullopt, 1}, LobbyPlayer{2, 1, "Beta#2", "p-9", 2}};
  service.on(kScout, Reply{200, R"({"recommendedMode":"Quick Match","players":[{"slot":1,"team":0,)"
                                R"("battletag":"Alpha#1","partySize":1,"mmr":5,"winRate":55,"ratingsByMode":)"
                                R"({"QM":{"gameType":"QM","mmr":1,"leagueTier":"g","isCalibrating":false,)"
                                R"("gamesPlayed":1,"wins":1,"losses":0,"winRate":1},"QM":{"gameType":"QM2","mmr":2,)"
                                R"("leagueTier":"g","isCalibrating":true,"gamesPlayed":1,"wins":1,"losses":0,)"
                                R"("winRate":1}}}]}  )"});
  auto r = rt.run(lobby_scout_lookup(rt.transport(), req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->recommendedMode, "Quick Match");
  ASSERT_EQ(r->players.size(), 1u);
  EXPECT_DOUBLE_EQ(r->players[0].win_rate, 55.0);
  EXPECT_EQ(r->players[0].ratings_by_mode.at("QM").game_type, "QM2");  // the later one wins
  auto sent = service.requests(kScout);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"region":2,"players":[{"slot":1,"team":0,"battletag":"Alpha#1","partyId":null,)"
                          R"("partySize":1},{"slot":2,"team":1,"battletag":"Beta#2","partyId":"p-9","partySize":2}]})");
}

// Any status from 200 to 299 is read, and an array of mode and players is accepted as well as an
// object. 300 and 404 give a "returned HTTP" error naming the URL. A 204 with no body, a null
// mode, a player without partySize, slot 256 and a second object after the first all fail
// decoding. Parsing "{}" alone shows the mode defaults to "Storm League".
TEST_F(ServiceTest, LobbyScoutReplies) {
  const std::string url = service.origin() + kScout;
  struct Case {
    Reply reply;
    std::optional<std::string> error;  // none: readable
  };
  const std::vector<Case> cases = {
      {Reply{200, "{}"}, std::nullopt},
      {Reply{200, R"(["Quick Match", []])"}, std::nullopt},
      {Reply{299, "{}"}, std::nullopt},
      {Reply{300, "{}"}, "TARVEX (" + url + ") returned HTTP 300 Multiple Choices"},
      {Reply{404, "{}"}, "TARVEX (" + url + ") returned HTTP 404 Not Found"},
      {Reply{204, ""}, "Invalid lobby scout response: error decoding response body"},
      {Reply{200, R"({"recommendedMode":null})"}, "Invalid lobby scout response: error decoding response body"},
      {Reply{200, R"({"players":[{"slot":1,"team":0,"battletag":"a"}]})"},
       "Invalid lobby scout response: error decoding response body"},
      {Reply{200, R"({"players":[{"slot":256,"team":0,"battletag":"a","partySize":1}]})"},
       "Invalid lobby scout response: error decoding response body"},
      {Reply{200, "{} {}"}, "Invalid lobby scout response: error decoding response body"},
      {Reply{200, R"({"players":[]})", "application/json", {}, 0ms, true},
       "Invalid lobby scout response: request or response body error for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.value_or("readable"));
    service.on(kScout, c.reply);
    auto r = rt.run(lobby_scout_lookup(rt.transport(), LobbyScoutRequest{}));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  auto empty = read_lobby_scout_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->recommendedMode, "Storm League");
}

// With a mock present, the upload, hash check, account status, pairing and disconnect operations
// are answered by it and nothing reaches the service. The policy fetch and lobby scout still go
// over the network.
TEST_F(ServiceTest, DryRunAnswersFromTheMockButPolicyAndScoutUseTheNetwork) {
  auto mock = std::make_shared<CountingMock>();
  ApiClient client(auth, mock, rt.transport());
  EXPECT_EQ(rt.run(client.upload_replay(UploadRequest{})).status, UploadStatus::queued("mock"));
  EXPECT_EQ(rt.run(client.check_hashes({"h"}, {})).existing_hashes, (std::set<std::string>{"h"}));
  EXPECT_TRUE(rt.run(client.fetch_account_status())->paired);
  EXPECT_EQ(rt.run(client.start_pairing())->verify_code, "Q4W-58T");
  EXPECT_TRUE(rt.run(client.disconnect_account()));
  EXPECT_EQ(service.count(), 0u);
  EXPECT_EQ(mock->uploads + mock->checks + mock->statuses + mock->pairings + mock->disconnects, 5);

  // The mock's hash check runs when the operation is called, not when awaited.
  auto pending = client.check_hashes({"x"}, {});
  EXPECT_EQ(mock->checks, 2);
  EXPECT_EQ(rt.run(std::move(pending)).existing_hashes, (std::set<std::string>{"x"}));

  service.on(kPatch, Reply{200, "{}"}).on(kScout, Reply{200, "{}"});
  EXPECT_TRUE(rt.run(client.fetch_cutoff_policy()));
  EXPECT_TRUE(rt.run(client.lobby_scout_lookup(LobbyScoutRequest{})));
  EXPECT_EQ(service.count(kPatch), 1u);
  EXPECT_EQ(service.count(kScout), 1u);
}

// The 64-character hash is sent under hashes and the dashed id under fingerprints, and both answer
// lists are joined into one set; an empty preflight makes no request.
TEST_F(ServiceTest, PreflightSplitsIdsAndUnitesTheAnswer) {
  auth->persist_token("tok");
  ApiClient client(auth, nullptr, rt.transport());
  const std::string hash(64, 'a');
  const std::string fp = "0f8fad5b-d9cb-469f-a165-70867728950e";
  service.on(kCheck, Reply{200, R"({"existingHashes":[")" + hash + R"("],"existingFingerprints":[")" + fp + R"("]})"});
  auto held = rt.run(client.preflight_check({hash, fp}));
  EXPECT_EQ(held, (std::set<std::string>{hash, fp}));
  auto req = service.requests(kCheck);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, R"({"hashes":[")" + hash + R"("],"fingerprints":[")" + fp + R"("]})");
  EXPECT_TRUE(rt.run(client.preflight_check({})).empty());
  EXPECT_EQ(service.count(kCheck), 1u);
}

// While the provider returns nothing, each call asks it again. The first non-empty answer loses
// its duplicate, is cut to eight and is kept, so a later change of provider is not seen and the
// provider is asked three times in all.
TEST_F(ServiceTest, OwnerToonCacheFillsOnceWithEightDistinctToons) {
  std::vector<std::string> provided;
  int asked = 0;
  auth->set_owner_toon_provider([&] {
    ++asked;
    return provided;
  });
  ApiClient client(auth, nullptr, rt.transport());
  EXPECT_TRUE(client.owner_toons().empty());
  EXPECT_TRUE(client.owner_toons().empty());
  EXPECT_EQ(asked, 2);  // asked again while empty
  provided = {"t1", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"};
  EXPECT_EQ(client.owner_toons(), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}));
  provided = {"other"};
  EXPECT_EQ(client.owner_toons().front(), "t1");
  EXPECT_EQ(asked, 3);
}

// The hash check is advisory: a batch whose reply runs past its bound is
// left out like any failed batch, and the scan uploads as usual.
TEST_F(ServiceTest, HashCheckReplyPastItsBoundLeavesTheBatchOut) {
  auth->persist_token("tok");
  const std::string held(64, 'a');
  Reply r{200, R"({"existingHashes":[")" + held + R"("],"pad":")"};
  // Head, CHECK_HASHES_MAX_REPLY_BYTES of filler and tail together exceed the bound, so the held
  // hash is not reported; with 200 fewer filler bytes the whole reply fits.
  r.filler_bytes = CHECK_HASHES_MAX_REPLY_BYTES;
  r.tail = R"("})";
  service.on(kCheck, r);
  EXPECT_EQ(check({held}, {}), CheckHashesResult{});
  // Within the bound the same reply counts.
  r.filler_bytes = CHECK_HASHES_MAX_REPLY_BYTES - 200;
  service.on(kCheck, r);
  EXPECT_EQ(check({held}, {}).existing_hashes, std::set<std::string>{held});
}

// A refused redirect names its target, and the target is the service's to
// choose; whichever operation meets it, the failure reaches the page or the
// log no longer than a service text.
TEST_F(ServiceTest, EveryOperationCutsItsTransportFailureAsAServiceText) {
  // Every path answers 307 to another origin whose path is about 60,000 characters long. Each
  // operation's error must start with its own prefix and then the redirect text. The part after
  // the prefix must be exactly SERVICE_TEXT_MAX_CHARS characters, still name the refused target's
  // origin and end in U+2026. The other origin must see no request. The registration case uses an
  // AuthState with no token, so start_pairing must register first.
  FakeService elsewhere;
  const std::string target = elsewhere.origin() + "/" + std::string(60'000, 'L') + "END";
  const Reply moved{307, "", "text/plain", {{"Location", target}}};
  for (const char* path : {kPatch, kScout, kRegister, "/api/uploader/me", "/api/uploader/pair/start"})
    service.always(path, moved);
  auto paired = AuthState::new_isolated(dir / "paired-token");
  paired->persist_token("tok");
  auto fresh = AuthState::new_isolated(dir / "fresh-token");
  // A success is turned into a placeholder text so that the prefix assertion fails with something
  // readable.
  auto error_of = [](const auto& result) { return result ? std::string("<no failure>") : std::string(result.error()); };

  struct Case {
    std::string name;
    std::string prefix;
    std::function<std::string()> run;
  };
  const std::vector<Case> cases = {
      {"policy fetch", "", [&] { return error_of(rt.run(fetch_cutoff_policy(rt.transport(), nullptr))); }},
      {"lobby scout", "Network error contacting TARVEX (" + service.origin() + kScout + "): ",
       [&] { return error_of(rt.run(lobby_scout_lookup(rt.transport(), LobbyScoutRequest{}))); }},
      {"account status", "Network error contacting TARVEX: ",
       [&] { return error_of(rt.run(fetch_account_status(rt.transport(), paired))); }},
      {"pairing", "Network error starting pairing: ",
       [&] { return error_of(rt.run(start_pairing(rt.transport(), paired, {}))); }},
      {"disconnection", "Network error disconnecting account: ",
       [&] { return error_of(rt.run(disconnect_account(rt.transport(), paired))); }},
      {"registration", "Failed to register uploader install: ",
       [&] { return error_of(rt.run(start_pairing(rt.transport(), fresh, {}))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.run();
    ASSERT_TRUE(text.starts_with(c.prefix + "error following redirect for url (")) << text.substr(0, 300);
    const std::string description = text.substr(c.prefix.size());
    EXPECT_EQ(unicode::to_u32(description).size(), SERVICE_TEXT_MAX_CHARS) << description.substr(0, 300);
    EXPECT_NE(description.find("): refused redirect to another origin (" + elsewhere.origin() + "/LLL"),
              std::string::npos)
        << description.substr(0, 300);
    EXPECT_TRUE(description.ends_with("\u2026"));
  }
  EXPECT_EQ(elsewhere.count(), 0u);
}

using testing::SelfSigned;

TEST_F(ServiceTest, SelfSignedServiceIsRefused) {
  // The server uses a certificate made for this test. Without trusting it, the policy fetch fails
  // with a send error; with that certificate as CA file, the same fetch succeeds.
  SelfSigned tls(dir);
  httplib::SSLServer server(tls.cert_path.c_str(), tls.key_path.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/api/patch", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"cutoffPolicy":null})", "application/json");
  });
  // Binding to any free loopback port before listening on another thread lets the test learn the
  // port and build the origin from it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  // Points the operations at the TLS server instead of the fake service.
  testing::set_env("TARVEX_API_BASE_URL", origin);

  auto refused = rt.run(fetch_cutoff_policy(rt.transport(), nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + origin + "/api/patch)");

  // The same server passes once its certificate is trusted: the refusal was
  // the verification, not a broken server.
  auto settings = client_settings();
  settings.ca_file = tls.cert_path;
  Transport trusting = rt.transport();
  // The trusting transport copies the runtime's transport and swaps in a client whose settings add
  // the certificate as CA file.
  trusting.http = *http::Client::create(settings);
  auto accepted = rt.run(fetch_cutoff_policy(trusting, nullptr));
  EXPECT_TRUE(accepted) << accepted.error();
  trusting.http.reset();  // closes its pooled connection, so the server stops at once
  server.stop();
  th.join();
}

}  // namespace
}  // namespace tarvex::tarvex_api
