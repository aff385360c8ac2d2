#pragma once
// The program's JSON core: a DOM whose objects keep their member order (and
// any repeated keys, so record readers can reject them), numbers kept as their
// exact decimal text, a strict parser, a compact writer, and typed decoding
// with the reader error texts the front end and the service expect.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex::json {

// Where the reader stood when it noticed something: 1-based line, and the
// column as the count of bytes from the start of the line up to and including
// the next unread byte. Line 0 means "no position" (values built in code).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  Position pos;

  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value;

struct Member {
  std::string key;
  std::unique_ptr<Value> value_ptr;
  Position key_end;

  Member(std::string k, Value v, Position p = {});
  Member(const Member& other);
  Member(Member&&) noexcept = default;
  Member& operator=(const Member& other);
  Member& operator=(Member&&) noexcept = default;
  ~Member();

  Value& value() { return *value_ptr; }
  const Value& value() const { return *value_ptr; }
};

using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct NumberText {
  std::string text;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(NumberText n) : data_(std::move(n)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : data_(NumberText{std::to_string(i)}) {}
  // A non-finite floating value has no JSON form and becomes null.
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  template <class T>
  Value(const std::optional<T>& o);
  template <class T>
  Value(const std::vector<T>& v);

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  static Value number(std::string exact_text) { return Value(NumberText{std::move(exact_text)}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for a value already known to be of that kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const std::string& number_text() const { return std::get<NumberText>(data_).text; }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // A number written without fraction or exponent.
  bool is_integer() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;
  // Text of a string, none for any other kind.
  std::optional<std::string> string_or_none() const;

  // Object helpers. find() returns the first member with that key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the first member of that key, or appends one.
  Value& set(std::string_view key, Value v);
  // Appends a member without looking for an earlier one (building in order).
  Value& add(std::string key, Value v);
  bool erase(std::string_view key);
  // Array helper.
  Value& push(Value v);

  // Where the parser was right after this value, and for arrays and objects
  // where their closing bracket stood; used in reader error texts.
  Position end_pos() const { return end_; }
  Position close_pos() const { return close_; }
  void set_positions(Position end, Position close) {
    end_ = end;
    close_ = close;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
  Position end_;
  Position close_;
};

inline bool operator==(const NumberText& a, const NumberText& b) { return a.text == b.text; }

// The JSON form of anything: the Value constructors for plain types, and for
// records the free function `to_json(const T&)` found next to the record.
template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_constructible_v<Value, const T&>) return Value(v);
  else return to_json(v);
}

template <class T>
Value::Value(const std::optional<T>& o) {
  if (o) *this = to_value(*o);
}

template <class T>
Value::Value(const std::vector<T>& v) : data_(Array{}) {
  auto& arr = std::get<Array>(data_);
  arr.reserve(v.size());
  for (const auto& e : v) arr.push_back(to_value(e));
}

struct ParseOptions {
  // Arrays and objects nested this deep or deeper are refused (the outermost
  // value counts as the first level).
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// Compact form: no blanks, members in order, strings escaped minimally.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);
std::string quote(std::string_view s);

// Text used by reader errors for what was found, e.g. `string "x"`, `integer `5``.
std::string describe_unexpected(const Value& v);

// ---------------------------------------------------------------------------
// Typed decoding.
//
// decode<T>(v) handles bool, integers (range-checked), double, std::string,
// std::optional<T> (null reads as none), std::vector<T>, std::map<std::string,T>
// and json::Value itself; any other T must provide
//   static json::Result<T> from_json(const json::Value&);
// or, for an enumeration, a free from_json(const json::Value&, std::type_identity<T>).
// ---------------------------------------------------------------------------

template <class T>
Result<T> decode(const Value& v);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected, Position pos);
Error custom_error(std::string message, Position pos);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<double> decode_double(const Value& v);

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
std::string expected_name() {
  if constexpr (is_optional<T>::value) return expected_name<typename T::value_type>();
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return std::string(int_name<T>());
  else if constexpr (std::is_floating_point_v<T>) return "f64";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (is_string_map<T>::value) return "a map";
  else return "a value";
}
}  // namespace detail

template <class T>
Result<T> decode(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = decode<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = detail::decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_name<T>());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = detail::decode_double(v);
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.as_string();
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = decode<typename T::value_type>(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    T out;
    for (const auto& m : v.as_object()) {
      auto r = decode<typename T::mapped_type>(m.value());
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  } else if constexpr (requires { T::from_json(v); }) {
    return T::from_json(v);
  } else {
    // Types that cannot hold a static reader (enumerations) provide a free
    // `from_json(const Value&, std::type_identity<T>)` next to themselves.
    return from_json(v, std::type_identity<T>{});
  }
}

// Reads a record (a JSON object, or where allowed an array of its values in
// field order) into T, with the reader rules of the boundary records:
// unknown members are ignored, a known member given twice fails with
// "duplicate field `x`", members are read in document order, then the first
// missing required field (in field order) fails with "missing field `x`";
// optional fields read null and missing as none; defaulted fields take their
// default when missing.
template <class T>
class RecordReader {
 public:
  explicit RecordReader(std::string struct_name) : name_(std::move(struct_name)) {}

  // Accept the array form: values in field order.
  RecordReader& allow_array_form(bool allow = true) {
    array_form_ = allow;
    return *this;
  }

  template <class F>
  RecordReader& required(std::string_view key, F T::*member) {
    fields_.push_back(make_field<F>(key, member, Presence::Required, std::nullopt));
    return *this;
  }
  // For std::optional members: missing or null reads as none.
  template <class F>
  RecordReader& optional(std::string_view key, F T::*member) {
    static_assert(detail::is_optional<F>::value, "optional() needs a std::optional member");
    fields_.push_back(make_field<F>(key, member, Presence::Optional, std::nullopt));
    return *this;
  }
  // Missing reads as the given default (a value-initialised F unless given).
  template <class F>
  RecordReader& defaulted(std::string_view key, F T::*member, F fallback = F{}) {
    fields_.push_back(make_field<F>(key, member, Presence::Defaulted, std::move(fallback)));
    return *this;
  }

  Result<T> read(const Value& v, T initial = T{}) const {
    if (v.is_object()) return read_object(v, std::move(initial));
    if (array_form_ && v.is_array()) return read_array(v, std::move(initial));
    return std::unexpected(invalid_type(v, "struct " + name_));
  }

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    // Reads the value into the record.
    std::function<std::optional<Error>(const Value&, T&)> assign;
    // Applies the "missing" rule; only for optional and defaulted fields.
    std::function<void(T&)> absent;
  };

  template <class F>
  static Field make_field(std::string_view key, F T::*member, Presence presence, std::optional<F> fallback) {
    Field f;
    f.key = std::string(key);
    f.presence = presence;
    f.assign = [member](const Value& v, T& out) -> std::optional<Error> {
      auto r = decode<F>(v);
      if (!r) return r.error();
      out.*member = std::move(*r);
      return std::nullopt;
    };
    f.absent = [member, fallback = std::move(fallback)](T& out) {
      if (fallback) out.*member = *fallback;
      else out.*member = F{};
    };
    return f;
  }

  Result<T> read_object(const Value& v, T out) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : v.as_object()) {
      std::size_t i = 0;
      for (; i < fields_.size(); ++i)
        if (fields_[i].key == m.key) break;
      if (i == fields_.size()) continue;
      if (seen[i]) return std::unexpected(custom_error("duplicate field `" + m.key + "`", m.key_end));
      seen[i] = true;
      if (auto err = fields_[i].assign(m.value(), out)) return std::unexpected(std::move(*err));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].presence == Presence::Required)
        return std::unexpected(custom_error("missing field `" + fields_[i].key + "`", v.close_pos()));
      fields_[i].absent(out);
    }
    return out;
  }

  Result<T> read_array(const Value& v, T out) const {
    const auto& items = v.as_array();
    if (items.size() > fields_.size())
      return std::unexpected(custom_error("trailing characters", items[fields_.size()].end_pos()));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < items.size()) {
        if (auto err = fields_[i].assign(items[i], out)) return std::unexpected(std::move(*err));
        continue;
      }
      if (fields_[i].presence == Presence::Required)
        return std::unexpected(invalid_length(i, "struct " + name_ + " with " + std::to_string(fields_.size()) +
                                                     " elements",
                                              v.close_pos()));
      fields_[i].absent(out);
    }
    return out;
  }

  std::string name_;
  bool array_form_ = false;
  std::vector<Field> fields_;
};

// Parses text and decodes it as T, refusing trailing characters.
template <class T>
Result<T> from_str(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  if (!v) return std::unexpected(v.error());
  return decode<T>(*v);
}

}  // namespace tarvex::json
