/*
 * Tests reading and writing CutoffPolicy as JSON, its decision version, the mapping of server skip
 * codes and the patch-reply wrapper. read parses and then deserializes, so syntax errors and field
 * errors come back through the same Result. kRequired holds the four fields every object-form
 * policy needs, and object appends extra fields after them.
 */
#include <gtest/gtest.h>

#include "policy.h"
#include "records.h"
#include "tarvex_api.h"

namespace tarvex {
namespace {

json::Result<CutoffPolicy> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return CutoffPolicy::deserialize(*v);
}

const std::string kRequired =
    R"("windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4","allowedMajorPatches":["2.57.0"])";

// extra must begin with a comma, since it is appended right after the last required field.
std::string object(const std::string& extra = {}) { return "{" + kRequired + extra + "}"; }

TEST(CutoffPolicyReader, MinimalPolicyTakesTheAbsentValues) {
  auto p = read(object());
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->windowSize, 10u);
  EXPECT_EQ(p->minMajorPatch, "2.55.4");
  EXPECT_TRUE(p->allowedGameTypes.empty());
  EXPECT_EQ(p->maxFileSizeBytes, 0u);  // not the default policy's limit
  EXPECT_FALSE(p->uploadRatePerMinute);
  EXPECT_FALSE(p->maxClaimedToons);
  EXPECT_FALSE(p->version);
  EXPECT_FALSE(p->updatedAt);
  // A missing stamp reads as 0, which the policy service treats as never fetched.
  EXPECT_EQ(p->lastFetchedTimestamp, 0);
}

TEST(CutoffPolicyReader, AcceptsAndRefusesValuesByTheirField) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Numbers must be integers in range for their field, so a decimal point, an exponent, a negative
  // value or 2^32 as a rate all fail. Field names are camelCase only, and no field may repeat. A
  // null allowedGameTypes, or a null inside it, fails, while a null optional field and unknown
  // extra fields pass. The array form needs the four required values in order and refuses twelve
  // elements.
  const std::vector<Case> cases = {
      {R"({"windowSize":10,"activeMajorPatch":"a","minMajorPatch":"b"})", false},  // no allowedMajorPatches
      {R"({"windowSize":10,"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":""})", false},
      {R"({"window_size":10,"activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[]})", false},
      {R"({"windowSize":"10","activeMajorPatch":"a","minMajorPatch":"b","allowedMajorPatches":[]})", false},
      {"{}", false},
      {object(R"(,"maxFileSizeBytes":10485760.0)"), false},
      {object(R"(,"maxFileSizeBytes":1e3)"), false},
      {object(R"(,"uploadRatePerMinute":-1)"), false},
      {object(R"(,"uploadRatePerMinute":4294967296)"), false},
      {object(R"(,"allowedGameTypes":null)"), false},
      {object(R"(,"allowedGameTypes":["a",null])"), false},
      {object(R"(,"windowSize":10)"), false},  // repeated, even with an equal value
      {object(R"(,"uploadRatePerMinute":null)"), true},
      {object(R"(,"lastFetchedTimestamp":-5)"), true},
      {object(R"(,"allowedGameTypes":[])"), true},
      {object(R"(,"extra":{"deep":[1,2,{"x":null}]},"more":[[]])"), true},
      {R"([10,"2.57.0","2.55.4",["2.57.0"]])", true},
      {R"([10,"2.57.0","2.55.4"])", false},
      {R"([10,"2.57.0","2.55.4",["2.57.0"],[],0,null,null,null,null,0,0])", false},  // 12 elements
      {"null", false},
      {"\"policy\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text).has_value(), c.ok);
  }
  // A negative stamp is kept as it is, neither refused nor clamped.
  auto p = read(object(R"(,"lastFetchedTimestamp":-5)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lastFetchedTimestamp, -5);
}

TEST(CutoffPolicyReader, ArrayFormReadsLikeTheObject) {
  auto a = read(R"([10,"2.57.0","2.55.4",["2.57.0"]])");
  auto o = read(object());
  ASSERT_TRUE(a && o);
  EXPECT_EQ(*a, *o);
}

TEST(CutoffPolicyReader, WrittenPolicyReadsBackEqual) {
  // Round-trips the default policy and a minimal one through to_json, write and parse. Both are
  // written with all eleven fields in a fixed order, using null for absent optionals.
  for (CutoffPolicy p : {CutoffPolicy::default_policy(), *read(object())}) {
    json::Value v = to_json(p);
    ASSERT_EQ(v.as_object().size(), 11u);
    EXPECT_TRUE(v.find("version")->is_null() || v.find("version")->is_string());
    auto back = CutoffPolicy::deserialize(*json::parse(json::write(v)));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(json::write(to_json(*read(object()))),
            R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4","allowedMajorPatches":["2.57.0"],)"
            R"("allowedGameTypes":[],"maxFileSizeBytes":0,"uploadRatePerMinute":null,"maxClaimedToons":null,)"
            R"("version":null,"updatedAt":null,"lastFetchedTimestamp":0})");
}

TEST(CutoffPolicyReader, OptionalFormAndFieldNames) {
  // deserialize_optional turns null into an empty optional.
  auto none = CutoffPolicy::deserialize_optional(json::Value(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(CutoffPolicy::deserialize(json::Value(nullptr)));  // the stored policy: null fails
  // Field names match only their exact camelCase spelling. A snake_case form or a different first
  // letter gives Unknown.
  EXPECT_EQ(CutoffPolicy::deserialize_field("maxClaimedToons"), CutoffPolicyField::MaxClaimedToons);
  EXPECT_EQ(CutoffPolicy::deserialize_field("max_claimed_toons"), CutoffPolicyField::Unknown);
  EXPECT_EQ(CutoffPolicy::deserialize_field("WindowSize"), CutoffPolicyField::Unknown);
}

// Without a usable version, the result is a digest of the judging fields. The rate and window size
// do not change it, but the order of allowed game types does. A version is trimmed first, and one
// that is blank after trimming falls back to the digest.
TEST(CutoffPolicyDecisionVersion, VersionOrDigestOfTheJudgingFields) {
  CutoffPolicy p = CutoffPolicy::default_policy();
  EXPECT_EQ(CutoffPolicy::decision_version(p), "h:e5ad623de373375d");
  CutoffPolicy rate = p;
  rate.uploadRatePerMinute = 7;
  rate.windowSize = 99;
  EXPECT_EQ(CutoffPolicy::decision_version(rate), "h:e5ad623de373375d");
  CutoffPolicy order = p;
  std::swap(order.allowedGameTypes[0], order.allowedGameTypes[1]);
  EXPECT_NE(CutoffPolicy::decision_version(order), "h:e5ad623de373375d");
  p.version = "  rev-7 ";
  EXPECT_EQ(CutoffPolicy::decision_version(p), "rev-7");
  p.version = "   ";
  EXPECT_EQ(CutoffPolicy::decision_version(p), "h:e5ad623de373375d");
}

// The decision version is stored with every skip its policy causes: a long
// version name stands as a digest of fixed length that still tells two names
// apart, and a short one is kept as it is.
TEST(CutoffPolicyDecisionVersion, AVersionPastTheLimitIsKeptAsTheDigestOfItsTrimmedText) {
  auto version_of = [](std::string version) {
    CutoffPolicy p = CutoffPolicy::default_policy();
    p.version = std::move(version);
    return CutoffPolicy::decision_version(p);
  };
  std::string accented;
  // 128 copies of a two-byte character make 256 bytes but 128 characters, so the limit counts
  // characters, not bytes.
  for (int i = 0; i < 128; ++i) accented += "\u00e9";
  const std::string million(1'000'000, 'v');
  struct Case {
    std::string name;
    std::string version;
    std::string expected;
  };
  // Trimming happens before the length check, so 129 characters with blanks around them give the
  // same digest as without the blanks.
  const std::vector<Case> cases = {
      {"128 characters", std::string(128, 'a'), std::string(128, 'a')},
      {"128 characters of two bytes each", " " + accented + " ", accented},
      {"129 characters", std::string(129, 'a'),
       "sha256:c12cb024a2e5551cca0e08fce8f1c5e314555cc3fef6329ee994a3db752166ae"},
      {"129 characters with blanks around", "  " + std::string(129, 'a') + "\t",
       "sha256:c12cb024a2e5551cca0e08fce8f1c5e314555cc3fef6329ee994a3db752166ae"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_of(c.version), c.expected);
  }
  // A million-character version still yields a result of fixed length: the sha256: prefix plus 64
  // hex digits. Changing the last character changes the result, while surrounding whitespace does
  // not.
  const std::string long_x = version_of(million + "x");
  EXPECT_TRUE(long_x.starts_with("sha256:"));
  EXPECT_EQ(long_x.size(), 7u + 64u);
  EXPECT_NE(long_x, version_of(million + "y"));
  EXPECT_EQ(long_x, version_of(" " + million + "x\n"));
}

TEST(SkipReasonFromServerCode, TrimsThenMatchesExactly) {
  // Codes are trimmed and then matched by exact case. An unmatched code, a lower-case one,
  // OLD_PATCH and a missing code all give ServerSkipped.
  EXPECT_EQ(skip_reason_from_server_code(" TOO_LARGE "), SkipReason::TooLarge);
  EXPECT_EQ(skip_reason_from_server_code("too_large"), SkipReason::ServerSkipped);
  EXPECT_EQ(skip_reason_from_server_code("OLD_PATCH"), SkipReason::ServerSkipped);
  EXPECT_EQ(skip_reason_from_server_code(std::nullopt), SkipReason::ServerSkipped);
  EXPECT_EQ(skip_reason_from_server_code("BRAWL"), SkipReason::Brawl);
}

TEST(PatchReply, WrapperRules) {
  using tarvex_api::read_patch_response;
  struct Case {
    std::string body;
    bool ok;
    bool has_policy;
  };
  // A wrapper object with a cutoffPolicy field, or an array whose first element is the policy,
  // carries a policy. A bare policy, an empty object or array, or a null field reads as success
  // without one. Empty or blank bodies, trailing text, a repeated cutoffPolicy, two nulls and an
  // incomplete policy inside the wrapper all fail.
  const std::vector<Case> cases = {
      {object(), true, false},  // a bare policy is not the wrapper
      {"{}", true, false},
      {R"({"cutoffPolicy":null})", true, false},
      {"[]", true, false},
      {"{\"cutoffPolicy\":" + object() + ",\"other\":[1]}", true, true},
      {"[" + object() + "]", true, true},
      {"null", false, false},
      {"", false, false},
      {"  \n ", false, false},
      {"{\"cutoffPolicy\":" + object() + ",\"cutoffPolicy\":null}", false, false},
      {"{} x", false, false},
      {"[null,null]", false, false},
      {R"({"cutoffPolicy":{"windowSize":1}})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The outer has_value tells whether the read succeeded, and the inner one whether a policy
    // came with it.
    auto r = read_patch_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->has_value(), c.has_policy);
    }
  }
}

}  // namespace
}  // namespace tarvex
