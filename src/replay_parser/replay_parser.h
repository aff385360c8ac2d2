#pragma once
// Replay analysis: the match summary and fingerprint of a replay, the lobby of
// a save file, the players of a lobby file, and the full match analysis.
// Every function is a pure function of its input and may run on any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "quarn_replay/json.h"
#include "quarn_replay/replay.h"
#include "quarn_replay/value.h"
#include "records.h"
#include "replay_parser/tracker.h"

namespace tarvex::replay_parser {

inline constexpr std::int64_t GAME_LOOPS_PER_SECOND = 16;
// The Unix epoch in 100-nanosecond ticks since 1601-01-01 UTC.
inline constexpr std::int64_t UNIX_EPOCH_FILETIME = 116444736000000000;

class ReplayParseError {
 public:
  enum class Kind : std::uint8_t { Archive, Header, Details, NoGameDate, NoBattleNetIds, EventStream, NoScoreboard };

  static ReplayParseError archive(std::string text) { return {Kind::Archive, std::move(text)}; }
  static ReplayParseError header(std::string text) { return {Kind::Header, std::move(text)}; }
  static ReplayParseError details(std::string text) { return {Kind::Details, std::move(text)}; }
  static ReplayParseError no_game_date() { return {Kind::NoGameDate, {}}; }
  static ReplayParseError no_battle_net_ids() { return {Kind::NoBattleNetIds, {}}; }
  static ReplayParseError event_stream(std::string text) { return {Kind::EventStream, std::move(text)}; }
  static ReplayParseError no_scoreboard() { return {Kind::NoScoreboard, {}}; }

  Kind kind() const { return kind_; }
  // The carried text of Archive, Header, Details and EventStream.
  const std::string& text() const { return text_; }
  // The display text, e.g. "Could not decode replay details: ...".
  std::string to_string() const;

  friend bool operator==(const ReplayParseError&, const ReplayParseError&) = default;

 private:
  ReplayParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// Summary and fingerprint
// ---------------------------------------------------------------------------

struct ReplayPlayer {
  std::string toon_handle;  // e.g. 2-Hero-1-1234567
  std::string name;         // may be empty
  std::string hero;         // never empty
  bool winner = false;
  friend bool operator==(const ReplayPlayer&, const ReplayPlayer&) = default;
};
json::Value to_json(const ReplayPlayer& p);

struct ReplaySummary {
  std::string fingerprint;  // lower-case GUID text; empty without a usable player id
  std::string version;      // e.g. 2.55.3.91756
  std::string patch;        // e.g. 2.55.3
  std::string game_mode;
  std::string map_name;
  std::vector<ReplayPlayer> players;
  std::optional<std::string> played_at;  // RFC 3339, UTC
  std::uint32_t base_build = 0;
  std::uint32_t game_length_secs = 0;
  bool is_brawl = false;
  bool has_winner = false;
  friend bool operator==(const ReplaySummary&, const ReplaySummary&) = default;
};
json::Value to_json(const ReplaySummary& s);

struct ParsedReplay {
  quarn_replay::Replay replay;
  ReplaySummary summary;
  json::Value details;
  json::Value init_data;  // null when the init data did not decode
};

// The replay archive reader's JSON form of a value, as the program's JSON value.
json::Value to_app_json(const quarn_replay::Value& value);
json::Value to_app_json(quarn_replay::JsonValue&& value);

// The path is used only in log lines and as the file-name hint of the game mode.
std::expected<ParsedReplay, ReplayParseError> parse_replay(std::vector<std::uint8_t> bytes,
                                                           const std::filesystem::path& path, bool full_init_data);
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::vector<std::uint8_t> bytes,
                                                             const std::filesystem::path& path);
// Copies the bytes first; a caller that holds them in a shared buffer passes
// that instead.
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path);
// Parses from a buffer the caller goes on sharing (hashed, parsed and
// uploaded from one read of the file), without a copy.
std::expected<ParsedReplay, ReplayParseError> parse_replay(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                           const std::filesystem::path& path, bool full_init_data);
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                             const std::filesystem::path& path);
// Blocking work for a pool: owns the bytes and the path; an error comes back
// as its display text. From a task:
//   auto r = co_await rt::run_blocking(std::bind(parse_summary_job, std::move(bytes), path));
// (keep the awaited result in a local before co_return: g++ 12 mishandles
// `co_return co_await` over arguments copied from coroutine parameters).
std::expected<ReplaySummary, std::string> parse_summary_job(std::vector<std::uint8_t> bytes,
                                                            std::filesystem::path path);

// The init data's JSON form keeping only the game description (the whole
// form when the init data has none).
json::Value init_data_to_json_pruned(const quarn_replay::Value& init_data);
// The match fingerprint of a details JSON value and the init data it was
// recorded with; the empty text when no player has a usable id.
std::string match_fingerprint(const json::Value& details, const json::Value& init_data,
                              const std::filesystem::path& path);
// The first m_randomValue found depth-first.
std::optional<std::int64_t> find_random_value(const json::Value& v);
// A lobby attribute's value text, trimmed.
std::optional<std::string> attribute_text(const json::Value& scope, std::string_view id);

// ---------------------------------------------------------------------------
// Save-file lobby
// ---------------------------------------------------------------------------

struct SaveLobbyPlayer {
  std::string name;
  std::string hero;
  std::uint8_t team_id = 0;
  bool is_computer = false;
  friend bool operator==(const SaveLobbyPlayer&, const SaveLobbyPlayer&) = default;
};

struct SaveLobby {
  std::string game_mode;
  std::string map_name;
  std::vector<SaveLobbyPlayer> players;
  friend bool operator==(const SaveLobby&, const SaveLobby&) = default;
};

std::expected<SaveLobby, ReplayParseError> read_save_lobby(std::vector<std::uint8_t> bytes);
// Nothing when the file cannot be read or the reader fails.
std::optional<SaveLobby> read_save_lobby_file(const std::filesystem::path& path);
std::optional<SaveLobby> read_save_lobby_job(std::filesystem::path path);

// ---------------------------------------------------------------------------
// Lobby file
// ---------------------------------------------------------------------------

struct BattleLobbyScan {
  std::string lobby_hash;  // SHA-256 of the whole file, lower-case hex
  std::vector<LobbyPlayer> players;
  std::uint8_t region = 1;  // 1, 2, 3 or 5
  friend bool operator==(const BattleLobbyScan&, const BattleLobbyScan&) = default;
};

// The most players a scan reads. Ten players and a custom game's observers
// fit many times over; a longer list is no lobby's, and slots and party
// sizes are 8-bit.
inline constexpr std::size_t BATTLELOBBY_MAX_PLAYERS = 64;

BattleLobbyScan scan_battlelobby(std::span<const std::uint8_t> bytes);
std::expected<BattleLobbyScan, std::string> read_replay_battlelobby(const std::filesystem::path& path);
// The scan of the game's temporary lobby file, only when it holds at least two players.
std::optional<BattleLobbyScan> scan_live_battlelobby_job(std::filesystem::path path);

struct ScoutReplay {
  BattleLobbyScan scan;
  std::optional<SaveLobby> save_lobby;
};
std::expected<ScoutReplay, std::string> scout_replay_job(std::filesystem::path path);

// ---------------------------------------------------------------------------
// Match analysis
// ---------------------------------------------------------------------------

struct LobbySlotInfo {
  std::optional<std::string> skin;
  std::optional<std::string> mount;
  std::optional<std::string> banner;
  std::optional<std::string> spray;
  std::optional<std::string> announcer_pack;
  std::optional<std::string> voice_line;
  std::optional<std::string> clan_tag;
  std::optional<std::uint8_t> hero_mastery_tier;
  bool has_active_boost = false;
  bool has_silence_penalty = false;
  bool has_voice_silence_penalty = false;
  friend bool operator==(const LobbySlotInfo&, const LobbySlotInfo&) = default;
};

struct MatchPlayer {
  std::string battletag;
  std::string name;
  std::string hero;
  std::vector<std::string> awards;
  std::array<std::optional<std::string>, 7> talent_names;  // tiers 1 to 7
  std::optional<std::string> top_award;
  std::optional<std::string> party_id;
  std::optional<LobbySlotInfo> slot_info;
  std::map<std::string, std::int64_t> scores;
  std::int64_t toon_id = 0;

  std::int64_t solo_kills = 0;
  std::int64_t assists = 0;
  std::int64_t deaths = 0;
  std::int64_t takedowns = 0;
  std::int64_t hero_damage = 0;
  std::int64_t siege_damage = 0;
  std::int64_t structure_damage = 0;
  std::int64_t healing = 0;
  std::int64_t self_healing = 0;
  std::int64_t damage_taken = 0;
  std::int64_t experience_contribution = 0;
  std::int64_t time_spent_dead = 0;
  std::int64_t merc_camp_captures = 0;
  std::int64_t spell_damage = 0;
  std::int64_t physical_damage = 0;
  std::int64_t teamfight_hero_damage = 0;
  std::int64_t teamfight_damage_taken = 0;
  std::int64_t teamfight_healing_done = 0;
  std::int64_t protection_given_to_allies = 0;
  std::int64_t time_cc_enemy_heroes = 0;
  std::int64_t time_stunning_enemy_heroes = 0;
  std::int64_t time_rooting_enemy_heroes = 0;
  std::int64_t time_silencing_enemy_heroes = 0;
  std::int64_t regen_globes = 0;
  std::int64_t outnumbered_deaths = 0;
  std::int64_t highest_kill_streak = 0;
  std::int64_t escapes_performed = 0;
  std::int64_t watch_tower_captures = 0;
  std::int64_t town_kills = 0;

  std::array<std::optional<std::uint8_t>, 7> talent_tiers;  // tiers 1 to 7
  bool winner = false;
  bool is_mvp = false;
  std::uint8_t region = 1;
  std::uint8_t realm = 1;
  std::uint8_t team = 0;
  std::uint8_t working_slot = 0;
  std::uint8_t party_size = 1;
};

struct MatchAnalysis {
  std::string fingerprint;
  std::string version;
  std::string patch;
  std::string game_mode;
  std::string map_name;
  std::string played_at;
  std::vector<MatchPlayer> players;
  std::vector<tracker::HeroBan> bans;
  std::vector<tracker::HeroPick> picks;
  std::vector<tracker::TeamLevelUp> team_level_ups;
  std::vector<tracker::XpBreakdown> xp_breakdowns;
  std::vector<tracker::HeroDeath> hero_deaths;
  std::vector<tracker::StructureDeath> structure_deaths;
  std::vector<tracker::CampCapture> camp_captures;
  std::optional<std::uint8_t> winning_team;
  std::optional<std::uint8_t> first_to_level_10;
  std::optional<std::uint8_t> first_to_level_20;
  std::optional<std::uint8_t> first_blood_team;
  std::optional<std::uint8_t> first_fort_team;
  std::optional<std::uint8_t> team0_max_level;
  std::optional<std::uint8_t> team1_max_level;
  std::uint32_t base_build = 0;
  std::uint32_t game_length_secs = 0;
};

std::expected<MatchAnalysis, ReplayParseError> analyze_match(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path);
std::expected<MatchAnalysis, ReplayParseError> build_match_analysis(ParsedReplay parsed,
                                                                    const BattleLobbyScan* scan);

}  // namespace tarvex::replay_parser
