// The periodic update check of the real program against a manifest served on
// loopback through the test-only endpoint setting.

#include <gtest/gtest.h>

#include "app_config.h"
#include "common/fake_service.h"
#include "e2e/program.h"

namespace tarvex::e2e {
namespace {

using testing::FakeService;
using testing::Reply;

std::string replaced(std::string text, std::string_view name, std::string_view value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

struct ManifestCase {
  const char* name;
  const char* manifest_version;
  bool custom_origin;
  // The final update status as the page receives it (a prefix of it for the
  // error, whose tail is the resolver's text).
  std::string expected;
};

TEST(Updater, ChecksTheManifestTenSecondsAfterStartAndReportsWhatItFound) {
  const std::vector<ManifestCase> cases = {
      {"newer", "v99.0.0", true, R"({"status":"available","version":"99.0.0","url":"PAGE"})"},
      {"older", "0.0.1", true, R"({"status":"up-to-date","current":"VERSION"})"},
      {"same", "VERSION", true, R"({"status":"up-to-date","current":"VERSION"})"},
      // A production run never takes a manifest address from the
      // environment: it asks the build's endpoints (unreachable here).
      {"production origin", "v99.0.0", false,
       R"({"status":"error","message":"Network error checking updates (SECOND): )"},
  };
  // Every case runs its own instance at once: each waits out the same 10 s.
  struct Run {
    std::unique_ptr<FakeService> service = std::make_unique<FakeService>();
    test_support::TempDir home{"tarvex-e2e-home"};
    std::unique_ptr<Program> program;
  };
  std::vector<Run> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& r = runs[i];
    r.service->always("/latest.json", Reply{200, fmt::format(R"({{"version":"{}"}})",
                                                             replaced(cases[i].manifest_version, "VERSION", APP_VERSION))});
    std::map<std::string, std::optional<std::string>> env{
        {"TARVEX_UPDATE_ENDPOINTS", r.service->origin() + "/latest.json"}};
    if (cases[i].custom_origin) env["TARVEX_API_BASE_URL"] = r.service->origin();
    r.program = std::make_unique<Program>(r.home.path(), env, r.home.path() / "program.out");
    ASSERT_TRUE(r.program->started());
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& r = runs[i];
    auto& p = *r.program;
    std::string expected = replaced(replaced(replaced(cases[i].expected, "PAGE", TARVEX_UPDATE_DOWNLOAD_PAGE),
                                             "VERSION", APP_VERSION),
                                    "SECOND", TARVEX_UPDATE_ENDPOINT_SECONDARY);

    auto final_status = [&]() -> std::optional<std::string> {
      auto s = p.events("update-status");
      if (s.empty() || json::write(s.back()) == R"({"status":"checking"})") return std::nullopt;
      return json::write(s.back());
    };
    ASSERT_TRUE(wait_until(40s, [&] { return final_status().has_value(); })) << p.diagnostics();
    const auto waited = std::chrono::steady_clock::now() - p.start_time();
    // Not before the first 10 s (the poll only sees it later).
    EXPECT_GE(waited, 10s);
    std::printf("%s: update status %lld ms after start (polled)\n", cases[i].name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    auto statuses = p.events("update-status");
    ASSERT_EQ(statuses.size(), 2u) << p.diagnostics();
    EXPECT_EQ(json::write(statuses[0]), R"({"status":"checking"})");
    if (cases[i].custom_origin) {
      EXPECT_EQ(*final_status(), expected);
      auto requests = r.service->requests("/latest.json");
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "GET");
    } else {
      EXPECT_TRUE(final_status()->starts_with(expected)) << *final_status();
      EXPECT_EQ(r.service->count(), 0u);
    }
  }
  for (auto& r : runs) EXPECT_TRUE(r.program->close());
}

}  // namespace
}  // namespace tarvex::e2e
