// Temporary definitions behind mock_server_seams.h.
#include "mock_server_seams.h"

#include <charconv>

namespace tarvex {

namespace model {
int compare_versions(std::string_view a, std::string_view b) {
  // An empty string gives no parts, "1..2" gives [1, 0, 2], and a trailing dot adds nothing, so
  // "1." gives [1].
  auto parts = [](std::string_view s) {
    std::vector<long> out;
    while (!s.empty()) {
      auto dot = s.find('.');
      long v = 0;
      auto piece = s.substr(0, dot);
      // A piece that does not start with digits leaves v at 0.
      std::from_chars(piece.data(), piece.data() + piece.size(), v);
      out.push_back(v);
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x < y) return 1;
    if (x > y) return -1;
  }
  return 0;
}
// Only these exact, case-sensitive titles match, and the result is a copy of the listed name.
std::optional<std::string> canonical_map_name(std::string_view name) {
  for (std::string_view m : {"Hanamura Temple", "Dragon Shire", "Cursed Hollow", "Towers of Doom"})
    if (m == name) return std::string(m);
  return std::nullopt;
}
// This is a case-sensitive substring test, so "Braxis Holdout" counts and "braxis" does not.
bool is_brawl_map(std::string_view name) { return name.find("Braxis") != std::string_view::npos; }
}  // namespace model

namespace replay_parser {
// Both parsers ignore their arguments and return the same error for any input.
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::span<const std::uint8_t>, std::string_view) {
  return std::unexpected(ReplayParseError{"Not a readable replay archive: not built yet"});
}
std::expected<MatchAnalysis, ReplayParseError> analyze_match(std::span<const std::uint8_t>, std::string_view) {
  return std::unexpected(ReplayParseError{"Not a readable replay archive: not built yet"});
}
}  // namespace replay_parser


}  // namespace tarvex
