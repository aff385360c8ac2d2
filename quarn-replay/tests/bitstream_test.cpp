/*
 * Tests BitReader in both bit orders. The cases show how bits of successive bytes combine into one
 * value, the 128-bit width limit, and byte-aligned and unaligned byte reads. They also show that
 * failed reads report an error without moving the position.
 */
#include <gtest/gtest.h>

#include "quarn_replay/bitstream.h"

using namespace quarn_replay;

TEST(BitReader, BigEndianPutsFirstBitsHigh) {
  // Each byte is consumed from its low bits up, even in big-endian mode: 0xAB gives 0xB first, and
  // its remaining 0xA then sits above 0xD, the low nibble of 0xCD.
  BitReader r({0xAB, 0xCD}, true);
  EXPECT_EQ(*r.read_bits(4), 0xBu);
  EXPECT_EQ(*r.read_bits(8), 0xADu);
  EXPECT_EQ(r.bits_consumed(), 12u);

  // 3 bits, then 8: the top 5 bits of the first byte high, the low 3 bits of
  // the second byte low.
  BitReader s({0b10110101, 0b00000110}, true);
  EXPECT_EQ(*s.read_bits(3), 0b101u);
  EXPECT_EQ(*s.read_bits(8), (0b10110u << 3) | 0b110u);
}

TEST(BitReader, LittleEndianPutsFirstBitsLow) {
  BitReader r({0x01, 0x02, 0x03, 0x04}, false);
  // The first byte lands lowest in the result.
  EXPECT_EQ(*r.read_bits(32), 0x04030201u);
  EXPECT_TRUE(r.done());
}

TEST(BitReader, WidthLimitsAndEnds) {
  BitReader empty({}, true);
  // A zero-width read succeeds on empty data and returns 0.
  EXPECT_EQ(*empty.read_bits(0), 0u);
  EXPECT_TRUE(empty.done());

  std::vector<std::uint8_t> sixteen(16, 0xFF);
  sixteen[15] = 0x7F;
  BitReader wide(sixteen, true);
  auto too_many = wide.read_bits(129);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), ReplayError::Kind::CorruptProtocolData);
  EXPECT_EQ(too_many.error().text(), "read_bits(129) too large");
  // A refused width consumes nothing, so the full 128-bit read after it still starts at bit 0.
  EXPECT_EQ(wide.bits_consumed(), 0u);
  auto all = wide.read_bits(128);
  ASSERT_TRUE(all);
  // The last byte read is the lowest: 0x7F at the bottom.
  EXPECT_EQ(static_cast<std::uint8_t>(*all), 0x7Fu);
  EXPECT_EQ(static_cast<std::uint64_t>(*all >> 120), 0xFFu);

  BitReader ten(std::vector<std::uint8_t>(10, 0), true);
  ASSERT_TRUE(ten.read_aligned_bytes(10));
  auto past = ten.read_bits(8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), ReplayError::Kind::TruncatedProtocolData);
  // Error texts quote the byte position as used.
  EXPECT_EQ(past.error().text(), "read_bits(8) at used=10");
}

TEST(BitReader, AlignedBytesDropThePartialByte) {
  BitReader r({0xFF, 1, 2, 3}, true);
  ASSERT_TRUE(r.read_bits(3));
  // Aligning drops the 5 bits left in the first byte, so the position moves to bit 8 even for a
  // zero-byte read.
  auto none = r.read_aligned_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(r.bits_consumed(), 8u);

  auto too_many = r.read_aligned_bytes(4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "read_aligned_bytes(4) at used=1");
  // The failed read leaves the position in place, so the three bytes after it can still be read.
  EXPECT_EQ(r.used(), 1u);
  EXPECT_EQ(*r.read_aligned_bytes(3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(r.done());

  BitReader huge({1}, true);
  // A count near 2^64 must fail instead of wrapping around.
  EXPECT_FALSE(huge.read_aligned_bytes(~std::uint64_t(0)));
}

TEST(BitReader, UnalignedBytesReadAtAnyBitPosition) {
  BitReader r({0xF0, 0x0F}, true);
  ASSERT_TRUE(r.read_bits(4));
  // 8 bits from bit 4: high nibble of byte 0 above the low nibble of byte 1.
  EXPECT_EQ(*r.read_unaligned_bytes(1), (std::vector<std::uint8_t>{0xFF}));
  // Only 4 bits remain, too few for another byte.
  EXPECT_FALSE(r.read_unaligned_bytes(1));
}
