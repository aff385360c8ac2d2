// Folder validation and folder opening: real folders, links and files
// under a temporary directory; the shell records what it was asked to open.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "command_harness.h"
#include "commands/folders.h"

namespace tarvex::test_support {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::string path_args(const std::string& key, const std::string& value) {
  json::Value args = json::Value::object();
  args.set(key, value);
  return json::write(args);
}

// A Wine prefix stands for its accounts folder, as the folder discovery resolves it.
class PrefixLocator {
 public:
  PrefixLocator() {
    set_replay_folder_locator({.discover = {}, .resolve = [](const std::string& folder) {
                                 fs::path p(folder);
                                 return fs::is_directory(p / "drive_c") ? p / "drive_c" / "Accounts" : p;
                               }});
  }
  ~PrefixLocator() { set_replay_folder_locator({}); }
};

TEST(ValidateDirectory, RefusalsAndWarnings) {
  CommandHarness h;
  PrefixLocator locator;
  const fs::path root = h.dir.path();
  fs::create_directories(root / "empty");
  touch(root / "file.txt");
  touch(root / "prefix" / "drive_c" / "Accounts" / "1" / "2-Hero-1-1" / "a.StormReplay");
  fs::create_directory_symlink(root / "empty", root / "link-to-empty");

  struct Case {
    std::string path;
    std::string reply;
  };
  const std::string warning = R"("No .StormReplay files found yet. New replays will still be picked up.")";
  const Case cases[] = {
      {"   ", R"({"ok":false,"message":"Enter a folder","replays_found":0})"},
      {(root / "file.txt").string(), R"({"ok":false,"message":"Not a folder","replays_found":0})"},
      {(root / "missing").string(), R"({"ok":false,"message":"Folder does not exist","replays_found":0})"},
      {"/", R"({"ok":false,"message":"Cannot use a filesystem root directory as the replay folder","replays_found":0})"},
      {(root / "empty").string(), R"({"ok":true,"message":)" + warning + R"(,"replays_found":0})"},
      {"  " + (root / "empty").string() + "\t", R"({"ok":true,"message":)" + warning + R"(,"replays_found":0})"},
      {(root / "empty").string() + "/", R"({"ok":true,"message":)" + warning + R"(,"replays_found":0})"},
      {(root / "link-to-empty").string(), R"({"ok":true,"message":)" + warning + R"(,"replays_found":0})"},
      {(root / "prefix").string(), R"({"ok":true,"message":null,"replays_found":1,"resolved_path":)" +
                                       json::quote((root / "prefix" / "drive_c" / "Accounts").string()) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = h.invoke("validate_directory", path_args("path", c.path));
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a.value(), c.reply);
  }
  EXPECT_TRUE(h.events().empty());
}

TEST(ValidateDirectory, CountsReplaysWithinItsBounds) {
  TempDir dir;
  const fs::path f = dir.path() / "replays";
  touch(f / "a.StormReplay");
  touch(f / "b.stormreplay");
  touch(f / "1" / "2-Hero-1-1" / "Replays" / "Multiplayer" / "c.STORMREPLAY");
  touch(f / "notes.txt");
  touch(f / "a.StormReplay.part");
  touch(f / ".StormReplay");  // the whole name is the extension: the scan takes it, so it counts
  fs::create_directories(f / "folder.StormReplay");
  touch(dir.path() / "outside" / "d.StormReplay");
  fs::create_directory_symlink(dir.path() / "outside", f / "linked");             // links below are not followed
  fs::create_symlink(dir.path() / "outside" / "d.StormReplay", f / "e.StormReplay");  // nor counted
  EXPECT_EQ(commands::count_replay_files(f, {}), 4u);

  // Depth: a replay eight levels below counts, nine levels below does not.
  TempDir deep;
  fs::path p = deep.path();
  for (int level = 1; level <= 9; ++level) {
    p /= fmt::format("d{}", level);
    touch(p / fmt::format("r{}.StormReplay", level + 1));
  }
  EXPECT_EQ(commands::count_replay_files(deep.path(), {}), 7u) << "levels 2 to 8";

  // The count stops at its cap, and the walk at its entry limit.
  EXPECT_EQ(commands::count_replay_files(f, {.max_entries = 200'000, .max_depth = 8, .max_replays = 2}), 2u);
  EXPECT_LE(commands::count_replay_files(f, {.max_entries = 2, .max_depth = 8, .max_replays = 100}), 2u);
}

// A folder that will not open for a reason other than permissions (here no
// descriptor is left for it) is passed over: the replays beside it and in
// every other folder still count.
TEST(ValidateDirectory, AFolderThatCannotBeOpenedIsPassedOver) {
  TempDir dir;
  const fs::path f = dir.path() / "replays";
  for (int k = 0; k < 5; ++k) {
    touch(f / fmt::format("top{}.StormReplay", k));
    touch(f / fmt::format("d{}", k) / "mid.StormReplay");
    touch(f / fmt::format("d{}", k) / "sub" / "deep.StormReplay");
  }
  // In a child process: with only the standard descriptors open and a limit
  // of five, the walk holds the folder and one level below it open, and
  // every `sub` fails to open.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    struct rlimit limit {5, 5};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min<std::uint64_t>(commands::count_replay_files(f, {}), 254)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "the five beside the folders and the five one level down";
}

TEST(OpenReplayFolder, OpensTheOneMultiplayerFolderOrTheReplayFolder) {
  CommandHarness h;
  set_replay_folder_locator({});
  const fs::path accounts = h.dir.path() / "Accounts";
  auto configure = [&](const std::string& folder) {
    Settings s = h.settings->get();
    s.replay_directory = folder;
    ASSERT_TRUE(h.settings->update(s));
  };

  EXPECT_EQ(h.invoke("open_replay_folder").error(), "No replay directory configured");
  configure(accounts.string());
  EXPECT_EQ(h.invoke("open_replay_folder").error(), "Replay folder does not exist: " + accounts.string());

  fs::create_directories(accounts / "111" / "2-Hero-1-1" / "Replays" / "Multiplayer");
  fs::create_directories(accounts / "111" / "2-Hero-1-2" / "Replays");  // no Multiplayer: no candidate
  touch(accounts / "notes.txt");
  ASSERT_TRUE(h.invoke("open_replay_folder").ok());
  fs::create_directories(accounts / "222" / "1-Hero-1-9" / "Replays" / "Multiplayer");
  ASSERT_TRUE(h.invoke("open_replay_folder").ok());
  auto opened = h.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], fs::canonical(accounts / "111" / "2-Hero-1-1" / "Replays" / "Multiplayer"));
  EXPECT_EQ(opened[1], fs::canonical(accounts)) << "two candidates: the replay folder itself";

  h.shell.open_path_error = "no handler for inode/directory";
  EXPECT_EQ(h.invoke("open_replay_folder").error(), "Could not open replay folder: no handler for inode/directory");
}

// What reaches the desktop opener must be a directory at that moment; the
// path goes on as its bytes.
TEST(OpenFolder, RefusesWhatIsNotADirectoryAndKeepsTheBytes) {
  TempDir dir;
  FakeShell shell;
  const fs::path root = dir.path();
  touch(root / "replay.StormReplay");
  fs::create_symlink("/bin/sh", root / "looks-like-a-folder");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link-to-real");
  const fs::path latin1 = root / std::string("Wiederholungen-\xE4\xF6");  // not UTF-8
  fs::create_directories(latin1);

  for (const fs::path& refused : {root / "replay.StormReplay", root / "looks-like-a-folder", root / "missing"}) {
    SCOPED_TRACE(refused.string());
    EXPECT_FALSE(commands::open_folder(shell, refused));
  }
  EXPECT_TRUE(shell.opened_paths.empty());

  ASSERT_TRUE(commands::open_folder(shell, root / "link-to-real"));
  ASSERT_TRUE(commands::open_folder(shell, latin1));
  ASSERT_EQ(shell.opened_paths.size(), 2u);
  EXPECT_EQ(shell.opened_paths[0], fs::canonical(root / "real")) << "the link's target, resolved now";
  EXPECT_EQ(shell.opened_paths[1].native(), fs::canonical(latin1).native());
  EXPECT_NE(shell.opened_paths[1].native().find("\xE4\xF6"), std::string::npos) << "bytes, not replacement text";
}

TEST(OpenLogsFolder, CreatesTheLogFolderUnderTheDataDirectory) {
  CommandHarness h;
  ASSERT_TRUE(h.invoke("open_logs_folder").ok());
  EXPECT_TRUE(fs::is_directory(h.data_dir / "logs"));
  ASSERT_EQ(h.opened().size(), 1u);
  EXPECT_EQ(h.opened()[0], fs::canonical(h.data_dir / "logs"));
  h.shell.open_path_error = "no file manager";
  EXPECT_EQ(h.invoke("open_logs_folder").error(), "Could not open logs folder: no file manager");
}

// Without a data directory the logs go to the program's private per-user
// folder, never to a shared one that another user could have made first.
TEST(OpenLogsFolder, WithoutADataDirectoryUsesThePrivateFallback) {
  CommandHarness h;
  h.shell.data_dir.reset();
  TempDir tmp;
  EnvGuard tmpdir("TMPDIR", tmp.path().c_str());
  const fs::path mine = tmp.path() / fmt::format("tarvex-uploader-{}", ::geteuid());

  ASSERT_TRUE(h.invoke("open_logs_folder").ok());
  ASSERT_EQ(h.opened().size(), 1u);
  EXPECT_EQ(h.opened()[0], fs::canonical(mine / "logs"));
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(tmp.path() / "tarvex-uploader"));

  // A link planted in its place is refused, and nothing is opened.
  fs::remove_all(mine);
  fs::create_directories(tmp.path() / "planted");
  fs::create_directory_symlink(tmp.path() / "planted", mine);
  Answer planted = h.invoke("open_logs_folder");
  EXPECT_TRUE(planted.error().starts_with("Could not create logs folder: ")) << planted.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "planted" / "logs"));
  EXPECT_EQ(h.opened().size(), 1u);
}

}  // namespace
}  // namespace tarvex::test_support
