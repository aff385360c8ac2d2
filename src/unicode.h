#pragma once
// Unicode helpers on ICU for texts read from replays, settings and the service.

#include <string>
#include <string_view>

namespace tarvex::unicode {

// Trims characters with the White_Space property from both ends.
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
// Lower-cases each code point on its own (no context, no locale), as the
// simple per-character mapping does; invalid UTF-8 is passed through.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Equal when they differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_trim(std::string_view s);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_valid_utf8(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

}  // namespace tarvex::unicode
