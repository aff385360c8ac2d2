/*
 * Runs AuthState against the real secret store through secrets::lookup, store and remove. The
 * fixture probes the store first and skips when it is absent, or fails when TARVEX_REQUIRE_KEYRING
 * is 1. Otherwise it deletes the production entry and makes a fresh folder for each test. The
 * tests cover moving a clear-text token file into the store, the store winning over the file,
 * clearing both, a file-only state that leaves the store alone, and a custom origin with an entry
 * of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth.h"
#include "platform/secrets.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

bool keyring_required() {
  const char* v = std::getenv("TARVEX_REQUIRE_KEYRING");
  return v && std::string(v) == "1";
}

// Folds a lookup error and an absent entry into the same nullopt.
std::optional<std::string> stored() {
  auto v = secrets::lookup(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER);
  return v ? *v : std::nullopt;
}

// Sets mode 0644 after writing, so the file's mode does not depend on the umask.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), 0644);
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = secrets::lookup(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER);
    if (!probe) {
      if (keyring_required()) FAIL() << "secret store required but unavailable: " << probe.error();
      GTEST_SKIP() << "no secret store: " << probe.error();
    }
    ASSERT_TRUE(secrets::remove(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER));
    // The process id and the test name keep the folders of concurrent runs and of different tests
    // apart.
    dir = fs::temp_directory_path() / ("tarvex-keyring-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override {
    (void)secrets::remove(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER);
    // dir stays empty when SetUp skipped or failed before setting it.
    if (!dir.empty()) fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(KeyringTest, TokenMovesIntoTheStoreAndNoClearCopyStaysBehind) {
  spit(dir / "token", "older-file-token\n");
  auto auth = AuthState::new_with_secret_store(dir);
  EXPECT_EQ(auth->token(), "older-file-token");  // nothing in the store yet

  // The surrounding spaces and the newline are trimmed before storing, and the clear-text file is
  // deleted.
  auth->persist_token("  store-token \n");
  EXPECT_EQ(stored(), "store-token");
  EXPECT_FALSE(fs::exists(dir / "token"));

  auto next = AuthState::new_with_secret_store(dir);
  EXPECT_EQ(next->token(), "store-token");
}

TEST_F(KeyringTest, StoreWinsOverTheFileAndABlankEntryFallsBack) {
  spit(dir / "token", "file-token");
  ASSERT_TRUE(secrets::store(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER, "test", "store-token"));
  EXPECT_EQ(AuthState::new_with_secret_store(dir)->token(), "store-token");
  // A whitespace-only entry counts as no entry, so the file is read instead.
  ASSERT_TRUE(secrets::store(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER, "test", "  \n "));
  EXPECT_EQ(AuthState::new_with_secret_store(dir)->token(), "file-token");
}

TEST_F(KeyringTest, ClearingRemovesTheEntryAndTheFile) {
  auto auth = AuthState::new_with_secret_store(dir);
  auth->persist_token("tok");
  // The stray file is written after persisting, so clearing must remove a file it did not just
  // write.
  spit(dir / "token", "stray");
  auth->clear_token();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(fs::exists(dir / "token"));
  EXPECT_FALSE(AuthState::new_with_secret_store(dir)->token());
}

TEST_F(KeyringTest, FileOnlyStoreNeverTouchesTheStore) {
  ASSERT_TRUE(secrets::store(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER, "test", "production-token"));
  auto auth = AuthState::new_isolated(dir / "token.localhost_3000");
  // The store holds a production token, yet this state starts with no token.
  EXPECT_FALSE(auth->token());
  auth->persist_token("custom");
  auth->clear_token();
  EXPECT_EQ(stored(), "production-token");
}

// A custom origin keeps its token in the store too, under an entry of its
// own: no clear copy on disk, and the production entry is never read,
// replaced or removed.
TEST_F(KeyringTest, CustomOriginKeepsItsTokenInAnEntryOfItsOwn) {
  const std::string entry = "install-token.localhost_3000";
  // Removing the custom entry first keeps anything left from an earlier run out of the test.
  ASSERT_TRUE(secrets::remove(TOKEN_SECRET_SERVICE, entry));
  ASSERT_TRUE(secrets::store(TOKEN_SECRET_SERVICE, TOKEN_SECRET_USER, "test", "production-token"));
  const fs::path file = dir / "token.localhost_3000";
  spit(file, "older-custom-token");
  auto auth = AuthState::new_with_isolated_secret_store(file, "localhost_3000");
  EXPECT_EQ(auth->token(), "older-custom-token");  // its entry is empty yet: the file is read

  auth->persist_token("custom-token");
  auto custom = secrets::lookup(TOKEN_SECRET_SERVICE, entry);
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom, "custom-token");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stored(), "production-token");
  EXPECT_EQ(AuthState::new_with_isolated_secret_store(file, "localhost_3000")->token(), "custom-token");
  EXPECT_EQ(AuthState::new_with_secret_store(dir)->token(), "production-token");

  auth->clear_token();
  custom = secrets::lookup(TOKEN_SECRET_SERVICE, entry);
  ASSERT_TRUE(custom);
  // After clearing, the lookup still succeeds but finds no entry.
  EXPECT_FALSE(*custom);
  EXPECT_EQ(stored(), "production-token");
}

}  // namespace
}  // namespace tarvex
