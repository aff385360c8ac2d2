/*
 * Declares the version and map-name helpers of tarvex::model, and the replay_parser entry points
 * with the records they produce. parse_summary yields a ReplaySummary and analyze_match a
 * MatchAnalysis, each from the replay bytes and a name. Both report failure as a ReplayParseError
 * held in std::expected.
 */
#pragma once
// Temporary stand-ins for the replay analysis until it lands.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace tarvex {

namespace model {
int compare_versions(std::string_view a, std::string_view b);
std::optional<std::string> canonical_map_name(std::string_view name);
bool is_brawl_map(std::string_view name);
}  // namespace model

namespace replay_parser {
// Holds the failure reason as plain text; to_string returns a copy of it.
struct ReplayParseError {
  std::string text;
  std::string to_string() const { return text; }
};
struct ReplaySummary {
  std::string fingerprint;
  std::string version;
  std::string patch;
  std::string game_mode;
  std::string map_name;
  bool is_brawl = false;
};
// The numeric fields and winner default to zero and false until they are filled.
struct MatchPlayer {
  std::string hero;
  std::int64_t toon_id = 0;
  bool winner = false;
  std::uint8_t region = 0;
  std::uint8_t realm = 0;
  std::uint8_t team = 0;
};
struct MatchAnalysis {
  std::string fingerprint;
  std::string version;
  std::string game_mode;
  std::string map_name;
  std::string played_at;
  std::vector<MatchPlayer> players;
  std::uint32_t game_length_secs = 0;
};
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::span<const std::uint8_t> bytes,
                                                             std::string_view name);
std::expected<MatchAnalysis, ReplayParseError> analyze_match(std::span<const std::uint8_t> bytes,
                                                             std::string_view name);
}  // namespace replay_parser


}  // namespace tarvex
