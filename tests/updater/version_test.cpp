// Version texts and the manifest's verdict, without a network.

#include <gtest/gtest.h>

#include "updater/check.h"

namespace tarvex::updater {
namespace {

TEST(NormalizeVersion, ReadsCoreAndPreReleaseOrNothing) {
  struct Case {
    const char* text;
    std::optional<ParsedVersion> expected;
  };
  // Surrounding spaces and one 'v' or 'V' are dropped, build metadata after '+' is discarded, and
  // the pre-release is everything after the first '-', so "alpha-2" stays whole. An empty
  // pre-release becomes none. The largest 64-bit value parses, and one more is rejected as
  // overflow. Empty segments, signs, letters in the core, a doubled prefix and a missing core all
  // give nullopt.
  const Case cases[] = {
      {"1.2.3", ParsedVersion{{1, 2, 3}, std::nullopt}},
      {"  v0.7.0 ", ParsedVersion{{0, 7, 0}, std::nullopt}},
      {"V2", ParsedVersion{{2}, std::nullopt}},
      {"0.7.0+build.5", ParsedVersion{{0, 7, 0}, std::nullopt}},
      {"1.0.0-rc.1+meta", ParsedVersion{{1, 0, 0}, "rc.1"}},
      {"1.0.0-alpha-2", ParsedVersion{{1, 0, 0}, "alpha-2"}},
      {"1.0.0-", ParsedVersion{{1, 0, 0}, std::nullopt}},
      {"18446744073709551615", ParsedVersion{{18446744073709551615ull}, std::nullopt}},
      {"18446744073709551616", std::nullopt},
      {"latest", std::nullopt},
      {"1..2", std::nullopt},
      {"1.-2", std::nullopt},
      {"vv1", std::nullopt},
      {"", std::nullopt},
      {"-rc.1", std::nullopt},
      {"+build", std::nullopt},
      {"1.2.x", std::nullopt},
  };
  // The text is quoted in the message so that leading and trailing spaces are visible.
  for (const auto& c : cases) EXPECT_EQ(normalize_version(c.text), c.expected) << '"' << c.text << '"';
}

// Dereferences both parses, so call it only with texts that parse. Returns whether latest ranks
// above running.
bool newer(const char* latest, const char* running) {
  return compare_versions(*normalize_version(latest), *normalize_version(running));
}

TEST(CompareVersions, MissingPartsAreZeroAndReleasesBeatPreReleases) {
  struct Case {
    const char* latest;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"0.6.1.1", "0.6.1", true},  {"0.6", "0.6.1", false},      {"0.6.1.0", "0.6.1", false},
      {"1.0.0", "0.99.99", true},  {"0.10.0", "0.9.0", true},    {"0.6.1", "0.6.1", false},
      {"0.7.0-beta.1", "0.6.1", true}, {"0.6.1-rc.1", "0.6.1", false}, {"0.6.1", "0.6.1-rc.1", true},
      {"1.0.0-beta", "1.0.0-beta", false}, {"1.0.0-1", "1.0.0-a", false}, {"1.0.0-a", "1.0.0-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.latest, c.running), c.newer) << c.latest << " vs " << c.running;
}

TEST(CompareVersions, PreReleasesFollowTheirOrder) {
  // The list is strictly increasing. Numeric identifiers compare as numbers, so beta.2 < beta.11,
  // and a shorter identifier list ranks first, so alpha < alpha.1.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  // Checks every neighbouring pair both ways, which proves the order is strict and not merely
  // non-decreasing.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(newer(ordered[i + 1], ordered[i])) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_FALSE(newer(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
}

TEST(EvaluateManifest, ComparesWithTheRunningVersion) {
  const std::string page = "https://www.tarvex.example/upload";
  struct Case {
    const char* body;
    std::string expected;  // phase JSON, or "!" and the error text
  };
  // A reported version keeps its build suffix but loses the 'v' and the spaces. Any text that does
  // not parse reads as up to date. A one-element array is accepted in place of the object, and an
  // empty array is not. A version made only of spaces, a missing, duplicated or non-string field,
  // trailing text, or a body that is not JSON each give an error.
  const Case cases[] = {
      {R"({"version":"V0.7.0"})", R"({"status":"available","version":"0.7.0","url":")" + page + R"("})"},
      {R"({"version":" 0.6.1 "})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"0.6.1.1"})", R"({"status":"available","version":"0.6.1.1","url":")" + page + R"("})"},
      {R"({"version":"0.6"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"0.7.0-beta.1"})", R"({"status":"available","version":"0.7.0-beta.1","url":")" + page + R"("})"},
      {R"({"version":"0.6.1-rc.1"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"0.7.0+build.5"})", R"({"status":"available","version":"0.7.0+build.5","url":")" + page + R"("})"},
      {R"({"version":"0.6.1+build.5"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"latest"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"1..2"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"1.-2"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"18446744073709551616"})", R"({"status":"up-to-date","current":"0.6.1"})"},
      {R"({"version":"0.7.0","notes":"ignored"})", R"({"status":"available","version":"0.7.0","url":")" + page + R"("})"},
      {R"(["0.7.0"])", R"({"status":"available","version":"0.7.0","url":")" + page + R"("})"},
      {R"({"version":"   "})", "!Update manifest missing version"},
      {R"({"ver":"0.7.0"})", "!Invalid update manifest: missing field `version`"},
      {R"({"version":"0.7.0","version":"0.8.0"})", "!Invalid update manifest: duplicate field `version`"},
      {R"({"version":7})", "!Invalid update manifest: invalid type: integer `7`, expected a string"},
      {R"({"version":"0.7.0"} x)", "!Invalid update manifest: trailing characters"},
      {R"(<html>)", "!Invalid update manifest: expected value"},
      {R"([])", "!Invalid update manifest: invalid length 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The running version is 0.6.1 in every case.
    auto r = evaluate_manifest(c.body, "0.6.1", page);
    if (c.expected.starts_with('!')) {
      // The value is streamed only when the assertion fails, which is exactly when r holds a
      // phase.
      ASSERT_FALSE(r) << json::write(to_json(*r));
      EXPECT_TRUE(r.error().starts_with(c.expected.substr(1))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(json::write(to_json(*r)), c.expected);
    }
  }
}

TEST(EvaluateManifest, AnUnparsableRunningVersionReadsAsUpToDate) {
  // When the running version cannot be parsed, nothing is offered, and up_to_date carries the raw
  // running text.
  auto r = evaluate_manifest(R"({"version":"9.9.9"})", "dev-build", "https://p");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, UpdatePhase::up_to_date("dev-build"));
}

}  // namespace
}  // namespace tarvex::updater
