#pragma once
// The decoded form of any replay structure.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_replay/json.h"

namespace quarn_replay {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Exact decimal text of a 128-bit integer.
std::string int128_to_string(Int128 value);
std::string uint128_to_string(UInt128 value);

class Value;
struct Member;

using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
// Members in decoding order; a name may occur more than once.
using Struct = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Bytes, Array, Struct };

  // The factories are defined below Member: building or destroying a Value
  // needs the variant's full type, and Member is incomplete inside this class.
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value integer(Int128 i);
  static Value real(double d);
  static Value bytes(Bytes b);
  static Value bytes(std::string_view text);
  static Value array(Array items);
  static Value structure(Struct members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_struct() const { return kind() == Kind::Struct; }

  // Accessors for a value already known to be of that kind.
  bool as_bool() const { return std::get<1>(data_); }
  Int128 as_int() const { return std::get<2>(data_); }
  double as_float() const { return std::get<3>(data_); }
  const Bytes& as_bytes() const { return std::get<4>(data_); }
  Bytes& as_bytes() { return std::get<4>(data_); }
  const Array& as_array() const { return std::get<5>(data_); }
  Array& as_array() { return std::get<5>(data_); }
  const Struct& as_struct() const { return std::get<6>(data_); }
  Struct& as_struct() { return std::get<6>(data_); }

  // First struct member of that name; null when absent or not a struct.
  const Value* find(std::string_view name) const;
  // Bytes read as text (byte for byte, no decoding); empty for other kinds.
  std::string bytes_text() const;

  // Order-preserving JSON form: integers exact, floats in shortest round-trip
  // form (NaN and infinities as null), bytes as ISO 8859-1 text, a repeated
  // struct member name keeps its first position and takes the later value.
  JsonValue to_json() const;
  // write_json(to_json()).
  std::string to_json_string() const;

  // Debug notation: Int(5), Bytes([65, 66]), Struct([("m_a", Int(1))]), Null.
  std::string debug() const;

  friend bool operator==(const Value&, const Value&);

 private:
  using Data = std::variant<std::monostate, bool, Int128, double, Bytes, Array, Struct>;
  explicit Value(Data d);
  Data data_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(Data d) : data_(std::move(d)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
inline Value Value::integer(Int128 i) { return Value(Data(std::in_place_index<2>, i)); }
inline Value Value::real(double d) { return Value(Data(std::in_place_index<3>, d)); }
inline Value Value::bytes(Bytes b) { return Value(Data(std::in_place_index<4>, std::move(b))); }
inline Value Value::bytes(std::string_view text) { return bytes(Bytes(text.begin(), text.end())); }
inline Value Value::array(Array items) { return Value(Data(std::in_place_index<5>, std::move(items))); }
inline Value Value::structure(Struct members) { return Value(Data(std::in_place_index<6>, std::move(members))); }

}  // namespace quarn_replay
