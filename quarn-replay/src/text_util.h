#pragma once
// Small text helpers shared by the package's sources.

#include <string>
#include <string_view>

namespace quarn_replay::detail {

// An escaped string literal in double quotes, as debug output shows names.
std::string debug_quote(std::string_view text);
// Shortest text that reads back as the same double; always has a fraction or
// an exponent (1.0, 0.1, 1e300).
std::string shortest_double(double value);

}  // namespace quarn_replay::detail
