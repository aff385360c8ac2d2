#pragma once
// Internals of the replay facade that tests reach.

#include <cstdint>
#include <expected>

#include "quarn_replay/error.h"
#include "quarn_replay/value.h"

namespace quarn_replay::detail {

// The base build named by a decoded user-data header (m_version.m_baseBuild).
std::expected<std::uint32_t, ReplayError> base_build_of(const Value& header);

}  // namespace quarn_replay::detail
