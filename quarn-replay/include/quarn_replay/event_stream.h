#pragma once
// Lazy reader of an events file: one event per call, each a Struct of the
// event's members followed by "_event", "_eventid", "_gameloop", "_userid"
// (game and message kinds only) and "_bits".

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quarn_replay/decoder.h"
#include "quarn_replay/error.h"
#include "quarn_replay/protocol.h"
#include "quarn_replay/value.h"

namespace quarn_replay {

enum class EventKind : std::uint8_t { Game, Message, Tracker };

class EventStream {
 public:
  // `protocol` must outlive the stream (registry protocols always do).
  EventStream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind);

  // nullopt at the end of the stream; otherwise the next event or the error
  // that stopped it. Callers stop at the first error.
  std::optional<std::expected<Value, ReplayError>> next();

  EventKind kind() const { return kind_; }
  // Sum of the deltas read so far.
  Int128 game_loop() const { return game_loop_; }
  // Size of the events file in bytes.
  std::size_t size() const { return decoder_.reader().data().size(); }

 private:
  Decoder decoder_;
  const ProtocolData* protocol_;
  const std::vector<EventTypeEntry>* types_;
  std::uint32_t eventid_typeid_;
  EventKind kind_;
  Int128 game_loop_ = 0;
  bool ended_ = false;
};

}  // namespace quarn_replay
