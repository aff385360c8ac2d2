// The new-install notice of the home screen in the real window: the page
// remembers which install the user dismissed it for, and that memory must
// outlive the program, not only the screen.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

inline constexpr std::string_view kNotice = "New uploader install — replays saved & pending verification";
inline constexpr std::string_view kHomeScreen = "Replay Queue";
// Where the window draws the notice's dismiss button at its default size
// (960 x 680): the right end of the banner right below the one row of slim
// statistics cards that a window of this height shows.
inline constexpr int kDismissX = 908;
inline constexpr int kDismissY = 218;
// The sidebar's entries for the home screen and the settings.
inline constexpr int kSidebarX = 90;
inline constexpr int kReplaysY = 114;
inline constexpr int kSettingsY = 190;
inline constexpr std::string_view kNewStanding = "New · Verifying";

// The page's visible text, selected and copied as a user would: a click on a
// blank spot of the sidebar gives the page the focus, the clipboard is
// emptied first so that the copy shows when it has come (a page always has
// text; a loaded machine may take a while to hand it over).
std::string page_text(const std::string& window) {
  (void)std::system(fmt::format("xdotool mousemove --window {} 100 400 click 1 >/dev/null 2>&1", window).c_str());
  (void)std::system("xclip -selection clipboard -i </dev/null >/dev/null 2>&1");
  (void)std::system("xdotool key --clearmodifiers ctrl+a ctrl+c >/dev/null 2>&1");
  std::string text;
  wait_until(10s, [&] { return !(text = command_output("xclip -selection clipboard -o 2>/dev/null")).empty(); });
  return text;
}

bool shows(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

void click(const std::string& window, int x, int y) {
  (void)std::system(fmt::format("xdotool mousemove --window {} {} {} click 1 >/dev/null 2>&1", window, x, y).c_str());
}

TEST(NewInstallNotice, StaysDismissedAfterARestart) {
  test_support::TempDir home{"tarvex-e2e-home"};
  testing::FakeService service;
  script_open_service(service);
  // A fresh install still being verified, with uploads the service already took.
  service.always(kAccount,
                 testing::Reply{200, R"({"paired":false,"install":{"id":"install-e2e-1","standing":"new","acceptedUploads":3}})"});
  // Registered before: without a token the program asks for no account status at all.
  const fs::path data = home.path() / ".local/share/com.tarvex.uploader";
  fs::create_directories(data);
  std::ofstream(data / ("token." + origin_slug(service.origin()))) << "e2e-token";
  const std::map<std::string, std::optional<std::string>> env{{"TARVEX_API_BASE_URL", service.origin()}};

  std::string text;
  {
    Program first(home.path(), env, home.path() / "first.out");
    ASSERT_TRUE(first.started());
    std::string window;
    ASSERT_TRUE(wait_until(20s, [&] { return !(window = first.window()).empty(); })) << first.diagnostics();
    ASSERT_TRUE(wait_until(15s, [&] { return shows(text = page_text(window), kNotice); }))
        << "page text: " << text << first.diagnostics();

    EXPECT_TRUE(first.screenshot("notice-shown"));
    click(window, kDismissX, kDismissY);
    ASSERT_TRUE(wait_until(5s, [&] {
      text = page_text(window);
      return !shows(text, kNotice) && shows(text, kHomeScreen);
    })) << "after the dismiss click: " << text << first.diagnostics();
    ASSERT_TRUE(first.close());
  }

  const std::size_t asked_before = service.count(kAccount);
  Program second(home.path(), env, home.path() / "second.out");
  ASSERT_TRUE(second.started());
  std::string window;
  ASSERT_TRUE(wait_until(20s, [&] { return !(window = second.window()).empty(); })) << second.diagnostics();
  // The page has the same standing again: only what it remembered keeps the notice away.
  ASSERT_TRUE(wait_until(15s, [&] {
    return service.count(kAccount) > asked_before && second.log_has("Command get_account_status resolved");
  })) << second.diagnostics();
  ASSERT_TRUE(wait_until(10s, [&] { return shows(text = page_text(window), kHomeScreen); }))
      << "page text: " << text << second.diagnostics();
  // Watched for a while: a notice drawn once the status arrived would show here.
  const bool came_back = wait_until(2s, [&] { return shows(text = page_text(window), kNotice); });
  EXPECT_FALSE(came_back) << "page text: " << text;
  EXPECT_TRUE(shows(text, kHomeScreen)) << "page text: " << text;

  // Settings shows the install as new, so the page did know the standing;
  // and the home screen, drawn afresh, still keeps the notice away.
  click(window, kSidebarX, kSettingsY);
  EXPECT_TRUE(wait_until(5s, [&] { return shows(text = page_text(window), kNewStanding); })) << "page text: " << text;
  click(window, kSidebarX, kReplaysY);
  EXPECT_TRUE(wait_until(5s, [&] { return shows(text = page_text(window), kHomeScreen); })) << "page text: " << text;
  EXPECT_FALSE(shows(text, kNotice)) << "page text: " << text;
  EXPECT_TRUE(second.close());
}

}  // namespace
}  // namespace tarvex::e2e
