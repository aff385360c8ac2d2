#pragma once
// The game's own vocabulary: canonical map names from localized titles, brawl
// and ARAM maps, game modes, version ordering, repair of texts garbled by a
// one-byte-per-character reading, and the lobby, structure and award words.
// Everything here is a pure function over constant tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace tarvex::model {

// ---------------------------------------------------------------------------
// Texts and versions
// ---------------------------------------------------------------------------

// Undoes UTF-8 that was read one byte per character and trims White_Space.
// Texts with a character above U+00FF, or whose one-byte form is not UTF-8,
// are only trimmed.
std::string repair_text(std::string_view text);

// Orders two version texts. The sign is reversed from the usual three-way
// comparison: +1 when `a` is the lower (older) version, -1 when it is the
// higher one, 0 when neither ranks above the other.
std::int8_t compare_versions(std::string_view a, std::string_view b);

// "outer (inner)" split into its two trimmed parts; an empty part is none.
std::pair<std::optional<std::string>, std::optional<std::string>> split_parenthesized(std::string_view text);

// The game mode ("Quick Match", "Storm League", "ARAM", "Custom", "Brawl",
// "Unknown", ...) from the init data's game options and name hints (map
// titles, the file name; their order does not matter).
std::string game_mode_from_init_data(const json::Value& init_data, std::span<const std::string> names);

// ---------------------------------------------------------------------------
// Map names
// ---------------------------------------------------------------------------

// The only form in which titles are compared: repaired, lower-cased per code
// point, diacritics folded, everything but letters and digits dropped.
std::string map_match_key(std::string_view text);
// The trimmed text without one leading article ("the ", "la ", "l’", ...).
std::string_view strip_leading_article(std::string_view text);
std::optional<std::string_view> battleground_canonical(std::string_view key);
std::optional<std::string_view> aram_map_canonical(std::string_view key);
bool is_aram_map(std::string_view title);
bool is_brawl_map(std::string_view title);
// Canonical English battleground or ARAM map name; none for brawls and
// unknown titles.
std::optional<std::string_view> canonical_map_name(std::string_view title);
// The canonical name when there is one, else the repaired title.
std::string display_map_name(std::string_view title);

// The constant tables, for callers that list them.
struct MapKey {
  std::string_view key;
  std::string_view name;
};
std::span<const MapKey> battleground_keys();
std::span<const MapKey> aram_map_keys();
std::span<const std::string_view> aram_fragments();
std::span<const std::string_view> brawl_keys();
std::span<const std::string_view> leading_articles();

// ---------------------------------------------------------------------------
// Lobby settings, structures and awards
// ---------------------------------------------------------------------------

// True for the setting words and placeholders ("none", "3ban", "locked",
// "unknown", the empty text, ...) that stand where a hero name may stand.
bool is_draft_setting_value(std::string_view text);
// "Keep", "Fort", "Core" or "Tower" for the structures that decide a match.
std::optional<std::string_view> structure_kind(std::string_view unit_type_name);
// Display name of the end-of-game award set by that score name.
std::optional<std::string_view> award_name(std::string_view score_name);
std::span<const std::pair<std::string_view, std::string_view>> award_table();

}  // namespace tarvex::model
