// The lookup against a service whose answers the test hands out one by one,
// and the enrichment from save files.

#include <boost/asio/use_future.hpp>

#include "lobby_fixture.h"

namespace tarvex::watcher {
namespace {

using testing::loading_of;
using testing::text_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Answer = std::expected<tarvex_api::LobbyScoutResponse, std::string>;

// Every lookup waits until the test answers it.
class GatedApi final : public tarvex_api::ServiceApi {
 public:
  // The calls the lookup does not use answer at once with empty values.
  rt::Task<tarvex_api::UploadAnswer> upload_replay(tarvex_api::UploadRequest) override {
    co_return tarvex_api::UploadAnswer{};
  }
  rt::Task<std::set<std::string>> preflight_check(std::vector<std::string>) override {
    co_return std::set<std::string>{};
  }
  rt::Task<tarvex_api::CheckHashesResult> check_hashes(std::vector<std::string>, std::vector<std::string>) override {
    co_return tarvex_api::CheckHashesResult{};
  }
  rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy() override {
    co_return std::optional<CutoffPolicy>{};
  }
  // Records the request and the reply sender under the mutex, wakes waiters on cv, then suspends
  // until answer() sends. If the sender is dropped without sending, the wait yields nothing and
  // the lookup fails with dropped.
  rt::Task<Answer> lobby_scout_lookup(LobbyScoutRequest request) override {
    auto [sender, receiver] = rt::make_reply<Answer>();
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
      pending.push_back(std::move(sender));
    }
    cv.notify_all();
    auto wait = receiver.wait();
    std::optional<Answer> answer = co_await std::move(wait);
    if (!answer) co_return std::unexpected(std::string("dropped"));
    co_return std::move(*answer);
  }
  std::vector<std::string> owner_toons() override { return {}; }
  rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() override { co_return AccountStatus{}; }
  rt::Task<std::expected<PairingStart, std::string>> start_pairing() override { co_return PairingStart{}; }
  rt::Task<std::expected<void, std::string>> disconnect_account() override { co_return std::expected<void, std::string>{}; }

  // Answers the n-th lookup (0-based) once it has arrived.
  void answer(std::size_t n, Answer a) {
    // Waits up to ten seconds for the n-th lookup; if it never arrived, at() throws. The sender is
    // moved out under the lock but used only after unlocking, so the lookup that send resumes
    // never runs while this mutex is held.
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return pending.size() > n; });
    auto sender = std::move(pending.at(n));
    lock.unlock();
    sender.send(std::move(a));
  }

  // Guards requests and pending, which grow in call order, so index n is always the n-th lookup.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LobbyScoutRequest> requests;
  std::vector<rt::ReplySender<Answer>> pending;
};

// Builds a scan whose first five players are on team 0 and the rest on team 1, with battletags
// such as Player0#1000 and Player1#1001.
replay_parser::BattleLobbyScan scan_of(std::string hash, std::size_t players, std::uint8_t region = 2) {
  replay_parser::BattleLobbyScan s;
  s.lobby_hash = std::move(hash);
  s.region = region;
  for (std::size_t i = 0; i < players; ++i)
    s.players.push_back(LobbyPlayer{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i < 5 ? 0 : 1),
                                    "Player" + std::to_string(i) + "#100" + std::to_string(i), std::nullopt, 1});
  return s;
}

// A service answer with only the recommended mode and the scouted players set.
tarvex_api::LobbyScoutResponse answer_with(std::string mode, std::vector<LobbyPlayerScout> players = {}) {
  tarvex_api::LobbyScoutResponse r;
  r.recommendedMode = std::move(mode);
  r.players = std::move(players);
  return r;
}

class LookupTest : public testing::LobbyFixture {
 protected:
  LookupTest() : gated(std::make_shared<GatedApi>()) {}

  // The fixture's app with the gated service swapped in, so each lookup stays pending until the
  // test answers it.
  LobbyApp gated_app() {
    LobbyApp a = app();
    a.api = gated;
    return a;
  }
  std::future<ActiveLobby> start(replay_parser::BattleLobbyScan scan, std::string source) {
    return boost::asio::co_spawn(rt.tasks, lobby_scout_lookup(std::move(scan), gated_app(), std::move(source)),
                                 boost::asio::use_future);
  }

  std::shared_ptr<GatedApi> gated;
};

// Before any answer, the lookup shows the lobby as loading with the scanned players, the default
// Storm League recommendation and its source. It also stores the request in state and emits
// navigate-to-lobby. The answer then publishes a second lobby-updated with the scouted players,
// and that lobby becomes the active one.
TEST_F(LookupTest, PublishesAtOnceThenTheAnswer) {
  auto done = start(scan_of("aaa", 10), "live");
  ASSERT_TRUE(events.wait([](const auto& e) { return e.size() >= 2; }));
  // While the service is asked, the lobby is shown loading with its own players.
  auto first = events.lobbies().at(0);
  EXPECT_TRUE(loading_of(first));
  EXPECT_EQ(text_of(first, "source"), "live");
  EXPECT_EQ(text_of(first, "recommendedMode"), "Storm League");
  EXPECT_EQ(first.find("players")->as_array().size(), 10u);
  EXPECT_EQ(state->last_scout_request.get()->lobby_hash, "aaa");
  {
    std::unique_lock lock(gated->mutex);
    // The service is given the scan's region and players and is not asked for legacy data.
    ASSERT_TRUE(gated->cv.wait_for(lock, 10s, [&] { return gated->requests.size() == 1; }));
    EXPECT_EQ(gated->requests[0].region, 2);
    EXPECT_EQ(gated->requests[0].players, scan_of("aaa", 10).players);
    EXPECT_FALSE(gated->requests[0].include_legacy);
  }

  LobbyPlayerScout scouted;
  scouted.battletag = "Player0#1000";
  scouted.games_played = 77;
  gated->answer(0, answer_with("Quick Match", {scouted}));
  ActiveLobby final_lobby = done.get();

  EXPECT_EQ(events.names(), (std::vector<std::string>{"lobby-updated", "navigate-to-lobby", "lobby-updated"}));
  EXPECT_FALSE(final_lobby.loading);
  EXPECT_EQ(final_lobby.recommended_mode, "Quick Match");
  ASSERT_EQ(final_lobby.players.size(), 1u);
  EXPECT_EQ(final_lobby.players[0].games_played, 77u);
  EXPECT_EQ(state->active_lobby.get(), final_lobby);
}

// Navigation needs all three conditions: the live source, ten players and auto-open. Lacking any
// one of them suppresses it.
TEST_F(LookupTest, NavigatesOnlyForAFullLiveLobbyWithAutoOpen) {
  struct Case {
    const char* source;
    std::size_t players;
    bool auto_open;
    bool navigates;
  } cases[] = {
      {"live", 10, true, true},
      {"live", 9, true, false},
      {"replay", 10, true, false},
      {"live", 10, false, false},
  };
  // Requests pile up across cases, so the answer index advances with each lookup. Each case also
  // gets its own lobby hash, built from its source and player count.
  std::size_t call = 0;
  for (const auto& c : cases) {
    events.clear();
    set_settings([&](Settings& s) { s.auto_open_lobby_scout = c.auto_open; });
    auto done = start(scan_of(std::string(c.source) + std::to_string(c.players), c.players), c.source);
    gated->answer(call++, answer_with("Storm League"));
    done.get();
    auto names = events.names();
    bool navigated = std::find(names.begin(), names.end(), "navigate-to-lobby") != names.end();
    EXPECT_EQ(navigated, c.navigates) << c.source << " " << c.players << " " << c.auto_open;
  }
}

// When the service fails, the lobby stops loading and carries the error text while keeping the
// scanned players. The recommended mode falls back to a mode detected earlier for the same hash.
TEST_F(LookupTest, AServiceErrorLeavesTheLobbyShownWithTheError) {
  // A mode read earlier from a save of this lobby outlives the failed call.
  ActiveLobby earlier;
  earlier.lobby_hash = "bbb";
  earlier.detected_mode = "ARAM";
  state->active_lobby.set(earlier);

  auto done = start(scan_of("bbb", 4), "replay");
  gated->answer(0, std::unexpected(std::string("TARVEX returned HTTP 503")));
  ActiveLobby l = done.get();
  EXPECT_FALSE(l.loading);
  EXPECT_EQ(l.error, "TARVEX returned HTTP 503");
  EXPECT_EQ(l.recommended_mode, "ARAM");
  EXPECT_EQ(l.players.size(), 4u);
  auto last = events.lobbies().back();
  EXPECT_EQ(text_of(last, "error"), "TARVEX returned HTTP 503");

  // Without such a mode the default recommendation stays.
  state->active_lobby.set(std::nullopt);
  auto again = start(scan_of("ccc", 4), "replay");
  gated->answer(1, std::unexpected(std::string("down")));
  EXPECT_EQ(again.get().recommended_mode, "Storm League");
}

// The answer for lobby A arrives after lobby B became active: A is
// returned, B stays, and nothing is published for A's answer.
TEST_F(LookupTest, ALateAnswerDoesNotReplaceANewerLobby) {
  // Waiting until A's request is pending before starting B fixes their order: index 0 is A and
  // index 1 is B.
  auto a = start(scan_of("lobby-a", 10), "live");
  {
    std::unique_lock lock(gated->mutex);
    ASSERT_TRUE(gated->cv.wait_for(lock, 10s, [&] { return gated->pending.size() == 1; }));
  }
  auto b = start(scan_of("lobby-b", 10), "live");
  gated->answer(1, answer_with("Quick Match"));
  EXPECT_EQ(b.get().lobby_hash, "lobby-b");

  gated->answer(0, answer_with("ARAM"));
  ActiveLobby late = a.get();
  EXPECT_EQ(late.lobby_hash, "lobby-a");
  EXPECT_EQ(late.recommended_mode, "ARAM");
  EXPECT_EQ(state->active_lobby.get()->lobby_hash, "lobby-b");
  EXPECT_EQ(state->active_lobby.get()->recommended_mode, "Quick Match");
  // Any lobby-a payload must be the loading one published before its answer; a non-loading one
  // would mean the late answer was published.
  for (const auto& l : events.lobbies()) {
    if (text_of(l, "lobbyHash") == "lobby-a") {
      EXPECT_TRUE(loading_of(l)) << "the late answer was published";
    }
  }
}

// A second lookup of the same lobby (a retry) keeps what a save added.
TEST_F(LookupTest, ASecondLookupKeepsWhatASaveAdded) {
  // After the first lookup, the active lobby is changed the way a save would change it.
  auto first = start(scan_of("ddd", 10), "live");
  gated->answer(0, answer_with("Quick Match"));
  first.get();
  state->active_lobby.with([](std::optional<ActiveLobby>& l) {
    l->detected_mode = "ARAM";
    l->game_map = "Braxis Outpost";
    l->players[3].hero = "Li Li";
    l->players[3].team = 1;
  });
  // The retry of the same hash keeps the detected mode, the map and each player's hero and team.
  // The detected mode also overrides the service's Storm League recommendation.
  auto second = start(scan_of("ddd", 10), "replay");
  gated->answer(1, answer_with("Storm League"));
  ActiveLobby l = second.get();
  EXPECT_EQ(l.detected_mode, "ARAM");
  EXPECT_EQ(l.recommended_mode, "ARAM");
  EXPECT_EQ(l.game_map, "Braxis Outpost");
  EXPECT_EQ(l.players[3].hero, "Li Li");
  EXPECT_EQ(l.players[3].team, 1);
}

// --- enrichment from save files ------------------------------------------------

class EnrichTest : public LookupTest {
 protected:
  // The save is a real replay of the same match as the ranked lobby file. The active lobby is
  // built from that file's players so the enrichment can match them to the replay.
  EnrichTest() {
    save = accounts / "1-Hero-1-1822980" / "Saves" / "Rejoin" / "match.StormSave";
    testing::write_file(save, test_support::read_bytes(testing::kRankedReplay));
    // The live lobby of the same match, with its players as the lobby file names them.
    auto bytes = test_support::read_bytes(testing::kRankedLobby);
    auto scan = replay_parser::scan_battlelobby(bytes);
    ActiveLobby l;
    l.lobby_hash = scan.lobby_hash;
    l.source = "live";
    l.recommended_mode = "Quick Match";
    l.players = scout_players_from_lobby(scan.players);
    state->active_lobby.set(l);
  }

  std::future<bool> enrich(std::optional<rt::CancellationToken> cancel = std::nullopt) {
    return boost::asio::co_spawn(rt.tasks, enrich_from_save(app(), save, cancel), boost::asio::use_future);
  }
  // The enrichment sleeps once for the settle time before reading the save again; the test waits
  // for that sleep and then moves the clock past it.
  bool run_enrich() {
    auto f = enrich();
    clock->wait_for_sleepers(1, 5s);
    clock->advance(SAVE_SETTLE_MS);
    return f.get();
  }

  fs::path save;
};

// Map and mode come from the save, and the detected mode becomes the recommendation. Every player
// gets a hero, and three players are checked against known heroes and teams.
TEST_F(EnrichTest, ARealMatchFillsInMapModeHeroesAndTeams) {
  EXPECT_TRUE(run_enrich());
  ActiveLobby l = *state->active_lobby.get();
  EXPECT_EQ(l.game_map, "Hanamura Temple");
  EXPECT_EQ(l.detected_mode, "Storm League");
  EXPECT_EQ(l.recommended_mode, "Storm League");
  // Heroes and teams as the reference decoder read them from this replay.
  std::map<std::string, std::pair<std::string, int>> expected = {
      {"mumz0rsf", {"Abathur", 0}}, {"AngryLobster", {"The Butcher", 0}}, {"LAGGAZOLETAL", {"Kael'thas", 1}}};
  for (const auto& p : l.players) {
    auto name = p.battletag.substr(0, p.battletag.find('#'));
    if (auto it = expected.find(name); it != expected.end()) {
      EXPECT_EQ(p.hero, it->second.first) << name;
      EXPECT_EQ(p.team, it->second.second) << name;
    }
    EXPECT_TRUE(p.hero.has_value()) << name;
  }
  EXPECT_EQ(text_of(events.lobbies().back(), "gameMap"), "Hanamura Temple");
  // The save is now recorded as seen. The second run below finds the same size and time, returns
  // false and emits nothing.
  EXPECT_TRUE(state->save_files_seen.with([&](const auto& m) { return m.count(save) == 1; }));

  // Unchanged size and time: not read again.
  events.clear();
  auto again = enrich();
  clock->wait_for_sleepers(1, 5s);
  clock->advance(SAVE_SETTLE_MS);
  EXPECT_FALSE(again.get());
  EXPECT_TRUE(events.all().empty());
}

// The save grows between the two reads around the settle wait, so it is not used, the map stays
// empty and the save is not recorded as seen.
TEST_F(EnrichTest, ASaveStillGrowingIsLeftForLater) {
  auto f = enrich();
  clock->wait_for_sleepers(1, 5s);
  std::ofstream(save, std::ios::binary | std::ios::app) << "more";
  clock->advance(SAVE_SETTLE_MS);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(state->active_lobby.get()->game_map);
  EXPECT_TRUE(state->save_files_seen.get().empty());
}

// Without a lobby to fill in, the save is not recorded, so it can be read again once a lobby
// exists.
TEST_F(EnrichTest, WithoutAnActiveLobbyTheSaveIsNotRecorded) {
  state->active_lobby.set(std::nullopt);
  EXPECT_FALSE(run_enrich());
  EXPECT_TRUE(state->save_files_seen.get().empty());
}

// Under 512 bytes the call returns at once without sleeping. 4096 bytes that never parse are
// retried over three settle waits before it gives up. Cancelling during the settle wait also gives
// false, and in no case is the map filled in.
TEST_F(EnrichTest, SmallUnreadableAndCancelledSavesGiveFalse) {
  {
    std::ofstream(save, std::ios::binary | std::ios::trunc) << std::string(511, 'x');
    auto f = enrich();
    EXPECT_FALSE(f.get());  // no settle wait for a file under 512 bytes
  }
  {
    std::ofstream(save, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    auto f = enrich();
    // Three reads 250 ms apart, then give up.
    for (int i = 0; i < 3; ++i) {
      clock->wait_for_sleepers(1, 5s);
      clock->advance(SAVE_SETTLE_MS);
    }
    EXPECT_FALSE(f.get());
  }
  {
    testing::write_file(save, test_support::read_bytes(testing::kRankedReplay));
    rt::CancellationToken cancel;
    auto f = enrich(cancel);
    clock->wait_for_sleepers(1, 5s);
    cancel.cancel();
    EXPECT_FALSE(f.get());
  }
  EXPECT_FALSE(state->active_lobby.get()->game_map);
}

// When the seen map already holds SAVES_SEEN_MAX entries, it is cleared before the new save is
// recorded, leaving only that save.
TEST_F(EnrichTest, TheSeenMapIsEmptiedWhenFull) {
  state->save_files_seen.with([](auto& m) {
    for (std::size_t i = 0; i < SAVES_SEEN_MAX; ++i) m[fs::path("/old") / std::to_string(i)] = SaveFileIdentity{1, 0, 600};
  });
  EXPECT_TRUE(run_enrich());
  auto seen = state->save_files_seen.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, save);
}

// The task wrapper runs the enrichment and then removes the save from the in-flight set the folder
// watcher filled.
TEST_F(EnrichTest, TheFolderWatchersTaskReleasesThePath) {
  state->save_files_in_flight.with([&](auto& s) { s.insert(save); });
  auto f = boost::asio::co_spawn(rt.tasks, enrich_from_save_task(app(), save), boost::asio::use_future);
  clock->wait_for_sleepers(1, 5s);
  clock->advance(SAVE_SETTLE_MS);
  f.get();
  EXPECT_TRUE(state->save_files_in_flight.get().empty());
  EXPECT_EQ(state->active_lobby.get()->game_map, "Hanamura Temple");
}

}  // namespace
}  // namespace tarvex::watcher
