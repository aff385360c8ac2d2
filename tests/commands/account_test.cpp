// Account status, pairing and unpairing through the command table against a
// scripted service on loopback.

#include "command_harness.h"

namespace tarvex::test_support {
namespace {

using testing::Reply;

constexpr const char* kMe = "/api/uploader/me";
constexpr const char* kPair = "/api/uploader/pair/start";
constexpr const char* kRegister = "/api/uploader/register";

// A paired install with one claimed toon and one linked battletag, served as the /me reply in
// several tests.
constexpr const char* kPaired =
    R"({"paired":true,"install":{"id":"inst-1","standing":"good","acceptedUploads":12,)"
    R"("claimedToons":[{"handle":"2-Hero-1-2","region":2,"battletag":"A#1"}],"claimedToonsCount":1,)"
    R"("effectiveClaimedToonsCount":1},"account":{"subscriptionStatus":"active",)"
    R"("linkedBattletags":[{"battletag":"A#1","region":2,"isPrimary":true}],"unlinkedDiscoveredCount":0}})";

class AccountCommands : public ::testing::Test {
 protected:
  // Storing a token up front lets commands send "Bearer tok" without registering first.
  void SetUp() override { h.services->auth->persist_token("tok"); }
  // An ASSERT inside this void helper ends only the helper if it fails, not the whole test.
  void configure_folder(const std::filesystem::path& folder) {
    Settings s = h.settings->get();
    s.replay_directory = folder.string();
    ASSERT_TRUE(h.settings->update(s));
  }
  // Copies the list under shell.mutex, because the refresh hook appends to it from the task
  // thread.
  std::vector<std::filesystem::path> refreshed() {
    std::lock_guard lock(h.shell.mutex);
    return h.refreshed_folders;
  }
  CommandHarness h;
};

TEST_F(AccountCommands, StatusIsCachedAndRefreshesTheFilterForAnExistingFolder) {
  // An empty locator means only the configured folder can trigger a refresh.
  set_replay_folder_locator({});
  configure_folder(h.dir.path());
  h.service.on(kMe, Reply{200, kPaired});
  Answer a = h.invoke("get_account_status");
  ASSERT_TRUE(a.ok()) << a.error();
  // Absent texts are null; an absent limit is left out.
  EXPECT_EQ(a.value(),
            R"({"paired":true,"installId":"inst-1","standing":"good","acceptedUploads":12,"maskedEmail":null,)"
            R"("subscriptionStatus":"active","linkedBattletags":[{"battletag":"A#1","region":2,"isPrimary":true}],)"
            R"("unlinkedDiscoveredCount":0,"claimedToons":[{"handle":"2-Hero-1-2","region":2,"battletag":"A#1"}],)"
            R"("claimedToonsCount":1,"effectiveClaimedToonsCount":1})");
  // The status read is cached in app state and serializes to exactly the text of the reply.
  ASSERT_TRUE(h.app_state->account_status());
  EXPECT_EQ(json::write(to_json(*h.app_state->account_status())), a.value());
  // The configured folder exists, so the owner-toon filter is refreshed once, for that folder.
  EXPECT_EQ(refreshed(), std::vector<std::filesystem::path>{h.dir.path()});
  EXPECT_EQ(h.service.requests(kMe).at(0).header("Authorization"), "Bearer tok");
}

TEST_F(AccountCommands, NoRefreshWithoutAnExistingReplayFolder) {
  set_replay_folder_locator({});
  // always answers every request, so both status reads below get the paired reply.
  h.service.always(kMe, Reply{200, kPaired});
  ASSERT_TRUE(h.invoke("get_account_status").ok()) << "no folder configured or found";
  // The first read had no folder at all, and this one names a missing path; neither refreshes, but
  // the status is still cached.
  configure_folder(h.dir.path() / "missing");
  ASSERT_TRUE(h.invoke("get_account_status").ok());
  EXPECT_TRUE(refreshed().empty());
  EXPECT_TRUE(h.app_state->account_status());
}

TEST_F(AccountCommands, AFailedStatusKeepsTheCachedRecord) {
  h.service.on(kMe, Reply{200, kPaired});
  ASSERT_TRUE(h.invoke("get_account_status").ok());
  auto cached = h.app_state->account_status();
  // An unparseable body fails with a prefixed error, and the earlier cached record stays equal to
  // the copy taken before.
  h.service.on(kMe, Reply{200, "not json"});
  Answer failed = h.invoke("get_account_status");
  EXPECT_TRUE(failed.error().starts_with("Invalid account status response: ")) << failed.error();
  EXPECT_EQ(h.app_state->account_status(), cached);
}

TEST_F(AccountCommands, PairingOfferAndUnpairing) {
  h.service.on(kPair, Reply{200, R"({"verifyCode":"ABC-123","claimUrl":"https://example.test/claim/xyz",)"
                                  R"("expiresAt":1700000600000})"});
  Answer pairing = h.invoke("start_account_pairing");
  ASSERT_TRUE(pairing.ok()) << pairing.error();
  // expiresAt comes back as expiresAtMs, with its number unchanged.
  EXPECT_EQ(pairing.value(),
            R"({"verifyCode":"ABC-123","claimUrl":"https://example.test/claim/xyz","expiresAtMs":1700000600000})");
  EXPECT_EQ(h.service.requests(kPair).at(0).method, "POST");

  h.service.on(kMe, Reply{200, kPaired});
  ASSERT_TRUE(h.invoke("get_account_status").ok());
  // Unpairing sends DELETE to /me, and a 204 with an empty body is answered as JSON null.
  h.service.on(kMe, Reply{204, "", "text/plain"});
  Answer unpaired = h.invoke("unpair_account");
  ASSERT_TRUE(unpaired.ok()) << unpaired.error();
  EXPECT_EQ(unpaired.value(), "null");
  EXPECT_EQ(h.service.requests(kMe).back().method, "DELETE");
  // The cached status stays until the next successful read.
  ASSERT_TRUE(h.app_state->account_status());
  EXPECT_TRUE(h.app_state->account_status()->paired);
}

TEST_F(AccountCommands, ServiceErrorsReachThePageWordForWord) {
  // Without a token, pairing must register first; the reply's "fresh" token then appears as the
  // bearer (467).
  h.services->auth->clear_token();
  h.service.on(kRegister, Reply{200, R"({"token":"fresh"})"});
  // An empty verify code and claim URL are rejected as an invalid challenge.
  h.service.on(kPair, Reply{200, R"({"verifyCode":"","claimUrl":""})"});
  EXPECT_EQ(h.invoke("start_account_pairing").error(), "Invalid pairing challenge returned by server");
  EXPECT_EQ(h.service.requests(kPair).at(0).header("Authorization"), "Bearer fresh");

  // The block message is returned word for word as the command's error, and no status is cached
  // because none was ever read.
  h.services->auth->mark_blocked("This install has been blocked");
  EXPECT_EQ(h.invoke("get_account_status").error(), "This install has been blocked");
  EXPECT_FALSE(h.app_state->account_status());
}

}  // namespace
}  // namespace tarvex::test_support
