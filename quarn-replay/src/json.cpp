/*
 * Builds JSON values through the named factory functions and turns them into compact text with no
 * white space. write_json gives a fresh string to write_value. write_value recurses through arrays
 * and objects, and every string and object key goes through write_string for escaping.
 */
#include "quarn_replay/json.h"

namespace quarn_replay {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.data_ = b;
  return v;
}
JsonValue JsonValue::number(std::string text) {
  JsonValue v;
  v.data_ = NumberText{std::move(text)};
  return v;
}
JsonValue JsonValue::string(std::string utf8) {
  JsonValue v;
  v.data_ = std::move(utf8);
  return v;
}
JsonValue JsonValue::array(Array items) {
  JsonValue v;
  v.data_ = std::move(items);
  return v;
}
JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.data_ = std::move(members);
  return v;
}

// Scans the members in order, so when keys repeat the first match wins; a value that is not an
// object yields nullptr rather than an error.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // Iterating as unsigned char lets bytes at or above 0x80 pass through untouched, so UTF-8
  // sequences come out as they went in.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    // Numbers are written as their stored text, so the output keeps exactly the digits that were
    // passed to JsonValue::number.
    case JsonValue::Kind::Number: out += v.number_text(); break;
    case JsonValue::Kind::String: write_string(out, v.as_string()); break;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.as_array()) {
        // A comma goes before every element except the first, which gives [1,2] with no trailing
        // separator.
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string write_json(const JsonValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace quarn_replay
