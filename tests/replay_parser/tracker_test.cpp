// The tracker-event pass over short hand-built event sequences.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay_parser/replay_parser.h"
#include "replay_parser/tracker.h"

namespace tarvex::tracker {
namespace {

using quarn_replay::Member;
using quarn_replay::ReplayError;
using quarn_replay::Value;
using replay_parser::MatchPlayer;
using replay_parser::ReplayParseError;

Value text(std::string_view s) { return Value::bytes(s); }
Value num(std::int64_t i) { return Value::integer(i); }

// Builds a tracker event as a structure: the caller's members first, then _event, _eventid,
// _gameloop and _bits; the kind gets the NNet.Replay.Tracker. prefix, so callers pass only the
// short name.
Value event(std::string_view kind, std::int64_t loop, std::vector<Member> members) {
  members.push_back({"_event", text("NNet.Replay.Tracker." + std::string(kind))});
  members.push_back({"_eventid", num(0)});
  members.push_back({"_gameloop", num(loop)});
  members.push_back({"_bits", num(0)});
  return Value::structure(std::move(members));
}

// Turns key/value pairs into the list of m_key/m_value structures that stat data uses; a key may
// repeat, as the KillingPlayer lists rely on.
Value entries(std::vector<std::pair<std::string, Value>> kv) {
  quarn_replay::Array out;
  for (auto& [k, v] : kv) out.push_back(Value::structure({{"m_key", text(k)}, {"m_value", std::move(v)}}));
  return Value::array(std::move(out));
}

// Builds an SStatGameEvent from integer, fixed and string data; m_stringData is null rather than
// an empty list when no strings are given.
Value stat(std::string_view name, std::int64_t loop, std::vector<std::pair<std::string, Value>> ints,
           std::vector<std::pair<std::string, Value>> fixed = {},
           std::vector<std::pair<std::string, Value>> strings = {}) {
  return event("SStatGameEvent", loop,
               {{"m_eventName", text(name)},
                {"m_stringData", strings.empty() ? Value::null() : entries(std::move(strings))},
                {"m_intData", entries(std::move(ints))},
                {"m_fixedData", entries(std::move(fixed))}});
}

// A score result whose rows hold one value each.
Value scores(std::vector<std::pair<std::string, std::vector<std::int64_t>>> named) {
  quarn_replay::Array instances;
  for (auto& [name, values] : named) {
    quarn_replay::Array rows;
    // Each value becomes its own row, an array holding one entry with m_value and m_time 0, so row
    // j carries one number for one player.
    for (auto v : values) rows.push_back(Value::array({Value::structure({{"m_value", num(v)}, {"m_time", num(0)}})}));
    instances.push_back(Value::structure({{"m_name", text(name)}, {"m_values", Value::array(std::move(rows))}}));
  }
  return event("SScoreResultEvent", 20000, {{"m_instanceList", Value::array(std::move(instances))}});
}

// An end-of-game scoreboard with no instances, enough to meet the required-scoreboard check.
Value scoreboard() { return scores({}); }

// Players P0, P1, … with heroes Hero0, Hero1, …; indices below 5 are team 0 and the rest team 1,
// and each working slot equals its index, so slot and index coincide in the expectations.
std::vector<MatchPlayer> roster(std::size_t n) {
  std::vector<MatchPlayer> players(n);
  for (std::size_t i = 0; i < n; ++i) {
    players[i].name = "P" + std::to_string(i);
    players[i].hero = "Hero" + std::to_string(i);
    players[i].team = i < 5 ? 0 : 1;
    players[i].working_slot = static_cast<std::uint8_t>(i);
  }
  return players;
}

using Item = std::optional<std::expected<Value, ReplayError>>;

// Feeds items one at a time through an EventSource that returns nullopt at the end; the lambda
// captures items and next by reference, so it is valid only during this analyze_events call.
std::expected<TrackerAnalysis, ReplayParseError> run(std::vector<Item> items, std::vector<MatchPlayer>& players) {
  std::size_t next = 0;
  EventSource source = [&]() -> Item {
    if (next >= items.size()) return std::nullopt;
    return std::move(items[next++]);
  };
  return analyze_events(source, players);
}

std::expected<TrackerAnalysis, ReplayParseError> run_events(std::vector<Value> events,
                                                            std::vector<MatchPlayer>& players) {
  std::vector<Item> items;
  for (auto& e : events) items.emplace_back(std::move(e));
  return run(std::move(items), players);
}

TEST(TrackerPass, ScoreboardIsRequired) {
  auto players = roster(10);
  // Events without any SScoreResultEvent fail with this error, even when other events were read.
  auto none = run_events({event("SHeroBannedEvent", 5, {{"m_hero", text("Abathur")}})}, players);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Replay has no end-of-game scoreboard");
  // An SScoreResultEvent with no members still counts as the scoreboard.
  auto empty = run_events({event("SScoreResultEvent", 9, {})}, players);
  EXPECT_TRUE(empty.has_value());
}

TEST(TrackerPass, DecodeErrorNamesTheLastConvertedLoop) {
  auto players = roster(10);
  auto err = ReplayError::truncated("event data");
  std::vector<Item> items;
  items.emplace_back(event("SHeroBannedEvent", 100, {{"m_hero", text("A")}}));
  items.emplace_back(event("SHeroBannedEvent", 250, {{"m_hero", text("B")}}));
  items.emplace_back(event("SCameraUpdateEvent", 400, {}));  // passed over: does not move the loop
  // A decode failure from the source becomes an EventStream error whose text appends the loop of
  // the last converted event, 250 here.
  items.emplace_back(std::unexpected(err));
  auto r = run(std::move(items), players);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ReplayParseError::Kind::EventStream);
  EXPECT_EQ(r.error().text(), err.display() + " (after game loop 250)");

  std::vector<Item> first;
  first.emplace_back(std::unexpected(err));
  // Failing before any event was converted reports loop 0.
  auto r0 = run(std::move(first), players);
  ASSERT_FALSE(r0.has_value());
  EXPECT_EQ(r0.error().text(), err.display() + " (after game loop 0)");
}

TEST(TrackerPass, BansPicksAndSwaps) {
  auto players = roster(10);
  auto r = run_events(
      {
          event("SHeroBannedEvent", 10, {{"m_hero", text("Illidan")}, {"m_controllingTeam", num(1)}}),
          event("SHeroBannedEvent", 11, {{"m_hero", text("Muradin")}, {"m_controllingTeam", num(2)}}),
          event("SHeroBannedEvent", 12, {{"m_hero", text("Zeratul")}, {"m_controllingTeam", num(0)}}),
          event("SHeroBannedEvent", 13, {{"m_hero", text("none")}, {"m_controllingTeam", num(1)}}),
          event("SHeroBannedEvent", 14, {{"m_hero", text("Unknown")}}),
          event("SHeroBannedEvent", 15, {{"m_hero", text("")}}),
          event("SHeroPickedEvent", 20, {{"m_hero", text("Abathur")}, {"m_controllingPlayer", num(2)}}),
          event("SHeroPickedEvent", 21, {{"m_hero", text("")}, {"m_controllingPlayer", num(3)}}),
          event("SHeroPickedEvent", 22, {{"m_hero", text("Fenix")}, {"m_controllingPlayer", num(6)}}),
          event("SHeroPickedEvent", 23, {{"m_hero", text("Abathur")}, {"m_controllingPlayer", num(4)}}),
          event("SHeroSwappedEvent", 24, {{"m_hero", text("Abathur")}, {"m_newControllingPlayer", num(7)}}),
          scoreboard(),
      },
      players);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // m_controllingTeam 1 gives 0, 2 gives 1 and 0 gives 0; the heroes none, Unknown and the empty
  // name produce no ban.
  EXPECT_EQ(r->bans, (std::vector<HeroBan>{{"Illidan", 0}, {"Muradin", 1}, {"Zeratul", 0}}));
  // The empty-hero pick is skipped, so the second fields run 1, 2, 3; the swap to player 7 set the
  // player number of both Abathur picks to 7, while their team stayed 0.
  EXPECT_EQ(r->picks, (std::vector<HeroPick>{{"Abathur", 1, 7, 0}, {"Fenix", 2, 6, 1}, {"Abathur", 3, 7, 0}}));
}

TEST(TrackerPass, PickTeamWithoutAMatchingSlot) {
  auto players = roster(2);
  auto r = run_events({event("SHeroPickedEvent", 1, {{"m_hero", text("A")}, {"m_controllingPlayer", num(5)}}),
                       event("SHeroPickedEvent", 2, {{"m_hero", text("B")}, {"m_controllingPlayer", num(4)}}),
                       scoreboard()},
                      players);
  ASSERT_TRUE(r.has_value());
  // Neither number matches one of the two players; number 5 then gives team 1 and number 4 gives
  // team 0.
  EXPECT_EQ(r->picks[0].team, 1);
  EXPECT_EQ(r->picks[1].team, 0);
}

TEST(TrackerPass, TeamLevels) {
  auto players = roster(5);
  auto level = [](std::int64_t loop, std::int64_t player, std::int64_t lvl) {
    return stat("LevelUp", loop, {{"PlayerID", num(player)}, {"Level", num(lvl)}});
  };
  // Only the first level 4 of team 0 is recorded; level 0, level 256 and the event with no data
  // add nothing.
  auto r = run_events({level(160, 1, 4), level(170, 2, 4), level(180, 1, 0), level(190, 1, 256),
                       level(200, 7, 5),  // 7 is no mapped number and index 6 is past five players
                       stat("LevelUp", 210, {}), scoreboard()},
                      players);
  ASSERT_TRUE(r.has_value());
  // Each entry holds the loop, the loop divided by 16 (160 gives 10, 200 gives 12), the team and
  // the level; player 7, matching no player, still records team 1.
  EXPECT_EQ(r->team_level_ups, (std::vector<TeamLevelUp>{{160, 10, 0, 4}, {200, 12, 1, 5}}));
}

TEST(TrackerPass, PlayerNumbersFollowSetupEvents) {
  auto players = roster(10);
  // Tracker player 3 is set up in working slot 8 (a team-1 player).
  auto r = run_events({event("SPlayerSetupEvent", 0, {{"m_playerId", num(3)}, {"m_slotId", num(8)}}),
                       stat("LevelUp", 16, {{"PlayerID", num(3)}, {"Level", num(1)}}),
                       stat("LevelUp", 17, {{"PlayerID", num(0)}, {"Level", num(2)}}),  // unmapped 0: index 0
                       scores({{"SoloKill", {1, 2, 30}}}), scoreboard()},
                      players);
  ASSERT_TRUE(r.has_value());
  // Player 3 resolves through the setup mapping to slot 8 of team 1; player 0, unmapped, resolves
  // to index 0 of team 0.
  EXPECT_EQ(r->team_level_ups, (std::vector<TeamLevelUp>{{16, 1, 1, 1}, {17, 1, 0, 2}}));
  // Row j belongs to the player of number j + 1: row 2 went to slot 8.
  EXPECT_EQ(players[8].solo_kills, 30);
  // Number 3 now maps to slot 8 and unmapped number 2 resolves to index 1, so index 2 receives no
  // row.
  EXPECT_EQ(players[2].solo_kills, 0);
  EXPECT_EQ(players[0].solo_kills, 1);
}

TEST(TrackerPass, ScoresAwardsAndTalentTiers) {
  auto players = roster(2);
  auto r = run_events({scores({
                           {"EndOfGameAwardMostKillsBoolean", {1, 2}},
                           {"EndOfGameAwardMVPBoolean", {1, 0}},
                           {"EndOfGameAwardMostKillsBoolean", {1, 1}},
                           {"Tier3Talent", {0, 2}},
                           {"HeroDamage", {12345, 678}},
                           {"Takedowns", {7, 8, 9}},  // the third row has no player
                           {"", {5, 5}},
                       })},
                      players);
  ASSERT_TRUE(r.has_value());
  // An award row grants its award for the nonzero value 2 as well as 1, and the repeated MostKills
  // instance adds no second Finisher.
  EXPECT_EQ(players[0].awards, (std::vector<std::string>{"Finisher", "MVP"}));
  // MVP is the top award though it was listed after Finisher.
  EXPECT_EQ(players[0].top_award, std::optional<std::string>("MVP"));
  EXPECT_TRUE(players[0].is_mvp);
  EXPECT_EQ(players[1].awards, (std::vector<std::string>{"Finisher"}));
  EXPECT_EQ(players[1].top_award, std::optional<std::string>("Finisher"));
  EXPECT_FALSE(players[1].is_mvp);
  // Tier3Talent fills index 2; a value of 0 leaves the tier empty, while the raw score 0 is still
  // stored.
  EXPECT_FALSE(players[0].talent_tiers[2].has_value());
  EXPECT_EQ(players[1].talent_tiers[2], std::optional<std::uint8_t>(2));
  EXPECT_EQ(players[0].hero_damage, 12345);
  // The third Takedowns row has no player among two and is dropped.
  EXPECT_EQ(players[1].takedowns, 8);
  EXPECT_EQ(players[0].scores.at("Tier3Talent"), 0);
  // The later MostKills instance overwrites the raw score: 1, not 2.
  EXPECT_EQ(players[1].scores.at("EndOfGameAwardMostKillsBoolean"), 1);
  // An instance with an empty name stores no score.
  EXPECT_EQ(players[0].scores.count(""), 0u);
}

TEST(TrackerPass, ScoreRowWithoutValueIsPassedOver) {
  quarn_replay::Array rows;
  // A row entry without m_value and an empty row are passed over but keep their row positions, so
  // the value 4 lands on index 2.
  rows.push_back(Value::array({Value::structure({{"m_time", num(0)}})}));
  rows.push_back(Value::array({}));
  rows.push_back(Value::array({Value::structure({{"m_value", num(4)}})}));
  auto e = event("SScoreResultEvent", 1,
                 {{"m_instanceList", Value::array({Value::structure({{"m_name", text("Deaths")},
                                                                     {"m_values", Value::array(std::move(rows))}})})}});
  auto players3 = roster(3);
  // The score event is the only event, and it also serves as the required scoreboard.
  ASSERT_TRUE(run_events({std::move(e)}, players3).has_value());
  EXPECT_EQ(players3[0].scores.count("Deaths"), 0u);
  EXPECT_EQ(players3[1].scores.count("Deaths"), 0u);
  EXPECT_EQ(players3[2].deaths, 4);
}

TEST(TrackerPass, StructuresBornAndDestroyed) {
  auto players = roster(10);
  // Each born unit gets tag recycle 1 and position (10 + tag, 20 + tag); owner members are
  // appended as given.
  auto born = [](std::int64_t tag, std::string_view type, std::vector<Member> owner) {
    std::vector<Member> m = {{"m_unitTagIndex", num(tag)}, {"m_unitTagRecycle", num(1)},
                             {"m_unitTypeName", text(type)}, {"m_x", num(10 + tag)}, {"m_y", num(20 + tag)}};
    for (auto& o : owner) m.push_back(std::move(o));
    return event("SUnitBornEvent", 1, std::move(m));
  };
  auto died = [](std::int64_t loop, std::int64_t tag, std::vector<Member> extra = {}) {
    std::vector<Member> m = {{"m_unitTagIndex", num(tag)}, {"m_unitTagRecycle", num(1)}};
    for (auto& o : extra) m.push_back(std::move(o));
    return event("SUnitDiedEvent", loop, std::move(m));
  };
  // Tag 4 is a hero, not a structure, so its death is ignored; tag 9 was never born.
  auto r = run_events({born(1, "TownTownHallL2", {{"m_upkeepPlayerId", num(11)}}),
                       born(2, "TownCannonTowerL2", {{"m_upkeepPlayerId", num(12)}}),
                       born(3, "KingsCore", {}),
                       born(4, "HeroAbathur", {{"m_upkeepPlayerId", num(12)}}),
                       born(5, "TownKeepL3", {{"m_controlPlayerId", num(7)}}),
                       died(320, 2), died(330, 9), died(480, 1, {{"m_x", num(99)}}), died(490, 4),
                       died(500, 5), died(501, 5), died(640, 3), scoreboard()},
                      players);
  ASSERT_TRUE(r.has_value());
  // Each entry holds kind, unit type, loop, x, y and the loop divided by 16, then two team fields;
  // m_x 99 from the death event replaces the born x, and tag 5 dying twice gives two entries.
  EXPECT_EQ(r->structure_deaths,
            (std::vector<StructureDeath>{{"Tower", "TownCannonTowerL2", 320, 12, 22, 20, 1, 0},
                                         {"Fort", "TownTownHallL2", 480, 99, 21, 30, 0, 1},
                                         {"Keep", "TownKeepL3", 500, 15, 25, 31, 1, 0},
                                         {"Keep", "TownKeepL3", 501, 15, 25, 31, 1, 0},
                                         {"Core", "KingsCore", 640, 13, 23, 40, 0, 1}}));
}

TEST(TrackerPass, DeathsCampsAndExperience) {
  auto players = roster(10);
  // Fixed values are divided by 4096 and truncated toward zero: 4096 * 50 + 100 gives 50 and -4097
  // gives -1.
  auto r = run_events(
      {stat("PlayerDeath", 800,
            {{"PlayerID", num(6)}, {"KillingPlayer", num(1)}, {"KillingPlayer", num(2)}, {"KillingPlayer", num(40)}},
            {{"PositionX", num(4096 * 50 + 100)}, {"PositionY", num(-4097)}}),
       stat("PlayerDeath", 801, {{"PlayerID", num(60)}}),  // no such player
       stat("JungleCampCapture", 900, {{"CampID", num(3)}}, {{"TeamID", num(8192)}},
            {{"CampType", text("Siege Camp")}}),
       stat("JungleCampCapture", 901, {}, {{"TeamID", num(4096)}}),
       stat("PeriodicXPBreakdown", 960, {{"Team", num(2)}, {"TeamLevel", num(7)}},
            {{"MinionXP", num(4096 * 10)}, {"CreepXP", num(4095)}, {"HeroXP", num(4096 * 3)},
             {"TrickleXP", num(4096 * 100)}}),
       stat("PeriodicXPBreakdown", 961, {}),
       scoreboard()},
      players);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hero_deaths.size(), 1u);
  const auto& death = r->hero_deaths[0];
  EXPECT_EQ(death.victim_hero, "Hero5");
  EXPECT_EQ(death.victim_slot, 5);
  EXPECT_EQ(death.victim_team, 1);
  EXPECT_EQ(death.x, 50);
  EXPECT_EQ(death.y, -1);
  EXPECT_EQ(death.seconds, 50u);
  // KillingPlayer 1 and 2 resolve to Hero0 and Hero1; 40 matches no player and is dropped.
  EXPECT_EQ(death.killers, (std::vector<KillerRef>{{"Hero0", 0}, {"Hero1", 1}}));
  // TeamID 8192 gives 2 and team 1, 4096 gives 1 and team 0; a capture without CampID or CampType
  // gets nullopt and Mercenary Camp, and loops 900 and 901 both give 56.
  EXPECT_EQ(r->camp_captures,
            (std::vector<CampCapture>{{3, "Siege Camp", 900, 56, 1}, {std::nullopt, "Mercenary Camp", 901, 56, 0}}));
  ASSERT_EQ(r->xp_breakdowns.size(), 2u);
  const auto& xp = r->xp_breakdowns[0];
  EXPECT_EQ(xp.team, 1);
  EXPECT_EQ(xp.team_level, 7);
  EXPECT_EQ(xp.minion_xp, 10);
  EXPECT_EQ(xp.creep_xp, 0);
  EXPECT_EQ(xp.structure_xp, 0);
  // Minion 10 + creep 0 + hero 3 + trickle 100 = 113; 4095 truncates to 0, and the absent
  // StructureXP stays 0.
  EXPECT_EQ(xp.total_xp, 113);
  EXPECT_EQ(r->xp_breakdowns[1].team, 0);
  // An event without data gives team 0 and team level 1.
  EXPECT_EQ(r->xp_breakdowns[1].team_level, 1);
}

TEST(TrackerPass, TalentChoicesHeroAndMap) {
  auto players = roster(10);
  auto r = run_events({stat("PlayerDeath", 100, {{"PlayerID", num(1)}}),
                       stat("EndOfGameTalentChoices", 200, {{"PlayerID", num(1)}}, {},
                            {{"Hero", text("Illidan")},
                             {"MapName", text("Comt\xC3\xA9 du Dragon")},
                             {"Tier 4 Choice", text("IllidanA")},
                             {"Tier 10 Choice", text("IllidanB")},
                             {"Tier 1 Choice", text("  ")},
                             {"Tier 7 Choice", text("IllidanC")}}),
                       scoreboard()},
                      players);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(players[0].hero, "Illidan");
  // The death at loop 100 keeps the roster hero Hero0; the later talent event changes
  // players[0].hero only from then on.
  EXPECT_EQ(r->hero_deaths.at(0).victim_hero, "Hero0");
  // The string bytes are decoded as UTF-8, so the two-byte sequence comes out as é.
  EXPECT_EQ(r->map_name, std::optional<std::string>("Comt\u00E9 du Dragon"));
  EXPECT_EQ(players[0].talent_names[3], std::optional<std::string>("IllidanB"));
  EXPECT_EQ(players[0].talent_names[6], std::optional<std::string>("IllidanC"));
  // A choice of only spaces leaves its tier empty.
  EXPECT_FALSE(players[0].talent_names[0].has_value());
}

TEST(TrackerHelpers, FixedDataAndKillers) {
  auto fixed = json::parse(R"([{"m_key":"A","m_value":-4097},{"m_key":"B","m_value":4095},)"
                           R"({"m_key":"A","m_value":8192},{"m_key":"C","m_value":"x"}])");
  ASSERT_TRUE(fixed.has_value());
  // The first A wins over the later 8192; the value is divided by 4096 and truncated toward zero.
  EXPECT_EQ(fixed_data_value(&*fixed, "A"), std::optional<std::int64_t>(-1));
  EXPECT_EQ(fixed_data_value(&*fixed, "B"), std::optional<std::int64_t>(0));
  // A non-numeric value, a missing key and a null list each give nothing.
  EXPECT_FALSE(fixed_data_value(&*fixed, "C").has_value());
  EXPECT_FALSE(fixed_data_value(&*fixed, "D").has_value());
  EXPECT_FALSE(fixed_data_value(nullptr, "A").has_value());

  auto ints = json::parse(R"([{"m_key":"KillingPlayer","m_value":3},{"m_key":"PlayerID","m_value":1},)"
                          R"({"m_key":"KillingPlayer","m_value":-2},{"m_key":"KillingPlayer","m_value":258}])");
  ASSERT_TRUE(ints.has_value());
  // Only KillingPlayer entries are read, in order; PlayerID is ignored, and the three
  // KillingPlayer values yield the two numbers 3 and 2.
  EXPECT_EQ(killing_players(&*ints), (std::vector<std::uint8_t>{3, 2}));

  PlayerNumberMap map{};
  map[9] = 1;
  // A mapped number gives its mapped index; an unmapped number p gives p - 1, and 0 gives 0; an
  // index not below the player count gives nothing, as 3 does with two players.
  EXPECT_EQ(resolve_player(9, map, 2), std::optional<std::size_t>(1));
  EXPECT_EQ(resolve_player(0, map, 2), std::optional<std::size_t>(0));
  EXPECT_EQ(resolve_player(2, map, 2), std::optional<std::size_t>(1));
  EXPECT_FALSE(resolve_player(3, map, 2).has_value());
}

}  // namespace
}  // namespace tarvex::tracker
