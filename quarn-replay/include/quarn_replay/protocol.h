#pragma once
// Per-build protocol type tables, read from the documents embedded in the
// program, and the lookup of the protocol for a base build.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_replay {

struct OffsetBits {
  std::int64_t offset = 0;
  std::uint32_t bits = 0;
  friend bool operator==(const OffsetBits&, const OffsetBits&) = default;
};

struct StructField {
  std::string name;
  std::uint32_t type_id = 0;
  std::int32_t tag = 0;
  friend bool operator==(const StructField&, const StructField&) = default;
};

struct ChoiceField {
  std::uint32_t tag = 0;
  std::string name;
  std::uint32_t type_id = 0;
  friend bool operator==(const ChoiceField&, const ChoiceField&) = default;
};

struct EventTypeEntry {
  std::uint32_t eventid = 0;
  std::uint32_t type_id = 0;
  std::string name;
  friend bool operator==(const EventTypeEntry&, const EventTypeEntry&) = default;
};

// Kind words in declaration order: int array bitarray blob bool choice fourcc
// null optional real32 real64 struct.
enum class TypeKind : std::uint8_t { Int, Array, Bitarray, Blob, Bool, Choice, Fourcc, Null, Optional, Real32, Real64, Struct };

std::string_view type_kind_word(TypeKind kind);

// One entry of a type table. Only the members that belong to `kind` are set:
// `bounds` for int, array, bitarray, blob and choice; `type_id` for array (the
// element) and optional (the contained value); `choices` for choice; `fields`
// for struct.
struct TypeInfo {
  TypeKind kind = TypeKind::Null;
  OffsetBits bounds;
  std::uint32_t type_id = 0;
  std::vector<ChoiceField> choices;
  std::vector<StructField> fields;
  friend bool operator==(const TypeInfo&, const TypeInfo&) = default;
};

struct ProtocolData {
  std::uint32_t build = 0;
  std::vector<TypeInfo> typeinfos;
  std::uint32_t replay_header_typeid = 0;
  std::uint32_t game_details_typeid = 0;
  std::uint32_t replay_initdata_typeid = 0;
  std::uint32_t game_eventid_typeid = 0;
  std::uint32_t message_eventid_typeid = 0;
  std::uint32_t tracker_eventid_typeid = 0;
  std::uint32_t svaruint32_typeid = 0;
  std::uint32_t replay_userid_typeid = 0;
  std::vector<EventTypeEntry> game_event_types;
  std::vector<EventTypeEntry> message_event_types;
  std::vector<EventTypeEntry> tracker_event_types;
  friend bool operator==(const ProtocolData&, const ProtocolData&) = default;
};

// Reads one protocol document strictly; the error is a detail followed by
// " at line L column C".
std::expected<ProtocolData, std::string> parse_protocol_document(std::string_view text);

// The protocol of the greatest embedded build not above `build`; null below the
// oldest one. 4294967295 asks for the newest. The first call of the process
// reads every embedded document (other callers wait meanwhile); the reference
// stays valid for the rest of the process. Should an embedded document fail to
// read, the call returns null and the next call tries again.
const ProtocolData* protocol_for_build(std::uint32_t build);

// The builds of the embedded documents, ascending (no reading involved).
std::vector<std::uint32_t> embedded_protocol_builds();

// The error text of the last failed registry initialisation ("invalid protocol
// data for build {}: {}"), empty when none failed.
std::string protocol_registry_error();

// A decoder's type table: shared and immutable, entry n is typeid n.
using TypeTable = std::shared_ptr<const std::vector<TypeInfo>>;
TypeTable type_table_for(std::vector<TypeInfo> typeinfos);
// Shares the table of a registry protocol without copying it (the registry's
// records live for the whole process).
TypeTable type_table_of(const ProtocolData& protocol);

}  // namespace quarn_replay
