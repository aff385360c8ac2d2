/*
 * Tests the json module. parse keeps member order, repeated keys and number text exactly as
 * written, reports errors with line and column, and stops at a nesting limit. write escapes
 * strings and formats floats. RecordReader maps an object, or optionally an array, onto struct
 * members under required, optional and defaulted rules.
 */
#include "json/json.h"

#include <gtest/gtest.h>

namespace tj = tarvex::json;

TEST(JsonParse, KeepsMemberOrderRepeatedKeysAndExactNumbers) {
  // The middle number exceeds 64 bits, so only its text can be kept; 2.50 keeps its trailing zero.
  auto v = tj::parse(R"({"b":1,"a":18446744073709551616123,"b":2.50})");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].key, "b");
  EXPECT_EQ(obj[1].value().number_text(), "18446744073709551616123");
  EXPECT_EQ(obj[2].value().number_text(), "2.50");
  EXPECT_EQ(tj::write(*v), R"({"b":1,"a":18446744073709551616123,"b":2.50})");
}

TEST(JsonParse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1\n,tru]", "expected ident at line 2 column 5"},
  };
  // Columns point at the failing character: in "1 x" the x is column 3, and on the second line
  // ",tru]" the ] at column 5 is where the ident breaks off; empty input reports column 0.
  for (const auto& c : cases) {
    auto v = tj::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
}

// 127 nested arrays parse and 128 do not, so the limit admits 127 levels.
TEST(JsonParse, DepthLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(tj::parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto v = tj::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonWrite, EscapesAndFloats) {
  tj::Value o = tj::Value::object();
  o.add("s", std::string("a\"b\\c\n\x01é"));
  o.add("f", 1.0);
  o.add("g", 0.1);
  o.add("h", 1e20);
  o.add("n", std::numeric_limits<double>::infinity());
  o.add("u", std::uint64_t{18446744073709551615ULL});
  EXPECT_EQ(tj::write(o), "{\"s\":\"a\\\"b\\\\c\\n\\u0001é\",\"f\":1.0,\"g\":0.1,\"h\":1e20,\"n\":null,"
                          "\"u\":18446744073709551615}");
}

struct Rec {
  std::string id;
  std::optional<std::uint32_t> len;
  bool flag = false;
};

TEST(JsonRecordReader, RulesAndTexts) {
  tj::RecordReader<Rec> reader("Rec");
  reader.required("id", &Rec::id).optional("len", &Rec::len).defaulted("flag", &Rec::flag, true);
  // Array form reads elements in declaration order: id, len, flag. A shorter array such as ["x",7]
  // leaves flag at its default, but an empty one lacks the required id.
  reader.allow_array_form();

  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"id":"x","extra":[1]})", nullptr},
      {R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 15"},
      {R"({"len":3})", "missing field `id` at line 1 column 9"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id":"x","len":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"id":"x","len":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"id":"x","len":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"(["x",7])", nullptr},
      {R"([])", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"(["x",7,true,1])", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto v = tj::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = reader.read(*v);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->id, "x");
      // flag is absent from both passing inputs, so true here comes from the default.
      EXPECT_TRUE(r->flag);
    }
  }
}
