#pragma once
// The service's cutoff policy: which matches it wants uploaded. One record,
// one JSON reading rule for every place a policy arrives (the policy
// endpoint, upload and hash-check replies, the settings store), one writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tarvex {

enum class CutoffPolicyField : std::uint8_t {
  WindowSize,
  ActiveMajorPatch,
  MinMajorPatch,
  AllowedMajorPatches,
  AllowedGameTypes,
  MaxFileSizeBytes,
  UploadRatePerMinute,
  MaxClaimedToons,
  Version,
  UpdatedAt,
  LastFetchedTimestamp,
  // Any other key: skipped by the readers.
  Unknown,
};

struct CutoffPolicy {
  std::uint64_t windowSize = 0;
  std::string activeMajorPatch;
  std::string minMajorPatch;
  std::vector<std::string> allowedMajorPatches;
  std::vector<std::string> allowedGameTypes;
  std::uint64_t maxFileSizeBytes = 0;
  std::optional<std::uint32_t> uploadRatePerMinute;
  std::optional<std::uint32_t> maxClaimedToons;
  std::optional<std::string> version;
  std::optional<std::string> updatedAt;
  std::int64_t lastFetchedTimestamp = 0;

  // The built-in policy used while none is cached and none can be fetched.
  static CutoffPolicy default_policy();

  // Object form (keys exact, camelCase) or array form (values in field
  // order, at least the four required ones, at most eleven).
  static json::Result<CutoffPolicy> deserialize(const json::Value& v);
  // null gives none; anything else as deserialize().
  static json::Result<std::optional<CutoffPolicy>> deserialize_optional(const json::Value& v);
  static CutoffPolicyField deserialize_field(std::string_view key);
  static json::Result<CutoffPolicy> from_json(const json::Value& v) { return deserialize(v); }

  // Identifies the judging rules: the trimmed `version` when not blank, else
  // "h:" and 16 hex digits of a digest of the judging fields.
  static std::string decision_version(const CutoffPolicy& policy);

  friend bool operator==(const CutoffPolicy&, const CutoffPolicy&) = default;
};

// All eleven keys in field order, an absent optional value as null.
json::Value to_json(const CutoffPolicy& policy);

enum class SkipReason : std::uint8_t;
// The skip reason behind a service's skip code (trimmed, exact): unknown or
// absent codes give server_skipped.
SkipReason skip_reason_from_server_code(const std::optional<std::string>& code);

}  // namespace tarvex
