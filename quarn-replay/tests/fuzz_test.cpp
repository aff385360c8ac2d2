// Damaged copies of real replays must give an error or a value, never a crash;
// a decode of a few picked members fails just as the whole decode does.
// This program is built against the sanitized copy of the library, so memory
// errors fail the run. Mutations are seeded and bounded: the same cases run
// every time, in a few seconds.

#include <gtest/gtest.h>

#include <random>

#include "archive_writer.h"
#include "quarn_replay/quarn_replay.h"
#include "test_support.h"

using namespace quarn_replay;
using namespace quarn_test;

namespace {

constexpr long kEventCap = 500;

template <class T>
void expect_outcome(const std::expected<T, ReplayError>& r) {
  if (!r) {
    EXPECT_FALSE(r.error().display().empty());
  }
}

// A few members picked out of the details and the init data.
constexpr Pick kPlayer[] = {{"m_toon", {}}, {"m_name", {}}};
constexpr Pick kDetails[] = {{"m_playerList", kPlayer}, {"m_title", {}}};
constexpr Pick kDescription[] = {{"m_randomValue", {}}, {"m_gameOptions", {}}};
constexpr Pick kLobby[] = {{"m_gameDescription", kDescription}};
constexpr Pick kInitData[] = {{"m_syncLobbyState", kLobby}};

// The whole decode and the decode of picked members over the same bytes:
// both succeed, or both fail with the same text.
void expect_same_outcome(const Bytes& bytes, const ProtocolData& p, bool versioned, std::uint32_t id, Picks picks) {
  auto make = [&] { return versioned ? Decoder::new_versioned(bytes, p) : Decoder::new_bit_packed(bytes, p); };
  auto whole = make().instance(id);
  auto picked = make().instance(id, picks);
  expect_outcome(whole);
  ASSERT_EQ(whole.has_value(), picked.has_value()) << (whole ? picked.error().display() : whole.error().display());
  if (!whole) {
    EXPECT_EQ(picked.error().display(), whole.error().display());
  }
}

void drain(std::expected<EventStream, ReplayError> stream) {
  expect_outcome(stream);
  if (!stream) return;
  for (long n = 0; n < kEventCap; ++n) {
    auto item = stream->next();
    if (!item) return;
    if (!*item) {
      EXPECT_FALSE(item->error().display().empty());
      return;
    }
  }
}

// Everything the program does with a replay file.
void exercise(Bytes bytes) {
  auto replay = Replay::open(std::move(bytes));
  expect_outcome(replay);
  if (!replay) return;
  expect_outcome(replay->header());
  expect_outcome(replay->details());
  expect_outcome(replay->init_data());
  auto attrs = replay->attributes();
  expect_outcome(attrs);
  if (attrs) (void)attrs->to_json_string();
  drain(replay->tracker_events());
  drain(replay->game_events());
  drain(replay->message_events());
  expect_outcome(replay->read_file("replay.server.battlelobby"));
}

Bytes flip_bits(Bytes b, std::mt19937& rng, std::size_t window) {
  if (b.empty()) return b;
  std::size_t span = std::min(window, b.size());
  int flips = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < flips; ++k) b[rng() % span] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  return b;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

struct Sections {
  Bytes header, details, init, attributes, tracker, game, message;
  const ProtocolData* protocol = nullptr;
};

Sections sections_of(const Bytes& file) {
  Sections s;
  auto replay = Replay::open(file);
  EXPECT_TRUE(replay);
  if (!replay) return s;
  s.protocol = &replay->protocol();
  s.header = *replay->archive().user_data_header();
  s.details = **replay->read_file("replay.details");
  s.init = **replay->read_file("replay.initData");
  s.attributes = **replay->read_file("replay.attributes.events");
  s.tracker = **replay->read_file("replay.tracker.events");
  s.game = **replay->read_file("replay.game.events");
  s.message = **replay->read_file("replay.message.events");
  return s;
}

class DamagedReplay : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(DamagedReplay, WholeFilesTruncatedOrFlipped) {
  const Bytes file = read_bytes(replay_dir() / GetParam());
  ASSERT_FALSE(file.empty());
  std::mt19937 rng(1234);
  // Cuts: inside the headers and tables, then spread over the file.
  for (std::size_t n : {0, 3, 4, 15, 16, 40, 100, 1100}) exercise(cut(file, n));
  for (int k = 1; k <= 10; ++k) exercise(cut(file, file.size() * k / 11));
  // Flips: mostly where the headers and the user data live, some anywhere.
  for (int k = 0; k < 12; ++k) exercise(flip_bits(file, rng, 2048));
  for (int k = 0; k < 8; ++k) exercise(flip_bits(file, rng, file.size()));
}

TEST_P(DamagedReplay, SectionsDecodedFromDamagedBytes) {
  // Archive damage mostly stops at decompression; here the decoders get
  // damaged section bytes directly.
  const Sections s = sections_of(read_bytes(replay_dir() / GetParam()));
  ASSERT_NE(s.protocol, nullptr);
  const ProtocolData& p = *s.protocol;
  std::mt19937 rng(99);
  for (int k = 0; k < 24; ++k) {
    const bool truncate = k % 4 == 3;
    auto damage = [&](const Bytes& b) { return truncate ? cut(b, rng() % (b.size() + 1)) : flip_bits(b, rng, b.size()); };
    expect_outcome(Decoder::new_versioned(damage(s.header), p).instance(p.replay_header_typeid));
    expect_same_outcome(damage(s.details), p, true, p.game_details_typeid, kDetails);
    expect_same_outcome(damage(s.init), p, false, p.replay_initdata_typeid, kInitData);
    expect_outcome(decode_attributes_events(damage(s.attributes)));
    drain(EventStream(damage(s.tracker), p, EventKind::Tracker));
    drain(EventStream(damage(s.game), p, EventKind::Game));
    drain(EventStream(damage(s.message), p, EventKind::Message));
  }
  // The same bytes read with another build's protocol.
  const ProtocolData& old = *protocol_for_build(29406);
  expect_same_outcome(s.details, old, true, old.game_details_typeid, kDetails);
  expect_same_outcome(s.init, old, false, old.replay_initdata_typeid, kInitData);
  drain(EventStream(s.game, old, EventKind::Game));
}

INSTANTIATE_TEST_SUITE_P(Real, DamagedReplay,
                         ::testing::Values("LostCavernTeamAllLeft1.StormReplay", "AIDragonShire1_75589.StormReplay"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(DamagedArchive, SectorTablesAndUnitsMutated) {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 97 % 11);
  std::mt19937 rng(7);
  for (Method m : {Method::Zlib, Method::Bzip2}) {
    Bytes archive = build_archive({sectored("f", data, m, 4096, true), single_unit("g", data, m)}, {Bytes{1, 2, 3}});
    for (int k = 0; k < 60; ++k) {
      Bytes damaged = flip_bits(archive, rng, archive.size());
      auto a = MpqArchive::open(damaged);
      if (!a) continue;
      for (const char* name : {"f", "g"}) {
        auto r = a->read_file(name);
        if (r && *r) {
          EXPECT_LE((*r)->size(), data.size() + archive.size());
        }
      }
    }
  }
}
