// The live lobby poller on the real lobby files, a loopback service, a game
// probe the test switches and a manual clock.

#include <gtest/gtest.h>

#include "lobby_fixture.h"
#include "logging.h"

namespace tarvex::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::loading_of;
using testing::Reply;
using testing::text_of;

constexpr const char* kScout = "/api/players/lobby-scout";

class PollerTest : public testing::LobbyFixture {
 protected:
  PollerTest() { service.always(kScout, Reply(200, R"({"recommendedMode":"Quick Match","players":[]})")); }

  // The last published lobby has its answer.
  bool answered() const {
    auto l = events.lobbies();
    return !l.empty() && !loading_of(l.back());
  }
  bool answered_for(const std::string& hash) const {
    auto l = events.lobbies();
    return !l.empty() && !loading_of(l.back()) && text_of(l.back(), "lobbyHash") == hash;
  }
  bool any_lobby_with_source(const std::string& source) const {
    for (const auto& l : events.lobbies())
      if (text_of(l, "source") == source) return true;
    return false;
  }
  // Runs the poller for a while on the clock, whatever happens.
  void run_for(rt::Clock::duration d) { drive([] { return false; }, 200ms, d); }

  static std::string hash_of(const fs::path& p) {
    return replay_parser::scan_battlelobby(test_support::read_bytes(p)).lobby_hash;
  }
};

TEST_F(PollerTest, ALiveLobbyIsLookedUpOncePerHashAndEndsWithTheGame) {
  service.always(kScout, Reply(200, R"({"recommendedMode":"Quick Match","players":[
      {"slot":0,"team":0,"battletag":"mumz0rsf#1442","partySize":1,"gamesPlayed":42,"wins":20,"losses":22}]})"));
  start_poller();
  run_for(12s);
  EXPECT_EQ(lookups(), 0u);

  auto bytes = test_support::read_bytes(testing::kRankedLobby);
  auto expected = replay_parser::scan_battlelobby(bytes);
  place_lobby(testing::kRankedLobby);
  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));

  // One lookup with the file's battletags and region.
  auto requests = service.requests(kScout);
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("region")->as_u64(), expected.region);
  const auto& players = body->find("players")->as_array();
  ASSERT_EQ(players.size(), 10u);
  EXPECT_EQ(text_of(players[0], "battletag"), "mumz0rsf#1442");
  EXPECT_EQ(text_of(players[9], "battletag"), "LiteKnight69#1981");
  EXPECT_EQ(requests[0].body, json::write(to_json(LobbyScoutRequest{expected.region, expected.players, std::nullopt})));

  // Shown at once as a live lobby, the scout opened for ten players, then the answer.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lobby-updated", "navigate-to-lobby", "lobby-updated"}));
  auto first = events.lobbies().front();
  EXPECT_TRUE(loading_of(first));
  EXPECT_EQ(text_of(first, "source"), "live");
  EXPECT_EQ(text_of(first, "lobbyHash"), expected.lobby_hash);
  auto last = events.lobbies().back();
  EXPECT_EQ(text_of(last, "recommendedMode"), "Quick Match");
  EXPECT_EQ(last.find("players")->as_array()[0].find("gamesPlayed")->as_u64(), 42u);
  EXPECT_NE(state->last_lobby_activity_ms.load(), 0u);

  // More passes, and the same lobby written again: no second lookup.
  run_for(10s);
  place_lobby(testing::kRankedLobby);
  run_for(10s);
  EXPECT_EQ(lookups(), 1u);

  // The next match's lobby is looked up.
  bytes.back() ^= 0x5a;
  testing::write_file(temp / "replay.server.battlelobby", bytes);
  testing::set_mtime(temp / "replay.server.battlelobby", clock->wall_now());
  std::string next = replay_parser::scan_battlelobby(bytes).lobby_hash;
  ASSERT_TRUE(drive([&] { return answered_for(next); }, 200ms, 30s));
  EXPECT_EQ(lookups(), 2u);

  // The game exits: the next pass ends the live lobby, seconds after it began.
  // The answer is published before the poller settles into its pause, and
  // that pause is the short one only if it still saw the game: let it get
  // there before the game goes.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  events.clear();
  game_running = false;
  ASSERT_TRUE(drive([&] { return any_lobby_with_source("replay"); }, 200ms, 5s));
  EXPECT_EQ(state->last_lobby_activity_ms.load(), 0u);
  EXPECT_EQ(state->active_lobby.get()->source, "replay");
  EXPECT_EQ(state->active_lobby.get()->lobby_hash, next);
}

TEST_F(PollerTest, TheLiveLobbyEndsAfterThirtyFiveMinutes) {
  start_poller();
  place_lobby(testing::kRankedLobby);
  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  const auto detected = clock->now();
  events.clear();

  // The game keeps running; the match window runs out.
  EXPECT_FALSE(drive([&] { return any_lobby_with_source("replay"); }, 10s, 34min));
  EXPECT_EQ(state->active_lobby.get()->source, "live");
  ASSERT_TRUE(drive([&] { return any_lobby_with_source("replay"); }, 10s, 2min));
  EXPECT_GE(clock->now() - detected, std::chrono::milliseconds(LIVE_MATCH_WINDOW_MS));
  EXPECT_EQ(state->last_lobby_activity_ms.load(), 0u);
  EXPECT_EQ(lookups(), 1u);
}

// The game has only half written the file when the poller first sees it; by
// the end of the settle wait it has grown. The half file is never looked up.
TEST_F(PollerTest, AFileRewrittenDuringTheSettleWaitIsReadOnceWhole) {
  start_poller();
  clock->wait_for_sleepers(1, 5s);
  auto whole = test_support::read_bytes(testing::kRankedLobby);
  std::vector<std::uint8_t> half(whole.begin(), whole.begin() + 277'450);  // five battletags
  ASSERT_GE(replay_parser::scan_battlelobby(half).players.size(), 2u);
  fs::path file = temp / "replay.server.battlelobby";
  testing::write_file(file, half);
  testing::set_mtime(file, clock->wall_now());

  clock->advance(LOBBY_POLL_FAST_SECS);  // the pass finds the half file and waits
  clock->wait_for_sleepers(1, 5s);
  testing::write_file(file, whole);
  testing::set_mtime(file, clock->wall_now());
  clock->advance(BATTLELOBBY_SETTLE_MS);
  clock->wait_for_sleepers(1, 5s);
  EXPECT_EQ(lookups(), 0u);

  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  auto requests = service.requests(kScout);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)->find("players")->as_array().size(), 10u);
  EXPECT_EQ(text_of(events.lobbies().back(), "lobbyHash"), hash_of(testing::kRankedLobby));
}

TEST_F(PollerTest, BadLobbyFilesGiveNoLobbyAndThePollerGoesOn) {
  auto whole = test_support::read_bytes(testing::kRankedLobby);
  std::vector<std::uint8_t> padded = whole;
  padded.resize(20u * 1024 * 1024, 0);  // the real players, in a file past the 16 MiB cap
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"cut short before the second battletag", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 276'900)},
      {"0 bytes", {}},
      {"1,023 bytes", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 1023)},
      {"20 MiB", padded},
      {"a custom lobby naming one player", test_support::read_bytes(testing::kCustomLobby)},
  };
  start_poller();
  fs::path file = temp / "replay.server.battlelobby";
  for (const auto& c : cases) {
    testing::write_file(file, c.bytes);
    testing::set_mtime(file, clock->wall_now());
    run_for(6s);
    EXPECT_EQ(lookups(), 0u) << c.what;
    EXPECT_TRUE(events.all().empty()) << c.what;
  }
  place_lobby(testing::kRankedLobby);
  EXPECT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  EXPECT_EQ(lookups(), 1u);
}

// A lobby file already there when the poller starts belongs to a match that
// is under way: shown as a "replay" lobby, the activity touched only while
// the game runs, and up to 900 s old.
TEST_F(PollerTest, AtStartARecentLobbyFileIsShownAsAReplayLobby) {
  struct Case {
    std::chrono::seconds age;
    bool game;
    bool looked_up;
  } cases[] = {{600s, true, true}, {600s, false, true}, {901s, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.age.count()) + (c.game ? " s, game running" : " s, no game"));
    stop();
    events.clear();
    state->active_lobby.set(std::nullopt);
    state->last_lobby_activity_ms = 0;
    game_running = c.game;
    std::size_t before = lookups();
    fs::path file = place_lobby(testing::kRankedLobby);
    testing::set_mtime(file, clock->wall_now() - c.age);

    start_poller();
    if (c.looked_up) {
      ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 10s));
    }
    run_for(15s);
    EXPECT_EQ(lookups() - before, c.looked_up ? 1u : 0u);
    EXPECT_FALSE(any_lobby_with_source("live"));
    auto names = events.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "navigate-to-lobby"), 0);
    if (c.looked_up) {
      EXPECT_EQ(text_of(events.lobbies().back(), "source"), "replay");
      // With the game running the lobby stays a live match for the install gate.
      EXPECT_EQ(state->last_lobby_activity_ms.load() != 0, c.game);
    }
  }

  // In the loop a file of 91 s is too old.
  stop();
  std::size_t before = lookups();
  std::filesystem::remove(temp / "replay.server.battlelobby");
  start_poller();
  run_for(4s);
  auto bytes = test_support::read_bytes(testing::kRankedLobby);
  bytes.back() ^= 1;
  testing::write_file(temp / "replay.server.battlelobby", bytes);
  testing::set_mtime(temp / "replay.server.battlelobby", clock->wall_now() - 91s);
  run_for(15s);
  EXPECT_EQ(lookups(), before);
}

// Saves already on disk when the poller starts are from earlier matches; a
// save written during the live match fills the lobby in.
TEST_F(PollerTest, ASaveWrittenDuringTheMatchEnrichesTheLiveLobby) {
  fs::path old_save = accounts / "1-Hero-1-1822980" / "Saves" / "old.StormSave";
  testing::write_file(old_save, test_support::read_bytes(testing::kRankedReplay));
  start_poller();
  place_lobby(testing::kRankedLobby);
  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  events.clear();
  run_for(25s);
  EXPECT_FALSE(state->active_lobby.get()->game_map) << "a seeded save was read";

  fs::path save = accounts / "1-Hero-1-1822980" / "Saves" / "Rejoin" / "live.StormSave";
  testing::write_file(save, test_support::read_bytes(testing::kRankedReplay));
  ASSERT_TRUE(drive([&] { return state->active_lobby.get()->game_map.has_value(); }, 200ms, 30s));
  ActiveLobby l = *state->active_lobby.get();
  EXPECT_EQ(l.game_map, "Hanamura Temple");
  EXPECT_EQ(l.detected_mode, "Storm League");
  EXPECT_EQ(l.recommended_mode, "Storm League");
  EXPECT_EQ(l.players.front().hero, "Abathur");
  ASSERT_TRUE(events.wait([](const auto& e) { return !e.empty(); }, 5s));
  EXPECT_EQ(text_of(events.lobbies().back(), "gameMap"), "Hanamura Temple");
  EXPECT_TRUE(state->save_files_in_flight.get().empty());
}

// --- starting, keeping and stopping the poller ------------------------------------

TEST_F(PollerTest, RestartStartsKeepsAndStopsThePoller) {
  LobbyApp a = app();
  set_settings([](Settings& s) { s.lobby_scout_enabled = false; });
  restart_lobby_poller(a);
  EXPECT_FALSE(state->lobby_poller.get());

  set_settings([](Settings& s) { s.lobby_scout_enabled = true; });
  restart_lobby_poller(a);
  auto run = state->lobby_poller.get();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->folder, temp);

  // Unchanged settings keep the running poller.
  restart_lobby_poller(a);
  EXPECT_EQ(state->lobby_poller.get()->token, run->token);
  EXPECT_FALSE(run->token.is_cancelled());

  clock->wait_for_sleepers(1, 5s);  // past its start-up search
  place_lobby(testing::kRankedLobby);
  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  EXPECT_EQ(text_of(events.lobbies().back(), "source"), "live");

  // Off during a match: the live lobby becomes a replay lobby.
  events.clear();
  set_settings([](Settings& s) { s.lobby_scout_enabled = false; });
  restart_lobby_poller(a);
  EXPECT_TRUE(run->token.is_cancelled());
  EXPECT_FALSE(state->lobby_poller.get());
  ASSERT_EQ(events.lobbies().size(), 1u);
  EXPECT_EQ(text_of(events.lobbies()[0], "source"), "replay");

  // On again: the new poller shows the current lobby again, as a replay
  // lobby, though its live announcement stays suppressed.
  events.clear();
  set_settings([](Settings& s) { s.lobby_scout_enabled = true; });
  restart_lobby_poller(a);
  ASSERT_TRUE(drive([&] { return answered(); }, 200ms, 30s));
  run_for(10s);
  EXPECT_EQ(lookups(), 2u);
  EXPECT_FALSE(any_lobby_with_source("live"));

  // A replay folder outside any Wine prefix: nothing to watch.
  auto second = state->lobby_poller.get();
  ASSERT_TRUE(second);
  fs::path plain = tmp.path() / "Documents" / "Heroes of the Storm" / "Accounts";
  fs::create_directories(plain);
  set_settings([&](Settings& s) { s.replay_directory = plain.string(); });
  restart_lobby_poller(a);
  EXPECT_TRUE(second->token.is_cancelled());
  EXPECT_FALSE(state->lobby_poller.get());
}

TEST_F(PollerTest, ANewFolderRestartsThePoller) {
  test_support::TempDir log_dir{"tarvex-lobby-log"};
  logging::install();
  logging::init_file(log_dir.path());
  LobbyApp a = app();
  restart_lobby_poller(a);
  auto first = state->lobby_poller.get();
  ASSERT_TRUE(first);

  fs::path other_user = prefix / "drive_c" / "users" / "other";
  fs::path other_temp = other_user / "AppData" / "Local" / "Temp";
  fs::create_directories(other_temp);
  fs::path other_accounts = other_user / "Documents" / "Heroes of the Storm" / "Accounts";
  fs::create_directories(other_accounts);
  set_settings([&](Settings& s) { s.replay_directory = other_accounts.string(); });
  restart_lobby_poller(a);
  auto second = state->lobby_poller.get();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->token.is_cancelled());
  EXPECT_FALSE(second->token.is_cancelled());
  EXPECT_EQ(second->folder, other_temp);
  // Both lines name the folder in its quoted form, as every log line does.
  logging::flush();
  const std::string log = test_support::read_text(log_dir.path() / "logs" / "tarvex-uploader.log");
  const std::string folder = debug_quoted(other_temp.string());
  EXPECT_NE(log.find("Restarting live battlelobby poller for new watch directory " + folder), std::string::npos) << log;
  EXPECT_NE(log.find("Watching for live battlelobby in " + folder + " (opt-in enabled)"), std::string::npos) << log;

  // Without the shared state nothing happens.
  LobbyApp none = a;
  none.state = nullptr;
  restart_lobby_poller(none);
  EXPECT_FALSE(second->token.is_cancelled());
}

}  // namespace
}  // namespace tarvex::watcher
