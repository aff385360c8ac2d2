/*
 * Exercises Autostart, which writes a desktop entry at a given path. Its Exec line quotes the
 * program path and adds --autostart. is_enabled reports whether that entry exists, and both enable
 * and disable succeed when repeated.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using tarvex::platform::Autostart;

TEST(Autostart, EnableWritesAnEntryThatStartsWithTheArgumentAndDisableRemovesIt) {
  // Using the process id keeps parallel runs apart, and remove_all clears leftovers so the first
  // is_enabled check starts from nothing.
  fs::path dir = fs::temp_directory_path() / ("tarvex-autostart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // The parent "autostart" folder does not exist yet, so enable has to create it.
  Autostart a(dir / "autostart" / "tarvex-uploader.desktop", "/opt/My Apps/tarvex-uploader", "TARVEX Replay Uploader");
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.is_enabled());
  std::stringstream text;
  text << std::ifstream(a.entry()).rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/My Apps/tarvex-uploader\" --autostart\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Name=TARVEX Replay Uploader\n"), std::string::npos);
  ASSERT_TRUE(a.enable());  // again: same entry, no failure
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable());  // nothing left to remove is fine
  fs::remove_all(dir);
}

TEST(Autostart, ExecQuotingKeepsSpecialCharactersLiteral) {
  // In the expected Exec text, a quote, dollar, backquote and backslash each gain a backslash, and
  // the percent sign is doubled.
  Autostart a("/x.desktop", "/home/u/a\"b$c`d\\e%f/app", "App");
  EXPECT_NE(a.desktop_entry_text().find(R"(Exec="/home/u/a\"b\$c\`d\\e%%f/app" --autostart)"), std::string::npos)
      << a.desktop_entry_text();
}
