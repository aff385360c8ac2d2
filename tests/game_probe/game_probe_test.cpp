#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/test_support.h"
#include "watcher/game_probe.h"

extern char** environ;

namespace tarvex::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct CmdlineCase {
  const char* what;
  std::string cmdline;  // the raw file, NULs included
  bool game;
};

// Each case is the only process of its own /proc root.
TEST(GameProbe, CommandLinesThatNameTheGameAndThoseThatDoNot) {
  const CmdlineCase cases[] = {
      {"wine path as argv0", "C:\\Program Files (x86)\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe\0"s, true},
      {"any letter case", "c:\\games\\HEROESOFTHESTORM_X64.EXE\0-uid\0hero\0"s, true},
      {"32-bit client in a later argument", "wine\0Z:\\hots\\HeroesOfTheStorm.exe\0"s, true},
      {"last argument without its NUL", "wine64\0C:/HotS/HeroesOfTheStorm_x64.exe"s, true},
      {"double-quoted inside one argument", "cmd /c \"C:\\HotS\\HeroesOfTheStorm_x64.exe\" -launch\0"s, true},
      {"single-quoted", "start 'HeroesOfTheStorm_x64.exe'\0"s, true},
      {"after an equals sign", "--exe=HeroesOfTheStorm_x64.exe\0"s, true},
      {"followed by a tab", "HeroesOfTheStorm.exe\t-x\0"s, true},
      {"a failed occurrence does not end the search", "xHeroesOfTheStorm.exe HeroesOfTheStorm.exe\0"s, true},
      {"empty arguments are passed over", "\0\0\0HeroesOfTheStorm_x64.exe\0"s, true},
      {"a further extension", "C:\\HotS\\HeroesOfTheStorm_x64.exe.bak\0"s, false},
      {"a longer name holding the executable's", "C:\\Mods\\MyHeroesOfTheStorm_x64.exe\0"s, false},
      {"a name continued by letters", "HeroesOfTheStorm.exes\0"s, false},
      {"a NUL splits the name", "HeroesOf\0TheStorm_x64.exe\0"s, false},
      {"an editor on a notes file", "vim\0notes-heroesofthestorm.exe.txt\0"s, false},
      {"the launcher", "C:\\Program Files (x86)\\Battle.net\\Battle.net.exe\0"s, false},
      {"a kernel thread", ""s, false},
      {"invalid UTF-8 before the name", "\xff\xfeHeroesOfTheStorm.exe\0"s, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir proc("tarvex-proc");
    write(proc.path() / "4242" / "cmdline", c.cmdline);
    EXPECT_EQ(is_game_running_in(proc.path()), c.game) << c.what;
  }
}

TEST(GameProbe, OnlyProcessFoldersCountAndUnreadableOnesArePassedOver) {
  const std::string game = "C:\\HotS\\HeroesOfTheStorm_x64.exe\0"s;
  test_support::TempDir proc("tarvex-proc");
  // Not process numbers: passed over even though their cmdline names the game.
  write(proc.path() / "self" / "cmdline", game);
  write(proc.path() / "12a" / "cmdline", game);
  // Processes whose command line cannot be read: gone, a folder, a FIFO that
  // would block a plain open, a link.
  fs::create_directories(proc.path() / "100");
  fs::create_directories(proc.path() / "101" / "cmdline");
  fs::create_directories(proc.path() / "102");
  ASSERT_EQ(::mkfifo((proc.path() / "102" / "cmdline").c_str(), 0600), 0);
  write(proc.path() / "elsewhere", game);
  fs::create_directories(proc.path() / "103");
  fs::create_symlink(proc.path() / "elsewhere", proc.path() / "103" / "cmdline");
  EXPECT_FALSE(is_game_running_in(proc.path()));

  write(proc.path() / "104" / "cmdline", game);
  EXPECT_TRUE(is_game_running_in(proc.path()));
}

TEST(GameProbe, NoReadableProcessListMeansNoGame) {
  EXPECT_FALSE(is_game_running_in("/nonexistent/proc"));
  test_support::TempDir dir("tarvex-proc");
  write(dir.path() / "file", "x");
  EXPECT_FALSE(is_game_running_in(dir.path() / "file"));
}

// A real process whose argv[0] is the game's Windows path while its short
// name stays "sleep": the probe must read the command line, not comm.
TEST(GameProbe, RealProcessStartedUnderTheGamesName) {
  const char* script = "exec -a 'C:\\Program Files (x86)\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe' sleep 60";
  const char* argv[] = {"bash", "-c", script, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  const fs::path self = fs::path("/proc") / std::to_string(pid);
  // The kernel shows the new arguments a moment before the new short name,
  // so wait until the exec has finished on both counts.
  bool seen = false;
  std::string comm;
  for (int i = 0; i < 500 && !seen; ++i) {
    std::string cmdline = test_support::read_text(self / "cmdline");
    comm = test_support::read_text(self / "comm");
    seen = cmdline.find("HeroesOfTheStorm_x64.exe") != std::string::npos && comm == "sleep\n";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool running = seen && is_game_running();

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_TRUE(seen) << "the child never showed the game's name";
  EXPECT_EQ(comm, "sleep\n");
  EXPECT_TRUE(running);
}

}  // namespace
}  // namespace tarvex::watcher
