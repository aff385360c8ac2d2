/*
 * Implements BitReader, a cursor over a byte vector that reads values bit by bit or as whole
 * aligned bytes. used_ counts the bytes taken from data_. next_ and next_bits_ hold the unread
 * bits of the last byte taken, consumed from its low end. Aligned reads and skips drop those
 * pending bits, so mixed bit and byte reads share one cursor. Failures fill a ReplayError
 * out-parameter and return false; the read_* wrappers at the end turn that into std::expected.
 */
#include "quarn_replay/bitstream.h"

#include <string>

namespace quarn_replay {

namespace {

ReplayError too_large(std::uint32_t n) { return ReplayError::corrupt("read_bits(" + std::to_string(n) + ") too large"); }

ReplayError bits_truncated(std::uint32_t n, std::size_t used) {
  return ReplayError::truncated("read_bits(" + std::to_string(n) + ") at used=" + std::to_string(used));
}

ReplayError aligned_truncated(std::uint64_t n, std::size_t used) {
  return ReplayError::truncated("read_aligned_bytes(" + std::to_string(n) + ") at used=" + std::to_string(used));
}

}  // namespace

// Bits come from the low end of each byte. With big_endian_ set, earlier chunks become the high
// bits; otherwise they become the low bits. Reading 12 bits from 0xAB,0xCD gives 0xABD big-endian
// (0xAB, then 0xD) and 0xDAB otherwise, leaving 0xC with four bits pending. On truncation, out is
// untouched, but bytes already taken stay consumed.
template <class T>
bool BitReader::read_bits_loop(std::uint32_t n, T& out, ReplayError& error) {
  T result = 0;
  std::uint32_t got = 0;
  while (got < n) {
    if (next_bits_ == 0) {
      if (used_ >= data_.size()) {
        error = bits_truncated(n, used_);
        return false;
      }
      next_ = data_[used_++];
      next_bits_ = 8;
    }
    // At most 8 bits at a time, so the shifts below stay inside T.
    std::uint32_t k = n - got < next_bits_ ? n - got : next_bits_;
    T chunk = next_ & ((1u << k) - 1);
    next_ >>= k;
    next_bits_ -= k;
    if (big_endian_)
      result = (result << k) | chunk;
    else
      result |= chunk << got;
    got += k;
  }
  out = result;
  return true;
}

// Meant for n up to 64, the width of out.
bool BitReader::read_small(std::uint32_t n, std::uint64_t& out, ReplayError& error) {
  // Whole bytes from a byte boundary are the common case in versioned data.
  if (next_bits_ == 0 && n == 8 && used_ < data_.size()) {
    out = data_[used_++];
    return true;
  }
  return read_bits_loop(n, out, error);
}

bool BitReader::read_bits_into(std::uint32_t n, UInt128& out, ReplayError& error) {
  if (n > 128) {
    error = too_large(n);
    return false;
  }
  if (n <= 64) {
    std::uint64_t v = 0;
    if (!read_small(n, v, error)) return false;
    out = v;
    return true;
  }
  return read_bits_loop(n, out, error);
}

// Pending bits are dropped before the bounds check, so even a failed call leaves the reader
// byte-aligned. Comparing n against the remaining size, rather than computing used_ + n, keeps a
// huge n from wrapping.
bool BitReader::read_aligned_into(std::uint64_t n, Bytes& out, ReplayError& error) {
  next_bits_ = 0;
  if (n > data_.size() - used_) {
    error = aligned_truncated(n, used_);
    return false;
  }
  out.assign(data_.begin() + static_cast<std::ptrdiff_t>(used_), data_.begin() + static_cast<std::ptrdiff_t>(used_ + n));
  used_ += n;
  return true;
}

bool BitReader::skip_aligned(std::uint64_t n, ReplayError& error) {
  next_bits_ = 0;
  if (n > data_.size() - used_) {
    error = aligned_truncated(n, used_);
    return false;
  }
  used_ += n;
  return true;
}

bool BitReader::skip_bits(std::uint32_t n, ReplayError& error) {
  if (n > 128) {
    error = too_large(n);
    return false;
  }
  if (n > bits_remaining()) {
    // Where a read would have stopped: every byte taken.
    used_ = data_.size();
    next_bits_ = 0;
    error = bits_truncated(n, used_);
    return false;
  }
  advance_bits(n);
  return true;
}

// Precondition: n must not exceed bits_remaining(), since no bounds are checked here. Example:
// with 3 bits pending and n = 13, 10 bits remain after the pending ones. One whole byte is
// skipped, then the next byte is loaded shifted right by 2, leaving 6 bits pending.
void BitReader::advance_bits(std::uint64_t n) {
  if (n <= next_bits_) {
    next_ >>= n;
    next_bits_ -= static_cast<std::uint32_t>(n);
    return;
  }
  n -= next_bits_;
  used_ += static_cast<std::size_t>(n / 8);
  const auto rest = static_cast<std::uint32_t>(n % 8);
  if (rest == 0) {
    next_bits_ = 0;
    return;
  }
  next_ = static_cast<std::uint32_t>(data_[used_++]) >> rest;
  next_bits_ = 8 - rest;
}

// These wrappers give the out-parameter reads an std::expected interface; the error moves into the
// result.
std::expected<UInt128, ReplayError> BitReader::read_bits(std::uint32_t n) {
  UInt128 v = 0;
  ReplayError e;
  if (!read_bits_into(n, v, e)) return std::unexpected(std::move(e));
  return v;
}

std::expected<Bytes, ReplayError> BitReader::read_aligned_bytes(std::uint64_t n) {
  Bytes out;
  ReplayError e;
  if (!read_aligned_into(n, out, e)) return std::unexpected(std::move(e));
  return out;
}

// Each byte goes through read_small. At a byte boundary it takes the fast path; elsewhere it
// stitches bits across two bytes. A failure part way discards the bytes gathered so far.
std::expected<Bytes, ReplayError> BitReader::read_unaligned_bytes(std::uint64_t n) {
  Bytes out;
  ReplayError e;
  // Never reserve more than the data could still give.
  out.reserve(n < data_.size() - used_ + 1 ? n : data_.size() - used_ + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t b = 0;
    if (!read_small(8, b, e)) return std::unexpected(std::move(e));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

}  // namespace quarn_replay
