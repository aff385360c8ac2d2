// Summary rules over hand-made JSON: fingerprint ids and random value, the
// pruned init data, lobby attributes.

#include <gtest/gtest.h>

#include "json/json.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

// Parses test JSON; a failed parse fails the test through EXPECT and yields a default Value, so
// the remaining checks still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Fingerprint, IdsAndRandomValue) {
  struct Case {
    const char* details;
    const char* init_data;
    const char* fingerprint;
  };
  // Each case gives the details JSON, the init data JSON (the text null stands for none) and the
  // expected fingerprint; ids of -4 and 0, a player without a toon, or no player list at all give
  // the empty string.
  const Case cases[] = {
      // 12345677654321987654321
      {R"({"m_playerList":[{"m_toon":{"m_id":7654321}},{"m_toon":{"m_id":1234567}}]})",
       R"({"m_syncLobbyState":{"m_gameDescription":{"m_randomValue":987654321}}})",
       "e97e841a-4d56-5319-85cc-c2de16677e6f"},
      // 1230: no init data, random value 0
      {R"({"m_playerList":[{"m_toon":{"m_id":3}},{"m_toon":{"m_id":1}},{"m_toon":{"m_id":2}}]})", "null",
       "13cb2241-a4c7-c174-976c-9706ae36521d"},
      // the list falls back to m_playerDetails; a toon id of 0 hides the Battle.net id
      {R"({"m_playerList":{},"m_playerDetails":[{"m_toon":{"m_id":0},"m_bnetId":{"m_id":55}},{"m_toon":{"m_id":3}},
           {"m_bnetId":{"m_id":1}},{"m_toon":{"m_id":2}}]})",
       "null", "13cb2241-a4c7-c174-976c-9706ae36521d"},
      // the random value found deeper, depth first
      {R"({"m_playerList":[{"m_toon":{"m_id":7654321}},{"m_toon":{"m_id":1234567}}]})",
       R"({"a":[{"b":1},{"m_randomValue":987654321}],"m_randomValue":"no"})",
       "e97e841a-4d56-5319-85cc-c2de16677e6f"},
      {R"({"m_playerList":[{"m_toon":{"m_id":-4}},{"m_toon":{"m_id":0}},{}]})", "null", ""},
      {R"({})", "null", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_fingerprint(parse(c.details), parse(c.init_data), "x.StormReplay"), c.fingerprint) << c.details;
}

TEST(Fingerprint, DuplicateIdsStay) {
  // Two players with id 5 read "550", the same text as one player with id 55.
  auto one = match_fingerprint(parse(R"({"m_playerList":[{"m_toon":{"m_id":5}}]})"), json::Value(), "x");
  auto two = match_fingerprint(parse(R"({"m_playerList":[{"m_toon":{"m_id":5}},{"m_toon":{"m_id":5}}]})"),
                               json::Value(), "x");
  auto fifty_five = match_fingerprint(parse(R"({"m_playerList":[{"m_toon":{"m_id":55}}]})"), json::Value(), "x");
  // Two players with id 5 match one player with id 55 and differ from one player with id 5, so
  // duplicate players are not merged.
  EXPECT_EQ(two, fifty_five);
  EXPECT_NE(one, two);
}

TEST(RandomValue, DepthFirstFirstHit) {
  // An object's own m_randomValue is taken before its nested members, even though x comes first in
  // member order.
  EXPECT_EQ(find_random_value(parse(R"({"x":{"m_randomValue":2},"m_randomValue":1})")), 1);
  // Among nested members the search follows member order, so x is searched before y.
  EXPECT_EQ(find_random_value(parse(R"({"x":{"m_randomValue":2},"y":{"m_randomValue":3}})")), 2);
  // The non-integral 1.5 is passed over and the search goes on into the inner array.
  EXPECT_EQ(find_random_value(parse(R"([{"m_randomValue":1.5},[{"m_randomValue":-7}]])")), -7);
  // A string value is no match, and with nothing else found the result is empty.
  EXPECT_FALSE(find_random_value(parse(R"({"m_randomValue":"1"})")).has_value());
}

TEST(InitData, PrunedToTheGameDescription) {
  using quarn_replay::Value;
  auto description = Value::structure({{"m_randomValue", Value::integer(9)}, {"m_gameOptions", Value::structure({})}});
  auto init = Value::structure(
      {{"m_syncLobbyState",
        Value::structure({{"m_userInitialData", Value::array({Value::integer(1)})}, {"m_gameDescription", description}})},
       {"m_other", Value::integer(3)}});
  // Inside m_syncLobbyState only m_gameDescription is kept; m_userInitialData and the top-level
  // m_other are dropped.
  EXPECT_EQ(json::write(init_data_to_json_pruned(init)),
            R"({"m_syncLobbyState":{"m_gameDescription":{"m_randomValue":9,"m_gameOptions":{}}}})");
  // When m_syncLobbyState is not a structure nothing is pruned, and the byte 0xE9, which is not
  // valid UTF-8, comes out as U+00E9.
  auto bare = Value::structure({{"m_syncLobbyState", Value::integer(1)}, {"m_x", Value::bytes("A\xE9")}});
  EXPECT_EQ(json::write(init_data_to_json_pruned(bare)), "{\"m_syncLobbyState\":1,\"m_x\":\"A\u00E9\"}");
}

TEST(Attributes, TextOfAnAttribute) {
  auto scope = parse(R"({"4023":[{"value":" Abat "},{"value":"x"}],"4025":[],"4043":{"value":"Tych"},"4018":[{"value":3}]})");
  // An array gives its first entry's value, trimmed; later entries are ignored.
  EXPECT_EQ(attribute_text(scope, "4023"), std::optional<std::string>("Abat"));
  // An empty array, a non-text value and a missing key each give no text.
  EXPECT_FALSE(attribute_text(scope, "4025").has_value());
  // A single object is read like the first entry of an array.
  EXPECT_EQ(attribute_text(scope, "4043"), std::optional<std::string>("Tych"));
  EXPECT_FALSE(attribute_text(scope, "4018").has_value());
  EXPECT_FALSE(attribute_text(scope, "4019").has_value());
}

}  // namespace
}  // namespace tarvex::replay_parser
