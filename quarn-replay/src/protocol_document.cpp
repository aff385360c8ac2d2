// Strict one-pass reader of protocol documents. It reads straight from the
// text into the records, with the error texts of the program's JSON record
// reader: a detail, then " at line L column C" of the byte where the fault was
// noticed.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "quarn_replay/protocol.h"
#include "text_util.h"

namespace quarn_replay {

// Indexed by the TypeKind value, so the words must follow the enumerator order from Int to Struct;
// kind_from_word maps words back using that same order.
std::string_view type_kind_word(TypeKind kind) {
  static constexpr std::string_view words[] = {"int",    "array",    "bitarray", "blob",   "bool",   "choice",
                                               "fourcc", "null",     "optional", "real32", "real64", "struct"};
  return words[static_cast<int>(kind)];
}

namespace {

// The nesting limit for skipped values: skip_value fails on a container opened when depth + 1
// reaches this.
constexpr int kMaxDepth = 128;

// Recursive-descent reader over a borrowed view of the text, with i_ as its only cursor. Each read
// method starts at the cursor and leaves it just past what it consumed. On any failure the method
// stores its message in error_ and returns false, so callers simply pass false on up.
class DocReader {
 public:
  explicit DocReader(std::string_view text) : s_(text) {}

  // The whole text must be one protocol record surrounded only by white space; anything after it
  // fails at its first byte.
  bool read_document(ProtocolData& out) {
    ws();
    if (!read_protocol(out)) return false;
    ws();
    if (i_ < s_.size()) return fail_here("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // ---- positions and errors ----

  // Fault noticed at byte `at` (the next unread byte, or the last byte read).
  bool fail_at(std::size_t at, std::string detail) {
    // Line and column are worked out by scanning from the start only when an error occurs, so
    // reading that succeeds tracks no line numbers.
    std::size_t line = 1, line_start = 0;
    std::size_t stop = at < s_.size() ? at : s_.size();
    for (std::size_t k = 0; k < stop; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = at < s_.size() ? at - line_start + 1 : s_.size() - line_start;
    error_ = std::move(detail) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }
  bool fail_here(std::string detail) { return fail_at(i_, std::move(detail)); }
  // After a value or token: the position of its last byte.
  bool fail_after(std::string detail) { return fail_at(i_ == 0 ? 0 : i_ - 1, std::move(detail)); }

  // ---- lexical helpers ----

  void ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
  }
  // Returns -1 at the end of the text, and bytes as 0 to 255, so no byte can be mistaken for the
  // end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  // A JSON string at i_ (which holds the opening quote). Without escapes the
  // view points into the document; otherwise into `scratch`.
  bool read_string(std::string_view& out, std::string& scratch) {
    ++i_;
    std::size_t start = i_;
    // The first loop looks for the closing quote with no escapes. At the first backslash it copies
    // what it has scanned into scratch and goes on byte by byte.
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        // A string with no escapes is returned as a view into the document, with no copy.
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
    }
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    // From here on the result lives in scratch, so the returned view stays valid only until
    // scratch changes.
    scratch.assign(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        out = scratch;
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        scratch.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
              return fail_here("lone leading surrogate in hex escape");
            }
            i_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_after("lone leading surrogate in hex escape");
          }
          append_utf8(scratch, cp);
          break;
        }
        default:
          return fail_after("invalid escape");
      }
    }
    return fail_here("EOF while parsing a string");
  }

  // Consumes exactly four hex digits of either case; any other byte fails at that byte.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      char c = s_[i_++];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return fail_after("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Encodes one code point as 1 to 4 UTF-8 bytes. Example: 0xE9 becomes 0xC3 0xA9, from 0xC0 |
  // (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A number token at i_: its text, and whether it has a fraction or exponent.
  bool scan_number(std::string_view& text, bool& is_float) {
    // Follows the JSON number grammar: an optional minus, then either 0 alone or a run of digits
    // starting 1 to 9, then an optional fraction and exponent, each needing at least one digit.
    std::size_t start = i_;
    is_float = false;
    if (peek() == '-') ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero may not be followed by another digit, so 01 fails at the 1.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_here("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail_here("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    // The text stays unconverted; callers decide whether to read it as an integer or a float.
    text = s_.substr(start, i_ - start);
    return true;
  }

  // ---- skipping unknown values ----

  bool literal(std::string_view word) {
    // Matches the word byte by byte: a mismatch fails at that byte, and running out of text fails
    // as EOF.
    for (char c : word) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (s_[i_] != c) return fail_here("expected ident");
      ++i_;
    }
    return true;
  }

  // Consumes any JSON value without storing it, but checks its syntax fully, so unknown members
  // must still be well formed.
  bool skip_value(int depth) {
    ws();
    int c = peek();
    std::string scratch;
    std::string_view sv;
    switch (c) {
      case -1: return fail_here("EOF while parsing a value");
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': return read_string(sv, scratch);
      case '[': {
        // depth counts the enclosing containers, and each nested container adds one.
        if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++i_;
        ws();
        if (peek() == ']') {
          ++i_;
          return true;
        }
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (!seq_next()) return false;
          // seq_done_ is shared by every level, so it must be read right after this level's
          // seq_next, before any nested call can overwrite it.
          if (seq_done_) return true;
        }
      }
      case '{': {
        if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++i_;
        ws();
        if (peek() == '}') {
          ++i_;
          return true;
        }
        for (;;) {
          if (!object_key(sv, scratch)) return false;
          if (!skip_value(depth + 1)) return false;
          if (!object_next()) return false;
          if (obj_done_) return true;
        }
      }
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool f;
          return scan_number(sv, f);
        }
        return fail_here("expected value");
      }
    }
  }

  // ---- structure helpers ----

  // After an element or member: consumes "," (done false) or the closing
  // bracket (done true).
  bool after_item(char close, const char* eof_text, const char* expected_text, bool& done) {
    // A comma followed directly by the closing bracket fails as a trailing comma at the bracket;
    // otherwise done tells the caller whether the container has ended.
    ws();
    int c = peek();
    if (c == ',') {
      ++i_;
      ws();
      if (peek() == close) return fail_here("trailing comma");
      done = false;
      return true;
    }
    if (c == close) {
      ++i_;
      done = true;
      return true;
    }
    if (c == -1) return fail_here(eof_text);
    return fail_here(expected_text);
  }

  bool seq_next() { return after_item(']', "EOF while parsing a list", "expected `,` or `]`", seq_done_); }

  // Reads `"key":` with the cursor at the key (white space allowed before).
  bool object_key(std::string_view& key, std::string& scratch) {
    ws();
    int c = peek();
    if (c == -1) return fail_here("EOF while parsing an object");
    if (c != '"') return fail_here("key must be a string");
    if (!read_string(key, scratch)) return false;
    // Records the position just past the closing quote, so key_end_ - 1 is the quote that
    // duplicate-field errors point at.
    key_end_ = i_;
    ws();
    c = peek();
    if (c == -1) return fail_here("EOF while parsing an object");
    if (c != ':') return fail_here("expected `:`");
    ++i_;
    ws();
    return true;
  }

  bool object_next() { return after_item('}', "EOF while parsing an object", "expected `,` or `}`", obj_done_); }

  // The unexpected-value phrase for a value of the wrong JSON type at i_.
  bool invalid_type(const char* expected) {
    // A wrong scalar is consumed, so fail_after puts the error on its last byte; a container is
    // reported at its opening bracket without being consumed.
    int c = peek();
    std::string found;
    switch (c) {
      case -1: return fail_here("EOF while parsing a value");
      case '[': return fail_here(std::string("invalid type: sequence, expected ") + expected);
      case '{': return fail_here(std::string("invalid type: map, expected ") + expected);
      case 'n':
        if (!literal("null")) return false;
        return fail_after(std::string("invalid type: null, expected ") + expected);
      case 't':
        if (!literal("true")) return false;
        return fail_after(std::string("invalid type: boolean `true`, expected ") + expected);
      case 'f':
        if (!literal("false")) return false;
        return fail_after(std::string("invalid type: boolean `false`, expected ") + expected);
      case '"': {
        std::string scratch;
        std::string_view sv;
        if (!read_string(sv, scratch)) return false;
        return fail_after("invalid type: string " + detail::debug_quote(sv) + ", expected " + expected);
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view text;
          bool is_float;
          if (!scan_number(text, is_float)) return false;
          return fail_after(number_phrase(text, is_float) + ", expected " + expected);
        }
        return fail_here("expected value");
    }
  }

  static std::string number_phrase(std::string_view text, bool is_float) {
    if (is_float) {
      // Float text is parsed again as a double and printed by detail::shortest_double, so the
      // message shows the parsed value rather than the digits as written.
      double d = std::strtod(std::string(text).c_str(), nullptr);
      return "invalid type: floating point `" + detail::shortest_double(d) + "`";
    }
    return "invalid type: integer `" + std::string(text) + "`";
  }

  // ---- numbers ----

  // An integer in [lo, hi]; `type` names the member type (u32, i32, i64).
  bool read_int(std::int64_t lo, std::uint64_t hi, const char* type, std::int64_t& signed_out, std::uint64_t& unsigned_out) {
    int c = peek();
    // Anything that is not a number gets the invalid-type phrase, and floats are refused even when
    // whole, e.g. 1.0 for a u32.
    if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type(type);
    std::string_view text;
    bool is_float;
    if (!scan_number(text, is_float)) return false;
    if (is_float) return fail_after(number_phrase(text, is_float) + ", expected " + type);
    bool negative = text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char d : digits) {
      std::uint64_t v = static_cast<std::uint64_t>(d - '0');
      // Checks before multiplying that mag * 10 + v still fits in 64 bits.
      if (mag > (UINT64_MAX - v) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + v;
    }
    // A negative magnitude may reach 2^63, the size of INT64_MIN. Example: 18446744073709551616
    // overflows and is reported as a floating point value.
    if (overflow || (negative && mag > (std::uint64_t(1) << 63))) {
      // Beyond 64 bits the number can only be read as a floating value.
      double d = std::strtod(std::string(text).c_str(), nullptr);
      return fail_after("invalid type: floating point `" + detail::shortest_double(d) + "`, expected " + type);
    }
    if (negative) {
      // 2^63 cannot be held as a positive int64, so that magnitude maps straight to INT64_MIN
      // instead of being negated.
      std::int64_t v = mag == (std::uint64_t(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      // Example: -1 read as u32 is below lo = 0, so it fails as an invalid value instead of
      // wrapping.
      if (v < lo) return fail_after("invalid value: integer `" + std::string(text) + "`, expected " + type);
      signed_out = v;
      unsigned_out = 0;
      return true;
    }
    // Example: 4294967296 read as u32 is above hi = 0xFFFFFFFF and fails at its last digit.
    if (mag > hi) return fail_after("invalid value: integer `" + std::string(text) + "`, expected " + type);
    signed_out = static_cast<std::int64_t>(mag);
    unsigned_out = mag;
    return true;
  }

  bool read_u32(std::uint32_t& out) {
    std::int64_t s;
    std::uint64_t u;
    if (!read_int(0, 0xFFFFFFFFu, "u32", s, u)) return false;
    // read_int has already checked the range, so this narrowing keeps the value exactly.
    out = static_cast<std::uint32_t>(u);
    return true;
  }
  bool read_i32(std::int32_t& out) {
    std::int64_t s;
    std::uint64_t u;
    if (!read_int(INT32_MIN, INT32_MAX, "i32", s, u)) return false;
    // The value was checked against the i32 limits, so the cast keeps it exactly.
    out = static_cast<std::int32_t>(s);
    return true;
  }
  bool read_i64(std::int64_t& out) {
    std::uint64_t u;
    return read_int(INT64_MIN, INT64_MAX, "i64", out, u);
  }

  // Only a JSON string is accepted; any escapes are decoded before the name is copied out.
  bool read_name(std::string& out) {
    if (peek() != '"') return invalid_type("a string");
    std::string_view sv;
    std::string scratch;
    if (!read_string(sv, scratch)) return false;
    out.assign(sv);
    return true;
  }

  // ---- sequences ----

  // Reads `[ elem, ... ]` calling `elem()` with the cursor on each element.
  template <class F>
  bool read_seq(F&& elem) {
    // An empty list calls elem zero times. Otherwise each element starts with the cursor on its
    // first byte, because ws runs after '[' and after each comma.
    if (peek() != '[') return invalid_type("a sequence");
    ++i_;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!elem()) return false;
      if (!seq_next()) return false;
      if (seq_done_) return true;
    }
  }

  // Fixed-length array: `n` elements read by `elem(index)`; too few is an
  // invalid length naming `expected`, too many is trailing characters at the
  // first extra element. The cursor is past '[' on entry.
  template <class F>
  bool read_fixed(std::size_t n, const std::string& expected, F&& elem) {
    // Example for n = 2: [1] fails as invalid length 1 at the bracket, and [1,2,3] fails as
    // trailing characters at the 3.
    ws();
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) {
        ws();
        int c = peek();
        if (c == ',') {
          ++i_;
          ws();
          if (peek() == ']') return fail_here("trailing comma");
        } else if (c == ']') {
          return fail_here("invalid length " + std::to_string(k) + ", expected " + expected);
        } else if (c == -1) {
          return fail_here("EOF while parsing a list");
        } else {
          return fail_here("expected `,` or `]`");
        }
      } else if (peek() == ']') {
        return fail_here("invalid length 0, expected " + expected);
      }
      ws();
      if (!elem(k)) return false;
    }
    ws();
    int c = peek();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == ',') {
      ++i_;
      ws();
      if (peek() == ']') return fail_here("trailing comma");
      return fail_here("trailing characters");
    }
    if (c == -1) return fail_here("EOF while parsing a list");
    return fail_here("trailing characters");
  }

  // An [offset, bits] pair, with the offset read as i64 and the bit count as u32.
  bool read_offset_bits(OffsetBits& out) {
    if (peek() != '[') return invalid_type("a tuple of size 2");
    ++i_;
    return read_fixed(2, "a tuple of size 2", [&](std::size_t k) {
      return k == 0 ? read_i64(out.offset) : read_u32(out.bits);
    });
  }

  // An [eventid, typeid, name] triple.
  bool read_event_entry(EventTypeEntry& out) {
    if (peek() != '[') return invalid_type("a tuple of size 3");
    ++i_;
    return read_fixed(3, "a tuple of size 3", [&](std::size_t k) {
      if (k == 0) return read_u32(out.eventid);
      if (k == 1) return read_u32(out.type_id);
      return read_name(out.name);
    });
  }

  bool read_event_list(std::vector<EventTypeEntry>& out) {
    // Entries are read into a local list and moved into out only after the whole list succeeds, so
    // a failed read leaves out unchanged.
    std::vector<EventTypeEntry> gathered;
    gathered.reserve(128);
    if (!read_seq([&] {
          gathered.emplace_back();
          return read_event_entry(gathered.back());
        }))
      return false;
    out.assign(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
    return true;
  }

  // ---- records written as objects or as arrays ----

  template <std::size_t N>
  bool missing(const bool (&seen)[N], const char* const (&names)[N]) {
    // Reports the first missing name in declaration order, placed at the last byte read, which is
    // the closing brace.
    for (std::size_t k = 0; k < N; ++k)
      if (!seen[k]) return fail_after(std::string("missing field `") + names[k] + "`");
    return true;
  }

  // Reads an object record whose keys are `names`; `member(index)` reads the
  // value of a known key. The cursor is on '{'.
  template <std::size_t N, class F>
  bool read_object(const char* const (&names)[N], F&& member) {
    // Known keys may come in any order and seen records which have appeared; unknown keys have
    // their values skipped.
    bool seen[N] = {};
    ++i_;
    ws();
    if (peek() == '}') {
      ++i_;
      return missing(seen, names);
    }
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!object_key(key, scratch)) return false;
      std::size_t k = 0;
      while (k < N && key != names[k]) ++k;
      if (k < N) {
        // A repeated key fails at its closing quote, before its value is read.
        if (seen[k]) return fail_at(key_end_ - 1, std::string("duplicate field `") + names[k] + "`");
        seen[k] = true;
        if (!member(k)) return false;
      } else if (!skip_value(1)) {
        return false;
      }
      if (!object_next()) return false;
      if (obj_done_) return missing(seen, names);
    }
  }

  // A record as an object or as an array of its members in key order.
  template <std::size_t N, class F>
  bool read_record(const char* record, const char* const (&names)[N], F&& member) {
    // Example: a StructField may be written {"name":"x","typeid":3,"tag":-1} or ["x",3,-1]. The
    // array form must give the values in the order of names.
    int c = peek();
    if (c == '{') return read_object(names, member);
    if (c == '[') {
      ++i_;
      return read_fixed(N, std::string("struct ") + record + " with " + std::to_string(N) + " elements", member);
    }
    return invalid_type((std::string("struct ") + record).c_str());
  }

  bool read_struct_field(StructField& f) {
    static const char* const names[] = {"name", "typeid", "tag"};
    return read_record("StructField", names, [&](std::size_t k) {
      if (k == 0) return read_name(f.name);
      if (k == 1) return read_u32(f.type_id);
      return read_i32(f.tag);
    });
  }

  bool read_choice_field(ChoiceField& f) {
    static const char* const names[] = {"tag", "name", "typeid"};
    return read_record("ChoiceField", names, [&](std::size_t k) {
      if (k == 0) return read_u32(f.tag);
      if (k == 1) return read_name(f.name);
      return read_u32(f.type_id);
    });
  }

  // ---- type descriptors ----

  bool kind_from_word(std::string_view word, TypeKind& out) {
    // Scans the enumerators from 0 to Struct, which relies on Struct being the last kind.
    for (int k = 0; k <= static_cast<int>(TypeKind::Struct); ++k) {
      if (type_kind_word(static_cast<TypeKind>(k)) == word) {
        out = static_cast<TypeKind>(k);
        return true;
      }
    }
    std::string expected;
    for (int k = 0; k <= static_cast<int>(TypeKind::Struct); ++k) {
      if (k > 0) expected += ", ";
      expected += "`" + std::string(type_kind_word(static_cast<TypeKind>(k))) + "`";
    }
    // The message lists every word in enum order, each in backticks.
    return fail_after("unknown variant `" + std::string(word) + "`, expected one of " + expected);
  }

  // The kind word: a string, or an object whose only key is the word with a
  // null value.
  bool read_kind(TypeKind& out) {
    int c = peek();
    std::string scratch;
    std::string_view word;
    if (c == '"') {
      if (!read_string(word, scratch)) return false;
      return kind_from_word(word, out);
    }
    if (c == '{') {
      ++i_;
      ws();
      // An empty object has no word; an object with a second key fails at its comma as "expected
      // `,` or `}`".
      if (peek() == '}') return fail_here("invalid type: map, expected variant identifier");
      if (!object_key(word, scratch)) return false;
      std::string owned(word);
      if (!kind_from_word(owned, out)) return false;
      if (!read_unit()) return false;
      ws();
      c = peek();
      if (c == '}') {
        ++i_;
        return true;
      }
      if (c == -1) return fail_here("EOF while parsing an object");
      return fail_here("expected `,` or `}`");
    }
    return invalid_type("variant identifier");
  }

  bool read_unit() {
    if (peek() == 'n') return literal("null");
    return invalid_type("unit");
  }

  // These kinds may leave out d; if d is present for them it must be null, since read_data reads
  // it with read_unit.
  static bool needs_data(TypeKind k) {
    switch (k) {
      case TypeKind::Bool:
      case TypeKind::Fourcc:
      case TypeKind::Null:
      case TypeKind::Real32:
      case TypeKind::Real64:
        return false;
      default:
        return true;
    }
  }

  bool read_data(TypeInfo& t) {
    // The d shape for each kind: Int, Bitarray and Blob take [offset, bits]; Array takes [[offset,
    // bits], typeid]; Choice takes [[offset, bits], [fields]]; Optional takes a typeid; Struct
    // takes a list of fields.
    switch (t.kind) {
      case TypeKind::Int:
      case TypeKind::Bitarray:
      case TypeKind::Blob:
        return read_offset_bits(t.bounds);
      case TypeKind::Array: {
        static const std::string expected = "tuple variant TypeInfo::array with 2 elements";
        if (peek() != '[') return invalid_type("tuple variant TypeInfo::array");
        ++i_;
        return read_fixed(2, expected, [&](std::size_t k) { return k == 0 ? read_offset_bits(t.bounds) : read_u32(t.type_id); });
      }
      case TypeKind::Choice: {
        static const std::string expected = "tuple variant TypeInfo::choice with 2 elements";
        if (peek() != '[') return invalid_type("tuple variant TypeInfo::choice");
        ++i_;
        return read_fixed(2, expected, [&](std::size_t k) {
          if (k == 0) return read_offset_bits(t.bounds);
          // choice_scratch_ is reused across descriptors to keep its capacity; choice fields hold
          // no descriptors, so this read never re-enters this branch while the list is being
          // filled.
          choice_scratch_.clear();
          if (!read_seq([&] {
                choice_scratch_.emplace_back();
                return read_choice_field(choice_scratch_.back());
              }))
            return false;
          t.choices.assign(std::make_move_iterator(choice_scratch_.begin()), std::make_move_iterator(choice_scratch_.end()));
          return true;
        });
      }
      case TypeKind::Optional:
        return read_u32(t.type_id);
      case TypeKind::Struct:
        // Gathered in a reused list, then stored at their exact size: the
        // records live for the whole process, so no slack is kept.
        field_scratch_.clear();
        // Struct fields hold only a name, a typeid and a tag, so no nested read touches
        // field_scratch_ while it is being filled.
        if (!read_seq([&] {
              field_scratch_.emplace_back();
              return read_struct_field(field_scratch_.back());
            }))
          return false;
        t.fields.assign(std::make_move_iterator(field_scratch_.begin()), std::make_move_iterator(field_scratch_.end()));
        return true;
      default:
        return read_unit();
    }
  }

  bool read_typeinfo(TypeInfo& t) {
    int c = peek();
    // The array form is [kind, data] with data required; the object form uses the keys t and d in
    // any order.
    if (c == '[') {
      ++i_;
      return read_fixed(2, "struct TypeInfo with 2 elements", [&](std::size_t k) { return k == 0 ? read_kind(t.kind) : read_data(t); });
    }
    if (c != '{') return invalid_type("adjacently tagged enum TypeInfo");
    ++i_;
    bool seen_t = false, seen_d = false;
    std::size_t held_d = 0;  // start of a `d` met before `t`
    bool d_held = false;
    std::string scratch;
    ws();
    if (peek() != '}') {
      for (;;) {
        std::string_view key;
        if (!object_key(key, scratch)) return false;
        if (key == "t") {
          if (seen_t) return fail_at(key_end_ - 1, "duplicate field `t`");
          seen_t = true;
          if (!read_kind(t.kind)) return false;
        } else if (key == "d") {
          if (seen_d) return fail_at(key_end_ - 1, "duplicate field `d`");
          seen_d = true;
          if (seen_t) {
            if (!read_data(t)) return false;
          } else {
            // A d that comes before t cannot be read yet, so its start is remembered and only its
            // syntax is checked here.
            held_d = i_;
            d_held = true;
            if (!skip_value(1)) return false;
          }
        } else if (!skip_value(1)) {
          return false;
        }
        if (!object_next()) return false;
        if (obj_done_) break;
      }
    } else {
      ++i_;
    }
    // fail_after here points at the object's closing brace.
    if (!seen_t) return fail_after("missing field `t`");
    if (!seen_d) {
      if (needs_data(t.kind)) return fail_after("missing field `d`");
      return true;
    }
    // Example: for {"d":[0,8],"t":"int"} the cursor goes back to [0,8], which is read as bounds
    // now that the kind is known, and then returns past the closing brace.
    if (d_held) {
      std::size_t after = i_;
      i_ = held_d;
      if (!read_data(t)) return false;
      i_ = after;
    }
    return true;
  }

  // ---- the document ----

  bool read_protocol(ProtocolData& p) {
    // The 13 members in record order; a document in array form must give them in exactly this
    // order.
    static const char* const names[] = {"build",
                                        "typeinfos",
                                        "replay_header_typeid",
                                        "game_details_typeid",
                                        "replay_initdata_typeid",
                                        "game_eventid_typeid",
                                        "message_eventid_typeid",
                                        "tracker_eventid_typeid",
                                        "svaruint32_typeid",
                                        "replay_userid_typeid",
                                        "game_event_types",
                                        "message_event_types",
                                        "tracker_event_types"};
    return read_record("ProtocolData", names, [&](std::size_t k) {
      switch (k) {
        case 0: return read_u32(p.build);
        case 1: {
          std::vector<TypeInfo> gathered;
          // Reserved up front to cut reallocation while a large type table is read.
          gathered.reserve(256);
          if (!read_seq([&] {
                gathered.emplace_back();
                return read_typeinfo(gathered.back());
              }))
            return false;
          p.typeinfos.assign(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
          return true;
        }
        case 2: return read_u32(p.replay_header_typeid);
        case 3: return read_u32(p.game_details_typeid);
        case 4: return read_u32(p.replay_initdata_typeid);
        case 5: return read_u32(p.game_eventid_typeid);
        case 6: return read_u32(p.message_eventid_typeid);
        case 7: return read_u32(p.tracker_eventid_typeid);
        case 8: return read_u32(p.svaruint32_typeid);
        case 9: return read_u32(p.replay_userid_typeid);
        case 10: return read_event_list(p.game_event_types);
        case 11: return read_event_list(p.message_event_types);
        default: return read_event_list(p.tracker_event_types);
      }
    });
  }

  // Borrowed text; its owner must keep it alive while the reader, or any view it returned, is in
  // use.
  std::string_view s_;
  // Index of the next unread byte.
  std::size_t i_ = 0;
  // Position just past the most recent key's closing quote.
  std::size_t key_end_ = 0;
  // Set by seq_next and object_next, and valid only until the next such call at any depth.
  bool seq_done_ = false;
  bool obj_done_ = false;
  std::string error_;
  // Reused lists for struct and choice fields, kept from one descriptor to the next.
  std::vector<StructField> field_scratch_;
  std::vector<ChoiceField> choice_scratch_;
};

}  // namespace

// Each call uses a fresh reader, so parses share no state; on failure the reader's message, with
// its line and column, is returned.
std::expected<ProtocolData, std::string> parse_protocol_document(std::string_view text) {
  ProtocolData p;
  DocReader reader(text);
  if (!reader.read_document(p)) return std::unexpected(reader.error());
  return p;
}

}  // namespace quarn_replay
