/*
 * Decodes a replay event stream, one event per next() call. Each event is a game-loop delta, then
 * a user id for game and message events, then an event id. The id selects the body type from the
 * protocol's list for this kind. Deltas accumulate in game_loop_, and each result gains _event,
 * _eventid, _gameloop, an optional _userid and _bits members. Tracker streams use the versioned
 * encoding; the others are bit-packed. ended_ latches the end of data, so later calls return
 * nothing.
 */
#include "quarn_replay/event_stream.h"

#include <string>

namespace quarn_replay {

namespace {

// Tracker, and any value outside the enum, gets the tracker list.
const std::vector<EventTypeEntry>& types_of(const ProtocolData& p, EventKind kind) {
  switch (kind) {
    case EventKind::Game: return p.game_event_types;
    case EventKind::Message: return p.message_event_types;
    case EventKind::Tracker: break;
  }
  return p.tracker_event_types;
}

std::uint32_t eventid_typeid_of(const ProtocolData& p, EventKind kind) {
  switch (kind) {
    case EventKind::Game: return p.game_eventid_typeid;
    case EventKind::Message: return p.message_eventid_typeid;
    case EventKind::Tracker: break;
  }
  return p.tracker_eventid_typeid;
}

using Item = std::expected<Value, ReplayError>;

// Out of line: keeps the error path out of the hot loop.
[[gnu::noinline]] std::optional<Item> failed(ReplayError error) { return Item(std::unexpected(std::move(error))); }

}  // namespace

EventStream::EventStream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind)
    : decoder_(std::move(bytes), type_table_of(protocol), kind == EventKind::Tracker),
      protocol_(&protocol),
      types_(&types_of(protocol, kind)),
      eventid_typeid_(eventid_typeid_of(protocol, kind)),
      kind_(kind) {}

std::optional<std::expected<Value, ReplayError>> EventStream::next() {
  if (ended_) return std::nullopt;
  BitReader& reader = decoder_.reader();
  if (reader.done()) {
    ended_ = true;
    return std::nullopt;
  }
  // The bit position at the start of the event, used to compute _bits.
  const std::uint64_t start = reader.bits_consumed();

  Value delta;
  if (!decoder_.decode(protocol_->svaruint32_typeid, delta)) return failed(decoder_.error());
  // The delta is either an int or a one-member struct holding an int, the form a choice decodes
  // to. Anything else leaves the game loop unchanged; for example, a struct delta {x: 3} adds 3.
  if (delta.is_int()) {
    game_loop_ += delta.as_int();
  } else if (delta.is_struct() && !delta.as_struct().empty() && delta.as_struct().front().value.is_int()) {
    game_loop_ += delta.as_struct().front().value.as_int();
  }

  Value userid;
  const bool with_user = kind_ != EventKind::Tracker;
  if (with_user && !decoder_.decode(protocol_->replay_userid_typeid, userid))
    return failed(decoder_.error());

  Value id;
  if (!decoder_.decode(eventid_typeid_, id)) return failed(decoder_.error());
  if (!id.is_int()) return failed(ReplayError::corrupt("eventid not an int: " + id.debug()));
  const Int128 raw_id = id.as_int();
  // The id must fit in 32 bits before the lookup. The lookup is linear, and the first matching
  // entry wins.
  if (raw_id < 0 || raw_id > 0xFFFFFFFF)
    return failed(ReplayError::corrupt("eventid out of range: " + int128_to_string(raw_id)));
  const auto eventid = static_cast<std::uint32_t>(raw_id);
  const EventTypeEntry* entry = nullptr;
  for (const auto& e : *types_) {
    if (e.eventid == eventid) {
      entry = &e;
      break;
    }
  }
  if (!entry) return failed(ReplayError::corrupt("unknown eventid " + std::to_string(eventid)));

  Value event;
  // Room for the five members added below.
  if (!decoder_.decode_with_room(entry->type_id, event, 5)) return failed(decoder_.error());
  // A body that is not a struct is wrapped as __value so the extra members can be added.
  if (!event.is_struct()) {
    Struct wrapped;
    wrapped.push_back({"__value", std::move(event)});
    event = Value::structure(std::move(wrapped));
  }
  Struct& members = event.as_struct();
  // This reserve covers wrapped values, whose new struct got no room during decoding.
  members.reserve(members.size() + 5);
  members.push_back({"_event", Value::bytes(entry->name)});
  members.push_back({"_eventid", Value::integer(eventid)});
  members.push_back({"_gameloop", Value::integer(game_loop_)});
  if (with_user) members.push_back({"_userid", std::move(userid)});
  // Aligning before measuring puts the next event on a byte boundary and counts the padding in
  // _bits. Example: an event starting at bit 40 and ending at bit 67 gets _bits of 32.
  reader.align();
  members.push_back({"_bits", Value::integer(static_cast<Int128>(reader.bits_consumed() - start))});
  return Item(std::move(event));
}

}  // namespace quarn_replay
