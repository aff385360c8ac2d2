// Pairing, account view and hash check of the mock service.

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

// Each test gets a fresh world and a MockServer built directly on it, so the clock, scripted
// results and stored uploads all start clean.
class MockStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  MockServer mock{open_policy(), fake_environment(world), test_config()};

  // Accepts one upload and returns its file key.
  std::string accept(const std::string& hash, const std::string& fingerprint) {
    auto a = good_match();
    a.fingerprint = fingerprint;
    auto s = good_summary();
    s.fingerprint = fingerprint;
    {
      std::lock_guard lock(world->mutex);
      world->summary = s;
      world->analysis = a;
    }
    EXPECT_EQ(mock.handle_upload(upload(hash)).status, 202);
    return hash;
  }
};

TEST_F(MockStateTest, FreshMockIsUnpairedWithTheEstablishedView) {
  AccountStatus s = mock.fetch_account_status();
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.install_id, "mock-dry-run-install");
  EXPECT_EQ(s.standing, "established");
  EXPECT_EQ(s.accepted_uploads, 0u);
  EXPECT_EQ(s.masked_email, std::nullopt);
  EXPECT_EQ(s.subscription_status, std::nullopt);
  EXPECT_TRUE(s.linked_battletags.empty());
  EXPECT_EQ(s.unlinked_discovered_count, 0u);
  EXPECT_TRUE(s.claimed_toons.empty());
  EXPECT_EQ(s.claimed_toons_count, 0u);
  EXPECT_EQ(s.effective_claimed_toons_count, 0u);
  EXPECT_EQ(s.max_claimed_toons, 10u);
}

TEST_F(MockStateTest, PairingStartCarriesCodeClaimPageAndExpiry) {
  PairingStart p = mock.start_pairing();
  EXPECT_EQ(p.verify_code, "Q4W-58T");
  EXPECT_EQ(p.claim_url, "https://web.test/profile");
  // The expiry is the start time in milliseconds plus 600000, counted from kNowSecs: 1714564800 ×
  // 1000 + 600000.
  EXPECT_EQ(p.expires_at_ms, static_cast<std::uint64_t>(kNowSecs) * 1000 + 600000);
}

TEST_F(MockStateTest, PairingConfirmsAtThreeSecondsAndLogsOnce) {
  auto& tap = LogTap::instance();
  const auto mark = tap.mark();
  mock.start_pairing();

  // 2999ms is one millisecond short of the confirmation point, and the single 1ms step below
  // crosses it.
  world->advance(2999ms);
  EXPECT_FALSE(mock.fetch_account_status().paired);

  world->advance(1ms);
  AccountStatus s = mock.fetch_account_status();
  EXPECT_TRUE(s.paired);
  EXPECT_EQ(s.standing, "trusted");
  EXPECT_EQ(s.masked_email, "d***o@svc.test");
  EXPECT_EQ(s.subscription_status, "pro");
  ASSERT_EQ(s.linked_battletags.size(), 1u);
  EXPECT_EQ(s.linked_battletags[0].battletag, "DemoPlayer#1234");
  EXPECT_EQ(s.linked_battletags[0].region, 1);
  EXPECT_TRUE(s.linked_battletags[0].is_primary);
  EXPECT_EQ(s.unlinked_discovered_count, 1u);
  EXPECT_EQ(s.max_claimed_toons, 10u);

  // A further 60 seconds and another fetch must not confirm the pairing again; the log check below
  // expects the confirmation line only once.
  world->advance(60s);
  EXPECT_TRUE(mock.fetch_account_status().paired);

  const std::string log = tap.since(mark);
  EXPECT_EQ(count_of(log, "[DRY RUN \u2022 MOCK SERVER] Simulated browser pairing confirmation completed"), 1u);
  EXPECT_EQ(count_of(log, "tarvex_uploader_lib::mock_server] [DRY RUN \u2022 MOCK SERVER] POST /api/uploader/pair/start"),
            1u);
  // The code returned by start_pairing must appear nowhere in the lines written since the mark.
  EXPECT_EQ(count_of(log, "Q4W-58T"), 0u) << "the verify code must stay out of the log";
}

TEST_F(MockStateTest, RestartingAPairingUndoesTheConfirmedOne) {
  mock.start_pairing();
  world->advance(5s);
  ASSERT_TRUE(mock.fetch_account_status().paired);

  // A new start_pairing undoes the confirmed pairing, and the 3-second count restarts from this
  // call.
  mock.start_pairing();
  EXPECT_FALSE(mock.fetch_account_status().paired);
  world->advance(2999ms);
  EXPECT_FALSE(mock.fetch_account_status().paired);
  world->advance(1ms);
  EXPECT_TRUE(mock.fetch_account_status().paired);
}

TEST_F(MockStateTest, ExpiredOfferIsStillConfirmed) {
  mock.start_pairing();
  // The confirmation step still runs after the offer's expiry time has passed.
  world->advance(std::chrono::milliseconds(MOCK_PAIRING_EXPIRY_MS + 1));
  EXPECT_TRUE(mock.fetch_account_status().paired);
}

TEST_F(MockStateTest, DisconnectDropsPendingAndPairedButKeepsUploads) {
  accept("aa11", "11111111-1111-4111-8111-111111111111");
  mock.start_pairing();
  // Disconnecting while a pairing is pending drops it, so 10 seconds later the account is still
  // unpaired. The accepted upload survives.
  mock.disconnect_account();
  world->advance(10s);
  AccountStatus s = mock.fetch_account_status();
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.accepted_uploads, 1u);

  mock.start_pairing();
  world->advance(3s);
  ASSERT_TRUE(mock.fetch_account_status().paired);
  mock.disconnect_account();
  EXPECT_FALSE(mock.fetch_account_status().paired);
  EXPECT_EQ(mock.check_hashes({"aa11"}, {}).existing_hashes, std::set<std::string>{"aa11"});
}

TEST_F(MockStateTest, ClockBeforeTheEpochStartsAtZeroAndNeverConfirms) {
  // The clock is set 5 seconds before the epoch. The start time is taken as 0, so the expiry
  // equals MOCK_PAIRING_EXPIRY_MS, and 3000ms later, measured from 0, confirms it.
  world->set_unix_ms(-5000);
  PairingStart p = mock.start_pairing();
  EXPECT_EQ(p.expires_at_ms, MOCK_PAIRING_EXPIRY_MS);
  EXPECT_FALSE(mock.fetch_account_status().paired);
  // Once the clock is sane again the pending pairing (started at 0) confirms.
  world->set_unix_ms(3000);
  EXPECT_TRUE(mock.fetch_account_status().paired);
}

TEST_F(MockStateTest, AcceptedUploadsCountsEachFileOnce) {
  accept("aa11", "11111111-1111-4111-8111-111111111111");
  // Both repeats return 200 and do not count; "AA11" is treated as the same key as "aa11".
  EXPECT_EQ(mock.handle_upload(upload("aa11")).status, 200);  // duplicate
  EXPECT_EQ(mock.handle_upload(upload("AA11")).status, 200);  // same key, capitals
  accept("bb22", "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(mock.fetch_account_status().accepted_uploads, 2u);

  // A second MockServer on the same world starts at zero, so accepted uploads live in the server
  // object, not in the world.
  MockServer restarted{open_policy(), fake_environment(world), test_config()};
  EXPECT_EQ(restarted.fetch_account_status().accepted_uploads, 0u);
}

TEST_F(MockStateTest, CheckHashesCases) {
  accept("abc123", "0a1b2c3d-0000-4000-8000-00000000abcd");
  // Stores a skipped outcome for "DEAD01" without any upload, so check_hashes can list it with its
  // code.
  mock.remember_outcome("DEAD01", StoredOutcome{"UNSUPPORTED_PATCH", "Patch 2.1.0 is older than cutoff", {}, {}, {},
                                                "skipped", 200});

  struct Case {
    const char* name;
    std::vector<std::string> hashes;
    std::vector<std::string> fingerprints;
    std::set<std::string> existing_hashes;
    std::set<std::string> existing_fingerprints;
    std::vector<std::string> skipped;  // "hash=code"
  };
  // Matches are listed as sent, with blanks and capitals kept. A fingerprint sent as a hash
  // appears in both sets, while a file hash sent as a fingerprint is not found. Entries made only
  // of white space are dropped, and every result carries the current policy.
  const Case cases[] = {
      {"capitals and blanks listed as received", {"  ABC123 \t"}, {}, {"  ABC123 \t"}, {}, {}},
      {"fingerprint sent as hash id", {"0A1B2C3D-0000-4000-8000-00000000ABCD"}, {},
       {"0A1B2C3D-0000-4000-8000-00000000ABCD"}, {"0A1B2C3D-0000-4000-8000-00000000ABCD"}, {}},
      {"fingerprint list", {}, {" 0a1b2c3d-0000-4000-8000-00000000ABCD"}, {},
       {" 0a1b2c3d-0000-4000-8000-00000000ABCD"}, {}},
      {"fingerprint in the fingerprint list does not count as hash", {}, {"abc123"}, {}, {}, {}},
      {"stored outcome listed as skipped with its code", {"dead01", "Dead01 "}, {}, {}, {},
       {"dead01=UNSUPPORTED_PATCH", "Dead01 =UNSUPPORTED_PATCH"}},
      {"white space only ignored", {" \t ", ""}, {"  "}, {}, {}, {}},
      {"unknown ids", {"ffff"}, {"99999999-9999-4999-8999-999999999999"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mock.check_hashes(c.hashes, c.fingerprints);
    EXPECT_EQ(r.existing_hashes, c.existing_hashes);
    EXPECT_EQ(r.existing_fingerprints, c.existing_fingerprints);
    std::vector<std::string> skipped;
    for (const auto& e : r.skipped) skipped.push_back(e.hash + "=" + e.code);
    EXPECT_EQ(skipped, c.skipped);
    ASSERT_TRUE(r.cutoff_policy.has_value());
    EXPECT_EQ(*r.cutoff_policy, open_policy());
  }
}

TEST_F(MockStateTest, SkippedListKeepsTheFirstHundredInRequestOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    // Ids run from h149 down to h000 while the codes count up, so ids[0] is "h149" with code "C0".
    // A sorted key order would put different entries first.
    std::string id = fmt::format("h{:03}", 149 - i);  // request order differs from key order
    mock.remember_outcome(id, StoredOutcome{fmt::format("C{}", i), "m", {}, {}, {}, "rejected", 422});
    ids.push_back(id);
  }
  auto r = mock.check_hashes(ids, {});
  // 150 stored outcomes but only the first 100 in request order come back, each paired with its
  // own code.
  ASSERT_EQ(r.skipped.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(r.skipped[i].hash, ids[i]);
    EXPECT_EQ(r.skipped[i].code, fmt::format("C{}", i));
  }
}

TEST_F(MockStateTest, RememberedOutcomeReplacesTheEarlierOne) {
  mock.remember_outcome("K1", StoredOutcome{"FIRST", "m", {}, {}, {}, "skipped", 200});
  // "K1" and "k1" address one entry, and the later write replaces the earlier one.
  mock.remember_outcome("k1", StoredOutcome{"SECOND", "m", {}, {}, {}, "skipped", 200});
  auto r = mock.check_hashes({"k1"}, {});
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].code, "SECOND");
}

TEST_F(MockStateTest, PolicyIsReplacedAndHandedOutInTheHashCheck) {
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.version = "v42";
  // The policy handed out by the hash check is the one set last, here with version "v42".
  mock.set_cutoff_policy(p);
  EXPECT_EQ(mock.cutoff_policy(), p);
  EXPECT_EQ(mock.check_hashes({}, {}).cutoff_policy, p);
}

TEST_F(MockStateTest, CheckHashesLogsItsCounts) {
  auto& tap = LogTap::instance();
  const auto mark = tap.mark();
  accept("abc123", "0a1b2c3d-0000-4000-8000-00000000abcd");
  // The blank " " is still counted among the 3 hashes sent, but only "abc123" is found.
  mock.check_hashes({"abc123", "nope", " "}, {"0a1b2c3d-0000-4000-8000-00000000abcd"});
  EXPECT_EQ(count_of(tap.since(mark), "[DRY RUN \u2022 MOCK SERVER] check-hashes: 3 hashes, 1 fingerprints -> 1 "
                                      "existing hashes, 1 existing fingerprints, 0 skipped"),
            1u);
}

}  // namespace
}  // namespace tarvex::mock_server::testing

namespace tarvex::mock_server::testing {
namespace {

TEST(MockConfigDefaults, NamesTheProductionSiteNotTheConfiguredOrigin) {
  ::setenv("TARVEX_API_BASE_URL", "http://127.0.0.1:9", 1);
  MockConfig c = MockConfig::defaults();
  ::unsetenv("TARVEX_API_BASE_URL");
  // The defaults name the production origin, not the configured one, and the domain carries no
  // path part.
  EXPECT_EQ(c.public_web_origin, tarvex_api::production_origin());
  EXPECT_TRUE(std::string(tarvex_api::production_origin_bare()).ends_with(c.public_domain)) << c.public_domain;
  EXPECT_EQ(c.public_domain.find('/'), std::string::npos);
  // First and last letter of the user part with three asterisks between them.
  EXPECT_EQ(c.masked_email, "d***o@" + c.public_domain);
}

}  // namespace
}  // namespace tarvex::mock_server::testing
