/*
 * Tests the JSON form of UploadStatus. The writer emits an object with a "type" name and a
 * "message" for variants that carry one. The reader also accepts a bare type string and loosely
 * shaped messages, and fails with fixed texts for unknown type names or unmatched shapes. The
 * local write and read helpers hide the two-step pipelines and return plain strings as errors, so
 * the tests compare text directly.
 */
#include <gtest/gtest.h>

#include "records.h"

namespace {

using tarvex::SkipReason;
using tarvex::UploadStatus;
namespace json = tarvex::json;

std::string write(const UploadStatus& s) { return json::write(json::to_value(s)); }

// Parse failures get a "parse: " prefix, while decode failures return their bare message, so an
// error comparison shows which stage failed.
std::expected<UploadStatus, std::string> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error().to_string());
  auto s = json::decode<UploadStatus>(*v);
  if (!s) return std::unexpected(s.error().message);
  return *s;
}

// Duplicate and InFlight are written with no message member. Skipped writes its reason word as the
// message, and embedded quotes are escaped.
TEST(UploadStatusWriter, EveryVariant) {
  struct Case {
    UploadStatus status;
    const char* json;
  } cases[] = {
      {UploadStatus::queued("q"), R"({"type":"Queued","message":"q"})"},
      {UploadStatus::duplicate(), R"({"type":"Duplicate"})"},
      {UploadStatus::in_flight(), R"({"type":"InFlight"})"},
      {UploadStatus::skipped(SkipReason::TooLarge), R"({"type":"Skipped","message":"too_large"})"},
      {UploadStatus::rejected("bad \"file\""), R"({"type":"Rejected","message":"bad \"file\""})"},
      {UploadStatus::rate_limited("slow"), R"({"type":"RateLimited","message":"slow"})"},
      {UploadStatus::unauthorized("who"), R"({"type":"Unauthorized","message":"who"})"},
      {UploadStatus::forbidden("no"), R"({"type":"Forbidden","message":"no"})"},
      {UploadStatus::error(""), R"({"type":"Error","message":""})"},
      {UploadStatus::success("ok"), R"({"type":"Success","message":"ok"})"},
      {UploadStatus::unreadable("broken"), R"({"type":"Unreadable","message":"broken"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.status), c.json);
    // What the writer produces reads back to the same status.
    auto back = read(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.status) << c.json;
  }
}

// The words are listed in enumerator order, because index i is cast straight to SkipReason. Each
// word must map both ways, and so must the full Skipped status.
TEST(UploadStatusWriter, SkipReasonWordsRoundTrip) {
  const char* words[] = {"brawl",        "old_patch",       "server_skipped", "unsupported_patch",
                         "unknown_mode", "disallowed_mode", "no_winner",      "too_large"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    auto r = static_cast<SkipReason>(i);
    EXPECT_EQ(tarvex::skip_reason_word(r), words[i]);
    EXPECT_EQ(tarvex::skip_reason_from_word(words[i]), r);
    auto s = UploadStatus::skipped(r);
    auto back = read(write(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Word lookup is case-sensitive, so a capitalised word finds no reason.
  EXPECT_FALSE(tarvex::skip_reason_from_word("Old_patch"));
}

// For Skipped, a missing, null, non-string or unknown message falls back to OldPatch. An object
// selects a reason only when it has exactly one known key whose value is null. For Error, an
// object message supplies its inner "message" string when that is a string, and "" otherwise.
// Messages given to Duplicate or InFlight are ignored.
TEST(UploadStatusReader, TolerantForms) {
  struct Case {
    const char* json;
    UploadStatus expected;
  } cases[] = {
      {R"("Skipped")", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"("Success")", UploadStatus::success("")},
      {R"("InFlight")", UploadStatus::in_flight()},
      {R"({"type":"Skipped","message":"no_winner"})", UploadStatus::skipped(SkipReason::NoWinner)},
      {R"({"type":"Skipped","message":"No_winner"})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":"no winner"})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":7})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped"})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":null})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":{"brawl":null}})", UploadStatus::skipped(SkipReason::Brawl)},
      {R"({"type":"Skipped","message":{"brawl":1}})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":{"brawl":null,"too_large":null}})",
       UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"type":"Skipped","message":{"nope":null}})", UploadStatus::skipped(SkipReason::OldPatch)},
      {R"({"message":"x","type":"Error","extra":[1,2]})", UploadStatus::error("x")},
      {R"({"type":"Error","message":{"code":5,"message":"inner"}})", UploadStatus::error("inner")},
      {R"({"type":"Error","message":{"code":5}})", UploadStatus::error("")},
      {R"({"type":"Error","message":{"message":42}})", UploadStatus::error("")},
      {R"({"type":"Error","message":[1]})", UploadStatus::error("")},
      {R"({"type":"Rejected","message":true})", UploadStatus::rejected("")},
      {R"({"type":"Duplicate","message":"anything"})", UploadStatus::duplicate()},
      {R"({"type":"InFlight","message":{"x":1}})", UploadStatus::in_flight()},
      {R"({"type":"Queued","message":""})", UploadStatus::queued("")},
  };
  for (const auto& c : cases) {
    auto s = read(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error();
    EXPECT_EQ(*s, c.expected) << c.json << " read as " << write(*s);
  }
}

// Type names must match a known name exactly, including case and spacing, or reading fails with
// "unknown upload status type: " plus the name, even an empty one. Any other shape gives the
// untagged-enum text: a non-string or non-object value, an object without a string type, or a
// repeated type member.
TEST(UploadStatusReader, Failures) {
  const std::string untagged = "data did not match any variant of untagged enum RawUploadStatus";
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"type":"queued"})", "unknown upload status type: queued"},
      {R"("queued")", "unknown upload status type: queued"},
      {R"("")", "unknown upload status type: "},
      {R"({"type":"In Flight","message":"x"})", "unknown upload status type: In Flight"},
      {"5", untagged},
      {"null", untagged},
      {"true", untagged},
      {"[]", untagged},
      {R"({"message":"only"})", untagged},
      {R"({"type":3})", untagged},
      {R"({"type":null,"message":"x"})", untagged},
      {R"({"type":"Error","type":"Success"})", untagged},
  };
  for (const auto& c : cases) {
    auto s = read(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

// Equality compares both variant and payload. Skipped carries its reason instead of text, so its
// message() is empty.
TEST(UploadStatusEquality, ComparesVariantAndPayload) {
  EXPECT_EQ(UploadStatus::error("a"), UploadStatus::error("a"));
  EXPECT_NE(UploadStatus::error("a"), UploadStatus::error("b"));
  EXPECT_NE(UploadStatus::error("a"), UploadStatus::success("a"));
  EXPECT_NE(UploadStatus::skipped(SkipReason::Brawl), UploadStatus::skipped(SkipReason::TooLarge));
  EXPECT_TRUE(UploadStatus::skipped(SkipReason::Brawl).message().empty());
}

}  // namespace
