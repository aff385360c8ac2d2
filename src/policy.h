#pragma once
// The service's cutoff policy: which matches it wants uploaded. One record,
// one JSON reading rule for every place a policy arrives (the policy
// endpoint, upload and hash-check replies, the settings store), one writer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/runtime.h"

namespace tarvex {

namespace replay_parser {
struct ReplaySummary;
}
namespace tarvex_api {
class ServiceApi;
}
class UploadPipeline;
enum class SkipReason : std::uint8_t;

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

// The most of one replay a scan or a job holds in memory. No real replay
// comes near it; a longer file is hashed as it streams past and judged too
// large even when the policy sets no size limit.
inline constexpr std::uint64_t REPLAY_HOLD_CEILING = 64u * 1024 * 1024;

// The decision version is stored with every skip the policy causes; a
// version name longer than this many characters is stored as its digest, so
// a service's long name costs each row a few dozen bytes, not the name again.
inline constexpr std::size_t DECISION_VERSION_MAX_CHARS = 128;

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

  // Identifies the judging rules: the trimmed `version` when not blank (a
  // version longer than DECISION_VERSION_MAX_CHARS as "sha256:" and the hex
  // digest of it), else "h:" and 16 hex digits of a digest of the judging
  // fields.
  static std::string decision_version(const CutoffPolicy& policy);

  // The longest file judged and held whole: the policy's limit within the
  // hold ceiling (the ceiling when the policy sets none).
  static std::uint64_t held_size_limit(const CutoffPolicy& policy);

  // The local judgement of one replay, first match wins: too large (past
  // held_size_limit), then
  // (for an unanalysed replay only a brawl file name) unknown mode, brawl,
  // disallowed mode, old patch, no winner. None: the replay may be uploaded.
  static std::optional<SkipReason> skip_reason_for(const replay_parser::ReplaySummary* summary,
                                                   std::string_view file_name, std::uint64_t file_size,
                                                   const CutoffPolicy& policy);

  friend bool operator==(const CutoffPolicy&, const CutoffPolicy&) = default;
};

// All eleven keys in field order, an absent optional value as null.
json::Value to_json(const CutoffPolicy& policy);

// The skip reason behind a service's skip code (trimmed, exact): unknown or
// absent codes give server_skipped.
SkipReason skip_reason_from_server_code(const std::optional<std::string>& code);

// Reasons that depend on the policy's rules (recorded with its decision
// version) and reasons that depend on the replay analysis (recorded with the
// parser version); server_skipped is neither.
bool is_policy_skip(SkipReason reason);
bool is_parser_skip(SkipReason reason);

// ---------------------------------------------------------------------------
// The policy the uploader currently obeys: remembered across restarts in the
// settings store, fetched at most every six hours, with a growing back-off
// after failed fetches and the built-in default while nothing better exists.

inline constexpr std::int64_t POLICY_FRESH_SECS = 21600;
inline constexpr std::int64_t POLICY_RETRY_BASE_SECS = 300;
inline constexpr std::int64_t POLICY_RETRY_MAX_SECS = 3600;
inline constexpr std::string_view CUTOFF_POLICY_KEY = "cutoff_policy";

class PolicyService;
namespace policy {
// The service with the policy persisted under `cutoff_policy` in the store
// file, when there is one that reads; an empty cache otherwise (no log).
std::shared_ptr<PolicyService> load_persisted(std::optional<std::filesystem::path> settings_file,
                                              std::shared_ptr<rt::Clock> clock = nullptr);
}  // namespace policy

class PolicyService {
 public:
  // `settings_file`: the store file holding the policy (none: nothing is
  // read or written); `clock`: the wall clock (the system's when null).
  PolicyService(std::optional<std::filesystem::path> settings_file, std::shared_ptr<rt::Clock> clock);

  std::optional<CutoffPolicy> current() const;
  // Makes the policy current, clears the back-off and persists it (a failed
  // save is ignored).
  void store(CutoffPolicy policy);
  // A policy the service sent along with an answer: counts as fetched now.
  void adopt_from_rejection(CutoffPolicy policy);

  // The policy to judge by: the fresh cache, else (when no back-off runs) one
  // fetch at a time from the service, else the cache or the default.
  rt::Task<CutoffPolicy> resolve(std::shared_ptr<tarvex_api::ServiceApi> api);
  // resolve() through the pipeline's service interface, then applies the
  // policy's upload rate and re-evaluates earlier policy skips.
  static rt::Task<CutoffPolicy> refresh(std::shared_ptr<UploadPipeline> pipeline);

  std::uint32_t failures() const;
  std::int64_t next_retry_at() const;

 private:
  friend std::shared_ptr<PolicyService> policy::load_persisted(std::optional<std::filesystem::path>,
                                                               std::shared_ptr<rt::Clock>);
  std::int64_t now_secs() const;
  bool is_fresh(const std::optional<CutoffPolicy>& p, std::int64_t now) const;

  std::optional<std::filesystem::path> settings_file_;
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex cached_mutex_;
  std::optional<CutoffPolicy> cached_;
  rt::Semaphore refresh_lock_{1};
  mutable std::mutex backoff_mutex_;
  std::uint32_t failures_ = 0;
  std::int64_t next_retry_at_ = 0;
};

}  // namespace tarvex
