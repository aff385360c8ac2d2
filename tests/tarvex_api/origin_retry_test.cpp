/*
 * Checks configuration read from the environment and several small protocol helpers. These cover
 * how TARVEX_API_BASE_URL becomes the base URL, the lobby scout URL and a per-origin slug, and the
 * TARVEX_DRY_RUN switch. They also cover the shared HTTP client, Retry-After parsing, upload
 * backoff bounds, status texts and body charset decoding. Each environment test holds its variable
 * in an EnvGuard and changes it between cases, calling the helpers again after each change, so the
 * helpers pass only if they read the variable on every call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "tarvex_api.h"
#include "common/test_support.h"

namespace tarvex::tarvex_api {
namespace {

using tarvex::test_support::EnvGuard;

// A custom origin's slug: its readable part, "_", then ten hex digits of a
// hash of the exact origin.
::testing::AssertionResult slug_reads(const std::optional<std::string>& slug, const std::string& readable) {
  // Returning an AssertionResult puts the offending slug into the failure message instead of a
  // bare false.
  if (!slug) return ::testing::AssertionFailure() << "no slug";
  const std::string prefix = readable + "_";
  // The slug must be the readable part, then "_", then exactly ten lowercase hex digits. For
  // "http_localhost_3000" that is a 20-character prefix plus 10.
  if (!slug->starts_with(prefix) || slug->size() != prefix.size() + 10 ||
      slug->find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
    return ::testing::AssertionFailure() << *slug << " is not " << prefix << " and ten hex digits";
  return ::testing::AssertionSuccess();
}

TEST(ServiceOrigin, BaseUrlAndSlugFollowTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
    // The readable part of the slug; none: no slug.
    std::optional<std::string> slug;
  };
  const std::string prod(production_origin());
  std::string upper_prod = prod;
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (auto& c : upper_prod) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare(production_origin_bare());
  // The production host under plain http, which must count as an origin of its own.
  std::string http_prod = "http://" + prod.substr(prod.find("://") + 3);
  const std::vector<Case> cases = {
      {std::nullopt, prod, std::nullopt},
      {"  http://localhost:3000///  ", "http://localhost:3000", "http_localhost_3000"},
      {"///", prod, std::nullopt},
      {"   ", prod, std::nullopt},
      {upper_prod + "/", upper_prod, std::nullopt},
      {bare, bare, std::nullopt},
      {http_prod, http_prod, std::nullopt},  // slug checked below: not production
      {"HTTP://LOCALHOST:8080", "HTTP://LOCALHOST:8080", "http_localhost_8080"},
      {"http://127.0.0.1:8787/api", "http://127.0.0.1:8787/api", "http_127_0_0_1_8787_api"},
      {"https://h\xC3\xA9st.example", "https://h\xC3\xA9st.example", "https_h_st_example"},
      // Nothing readable past the scheme: still an origin of its own, never
      // the production install's files.
      {"http://...", "http://...", "http"},
      {"\xFF\xFE", prod, std::nullopt},  // not valid Unicode
  };
  EnvGuard env("TARVEX_API_BASE_URL");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) env.set(*c.value);
    else env.unset();
    EXPECT_EQ(api_base_url(), c.base);
    EXPECT_EQ(lobby_scout_url(), c.base + "/api/players/lobby-scout");
    // This slug's readable part depends on the production origin, so only its presence is checked.
    if (c.value == http_prod) {
      ASSERT_TRUE(custom_origin_slug().has_value());
      continue;
    }
    if (c.slug) EXPECT_TRUE(slug_reads(custom_origin_slug(), *c.slug));
    else EXPECT_EQ(custom_origin_slug(), std::nullopt);
  }
}

// Origins that read alike would otherwise share one token entry and one
// ledger, and a token issued over https would travel in clear to its http twin.
TEST(ServiceOrigin, OriginsThatReadAlikeGetSlugsOfTheirOwn) {
  // A missing slug turns into an empty string, so two origins that both lacked one would still
  // pass a same check.
  EnvGuard env("TARVEX_API_BASE_URL");
  auto slug_for = [&](const char* origin) {
    env.set(origin);
    return custom_origin_slug().value_or("");
  };
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  // "a-b", "a.b" and "a_b" all read as "a_b" once punctuation becomes underscores, so only the
  // hash tells them apart. The last pair differs only by trimming and trailing slashes, so it must
  // share one slug.
  const std::vector<Pair> pairs = {
      {"http://staging.example", "https://staging.example", false},
      {"https://a-b.example", "https://a.b.example", false},
      {"https://a-b.example", "https://a_b.example", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:80/80", false},
      {"http://127.0.0.1:8080", "  http://127.0.0.1:8080// ", true},
  };
  for (const auto& p : pairs) {
    const std::string a = slug_for(p.a);
    const std::string b = slug_for(p.b);
    if (p.same) EXPECT_EQ(a, b) << p.a << " | " << p.b;
    else EXPECT_NE(a, b) << p.a << " | " << p.b;
  }
}

// Even hosts made of underscores, a space with a query, or a single non-ASCII character must give
// a non-empty slug of lowercase letters, digits and inner underscores only.
TEST(ServiceOrigin, SlugsAreFileNameSafe) {
  EnvGuard env("TARVEX_API_BASE_URL");
  for (const char* v : {"https://_weird_:99/", "http://a b/c?d=e", "https://\xE2\x98\x83.example"}) {
    env.set(v);
    auto slug = custom_origin_slug();
    ASSERT_TRUE(slug) << v;
    EXPECT_FALSE(slug->empty());
    EXPECT_NE(slug->front(), '_');
    EXPECT_NE(slug->back(), '_');
    EXPECT_EQ(slug->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << *slug;
  }
}

// The value is trimmed and compared without regard to case against 1, yes, on and true. Every
// other text means off, the empty one and "enabled" included, and so does an unset variable.
TEST(DryRunSwitch, AcceptsTheFourWordsInAnyCase) {
  EnvGuard env("TARVEX_DRY_RUN");
  env.unset();
  EXPECT_FALSE(dry_run_enabled());
  for (const char* on : {"1", "yes", "on", "true", "  TRUE  ", "Yes"}) {
    env.set(on);
    EXPECT_TRUE(dry_run_enabled()) << on;
  }
  for (const char* off : {"", "0", "2", "no", "off", "false", "enabled"}) {
    env.set(off);
    EXPECT_FALSE(dry_run_enabled()) << off;
  }
}

// Eight threads make the first call at once; all must get the same client object, so it is
// constructed once however the calls race.
TEST(HttpClient, ConcurrentFirstCallersShareOneClient) {
  std::vector<std::thread> threads;
  std::vector<const http::Client*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = http_client().get(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(http_client()->settings().user_agent, "tarvex-uploader/0.6.1");
}

// Numeric seconds and the fallback are both clamped to 1..300. A value that is unreadable, holds a
// control byte or overflows 64 bits uses the fallback. A date gives whole seconds from now,
// truncated: 12:00:11 is 10.5 s ahead and gives 10, and 12:00:01 gives 0, raised to 1. "14 Mar
// 2030 14:01:00 +0200" is 12:01:00 UTC, 59.5 s ahead, so 59. A weekday that disagrees with its
// date makes the value unreadable.
TEST(RetryAfter, ReadsSecondsAndDates) {
  using namespace std::chrono;
  // A fixed instant with half a second past the full second.
  const system_clock::time_point now = sys_days{year{2030} / 3 / 14} + hours(12) + milliseconds(500);
  struct Case {
    std::optional<std::string> value;
    std::uint64_t fallback;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"120", 30, 120},
      {"0", 30, 1},
      {"100000", 30, 300},
      {"1234567890123456789012345", 30, 30},  // does not fit 64 bits
      {std::nullopt, 30, 30},
      {std::nullopt, 0, 1},
      {std::nullopt, 900, 300},
      {"  45  ", 30, 45},
      {"", 15, 15},
      {"12\x01", 30, 30},  // a control byte
      {"soon", 30, 30},
      {"Thu, 14 Mar 2030 12:00:11 GMT", 30, 10},  // 10.5 s ahead, truncated
      {"Thu, 14 Mar 2030 11:00:00 GMT", 30, 1},   // in the past
      {"Thu, 14 Mar 2030 12:00:01 GMT", 30, 1},   // 0.5 s ahead: below 2
      {"Fri, 15 Mar 2030 12:00:00 UTC", 30, 300},  // " UTC" read as GMT
      {"14 Mar 2030 14:01:00 +0200", 30, 59},
      {"Fri, 14 Mar 2030 12:00:11 GMT", 30, 30},  // wrong weekday
      // Dates the clock's nanoseconds cannot hold, and a year the calendar
      // type cannot hold: past or future all the same.
      {"14 Mar 1600 12:00:00 GMT", 30, 1},
      {"31 Dec 1677 23:59:59 GMT", 30, 1},
      {"31 Dec 2262 00:00:00 GMT", 30, 300},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 30, 300},
      {"01 Jan 28108570 00:00:00 GMT", 30, 300},
      {"Mon, 01 Jan 28108570 00:00:00 GMT", 30, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    // Content-Type comes first and Retry-After is added in lower case, so the lookup must skip
    // other headers and match names regardless of case.
    http::Headers h;
    h.emplace_back("Content-Type", "text/plain");
    if (c.value) h.emplace_back("retry-after", *c.value);
    EXPECT_EQ(retry_after_secs(h, c.fallback, now), c.expected);
  }
}

// Uses the overload without an explicit now; with a seconds value the current time plays no part
// in the result.
TEST(RetryAfter, OnlyTheFirstHeaderCounts) {
  http::Headers h{{"Retry-After", "7"}, {"Retry-After", "9"}};
  EXPECT_EQ(retry_after_secs(h, 30), 7u);
}

// Attempt 1 must fall in 2000..2500 and attempt 2 in 4000..5000, which is a doubling base plus up
// to a quarter of it. The 200 rounds sample the random jitter.
TEST(UploadBackoff, StaysWithinBaseAndJitter) {
  for (int i = 0; i < 200; ++i) {
    auto first = upload_backoff(1).count();
    auto second = upload_backoff(2).count();
    EXPECT_GE(first, 2000);
    EXPECT_LE(first, 2500);
    EXPECT_GE(second, 4000);
    EXPECT_LE(second, 5000);
  }
}

// Codes with no known phrase get "<unknown status code>", whether or not their class is known. An
// error's text names its kind and URL and leaves out the detail "Connection refused".
TEST(HttpTexts, StatusTextsAndReasonPhrases) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(309), "309 <unknown status code>");
  http::Error e{http::ErrorKind::Request, "http://127.0.0.1:1/api/patch", "Connection refused", false};
  EXPECT_EQ(e.to_string(), "error sending request for url (http://127.0.0.1:1/api/patch)");
  EXPECT_EQ((http::Error{http::ErrorKind::Builder, std::nullopt, "", false}).to_string(), "builder error");
}

TEST(HttpTexts, BodiesDecodeByTheirCharset) {
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  // Without a charset the body is read as UTF-8, and a declared Latin-1 or windows-1252 charset is
  // recoded to UTF-8. A JSON type or an unknown charset falls back to UTF-8 with bad bytes
  // replaced by the replacement character. A byte order mark overrides whatever the header says,
  // including a UTF-16 little-endian mark. The length-taking string constructor is needed because
  // that last body holds NUL bytes.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},  // UTF-8 with the bad byte replaced
      {"caf\xE9", "text/plain; charset=no-such-set", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},  // the mark wins
      {std::string("\xFF\xFEo\0k\0", 6), std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    EXPECT_EQ(http::decode_body(c.bytes, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace tarvex::tarvex_api
