/*
 * Exercises the uploader account calls (status, pairing and disconnect) against a fake HTTP
 * service. The service records each request and serves the replies set for a path in the order
 * they were added. Each test points TARVEX_API_BASE_URL at that service and gives AuthState its
 * own token file in a temporary folder, which is removed afterwards. The helpers run each call to
 * completion on the test runtime, so results can be checked straight after. The tests pin how HTTP
 * statuses and bodies turn into errors, blocked or upgrade marks, a lost token, or an unpaired
 * result.
 */
#include <gtest/gtest.h>

#include "../common/fake_service.h"

namespace tarvex::tarvex_api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

// Both the status read (GET) and the disconnect (DELETE) use this path.
constexpr const char* kMe = "/api/uploader/me";
constexpr const char* kPair = "/api/uploader/pair/start";
constexpr const char* kRegister = "/api/uploader/register";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::temp_dir("account");
    // The base URL is read when requests are made rather than fixed here: a later test changes it,
    // and the errors show the new port.
    testing::set_env("TARVEX_API_BASE_URL", service.origin());
    // The token is persisted to this file, and a rejected token must remove it.
    auth = AuthState::new_isolated(dir / "token");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::expected<AccountStatus, std::string> status() {
    return rt.run(fetch_account_status(rt.transport(), auth));
  }
  std::expected<PairingStart, std::string> pair() { return rt.run(start_pairing(rt.transport(), auth, {})); }
  std::expected<void, std::string> disconnect() { return rt.run(disconnect_account(rt.transport(), auth)); }

  FakeService service;
  testing::Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<AuthState> auth;
};

// With no token, not a single request is sent, not even a registration: status comes back unpaired
// and disconnect succeeds.
TEST_F(AccountTest, WithoutATokenNothingIsSentAndNothingRegisters) {
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, unpaired_status());
  EXPECT_TRUE(disconnect());
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(AccountTest, BlockedInstallFailsWithItsMessageWithoutARequest) {
  auth->persist_token("tok");
  // The blocked message becomes the error of status and pairing before any request is sent.
  auth->mark_blocked("Suspended for abuse");
  EXPECT_EQ(status().error(), "Suspended for abuse");
  EXPECT_EQ(pair().error(), "Suspended for abuse");
  EXPECT_EQ(service.count(), 0u);
  // Disconnection does not look at the mark.
  service.on(kMe, Reply{204, "", "text/plain"});
  EXPECT_TRUE(disconnect());
  EXPECT_EQ(service.count(kMe), 1u);
}

TEST_F(AccountTest, StatusRepliesMapToTheRecord) {
  auth->persist_token("tok");
  // In this full reply, the error field of a 200 is ignored and unknown fields such as other are
  // accepted. A toon without a region keeps its region empty, and a maxClaimedToons of 0 stays 0.
  const std::string full = R"({"paired":true,"error":"ignored","install":{"id":"inst-1","standing":"good",)"
                           R"("acceptedUploads":12,"claimedToons":[{"handle":"1-Hero-1-1"},)"
                           R"({"handle":"2-Hero-1-2","region":2,"battletag":"A#1"}],"claimedToonsCount":5,)"
                           R"("effectiveClaimedToonsCount":4,"maxClaimedToons":0},"account":{"maskedEmail":"a***@b",)"
                           R"("subscriptionStatus":"active","linkedBattletags":[{"battletag":"A#1","region":1,)"
                           R"("isPrimary":true}],"unlinkedDiscoveredCount":3,"other":{}}})";
  service.on(kMe, Reply{200, full});
  auto s = status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->paired);
  EXPECT_EQ(s->install_id, "inst-1");
  EXPECT_EQ(s->standing, "good");
  EXPECT_EQ(s->accepted_uploads, 12u);
  EXPECT_EQ(s->masked_email, "a***@b");
  EXPECT_EQ(s->subscription_status, "active");
  ASSERT_EQ(s->linked_battletags.size(), 1u);
  EXPECT_TRUE(s->linked_battletags[0].is_primary);
  EXPECT_EQ(s->unlinked_discovered_count, 3u);
  ASSERT_EQ(s->claimed_toons.size(), 2u);
  EXPECT_FALSE(s->claimed_toons[0].region);
  EXPECT_EQ(s->claimed_toons[1].region, 2);
  EXPECT_EQ(s->claimed_toons_count, 5u);
  EXPECT_EQ(s->effective_claimed_toons_count, 4u);
  EXPECT_EQ(s->max_claimed_toons, 0u);
  auto req = service.requests(kMe);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "GET");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer tok");
  // Each status request carries the bearer token and the client header.
  EXPECT_EQ(req[0].header("x-uploader-client"), "tarvex-uploader");

  // Paired needs an account; an empty account still counts.
  service.on(kMe, Reply{200, R"({"paired":true,"install":{"id":"i","acceptedUploads":2}})"});
  s = status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->paired);
  // Install fields are still read when paired is turned off.
  EXPECT_EQ(s->install_id, "i");
  EXPECT_EQ(s->accepted_uploads, 2u);
  service.on(kMe, Reply{200, R"({"paired":true,"account":{}})"});
  s = status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->paired);
  EXPECT_FALSE(s->masked_email);
  // An empty object maps to the same record as having no token.
  service.on(kMe, Reply{200, "{}"});
  EXPECT_EQ(status(), unpaired_status());
}

TEST_F(AccountTest, UnreadableStatusRepliesAreErrors) {
  auth->persist_token("tok");
  // Each body breaks one rule: a null list, a negative, fractional or quoted count, a region of
  // 256 where 2 is accepted, a battletag without isPrimary, a null paired, no body, or text after
  // the object.
  const std::vector<std::string> bodies = {
      R"({"install":{"claimedToons":null}})",
      R"({"install":{"acceptedUploads":-1}})",
      R"({"install":{"acceptedUploads":2.5}})",
      R"({"install":{"acceptedUploads":"3"}})",
      R"({"install":{"claimedToons":[{"handle":"h","region":256}]}})",
      R"({"account":{"linkedBattletags":[{"battletag":"A#1","region":1}]}})",
      R"({"paired":null})",
      "",
      "{} trailing",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    service.on(kMe, Reply{200, body});
    auto s = status();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Invalid account status response: ")) << s.error();
  }
  service.on(kMe, Reply{200, R"({"account":{"linkedBattletags":[{"battletag":"A#1","region":1}]}})"});
  // The first 66 characters end at "at line", so the position that follows is not pinned.
  EXPECT_EQ(status().error().substr(0, 66), "Invalid account status response: missing field `isPrimary` at line");
}

TEST_F(AccountTest, StatusFailuresByHttpStatus) {
  struct Case {
    Reply reply;
    std::string error;
    std::optional<std::string> blocked;
    bool upgrade;
  };
  // A JSON error text gets the prefix, and a body without one gives the HTTP code. A 403 or 426
  // instead gives a bare message and sets the blocked mark; 426 uses a fixed upgrade text and also
  // sets the upgrade flag.
  const std::vector<Case> cases = {
      {Reply{500, R"({"error":"db down"})"}, "Failed to load account status: db down", std::nullopt, false},
      {Reply{502, "<html>bad gateway</html>", "text/html"}, "Failed to load account status: HTTP 502", std::nullopt,
       false},
      {Reply{404, ""}, "Failed to load account status: HTTP 404", std::nullopt, false},
      {Reply{403, R"({"error":"Banned install"})"}, "Banned install", "Banned install", false},
      {Reply{426, ""}, "Please upgrade TARVEX Replay Uploader", "Please upgrade TARVEX Replay Uploader", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Marks left by the previous case would stop the request, so each case starts unmarked and
    // with a token.
    auth->clear_marks();
    auth->persist_token("tok");
    service.on(kMe, c.reply);
    EXPECT_EQ(status().error(), c.error);
    EXPECT_EQ(auth->blocked_message(), c.blocked);
    EXPECT_EQ(auth->upgrade_required(), c.upgrade);
  }
  // Once blocked, the next call fails at once with the same text.
  std::size_t sent = service.count(kMe);
  EXPECT_EQ(status().error(), "Please upgrade TARVEX Replay Uploader");
  EXPECT_EQ(service.count(kMe), sent);
}

// A 401 on status drops the token from memory and from its file and reports unpaired, without
// registering again.
TEST_F(AccountTest, RejectedTokenIsForgottenAndGivesUnpaired) {
  auth->persist_token("tok");
  service.on(kMe, Reply{401, R"({"error":"bad token"})"});
  EXPECT_EQ(status(), unpaired_status());
  EXPECT_FALSE(auth->token());
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));
  EXPECT_EQ(service.count(kRegister), 0u);
}

TEST_F(AccountTest, CutShortBodyCountsAsEmpty) {
  auth->persist_token("tok");
  service.on(kMe, Reply{200, R"({"paired":false,"install":{"id":"xxxxxxxxxxxxxxxxxxxx"}})", "application/json", {},
                        0ms, true});
  auto s = status();
  ASSERT_FALSE(s);
  // The short body reaches the JSON parser and fails as an end of input, not as a network error.
  EXPECT_TRUE(s.error().starts_with("Invalid account status response: EOF while parsing")) << s.error();
}

// With no token, pairing registers first and sends the new token with the pairing POST. The error
// and extra fields of the reply are ignored.
TEST_F(AccountTest, PairingRegistersFirstThenAsksForAnOffer) {
  service.on(kRegister, Reply{200, R"({"token":"fresh"})"});
  service.on(kPair, Reply{200, R"({"verifyCode":"ABC-123","claimUrl":"https://x/claim","expiresAt":1700000000000,)"
                               R"("error":"dropped","extra":1})"});
  auto p = pair();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (PairingStart{"ABC-123", "https://x/claim", 1700000000000u}));
  auto req = service.requests(kPair);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer fresh");
  EXPECT_TRUE(req[0].body.empty());
  EXPECT_FALSE(req[0].header("Content-Type"));  // no body, so no content type
}

// A 401 on pairing leads to one registration and one retry with the new token, and the second 401
// returns its own error text.
TEST_F(AccountTest, PairingReRegistersOnceAfterA401) {
  auth->persist_token("old");
  service.on(kPair, Reply{401, ""}).on(kPair, Reply{401, R"({"error":"still no"})"});
  service.on(kRegister, Reply{200, R"({"token":"new"})"});
  EXPECT_EQ(pair().error(), "still no");
  auto req = service.requests(kPair);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(req[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(auth->token(), "new");

  // Within the hour the gate refuses: the token goes, no second request.
  service.on(kPair, Reply{401, ""});
  // Without a body, the error falls back to the HTTP code.
  EXPECT_EQ(pair().error(), "HTTP 401");
  EXPECT_EQ(service.count(kPair), 3u);
  EXPECT_FALSE(auth->token());
}

TEST_F(AccountTest, PairingFailures) {
  struct Case {
    Reply reply;
    std::string error;
    std::optional<std::string> blocked;
    bool upgrade;
  };
  // A missing, negative or fractional expiresAt, a null claimUrl and an empty body all give the
  // same fixed message. Unlike status failures, service error texts are not prefixed here.
  const std::vector<Case> cases = {
      {Reply{200, R"({"verifyCode":"A","claimUrl":"u"})"}, "Invalid pairing challenge returned by server", {}, false},
      {Reply{200, R"({"verifyCode":"A","claimUrl":null,"expiresAt":1})"}, "Invalid pairing challenge returned by server",
       {}, false},
      {Reply{200, R"({"verifyCode":"A","claimUrl":"u","expiresAt":-1})"},
       "Invalid pairing challenge returned by server", {}, false},
      {Reply{200, R"({"verifyCode":"A","claimUrl":"u","expiresAt":1.5,"error":"x"})"},
       "Invalid pairing challenge returned by server", {}, false},
      {Reply{200, ""}, "Invalid pairing challenge returned by server", {}, false},
      {Reply{500, R"({"error":"pairing offline"})"}, "pairing offline", {}, false},
      {Reply{403, ""}, "HTTP 403", "HTTP 403", false},
      {Reply{426, R"({"error":"update"})"}, "update", "update", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auth->clear_marks();
    auth->persist_token("tok");
    service.on(kPair, c.reply);
    EXPECT_EQ(pair().error(), c.error);
    EXPECT_EQ(auth->blocked_message(), c.blocked);
    EXPECT_EQ(auth->upgrade_required(), c.upgrade);
  }
}

// Disconnect failures get a prefix, and a 403 sets no blocked mark. A 204 succeeds but keeps the
// local token, while a 401 also counts as success and forgets the token.
TEST_F(AccountTest, DisconnectOutcomes) {
  auth->persist_token("tok");
  service.on(kMe, Reply{500, R"({"error":"nope"})"});
  EXPECT_EQ(disconnect().error(), "Failed to disconnect account: nope");
  service.on(kMe, Reply{403, ""});
  EXPECT_EQ(disconnect().error(), "Failed to disconnect account: HTTP 403");
  EXPECT_FALSE(auth->blocked_message());
  service.on(kMe, Reply{204, "", "text/plain"});
  EXPECT_TRUE(disconnect());
  EXPECT_EQ(auth->token(), "tok");  // only the service forgets the link
  service.on(kMe, Reply{401, ""});
  EXPECT_TRUE(disconnect());
  EXPECT_FALSE(auth->token());
  auto req = service.requests(kMe);
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0].method, "DELETE");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer tok");
}

TEST_F(AccountTest, NetworkFailuresCarryTheirPrefix) {
  int port = testing::closed_port();
  // Nothing listens on this port, so each call fails while sending. Each error carries its own
  // prefix and the full URL; pairing goes straight to pair/start because a token is present.
  testing::set_env("TARVEX_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  auth->persist_token("tok");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/uploader/";
  EXPECT_EQ(status().error(), "Network error contacting TARVEX: error sending request for url (" + url + "me)");
  EXPECT_EQ(pair().error(), "Network error starting pairing: error sending request for url (" + url + "pair/start)");
  EXPECT_EQ(disconnect().error(), "Network error disconnecting account: error sending request for url (" + url + "me)");
}

// An account reply of unknown length sent in chunks is read up to the
// bound only; the status request then fails like a broken transfer.
TEST_F(AccountTest, AChunkedStatusReplyPastTheBoundFails) {
  auth->persist_token("tok");
  Reply r{200, R"({"paired":false,"error":")"};
  // About 100 MiB of filler, sent chunked, goes far past the 4,194,304-byte bound, so reading
  // stops there and the failure is reported as a network error.
  r.filler_bytes = 100 * 1024 * 1024;
  r.tail = R"("})";
  r.chunked = true;
  service.on(kMe, r);
  auto s = status();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Network error contacting TARVEX: ")) << s.error();
  EXPECT_NE(s.error().find("the reply is larger than 4194304 bytes"), std::string::npos) << s.error();
}

// Names and messages of the service reach the page and the log; each is cut.
TEST_F(AccountTest, ServiceTextsOfTheStatusAreCut) {
  auth->persist_token("tok");
  // This text is far longer than SERVICE_TEXT_MAX_CHARS.
  const std::string long_text(100 * 1024, 'n');
  service.on(kMe, Reply{200, R"({"paired":true,"install":{"standing":")" + long_text +
                                 R"("},"account":{"maskedEmail":")" + long_text + R"("}})"});
  // This reply is set after the 200, so the second status call receives the 500.
  service.on(kMe, Reply{500, R"({"error":")" + long_text + R"("})"});
  auto s = status();
  ASSERT_TRUE(s) << s.error().substr(0, 200);
  // A cut text keeps SERVICE_TEXT_MAX_CHARS - 1 characters and ends with an ellipsis.
  const std::string cut = std::string(SERVICE_TEXT_MAX_CHARS - 1, 'n') + "\u2026";
  EXPECT_EQ(s->standing, cut);
  EXPECT_EQ(s->masked_email, cut);
  auto failed = status();
  ASSERT_FALSE(failed);
  // A service error text is cut the same way before the prefix is added.
  EXPECT_EQ(failed.error(), "Failed to load account status: " + cut);
}

}  // namespace
}  // namespace tarvex::tarvex_api
