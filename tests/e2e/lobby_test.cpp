// The live lobby scout of the real program: the game (a stand-in process
// carrying the game's executable name) writes its lobby file into the Wine
// user's temporary folder when a match loads.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using test_support::kScout;

// A process the game probe takes for the running game: /proc shows the
// game's Windows path as its command line, as under Wine.
class FakeGame {
 public:
  FakeGame() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/bash", "bash", "-c",
              "exec -a 'C:\\Program Files\\Heroes of the Storm\\Versions\\Base1\\HeroesOfTheStorm_x64.exe' sleep 60",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~FakeGame() { quit(); }
  bool running_as_game() const {
    std::string cmdline = test_support::read_text(fmt::format("/proc/{}/cmdline", pid_));
    return cmdline.find("HeroesOfTheStorm_x64.exe") != std::string::npos;
  }
  void quit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

TEST(LobbyScout, ScoutsTheLobbyFileOfAStartingMatchWhileTheGameRuns) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const fs::path temp = wine.user_dir / "AppData/Local/Temp/Heroes of the Storm";
  fs::create_directories(temp);
  const fs::path data = data_dir_in(home.home());
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"lobby_scout_enabled":true,"auto_open_lobby_scout":true})";

  testing::FakeService service;
  script_open_service(service);
  service.always(kScout, testing::Reply{200, R"({"recommendedMode":"Quick Match","players":[
      {"slot":0,"team":0,"battletag":"mumz0rsf#1442","partySize":1,"gamesPlayed":42,"wins":20,"losses":22}]})"});

  FakeGame game;
  ASSERT_TRUE(wait_until(5s, [&] { return game.running_as_game(); }));
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "lobby.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Command get_config resolved"); })) << p.diagnostics();
  // A few passes over the empty folder first: nothing to look up.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(service.count(kScout), 0u);

  const fs::path lobby_file = test_support::kReplayDir / "replay.server.StormLeague1_89566.battlelobby";
  // The game writes the lobby file as the match loads: it is new, whatever
  // age the shared copy has.
  const fs::path written = FakeHome::copy_replay(lobby_file, temp / "replay.server.battlelobby");
  fs::last_write_time(written, fs::file_time_type::clock::now());
  const auto expected = replay_parser::scan_battlelobby(test_support::read_bytes(lobby_file));
  ASSERT_EQ(expected.players.size(), 10u);

  auto answered = [&] {
    for (const auto& l : p.events("lobby-updated"))
      if (text_at(l, "recommendedMode") == "Quick Match") return true;
    return false;
  };
  ASSERT_TRUE(wait_until(20s, answered)) << "lookups: " << service.count(kScout) << p.diagnostics();

  // One lookup with the file's region and its ten battletags in slot order.
  auto requests = service.requests(kScout);
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  ASSERT_TRUE(body->find("region"));
  EXPECT_EQ(body->find("region")->as_u64(), expected.region);
  const auto& players = body->find("players")->as_array();
  ASSERT_EQ(players.size(), 10u);
  for (std::size_t i = 0; i < players.size(); ++i)
    EXPECT_EQ(text_at(players[i], "battletag"), expected.players[i].battletag) << i;

  // Shown at once as live, the scout page opened for a full lobby.
  auto lobbies = p.events("lobby-updated");
  EXPECT_EQ(text_at(lobbies.front(), "source"), "live");
  EXPECT_EQ(text_at(lobbies.front(), "lobbyHash"), expected.lobby_hash);
  EXPECT_EQ(p.events("navigate-to-lobby").size(), 1u);

  // The match ends with the game: the lobby stays on show as a finished
  // match's, with no new lookup.
  game.quit();
  EXPECT_TRUE(wait_until(15s, [&] {
    auto l = p.events("lobby-updated");
    return !l.empty() && text_at(l.back(), "source") == "replay" && text_at(l.back(), "lobbyHash") == expected.lobby_hash;
  })) << p.diagnostics();
  EXPECT_EQ(service.count(kScout), 1u);
  EXPECT_TRUE(p.close());
}

}  // namespace
}  // namespace tarvex::e2e
