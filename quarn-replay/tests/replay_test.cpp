/*
 * Tests Replay against real replay files and against synthetic archives. A parameterised suite
 * runs once per .StormReplay file in the replay directory. Each run compares the decoded header,
 * details, init data, attributes and event counts with a JSON facts file of the same stem, then
 * checks that every event stream accounts for all of its bits. The ReplayOpen tests send headers
 * written by BitWriter through build_archive to check base-build selection, protocol fallback and
 * the errors for missing sections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive_writer.h"
#include "quarn_replay/replay.h"
#include "replay_internal.h"
#include "test_support.h"

using namespace quarn_replay;
using namespace quarn_test;

namespace {

// Sentinels stand in for a missing or wrong-typed value, so a mismatch shows as a failed
// comparison instead of a null dereference.
std::string text(const Value* v) { return v ? v->bytes_text() : std::string("<absent>"); }
long long num(const Value* v) { return v && v->is_int() ? static_cast<long long>(v->as_int()) : -999999; }

// Follows struct members by name one level at a time and returns null at the first name that is
// missing.
const Value* path(const Value& root, std::initializer_list<const char*> names) {
  const Value* v = &root;
  for (const char* n : names) {
    v = v->find(n);
    if (!v) return nullptr;
  }
  return v;
}

nlohmann::json facts_for(const std::string& stem) {
  std::ifstream in(replay_dir() / "facts" / (stem + ".json"));
  return nlohmann::json::parse(in);
}

std::vector<std::string> replay_stems() {
  std::vector<std::string> out;
  for (const auto& p : shared_replays()) out.push_back(p.stem().string());
  return out;
}

Replay open_replay(const std::string& stem) {
  auto r = Replay::open(read_bytes(replay_dir() / (stem + ".StormReplay")));
  EXPECT_TRUE(r.has_value()) << stem << ": " << (r ? "" : r.error().display());
  return std::move(*r);
}

// Reads a stream to its end: count, sum of _bits, last _gameloop.
struct StreamTotals {
  // events counts decoded items, bits sums their _bits, last_loop is the final _gameloop, size is
  // the stream's byte size, and error holds the first failure's display text, empty on success.
  long events = 0;
  Int128 bits = 0;
  Int128 last_loop = 0;
  std::size_t size = 0;
  std::string error;
};

// Stops at the first item that holds an error and keeps the totals gathered so far. An error
// opening the stream leaves every count at zero.
StreamTotals drain(std::expected<EventStream, ReplayError> stream) {
  StreamTotals t;
  if (!stream) {
    t.error = stream.error().display();
    return t;
  }
  t.size = stream->size();
  while (auto item = stream->next()) {
    if (!*item) {
      t.error = item->error().display();
      break;
    }
    ++t.events;
    // The _bits sum and the last _gameloop feed the bit-accounting test; Int128 keeps the sum from
    // overflowing.
    t.bits += (*item)->find("_bits")->as_int();
    t.last_loop = (*item)->find("_gameloop")->as_int();
  }
  return t;
}

class SharedReplay : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(SharedReplay, MatchesTheReferenceFacts) {
  const std::string stem = GetParam();
  const nlohmann::json facts = facts_for(stem);
  Replay replay = open_replay(stem);
  EXPECT_EQ(replay.base_build(), facts["base_build"].get<std::uint32_t>());
  // The protocol actually chosen must be the one protocol_for_build gives for the header's base
  // build, which may be an older document.
  EXPECT_EQ(replay.protocol().build, protocol_for_build(replay.base_build())->build);

  auto header = replay.header();
  ASSERT_TRUE(header) << header.error().display();
  // Each key listed under the facts' version object is looked up inside m_version, so the facts
  // decide which version fields are checked.
  for (const auto& [key, value] : facts["version"].items())
    EXPECT_EQ(num(path(*header, {"m_version", key.c_str()})), value.get<long long>()) << key;
  EXPECT_EQ(num(header->find("m_elapsedGameLoops")), facts["elapsed_game_loops"].get<long long>());

  auto details = replay.details();
  ASSERT_TRUE(details) << details.error().display();
  EXPECT_EQ(text(details->find("m_title")), facts["title"].get<std::string>());
  EXPECT_EQ(num(details->find("m_timeUTC")), facts["time_utc"].get<long long>());
  EXPECT_EQ(num(details->find("m_timeLocalOffset")), facts["time_local_offset"].get<long long>());

  const Value* players = details->find("m_playerList");
  ASSERT_TRUE(players && players->is_array());
  ASSERT_EQ(players->as_array().size(), facts["players"].size());
  for (std::size_t k = 0; k < players->as_array().size(); ++k) {
    const Value& p = players->as_array()[k];
    const auto& f = facts["players"][k];
    EXPECT_EQ(text(p.find("m_name")), f["name"].get<std::string>()) << k;
    // The toon is built as region-programId-realm-id, with programId taken as bytes text and the
    // rest as numbers.
    std::string toon = std::to_string(num(path(p, {"m_toon", "m_region"}))) + "-" + text(path(p, {"m_toon", "m_programId"})) +
                       "-" + std::to_string(num(path(p, {"m_toon", "m_realm"}))) + "-" +
                       std::to_string(num(path(p, {"m_toon", "m_id"})));
    EXPECT_EQ(toon, f["toon"].get<std::string>()) << k;
    EXPECT_EQ(text(p.find("m_hero")), f["hero"].get<std::string>()) << k;
    EXPECT_EQ(num(p.find("m_teamId")), f["team"].get<long long>()) << k;
    EXPECT_EQ(num(p.find("m_result")), f["result"].get<long long>()) << k;
    EXPECT_EQ(num(p.find("m_observe")), f["observe"].get<long long>()) << k;
    EXPECT_EQ(num(p.find("m_control")), f["control"].get<long long>()) << k;
    EXPECT_EQ(num(p.find("m_workingSetSlotId")), f["working_set_slot_id"].get<long long>()) << k;
  }

  auto init = replay.init_data();
  ASSERT_TRUE(init) << init.error().display();
  EXPECT_EQ(num(path(*init, {"m_syncLobbyState", "m_gameDescription", "m_randomValue"})),
            facts["random_value"].get<long long>());

  auto attributes = replay.attributes();
  ASSERT_TRUE(attributes) << attributes.error().display();
  std::vector<std::string> scopes;
  // Scope names are numbers in text form, and order is not part of the check, so both sides are
  // sorted numerically; a non-numeric name would make stoi throw.
  for (const auto& m : attributes->find("scopes")->as_struct()) scopes.push_back(m.name);
  auto expected_scopes = facts["attribute_scopes"].get<std::vector<std::string>>();
  auto by_number = [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); };
  std::sort(scopes.begin(), scopes.end(), by_number);
  std::sort(expected_scopes.begin(), expected_scopes.end(), by_number);
  EXPECT_EQ(scopes, expected_scopes);

  StreamTotals tracker = drain(replay.tracker_events());
  EXPECT_EQ(tracker.error, "");
  EXPECT_EQ(tracker.events, facts["tracker_event_count"].get<long>());
  StreamTotals game = drain(replay.game_events());
  EXPECT_EQ(game.error, "");
  EXPECT_EQ(game.events, facts["game_event_count"].get<long>());
}

TEST_P(SharedReplay, EventStreamsAccountForEveryBit) {
  // Needs no reference: every bit of a stream belongs to exactly one event,
  // and no event happens after the game's last loop.
  Replay replay = open_replay(GetParam());
  auto header = replay.header();
  ASSERT_TRUE(header);
  const Int128 elapsed = header->find("m_elapsedGameLoops")->as_int();
  struct Stream {
    const char* name;
    StreamTotals totals;
  };
  for (auto& s : std::vector<Stream>{{"tracker", drain(replay.tracker_events())},
                                     {"game", drain(replay.game_events())},
                                     {"message", drain(replay.message_events())}}) {
    EXPECT_EQ(s.totals.error, "") << s.name;
    // The _bits of all events must add up to the stream's size in bits, so no bit is skipped or
    // read twice, and any padding is counted inside some event.
    EXPECT_EQ(s.totals.bits, Int128(s.totals.size) * 8) << s.name;
    // No event may carry a game loop later than the header's elapsed loop count.
    EXPECT_LE(s.totals.last_loop, elapsed) << s.name;
  }
}

// Each instance is named after its file stem, so stems must be usable as test names.
INSTANTIATE_TEST_SUITE_P(Real, SharedReplay, ::testing::ValuesIn(replay_stems()),
                         [](const auto& info) { return info.param; });

// base_build_of scans m_version members in order and skips any that are not structs or lack
// m_baseBuild. It takes the first m_baseBuild it finds, which must fit in 0 to 4294967295. The
// errors carry the corrupted-protocol-data prefix in their display text.
TEST(ReplayOpen, BaseBuildFromTheHeader) {
  auto version = [](Value inner) { return Member{"m_version", std::move(inner)}; };
  auto build = [](Int128 b) { return Value::structure({{"m_major", Value::integer(2)}, {"m_baseBuild", Value::integer(b)}}); };
  struct Case {
    const char* what;
    Value header;
    std::string error;  // empty: success
    std::uint32_t build = 0;
  };
  const std::vector<Case> cases = {
      {"plain", Value::structure({version(build(77548))}), "", 77548},
      {"first m_version not a struct", Value::structure({version(Value::integer(3)), version(build(65006))}), "", 65006},
      {"m_version without m_baseBuild passed over",
       Value::structure({version(Value::structure({{"m_build", Value::integer(1)}})), version(build(40000))}), "", 40000},
      {"largest", Value::structure({version(build(4294967295))}), "", 4294967295u},
      {"negative", Value::structure({version(build(-1))}), "corrupted protocol data: m_baseBuild out of range: -1"},
      {"too large", Value::structure({version(build(4294967296))}), "corrupted protocol data: m_baseBuild out of range: 4294967296"},
      {"missing", Value::structure({{"m_elapsedGameLoops", Value::integer(5)}}),
       "corrupted protocol data: header has no m_version.m_baseBuild"},
      {"not a struct", Value::integer(5), "corrupted protocol data: header is not a struct"},
  };
  for (const auto& c : cases) {
    auto b = detail::base_build_of(c.header);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << c.what << ": " << b.error().display();
      EXPECT_EQ(*b, c.build) << c.what;
    } else {
      ASSERT_FALSE(b) << c.what;
      EXPECT_EQ(b.error().display(), c.error) << c.what;
    }
  }
}

namespace {

// A user-data header in the newest protocol's encoding holding only
// m_version.m_baseBuild.
Bytes header_with_base_build(std::int64_t base_build) {
  // Uses the newest protocol, which the largest u32 lookup always returns, to find the header type
  // and its field tags.
  const ProtocolData& p = *protocol_for_build(4294967295u);
  const TypeInfo& header = p.typeinfos[p.replay_header_typeid];
  auto field = [&](const TypeInfo& t, const char* name) {
    return *std::find_if(t.fields.begin(), t.fields.end(), [&](const StructField& f) { return f.name == name; });
  };
  StructField version = field(header, "m_version");
  StructField base = field(p.typeinfos[version.type_id], "m_baseBuild");
  // Writes one member per struct level: the m_version tag, then the m_baseBuild tag inside it,
  // then the value as a vint; every other header field is left out.
  return BitWriter().byte(5).vint(1).vint(version.tag).byte(5).vint(1).vint(base.tag).byte(9).vint(base_build).take();
}

}  // namespace

TEST(ReplayOpen, ChoosesTheProtocolOfTheBaseBuild) {
  // build_archive gets no files and this header as its user data, so only base-build handling is
  // exercised.
  auto opened = [](std::int64_t build) { return Replay::open(build_archive({}, {header_with_base_build(build)})); };
  auto between = opened(30000);
  ASSERT_TRUE(between) << between.error().display();
  EXPECT_EQ(between->base_build(), 30000u);
  // The base build stays 30000 as read, while the protocol falls back to 29406, the nearest build
  // not above it.
  EXPECT_EQ(between->protocol().build, 29406u);

  auto too_old = opened(29405);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().kind(), ReplayError::Kind::UnsupportedBuild);
  EXPECT_EQ(too_old.error().build(), 29405u);

  auto newest = opened(4294967295);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->protocol().build, 96477u);

  auto negative = opened(-1);
  ASSERT_FALSE(negative);
  // text() drops the kind prefix that display() adds, so only the range message remains.
  EXPECT_EQ(negative.error().text(), "m_baseBuild out of range: -1");
}

TEST(ReplayOpen, MissingPartsAreNamed) {
  auto no_user_data = Replay::open(build_archive({}));
  ASSERT_FALSE(no_user_data);
  EXPECT_EQ(no_user_data.error().kind(), ReplayError::Kind::MissingSection);
  EXPECT_EQ(no_user_data.error().text(), "user data header");

  auto bad = Replay::open(Bytes{1, 2, 3, 4});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "MPQ: invalid MPQ archive: bad magic");

  // A real header and nothing else: opens, then every section is missing.
  auto real = MpqArchive::open(read_bytes(replay_dir() / "LostCavernTeamAllLeft1.StormReplay"));
  ASSERT_TRUE(real);
  // The header is copied from a real replay, so its base build is real while every section file is
  // missing.
  auto bare = Replay::open(build_archive({}, {*real->user_data_header()}));
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->base_build(), 91418u);
  EXPECT_TRUE(bare->header());
  // MissingSection's text is the archive file name, and display wraps it in a sentence.
  EXPECT_EQ(bare->details().error().display(), "replay section replay.details is missing");
  EXPECT_EQ(bare->init_data().error().text(), "replay.initData");
  EXPECT_EQ(bare->attributes().error().text(), "replay.attributes.events");
  EXPECT_EQ(bare->tracker_events().error().text(), "replay.tracker.events");
  auto lobby = bare->read_file("replay.server.battlelobby");
  ASSERT_TRUE(lobby);
  // An absent named file reads as success holding an empty optional, which is distinct from an
  // error.
  EXPECT_FALSE(lobby->has_value());
}

TEST(ReplayOpen, ReadsNamedFilesSuchAsTheLobby) {
  Replay replay = open_replay("HanamuraSL1_89566");
  auto lobby = replay.read_file("replay.server.battlelobby");
  ASSERT_TRUE(lobby) << lobby.error().display();
  ASSERT_TRUE(lobby->has_value());
  // The size check only confirms that real lobby content was returned.
  EXPECT_GT((*lobby)->size(), 1000u);
}
