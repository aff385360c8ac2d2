#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quarn_replay/error.h"
#include "quarn_replay/value.h"

namespace quarn_replay {

// replay.attributes.events as a Struct: "source", "mapNamespace" and "scopes"
// (scope number -> attribute id -> list of {"namespace", "attrid", "value"}),
// groups in order of first appearance. An empty file gives an empty Struct.
std::expected<Value, ReplayError> decode_attributes_events(std::vector<std::uint8_t> bytes);

}  // namespace quarn_replay
