#pragma once
// Bit reader for the game's bit-packed serialization. Within a byte bits are
// consumed from the least significant upward; the mode decides whether the
// first bits read land in the high (big-endian) or low (little-endian) end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quarn_replay/error.h"
#include "quarn_replay/value.h"

namespace quarn_replay {

class BitReader {
 public:
  BitReader() = default;
  BitReader(std::vector<std::uint8_t> data, bool big_endian) : data_(std::move(data)), big_endian_(big_endian) {}

  // At most 128 bits.
  std::expected<UInt128, ReplayError> read_bits(std::uint32_t n);
  // Drops the rest of a partly read byte first, even when the read then fails.
  std::expected<Bytes, ReplayError> read_aligned_bytes(std::uint64_t n);
  std::expected<Bytes, ReplayError> read_unaligned_bytes(std::uint64_t n);

  // Drops the unread bits of the current byte.
  void align() { next_bits_ = 0; }
  bool done() const { return next_bits_ == 0 && used_ >= data_.size(); }
  std::uint64_t bits_consumed() const { return std::uint64_t(used_) * 8 - next_bits_; }
  // Bits not yet consumed (the rest of the current byte and all later bytes).
  std::uint64_t bits_remaining() const { return std::uint64_t(data_.size() - used_) * 8 + next_bits_; }
  std::size_t used() const { return used_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

  // Fast paths used by the decoder; same semantics as above, no allocation.
  bool read_bits_into(std::uint32_t n, UInt128& out, ReplayError& error);
  bool read_small(std::uint32_t n, std::uint64_t& out, ReplayError& error);  // n <= 64
  bool read_aligned_into(std::uint64_t n, Bytes& out, ReplayError& error);
  bool skip_aligned(std::uint64_t n, ReplayError& error);
  // As read_bits_into, keeping nothing.
  bool skip_bits(std::uint32_t n, ReplayError& error);
  // Moves past n bits; n must not exceed bits_remaining().
  void advance_bits(std::uint64_t n);

 private:
  // The bit loop shared by the 64- and 128-bit reads.
  template <class T>
  bool read_bits_loop(std::uint32_t n, T& out, ReplayError& error);
  std::vector<std::uint8_t> data_;
  std::size_t used_ = 0;
  std::uint32_t next_ = 0;
  std::uint32_t next_bits_ = 0;
  bool big_endian_ = true;
};

}  // namespace quarn_replay
