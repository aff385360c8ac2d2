/*
 * Tests Decoder on two kinds of stream: versioned streams, where each value carries a type tag and
 * integers are variable-length, and bit-packed streams, read straight from the type table. A
 * replaced global operator new records the largest allocation while g_track is set, so a test can
 * check that counts read from the data do not decide how much memory is reserved. Cases cover
 * scalars, arrays, blobs, bitarrays, choices, skipping unknown struct members, parent merging,
 * error prefixes and successive instances. They also cover member picks, which must fail exactly
 * as a full decode does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "quarn_replay/decoder.h"
#include "test_support.h"

using namespace quarn_replay;
using namespace quarn_test;

// Replacing the global allocator trips GCC's new/delete pairing heuristic.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation while `g_track` is set: shows what a length
// read from the data makes the decoder reserve.
namespace {
// Set only around the decode being measured; allocations outside that window are ignored.
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Keeps the maximum with a compare-exchange loop: a failed exchange reloads prev, and the loop
// ends once prev is at least n.
void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load();
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  // A zero-byte request still gets its own allocation, and a failed malloc throws bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Frees what the malloc-based operator new returned; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Both helpers build a fresh decoder over the data and decode a single instance of the given type
// id.
std::expected<Value, ReplayError> versioned(std::vector<TypeInfo> table, std::vector<std::uint8_t> data, std::uint32_t id) {
  return Decoder::new_versioned(std::move(data), std::move(table)).instance(id);
}
std::expected<Value, ReplayError> packed(std::vector<TypeInfo> table, std::vector<std::uint8_t> data, std::uint32_t id) {
  return Decoder::new_bit_packed(std::move(data), std::move(table)).instance(id);
}

// Builds a struct value from its members, keeping their order.
Value S(std::vector<Member> m) { return Value::structure(std::move(m)); }

}  // namespace

TEST(Decoder, VersionedIntegersAndTags) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    long long value;
  };
  // A versioned integer is tag 9, then a vint whose lowest bit is the sign and whose other bits
  // are the magnitude; a set top bit in a byte means more bytes follow. 0x80 0x01 gives 0 + (1 <<
  // 7) = 128, halved to 64; 0x03 is magnitude 1 with the sign set, so -1.
  for (const auto& c : std::vector<Case>{{{9, 0x7E}, 63}, {{9, 0x02}, 1}, {{9, 0x03}, -1}, {{9, 0x80, 0x01}, 64}, {{9, 0x00}, 0}}) {
    auto v = versioned({ti::integer(0, 7)}, c.bytes, 0);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, I(c.value));
  }
  // Tag 5 where the integer expects tag 9 is corrupt data, not a truncation.
  auto wrong = versioned({ti::integer(0, 7)}, {5, 0x7E}, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ReplayError::Kind::CorruptProtocolData);
  EXPECT_EQ(wrong.error().text(), "(typeid 0) unexpected type tag");
  EXPECT_EQ(wrong.error().display(), "corrupted protocol data: (typeid 0) unexpected type tag");
}

TEST(Decoder, VintLongerThanNineBytes) {
  // Ten continued bytes exceed the vint limit, while nine continued bytes with nothing after them
  // are a truncation.
  std::vector<std::uint8_t> nine(9, 0xFF);
  std::vector<std::uint8_t> ten = {9};
  ten.insert(ten.end(), nine.begin(), nine.end());
  ten.push_back(0x01);
  auto too_large = versioned({ti::integer(0, 7)}, ten, 0);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "(typeid 0) vint too large");

  std::vector<std::uint8_t> cut = {9};
  cut.insert(cut.end(), nine.begin(), nine.end());
  auto truncated = versioned({ti::integer(0, 7)}, cut, 0);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ReplayError::Kind::TruncatedProtocolData);

  // Nine bytes ending the value: the largest magnitude below 2^62.
  std::vector<std::uint8_t> max = {9};
  // 0xFE leaves six magnitude bits with the sign clear, the seven 0xFF bytes add 49 bits, and 0x7F
  // ends with 7 more: 62 ones in all.
  max.push_back(0xFE);
  max.insert(max.end(), 7, 0xFF);
  max.push_back(0x7F);
  auto v = versioned({ti::integer(0, 7)}, max, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_int(), (Int128(1) << 62) - 1);
}

TEST(Decoder, BitPackedScalars) {
  // Integers read their bit count and add the offset: 3 in 8 bits with offset -128 gives -125.
  std::vector<TypeInfo> table = {ti::integer(0, 0), ti::integer(-128, 8), ti::integer(16, 0), ti::boolean(),
                                 ti::optional(1), ti::fourcc(), ti::real32(), ti::real64(), ti::null()};
  EXPECT_EQ(*packed(table, {}, 0), I(0));
  EXPECT_EQ(*packed(table, {}, 2), I(16));  // no bits: just the offset
  EXPECT_EQ(*packed(table, BitWriter().bits(3, 8).take(), 1), I(-125));
  EXPECT_EQ(*packed(table, BitWriter().bits(1, 1).take(), 3), Value::boolean(true));
  // A clear presence bit gives null and reads nothing more.
  EXPECT_EQ(*packed(table, BitWriter().bits(0, 1).take(), 4), Value::null());
  // A set presence bit is followed by the 8-bit integer of type 1: 200 - 128 = 72.
  EXPECT_EQ(*packed(table, BitWriter().bits(1, 1).bits(200, 8).take(), 4), I(72));
  EXPECT_EQ(*packed(table, {}, 8), Value::null());

  // A four-character code at an odd bit position.
  auto fourcc = packed({ti::integer(0, 3), ti::fourcc(), ti::structure({{"a", 0, 0}, {"b", 1, 1}})},
                       BitWriter().bits(5, 3).bits(0x48726F73, 32).take(), 2);
  ASSERT_TRUE(fourcc) << fourcc.error().display();
  EXPECT_EQ(*fourcc, S({{"a", I(5)}, {"b", Value::bytes("Hros")}}));

  // Reals are read as IEEE bit patterns of the type's width.
  auto f32 = packed(table, BitWriter().bits(0x3FC00000, 32).take(), 6);
  EXPECT_EQ(*f32, Value::real(1.5));
  auto f64 = packed(table, BitWriter().bits(0x3FB999999999999AULL, 64).take(), 7);
  EXPECT_EQ(*f64, Value::real(0.1));
}

TEST(Decoder, VersionedFourccIsByteAligned) {
  // Tag 7 is followed directly by the four bytes, with no length.
  auto v = versioned({ti::fourcc()}, {7, 'S', 't', 'o', 'r'}, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::bytes("Stor"));
}

TEST(Decoder, ArraysAndCounts) {
  // Bit-packed count 0; versioned count -3: both empty.
  EXPECT_EQ(*packed({ti::integer(0, 8), ti::array(0, 4, 0)}, BitWriter().bits(0, 4).take(), 1), Value::array({}));
  // Versioned arrays are tag 0, a vint count, then each element with its own tag; a negative count
  // here is read as empty, unlike the negative blob lengths refused below.
  EXPECT_EQ(*versioned({ti::integer(0, 8), ti::array(0, 4, 0)}, BitWriter().byte(0).vint(-3).take(), 1), Value::array({}));
  // Bit-packed arrays are a 4-bit count, then the elements back to back.
  auto two = packed({ti::integer(0, 8), ti::array(0, 4, 0)}, BitWriter().bits(2, 4).bits(7, 8).bits(9, 8).take(), 1);
  EXPECT_EQ(*two, Value::array({I(7), I(9)}));
  auto vtwo = versioned({ti::integer(0, 8), ti::array(0, 4, 0)}, BitWriter().byte(0).vint(2).byte(9).vint(7).byte(9).vint(-9).take(), 1);
  EXPECT_EQ(*vtwo, Value::array({I(7), I(-9)}));
}

TEST(Decoder, CountsFromTheDataDoNotDriveAllocation) {
  // A versioned array claiming 2^61 elements over a few bytes of data.
  std::vector<std::uint8_t> data = BitWriter().byte(0).vint(std::int64_t(1) << 61).byte(9).vint(1).take();
  // Only the decode between these two stores is measured.
  g_largest = 0;
  g_track = true;
  auto v = versioned({ti::integer(0, 8), ti::array(0, 4, 0)}, data, 1);
  g_track = false;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ReplayError::Kind::TruncatedProtocolData);
  // Staying under 4096 bytes shows the array grows with the elements actually read, instead of
  // reserving 2^61 entries.
  EXPECT_LT(g_largest.load(), 4096u);

  // A bit-packed count of 2^20 over 3 bytes.
  g_largest = 0;
  g_track = true;
  // A 21-bit count takes 3 bytes, leaving no bits for any element.
  auto p = packed({ti::integer(0, 1), ti::array(0, 21, 0)}, BitWriter().bits(1 << 20, 21).take(), 1);
  g_track = false;
  ASSERT_FALSE(p);
  EXPECT_LT(g_largest.load(), 4096u);
}

TEST(Decoder, BlobsAndBitarrays) {
  // Versioned blobs are tag 2 with a vint length; bit-packed blobs are an 8-bit length followed by
  // whole bytes.
  EXPECT_EQ(*versioned({ti::blob(0, 8)}, BitWriter().byte(2).vint(3).raw({'a', 'b', 'c'}).take(), 0), Value::bytes("abc"));
  EXPECT_EQ(*packed({ti::blob(0, 8)}, BitWriter().bits(2, 8).raw({'h', 'i'}).take(), 0), Value::bytes("hi"));
  // A bit-packed bitarray yields its length and its bits as an integer. The versioned form, tag 1,
  // yields the bit count and (12 + 7) / 8 = 2 raw bytes.
  EXPECT_EQ(*packed({ti::bitarray(0, 8)}, BitWriter().bits(5, 8).bits(0b10110, 5).take(), 0),
            Value::array({I(5), I(0b10110)}));
  EXPECT_EQ(*versioned({ti::bitarray(0, 8)}, BitWriter().byte(1).vint(12).raw({0xAB, 0x0C}).take(), 0),
            Value::array({I(12), Value::bytes(Bytes{0xAB, 0x0C})}));

  // Negative lengths are refused, not read as empty.
  for (auto& r : {versioned({ti::bitarray(0, 8)}, BitWriter().byte(1).vint(-3).take(), 0),
                  versioned({ti::blob(0, 8)}, BitWriter().byte(2).vint(-3).take(), 0),
                  packed({ti::blob(-10, 4)}, BitWriter().bits(2, 4).take(), 0),
                  packed({ti::bitarray(-10, 4)}, BitWriter().bits(2, 4).take(), 0)}) {
    // In the bit-packed cases, offset -10 plus the 2 read gives a length of -8.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ReplayError::Kind::TruncatedProtocolData) << r.error().display();
  }
  // A length beyond the remaining bytes fails as a truncation.
  auto oversized = versioned({ti::blob(0, 8)}, BitWriter().byte(2).vint(100).raw({1, 2}).take(), 0);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().kind(), ReplayError::Kind::TruncatedProtocolData);
}

TEST(Decoder, LongBitPackedBitarraysKeepEveryBit) {
  // Older builds keep 255-bit sets in the init data: they come out as the
  // same big-endian number in bytes.
  // From a byte boundary a wide read takes whole bytes, most significant
  // first, and the last 2 bits lowest: the number is 0x8081...8F * 4 + 1.
  BitWriter w;
  // The length is 130 bits: 16 whole bytes, then 2 more bits.
  w.bits(130, 8);
  for (int k = 0; k < 16; ++k) w.bits(0x80 + k, 8);
  w.bits(0b01, 2);
  auto v = packed({ti::bitarray(0, 8)}, w.take(), 0);
  ASSERT_TRUE(v) << v.error().display();
  const auto& pair = v->as_array();
  EXPECT_EQ(pair[0], I(130));
  // The value takes (130 + 7) / 8 = 17 bytes. Each input byte is shifted up 2 bits, with its top 2
  // bits carried into the byte before, so expected[0] is 0x80 >> 6 = 2 and the final 0b01 fills
  // the lowest bits.
  Bytes expected(17, 0);
  unsigned carry = 0;
  for (int k = 0; k < 16; ++k) {
    unsigned b = 0x80 + k;
    expected[k] = static_cast<std::uint8_t>(carry | (b >> 6));
    carry = (b << 2) & 0xFF;
  }
  expected[16] = static_cast<std::uint8_t>(carry | 0b01);
  EXPECT_EQ(pair[1], Value::bytes(expected)) << pair[1].debug();

  // A claimed 200 bits with only 16 available fails.
  auto cut = packed({ti::bitarray(0, 8)}, BitWriter().bits(200, 8).bits(0, 16).take(), 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ReplayError::Kind::TruncatedProtocolData);
}

TEST(Decoder, BitPackedBitarraysNeverChangeSign) {
  // Around the width of Int: a set that fits the signed integer stays an Int;
  // from 128 bits on it is the big-endian number in (n + 7) / 8 bytes, so a
  // full set never turns into a negative number.
  constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128{0} >> 1);
  auto bytes = [](std::uint8_t first, std::size_t rest_count, std::uint8_t rest) {
    Bytes b(rest_count + 1, rest);
    b[0] = first;
    return b;
  };
  struct Case {
    unsigned length;
    bool all_ones;  // otherwise only the most significant bit is set
    Value expected;
  };
  // 127 bits fit the signed integer: all ones is its maximum, and top bit only is 2^126. From 128
  // bits on the value is bytes, so 128 ones stay sixteen 0xFF bytes instead of -1. For 129 bits,
  // top bit only is 0x80 and zeros shifted up one bit: 0x01 followed by sixteen zero bytes.
  const std::vector<Case> cases = {
      {127, true, Value::integer(kInt128Max)},
      {127, false, Value::integer(Int128{1} << 126)},
      {128, true, Value::bytes(bytes(0xFF, 15, 0xFF))},
      {128, false, Value::bytes(bytes(0x80, 15, 0x00))},
      {129, true, Value::bytes(bytes(0x01, 16, 0xFF))},
      {129, false, Value::bytes(bytes(0x01, 16, 0x00))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.all_ones ? " bits all ones" : " bits, top bit only"));
    // The length fills one byte, so the set starts on a byte boundary: whole
    // bytes first, most significant first, then the remaining low bits.
    BitWriter w;
    w.bits(c.length, 8);
    // Top-bit-only writes 0x80 in the first whole byte and zeros after it; the trailing r bits are
    // zero as well.
    for (unsigned k = 0; k < c.length / 8; ++k) w.bits(c.all_ones ? 0xFF : (k == 0 ? 0x80 : 0x00), 8);
    if (unsigned r = c.length % 8) w.bits(c.all_ones ? (1u << r) - 1 : 0, r);
    auto v = packed({ti::bitarray(0, 8)}, w.take(), 0);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_EQ(v->as_array().size(), 2u);
    EXPECT_EQ(v->as_array()[0], I(c.length));
    EXPECT_EQ(v->as_array()[1], c.expected) << v->as_array()[1].debug();
  }
}

TEST(Decoder, ChoiceAlternatives) {
  // A bit-packed choice reads a 2-bit tag that picks the alternative, and the result is a struct
  // holding just that member.
  std::vector<TypeInfo> table = {ti::integer(0, 8), ti::choice(0, 2, {{0, "m_a", 0}, {1, "m_b", 0}})};
  EXPECT_EQ(*packed(table, BitWriter().bits(1, 2).bits(42, 8).take(), 1), S({{"m_b", I(42)}}));
  // Tag 3 matches no alternative, so the decode fails.
  auto unknown = packed(table, BitWriter().bits(3, 2).take(), 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "(typeid 1) unknown choice tag");

  // Versioned: an unknown alternative skips its value; decoding goes on.
  std::vector<TypeInfo> vt = {ti::integer(0, 8), ti::choice(0, 2, {{0, "m_a", 0}}),
                              ti::structure({{"m_c", 1, 0}, {"m_d", 0, 1}})};
  // A struct of 2 members. m_c's choice holds alternative 7, which the table lacks, and its blob
  // value is read past, so m_c comes out as an empty struct and m_d still decodes as 5.
  auto v = versioned(vt, BitWriter().byte(5).vint(2).vint(0).byte(3).vint(7).byte(2).vint(2).raw({1, 2}).vint(1).byte(9).vint(5).take(), 2);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, S({{"m_c", S({})}, {"m_d", I(5)}}));
}

TEST(Decoder, VersionedStructsSkipWhatTheTableLacks) {
  // Member tags are the third field and may be negative: m_x has 3 and m_y has -2.
  std::vector<TypeInfo> table = {ti::integer(0, 8), ti::structure({{"m_x", 0, 3}, {"m_y", 0, -2}})};
  // Members in stream order: y, an unknown tag 9 holding a nested struct and
  // an array, then x, then y again.
  BitWriter w;
  w.byte(5).vint(4);
  w.vint(-2).byte(9).vint(1);
  w.vint(9).byte(5).vint(2).vint(0).byte(0).vint(2).byte(6).byte(1).byte(7).raw({1, 2, 3, 4}).vint(1).byte(4).byte(1).byte(8).raw({0, 0, 0, 0, 0, 0, 0, 0});
  w.vint(3).byte(9).vint(2);
  w.vint(-2).byte(9).vint(3);
  auto v = versioned(table, w.take(), 1);
  ASSERT_TRUE(v) << v.error().display();
  // Members come out in stream order with repeats kept, and the unknown tag leaves nothing in the
  // result.
  EXPECT_EQ(*v, S({{"m_y", I(1)}, {"m_x", I(2)}, {"m_y", I(3)}}));

  // Tag 11 in an unknown member's value cannot be skipped, so the decode fails.
  auto bad_skip = versioned(table, BitWriter().byte(5).vint(1).vint(9).byte(11).take(), 1);
  ASSERT_FALSE(bad_skip);
  EXPECT_EQ(bad_skip.error().text(), "(typeid 1) unknown skip tag 11");
}

TEST(Decoder, SkippingDeepNestingUsesNoRecursion) {
  // 200,000 nested optionals inside an unknown member: far deeper than a
  // thread's stack would allow if each level were a call.
  BitWriter w;
  w.byte(5).vint(2).vint(9);
  // Each level is tag 4 with a present byte, and the innermost level holds an integer 0.
  for (int k = 0; k < 200000; ++k) w.byte(4).byte(1);
  w.byte(9).vint(0);
  w.vint(3).byte(9).vint(4);
  auto v = versioned({ti::integer(0, 8), ti::structure({{"m_x", 0, 3}})}, w.take(), 1);
  ASSERT_TRUE(v) << v.error().display();
  // The whole unknown member is read past, and m_x after it still decodes.
  EXPECT_EQ(*v, S({{"m_x", I(4)}}));
}

TEST(Decoder, ParentMembers) {
  std::vector<TypeInfo> table = {
      ti::integer(0, 8),
      ti::structure({{"m_a", 0, 0}, {"m_m", 0, 1}}),  // the parent
      ti::structure({{"__parent", 1, 0}}),
      ti::structure({{"__parent", 1, 0}, {"m_m", 0, 1}}),
      ti::structure({{"m_m", 0, 0}, {"__parent", 1, 1}}),
      ti::structure({{"__parent", 0, 0}}),
      ti::structure({{"__parent", 0, 0}, {"m_z", 0, 1}}),
  };
  // Three 8-bit integers, 1, 2 and 3, consumed in the order of the table's members.
  auto bytes = [] { return BitWriter().bits(1, 8).bits(2, 8).bits(3, 8).take(); };
  // A __parent member whose type is a struct is replaced by that struct's members.
  EXPECT_EQ(*packed(table, bytes(), 2), S({{"m_a", I(1)}, {"m_m", I(2)}}));
  // A member after the parent is appended even when its name repeats.
  EXPECT_EQ(*packed(table, bytes(), 3), S({{"m_a", I(1)}, {"m_m", I(2)}, {"m_m", I(3)}}));
  // When the parent comes after m_m, the parent's m_m overwrites that member in place: m_m becomes
  // 3, and m_a follows it.
  EXPECT_EQ(*packed(table, bytes(), 4), S({{"m_m", I(3)}, {"m_a", I(2)}}));
  // A __parent whose type is not a struct stays an ordinary member.
  EXPECT_EQ(*packed(table, bytes(), 5), S({{"__parent", I(1)}}));
  EXPECT_EQ(*packed(table, bytes(), 6), S({{"__parent", I(1)}, {"m_z", I(2)}}));
}

TEST(Decoder, ErrorsCarryOnePrefixPerLevel) {
  std::vector<TypeInfo> table = {ti::integer(0, 8), ti::structure({{"m_a", 0, 0}, {"m_b", 5, 1}}),
                                 ti::structure({{"m_s", 1, 0}})};
  // An id outside the table gets no prefix at the top level.
  auto invalid = packed(table, {}, 3);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid typeid 3");
  auto nested_invalid = packed(table, BitWriter().bits(1, 8).take(), 2);
  ASSERT_FALSE(nested_invalid);
  // Each enclosing type adds its own (typeid N) prefix, outermost first: type 2 holds type 1,
  // whose m_b names id 5.
  EXPECT_EQ(nested_invalid.error().text(), "(typeid 2) (typeid 1) invalid typeid 5");

  auto truncated = packed(table, {}, 2);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ReplayError::Kind::TruncatedProtocolData);
  // With no data the innermost read fails, and its message carries all three prefixes.
  EXPECT_EQ(truncated.error().text(), "(typeid 2) (typeid 1) (typeid 0) read_bits(8) at used=0");
}

TEST(Decoder, SuccessiveInstancesContinue) {
  // The decoder keeps its position across instance calls, so the third call finds no bits left.
  auto d = Decoder::new_bit_packed(BitWriter().bits(3, 8).bits(4, 8).take(), std::vector<TypeInfo>{ti::integer(0, 8)});
  EXPECT_EQ(*d.instance(0), I(3));
  EXPECT_EQ(*d.instance(0), I(4));
  EXPECT_FALSE(d.instance(0));
}

TEST(Decoder, PickedMembersOnlyAndTheSameFailures) {
  // Members left out are read past; every shorter copy of the data fails
  // just as the whole decode does, at the same place with the same text.
  struct Case {
    const char* name;
    bool versioned;
    std::vector<TypeInfo> table;
    std::vector<std::uint8_t> data;
    std::uint32_t type_id;
    std::vector<Pick> picks;
    Value expected;
  };
  // Picks name the members to keep. A non-empty list applies nested picks to that member's value,
  // and an empty list keeps the whole value.
  static const Pick kBody[] = {{"m_name", {}}, {"m_y", {}}};
  static const Pick kInner[] = {{"m_b", {}}};
  const std::vector<TypeInfo> packed_table = {
      ti::integer(0, 5),                                                       // 0
      ti::boolean(),                                                           // 1
      ti::structure({{"m_a", 0, 0}, {"m_b", 1, 1}}),                           // 2: six bits each
      ti::array(0, 4, 2),                                                      // 3
      ti::blob(0, 3),                                                          // 4
      ti::optional(0),                                                         // 5
      ti::array(0, 3, 4),                                                      // 6
      ti::fourcc(),                                                            // 7
      ti::structure({{"m_x", 0, 0}, {"m_list", 3, 1}, {"m_name", 4, 2}, {"m_opt", 5, 3},
                     {"m_names", 6, 4}, {"m_code", 7, 5}, {"m_y", 0, 6}}),     // 8
      ti::structure({{"m_head", 1, 0}, {"m_body", 8, 1}, {"m_tail", 0, 2}}),   // 9
  };
  // Walk of type 9: m_head 1; m_x 17; m_list with count 3 and three 6-bit structs; m_name with
  // length 2 and 'hi' on a byte boundary; m_opt present with 9; m_names with count 2, holding 'a'
  // and an empty blob; m_code; m_y 21; m_tail 30.
  const auto packed_data = BitWriter()
                               .bits(1, 1)
                               .bits(17, 5)
                               .bits(3, 4).bits(1, 5).bits(1, 1).bits(2, 5).bits(0, 1).bits(3, 5).bits(1, 1)
                               .bits(2, 3).raw({'h', 'i'})
                               .bits(1, 1).bits(9, 5)
                               .bits(2, 3).bits(1, 3).raw({'a'}).bits(0, 3).align()  // an empty blob still aligns
                               .bits(0x48726F73, 32)
                               .bits(21, 5)
                               .bits(30, 5)
                               .take();

  // Versioned: a list of structs with members the picks leave out, one of
  // them repeated by the stream and one the table lacks.
  const std::vector<TypeInfo> versioned_table = {
      ti::integer(0, 8),                                                        // 0
      ti::blob(0, 8),                                                           // 1
      ti::structure({{"m_a", 0, 0}, {"m_b", 1, 1}, {"m_c", 0, 2}}),             // 2
      ti::array(0, 8, 2),                                                       // 3
  };
  // Each entry is a 5-member struct: m_a, m_b, an unknown tag 7, m_c as -a, and m_b again.
  auto entry = [](BitWriter& w, std::int64_t a, const std::vector<std::uint8_t>& b) {
    w.byte(5).vint(5);
    w.vint(0).byte(9).vint(a);
    w.vint(1).byte(2).vint(static_cast<std::int64_t>(b.size())).raw(b);
    w.vint(7).byte(9).vint(99);  // no such member: skipped
    w.vint(2).byte(9).vint(-a);
    w.vint(1).byte(2).vint(1).raw({'z'});
  };
  BitWriter vw;
  // An array of two entries.
  vw.byte(0).vint(2);
  entry(vw, 4, {'o', 'n', 'e'});
  entry(vw, 6, {'t', 'w', 'o'});
  const auto versioned_data = vw.take();

  std::vector<Case> cases = {
      {"bit-packed", false, packed_table, packed_data, 9,
       {{"m_body", kBody}, {"m_tail", {}}},
       S({{"m_body", S({{"m_name", Value::bytes("hi")}, {"m_y", I(21)}})}, {"m_tail", I(30)}})},
      {"versioned", true, versioned_table, versioned_data, 3, {{"m_b", {}}},
       Value::array({S({{"m_b", Value::bytes("one")}, {"m_b", Value::bytes("z")}}),
                     S({{"m_b", Value::bytes("two")}, {"m_b", Value::bytes("z")}})})},
      {"nested picks through an optional and an array", false,
       {ti::integer(0, 5), ti::boolean(), ti::structure({{"m_a", 0, 0}, {"m_b", 1, 1}}), ti::array(0, 4, 2),
        ti::optional(3), ti::structure({{"m_list", 4, 0}, {"m_end", 0, 1}})},
       BitWriter().bits(1, 1).bits(2, 4).bits(7, 5).bits(1, 1).bits(8, 5).bits(0, 1).bits(11, 5).take(), 5,
       {{"m_list", kInner}},
       S({{"m_list", Value::array({S({{"m_b", Value::boolean(true)}}), S({{"m_b", Value::boolean(false)}})})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = [&](std::vector<std::uint8_t> data) {
      // Each call builds a fresh decoder, since instance advances the position.
      return c.versioned ? Decoder::new_versioned(std::move(data), c.table) : Decoder::new_bit_packed(std::move(data), c.table);
    };
    auto full = decoder(c.data).instance(c.type_id);
    ASSERT_TRUE(full) << full.error().display();
    auto picked = decoder(c.data).instance(c.type_id, c.picks);
    ASSERT_TRUE(picked) << picked.error().display();
    EXPECT_EQ(*picked, c.expected);
    // Every prefix of the data, from empty up to one byte short, must succeed or fail alike with
    // and without picks, and when it fails, both decodes must give the same error display.
    for (std::size_t n = 0; n < c.data.size(); ++n) {
      std::vector<std::uint8_t> cut(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n));
      auto whole = decoder(cut).instance(c.type_id);
      auto part = decoder(cut).instance(c.type_id, c.picks);
      ASSERT_EQ(whole.has_value(), part.has_value()) << "first " << n << " bytes";
      if (!whole) {
        EXPECT_EQ(part.error().display(), whole.error().display()) << "first " << n << " bytes";
      }
    }
  }
}
