/*
 * Parses JSON text into Value trees that record source positions, writes Values back as compact
 * text, and builds the error messages used when decoding typed fields fails. Numbers keep their
 * source text and are converted only on request through from_chars, so write emits a parsed number
 * exactly as it was read. Parser walks a string_view with a single forward index and counts lines
 * lazily for positions and errors. It rejects trailing characters, trailing commas, leading zeros,
 * invalid UTF-8 and lone surrogates, and it caps nesting at max_depth. Objects keep their members
 * in insertion order and may hold duplicate keys; find, set and erase act on the first match.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvex::json {

std::string Error::to_string() const {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Member::Member(std::string k, Value v, Position p)
    : key(std::move(k)), value_ptr(std::make_unique<Value>(std::move(v))), key_end(p) {}
// The value sits behind a unique_ptr, which cannot be copied, so the copy constructor and copy
// assignment allocate a deep copy of the Value it points to.
Member::Member(const Member& other)
    : key(other.key), value_ptr(std::make_unique<Value>(*other.value_ptr)), key_end(other.key_end) {}
Member& Member::operator=(const Member& other) {
  if (this != &other) {
    key = other.key;
    value_ptr = std::make_unique<Value>(*other.value_ptr);
    key_end = other.key_end;
  }
  return *this;
}
Member::~Member() = default;

namespace {

// to_chars without a precision gives the shortest text that reads back to the same double. The
// fixed branch appends ".0" when no point appears, so 2.0 becomes "2.0" and not "2", and
// is_integer still treats it as a float. Negative zero becomes "-0.0".
std::string shortest_double(double d) {
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero and magnitudes from 1e-5 up to, but not including, 1e16 use fixed notation; everything
  // else uses scientific notation.
  bool fixed = a == 0.0 || (a >= 1e-5 && a < 1e16);
  if (fixed) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  else r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (fixed) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // 1e+20 -> 1e20, 1.5e-07 -> 1.5e-7
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

}  // namespace

// Non-finite doubles have no JSON spelling, so they store no number text and data_ keeps its
// default-initialized state.
Value::Value(double d) {
  if (std::isfinite(d)) data_ = NumberText{shortest_double(d)};
}

// The test looks only at the text: "100" counts as an integer, while "1e2" and "1.0" do not, even
// though both are whole numbers.
bool Value::is_integer() const {
  if (!is_number()) return false;
  const auto& t = number_text();
  return t.find_first_of(".eE") == std::string::npos;
}

// The whole text must be consumed. Text beyond the int64 range, such as "9223372036854775808",
// makes from_chars fail and gives nullopt.
std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  const auto& t = number_text();
  std::int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

// Any leading minus, including "-0", gives nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer()) return std::nullopt;
  const auto& t = number_text();
  if (!t.empty() && t[0] == '-') return std::nullopt;
  std::uint64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

// Overflowing text reports result_out_of_range and is mapped to a signed infinity using its first
// byte, so "1e400" gives +HUGE_VAL and "-1e400" gives -HUGE_VAL.
std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  const auto& t = number_text();
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc::result_out_of_range) return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

std::optional<std::string> Value::string_or_none() const {
  if (!is_string()) return std::nullopt;
  return as_string();
}

// A linear scan that returns the first member with a matching key. A non-object gives nullptr.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value();
  return nullptr;
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  for (auto& m : as_object())
    if (m.key == key) return &m.value();
  return nullptr;
}

// Calling this on a non-object first replaces the whole value with an empty object, which discards
// its old content. The first member with a matching key keeps its place in the order and gets the
// new value; if no key matches, a new member is appended.
Value& Value::set(std::string_view key, Value v) {
  if (!is_object()) data_ = Object{};
  for (auto& m : as_object()) {
    if (m.key == key) {
      m.value() = std::move(v);
      return m.value();
    }
  }
  return add(std::string(key), std::move(v));
}

// Appends without checking for duplicates, so after add("a", …) twice the object holds two "a"
// members and find sees only the first one.
Value& Value::add(std::string key, Value v) {
  if (!is_object()) data_ = Object{};
  auto& obj = as_object();
  obj.emplace_back(std::move(key), std::move(v));
  return obj.back().value();
}

// Removes only the first matching member, so later duplicates stay in place.
bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& obj = as_object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->key == key) {
      obj.erase(it);
      return true;
    }
  }
  return false;
}

Value& Value::push(Value v) {
  if (!is_array()) data_ = Array{};
  auto& arr = as_array();
  arr.push_back(std::move(v));
  return arr.back();
}

// Numbers compare by their text, so 1.0 and 1.00 are unequal. Objects compare pairwise in member
// order, so {"a":1,"b":2} differs from {"b":2,"a":1}. Source positions are never read here.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Number: return a.number_text() == b.number_text();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !(x[i].value() == y[i].value())) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

namespace {

// A single-use recursive-descent parser. s_ must outlive run(). i_ is the next unread byte and
// only ever moves forward; scan_, line_ and line_start_ record how far peek_pos has counted
// newlines.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), opt_(options) {}

  Result<Value> run() {
    skip_ws();
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(err_peek("trailing characters"));
    return v;
  }

 private:
  // Counting lines from scratch would make every value quadratic; keep the
  // line and line start up to date as the index moves forward instead.
  Position peek_pos() {
    std::size_t target = std::min(s_.size(), i_ + 1);
    while (scan_ < target) {
      if (s_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
      ++scan_;
    }
    return {line_, target - line_start_};
  }

  Error err_peek(std::string msg) { return Error{std::move(msg), peek_pos()}; }
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
      else break;
    }
  }

  bool eof() const { return i_ >= s_.size(); }

  // Dispatches on the first byte. Scalars get their position stamped at the end of this method;
  // containers record theirs inside parse_array or parse_object.
  Result<Value> parse_value(std::size_t depth) {
    if (eof()) return std::unexpected(err_peek("EOF while parsing a value"));
    char c = s_[i_];
    Value v;
    switch (c) {
      case 'n':
        if (!literal("null")) return std::unexpected(err_peek("expected ident"));
        v = Value(nullptr);
        break;
      case 't':
        if (!literal("true")) return std::unexpected(err_peek("expected ident"));
        v = Value(true);
        break;
      case 'f':
        if (!literal("false")) return std::unexpected(err_peek("expected ident"));
        v = Value(false);
        break;
      case '"': {
        ++i_;
        auto str = parse_string();
        if (!str) return std::unexpected(str.error());
        v = Value(std::move(*str));
        break;
      }
      case '[': {
        // Opening a container requires depth + 1 < max_depth. With max_depth 3, "[[1]]" parses,
        // but the third '[' of "[[[1]]]" comes at depth 2 and fails.
        if (depth + 1 >= opt_.max_depth) return std::unexpected(err_peek("recursion limit exceeded"));
        ++i_;
        auto arr = parse_array(depth + 1);
        if (!arr) return arr;
        v = std::move(*arr);
        break;
      }
      case '{': {
        if (depth + 1 >= opt_.max_depth) return std::unexpected(err_peek("recursion limit exceeded"));
        ++i_;
        auto obj = parse_object(depth + 1);
        if (!obj) return obj;
        v = std::move(*obj);
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto num = parse_number();
          if (!num) return std::unexpected(num.error());
          v = Value(NumberText{std::move(*num)});
        } else {
          return std::unexpected(err_peek("expected value"));
        }
    }
    if (!v.is_array() && !v.is_object()) {
      // i_ now stands after the value; the position names the next byte.
      v.set_positions(peek_pos(), {});
    }
    return v;
  }

  bool literal(std::string_view word) {
    // On a mismatch, i_ is advanced over the matching prefix: for "nulx", k is 3 and the error
    // names the 'x'.
    if (s_.substr(i_, word.size()) != word) {
      // Advance over the matching prefix so the error points at the bad byte.
      std::size_t k = 0;
      while (k < word.size() && i_ + k < s_.size() && s_[i_ + k] == word[k]) ++k;
      i_ += k;
      return false;
    }
    i_ += word.size();
    return true;
  }

  // Follows the JSON number grammar and keeps the text verbatim, e.g. "-0.50E+3". Errors: "01"
  // fails at the '1', and "1." and "1e" fail at the missing digit. The caller enters only on '-'
  // or a digit, so the first read is in range.
  Result<std::string> parse_number() {
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (eof()) return std::unexpected(err_peek("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && s_[i_] >= '0' && s_[i_] <= '9') return std::unexpected(err_peek("invalid number"));
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return std::unexpected(err_peek("invalid number"));
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      if (eof() || s_[i_] < '0' || s_[i_] > '9') {
        if (eof()) return std::unexpected(err_peek("EOF while parsing a value"));
        return std::unexpected(err_peek("invalid number"));
      }
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof() || s_[i_] < '0' || s_[i_] > '9') {
        if (eof()) return std::unexpected(err_peek("EOF while parsing a value"));
        return std::unexpected(err_peek("invalid number"));
      }
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<unsigned> read_hex4() {
    // When fewer than four bytes remain, i_ jumps to the end so the caller's eof() check reports
    // EOF instead of an invalid escape. A bad hex digit leaves i_ on that digit, so the error
    // names it.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return std::nullopt;
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(s_[i_]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return v;
  }

  // Writes cp as 1 to 4 UTF-8 bytes; for example 0xE9 becomes C3 A9. The callers pass only scalar
  // values up to 0x10FFFF.
  static void append_utf8(std::string& out, unsigned cp) {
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

  // Length of a valid UTF-8 sequence at s_[i_], 0 when invalid.
  std::size_t utf8_len() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    std::size_t n;
    unsigned cp;
    // Lead bytes C0, C1 and F5 and above are refused outright, because they could only start
    // overlong or out-of-range sequences.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    // This bounds check must come before reading continuation bytes, or a truncated sequence at
    // the end of the text would read past s_.
    if (i_ + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Overlong 3- and 4-byte forms and UTF-8-encoded surrogates are refused: E0 80 80 decodes to
    // 0, which is below 0x800, so its length is 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    return n;
  }

  // Entered just after the opening quote. Runs of plain ASCII are copied in bulk, and each turn of
  // the loop then handles one quote, control byte, non-ASCII sequence or escape.
  Result<std::string> parse_string() {
    std::string out;
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (eof()) return std::unexpected(err_peek("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) {
        ++i_;
        return std::unexpected(err_peek("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) return std::unexpected(err_peek("invalid unicode code point"));
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      // escape
      ++i_;
      if (eof()) return std::unexpected(err_peek("EOF while parsing a string"));
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = read_hex4();
          if (!hi) {
            if (eof()) return std::unexpected(err_peek("EOF while parsing a string"));
            return std::unexpected(err_peek("invalid escape"));
          }
          unsigned cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              auto lo = read_hex4();
              if (!lo) return std::unexpected(err_peek("invalid escape"));
              if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(err_peek("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              return std::unexpected(err_peek("lone leading surrogate in hex escape"));
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(err_peek("lone leading surrogate in hex escape"));
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(err_peek("invalid escape"));
      }
    }
  }

  // Entered after '[' with the depth already raised by the caller. An empty array records the ']'
  // position first and then the position after it.
  Result<Value> parse_array(std::size_t depth) {
    Value v = Value::array();
    auto& arr = v.as_array();
    skip_ws();
    if (!eof() && s_[i_] == ']') {
      v.set_positions({}, peek_pos());
      ++i_;
      v.set_positions(peek_pos(), v.close_pos());
      return v;
    }
    while (true) {
      skip_ws();
      auto e = parse_value(depth);
      if (!e) return e;
      arr.push_back(std::move(*e));
      skip_ws();
      if (eof()) return std::unexpected(err_peek("EOF while parsing a list"));
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        // Looking past the whitespace after a comma makes "[1, ]" fail here with a trailing-comma
        // error.
        if (!eof() && s_[i_] == ']') return std::unexpected(err_peek("trailing comma"));
        continue;
      }
      if (c == ']') {
        Position close = peek_pos();
        ++i_;
        v.set_positions(peek_pos(), close);
        return v;
      }
      return std::unexpected(err_peek("expected `,` or `]`"));
    }
  }

  Result<Value> parse_object(std::size_t depth) {
    Value v = Value::object();
    auto& obj = v.as_object();
    skip_ws();
    if (!eof() && s_[i_] == '}') {
      Position close = peek_pos();
      ++i_;
      v.set_positions(peek_pos(), close);
      return v;
    }
    while (true) {
      skip_ws();
      if (eof()) return std::unexpected(err_peek("EOF while parsing an object"));
      if (s_[i_] != '"') return std::unexpected(err_peek("key must be a string"));
      ++i_;
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      // key_end is taken right after the key's closing quote, before any whitespace or the colon.
      Position key_end = peek_pos();
      skip_ws();
      if (eof()) return std::unexpected(err_peek("EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(err_peek("expected `:`"));
      ++i_;
      skip_ws();
      auto val = parse_value(depth);
      if (!val) return val;
      // Keys are not checked for duplicates, so {"a":1,"a":2} keeps both members.
      obj.emplace_back(std::move(*key), std::move(*val), key_end);
      skip_ws();
      if (eof()) return std::unexpected(err_peek("EOF while parsing an object"));
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (!eof() && s_[i_] == '}') return std::unexpected(err_peek("trailing comma"));
        continue;
      }
      if (c == '}') {
        Position close = peek_pos();
        ++i_;
        v.set_positions(peek_pos(), close);
        return v;
      }
      return std::unexpected(err_peek("expected `,` or `}`"));
    }
  }

  std::string_view s_;
  ParseOptions opt_;
  std::size_t i_ = 0;
  std::size_t scan_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so line counting starts from scratch for every text.
Result<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

namespace {
void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        if (c < 0x20) {
          std::memcpy(buf, "\\u00", 4);
          buf[4] = hex[c >> 4];
          buf[5] = hex[c & 0xF];
          buf[6] = 0;
          esc = buf;
        }
    }
    if (esc) {
      out.append(s.substr(run, k - run));
      out.append(esc);
      run = k + 1;
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}
}  // namespace

// The output is compact, with no whitespace between tokens, and number text is emitted exactly as
// stored.
void write_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Number: out += v.number_text(); break;
    case Kind::String: write_string(out, v.as_string()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_to(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding errors
// ---------------------------------------------------------------------------

std::string describe_unexpected(const Value& v) {
  // Floats are rendered again through shortest_double, so the text "1.50" is described as floating
  // point `1.5`; integers keep their own text.
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Kind::Number:
      if (v.is_integer()) return "integer `" + v.number_text() + "`";
      {
        auto d = v.as_f64();
        std::string text = d ? shortest_double(*d) : v.number_text();
        return "floating point `" + text + "`";
      }
    case Kind::String: return "string " + quote(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  // The error is placed at the value's end position.
  return Error{"invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected), found.end_pos()};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{"invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected), found.end_pos()};
}

Error invalid_length(std::size_t len, std::string_view expected, Position pos) {
  return Error{"invalid length " + std::to_string(len) + ", expected " + std::string(expected), pos};
}

Error custom_error(std::string message, Position pos) { return Error{std::move(message), pos}; }

namespace detail {

// Text that is not an integer is a type error, while an integer outside [min, max] or beyond int64
// is a value error. With the name "u8" and max 255, the text 3.0 gives "invalid type: floating
// point `3.0`" and 300 gives "invalid value: integer `300`".
Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (!v.is_number() || !v.is_integer()) return std::unexpected(invalid_type(v, name));
  auto i = v.as_i64();
  if (!i || *i < min || *i > max) return std::unexpected(invalid_value(v, name));
  return *i;
}

Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (!v.is_number() || !v.is_integer()) return std::unexpected(invalid_type(v, name));
  auto u = v.as_u64();
  if (!u || *u > max) return std::unexpected(invalid_value(v, name));
  return *u;
}

// as_f64 maps overflow to infinity, so this check fails only when from_chars cannot parse the text
// at all.
Result<double> decode_double(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  auto d = v.as_f64();
  if (!d) return std::unexpected(invalid_type(v, "f64"));
  return *d;
}

}  // namespace detail
}  // namespace tarvex::json
