/*
 * Checks how the ledger stores upload statuses as status, skip-reason and message texts and reads
 * them back, including rows no variant would write. It also checks which stored texts count as
 * settled and which as retryable, and the retry delay for each attempt and uid. Finally it checks
 * the version and variant bits of v4 UUIDs built from raw bytes.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace tarvex::ledger::test {
namespace {

using O = std::optional<std::string>;

// Each case is checked in both directions, so a variant whose stored form loses or alters a field
// fails the round trip. The settled flag is judged on the stored status text, not on the variant.
TEST(StoredStatus, EveryVariantHasItsStoredFormAndComesBack) {
  struct Case {
    UploadStatus status;
    StoredStatus stored;
    bool settled;
  };
  const Case cases[] = {
      {st::queued("q"), {"queued", std::nullopt, "q"}, true},
      {st::duplicate(), {"duplicate", std::nullopt, std::nullopt}, true},
      {st::in_flight(), {"in_flight", std::nullopt, std::nullopt}, false},
      {st::skipped(SkipReason::NoWinner), {"skipped", "no_winner", std::nullopt}, true},
      {st::skipped(SkipReason::TooLarge), {"skipped", "too_large", std::nullopt}, true},
      {st::rejected("r"), {"rejected", std::nullopt, "r"}, true},
      {st::rate_limited("slow"), {"rate_limited", std::nullopt, "slow"}, false},
      {st::unauthorized("u"), {"unauthorized", std::nullopt, "u"}, false},
      {st::forbidden("f"), {"forbidden", std::nullopt, "f"}, true},
      {st::error("e"), {"error", std::nullopt, "e"}, false},
      // An empty message stays an empty text, not NULL.
      {st::success(""), {"success", std::nullopt, ""}, true},
      {st::unreadable("u"), {"unreadable", std::nullopt, "u"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.status);
    EXPECT_EQ(to_stored(c.status), c.stored);
    EXPECT_EQ(from_stored(c.stored.status, c.stored.skip_reason, c.stored.message), c.status);
    EXPECT_EQ(is_settled_status(c.stored.status), c.settled);
  }
}

// Reading never fails. The status text is matched case-sensitively, so SUCCESS, an unknown word or
// an empty text becomes an error carrying the stored message, or an empty one when there is none.
// A missing or unknown skip reason, including a differently cased one, falls back to OldPatch. A
// message is dropped where the variant has no message, as for duplicate.
TEST(StoredStatus, OddStoredTextsStillReadAsAStatus) {
  struct Case {
    std::string status;
    O reason, message;
    UploadStatus expected;
  };
  const Case cases[] = {
      {"error", std::nullopt, "boom", st::error("boom")},
      {"SUCCESS", std::nullopt, "kept", st::error("kept")},
      {"weird", std::nullopt, std::nullopt, st::error("")},
      {"", std::nullopt, std::nullopt, st::error("")},
      {"skipped", "not_a_reason", "ignored", st::skipped(SkipReason::OldPatch)},
      {"skipped", std::nullopt, std::nullopt, st::skipped(SkipReason::OldPatch)},
      {"skipped", "Brawl", std::nullopt, st::skipped(SkipReason::OldPatch)},
      {"skipped", "brawl", "ignored", st::skipped(SkipReason::Brawl)},
      {"queued", std::nullopt, std::nullopt, st::queued("")},
      {"duplicate", std::nullopt, "dropped", st::duplicate()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(from_stored(c.status, c.reason, c.message), c.expected);
  }
}

// Only exact texts count as settled, so a different case or a trailing space is not settled, and
// no text may be both settled and retryable.
TEST(StoredStatus, StatusSetsAreExactAndDisjoint) {
  for (auto s : {"rate_limited", "unauthorized", "error", "in_flight", "", "Success", "queued "})
    EXPECT_FALSE(is_settled_status(s)) << s;
  for (auto s : SETTLED_STATUSES)
    EXPECT_EQ(std::count(RETRYABLE_STATUSES.begin(), RETRYABLE_STATUSES.end(), s), 0) << s;
}

// Attempts 0 and 1 share the base delay and each later attempt doubles it. Attempt 9 is capped
// instead of doubled, and every later attempt, up to UINT32_MAX, keeps that cap. The uid scales
// the whole series by one factor: 114/96 equals 20520/17280.
TEST(RetryBackoff, FollowsTheDocumentedSeries) {
  struct Case {
    std::string uid;
    std::vector<std::uint32_t> delays;  // attempts 0 to 9
  };
  const Case cases[] = {
      {"", {96, 96, 192, 384, 768, 1536, 3072, 6144, 12288, 17280}},
      {"abc", {114, 114, 228, 456, 912, 1824, 3648, 7296, 14592, 20520}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    for (std::uint32_t n = 0; n < c.delays.size(); ++n) EXPECT_EQ(retry_backoff_secs(n, c.uid), c.delays[n]) << n;
    EXPECT_EQ(retry_backoff_secs(10, c.uid), c.delays[9]);
    EXPECT_EQ(retry_backoff_secs(50, c.uid), c.delays[9]);
    EXPECT_EQ(retry_backoff_secs(UINT32_MAX, c.uid), c.delays[9]);
  }
}

// Whatever the jitter, the delay stays between 96 and 21600 seconds. At least one uid hits 21600
// exactly at attempt 9, so the upper bound is reached and not merely respected.
TEST(RetryBackoff, StaysWithinBoundsForEveryJitter) {
  // 256 one-byte uids cover every jitter value.
  bool saw_cap = false;
  for (int b = 0; b < 256; ++b) {
    std::string uid(1, static_cast<char>(b));
    for (std::uint32_t n : {0u, 1u, 8u, 9u, 30u}) {
      auto d = retry_backoff_secs(n, uid);
      EXPECT_GE(d, 96u);
      EXPECT_LE(d, 21600u);
      if (n == 9 && d == 21600) saw_cap = true;
    }
  }
  EXPECT_TRUE(saw_cap) << "the highest jitter reaches the cap from attempt 9";
}

// The version nibble is forced to 4 and the top two variant bits to 10. So all-ones bytes give
// 4fff and bfff, and all-zero bytes give 4000 and 8000. Every other bit comes from the input.
TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<unsigned char, 16> bytes;
  bytes.fill(0xff);
  EXPECT_EQ(uuid_v4_from_bytes(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  bytes.fill(0);
  EXPECT_EQ(uuid_v4_from_bytes(bytes), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace tarvex::ledger::test
