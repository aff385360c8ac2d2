#pragma once
// A replay file opened from memory, with the protocol of its base build.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_replay/decoder.h"
#include "quarn_replay/error.h"
#include "quarn_replay/event_stream.h"
#include "quarn_replay/mpq.h"
#include "quarn_replay/protocol.h"
#include "quarn_replay/value.h"

namespace quarn_replay {

class Replay {
 public:
  // Opens the archive, decodes the user-data header with the newest protocol,
  // reads m_version.m_baseBuild from it and picks that build's protocol.
  static std::expected<Replay, ReplayError> open(std::vector<std::uint8_t> bytes);
  // The same over a buffer shared with the caller (not copied).
  static std::expected<Replay, ReplayError> open(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  // Decodes an archive's user-data header with a protocol (versioned mode).
  static std::expected<Value, ReplayError> decode_user_data_header(const MpqArchive& archive,
                                                                   const ProtocolData& protocol);

  std::uint32_t base_build() const { return base_build_; }
  const ProtocolData& protocol() const { return *protocol_; }
  const MpqArchive& archive() const { return archive_; }

  // Each call reads and decodes its section afresh; nothing is cached.
  std::expected<Value, ReplayError> header() const;
  std::expected<Value, ReplayError> details() const;     // replay.details
  std::expected<Value, ReplayError> init_data() const;   // replay.initData
  std::expected<Value, ReplayError> attributes() const;  // replay.attributes.events
  // The same two sections with only the picked members built, for a reader
  // that wants a few fields (see Decoder::instance with picks).
  std::expected<Value, ReplayError> details(Picks picks) const;
  std::expected<Value, ReplayError> init_data(Picks picks) const;
  std::expected<EventStream, ReplayError> tracker_events() const;  // replay.tracker.events
  std::expected<EventStream, ReplayError> game_events() const;     // replay.game.events
  std::expected<EventStream, ReplayError> message_events() const;  // replay.message.events

  // Any file of the archive by name (for example "replay.server.battlelobby");
  // nullopt when absent.
  std::expected<std::optional<std::vector<std::uint8_t>>, ReplayError> read_file(std::string_view name) const;

 private:
  Replay(MpqArchive archive, const ProtocolData* protocol, std::uint32_t base_build)
      : archive_(std::move(archive)), protocol_(protocol), base_build_(base_build) {}
  std::expected<std::vector<std::uint8_t>, ReplayError> section(std::string_view name) const;
  std::expected<EventStream, ReplayError> events(std::string_view name, EventKind kind) const;
  static std::expected<Replay, ReplayError> from_archive(std::expected<MpqArchive, MpqError> archive);

  MpqArchive archive_;
  const ProtocolData* protocol_;
  std::uint32_t base_build_;
};

}  // namespace quarn_replay
