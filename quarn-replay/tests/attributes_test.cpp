/*
 * Tests decode_attributes_events on hand-built input. The input is a 9-byte header (a source byte,
 * a namespace and a record count), then 13-byte records (namespace, attribute id, scope byte and
 * four value bytes), all little-endian. The tests check the JSON shape, value reversal and
 * trimming, grouping order, and truncation errors.
 */
#include <gtest/gtest.h>

#include "quarn_replay/attributes.h"

using namespace quarn_replay;

namespace {

void le32(Bytes& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Source 51 and namespace 999 reappear as source and mapNamespace in the expected JSON.
Bytes header(std::uint32_t count = 0) {
  Bytes b = {51};
  le32(b, 999);
  le32(b, count);
  return b;
}

void record(Bytes& b, std::uint32_t attrid, std::uint8_t scope, Bytes value, std::uint32_t ns = 999) {
  le32(b, ns);
  le32(b, attrid);
  b.push_back(scope);
  b.insert(b.end(), value.begin(), value.end());
}

const Value& scopes_of(const Value& v) { return *v.find("scopes"); }

}  // namespace

TEST(Attributes, EmptyAndHeaderOnly) {
  EXPECT_EQ(*decode_attributes_events({}), Value::structure({}));
  auto v = decode_attributes_events(header());
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->to_json_string(), R"({"source":51,"mapNamespace":999,"scopes":{}})");
}

TEST(Attributes, ValuesAreReversedAndTrimmedOfZeros) {
  struct Case {
    Bytes stored;
    Bytes value;
  };
  // Stored bytes are reversed and zeros dropped from both ends, with interior zeros kept: {0x20,
  // 0x6E, 0, 0x48} reverses to {0x48, 0, 0x6E, 0x20} and stays whole, while {0, 0x31, 0, 0} yields
  // just {0x31}.
  const std::vector<Case> cases = {{{0x00, 0x6E, 0x6D, 0x48}, {0x48, 0x6D, 0x6E}},
                                   {{0, 0, 0, 0}, {}},
                                   {{0x31, 0, 0, 0}, {0x31}},
                                   {{0, 0x31, 0, 0}, {0x31}},
                                   {{0x20, 0x6E, 0, 0x48}, {0x48, 0, 0x6E, 0x20}}};
  for (const auto& c : cases) {
    Bytes b = header(1);
    record(b, 3001, 16, c.stored);
    auto v = decode_attributes_events(b);
    ASSERT_TRUE(v) << v.error().display();
    // Scopes and attribute ids are keyed by their decimal text, and each id maps to a list of
    // records.
    const Value* rec = &scopes_of(*v).find("16")->find("3001")->as_array().at(0);
    EXPECT_EQ(*rec->find("value"), Value::bytes(c.value));
    EXPECT_EQ(*rec->find("attrid"), Value::integer(3001));
    EXPECT_EQ(*rec->find("namespace"), Value::integer(999));
  }
  Bytes hmn = header(1);
  record(hmn, 4001, 1, {0x00, 0x6E, 0x6D, 0x48});
  EXPECT_EQ(decode_attributes_events(hmn)->to_json_string(),
            R"({"source":51,"mapNamespace":999,"scopes":{"1":{"4001":[{"namespace":999,"attrid":4001,"value":"Hmn"}]}}})");
}

TEST(Attributes, GroupsInOrderOfFirstAppearanceIgnoringTheCount) {
  Bytes b = header(0);  // the count says nothing; records run to the end
  record(b, 3000, 16, {'a', 0, 0, 0});
  record(b, 3000, 1, {'b', 0, 0, 0});
  record(b, 3000, 16, {'c', 0, 0, 0});
  record(b, 2000, 16, {'d', 0, 0, 0});
  auto v = decode_attributes_events(b);
  ASSERT_TRUE(v) << v.error().display();
  // Scopes, and ids within a scope, appear in the order first seen; a repeated id appends to its
  // existing list.
  const auto& scopes = scopes_of(*v).as_struct();
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].name, "16");
  EXPECT_EQ(scopes[1].name, "1");
  const auto& attrs16 = scopes[0].value.as_struct();
  ASSERT_EQ(attrs16.size(), 2u);
  EXPECT_EQ(attrs16[0].name, "3000");
  EXPECT_EQ(attrs16[1].name, "2000");
  const auto& list = attrs16[0].value.as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].find("value"), Value::bytes("a"));
  EXPECT_EQ(*list[1].find("value"), Value::bytes("c"));
}

TEST(Attributes, ShortDataIsATruncation) {
  Bytes b = header(1);
  record(b, 3000, 16, {'a', 0, 0, 0});
  // The five leftover bytes are fewer than one 13-byte record, so the decode fails instead of
  // ignoring them.
  b.insert(b.end(), {1, 2, 3, 4, 5});
  auto v = decode_attributes_events(b);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ReplayError::Kind::TruncatedProtocolData);

  Bytes short_header = header();
  // This leaves eight bytes, one short of the header.
  short_header.pop_back();
  EXPECT_EQ(decode_attributes_events(short_header).error().kind(), ReplayError::Kind::TruncatedProtocolData);
}
