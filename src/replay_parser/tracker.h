#pragma once
// One pass over a replay's tracker events: bans and picks, team levels,
// experience breakdowns, hero and structure deaths, camp captures, and the
// end-of-game scoreboard, awards and talents written into the match players.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "quarn_replay/error.h"
#include "quarn_replay/replay.h"
#include "quarn_replay/value.h"

namespace tarvex::replay_parser {
struct MatchPlayer;
class ReplayParseError;
}  // namespace tarvex::replay_parser

namespace tarvex::tracker {

// The game's fixed-point statistic values carry 12 fraction bits.
inline constexpr std::int64_t FIXED_POINT_SCALE = 4096;

struct HeroBan {
  std::string hero;
  std::uint8_t team = 0;
  friend bool operator==(const HeroBan&, const HeroBan&) = default;
};

struct HeroPick {
  std::string hero;
  std::uint8_t order = 0;   // 1 for the first pick
  std::uint8_t player = 0;  // controlling player number
  std::uint8_t team = 0;
  friend bool operator==(const HeroPick&, const HeroPick&) = default;
};

struct TeamLevelUp {
  std::int64_t game_loop = 0;
  std::uint32_t seconds = 0;
  std::uint8_t team = 0;
  std::uint8_t level = 0;
  friend bool operator==(const TeamLevelUp&, const TeamLevelUp&) = default;
};

struct XpBreakdown {
  std::int64_t game_loop = 0;
  std::int64_t minion_xp = 0;
  std::int64_t creep_xp = 0;
  std::int64_t structure_xp = 0;
  std::int64_t hero_xp = 0;
  std::int64_t trickle_xp = 0;
  std::int64_t total_xp = 0;
  std::uint32_t seconds = 0;
  std::uint8_t team = 0;
  std::uint8_t team_level = 0;
  friend bool operator==(const XpBreakdown&, const XpBreakdown&) = default;
};

struct KillerRef {
  std::string hero;
  std::uint8_t working_slot = 0;
  friend bool operator==(const KillerRef&, const KillerRef&) = default;
};

struct HeroDeath {
  std::string victim_hero;
  std::vector<KillerRef> killers;
  std::int64_t game_loop = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint32_t seconds = 0;
  std::uint8_t victim_slot = 0;
  std::uint8_t victim_team = 0;
  friend bool operator==(const HeroDeath&, const HeroDeath&) = default;
};

struct StructureDeath {
  std::string kind;  // "Keep", "Fort", "Core" or "Tower"
  std::string unit_type;
  std::int64_t game_loop = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint32_t seconds = 0;
  std::uint8_t owner_team = 0;
  std::uint8_t destroyer_team = 0;
  friend bool operator==(const StructureDeath&, const StructureDeath&) = default;
};

struct CampCapture {
  std::optional<std::int64_t> camp_id;
  std::string camp_type;
  std::int64_t game_loop = 0;
  std::uint32_t seconds = 0;
  std::uint8_t team = 0;
  friend bool operator==(const CampCapture&, const CampCapture&) = default;
};

struct TrackerAnalysis {
  std::vector<HeroBan> bans;
  std::vector<HeroPick> picks;
  std::vector<TeamLevelUp> team_level_ups;
  std::vector<XpBreakdown> xp_breakdowns;
  std::vector<HeroDeath> hero_deaths;
  std::vector<StructureDeath> structure_deaths;
  std::vector<CampCapture> camp_captures;
  std::optional<std::string> map_name;
};

// Tracker player number (low 8 bits) to an index into the player list.
using PlayerNumberMap = std::array<std::optional<std::size_t>, 256>;

// Where the events come from: nullopt at the end, else the next decoded event
// or the error that stopped the stream.
using EventSource = std::function<std::optional<std::expected<quarn_replay::Value, quarn_replay::ReplayError>>()>;

// The pass over the replay's own tracker events; the players are updated in place.
std::expected<TrackerAnalysis, replay_parser::ReplayParseError> analyze_tracker_events(
    const quarn_replay::Replay& replay, std::vector<replay_parser::MatchPlayer>& players);

// The same pass over any source of decoded events.
std::expected<TrackerAnalysis, replay_parser::ReplayParseError> analyze_events(
    const EventSource& next, std::vector<replay_parser::MatchPlayer>& players);

// The first entry of that key: its value divided by the fixed-point scale,
// truncated toward zero.
std::optional<std::int64_t> fixed_data_value(const json::Value* entries, std::string_view key);
// Low 8 bits of every readable "KillingPlayer" entry, in order.
std::vector<std::uint8_t> killing_players(const json::Value* int_data);
std::vector<KillerRef> killer_refs(std::span<const std::uint8_t> numbers, const PlayerNumberMap& map,
                                   const std::vector<replay_parser::MatchPlayer>& players);
// Index of the player a tracker player number stands for, if any.
std::optional<std::size_t> resolve_player(std::uint64_t number, const PlayerNumberMap& map, std::size_t player_count);

}  // namespace tarvex::tracker
