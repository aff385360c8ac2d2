// The roster part of the match analysis: battletags, toons, lobby slots and
// parties. The replay's own tracker events run as usual; the details and init
// data are replaced by small hand-made ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/json.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

const std::filesystem::path kRanked = std::filesystem::path(TARVEX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay";

// Parses JSON text. A parse error is recorded as a non-fatal failure with its text, and a default
// json::Value is returned so the test can go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
  return v ? *v : json::Value();
}

// Parses the real ranked replay first, then overwrites its details and init data, so the tracker
// events stay genuine while the roster comes from the hand-made JSON.
ParsedReplay ranked_with(std::string_view details, std::string_view init_data) {
  std::ifstream in(kRanked, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_replay(std::move(bytes), kRanked, true);
  EXPECT_TRUE(parsed.has_value());
  parsed->details = parse(details);
  parsed->init_data = parse(init_data);
  return std::move(*parsed);
}

// Builds a lobby scan by hand: the slot is the index, the first five tags are team 0 and the rest
// team 1. party_size is left at 1 even when a party id is set, so any larger size must come from
// the analysis itself.
BattleLobbyScan scan_of(std::vector<std::pair<std::string, std::optional<std::string>>> tags) {
  BattleLobbyScan scan;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    LobbyPlayer p;
    p.battletag = tags[i].first;
    p.slot = static_cast<std::uint8_t>(i);
    p.team = i < 5 ? 0 : 1;
    p.party_id = tags[i].second;
    p.party_size = 1;
    scan.players.push_back(p);
  }
  return scan;
}

// Ten players. Three Annas have different toons, one player has neither a name nor a toon, Bob has
// only m_bnetId, and the five team-1 players have m_result 1. The last player lacks
// m_workingSetSlotId.
constexpr std::string_view kDetails = R"({"m_playerList":[
  {"m_name":"Anna","m_toon":{"m_region":0,"m_realm":0,"m_id":11},"m_teamId":0,"m_result":2,"m_workingSetSlotId":0},
  {"m_name":"Anna","m_toon":{"m_region":2,"m_realm":1,"m_id":12},"m_teamId":0,"m_result":2,"m_workingSetSlotId":1},
  {"m_name":"Anna","m_toon":{"m_region":257,"m_id":77},"m_teamId":0,"m_result":2,"m_workingSetSlotId":2},
  {"m_teamId":0,"m_result":2,"m_workingSetSlotId":3},
  {"m_name":"Bob","m_bnetId":{"m_id":5},"m_teamId":0,"m_result":2,"m_workingSetSlotId":4},
  {"m_name":"Cleo","m_toon":{"m_region":1,"m_realm":1,"m_id":21},"m_teamId":1,"m_result":1,"m_workingSetSlotId":5},
  {"m_name":"Dirk","m_toon":{"m_region":1,"m_realm":1,"m_id":22},"m_teamId":1,"m_result":1,"m_workingSetSlotId":6},
  {"m_name":"Emil","m_toon":{"m_region":1,"m_realm":1,"m_id":23},"m_teamId":1,"m_result":1,"m_workingSetSlotId":7},
  {"m_name":"Fran","m_toon":{"m_region":1,"m_realm":1,"m_id":24},"m_teamId":1,"m_result":1,"m_workingSetSlotId":8},
  {"m_name":"Gust","m_toon":{"m_region":1,"m_realm":1,"m_id":25},"m_teamId":1,"m_result":1}
]})";

// The lobby holds only two Anna tags, so the first two Annas take them in order and the third
// falls back to name#toon id, giving Anna#77. A toon region of 0, or no toon at all, is reported
// as region 1. Team 1 wins because its players carry m_result 1.
TEST(MatchRoster, BattletagsAndToons) {
  auto scan = scan_of({{"Anna#1111", std::nullopt}, {"Anna#2222", std::nullopt}, {"bob#3333", std::nullopt}});
  auto a = build_match_analysis(ranked_with(kDetails, "null"), &scan);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_EQ(a->players.size(), 10u);
  const auto& p = a->players;
  EXPECT_EQ(p[0].battletag, "Anna#1111");
  EXPECT_EQ(p[1].battletag, "Anna#2222");
  EXPECT_EQ(p[2].battletag, "Anna#77");
  EXPECT_EQ(p[3].battletag, "Unknown");  // no name and no toon id
  EXPECT_EQ(p[3].name, "Unknown");
  EXPECT_EQ(p[4].battletag, "Bob#5");    // the lobby's bob#3333 differs in letter case
  EXPECT_EQ(p[4].toon_id, 5);
  EXPECT_EQ(p[0].region, 1);
  EXPECT_EQ(p[0].realm, 0);
  EXPECT_EQ(p[1].region, 2);
  EXPECT_EQ(p[2].region, 1);  // 257 cut to its low 8 bits
  EXPECT_EQ(p[2].realm, 1);
  EXPECT_EQ(p[3].region, 1);
  EXPECT_EQ(p[9].working_slot, 9);  // without m_workingSetSlotId: its index
  EXPECT_EQ(a->winning_team, std::optional<std::uint8_t>(1));
  for (const auto& player : p) EXPECT_EQ(player.party_size, 1);
}

// Slots are matched to players by m_workingSetSlotId. The later of two slots with id 1 ("Second")
// wins, and slot 42 matches no player. The clan tag is looked up by m_userId as an index into
// m_userInitialData, so user 1 gets "TAG", while user 9 is out of range and gets none. The mastery
// tier is the highest listed (2, 5, 3 gives 5).
TEST(MatchRoster, LobbySlotsAndTandemParties) {
  constexpr std::string_view init = R"({"m_syncLobbyState":{
    "m_userInitialData":[{"m_clanTag":""},{"m_clanTag":"TAG"}],
    "m_gameDescription":{"m_gameOptions":{"m_ammId":50091}},
    "m_lobbyState":{"m_slots":[
      {"m_workingSetSlotId":0,"m_userId":1,"m_heroMasteryTiers":[{"m_tier":2},{"m_tier":5},{"m_tier":3}],
       "m_skin":"SkinA","m_mount":"","m_hasActiveBoost":true,"m_hasSilencePenalty":1,"m_tandemLeaderUserId":3},
      {"m_workingSetSlotId":1,"m_skin":"First","m_userId":0,"m_heroMasteryTiers":[{"m_x":1}]},
      {"m_workingSetSlotId":1,"m_skin":"Second","m_userId":9,"m_tandemLeaderUserId":3},
      {"m_workingSetSlotId":42,"m_skin":"Nobody"},
      {"m_workingSetSlotId":5,"m_tandemLeaderUserId":3},
      {"m_workingSetSlotId":6,"m_voiceLine":"Hi","m_announcerPack":"Ann"}
    ]}}})";
  // With a tandem party present the lobby file's parties are not consulted.
  auto scan = scan_of({{"Cleo#1", "party-9"}, {"Dirk#2", "party-9"}});
  // In the tandem data, slot 0 and the surviving slot 1 are on team 0 and share leader 3, so their
  // party id is "team:leader", that is "0:3", with size 2. Slot 5 has the same leader on team 1
  // and stands alone. The ammId 50091 gives Storm League.
  auto a = build_match_analysis(ranked_with(kDetails, init), &scan);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  const auto& p = a->players;
  ASSERT_TRUE(p[0].slot_info.has_value());
  const auto& s0 = *p[0].slot_info;
  EXPECT_EQ(s0.clan_tag, std::optional<std::string>("TAG"));
  EXPECT_EQ(s0.hero_mastery_tier, std::optional<std::uint8_t>(5));
  EXPECT_EQ(s0.skin, std::optional<std::string>("SkinA"));
  EXPECT_FALSE(s0.mount.has_value());
  EXPECT_TRUE(s0.has_active_boost);
  EXPECT_FALSE(s0.has_silence_penalty);  // not a JSON boolean
  ASSERT_TRUE(p[1].slot_info.has_value());
  EXPECT_EQ(p[1].slot_info->skin, std::optional<std::string>("Second"));
  EXPECT_FALSE(p[1].slot_info->clan_tag.has_value());
  EXPECT_FALSE(p[1].slot_info->hero_mastery_tier.has_value());
  EXPECT_EQ(p[6].slot_info->voice_line, std::optional<std::string>("Hi"));
  EXPECT_EQ(p[6].slot_info->announcer_pack, std::optional<std::string>("Ann"));
  // No slot carries working slot id 2, so this player has no slot info at all.
  EXPECT_FALSE(p[2].slot_info.has_value());

  EXPECT_EQ(p[0].party_id, std::optional<std::string>("0:3"));
  EXPECT_EQ(p[1].party_id, std::optional<std::string>("0:3"));
  EXPECT_EQ(p[0].party_size, 2);
  EXPECT_FALSE(p[5].party_id.has_value());  // 1:3 has one member
  EXPECT_FALSE(p[6].party_id.has_value());
  EXPECT_EQ(a->game_mode, "Storm League");
}

// Lobby party labels are renumbered by first appearance in player order. The lobby's party-2
// (players 0 and 1) becomes party-1, and its party-1 (players 5 to 7) becomes party-2 with size 3.
// Bob's party-7 and Gust's party-3 each have a single member, so they are dropped.
TEST(MatchRoster, LobbyFileParties) {
  auto scan = scan_of({{"Anna#1111", "party-2"},
                       {"Anna#2222", "party-2"},
                       {"Anna#3333", std::nullopt},
                       {"Zed#1", std::nullopt},
                       {"Bob#5", "party-7"},
                       {"CLEO#21", "party-1"},
                       {"Dirk#22", "party-1"},
                       {"Emil#23", "party-1"},
                       {"Fran#24", std::nullopt},
                       {"Gust#25", "party-3"}});
  auto a = build_match_analysis(ranked_with(kDetails, "null"), &scan);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  const auto& p = a->players;
  // Cleo's battletag falls back to Cleo#21, which matches CLEO#21 without letter case.
  EXPECT_EQ(p[5].battletag, "Cleo#21");
  auto party = [&](std::size_t i) { return p[i].party_id.value_or("-"); };
  EXPECT_EQ(party(0), "party-1");
  EXPECT_EQ(party(1), "party-1");
  EXPECT_EQ(p[0].party_size, 2);
  EXPECT_EQ(party(2), "-");
  EXPECT_EQ(party(4), "-");  // a party of one
  EXPECT_EQ(party(5), "party-2");
  EXPECT_EQ(party(6), "party-2");
  EXPECT_EQ(party(7), "party-2");
  EXPECT_EQ(p[7].party_size, 3);
  EXPECT_EQ(party(9), "-");
}

// A lone player with toon id 0, no fingerprint and no date yields NoBattleNetIds, so the missing
// ids are reported ahead of the missing date. With kDetails' ids present, only the date error
// remains.
TEST(MatchRoster, MissingIdsAndDate) {
  auto no_ids = ranked_with(R"({"m_playerList":[{"m_name":"A","m_toon":{"m_id":0}}]})", "null");
  no_ids.summary.fingerprint.clear();
  no_ids.summary.played_at.reset();
  auto a = build_match_analysis(std::move(no_ids), nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), ReplayParseError::Kind::NoBattleNetIds);

  auto no_date = ranked_with(kDetails, "null");
  no_date.summary.played_at.reset();
  auto b = build_match_analysis(std::move(no_date), nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "Replay has no game date");
}

// Runs the full analysis on the unmodified ranked replay. Picks must be numbered 1 to 10 in the
// order they are stored.
TEST(MatchRoster, RankedReplayTimeline) {
  std::ifstream in(kRanked, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto a = analyze_match(bytes, kRanked);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->game_mode, "Storm League");
  EXPECT_FALSE(a->bans.empty());
  EXPECT_EQ(a->picks.size(), 10u);
  for (std::size_t i = 0; i < a->picks.size(); ++i) EXPECT_EQ(a->picks[i].order, i + 1);
  ASSERT_FALSE(a->team_level_ups.empty());
  ASSERT_TRUE(a->first_to_level_10.has_value());
  ASSERT_TRUE(a->team0_max_level.has_value());
  ASSERT_TRUE(a->team1_max_level.has_value());
  // The winners (team 1) out-levelled the losers.
  EXPECT_GT(*a->team1_max_level, *a->team0_max_level);
  EXPECT_FALSE(a->hero_deaths.empty());
  EXPECT_TRUE(a->first_blood_team.has_value());
  EXPECT_FALSE(a->structure_deaths.empty());
  EXPECT_FALSE(a->xp_breakdowns.empty());
  // Score rows follow the player numbers: exactly one player holds the game's MVP flag.
  int mvps = 0;
  // Every player must carry the MVP score row, and each must have at least one kill, assist or
  // death plus a first-tier talent and its name.
  for (const auto& p : a->players) {
    auto mvp = p.scores.find("EndOfMatchAwardMVPBoolean");
    ASSERT_NE(mvp, p.scores.end());
    mvps += mvp->second == 1 ? 1 : 0;
    EXPECT_GT(p.solo_kills + p.assists + p.deaths, 0) << p.name;
    EXPECT_TRUE(p.talent_tiers[0].has_value()) << p.name;
    EXPECT_TRUE(p.talent_names[0].has_value()) << p.name;
  }
  EXPECT_EQ(mvps, 1);
}

}  // namespace
}  // namespace tarvex::replay_parser
