#pragma once
// Decoder of values laid out by a protocol's type table, in the game's two
// encodings: bit-packed (no tags) and versioned (tagged, variable-length
// integers, unknown struct members skipped).

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_replay/bitstream.h"
#include "quarn_replay/error.h"
#include "quarn_replay/protocol.h"
#include "quarn_replay/value.h"

namespace quarn_replay {

// A member worth building when a reader wants only some of a structure: its
// name, and what to build of its own value (nothing picked: all of it).
struct Pick {
  std::string_view name;
  std::span<const Pick> inner;
};
using Picks = std::span<const Pick>;

class Decoder {
 public:
  Decoder(std::vector<std::uint8_t> data, TypeTable table, bool versioned);

  static Decoder new_bit_packed(std::vector<std::uint8_t> data, std::vector<TypeInfo> typeinfos);
  static Decoder new_versioned(std::vector<std::uint8_t> data, std::vector<TypeInfo> typeinfos);
  // Same, sharing a registry protocol's table.
  static Decoder new_bit_packed(std::vector<std::uint8_t> data, const ProtocolData& protocol);
  static Decoder new_versioned(std::vector<std::uint8_t> data, const ProtocolData& protocol);

  // Decodes one value of that type at the current position. Errors carry one
  // "(typeid {}) " prefix per nesting level, outermost first.
  std::expected<Value, ReplayError> instance(std::uint32_t type_id);
  // As instance, building only the picked members of the structs met (the
  // picks go on through arrays and optionals to the structs inside them; a
  // struct with a __parent field and a choice are built whole). Every other
  // member is read past with the same checks as decoding, nothing built, so
  // the outcome, errors included, is instance()'s less the members left out.
  std::expected<Value, ReplayError> instance(std::uint32_t type_id, Picks picks);

  bool versioned() const { return versioned_; }
  BitReader& reader() { return reader_; }
  const BitReader& reader() const { return reader_; }

  // Internal fast path: decodes into `out`; on failure returns false and
  // leaves the error in `error()`.
  bool decode(std::uint32_t type_id, Value& out);
  // As decode, leaving room for `extra` more members in the outermost struct,
  // so a caller that appends members does not move the whole struct.
  bool decode_with_room(std::uint32_t type_id, Value& out, std::size_t extra);
  const ReplayError& error() const { return error_; }

 private:
  // Keep false reads past the value, building nothing; `out` is left alone.
  template <bool Keep>
  bool decode_as(std::uint32_t type_id, Value& out, Picks picks);
  template <bool Keep>
  bool decode_kind(std::uint32_t type_id, const TypeInfo& info, Value& out, Picks picks);
  template <bool Keep>
  bool decode_members(const TypeInfo& info, Struct& members, Picks picks);
  bool pass(std::uint32_t type_id);
  // Bits every value of the type takes in bit-packed mode, when that is the
  // same for all of them; -1 when it is not.
  std::int64_t fixed_width(std::uint32_t type_id);
  bool decode_struct_member(const StructField& field, std::size_t field_count, Struct& members);
  bool skip_instance();
  bool read_long_bits(std::uint64_t n, Bytes& out);
  bool read_vint(std::int64_t& out);
  bool read_count(const OffsetBits& bounds, std::int64_t& out);
  bool expect_tag(std::uint32_t tag);

  BitReader reader_;
  std::size_t struct_room_ = 0;
  TypeTable table_;
  bool versioned_;
  ReplayError error_;
  std::vector<std::int64_t> widths_;  // fixed_width's answers, by typeid
};

}  // namespace quarn_replay
