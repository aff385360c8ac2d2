/*
 * Tests the shell platform layer: the one-shot Reply wrapper, event-name and app-URL checks, the
 * per-type StateRegistry, the XDG data directory, the per-user private temp directory and MIME
 * lookup. Each Reply test sends outcomes through capturing, which appends them to a shared
 * Captured, so the number of deliveries can be counted after the Reply and its copies are gone.
 * The temp-directory tests build a fresh root under the system temp directory and remove it when
 * they finish.
 */
#include "platform/shell.h"
#include "common/test_support.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarvex::platform;

namespace {

// Holds every outcome a Reply delivers. It is owned through shared_ptr so it outlives the Reply,
// which matters when delivery happens in the destructor.
struct Captured {
  std::vector<std::expected<std::string, std::string>> outcomes;
};

// The callback captures the shared Captured by value, so every copy of the Reply appends to the
// same vector.
Reply capturing(std::shared_ptr<Captured> c) {
  return Reply([c](std::expected<std::string, std::string> o) { c->outcomes.push_back(std::move(o)); });
}

using ScopedEnv = tarvex::test_support::EnvGuard;

// The pid in the name keeps parallel test processes apart. Leftovers from an earlier run are
// removed first, so each test starts from an empty root.
fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / fmt::format("tarvex-shell-test-{}-{}", getpid(), name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(Reply, AnswersExactlyOnceWhateverComesLater) {
  auto c = std::make_shared<Captured>();
  {
    Reply r = capturing(c);
    // The copy shares its answered state with r, so resolving through the copy turns the later
    // reject on r into a no-op.
    Reply copy = r;
    tarvex::json::Object o;
    o.emplace_back("b", tarvex::json::Value(1));
    o.emplace_back("a", tarvex::json::Value("x"));
    copy.resolve(tarvex::json::Value(std::move(o)));
    r.reject("too late");
    EXPECT_TRUE(r.answered());
  }
  // A single outcome after scope exit shows that neither the late reject nor the two destructors
  // delivered again.
  ASSERT_EQ(c->outcomes.size(), 1u);
  // Field order survives as written.
  EXPECT_EQ(c->outcomes[0].value(), R"({"b":1,"a":"x"})");
}

TEST(Reply, DroppedUnansweredRejectsInsteadOfHanging) {
  auto c = std::make_shared<Captured>();
  { Reply r = capturing(c); }
  ASSERT_EQ(c->outcomes.size(), 1u);
  EXPECT_EQ(c->outcomes[0].error(), UNANSWERED_COMMAND_TEXT);
}

TEST(Reply, ConcurrentAnswersDeliverOne) {
  auto c = std::make_shared<Captured>();
  std::mutex m;
  Reply r([&](std::expected<std::string, std::string> o) {
    std::lock_guard lock(m);
    c->outcomes.push_back(std::move(o));
  });
  std::vector<std::thread> threads;
  // Each thread captures its own copy of r and races to reject with a distinct message. Only one
  // of them may reach the callback.
  for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.reject(std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->outcomes.size(), 1u);
}

TEST(ShellNames, EventNamesAndAppUrls) {
  struct Case {
    std::string_view text;
    bool event_ok;
    bool app_url;
  };
  // Blanks, empty text and non-ASCII letters fail as event names. An app URL needs the host to be
  // exactly localhost with no port. The bare origin passes both checks, so ':' and '/' are
  // accepted in event names.
  const Case cases[] = {
      {"upload-progress", true, false},
      {"scope/name:x_1", true, false},
      {"has blank", false, false},
      {"", false, false},
      {"naïve", false, false},
      {"tarvex://localhost/index.html", false, true},
      {"tarvex://localhost", true, true},
      {"tarvex://localhost#/settings", false, true},
      {"tarvex://localhost.evil.example/index.html", false, false},
      {"tarvex://localhost:8080/index.html", false, false},
      {"https://127.0.0.1:9/elsewhere", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_event_name(c.text), c.event_ok) << c.text;
    EXPECT_EQ(is_app_url(c.text), c.app_url) << c.text;
  }
  EXPECT_EQ(unknown_command_text("get_Config"), "Command get_Config not found");
}

// manage keeps the first object registered for a type and returns false for a second one. get
// gives nullptr for a type that was never managed.
TEST(StateRegistry, OneObjectPerTypeFirstWins) {
  StateRegistry reg;
  EXPECT_EQ(reg.get<int>(), nullptr);
  EXPECT_TRUE(reg.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(reg.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(reg.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(*reg.get<int>(), 1);
  EXPECT_EQ(*reg.get<std::string>(), "s");
}

// XDG_DATA_HOME is used only when it is absolute. A relative or empty value falls back to
// HOME/.local/share.
TEST(UserAppDataDir, FollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(user_app_data_dir("com.tarvex.uploader"), fs::path("/data/xdg/com.tarvex.uploader"));
  }
  for (const char* ignored : {"relative/dir", ""}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(user_app_data_dir("com.tarvex.uploader"), fs::path("/home/someone/.local/share/com.tarvex.uploader"))
        << ignored;
  }
}

TEST(PrivateTempDir, CreatedForThisUserOnly) {
  fs::path root = fresh_dir("create");
  auto dir = private_temp_app_dir(root);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), root);
  // The directory name carries the effective uid, so each user gets a separate folder under the
  // shared root.
  EXPECT_NE(dir->filename().string().find(std::to_string(geteuid())), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Used again as it is; a mode widened meanwhile is narrowed back.
  chmod(dir->c_str(), 0777);
  auto again = private_temp_app_dir(root);
  ASSERT_TRUE(again);
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(root);
}

// The expected name tarvex-uploader-<euid> is occupied in turn by a symlink, a plain file and, as
// root, a folder with another owner. Each of these must be refused rather than used.
TEST(PrivateTempDir, RefusesWhatSomeoneElseCouldControl) {
  fs::path root = fresh_dir("refuse");
  fs::path name = root / fmt::format("tarvex-uploader-{}", geteuid());
  fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);

  fs::create_directory_symlink(elsewhere, name);
  EXPECT_FALSE(private_temp_app_dir(root)) << "a link";
  fs::remove(name);

  { std::ofstream(name) << "x"; }
  EXPECT_FALSE(private_temp_app_dir(root)) << "a plain file";
  fs::remove(name);

  // Only root can chown the folder to another owner, so this case runs only under root.
  if (geteuid() == 0) {
    fs::create_directory(name);
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    auto r = private_temp_app_dir(root);
    ASSERT_FALSE(r) << "another user's folder";
    EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
  }
  fs::remove_all(root);
}

TEST(MimeTypes, ForTheFrontEndFiles) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-Ab1.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/favicon.png"), "image/png");
  // Any extension not in the table falls back to application/octet-stream.
  EXPECT_EQ(mime_type_for("/unknown.bin"), "application/octet-stream");
}
