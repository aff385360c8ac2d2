#pragma once
// Temporary stand-ins for records and functions of neighbouring modules that
// have not landed yet. Each is replaced by the real header once it lands.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.h"
#include "records.h"

namespace tarvex {

struct CutoffPolicy {
  std::uint64_t windowSize = 10;
  std::string activeMajorPatch = "2.57.0";
  std::string minMajorPatch = "2.55.4";
  std::vector<std::string> allowedMajorPatches;
  std::vector<std::string> allowedGameTypes;
  std::uint64_t maxFileSizeBytes = 0;
  std::optional<std::uint32_t> uploadRatePerMinute;
  std::optional<std::uint32_t> maxClaimedToons;
  std::optional<std::string> version;
  std::optional<std::string> updatedAt;
  std::int64_t lastFetchedTimestamp = 0;
  static CutoffPolicy default_policy();
  friend bool operator==(const CutoffPolicy&, const CutoffPolicy&) = default;
};
json::Value to_json(const CutoffPolicy& p);

namespace model {
int compare_versions(std::string_view a, std::string_view b);
std::optional<std::string> canonical_map_name(std::string_view name);
bool is_brawl_map(std::string_view name);
}  // namespace model

namespace replay_parser {
struct ReplayParseError {
  std::string text;
  std::string to_string() const { return text; }
};
struct ReplaySummary {
  std::string fingerprint;
  std::string version;
  std::string patch;
  std::string game_mode;
  std::string map_name;
  bool is_brawl = false;
};
struct MatchPlayer {
  std::string hero;
  std::int64_t toon_id = 0;
  bool winner = false;
  std::uint8_t region = 0;
  std::uint8_t realm = 0;
  std::uint8_t team = 0;
};
struct MatchAnalysis {
  std::string fingerprint;
  std::string version;
  std::string game_mode;
  std::string map_name;
  std::string played_at;
  std::vector<MatchPlayer> players;
  std::uint32_t game_length_secs = 0;
};
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::span<const std::uint8_t> bytes,
                                                             std::string_view name);
std::expected<MatchAnalysis, ReplayParseError> analyze_match(std::span<const std::uint8_t> bytes,
                                                             std::string_view name);
}  // namespace replay_parser

namespace tarvex_api {
struct UploadRequest {
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> fingerprint;
  std::optional<std::string> owner_toon;
  std::shared_ptr<const std::vector<std::uint8_t>> contents;
};
struct SkippedHashEntry {
  std::string hash;
  std::string code;
};
struct CheckHashesResult {
  std::set<std::string> existing_hashes;
  std::set<std::string> existing_fingerprints;
  std::vector<SkippedHashEntry> skipped;
  std::optional<CutoffPolicy> cutoff_policy;
};
struct UploadAnswer {
  UploadStatus status;
  std::optional<std::uint64_t> retry_after_secs;
  bool daily_quota = false;
  bool upgrade_required = false;
  std::optional<CutoffPolicy> cutoff_policy;
  std::optional<std::string> server_code;
  std::optional<std::string> fingerprint;
  friend bool operator==(const UploadAnswer&, const UploadAnswer&) = default;
};
struct UploadResponseKind {
  enum class Kind : std::uint8_t { Final, Unauthorized, RateLimited, DailyQuota, ServiceUnavailable, RetryableError };
  Kind kind = Kind::Final;
  std::optional<UploadAnswer> answer;
  std::string text;
};
UploadResponseKind interpret_upload_response(std::uint16_t status, std::string_view body);
class MockService {
 public:
  virtual ~MockService() = default;
  virtual boost::asio::awaitable<UploadAnswer> upload_replay(UploadRequest request) = 0;
  virtual CheckHashesResult check_hashes(const std::vector<std::string>& hashes,
                                         const std::vector<std::string>& fingerprints) = 0;
  virtual AccountStatus fetch_account_status() = 0;
  virtual PairingStart start_pairing() = 0;
  virtual void disconnect_account() = 0;
  virtual void set_cutoff_policy(CutoffPolicy policy) = 0;
};
}  // namespace tarvex_api

}  // namespace tarvex
