/*
 * Unit tests that pin the exact text forms of replay values and errors. They cover JSON output for
 * structs with duplicate keys, 128-bit integers, floats including non-finite ones, byte strings
 * and nested values. They also check the debug notation of every variant and the display text of
 * each error kind, including typeid prefixes stacked onto one error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn_replay/error.h"
#include "quarn_replay/value.h"

using namespace quarn_replay;

namespace {
// Shorthand so each expectation compares serialized text directly.
std::string json(const Value& v) { return v.to_json_string(); }
}  // namespace

TEST(ValueJson, StructsKeepFirstPositionAndLastValue) {
  // Key "a" appears twice. The output keeps its first position, before "b", but takes the later
  // value 3, so the object ends up with two members.
  Value v = Value::structure({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"a", Value::integer(3)}});
  EXPECT_EQ(json(v), R"({"a":3,"b":2})");
  JsonValue j = v.to_json();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.as_object().size(), 2u);
  // The number is kept as its literal text, so it is compared as the string "3".
  EXPECT_EQ(j.find("a")->number_text(), "3");
}

TEST(ValueJson, IntegersStayExact) {
  // 2^100 does not fit in 64 bits. The expected digits show that the full 128-bit value is printed
  // exactly, not as a rounded double.
  EXPECT_EQ(json(Value::integer(Int128(1) << 100)), "1267650600228229401496703205376");
  // Setting only bit 127 of an unsigned value and casting it gives the most negative Int128,
  // -2^127.
  EXPECT_EQ(json(Value::integer(static_cast<Int128>(UInt128(1) << 127))), "-170141183460469231731687303715884105728");
  EXPECT_EQ(json(Value::integer(0)), "0");
  EXPECT_EQ(json(Value::integer(-42)), "-42");
}

TEST(ValueJson, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep ".0" so they read back as floats. Other values use the shortest text that
  // round-trips, with exponents written with no plus sign or leading zeros, as in 1e300 and
  // 1.5e-7.
  for (const auto& c : std::vector<Case>{{1.0, "1.0"}, {0.1, "0.1"}, {1e300, "1e300"}, {-2.5, "-2.5"}, {1.5e-7, "1.5e-7"}})
    EXPECT_EQ(json(Value::real(c.value)), c.text) << c.value;
  // JSON has no NaN or infinity, so all three non-finite values serialize as null.
  EXPECT_EQ(json(Value::real(std::nan(""))), "null");
  EXPECT_EQ(json(Value::real(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json(Value::real(-std::numeric_limits<double>::infinity())), "null");
}

TEST(ValueJson, BytesReadAsLatin1) {
  // Each byte becomes the code point of the same value. 0xFF becomes U+00FF, which is C3 BF in
  // UTF-8, and the zero byte stays a real NUL inside the string value.
  EXPECT_EQ(Value::bytes(Bytes{0xFF, 0x00}).to_json().as_string(), "\xC3\xBF" + std::string(1, '\0'));
  EXPECT_EQ(json(Value::bytes(Bytes{0xFF, 0x00})), "\"\xC3\xBF\\u0000\"");
  EXPECT_EQ(json(Value::bytes(Bytes{0x41, 0xE9})), "\"A\xC3\xA9\"");
  // A quote, a backslash and a newline each get their standard JSON escape.
  EXPECT_EQ(json(Value::bytes("q\"\\\n")), R"("q\"\\\n")");
}

TEST(ValueJson, NestedValues) {
  Value v = Value::structure({{"m_list", Value::array({Value::null(), Value::boolean(true), Value::integer(5)})},
                              {"m_s", Value::structure({})}});
  EXPECT_EQ(json(v), R"({"m_list":[null,true,5],"m_s":{}})");
}

TEST(ValueDebug, NotationOfEachVariant) {
  Value v = Value::structure({{"m_a", Value::integer(-1)},
                              {"q\"", Value::array({Value::null(), Value::boolean(false), Value::real(1.0)})},
                              {"b", Value::bytes(Bytes{65, 0})}});
  // Struct fields print as (name, value) pairs with quoted, escaped names. Bytes print as a
  // decimal list rather than as text.
  EXPECT_EQ(v.debug(), R"(Struct([("m_a", Int(-1)), ("q\"", Array([Null, Bool(false), Float(1.0)])), ("b", Bytes([65, 0]))]))");
}

TEST(ReplayErrorText, DisplayForms) {
  struct Case {
    ReplayError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ReplayError::corrupt("x"), "corrupted protocol data: x"},
      {ReplayError::truncated("y"), "truncated protocol data: y"},
      {ReplayError::unsupported_build(29405), "unsupported base build 29405: no embedded protocol covers it"},
      {ReplayError::mpq(MpqError::invalid_archive("bad magic")), "MPQ: invalid MPQ archive: bad magic"},
      {ReplayError::missing_section("replay.details"), "replay section replay.details is missing"},
      {ReplayError::invalid_version("no embedded protocol"), "invalid version data: no embedded protocol"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  ReplayError e = ReplayError::truncated("read_bits(8) at used=3");
  e.add_typeid_prefix(7);
  e.add_typeid_prefix(12);
  EXPECT_EQ(e.kind(), ReplayError::Kind::TruncatedProtocolData);
  // Each prefix is put in front of the current text, so the one added last (12) reads first. The
  // kind is unchanged.
  EXPECT_EQ(e.text(), "(typeid 12) (typeid 7) read_bits(8) at used=3");
}
