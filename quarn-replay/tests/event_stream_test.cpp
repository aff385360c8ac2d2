/*
 * Checks EventStream, which reads a section's bytes and returns one event Value per next() call,
 * using a small protocol built by hand. Tracker events are written with BitWriter's versioned
 * calls and game events as raw bit fields, then read back to check member names and their order,
 * the running game loop, bit counts, byte alignment and error text. next() returns nullopt at the
 * end, an error item for bad input, or a struct whose own members come first, followed by _event,
 * _eventid, _gameloop, _userid for game events, and _bits.
 */
#include <gtest/gtest.h>

#include "quarn_replay/event_stream.h"
#include "test_support.h"

using namespace quarn_replay;
using namespace quarn_test;

namespace {

// A small protocol in the shape of the real ones.
ProtocolData small_protocol() {
  ProtocolData p;
  p.build = 1;
  // Typeids are positions in this list, and the trailing comments give each entry's index. The
  // choice at 7 uses a 2-bit tag to pick one of the integers at 3 to 6, and the struct at 11 has
  // one member of typeid 12, the boolean.
  p.typeinfos = {
      ti::integer(0, 7),  // 0 game event id
      ti::integer(0, 4),  // 1 message event id
      ti::integer(0, 5),  // 2 tracker event id
      ti::integer(0, 6),  ti::integer(0, 14), ti::integer(0, 22), ti::integer(0, 32),
      ti::choice(0, 2, {{0, "m_uint6", 3}, {1, "m_uint14", 4}, {2, "m_uint22", 5}, {3, "m_uint32", 6}}),  // 7
      ti::structure({{"m_userId", 2, -1}}),                                                          // 8
      ti::structure({{"m_a", 3, 0}, {"m_b", 3, 1}}),                                                 // 9
      ti::integer(0, 3),                                                                             // 10
      ti::structure({{"m_flag", 11 + 1, 0}}),                                                        // 11
      ti::boolean(),                                                                                 // 12
  };
  p.game_eventid_typeid = 0;
  p.message_eventid_typeid = 1;
  p.tracker_eventid_typeid = 2;
  // Each event's game-loop delta is read with this choice type.
  p.svaruint32_typeid = 7;
  // Read only for game events, between the delta and the event id, as the game-event test shows.
  p.replay_userid_typeid = 8;
  // Event id 4 maps to a plain integer type, so its value comes under __value instead of as struct
  // members.
  p.tracker_event_types = {{0, 9, "NNet.Replay.Tracker.SAEvent"}, {4, 10, "NNet.Replay.Tracker.SPlainEvent"}};
  p.game_event_types = {{3, 11, "NNet.Game.SFlagEvent"}};
  return p;
}

// One versioned tracker event: delta, id, then a struct of m_a and m_b.
void tracker_event(BitWriter& w, std::int64_t delta, std::int64_t id, std::int64_t a, std::int64_t b) {
  // The delta is alternative 0 of the choice at typeid 7, holding the value delta.
  w.byte(3).vint(0).byte(9).vint(delta);
  w.byte(9).vint(id);
  // A struct of two members with tags 0 and 1, matching m_a and m_b in typeid 9.
  w.byte(5).vint(2).vint(0).byte(9).vint(a).vint(1).byte(9).vint(b);
}

std::vector<std::string> names(const Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_struct()) out.push_back(m.name);
  return out;
}

}  // namespace

TEST(EventStream, EmptyFileEndsAtOnceAndStaysEnded) {
  ProtocolData p = small_protocol();
  EventStream s({}, p, EventKind::Tracker);
  // Calling again after the end still gives nullopt, not an error.
  EXPECT_FALSE(s.next().has_value());
  EXPECT_FALSE(s.next().has_value());
}

TEST(EventStream, TrackerEventsAccumulateLoopsAndCountBits) {
  ProtocolData p = small_protocol();
  BitWriter w;
  tracker_event(w, 0, 0, 1, 2);
  tracker_event(w, 5, 0, 3, 4);
  tracker_event(w, 3, 0, 5, 6);
  Bytes data = w.take();
  EventStream s(data, p, EventKind::Tracker);
  std::vector<Int128> loops;
  Int128 bits = 0;
  while (auto item = s.next()) {
    ASSERT_TRUE(*item) << item->error().display();
    const Value& e = **item;
    EXPECT_EQ(names(e), (std::vector<std::string>{"m_a", "m_b", "_event", "_eventid", "_gameloop", "_bits"}));
    EXPECT_EQ(e.find("_event")->to_json_string(), R"("NNet.Replay.Tracker.SAEvent")");
    EXPECT_EQ(*e.find("_eventid"), I(0));
    loops.push_back(e.find("_gameloop")->as_int());
    bits += e.find("_bits")->as_int();
  }
  // The deltas 0, 5 and 3 add up as 0, then 0+5=5, then 5+3=8.
  EXPECT_EQ(loops, (std::vector<Int128>{0, 5, 8}));
  // The _bits of all events together cover every byte, so no bits are left between events.
  EXPECT_EQ(bits, Int128(data.size()) * 8);
  EXPECT_EQ(s.game_loop(), 8);
}

TEST(EventStream, DeltaShapesAndPlainEvents) {
  ProtocolData p = small_protocol();
  BitWriter w;
  // A delta alternative the table lacks: skipped, an empty struct, no advance.
  w.byte(3).vint(9).byte(9).vint(100);
  w.byte(9).vint(4).byte(9).vint(6);  // a non-struct event
  tracker_event(w, 7, 0, 0, 0);
  EventStream s(w.take(), p, EventKind::Tracker);
  auto first = s.next();
  ASSERT_TRUE(first && *first) << (first ? first->error().display() : "end");
  // A non-struct event puts its value under __value, followed by the usual bookkeeping members.
  EXPECT_EQ(names(**first), (std::vector<std::string>{"__value", "_event", "_eventid", "_gameloop", "_bits"}));
  EXPECT_EQ(*(*first)->find("__value"), I(6));
  EXPECT_EQ(*(*first)->find("_gameloop"), I(0));
  auto second = s.next();
  ASSERT_TRUE(second && *second);
  // Only the 7 counts, because the first event added nothing to the loop.
  EXPECT_EQ(*(*second)->find("_gameloop"), I(7));
  EXPECT_FALSE(s.next());
}

TEST(EventStream, BadEventIds) {
  ProtocolData p = small_protocol();
  struct Case {
    std::int64_t id;
    std::string text;
  };
  // -1 and 2^32 fail the range check. 7 is in range but is not listed in tracker_event_types.
  for (const auto& c : std::vector<Case>{{-1, "eventid out of range: -1"}, {7, "unknown eventid 7"},
                                         {std::int64_t(1) << 32, "eventid out of range: 4294967296"}}) {
    BitWriter w;
    tracker_event(w, 1, c.id, 0, 0);
    EventStream s(w.take(), p, EventKind::Tracker);
    auto item = s.next();
    ASSERT_TRUE(item && !*item);
    EXPECT_EQ(item->error().kind(), ReplayError::Kind::CorruptProtocolData);
    EXPECT_EQ(item->error().text(), c.text);
    EXPECT_EQ(s.game_loop(), 1);  // the delta stays added
  }
  ProtocolData q = small_protocol();
  q.tracker_eventid_typeid = 8;  // a struct where an int belongs
  BitWriter w;
  // Delta 0, then a one-member struct with tag -1 and value 3 where the event id belongs.
  w.byte(3).vint(0).byte(9).vint(0).byte(5).vint(1).vint(-1).byte(9).vint(3);
  EventStream s(w.take(), q, EventKind::Tracker);
  auto item = s.next();
  ASSERT_TRUE(item && !*item);
  // The error text shows the decoded value in its debug form.
  EXPECT_EQ(item->error().text(), R"(eventid not an int: Struct([("m_userId", Int(3))]))");
}

TEST(EventStream, GameEventsCarryUserAndAlignToBytes) {
  ProtocolData p = small_protocol();
  BitWriter w;
  // delta choice tag 0 (6 bits) = 2; user id 5 bits; event id 7 bits; one bool.
  // 2 + 6 + 5 + 7 + 1 = 21 bits: the event ends 5 bits into its third byte,
  // so 3 bits are skipped and it counts 24.
  w.bits(0, 2).bits(2, 6).bits(9, 5).bits(3, 7).bits(1, 1);
  // Pads the first event out to the byte boundary, which is where the reader starts the next
  // event.
  w.align();
  // The second event is delta 1, user 4, event id 3 and flag false, 21 bits padded to 24. The two
  // events make 6 bytes.
  w.bits(0, 2).bits(1, 6).bits(4, 5).bits(3, 7).bits(0, 1);
  Bytes data = w.take();
  ASSERT_EQ(data.size(), 6u);
  EventStream s(data, p, EventKind::Game);
  auto first = s.next();
  ASSERT_TRUE(first && *first) << (first ? first->error().display() : "end");
  EXPECT_EQ(names(**first), (std::vector<std::string>{"m_flag", "_event", "_eventid", "_gameloop", "_userid", "_bits"}));
  EXPECT_EQ((*first)->find("_userid")->to_json_string(), R"({"m_userId":9})");
  EXPECT_EQ(*(*first)->find("_bits"), I(24));
  EXPECT_EQ(*(*first)->find("m_flag"), Value::boolean(true));
  auto second = s.next();
  ASSERT_TRUE(second && *second);
  // The loop goes on from 2: 2 + 1 = 3.
  EXPECT_EQ(*(*second)->find("_gameloop"), I(3));
  EXPECT_EQ(*(*second)->find("_bits"), I(24));
  EXPECT_FALSE(s.next());
}

TEST(EventStream, FileEndingInsideAnEventEndsWithAnError) {
  ProtocolData p = small_protocol();
  BitWriter w;
  tracker_event(w, 1, 0, 1, 2);
  Bytes data = w.take();
  // Dropping the last byte ends the data while the struct's last member is still being read.
  data.pop_back();
  EventStream s(data, p, EventKind::Tracker);
  auto item = s.next();
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().kind(), ReplayError::Kind::TruncatedProtocolData);
  // The text starts with the typeids being decoded when the bytes ran out: the struct 9, then its
  // member type 3.
  EXPECT_EQ(item->error().text().rfind("(typeid 9) (typeid 3) ", 0), 0u) << item->error().text();
}
