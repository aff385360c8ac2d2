/*
 * Tests two ways an active lobby gets filled in. merge_scout_response carries heroes, modes and
 * the map from the lobby already held into a freshly answered one. merge_save_lobby pairs a save's
 * players with the lobby's players by name. Small builders make players and lobbies, so each test
 * sets only the fields it checks. The last test checks that scout_players_from_lobby copies lobby
 * players into scout entries without statistics.
 */
#include <gtest/gtest.h>

#include "watcher/lobby_lookup.h"

namespace tarvex::watcher {
namespace {

using replay_parser::SaveLobby;
using replay_parser::SaveLobbyPlayer;

// Builds a scout entry whose hero stays empty unless passed, so a hero set by a merge can be told
// apart from one already present.
LobbyPlayerScout player(std::uint8_t slot, std::uint8_t team, std::string tag,
                        std::optional<std::string> hero = std::nullopt) {
  LobbyPlayerScout p;
  p.slot = slot;
  p.team = team;
  p.battletag = std::move(tag);
  p.hero = std::move(hero);
  return p;
}

// Every lobby built here starts live and recommends Storm League; the mode cases below expect that
// recommendation to survive when nothing overrides it.
ActiveLobby lobby(std::string hash, std::vector<LobbyPlayerScout> players) {
  ActiveLobby l;
  l.lobby_hash = std::move(hash);
  l.source = "live";
  l.recommended_mode = "Storm League";
  l.players = std::move(players);
  return l;
}

// Slots 0 and 1 are on team 0 and slots 2 and 3 on team 1, each with a distinct tag.
ActiveLobby four_players() {
  return lobby("h", {player(0, 0, "Alpha#1234"), player(1, 0, "Beta#2222"), player(2, 1, "Gamma#3333"),
                     player(3, 1, "Delta#4444")});
}

// --- carrying a known lobby into a fresh one ---------------------------------

TEST(MergeScoutResponse, OnlyTheSameLobbyHashCarriesOver) {
  ActiveLobby current = four_players();
  current.detected_mode = "ARAM";
  current.game_map = "Braxis Holdout";
  current.players[0].hero = "Abathur";

  ActiveLobby other = four_players();
  other.lobby_hash = "other";
  // The hashes differ, so nothing from current reaches other: the mode stays empty and the first
  // player gets no hero.
  merge_scout_response(other, current);
  EXPECT_FALSE(other.detected_mode);
  EXPECT_FALSE(other.players[0].hero);

  ActiveLobby same = four_players();
  same.recommended_mode = "Quick Match";  // the service's guess
  merge_scout_response(same, current);
  EXPECT_EQ(same.detected_mode, "ARAM");
  EXPECT_EQ(same.recommended_mode, "ARAM");  // a mode read from the match wins
  EXPECT_EQ(same.game_map, "Braxis Holdout");
  EXPECT_EQ(same.players[0].hero, "Abathur");
}

TEST(MergeScoutResponse, ModesOtherThanTheNamedThreeLeaveTheRecommendationAlone) {
  ActiveLobby current = four_players();
  current.detected_mode = "Custom";
  ActiveLobby target = four_players();
  target.recommended_mode = "Quick Match";
  // Custom is still copied into detected_mode, but the recommendation keeps the service's value.
  merge_scout_response(target, current);
  EXPECT_EQ(target.detected_mode, "Custom");
  EXPECT_EQ(target.recommended_mode, "Quick Match");

  // What the target already has is kept.
  ActiveLobby known = four_players();
  known.detected_mode = "Storm League";
  known.game_map = "Hanamura Temple";
  current.game_map = "Cursed Hollow";
  // Both fields are already set on the target, so current's different map is not taken and the
  // mode stays.
  merge_scout_response(known, current);
  EXPECT_EQ(known.detected_mode, "Storm League");
  EXPECT_EQ(known.game_map, "Hanamura Temple");
}

TEST(MergeScoutResponse, PlayersPairByBattletagThenBySlot) {
  ActiveLobby current = lobby("h", {player(5, 1, "ALPHA#1234", "Zeratul"),  // same tag, other case and slot
                                    player(1, 1, "Someone#9", "Muradin"),   // Beta's slot, other tag
                                    player(2, 0, "", "Jaina"),               // empty tags never pair by tag
                                    player(3, 0, "Delta#4444")});            // no hero: team not trusted
  ActiveLobby target = four_players();
  target.players[2].battletag = "";
  target.players[1].hero = "Valla";  // a hero already known is kept
  // Alpha pairs with ALPHA#1234 by tag despite slot 5. Beta finds no tag and falls back to the
  // slot 1 entry. The blank-tagged target at slot 2 can pair only by slot, which moves it to team
  // 0. Delta pairs by tag, but that entry has no hero, so Delta keeps team 1.
  merge_scout_response(target, current);

  EXPECT_EQ(target.players[0].hero, "Zeratul");
  EXPECT_EQ(target.players[0].team, 1);
  EXPECT_EQ(target.players[1].hero, "Valla");
  EXPECT_EQ(target.players[1].team, 1);  // a known hero on the found player carries its team
  EXPECT_EQ(target.players[2].hero, "Jaina");
  EXPECT_EQ(target.players[2].team, 0);
  EXPECT_FALSE(target.players[3].hero);
  EXPECT_EQ(target.players[3].team, 1);
}

// --- a save's lobby merged into the active lobby -----------------------------

SaveLobby save(std::vector<SaveLobbyPlayer> players, std::string mode = "Storm League",
               std::string map = "Hanamura Temple") {
  return SaveLobby{std::move(mode), std::move(map), std::move(players)};
}

TEST(MergeSaveLobby, NeedsTwoPairedPlayers) {
  ActiveLobby one = four_players();
  // Only Alpha pairs and Stranger matches no tag; one pair is too few, so the call returns false.
  EXPECT_FALSE(merge_save_lobby(one, save({{"Alpha", "Abathur", 0, false}, {"Stranger", "Li Li", 0, false}})));
  // A refused merge leaves every field as it was.
  EXPECT_EQ(one, four_players());

  ActiveLobby two = four_players();
  // Alpha and Gamma both pair, which is enough, and the save's map and mode are then taken as
  // well.
  EXPECT_TRUE(merge_save_lobby(two, save({{"Alpha", "Abathur", 0, false}, {"Gamma", "Li Li", 1, false}})));
  EXPECT_EQ(two.players[0].hero, "Abathur");
  EXPECT_EQ(two.players[2].hero, "Li Li");
  EXPECT_EQ(two.game_map, "Hanamura Temple");
  EXPECT_EQ(two.detected_mode, "Storm League");
}

TEST(MergeSaveLobby, NameKeysIgnoreCaseBlanksAndTheNumber) {
  ActiveLobby l = lobby("h", {player(0, 0, "Ärger#1234"), player(1, 0, "Beta#2222")});
  // "  äRGER " is trimmed and case-folded to the name part of Ärger#1234, and BETA matches
  // Beta#2222; the hero " Valla " is trimmed too.
  EXPECT_TRUE(merge_save_lobby(l, save({{"  äRGER ", "Abathur", 0, false}, {"BETA", " Valla ", 0, false}})));
  EXPECT_EQ(l.players[0].hero, "Abathur");
  EXPECT_EQ(l.players[1].hero, "Valla");
}

// Two players of one name on both teams: the first pass pairs by team, so
// each gets its own hero rather than both the first one's.
TEST(MergeSaveLobby, SameNamesPairWithinTheirTeamFirst) {
  ActiveLobby l = lobby("h", {player(0, 0, "Twin#1"), player(5, 1, "Twin#2"), player(1, 0, "Beta#2")});
  // The save lists Blue on team 1 before Red on team 0; pairing within the team first gives slot 0
  // (team 0) Red and slot 5 (team 1) Blue.
  EXPECT_TRUE(merge_save_lobby(l, save({{"Twin", "Blue", 1, false}, {"Twin", "Red", 0, false}, {"Beta", "Uther", 0, false}})));
  EXPECT_EQ(l.players[0].hero, "Red");
  EXPECT_EQ(l.players[1].hero, "Blue");

  // A team read from the save corrects the lobby's guess; a team of 2 or more does not.
  ActiveLobby g = four_players();
  // Alpha's save team 1 replaces its 0, while Beta's team 7 is out of range and leaves its 0.
  EXPECT_TRUE(merge_save_lobby(g, save({{"Alpha", "A", 1, false}, {"Beta", "B", 7, false}})));
  EXPECT_EQ(g.players[0].team, 1);
  EXPECT_EQ(g.players[1].team, 0);
}

// Placeholder words and blanks set nothing. ARAM sets detected mode, recommendation and the
// trimmed map. Brawl sets detected mode and map but leaves the recommendation.
TEST(MergeSaveLobby, UnknownMapsAndModesAreIgnored) {
  struct Case {
    std::string mode, map;
    std::optional<std::string> detected, game_map;
    std::string recommended;
  } cases[] = {
      {"Unknown", "unknown", std::nullopt, std::nullopt, "Storm League"},
      {"  ", "", std::nullopt, std::nullopt, "Storm League"},
      {"ARAM", " Braxis Outpost ", "ARAM", "Braxis Outpost", "ARAM"},
      {"Brawl", "Hanamura Temple", "Brawl", "Hanamura Temple", "Storm League"},
  };
  for (const auto& c : cases) {
    ActiveLobby l = four_players();
    // Empty heroes still let both players pair, so the mode and map part of the merge runs.
    merge_save_lobby(l, save({{"Alpha", "", 0, false}, {"Beta", "", 0, false}}, c.mode, c.map));
    EXPECT_EQ(l.detected_mode, c.detected) << c.mode;
    EXPECT_EQ(l.game_map, c.game_map) << c.map;
    EXPECT_EQ(l.recommended_mode, c.recommended) << c.mode;
  }
}

TEST(MergeSaveLobby, ASecondMergeOfTheSameSaveChangesNothing) {
  ActiveLobby l = four_players();
  auto s = save({{"Alpha", "Abathur", 0, false}, {"Beta", "Valla", 0, false}});
  EXPECT_TRUE(merge_save_lobby(l, s));
  // The return value reports whether anything changed, so merging the same save again yields
  // false.
  EXPECT_FALSE(merge_save_lobby(l, s));
}

TEST(ScoutPlayers, CopyTheLobbyWithoutStatistics) {
  // Fields in order are slot, team, battletag, party id and party size; the scout copy carries
  // these and leaves every other field at its default.
  LobbyPlayer p{3, 1, "Alpha#1234", "party-1", 2};
  auto scouts = scout_players_from_lobby({p});
  ASSERT_EQ(scouts.size(), 1u);
  LobbyPlayerScout expected;
  expected.slot = 3;
  expected.team = 1;
  expected.battletag = "Alpha#1234";
  expected.party_id = "party-1";
  expected.party_size = 2;
  EXPECT_EQ(scouts[0], expected);
}

}  // namespace
}  // namespace tarvex::watcher
