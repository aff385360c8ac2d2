/*
 * Paths come from the TARVEX_REPLAY_DIR macro, and a file or directory that cannot be opened gives
 * an empty buffer or list rather than an error. BitWriter keeps its last byte open for packing:
 * bits fills it, while byte, raw and vint always start on a fresh byte boundary. The ti
 * constructors fill TypeInfo in its member order: kind, bounds, type id, choices, fields. Unused
 * members are left empty.
 */
#pragma once
// Helpers shared by the package's tests: data files, bit writers that produce
// what the readers expect, and small type tables.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarn_replay/protocol.h"
#include "quarn_replay/value.h"

namespace quarn_test {

inline std::filesystem::path replay_dir() { return TARVEX_REPLAY_DIR; }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shared replays, sorted by name.
inline std::vector<std::filesystem::path> shared_replays() {
  // The error code absorbs a missing directory, so the result is just an empty list and the
  // parameterised suite gets no instances.
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(replay_dir(), ec))
    if (e.path().extension() == ".StormReplay") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes bits the way the big-endian reader takes them: each byte is filled
// from its least significant bit upward, the value's high bits first.
class BitWriter {
 public:
  // Writes the n low bits of v, high bits first. For example, bits(5, 3) on a fresh writer opens a
  // byte and stores 5 in its low three bits, and a following bits(1, 1) sets bit 3, giving 13.
  BitWriter& bits(quarn_replay::UInt128 v, unsigned n) {
    while (n > 0) {
      if (filled_ == 8) {
        bytes_.push_back(0);
        filled_ = 0;
      }
      // k is the number of bits still needed that fit in the current byte.
      unsigned k = n < 8 - filled_ ? n : 8 - filled_;
      // Takes the top k of the n remaining bits and places them just above the bits already filled
      // in the byte.
      auto chunk = static_cast<std::uint8_t>((v >> (n - k)) & ((1u << k) - 1));
      bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (chunk << filled_));
      filled_ += k;
      n -= k;
    }
    return *this;
  }
  // Writes nothing: marking the byte full makes the next bits call open a new byte, so any unused
  // high bits stay zero.
  BitWriter& align() {
    filled_ = 8;
    return *this;
  }
  // filled_ stays at 8 after the push, so later bits calls also start on a new byte.
  BitWriter& byte(std::uint8_t b) {
    align();
    bytes_.push_back(b);
    return *this;
  }
  BitWriter& raw(const std::vector<std::uint8_t>& b) {
    align();
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A versioned variable-length integer.
  BitWriter& vint(std::int64_t v) {
    // The magnitude is computed unsigned so that INT64_MIN negates without overflow.
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // The first byte holds the sign in bit 0, six magnitude bits above it and a continuation flag
    // in bit 7. Each later byte carries seven more bits, low group first. For example, -1 becomes
    // the single byte 3, and 100 becomes 200 then 1.
    std::uint8_t first = static_cast<std::uint8_t>(((mag & 0x3F) << 1) | (v < 0 ? 1 : 0));
    mag >>= 6;
    if (mag) first |= 0x80;
    byte(first);
    while (mag) {
      std::uint8_t b = mag & 0x7F;
      mag >>= 7;
      if (mag) b |= 0x80;
      byte(b);
    }
    return *this;
  }
  // Hands over the buffer by move.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  // Starting at 8 means the first bits call opens a byte rather than writing into a missing one.
  unsigned filled_ = 8;
};

// Type table entries.
namespace ti {
using namespace quarn_replay;
// offset and bits fill the bounds pair, and the element type id stays 0 except for array.
inline TypeInfo integer(std::int64_t offset, std::uint32_t bits) { return {TypeKind::Int, {offset, bits}, 0, {}, {}}; }
inline TypeInfo array(std::int64_t offset, std::uint32_t bits, std::uint32_t elem) { return {TypeKind::Array, {offset, bits}, elem, {}, {}}; }
inline TypeInfo bitarray(std::int64_t offset, std::uint32_t bits) { return {TypeKind::Bitarray, {offset, bits}, 0, {}, {}}; }
inline TypeInfo blob(std::int64_t offset, std::uint32_t bits) { return {TypeKind::Blob, {offset, bits}, 0, {}, {}}; }
inline TypeInfo boolean() { return {TypeKind::Bool, {}, 0, {}, {}}; }
inline TypeInfo choice(std::int64_t offset, std::uint32_t bits, std::vector<ChoiceField> alts) { return {TypeKind::Choice, {offset, bits}, 0, std::move(alts), {}}; }
inline TypeInfo fourcc() { return {TypeKind::Fourcc, {}, 0, {}, {}}; }
inline TypeInfo null() { return {TypeKind::Null, {}, 0, {}, {}}; }
inline TypeInfo optional(std::uint32_t inner) { return {TypeKind::Optional, {}, inner, {}, {}}; }
inline TypeInfo real32() { return {TypeKind::Real32, {}, 0, {}, {}}; }
inline TypeInfo real64() { return {TypeKind::Real64, {}, 0, {}, {}}; }
inline TypeInfo structure(std::vector<StructField> fields) { return {TypeKind::Struct, {}, 0, {}, std::move(fields)}; }
}  // namespace ti

// A short name for Value::integer.
inline quarn_replay::Value I(long long v) { return quarn_replay::Value::integer(v); }

}  // namespace quarn_test
