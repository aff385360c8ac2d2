/*
 * Tests the application's start-up helpers: the display variables set before any window exists,
 * the built configuration, where the ledger and token files go for each mix of dry run and origin,
 * when a start-up scan is allowed, and how the legacy history store is removed. Most tests call
 * one helper and compare its result with a table of expected values. The environment test forks so
 * the variables it changes never reach the test process, and the file test works in its own
 * temporary folder.
 */
#include "app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

// Builds an empty folder named after this process and the given name under the system temporary
// folder, deleting anything an earlier run with the same pid left there.
fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("tarvex-app-test-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(DisplayEnvironment, SetsOnlyWhatIsAbsent) {
  // Runs in a child so the test process keeps its own environment.
  for (int variant = 0; variant < 2; ++variant) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child first clears all three variables so the inherited environment cannot sway the
    // result. Variant 1 then presets two of them, one to an empty string, to show that a variable
    // that is present but empty counts as set and is kept.
    if (pid == 0) {
      unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
      unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
      unsetenv("GDK_BACKEND");
      if (variant == 1) {
        setenv("GDK_BACKEND", "wayland", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "", 1);
      }
      prepare_display_environment();
      // An unset variable reads as the text "<unset>", so it can never equal an expected empty
      // value.
      auto is = [](const char* n, const char* v) { return std::string(std::getenv(n) ? std::getenv(n) : "<unset>") == v; };
      bool ok = variant == 0 ? is("WEBKIT_DISABLE_DMABUF_RENDERER", "1") && is("WEBKIT_DISABLE_COMPOSITING_MODE", "1") &&
                                   is("GDK_BACKEND", "x11,wayland")
                             : is("WEBKIT_DISABLE_DMABUF_RENDERER", "1") && is("WEBKIT_DISABLE_COMPOSITING_MODE", "") &&
                                   is("GDK_BACKEND", "wayland");
      // _exit skips atexit handlers and gtest teardown in the child, so the verdict reaches the
      // parent only through the exit code.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Both checks are needed: a child that crashed did not exit normally, and its status code
    // means nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "variant " << variant;
  }
}

TEST(ConfigThread, BuildsTheConfiguration) {
  AppConfig c = build_config_on_large_stack();
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "TARVEX Replay Uploader");
  EXPECT_EQ(c.identifier, "com.tarvex.uploader");
  EXPECT_EQ(c.version, "0.6.1");
  // The policy is checked only by its opening text and the key only by its length.
  EXPECT_EQ(c.content_security_policy.rfind("default-src 'self'; script-src 'self'; ", 0), 0u);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
}

TEST(StoragePlan, ByDryRunAndOrigin) {
  struct Case {
    const char* what;
    bool dry_run;
    std::optional<std::string> slug;
    std::optional<fs::path> ledger;
    std::optional<fs::path> token;
    bool import;
  };
  const fs::path d = "/data/com.tarvex.uploader";
  // Production keeps the plain ledger name, has no separate token file, and is the only row that
  // imports legacy history. A slug goes into both file names. Dry run never gets a ledger file,
  // but it still gets a slugged token file when an origin is set.
  const Case cases[] = {
      {"production", false, std::nullopt, d / "ledger.sqlite3", std::nullopt, true},
      {"custom origin", false, "127_0_0_1_8080", d / "ledger.127_0_0_1_8080.sqlite3", d / "token.127_0_0_1_8080",
       false},
      {"dry run", true, std::nullopt, std::nullopt, std::nullopt, false},
      {"dry run, custom origin", true, "dev", std::nullopt, d / "token.dev", false},
  };
  for (const auto& c : cases) {
    StoragePlan p = plan_storage(d, c.dry_run, c.slug);
    EXPECT_EQ(p.ledger_file, c.ledger) << c.what;
    EXPECT_EQ(p.token_file, c.token) << c.what;
    EXPECT_EQ(p.import_legacy_history, c.import) << c.what;
  }
}

TEST(StartupScan, AllowedByOriginAndSwitch) {
  const std::optional<std::string> custom = "dev";
  struct Case {
    std::optional<std::string> slug;
    const char* env;
    bool allowed;
  };
  // With no custom origin the scan is allowed whatever the switch says, even "0". With one, only
  // the values marked true allow it, after blanks and tabs around them are trimmed. Matching is
  // case sensitive, so "TRUE" and "on" are refused, and so is an empty value.
  const Case cases[] = {
      {std::nullopt, nullptr, true},  {std::nullopt, "0", true}, {custom, nullptr, false},
      {custom, " true\t", true},      {custom, "1", true},       {custom, "yes", true},
      {custom, "TRUE", false},        {custom, "on", false},     {custom, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup_scan_allowed(c.slug, c.env), c.allowed) << (c.env ? c.env : "<unset>");
}

TEST(RemoveLegacyHistoryStore, OnlyARegularFile) {
  fs::path dir = fresh_dir("remove");
  fs::path file = dir / "history.json";
  { std::ofstream(file) << "{}"; }
  remove_legacy_history_store(file);
  EXPECT_FALSE(fs::exists(file));

  fs::path target = dir / "elsewhere.json";
  { std::ofstream(target) << "{}"; }
  // A link at the store's path stays in place and its target is left alone, so removal does not
  // follow a link.
  fs::create_symlink(target, file);
  remove_legacy_history_store(file);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(fs::exists(target));
  fs::remove(file);

  // A folder at that path is also kept, because only a regular file is removed.
  fs::create_directory(file);
  remove_legacy_history_store(file);
  EXPECT_TRUE(fs::is_directory(file));
  remove_legacy_history_store(dir / "missing.json");  // nothing to do, no failure
  fs::remove_all(dir);
}
