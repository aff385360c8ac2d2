/*
 * Wraps ICU's UTF-8 macros and character properties into string helpers for decoding, encoding,
 * trimming by the White_Space property, lower-casing, and repairing or checking UTF-8. The
 * Unicode-aware helpers walk their input through the internal decoder `next`, which turns a
 * malformed sequence into U+FFFD and can report it through a flag. They build their output through
 * `append_utf8`, which writes U+FFFD for any value it cannot encode. The ASCII variants work byte
 * by byte and never decode.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tarvex::unicode {

namespace {
// Decodes one code point at i (advancing it); invalid bytes give U+FFFD and a
// one-byte step, with `valid` cleared.
char32_t next(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  // U8_NEXT works on a signed 32-bit index, so the position is converted for the call and stored
  // back once the macro has advanced it.
  int32_t idx = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  // ICU gives a negative value for an ill-formed sequence.
  if (c < 0) {
    if (valid) *valid = false;
    return 0xFFFD;
  }
  return static_cast<char32_t>(c);
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// U8_APPEND flags surrogates and values above 0x10FFFF, so for example 0xD800 is written as the
// three bytes of U+FFFD; four bytes always hold any valid code point.
void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// The three number categories let characters such as ½ (No) or Ⅻ (Nl) count, not only decimal
// digits.
bool is_numeric(char32_t c) {
  // Nd, Nl and No: the general categories of numbers.
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Each code point is decoded into j, so i moves only past whitespace. A malformed byte stops the
// trim and is kept, not removed.
std::string trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    bool valid = true;
    char32_t c = next(s, j, &valid);
    if (!valid || !is_white_space(c)) break;
    i = j;
  }
  return std::string(s.substr(i));
}

// UTF-8 is decoded forwards only, so the whole string is walked. `end` keeps the byte just past
// the last invalid or non-whitespace code point: "a" followed by U+3000 cuts at byte 1, and an
// all-whitespace string gives 0 and an empty result.
std::string trim_end(std::string_view s) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    bool valid = true;
    char32_t c = next(s, i, &valid);
    if (!valid || !is_white_space(c)) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

// Invalid sequences are copied byte for byte, not replaced. ASCII takes a fast path that skips
// ICU.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    bool valid = true;
    char32_t c = next(s, i, &valid);
    if (!valid) {
      out.append(s.substr(start, i - start));
      continue;
    }
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      continue;
    }
    // Full lower-case mapping of this one code point (İ gives i + U+0307),
    // with no neighbours to give context, so Σ is always σ.
    UChar src[2];
    int32_t n = 0;
    UBool err = false;
    // c came from a successful decode, so it is a valid code point that fits the two units of src,
    // which is why err is not checked.
    U16_APPEND(src, n, 2, static_cast<UChar32>(c), err);
    (void)err;
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, n, "", &status);
    // If ICU fails or the mapping needs more than eight UTF-16 units, the simple one-to-one
    // mapping from u_tolower is used instead.
    if (U_FAILURE(status) || len > 8) {
      append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
      continue;
    }
    // Converts the UTF-16 result back into code points for UTF-8 output.
    for (int32_t k = 0; k < len;) {
      UChar32 cp;
      U16_NEXT(dst, k, len, cp);
      append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  return out;
}

// Only A–Z change; bytes of 0x80 and above are left alone, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Non-ASCII bytes must match exactly, so "É" and "é" compare unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only the six ASCII whitespace bytes are stripped; an empty or all-space input gives an empty
// string.
std::string ascii_trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ascii_ws(s[a])) ++a;
  while (b > a && is_ascii_ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// An empty string counts as valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool valid = true;
    next(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// The flag is omitted, so each invalid sequence simply becomes U+FFFD through next.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) append_utf8(out, next(bytes, i));
  return out;
}

// The byte count bounds the number of code points, so one reserve covers the whole result.
std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(next(utf8, i));
  return out;
}

// Surrogates and values above 0x10FFFF come out as U+FFFD through append_utf8.
std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

}  // namespace tarvex::unicode
