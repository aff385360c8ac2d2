/*
 * Opens a replay archive and decodes its sections with the protocol named by the replay's own
 * build. from_archive first decodes the user-data header with the protocol returned for the
 * largest 32-bit build. It reads m_version.m_baseBuild from that header, looks up the protocol for
 * that build and keeps the protocol for every later decode. Each section accessor reads the named
 * archive file, turns an absent file into a missing_section error, and hands the bytes to a
 * versioned or bit-packed Decoder, the attributes decoder or an EventStream.
 */
#include "quarn_replay/replay.h"

#include "quarn_replay/attributes.h"
#include "quarn_replay/decoder.h"
#include "replay_internal.h"

namespace quarn_replay {

namespace detail {

// Fails as corrupt when the header is not a struct, when no m_version holds an integer
// m_baseBuild, or when the integer does not fit in 32 unsigned bits.
std::expected<std::uint32_t, ReplayError> base_build_of(const Value& header) {
  if (!header.is_struct()) return std::unexpected(ReplayError::corrupt("header is not a struct"));
  // The first m_version that is a struct with an integer m_baseBuild counts;
  // any other m_version is passed over.
  const Value* base_build = nullptr;
  for (const auto& m : header.as_struct()) {
    if (m.name != "m_version" || !m.value.is_struct()) continue;
    for (const auto& v : m.value.as_struct()) {
      if (v.name == "m_baseBuild" && v.value.is_int()) {
        base_build = &v.value;
        break;
      }
    }
    // Leaves the outer loop as well, so a later m_version member cannot replace a base build
    // already found.
    if (base_build) break;
  }
  if (!base_build) return std::unexpected(ReplayError::corrupt("header has no m_version.m_baseBuild"));
  const Int128 build = base_build->as_int();
  // Int128 can hold values outside uint32_t, so a value such as 4294967296 gives "m_baseBuild out
  // of range: 4294967296" instead of a truncated build.
  if (build < 0 || build > 0xFFFFFFFF)
    return std::unexpected(ReplayError::corrupt("m_baseBuild out of range: " + int128_to_string(build)));
  return static_cast<std::uint32_t>(build);
}

}  // namespace detail

// The header file is optional in the archive, so its absence is reported as a missing section; the
// header is always read versioned.
std::expected<Value, ReplayError> Replay::decode_user_data_header(const MpqArchive& archive,
                                                                  const ProtocolData& protocol) {
  const auto& bytes = archive.user_data_header();
  if (!bytes) return std::unexpected(ReplayError::missing_section("user data header"));
  return Decoder::new_versioned(*bytes, protocol).instance(protocol.replay_header_typeid);
}

std::expected<Replay, ReplayError> Replay::open(std::vector<std::uint8_t> bytes) {
  return from_archive(MpqArchive::open(std::move(bytes)));
}

std::expected<Replay, ReplayError> Replay::open(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  return from_archive(MpqArchive::open(std::move(bytes)));
}

std::expected<Replay, ReplayError> Replay::from_archive(std::expected<MpqArchive, MpqError> archive) {
  if (!archive) return std::unexpected(ReplayError::mpq(std::move(archive.error())));
  // The build is unknown until the header is decoded, so the header is read with the protocol for
  // the largest possible build; null here means no protocol could be had at all.
  const ProtocolData* newest = protocol_for_build(0xFFFFFFFFu);
  if (!newest) return std::unexpected(ReplayError::invalid_version("no embedded protocol"));
  auto header = decode_user_data_header(*archive, *newest);
  if (!header) return std::unexpected(std::move(header.error()));

  auto b = detail::base_build_of(*header);
  if (!b) return std::unexpected(std::move(b.error()));
  // The final protocol is chosen by the decoded base build, and a build with no protocol fails as
  // unsupported instead of falling back to the newest one.
  const ProtocolData* protocol = protocol_for_build(*b);
  if (!protocol) return std::unexpected(ReplayError::unsupported_build(*b));
  return Replay(std::move(*archive), protocol, *b);
}

// Three outcomes: an MPQ error wrapped as ReplayError, an empty optional when the archive has no
// such file, or the file's bytes.
std::expected<std::optional<std::vector<std::uint8_t>>, ReplayError> Replay::read_file(std::string_view name) const {
  auto r = archive_.read_file(name);
  if (!r) return std::unexpected(ReplayError::mpq(std::move(r.error())));
  return std::move(*r);
}

// Same as read_file, but a missing file becomes missing_section carrying the requested name.
std::expected<std::vector<std::uint8_t>, ReplayError> Replay::section(std::string_view name) const {
  auto r = read_file(name);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(ReplayError::missing_section(std::string(name)));
  return std::move(**r);
}

// Decodes the header again on each call, this time with the replay's own protocol rather than the
// newest one used while opening.
std::expected<Value, ReplayError> Replay::header() const { return decode_user_data_header(archive_, *protocol_); }

std::expected<Value, ReplayError> Replay::details() const {
  auto bytes = section("replay.details");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Each call reads and decodes the section anew; details are versioned while init data is
  // bit-packed.
  return Decoder::new_versioned(std::move(*bytes), *protocol_).instance(protocol_->game_details_typeid);
}

std::expected<Value, ReplayError> Replay::init_data() const {
  auto bytes = section("replay.initData");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Decoder::new_bit_packed(std::move(*bytes), *protocol_).instance(protocol_->replay_initdata_typeid);
}

// The Picks overloads match the plain ones except that the picks are passed on to instance.
std::expected<Value, ReplayError> Replay::details(Picks picks) const {
  auto bytes = section("replay.details");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Decoder::new_versioned(std::move(*bytes), *protocol_).instance(protocol_->game_details_typeid, picks);
}

std::expected<Value, ReplayError> Replay::init_data(Picks picks) const {
  auto bytes = section("replay.initData");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Decoder::new_bit_packed(std::move(*bytes), *protocol_).instance(protocol_->replay_initdata_typeid, picks);
}

// Attributes are decoded without the protocol tables.
std::expected<Value, ReplayError> Replay::attributes() const {
  auto bytes = section("replay.attributes.events");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_attributes_events(std::move(*bytes));
}

// Shared by the three event accessors; each stream gets the section bytes, the replay's protocol
// and the kind that selects its event layout.
std::expected<EventStream, ReplayError> Replay::events(std::string_view name, EventKind kind) const {
  auto bytes = section(name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return EventStream(std::move(*bytes), *protocol_, kind);
}

std::expected<EventStream, ReplayError> Replay::tracker_events() const {
  return events("replay.tracker.events", EventKind::Tracker);
}
std::expected<EventStream, ReplayError> Replay::game_events() const { return events("replay.game.events", EventKind::Game); }
std::expected<EventStream, ReplayError> Replay::message_events() const {
  return events("replay.message.events", EventKind::Message);
}

}  // namespace quarn_replay
