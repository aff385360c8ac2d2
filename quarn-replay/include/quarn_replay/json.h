#pragma once
// A small JSON document value for handing decoded replay structures to other
// code: objects keep their member order, numbers keep their exact decimal text
// (so 128-bit integers survive), and the writer is compact.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_replay {

class JsonValue;


class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  // `text` must be a valid JSON number; it is written back exactly.
  static JsonValue number(std::string text);
  static JsonValue string(std::string utf8);
  static JsonValue array(Array items);
  static JsonValue object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for a value already known to be of that kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& number_text() const { return std::get<NumberText>(data_).text; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // First member of an object with that key; null for other kinds.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

// Compact JSON text (no white space), strings escaped as JSON requires.
std::string write_json(const JsonValue& value);

}  // namespace quarn_replay
