// The mock's upload handling over real replays and the real parser.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

// A missing file records a test failure but still returns an empty vector, so the test goes on
// with empty bytes.
std::shared_ptr<const std::vector<std::uint8_t>> read_replay(const char* name) {
  std::ifstream in(std::filesystem::path(TARVEX_REPLAY_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
}

// The real parser and clock; no forced scenario whatever the environment says.
std::shared_ptr<MockServer> real_mock(CutoffPolicy policy) {
  // The system environment supplies the real parser and clock. The scenario hook is then replaced
  // so it always reports no forced scenario.
  MockEnvironment env = MockEnvironment::system();
  env.scenario = [] { return std::optional<std::string>{}; };
  return MockServer::create(std::move(policy), std::move(env), test_config());
}

// A member's text (or number text), empty when missing.
std::string member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  if (!v) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_number()) return v->number_text();
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  return {};
}

// If the body fails to parse, a failure is recorded and an empty Value is returned, so later
// member calls yield "".
json::Value body_of(const MockReply& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

TEST(MockRealReplay, RankedReplayIsAcceptedOnceThenDuplicate) {
  // The ranked replay is on patch 2.55.3, below the built-in minimum.
  auto mock = real_mock(open_policy());
  auto bytes = read_replay("HanamuraSL1_89566.StormReplay");
  const std::string name = "HanamuraSL1_89566.StormReplay";

  // Both uploads carry an empty file hash, so the second can only be recognised as a repeat
  // through the replay's own content.
  MockReply first = mock->handle_upload(upload("", name, bytes));
  ASSERT_EQ(first.status, 202) << first.body;
  json::Value b = body_of(first);
  EXPECT_EQ(member(b, "status"), "queued");
  EXPECT_EQ(member(b, "mapName"), "Hanamura Temple");
  EXPECT_EQ(member(b, "playersCount"), "10");
  EXPECT_EQ(member(b, "patchVersion"), "2.55.3.89566");
  const std::string fingerprint = member(b, "fingerprint");
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ(fingerprint.size(), 36u);

  MockReply second = mock->handle_upload(upload("", name, bytes));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(member(body_of(second), "code"), "ALREADY_INGESTED");
  // The repeat counts once toward accepted uploads, and the fingerprint from the first reply is
  // then known to check_hashes.
  EXPECT_EQ(mock->fetch_account_status().accepted_uploads, 1u);
  EXPECT_EQ(mock->check_hashes({}, {fingerprint}).existing_fingerprints.size(), 1u);
}

TEST(MockRealReplay, RankedReplayBelowTheDefaultMinimumIsSkippedForItsPatch) {
  auto mock = real_mock(CutoffPolicy::default_policy());
  // With the default policy the ranked replay gets HTTP 200 with UNSUPPORTED_PATCH, not a
  // rejection.
  MockReply r = mock->handle_upload(upload("h1", "HanamuraSL1_89566.StormReplay", read_replay("HanamuraSL1_89566.StormReplay")));
  EXPECT_EQ(r.status, 200);
  json::Value b = body_of(r);
  EXPECT_EQ(member(b, "code"), "UNSUPPORTED_PATCH");
  EXPECT_EQ(member(b, "message"), "Patch 2.55.3 is older than cutoff");
}

TEST(MockRealReplay, VersusAiReplayIsTurnedAway) {
  auto bytes = read_replay("AIDragonShire1_75589.StormReplay");
  auto mock = real_mock(open_policy());
  MockReply r = mock->handle_upload(upload("ai", "AIDragonShire1_75589.StormReplay", bytes));
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value b = body_of(r);
  EXPECT_EQ(member(b, "code"), "DISALLOWED_MODE");
  EXPECT_EQ(member(b, "skipped"), "true");
  const std::string mode = member(b, "gameType");

  // Even with its mode allowed, the computer players fail the roster checks.
  CutoffPolicy allow_mode = open_policy();
  // Only the game type named in the first reply is allowed, so the second mock passes the mode
  // check and reaches the roster checks, which answer 422.
  allow_mode.allowedGameTypes = {mode};
  auto lenient = real_mock(allow_mode);
  MockReply v = lenient->handle_upload(upload("ai", "AIDragonShire1_75589.StormReplay", bytes));
  EXPECT_EQ(v.status, 422) << v.body;
  EXPECT_EQ(member(body_of(v), "code"), "INVALID_TOON");
}

TEST(MockRealReplay, TwoThreadsUploadingOneNewFileGiveOneAccepted) {
  auto mock = real_mock(open_policy());
  auto bytes = read_replay("HanamuraSL1_89566.StormReplay");
  std::uint16_t statuses[2] = {};
  // Same bytes under two names at once. Each thread writes only its own slot, and the slots are
  // read only after both joins.
  std::thread a([&] { statuses[0] = mock->handle_upload(upload("", "a.StormReplay", bytes)).status; });
  std::thread b([&] { statuses[1] = mock->handle_upload(upload("", "b.StormReplay", bytes)).status; });
  a.join();
  b.join();
  // Exactly one 202 and one 200 means the two threads cannot both pass the existing-file check
  // before either records the file.
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 202), 1);
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 200), 1);
  EXPECT_EQ(mock->fetch_account_status().accepted_uploads, 1u);
}

}  // namespace
}  // namespace tarvex::mock_server::testing
