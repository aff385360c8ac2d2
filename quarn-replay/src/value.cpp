/*
 * Turns decoded Values into text: decimal strings for 128-bit integers, a JSON tree via to_json,
 * and a nested debug rendering via debug(). JSON conversion maps byte strings through Latin-1 to
 * UTF-8 and non-finite floats to null. It folds struct members with a repeated name into one key
 * that holds the last value at the first position. Debug output quotes member names with
 * debug_quote and prints floats with shortest_double, spelling out NaN and infinities itself.
 */
#include "quarn_replay/value.h"

#include <charconv>
#include <cmath>

#include "text_util.h"

namespace quarn_replay {

// Digits are written right to left from the buffer's end, e.g. 120 stores '0', '2', '1' and reads
// back "120"; the do-while makes zero give "0", and 48 bytes hold the 39 digits of the largest
// UInt128.
std::string uint128_to_string(UInt128 value) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

std::string int128_to_string(Int128 value) {
  if (value >= 0) return uint128_to_string(static_cast<UInt128>(value));
  // Negate in unsigned arithmetic so the smallest value does not overflow.
  std::string out = "-";
  // For the smallest Int128, the cast gives 2^127 and 0 minus that wraps back to 2^127, so the
  // magnitude comes out right.
  out += uint128_to_string(UInt128(0) - static_cast<UInt128>(value));
  return out;
}

namespace detail {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string shortest_double(double value) {
  char buf[64];
  // to_chars with no format gives the shortest text that round-trips; exponent output is then
  // normalised, e.g. "1e+300" to "1e300" and "1e-07" to "1e-7", keeping at least one exponent
  // digit.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  auto e = s.find('e');
  if (e != std::string::npos) {
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
    std::size_t digits = e + 1 + (e + 1 < s.size() && s[e + 1] == '-' ? 1 : 0);
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  // An integral result such as "1" gets ".0", while "nan" and "inf" are recognised by their
  // letters and left alone.
  if (s.find('.') == std::string::npos && s.find('n') == std::string::npos && s.find('i') == std::string::npos)
    s += ".0";
  return s;
}

}  // namespace detail

// Returns the first member with the name, or nullptr when there is none or the value is not a
// struct.
const Value* Value::find(std::string_view name) const {
  if (!is_struct()) return nullptr;
  for (const auto& m : as_struct())
    if (m.name == name) return &m.value;
  return nullptr;
}

std::string Value::bytes_text() const {
  if (!is_bytes()) return {};
  const auto& b = as_bytes();
  return std::string(b.begin(), b.end());
}

namespace {

// Each byte is the code point of the same number (ISO 8859-1), as UTF-8.
std::string latin1_to_utf8(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Code points 0x80 to 0xFF take two UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

JsonValue Value::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return JsonValue::null();
    case Kind::Bool:
      return JsonValue::boolean(as_bool());
    case Kind::Int:
      // Integers stay as decimal text, so all 128 bits survive without passing through a double.
      return JsonValue::number(int128_to_string(as_int()));
    case Kind::Float: {
      double d = as_float();
      // JSON has no NaN or infinity, so these become null.
      if (!std::isfinite(d)) return JsonValue::null();
      return JsonValue::number(detail::shortest_double(d));
    }
    case Kind::Bytes:
      return JsonValue::string(latin1_to_utf8(as_bytes()));
    case Kind::Array: {
      JsonValue::Array items;
      items.reserve(as_array().size());
      for (const auto& v : as_array()) items.push_back(v.to_json());
      return JsonValue::array(std::move(items));
    }
    case Kind::Struct: {
      JsonValue::Object members;
      members.reserve(as_struct().size());
      for (const auto& m : as_struct()) {
        JsonValue converted = m.value.to_json();
        bool replaced = false;
        // A linear search per member; e.g. members a=1, b=2, a=3 give {"a":3,"b":2}.
        for (auto& [k, v] : members) {
          if (k == m.name) {
            v = std::move(converted);
            replaced = true;
            break;
          }
        }
        if (!replaced) members.emplace_back(m.name, std::move(converted));
      }
      return JsonValue::object(std::move(members));
    }
  }
  // Reached only for a kind the switch does not list.
  return JsonValue::null();
}

std::string Value::to_json_string() const { return write_json(to_json()); }

namespace {

void debug_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::Int:
      out += "Int(";
      out += int128_to_string(v.as_int());
      out += ')';
      return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      out += "Float(";
      out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : detail::shortest_double(d);
      out += ')';
      return;
    }
    case Value::Kind::Bytes: {
      out += "Bytes([";
      bool first = true;
      for (auto b : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        // Each byte is printed as a decimal number, e.g. Bytes([0, 255]).
        out += std::to_string(b);
      }
      out += "])";
      return;
    }
    case Value::Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_into(out, item);
      }
      out += "])";
      return;
    }
    case Value::Kind::Struct: {
      out += "Struct([";
      bool first = true;
      for (const auto& m : v.as_struct()) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        out += detail::debug_quote(m.name);
        out += ", ";
        debug_into(out, m.value);
        out += ")";
      }
      out += "])";
      return;
    }
  }
}

}  // namespace

std::string Value::debug() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

// Equality compares the stored variant as a whole, so kind and contents must both match.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace quarn_replay
