/*
 * Tests parse_protocol_document, which reads a JSON protocol document into a ProtocolData record.
 * The tests check both the parsed values and the exact error text, including its line and column.
 * The helper doc wraps a type table in a full document that already has every required top-level
 * key, so each case changes only the part under test. error_of asserts that parsing fails and
 * returns the message, and at_end_of builds the expected position suffix from where a snippet sits
 * in the text. Messages are compared whole, so any change in wording or in the reported column
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include "quarn_replay/protocol.h"

using namespace quarn_replay;

namespace {

// A complete document around the given type table and tail.
std::string doc(const std::string& typeinfos, const std::string& tail = "", const std::string& tracker = "[]") {
  // The tracker argument replaces the tracker_event_types value, and tail goes just before the
  // closing brace, so a tail that starts with a comma adds extra top-level keys. The fixed type
  // ids need not fall inside the table: doc("") parses with an empty one.
  return R"({"build":29406,"typeinfos":[)" + typeinfos +
         R"(],"replay_header_typeid":17,"game_details_typeid":39,"replay_initdata_typeid":67,)"
         R"("game_eventid_typeid":0,"message_eventid_typeid":1,"tracker_eventid_typeid":2,)"
         R"("svaruint32_typeid":7,"replay_userid_typeid":8,"game_event_types":[[5,76,"NNet.Game.SUserFinishedLoadingSyncEvent"]],)"
         R"("message_event_types":[],"tracker_event_types":)" +
         tracker + tail + "}";
}

// If parsing unexpectedly succeeds, this records a failure and returns an empty string, so the
// caller's comparison also fails instead of calling error() on a value.
std::string error_of(const std::string& text) {
  auto r = parse_protocol_document(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

// "at line 1 column C" where C is the 1-based column of `needle`'s last byte.
std::string at_end_of(const std::string& text, const std::string& needle) {
  // Only the first occurrence is used, so each needle must be unique in the text. Every doc result
  // is a single line, which is why the line is always 1.
  auto pos = text.find(needle);
  EXPECT_NE(pos, std::string::npos) << needle;
  // find gives a 0-based start, and adding the length gives the 1-based column of the last byte: a
  // needle of length 2 found at position 3 covers columns 4 and 5, and 3 + 2 = 5.
  return " at line 1 column " + std::to_string(pos + needle.size());
}

TypeInfo first_type(const std::string& text) {
  auto r = parse_protocol_document(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // A default TypeInfo comes back on failure or an empty table, so the comparison fails rather
  // than indexing out of range.
  return r && !r->typeinfos.empty() ? r->typeinfos[0] : TypeInfo{};
}

}  // namespace

TEST(ProtocolDocument, ReadsEveryKindAndMember) {
  auto p = parse_protocol_document(doc(
      R"({"t":"int","d":[0,7]},{"t":"choice","d":[[0,2],[{"tag":0,"name":"m_uint6","typeid":3},{"tag":1,"name":"m_uint14","typeid":4}]]},)"
      R"({"t":"struct","d":[{"name":"m_userId","typeid":2,"tag":-1}]},{"t":"blob","d":[0,8]},{"t":"bool"},{"t":"fourcc"},)"
      R"({"t":"array","d":[[16,0],10]},{"t":"optional","d":14},{"t":"bitarray","d":[-2147483648,32]},{"t":"null"},)"
      R"({"t":"real32"},{"t":"real64"},{"t":"struct","d":[]})",
      "", R"([[0,10,"NNet.Replay.Tracker.SPlayerStatsEvent"],[1,11,"esc\"aped\u00e9"]])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->build, 29406u);
  ASSERT_EQ(p->typeinfos.size(), 13u);
  // TypeInfo is compared member-wise in the order kind, bounds, type id, choices, fields.
  EXPECT_EQ(p->typeinfos[0], (TypeInfo{TypeKind::Int, {0, 7}, 0, {}, {}}));
  EXPECT_EQ(p->typeinfos[1].kind, TypeKind::Choice);
  EXPECT_EQ(p->typeinfos[1].choices, (std::vector<ChoiceField>{{0, "m_uint6", 3}, {1, "m_uint14", 4}}));
  EXPECT_EQ(p->typeinfos[2].fields, (std::vector<StructField>{{"m_userId", 2, -1}}));
  // An array's d is [[offset, bits], element type id], giving bounds {16, 0} and type id 10.
  EXPECT_EQ(p->typeinfos[6], (TypeInfo{TypeKind::Array, {16, 0}, 10, {}, {}}));
  // An optional's d is just the inner type id, which lands in the type id member.
  EXPECT_EQ(p->typeinfos[7], (TypeInfo{TypeKind::Optional, {}, 14, {}, {}}));
  // The bitarray offset is the smallest 32-bit signed value, which must survive in the 64-bit
  // offset.
  EXPECT_EQ(p->typeinfos[8].bounds, (OffsetBits{-2147483648LL, 32}));
  EXPECT_EQ(p->typeinfos[12], (TypeInfo{TypeKind::Struct, {}, 0, {}, {}}));
  EXPECT_EQ(p->replay_header_typeid, 17u);
  EXPECT_EQ(p->replay_userid_typeid, 8u);
  EXPECT_EQ(p->game_event_types, (std::vector<EventTypeEntry>{{5, 76, "NNet.Game.SUserFinishedLoadingSyncEvent"}}));
  EXPECT_TRUE(p->message_event_types.empty());
  EXPECT_EQ(p->tracker_event_types[1].name, "esc\"aped\xc3\xa9");
}

// Each spelling must read the same as the plain form. The variations are key order, skipped
// unknown keys with nested content, the kind as a one-key object, the [kind, data] array form,
// white space, and d given as null or left out for kinds without data. Struct fields and choice
// alternatives may be objects in any key order or arrays, in the orders [name, typeid, tag] and
// [tag, name, typeid].
TEST(ProtocolDocument, DescriptorFormsThatReadTheSame) {
  const TypeInfo int7{TypeKind::Int, {0, 7}, 0, {}, {}};
  const TypeInfo boolean{TypeKind::Bool, {}, 0, {}, {}};
  struct Case {
    const char* descriptor;
    TypeInfo expected;
  };
  const std::vector<Case> cases = {
      {R"({"t":"int","d":[0,7]})", int7},
      {R"({"d":[0,7],"t":"int"})", int7},
      {R"({"t":"int","x":{"y":[1,2,{}]},"d":[0,7]})", int7},
      {R"({"t":{"int":null},"d":[0,7]})", int7},
      {R"(["int",[0,7]])", int7},
      {R"( { "t" : "int" , "d" : [ 0 , 7 ] } )", int7},
      {R"({"t":"bool"})", boolean},
      {R"({"t":"bool","d":null})", boolean},
      {R"({"d":null,"t":"bool"})", boolean},
      {R"(["bool",null])", boolean},
      {R"({"t":"int","d":[-9223372036854775808,64]})", TypeInfo{TypeKind::Int, {INT64_MIN, 64}, 0, {}, {}}},
      {R"({"t":"struct","d":[{"tag":-1,"typeid":2,"name":"m_a"},["m_b",3,4]]})",
       TypeInfo{TypeKind::Struct, {}, 0, {}, {{"m_a", 2, -1}, {"m_b", 3, 4}}}},
      {R"({"t":"choice","d":[[0,2],[[0,"m_a",3]]]})", TypeInfo{TypeKind::Choice, {0, 2}, 0, {{0, "m_a", 3}}, {}}},
  };
  // Each descriptor becomes the first entry of a full document, and the failure message names it.
  for (const auto& c : cases) EXPECT_EQ(first_type(doc(c.descriptor)), c.expected) << c.descriptor;
}

// The reported column points to the last byte read when the fault was found. For a missing field
// that is the object's closing brace, for a duplicate it is the end of the second key, and for an
// out-of-range number it is the number's last digit.
TEST(ProtocolDocument, DescriptorFaults) {
  struct Case {
    std::string descriptor;
    std::string detail;
    std::string where;  // the text whose last byte is the reported column
  };
  // The kind list in unknown-variant messages must match this text and order exactly.
  const std::string kinds =
      "`int`, `array`, `bitarray`, `blob`, `bool`, `choice`, `fourcc`, `null`, `optional`, `real32`, `real64`, `struct`";
  const std::vector<Case> cases = {
      {R"({"t":"bool","d":[]})", "invalid type: sequence, expected unit", R"("d":[)"},
      {R"({"t":"int"})", "missing field `d`", R"({"t":"int"})"},
      {R"({"d":[0,7]})", "missing field `t`", R"({"d":[0,7]})"},
      {R"({"t":"Int","d":[0,7]})", "unknown variant `Int`, expected one of " + kinds, R"("Int")"},
      {R"({"t":"int","t":"int","d":[0,7]})", "duplicate field `t`", R"("int","t")"},
      {R"({"t":"int","d":[0,7,1]})", "trailing characters", R"([0,7,1)"},
      {R"({"t":"int","d":[0]})", "invalid length 1, expected a tuple of size 2", R"([0])"},
      {R"({"t":"int","d":[0,-7]})", "invalid value: integer `-7`, expected u32", R"([0,-7)"},
      {R"({"t":"int","d":[0,1.5]})", "invalid type: floating point `1.5`, expected u32", R"([0,1.5)"},
      {R"({"t":"int","d":[0,"7"]})", "invalid type: string \"7\", expected u32", R"([0,"7")"},
      {R"({"t":"int","d":[0,4294967296]})", "invalid value: integer `4294967296`, expected u32", R"(4294967296)"},
      {R"({"t":"choice","d":[[0,2],[{"tag":-1,"name":"m_a","typeid":3}]]})", "invalid value: integer `-1`, expected u32", R"("tag":-1)"},
      {R"({"t":"struct","d":[{"name":"m_a","typeid":3}]})", "missing field `tag`", R"("typeid":3})"},
      {R"({"t":"struct","d":[["m_a",3]]})", "invalid length 2, expected struct StructField with 3 elements", R"(["m_a",3])"},
      {R"({"t":"array","d":[[0,2]]})", "invalid length 1, expected tuple variant TypeInfo::array with 2 elements", R"([[0,2]])"},
      {R"({"t":7})", "invalid type: integer `7`, expected variant identifier", R"("t":7)"},
      {R"({"t":"struct","d":{}})", "invalid type: map, expected a sequence", R"("d":{)"},
  };
  for (const auto& c : cases) {
    // Columns count the prefix doc adds, which is why the expected position is searched in the
    // full text.
    std::string text = doc(c.descriptor);
    EXPECT_EQ(error_of(text), c.detail + at_end_of(text, c.where)) << c.descriptor;
  }
}

TEST(ProtocolDocument, DocumentLevelRules) {
  // Every known key is required; unknown keys are skipped; no key twice.
  std::string without_tracker = doc("");
  // The 25 characters erased are exactly `,"tracker_event_types":[]`, which leaves the document
  // ending in message_event_types' empty list and a brace.
  without_tracker.erase(without_tracker.find(R"(,"tracker_event_types":[])"), 25);
  // A missing field is reported at the document's closing brace; the first "[]}" in this text is
  // that ending.
  EXPECT_EQ(error_of(without_tracker), "missing field `tracker_event_types`" + at_end_of(without_tracker, "[]}"));
  EXPECT_TRUE(parse_protocol_document(doc("", R"(,"comment":{"extra":[1]})")));
  std::string twice = doc("", R"(,"build":1)");
  // The duplicate is reported at the end of the second "build" key, which the needle finds by
  // anchoring on the tracker list just before the tail.
  EXPECT_EQ(error_of(twice), "duplicate field `build`" + at_end_of(twice, R"([],"build")"));

  // An empty type table and white space after the document are fine; a
  // second document is not.
  EXPECT_TRUE(parse_protocol_document(doc("") + "\n"));
  EXPECT_TRUE(parse_protocol_document(doc("") + " \r\n\t"));
  std::string two = doc("") + "\n{}";
  EXPECT_EQ(error_of(two), "trailing characters at line 2 column 1");

  // The record as an array of its thirteen members.
  auto array_form = parse_protocol_document(R"([1,[],0,0,0,0,0,0,0,0,[],[],[[0,1,"x"]]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->tracker_event_types, (std::vector<EventTypeEntry>{{0, 1, "x"}}));
  // The short array is reported at its closing bracket, which is the eighth byte.
  EXPECT_EQ(error_of(R"([1,[],0])"), "invalid length 3, expected struct ProtocolData with 13 elements at line 1 column 8");
  EXPECT_EQ(error_of("\"x\""), "invalid type: string \"x\", expected struct ProtocolData at line 1 column 3");
}

// Line and column follow the byte where reading stopped: column 0 for empty input, and otherwise
// the last byte consumed, such as the "1" at column 10 where a colon was expected.
TEST(ProtocolDocument, SyntaxErrorsGiveTheReadersWords) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"build\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"build\" 1", "expected `:` at line 1 column 10"},
      {"{\"build\":1 \"x\"", "expected `,` or `}` at line 1 column 12"},
      {"{build:1}", "key must be a string at line 1 column 2"},
      {"{\"build\":1,}", "trailing comma at line 1 column 12"},
      {"{\"build\":01}", "invalid number at line 1 column 11"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {"{\n\"x\":\"a\\q\"}", "invalid escape at line 2 column 8"},
      {"{\"build\":1,\"typeinfos\":[{\"t\":\"bool\"},]}", "trailing comma at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}
