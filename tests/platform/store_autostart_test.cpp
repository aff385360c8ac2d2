/*
 * Tests the JSON settings Store and the XDG launch-at-login entry. Store::open hands out one
 * shared instance per normalised path from a process-wide cache, so TempDir calls forget_all on
 * entry and exit to keep tests from seeing each other's instances. set changes only memory, and
 * save replaces the file whole. The autostart tests cover Exec-line quoting, writing and removing
 * the .desktop entry, and finding the config home from the environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/autostart.h"
#include "platform/store.h"

namespace {

using namespace tarvex::platform;
namespace fs = std::filesystem;
namespace tj = tarvex::json;

// Reads the file in binary mode so the exact bytes written by save can be compared.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX suffix in place, which is why a writable string copy of the
    // template is passed.
    std::string tmpl = (fs::temp_directory_path() / "tarvex-platform-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    Store::forget_all();
  }
  ~TempDir() {
    // The cache is cleared before the directory goes, so no cached Store still refers to it. The
    // error_code overload keeps a failed removal from throwing inside a destructor.
    Store::forget_all();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Store, OneSharedInstancePerPath) {
  TempDir dir;
  auto a = Store::open(dir.path / "settings.json");
  // The "." segment is normalised away, so both opens yield the same instance and a set through
  // one is seen through the other.
  auto b = Store::open(dir.path / "." / "settings.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("cutoff_policy", tj::Value(1));
  EXPECT_EQ((*b)->get("cutoff_policy"), tj::Value(1));
  auto other = Store::open(dir.path / "history.json");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), a->get());
  EXPECT_FALSE(fs::exists(dir.path / "settings.json"));  // nothing written before save
}

TEST(Store, SaveReplacesTheFileWholeAndKeepsKeyOrder) {
  TempDir dir;
  // The nested folder does not exist yet, so save has to create it.
  const fs::path path = dir.path / "nested" / "settings.json";
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  (*store)->set("b", tj::Value(true));
  (*store)->set("a", tj::Value("x"));
  (*store)->set("b", tj::Value(false));
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(slurp(path), R"({"b":false,"a":"x"})");
  EXPECT_TRUE((*store)->erase("b"));
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(slurp(path), R"({"a":"x"})");
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

  // Dropping the cache makes the next open read the file from disk.
  Store::forget_all();
  auto again = Store::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("a"), tj::Value("x"));
}

// Before each case the cache is cleared and the file rewritten. Empty or whitespace-only files
// open as an empty store, and a key that appears twice is accepted.
TEST(Store, OpenFailuresNameTheFileAndAreRetried) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  struct Case {
    const char* content;
    const char* error_part;  // nullptr: opens
  } cases[] = {
      {"{\"a\":", "is not valid JSON: EOF while parsing a value at line 1 column 5"},
      {"[1,2]", "does not hold a JSON object"},
      {"", nullptr},
      {" \n", nullptr},
      {R"({"a":1,"a":2})", nullptr},
  };
  for (const auto& c : cases) {
    Store::forget_all();
    // std::ofstream truncates by default, so each case fully replaces the earlier content.
    std::ofstream(path, std::ios::binary) << c.content;
    auto store = Store::open(path);
    if (!c.error_part) {
      ASSERT_TRUE(store) << c.content << ": " << store.error();
      continue;
    }
    ASSERT_FALSE(store) << c.content;
    EXPECT_NE(store.error().find(path.string()), std::string::npos) << store.error();
    EXPECT_NE(store.error().find(c.error_part), std::string::npos) << store.error();
  }
  // A repeated key keeps its last value, once.
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(tj::write((*store)->snapshot()), R"({"a":2})");
  // Once the file is mended, the next open succeeds.
  Store::forget_all();
  std::ofstream(path, std::ios::binary) << "{\"a\":";
  // A failed open is not cached: once the file is mended, the next open succeeds without calling
  // forget_all.
  EXPECT_FALSE(Store::open(path));
  std::ofstream(path, std::ios::binary) << R"({"a":3})";
  EXPECT_TRUE(Store::open(path));
}

// Four threads each set their own key and save 25 times. Each save must leave a whole, parseable
// file, and a final save must match the in-memory snapshot exactly.
TEST(Store, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  auto store = *Store::open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < 25; ++i) {
        store->set("k" + std::to_string(t), tj::Value(i));
        ASSERT_TRUE(store->save());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto parsed = tj::parse(slurp(path));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(tj::write(*tj::parse(slurp(path))), tj::write(store->snapshot()));
}

// ---------------------------------------------------------------------------
// Launch at login
// ---------------------------------------------------------------------------

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/tarvex-uploader", "/usr/bin/tarvex-uploader"},
      {"/opt/My Apps/uploader", R"("/opt/My Apps/uploader")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%", "/opt/100%%"},
      {"--autostart", "--autostart"},
      {"", R"("")"},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
  };
  // A word with a blank or special character is wrapped in double quotes. Inside the quotes, the
  // backslash, double quote, $ and backtick are escaped, and the backslash is doubled again for
  // the entry's own escaping. A % becomes %%, an empty argument becomes "", and a tab becomes a
  // backslash and t.
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

TEST(Autostart, EntryLifecycle) {
  TempDir dir;
  // The last argument sets the config home, so the entry lands under the temp directory instead of
  // the user's real autostart folder.
  XdgAutostart entry("tarvex-replay-uploader", "TARVEX Replay Uploader", "/opt/Tarvex Uploader/tarvex-uploader",
                     {"--autostart"}, dir.path / "config");
  EXPECT_EQ(entry.entry_path(), dir.path / "config" / "autostart" / "tarvex-replay-uploader.desktop");
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable());  // nothing to remove is fine
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  std::string text = slurp(entry.entry_path());
  EXPECT_EQ(text.substr(0, 16), "[Desktop Entry]\n");
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The program path, which contains a blank, is quoted, and the plain argument follows unquoted.
  EXPECT_NE(text.find("\nExec=\"/opt/Tarvex Uploader/tarvex-uploader\" --autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(entry.enable());  // enabling twice rewrites the same entry
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_FALSE(fs::exists(entry.entry_path()));
}

TEST(Autostart, ConfigHomeFromTheEnvironment) {
  // setenv changes the environment for the whole test process, so HOME and XDG_CONFIG_HOME are
  // saved here and restored, or unset, at the end. EXPECT rather than ASSERT keeps that restore
  // reachable.
  std::optional<std::string> old_xdg, old_home;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg = v;
  if (const char* v = std::getenv("HOME")) old_home = v;
  ::setenv("HOME", "/home/player", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(xdg_config_home(), fs::path("/xdg/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // Only an absolute XDG_CONFIG_HOME is used. Relative and empty values fall back to HOME/.config.
  EXPECT_EQ(xdg_config_home(), fs::path("/home/player/.config"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(xdg_config_home(), fs::path("/home/player/.config"));
  XdgAutostart entry("e", "E", "/bin/e", {});
  EXPECT_EQ(entry.entry_path(), fs::path("/home/player/.config/autostart/e.desktop"));
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
