/*
 * Drives interpret_upload_response through a table of replies and checks the kind it picks; the
 * function takes only an HTTP status and a body text. For kinds other than Final, only the kind's
 * text is compared, and no answer may be present. For Final, the answer's status, server code and
 * fingerprint are compared, along with whether a cutoff policy rides along and the upgrade flag.
 * Two further tests check two things. A carried policy must hold the body's values. Every service
 * text must be cut to SERVICE_TEXT_MAX_CHARS characters, counted as characters rather than bytes.
 */
#include <gtest/gtest.h>

#include "tarvex_api.h"

namespace tarvex::tarvex_api {
namespace {

using K = UploadResponseKind::Kind;

// A complete cutoff policy object; with_policy embeds it so a case can tell whether the answer
// kept or dropped it.
constexpr const char* kPolicy =
    R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4","allowedMajorPatches":["2.57.0"]})";

// Takes an object with its closing brace left off and appends the policy and the brace. For
// example, with_policy(R"({"status":"queued")") yields {"status":"queued","cutoffPolicy":{...}}. A
// head that still had its brace would give unreadable JSON.
std::string with_policy(std::string head) { return head + R"(,"cutoffPolicy":)" + kPolicy + "}"; }

// One reply and its expected classification. Cases are aggregate-initialised by position, so most
// entries stop after text and rely on the defaults. An entry that sets a later field must spell
// out every field before it.
struct Case {
  const char* name;
  std::uint16_t status;
  std::string body;
  K kind;
  // For Final: the answer's status; otherwise the kind's text is `text`.
  std::optional<UploadStatus> final_status;
  std::string text;
  // nullopt here means the answer must carry no server code or fingerprint; it does not mean the
  // value is ignored.
  std::optional<std::string> server_code = std::nullopt;
  std::optional<std::string> fingerprint = std::nullopt;
  // Only whether the answer carries a cutoff policy; the policy's content is checked in
  // CarriedPolicyIsTheBodysPolicy.
  bool policy = false;
  bool upgrade = false;
};

// Text expected for a DAILY_QUOTA reply that has neither a message nor an error field.
const std::string kQuota = "Daily upload quota reached \xE2\x80\x94 remaining replays can be uploaded tomorrow";

std::vector<Case> cases() {
  using S = UploadStatus;
  // The expected fallback texts follow a pattern. A readable 2xx body that names a status, code or
  // true flag but no message yields "Processed replay". On a non-2xx status the same yields
  // "Error". On 2xx, an empty body, a body with no outcome, or one that cannot be read at all
  // yields queued("Queued for parsing"), whatever status it names. Unreadable covers bad syntax, a
  // repeated key, a null or wrongly typed field, a status in another letter case, or a partial
  // policy.
  return {
      // Patch and size codes come before every other rule.
      {"401 with UNSUPPORTED_PATCH", 401, R"({"code":"UNSUPPORTED_PATCH"})", K::Final,
       S::skipped(SkipReason::UnsupportedPatch), "", "UNSUPPORTED_PATCH"},
      {"413 with status unauthorized", 413, R"({"status":"unauthorized"})", K::Final, S::skipped(SkipReason::TooLarge),
       "", "TOO_LARGE"},
      {"UNSUPPORTED_PATCH keeps policy", 200, with_policy(R"({"code":"UNSUPPORTED_PATCH")"), K::Final,
       S::skipped(SkipReason::UnsupportedPatch), "", "UNSUPPORTED_PATCH", std::nullopt, true},
      // The message falls back on the HTTP status class.
      {"200 rate_limited", 200, R"({"status":"rate_limited"})", K::RateLimited, std::nullopt, "Processed replay"},
      {"500 rate_limited", 500, R"({"status":"rate_limited"})", K::RateLimited, std::nullopt, "Error"},
      {"302 queued flag", 302, R"({"queued":true})", K::Final, S::queued("Error"), ""},
      // Daily quota.
      {"quota default text", 429, R"({"code":"DAILY_QUOTA"})", K::DailyQuota, std::nullopt, kQuota},
      {"quota with message", 429, R"({"code":"DAILY_QUOTA","message":"come back later"})", K::DailyQuota,
       std::nullopt, "come back later"},
      {"quota with error only", 429, R"({"code":"DAILY_QUOTA","error":"e"})", K::DailyQuota, std::nullopt, "e"},
      {"403 beats quota", 403, R"({"code":"DAILY_QUOTA"})", K::Final, S::forbidden("Error"), ""},
      // Bodies that say nothing, or cannot be read, on 2xx.
      {"empty body", 200, "", K::Final, S::queued("Queued for parsing"), ""},
      {"empty object", 200, "{}", K::Final, S::queued("Queued for parsing"), ""},
      {"success false", 200, R"({"success":false})", K::Final, S::queued("Queued for parsing"), ""},
      {"201 success true", 201, R"({"success":true})", K::Final, S::queued("Processed replay"), ""},
      {"success null", 200, R"({"success":null,"status":"rejected"})", K::Final, S::queued("Queued for parsing"), ""},
      {"quotaResetAt number", 200, R"({"status":"rejected","quotaResetAt":5})", K::Final,
       S::queued("Queued for parsing"), ""},
      {"repeated key", 200, R"({"status":"rejected","status":"rejected"})", K::Final, S::queued("Queued for parsing"),
       ""},
      {"trailing text", 200, R"({"status":"rejected"} x)", K::Final, S::queued("Queued for parsing"), ""},
      {"array body", 200, R"(["rejected"])", K::Final, S::queued("Queued for parsing"), ""},
      {"unreadable policy", 200, R"({"status":"rejected","cutoffPolicy":{"windowSize":1}})", K::Final,
       S::queued("Queued for parsing"), ""},
      {"status case differs", 200, R"({"status":"Rejected"})", K::Final, S::queued("Queued for parsing"), ""},
      // A present message wins, even empty.
      {"empty message beats error", 200, R"({"status":"queued","message":"","error":"e"})", K::Final, S::queued(""),
       ""},
      // Status-only texts.
      {"500 html page", 500, "<html><body>oops</body></html>\n", K::RetryableError, std::nullopt,
       "<html><body>oops</body></html>\n"},
      {"500 empty", 500, "", K::RetryableError, std::nullopt, "HTTP 500"},
      {"404 blanks", 404, "   ", K::RetryableError, std::nullopt, "HTTP 404"},
      {"429 plain text", 429, "slow down", K::RateLimited, std::nullopt, "Rate limited (HTTP 429)"},
      {"502 blanks", 502, " \n ", K::ServiceUnavailable, std::nullopt, "Service unavailable (HTTP 502)"},
      {"503 text", 503, "maintenance", K::ServiceUnavailable, std::nullopt, "maintenance"},
      {"401 empty", 401, "", K::Unauthorized, std::nullopt, "Unauthorized uploader token"},
      {"403 text", 403, "nope", K::Final, S::forbidden("nope"), ""},
      {"413 empty", 413, "", K::Final, S::skipped(SkipReason::TooLarge), "", "TOO_LARGE"},
      {"426 empty", 426, "", K::Final, S::forbidden("Uploader upgrade required"), "", std::nullopt, std::nullopt,
       false, true},
      {"422 empty", 422, "", K::Final, S::rejected("Rejected (HTTP 422)"), ""},
      {"400 text", 400, "bad form", K::Final, S::rejected("bad form"), ""},
      {"200 QUEUE_UNAVAILABLE", 200, R"({"code":"QUEUE_UNAVAILABLE"})", K::ServiceUnavailable, std::nullopt,
       "Processed replay"},
      {"INVALID_TOKEN on 200", 200, R"({"code":"INVALID_TOKEN","message":"m"})", K::Unauthorized, std::nullopt, "m"},
      // Flags and statuses.
      {"duplicate before skipped", 200, R"({"isDuplicate":true,"skipped":true,"fingerprint":"f"})", K::Final,
       S::duplicate(), "", std::nullopt, "f"},
      {"skipped without code", 200, R"({"skipped":true})", K::Final, S::skipped(SkipReason::ServerSkipped), ""},
      {"skipped code trimmed for reason only", 200, R"({"status":"skipped","code":" NO_WINNER "})", K::Final,
       S::skipped(SkipReason::NoWinner), "", " NO_WINNER "},
      {"duplicate status keeps policy", 200, with_policy(R"({"status":"duplicate")"), K::Final, S::duplicate(), "",
       std::nullopt, std::nullopt, true},
      {"isDuplicate drops policy", 200, with_policy(R"({"isDuplicate":true)"), K::Final, S::duplicate(), ""},
      {"rejected drops policy", 200, with_policy(R"({"status":"rejected","message":"bad")"), K::Final,
       S::rejected("bad"), ""},
      {"queued keeps policy", 200, with_policy(R"({"status":"queued")"), K::Final, S::queued("Processed replay"), "",
       std::nullopt, std::nullopt, true},
      {"queued flag drops policy", 200, with_policy(R"({"queued":true)"), K::Final, S::queued("Processed replay"), ""},
      // Fingerprints.
      {"blank fingerprint", 200, R"({"status":"queued","fingerprint":"   "})", K::Final, S::queued("Processed replay"),
       ""},
      {"fingerprint trimmed", 200, R"({"status":"queued","fingerprint":"  ab-cd \t"})", K::Final,
       S::queued("Processed replay"), "", std::nullopt, "ab-cd"},
      {"banned drops fingerprint", 200, R"({"code":"INSTALL_BANNED","fingerprint":"f"})", K::Final,
       S::forbidden("Processed replay"), ""},
      {"too old keeps fingerprint", 200, R"({"code":"CLIENT_TOO_OLD","fingerprint":"f"})", K::Final,
       S::forbidden("Processed replay"), "", std::nullopt, "f", false, true},
      {"403 status forbidden drops fingerprint", 200, R"({"status":"forbidden","fingerprint":"f","error":"no"})",
       K::Final, S::forbidden("no"), ""},
  };
}

// The kind is checked with ASSERT_EQ, which returns from the whole test, so the first
// misclassified case hides every case after it; SCOPED_TRACE names which one it was.
TEST(InterpretUploadResponse, ClassifiesEveryReplyAsTheRulesSay) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    UploadResponseKind k = interpret_upload_response(c.status, c.body);
    ASSERT_EQ(k.kind, c.kind);
    if (c.kind != K::Final) {
      EXPECT_EQ(k.text, c.text);
      EXPECT_FALSE(k.answer.has_value());
      continue;
    }
    ASSERT_TRUE(k.answer.has_value());
    const UploadAnswer& a = *k.answer;
    // On a mismatch the actual status is printed as JSON, showing which variant and message it
    // holds.
    EXPECT_EQ(a.status, *c.final_status) << json::write(to_json(a.status));
    EXPECT_EQ(a.server_code, c.server_code);
    EXPECT_EQ(a.fingerprint, c.fingerprint);
    EXPECT_EQ(a.cutoff_policy.has_value(), c.policy);
    EXPECT_EQ(a.upgrade_required, c.upgrade);
    // The classification never sets a pause or the quota mark.
    EXPECT_FALSE(a.retry_after_secs.has_value());
    EXPECT_FALSE(a.daily_quota);
  }
}

TEST(InterpretUploadResponse, CarriedPolicyIsTheBodysPolicy) {
  auto k = interpret_upload_response(200, with_policy(R"({"status":"queued")"));
  // Both the answer and its policy are asserted first, since the lines below dereference both.
  ASSERT_TRUE(k.answer && k.answer->cutoff_policy);
  EXPECT_EQ(k.answer->cutoff_policy->windowSize, 10u);
  EXPECT_EQ(k.answer->cutoff_policy->allowedMajorPatches, std::vector<std::string>{"2.57.0"});
}

// What the service says is kept in the ledger, sent to the page with every
// history load and logged: each text of an answer is cut, whatever path of
// the classification it comes through.
TEST(InterpretUploadResponse, ServiceTextsAreCutToTwoThousandCharacters) {
  // 102,400 copies of one ASCII letter, so byte and character counts agree and the text is far
  // past the limit.
  const std::string long_text(100 * 1024, 'm');
  // Multi-byte characters are counted as characters and never split.
  const std::string accented = std::string(1998, 'e') + "\xC3\xA9\xC3\xA9\xC3\xA9";
  // A cut text keeps SERVICE_TEXT_MAX_CHARS - 1 characters and ends in U+2026, so its length is
  // exactly the limit.
  const std::string cut = std::string(SERVICE_TEXT_MAX_CHARS - 1, 'm') + "\u2026";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string text;  // of the answer's status, or of the kind
  };
  // The two accented cases trace the boundary. Taking 1998 + 4 bytes keeps two accented
  // characters, 2000 characters in all, and they pass unchanged. The full string has 2001, so 1999
  // are kept, the last a whole accented character, and the ellipsis follows without splitting a
  // byte pair.
  const std::vector<Case> cases = {
      {"queued message", 200, R"({"status":"queued","message":")" + long_text + R"("})", cut},
      {"plain error body", 500, long_text, cut},
      {"rejected body", 400, long_text, cut},
      {"rate limited", 429, R"({"status":"rate_limited","message":")" + long_text + R"("})", cut},
      {"two thousand characters stay whole", 200, R"({"status":"queued","message":")" + accented.substr(0, 1998 + 4) + R"("})",
       accented.substr(0, 1998 + 4)},
      {"one more is cut", 200, R"({"status":"queued","message":")" + accented + R"("})",
       std::string(1998, 'e') + "\xC3\xA9\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadResponseKind k = interpret_upload_response(c.status, c.body);
    // Final kinds carry their text in the answer's status message and other kinds in text, so one
    // expectation covers both paths.
    EXPECT_EQ(k.answer ? k.answer->status.message() : k.text, c.text);
  }
  // A skipped reply keeps its code and fingerprint, which lets this check that those two fields
  // are cut too, not only messages.
  auto coded = interpret_upload_response(
      200, R"({"status":"skipped","code":")" + long_text + R"(","fingerprint":")" + long_text + R"("})");
  ASSERT_TRUE(coded.answer);
  EXPECT_EQ(coded.answer->server_code, cut);
  EXPECT_EQ(coded.answer->fingerprint, cut);
}

}  // namespace
}  // namespace tarvex::tarvex_api
