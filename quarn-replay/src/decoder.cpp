/*
 * Decodes values described by a table of TypeInfo entries from a byte buffer, in one of two
 * encodings fixed at construction. In the bit-packed encoding, each kind takes a width set by its
 * bounds. In the versioned encoding, each value opens with a one-byte kind tag, integers and
 * counts are vints, and struct members carry their own tags. decode_as<Keep> handles every nested
 * value: with Keep it builds a Value; without it, it reads past the value, in one step where
 * fixed_width knows the size. The reader, error_, the width cache and the struct room are
 * per-Decoder state.
 */
#include "quarn_replay/decoder.h"

#include <utility>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace quarn_replay {

namespace {

// The versioned encoding's tag in front of each kind (null has none).
constexpr std::uint32_t kVersionedTag[] = {
    9,  // int
    0,  // array
    1,  // bitarray
    2,  // blob
    6,  // bool
    3,  // choice
    7,  // fourcc
    0,  // null: not read
    4,  // optional
    7,  // real32
    8,  // real64
    5,  // struct
};

// Upper bound on how many array elements are reserved up front, whatever count the data claims.
constexpr std::size_t kMaxReserve = 0x100000;

std::string signed_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The reader is built with big_endian true, so earlier bits become the high bits of multi-bit
// values.
Decoder::Decoder(std::vector<std::uint8_t> data, TypeTable table, bool versioned)
    : reader_(std::move(data), true), table_(std::move(table)), versioned_(versioned) {}

Decoder Decoder::new_bit_packed(std::vector<std::uint8_t> data, std::vector<TypeInfo> typeinfos) {
  return Decoder(std::move(data), type_table_for(std::move(typeinfos)), false);
}
Decoder Decoder::new_versioned(std::vector<std::uint8_t> data, std::vector<TypeInfo> typeinfos) {
  return Decoder(std::move(data), type_table_for(std::move(typeinfos)), true);
}
Decoder Decoder::new_bit_packed(std::vector<std::uint8_t> data, const ProtocolData& protocol) {
  return Decoder(std::move(data), type_table_of(protocol), false);
}
Decoder Decoder::new_versioned(std::vector<std::uint8_t> data, const ProtocolData& protocol) {
  return Decoder(std::move(data), type_table_of(protocol), true);
}

// On failure, the returned error is a copy of error_.
std::expected<Value, ReplayError> Decoder::instance(std::uint32_t type_id) {
  Value out;
  if (!decode(type_id, out)) return std::unexpected(error_);
  return out;
}

// picks limits structs to the named members, each with its own nested picks. Unpicked members are
// still read past, so the position stays right.
std::expected<Value, ReplayError> Decoder::instance(std::uint32_t type_id, Picks picks) {
  Value out;
  if (!decode_as<true>(type_id, out, picks)) return std::unexpected(error_);
  return out;
}

bool Decoder::decode(std::uint32_t type_id, Value& out) { return decode_as<true>(type_id, out, {}); }

// Reads past one value of the type and builds nothing. Where the data is short it still fails,
// like decode.
bool Decoder::pass(std::uint32_t type_id) {
  Value unused;
  return decode_as<false>(type_id, unused, {});
}

// Each failing level prepends its own type id, and outer levels insert in front. An error three
// levels deep therefore reads like "(typeid 12) (typeid 30) (typeid 4) ...", outermost first.
// Other error kinds pass up unchanged.
template <bool Keep>
bool Decoder::decode_as(std::uint32_t type_id, Value& out, Picks picks) {
  const auto& table = *table_;
  if (type_id >= table.size()) {
    error_ = ReplayError::corrupt("invalid typeid " + std::to_string(type_id));
    return false;
  }
  if (decode_kind<Keep>(type_id, table[type_id], out, picks)) return true;
  if (error_.kind() == ReplayError::Kind::CorruptProtocolData || error_.kind() == ReplayError::Kind::TruncatedProtocolData)
    error_.add_typeid_prefix(type_id);
  return false;
}

// Returns the exact bit count every bit-packed value of the type takes, or -1 when it depends on
// the data. Results are cached in widths_, which is sized on first use. A type met again while its
// own width is pending counts as varying, so self-containing types terminate. Example: a struct of
// a 7-bit int, a bool and a real32 is 7 + 1 + 32 = 40 bits. Arrays, bit arrays, blobs, choices and
// optionals always vary.
std::int64_t Decoder::fixed_width(std::uint32_t type_id) {
  constexpr std::int64_t kUnknown = -2, kVaries = -1, kPending = -3;
  const auto& table = *table_;
  if (type_id >= table.size()) return kVaries;
  if (widths_.empty()) widths_.assign(table.size(), kUnknown);
  std::int64_t& known = widths_[type_id];
  if (known == kPending) return kVaries;  // a type that holds itself
  if (known != kUnknown) return known;
  known = kPending;
  const TypeInfo& info = table[type_id];
  std::int64_t width = kVaries;
  switch (info.kind) {
    case TypeKind::Int: width = info.bounds.bits <= 128 ? info.bounds.bits : kVaries; break;
    case TypeKind::Bool: width = 1; break;
    case TypeKind::Null: width = 0; break;
    case TypeKind::Fourcc:
    case TypeKind::Real32: width = 32; break;
    case TypeKind::Real64: width = 64; break;
    case TypeKind::Struct: {
      width = 0;
      for (const auto& field : info.fields) {
        std::int64_t w = fixed_width(field.type_id);
        // Summing stops and the struct counts as varying once the total passes 2^40 bits, keeping
        // the sum far from overflow.
        if (w < 0 || width > (std::int64_t{1} << 40)) {
          width = kVaries;
          break;
        }
        width += w;
      }
      break;
    }
    default: break;
  }
  known = width;
  return width;
}

// extra goes to the first struct decoded, since decode_members takes it with exchange. Clearing it
// afterwards keeps it from reaching a later decode when the value held no struct.
bool Decoder::decode_with_room(std::uint32_t type_id, Value& out, std::size_t extra) {
  struct_room_ = extra;
  bool ok = decode(type_id, out);
  struct_room_ = 0;
  return ok;
}

bool Decoder::expect_tag(std::uint32_t tag) {
  std::uint64_t got = 0;
  if (!reader_.read_small(8, got, error_)) return false;
  if (got != tag) {
    error_ = ReplayError::corrupt("unexpected type tag");
    return false;
  }
  return true;
}

// Versioned integer format. The first byte holds the sign in bit 0, six magnitude bits in bits 1-6
// and a continuation flag in bit 7. Each later byte adds seven more bits above those. Example:
// bytes 0x85, 0x01 give sign set and magnitude 2 | (1 << 6) = 66, so the result is -66.
bool Decoder::read_vint(std::int64_t& out) {
  std::uint64_t b = 0;
  if (!reader_.read_small(8, b, error_)) return false;
  const bool negative = b & 1;
  std::uint64_t mag = (b >> 1) & 0x3F;
  unsigned shift = 6;
  int bytes = 1;
  while (b & 0x80) {
    if (bytes == 9) {
      // Nine bytes carry 62 bits; a tenth would overflow the magnitude.
      if (!reader_.read_small(8, b, error_)) return false;
      error_ = ReplayError::corrupt("vint too large");
      return false;
    }
    if (!reader_.read_small(8, b, error_)) return false;
    mag |= (b & 0x7F) << shift;
    shift += 7;
    ++bytes;
  }
  // The magnitude stays below 2^62, so negating it cannot overflow.
  out = negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
  return true;
}

// Bit-packed counts, lengths and tags: `bits` bits plus the offset, as a
// 64-bit sum taken as signed.
bool Decoder::read_count(const OffsetBits& bounds, std::int64_t& out) {
  // In the versioned encoding the bounds are ignored.
  if (versioned_) return read_vint(out);
  UInt128 raw = 0;
  if (!reader_.read_bits_into(bounds.bits, raw, error_)) return false;
  // Example: raw 0 with offset -1 wraps to all ones and reads back as -1. Bits of raw above 64 are
  // dropped by the cast.
  out = static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) + static_cast<std::uint64_t>(bounds.offset));
  return true;
}

namespace {

// Same message shape as a failed aligned read, but with the negative length as given.
ReplayError negative_length(std::int64_t length, std::size_t used) {
  return ReplayError::truncated("read_aligned_bytes(" + signed_text(length) + ") at used=" + std::to_string(used));
}

// Precondition: b holds at least four bytes, most significant first.
double be_float(const Bytes& b) {
  std::uint32_t u = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  return static_cast<double>(std::bit_cast<float>(u));
}

// Precondition: b holds at least eight bytes, most significant first.
double be_double(const Bytes& b) {
  std::uint64_t u = 0;
  for (int k = 0; k < 8; ++k) u = (u << 8) | b[static_cast<std::size_t>(k)];
  return std::bit_cast<double>(u);
}

}  // namespace

template <bool Keep>
bool Decoder::decode_kind([[maybe_unused]] std::uint32_t type_id, const TypeInfo& info, Value& out, Picks picks) {
  // Every versioned value except null must open with its kind's tag. kVersionedTag is indexed by
  // the TypeKind value, so its entries must stay in the enum's order.
  if (versioned_ && info.kind != TypeKind::Null && !expect_tag(kVersionedTag[static_cast<int>(info.kind)])) return false;

  switch (info.kind) {
    case TypeKind::Int: {
      if (versioned_) {
        std::int64_t v = 0;
        if (!read_vint(v)) return false;
        if constexpr (Keep) out = Value::integer(v);
        return true;
      }
      if constexpr (!Keep) return reader_.skip_bits(info.bounds.bits, error_);
      UInt128 raw = 0;
      if (!reader_.read_bits_into(info.bounds.bits, raw, error_)) return false;
      // The result is the raw bits plus a signed offset, wrapping in 128 bits. Example: with 3
      // bits, raw 5 and offset -4, the value is 1.
      out = Value::integer(static_cast<Int128>(raw + static_cast<UInt128>(static_cast<Int128>(info.bounds.offset))));
      return true;
    }

    case TypeKind::Array: {
      std::int64_t count = 0;
      if (!read_count(info.bounds, count)) return false;
      if constexpr (!Keep) {
        // A zero or negative count passes nothing.
        if (count <= 0) return true;
        if (!versioned_) {
          // Elements of one width are passed in a single step when the data
          // holds them all; otherwise one by one, failing where decoding would.
          const std::int64_t width = fixed_width(info.type_id);
          // Zero-width elements, such as nulls or empty structs, take no bits at all.
          if (width == 0) return true;
          // Dividing the remaining bits by the width, instead of multiplying count by width,
          // avoids overflow.
          if (width > 0 && static_cast<std::uint64_t>(count) <= reader_.bits_remaining() / static_cast<std::uint64_t>(width)) {
            reader_.advance_bits(static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(width));
            return true;
          }
        }
        for (std::int64_t k = 0; k < count; ++k)
          if (!pass(info.type_id)) return false;
        return true;
      } else {
        Array items;
        if (count > 0) {
          // A count read from the data never reserves more than the rest of the
          // input could hold (every element takes at least one bit).
          std::uint64_t cap =
              std::min<std::uint64_t>({static_cast<std::uint64_t>(count), kMaxReserve, reader_.bits_remaining()});
          items.reserve(cap);
          for (std::int64_t k = 0; k < count; ++k) {
            // Each element is appended before it is decoded. A failure leaves a partial element,
            // but the whole array is then discarded.
            items.emplace_back();
            if (!decode_as<true>(info.type_id, items.back(), picks)) return false;
          }
        }
        out = Value::array(std::move(items));
        return true;
      }
    }

    case TypeKind::Bitarray: {
      std::int64_t length = 0;
      if (!read_count(info.bounds, length)) return false;
      if (length < 0) {
        error_ = negative_length(length, reader_.used());
        return false;
      }
      if constexpr (!Keep) {
        // Versioned bit arrays are whole bytes, (length + 7) / 8 of them, so 9 bits take 2 bytes.
        if (versioned_) return reader_.skip_aligned((static_cast<std::uint64_t>(length) + 7) / 8, error_);
        // skip_bits and read_bits_into stop at 128 bits, so bit arrays of 128 bits or more use
        // read_long_bits even when skipping. This also moves the reader the same way on truncation
        // as the kept path.
        if (length < 128) return reader_.skip_bits(static_cast<std::uint32_t>(length), error_);
        Bytes unused;
        return read_long_bits(static_cast<std::uint64_t>(length), unused);
      } else {
        Array pair;
        pair.reserve(2);
        // The result is [length, bits]; for example, five bits 10110 come out as [5, 22].
        pair.push_back(Value::integer(length));
        if (versioned_) {
          Bytes bytes;
          if (!reader_.read_aligned_into((static_cast<std::uint64_t>(length) + 7) / 8, bytes, error_)) return false;
          pair.push_back(Value::bytes(std::move(bytes)));
        } else if (length < 128) {
          UInt128 bits = 0;
          if (!reader_.read_bits_into(static_cast<std::uint32_t>(length), bits, error_)) return false;
          pair.push_back(Value::integer(static_cast<Int128>(bits)));
        } else {
          // Older builds store bit sets of up to 255 bits in their init data.
          // From 128 bits on the set no longer fits a signed Int (a full
          // 128-bit set would read as -1), so it comes out as Bytes holding the
          // same big-endian number, most significant byte first.
          Bytes bytes;
          if (!read_long_bits(static_cast<std::uint64_t>(length), bytes)) return false;
          pair.push_back(Value::bytes(std::move(bytes)));
        }
        out = Value::array(std::move(pair));
        return true;
      }
    }

    case TypeKind::Blob: {
      std::int64_t length = 0;
      if (!read_count(info.bounds, length)) return false;
      if (length < 0) {
        // Aligning first makes the reported position the byte an aligned read would have started
        // from.
        reader_.align();
        error_ = negative_length(length, reader_.used());
        return false;
      }
      if constexpr (!Keep) return reader_.skip_aligned(static_cast<std::uint64_t>(length), error_);
      Bytes bytes;
      if (!reader_.read_aligned_into(static_cast<std::uint64_t>(length), bytes, error_)) return false;
      out = Value::bytes(std::move(bytes));
      return true;
    }

    case TypeKind::Bool: {
      std::uint64_t v = 0;
      // A bool is one bit when bit-packed and one whole byte when versioned; any nonzero value is
      // true.
      if (!reader_.read_small(versioned_ ? 8 : 1, v, error_)) return false;
      if constexpr (Keep) out = Value::boolean(v != 0);
      return true;
    }

    case TypeKind::Choice: {
      std::int64_t tag = 0;
      if (!read_count(info.bounds, tag)) return false;
      // The tag is truncated to 32 bits before it is matched against alternative tags; the first
      // matching alternative is used.
      const auto wanted = static_cast<std::uint32_t>(tag);
      for (const auto& alt : info.choices) {
        if (alt.tag != wanted) continue;
        if constexpr (!Keep) return pass(alt.type_id);
        // A chosen alternative comes out as a one-member struct named after the alternative.
        Struct members(1);
        members[0].name = alt.name;
        if (!decode(alt.type_id, members[0].value)) return false;
        out = Value::structure(std::move(members));
        return true;
      }
      if (!versioned_) {
        error_ = ReplayError::corrupt("unknown choice tag");
        return false;
      }
      // Versioned data may hold an alternative the table lacks. Its value is skipped and shows as
      // an empty struct.
      if (!skip_instance()) return false;
      if constexpr (Keep) out = Value::structure({});
      return true;
    }

    case TypeKind::Fourcc: {
      if constexpr (!Keep) {
        if (versioned_) return reader_.skip_aligned(4, error_);
        return reader_.skip_bits(32, error_);
      }
      Bytes bytes;
      if (versioned_) {
        if (!reader_.read_aligned_into(4, bytes, error_)) return false;
      } else {
        std::uint64_t v = 0;
        if (!reader_.read_small(32, v, error_)) return false;
        // The 32 bits come big-endian, so 0x01020304 becomes the bytes 01 02 03 04.
        bytes = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v)};
      }
      out = Value::bytes(std::move(bytes));
      return true;
    }

    case TypeKind::Null:
      if constexpr (Keep) out = Value::null();
      return true;

    case TypeKind::Optional: {
      std::uint64_t present = 0;
      // The presence flag is one bit or one byte; zero means absent and yields null. A present
      // value is decoded with the same picks.
      if (!reader_.read_small(versioned_ ? 8 : 1, present, error_)) return false;
      if (present == 0) {
        if constexpr (Keep) out = Value::null();
        return true;
      }
      return decode_as<Keep>(info.type_id, out, picks);
    }

    case TypeKind::Real32:
    case TypeKind::Real64: {
      std::uint64_t n = info.kind == TypeKind::Real32 ? 4 : 8;
      if constexpr (!Keep) {
        if (versioned_) return reader_.skip_aligned(n, error_);
        // Byte by byte, as an unaligned read fails.
        std::uint64_t unused = 0;
        for (std::uint64_t i = 0; i < n; ++i)
          if (!reader_.read_small(8, unused, error_)) return false;
        return true;
      }
      Bytes bytes;
      if (versioned_) {
        if (!reader_.read_aligned_into(n, bytes, error_)) return false;
      } else {
        auto r = reader_.read_unaligned_bytes(n);
        if (!r) {
          error_ = std::move(r.error());
          return false;
        }
        bytes = std::move(*r);
      }
      // In both encodings, the bytes are the IEEE value, most significant byte first.
      out = Value::real(n == 4 ? be_float(bytes) : be_double(bytes));
      return true;
    }

    case TypeKind::Struct: {
      if constexpr (!Keep) {
        if (!versioned_) {
          const std::int64_t width = fixed_width(type_id);
          // The single step is taken only when the data holds the whole width. Otherwise members
          // are passed one by one, so the failure lands where decoding would fail.
          if (width >= 0 && static_cast<std::uint64_t>(width) <= reader_.bits_remaining()) {
            reader_.advance_bits(static_cast<std::uint64_t>(width));
            return true;
          }
        }
        Struct unused;
        return decode_members<false>(info, unused, {});
      } else {
        Struct members;
        // A __parent field merges members by name: such a struct is built whole.
        if (!picks.empty() &&
            std::any_of(info.fields.begin(), info.fields.end(), [](const StructField& f) { return f.name == "__parent"; }))
          picks = {};
        if (!decode_members<true>(info, members, picks)) return false;
        out = Value::structure(std::move(members));
        return true;
      }
    }
  }
  // Reached only for a kind value outside those handled above.
  error_ = ReplayError::corrupt("unknown type kind");
  return false;
}

// Bit-packed structs hold every field in table order. Versioned structs hold a count, then tagged
// members in any order, and members with unknown tags are skipped. With picks, picked members are
// appended in data order and the rest are passed over.
template <bool Keep>
bool Decoder::decode_members(const TypeInfo& info, Struct& members, Picks picks) {
  const std::size_t field_count = info.fields.size();
  // Only the outermost struct gets the caller's extra room.
  const std::size_t room = std::exchange(struct_room_, 0);
  // One member: built whole, built in part, or read past.
  auto member = [&](const StructField& field) {
    if constexpr (!Keep) {
      return pass(field.type_id);
    } else {
      if (picks.empty()) return decode_struct_member(field, field_count, members);
      auto pick = std::find_if(picks.begin(), picks.end(), [&](const Pick& p) { return p.name == field.name; });
      if (pick == picks.end()) return pass(field.type_id);
      members.push_back(Member{field.name, Value()});
      return decode_as<true>(field.type_id, members.back().value, pick->inner);
    }
  };
  if (!versioned_) {
    // Reserves room for all fields, or for all picks, plus the caller's extra room.
    if constexpr (Keep) members.reserve((picks.empty() ? field_count : picks.size()) + room);
    for (const auto& field : info.fields)
      if (!member(field)) return false;
    return true;
  }
  std::int64_t count = 0;
  if (!read_vint(count)) return false;
  // Never reserves more than the count read, so a count that claims many members still reserves no
  // more than the table or picks allow.
  if constexpr (Keep)
    members.reserve(std::min<std::size_t>(picks.empty() ? field_count : picks.size(),
                                          count > 0 ? static_cast<std::size_t>(count) : 0) +
                    room);
  for (std::int64_t k = 0; k < count; ++k) {
    std::int64_t tag = 0;
    if (!read_vint(tag)) return false;
    // The tag is narrowed to 32 bits and read as signed, so a vint of -1 matches a field tag of
    // -1.
    const auto wanted = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag));
    const StructField* field = nullptr;
    for (const auto& f : info.fields) {
      if (f.tag == wanted) {
        field = &f;
        break;
      }
    }
    if (field) {
      if (!member(*field)) return false;
    } else if (!skip_instance()) {
      return false;
    }
  }
  return true;
}

// Reads n bits into a right-aligned, big-endian byte string; it is called for bit arrays of 128
// bits or more. When fewer bits remain, the reader is moved to the end, as skip_bits does, and the
// truncation error reports the full data size.
bool Decoder::read_long_bits(std::uint64_t n, Bytes& out) {
  if (n > reader_.bits_remaining()) {
    error_ = ReplayError::truncated("read_bits(" + std::to_string(n) + ") at used=" + std::to_string(reader_.data().size()));
    // This skip takes exactly the bytes left, so it succeeds and leaves error_ as set above.
    reader_.skip_aligned(reader_.data().size() - reader_.used(), error_);
    return false;
  }
  // Big-endian assembly: the first bits read are the most significant, so the
  // number's low end is the last chunk read. Gather the chunks into a bit
  // string, then pack it right-aligned into bytes.
  std::vector<std::uint8_t> bits;
  bits.reserve(n);
  ReplayError ignored;
  std::uint64_t left = n;
  while (left > 0) {
    // One chunk per byte, split where the byte ends, as a single wide read
    // would take them.
    std::uint32_t in_byte = static_cast<std::uint32_t>((8 - reader_.bits_consumed() % 8) % 8);
    std::uint32_t k = in_byte ? in_byte : 8;
    if (k > left) k = static_cast<std::uint32_t>(left);
    std::uint64_t chunk = 0;
    // This read cannot fail, because the bit count was checked above.
    reader_.read_small(k, chunk, ignored);
    for (std::uint32_t b = k; b-- > 0;) bits.push_back(static_cast<std::uint8_t>((chunk >> b) & 1));
    left -= k;
  }
  // Packing example: for n = 130 there are 17 bytes with pad 6. Bit 0 lands in byte 0 under mask
  // 0x02, and the last bit is the low bit of byte 16.
  out.assign((n + 7) / 8, 0);
  std::uint64_t pad = out.size() * 8 - n;
  for (std::uint64_t i = 0; i < n; ++i)
    if (bits[i]) out[(pad + i) / 8] |= static_cast<std::uint8_t>(0x80u >> ((pad + i) % 8));
  return true;
}

// A __parent member is folded into the struct rather than kept as a member. If a struct parent is
// the only field, it replaces all members. Otherwise its members overwrite same-named members
// already decoded, and the rest are appended. A parent that is not a struct stays a member named
// __parent.
bool Decoder::decode_struct_member(const StructField& field, std::size_t field_count, Struct& members) {
  Value v;
  if (!decode(field.type_id, v)) return false;
  if (field.name != "__parent") {
    members.push_back(Member{field.name, std::move(v)});
    return true;
  }
  if (v.is_struct()) {
    if (field_count == 1) {
      members = std::move(v.as_struct());
      return true;
    }
    for (auto& pm : v.as_struct()) {
      auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == pm.name; });
      if (it != members.end())
        it->value = std::move(pm.value);
      else
        members.push_back(std::move(pm));
    }
    return true;
  }
  if (field_count == 1) {
    members.clear();
    members.push_back(Member{"__parent", std::move(v)});
    return true;
  }
  members.push_back(Member{"__parent", std::move(v)});
  return true;
}

// Skips one tagged value. Nesting comes from the data, so the walk keeps its
// own stack instead of recursing: how deep untrusted bytes go costs heap, not
// the thread's stack.
bool Decoder::skip_instance() {
  struct Pending {
    std::uint64_t values;  // still to skip at this level
    bool struct_members;   // each value is preceded by a member tag
  };
  std::vector<Pending> stack;
  // The walk starts with the one value asked for; each stack level counts the values still to
  // skip.
  stack.push_back({1, false});
  while (!stack.empty()) {
    // top is used only before any push below, because push_back can reallocate the stack and
    // invalidate the reference.
    Pending& top = stack.back();
    if (top.values == 0) {
      stack.pop_back();
      continue;
    }
    --top.values;
    // Struct members are prefixed by their member tag, which is read and ignored.
    if (top.struct_members) {
      std::int64_t member_tag = 0;
      if (!read_vint(member_tag)) return false;
    }
    std::uint64_t tag = 0;
    if (!reader_.read_small(8, tag, error_)) return false;
    std::int64_t n = 0;
    switch (tag) {
      case 0:  // array
        if (!read_vint(n)) return false;
        // Negative counts are treated as empty.
        if (n > 0) stack.push_back({static_cast<std::uint64_t>(n), false});
        break;
      case 1:  // bit array
        if (!read_vint(n)) return false;
        if (n < 0) {
          error_ = negative_length(n, reader_.used());
          return false;
        }
        if (!reader_.skip_aligned((static_cast<std::uint64_t>(n) + 7) / 8, error_)) return false;
        break;
      case 2:  // blob
        if (!read_vint(n)) return false;
        if (n < 0) {
          reader_.align();
          error_ = negative_length(n, reader_.used());
          return false;
        }
        if (!reader_.skip_aligned(static_cast<std::uint64_t>(n), error_)) return false;
        break;
      case 3:  // choice
        if (!read_vint(n)) return false;
        // A choice holds its alternative tag and then exactly one value.
        stack.push_back({1, false});
        break;
      case 4: {  // optional
        std::uint64_t present = 0;
        if (!reader_.read_small(8, present, error_)) return false;
        if (present != 0) stack.push_back({1, false});
        break;
      }
      case 5:  // struct
        if (!read_vint(n)) return false;
        if (n > 0) stack.push_back({static_cast<std::uint64_t>(n), true});
        break;
      // Tags 6 to 9 match kVersionedTag. A bool takes one byte, a fourcc or real32 takes four, a
      // real64 takes eight, and an int is a vint.
      case 6:
        if (!reader_.skip_aligned(1, error_)) return false;
        break;
      case 7:
        if (!reader_.skip_aligned(4, error_)) return false;
        break;
      case 8:
        if (!reader_.skip_aligned(8, error_)) return false;
        break;
      case 9:
        if (!read_vint(n)) return false;
        break;
      default:
        error_ = ReplayError::corrupt("unknown skip tag " + std::to_string(tag));
        return false;
    }
  }
  return true;
}

}  // namespace quarn_replay
