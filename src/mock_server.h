#pragma once
// The in-process stand-in for the web service in dry-run mode: it answers
// uploads, hash checks, account status, pairing and disconnection locally,
// validating replays the way the service does and forcing error replies on
// request (TARVEX_MOCK_SCENARIO). Its state lives in memory for the run only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime.h"
#include "policy.h"
#include "replay_parser/replay_parser.h"
#include "records.h"
#include "tarvex_api.h"

namespace tarvex::mock_server {

inline constexpr std::string_view MOCK_LOG_PREFIX = "[DRY RUN \u2022 MOCK SERVER] ";
inline constexpr std::string_view MOCK_VERIFY_CODE = "Q4W-58T";
inline constexpr std::uint64_t MOCK_PAIRING_EXPIRY_MS = 600000;
inline constexpr std::uint64_t MOCK_PAIRING_CONFIRM_DELAY_MS = 3000;
inline constexpr std::size_t MOCK_MAX_SKIPPED_ENTRIES = 100;
inline constexpr std::chrono::milliseconds MOCK_UPLOAD_LATENCY{15};
inline constexpr std::uint64_t MOCK_DEFAULT_MAX_FILE_SIZE_BYTES = 10485760;
inline constexpr std::size_t MOCK_MAX_OWNER_TOON_BYTES = 64;

struct MockPairing {
  std::optional<std::uint64_t> pending_since_ms;
  bool paired = false;
};

// A rejection or skip remembered per file, answered again for later uploads.
struct StoredOutcome {
  std::string code;
  std::string message;
  std::optional<std::string> fingerprint;
  std::optional<std::string> patch_version;
  std::optional<std::string> game_type;
  std::string_view status;  // "rejected" or "skipped"
  std::uint16_t reply_status = 0;
};

// What the service's upload endpoint would have sent: status, compact JSON
// body, and the Retry-After header as seconds.
struct MockReply {
  std::string body;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;
};

struct MatchCheckFailure {
  std::string message;
  std::string_view code;
  bool rejected = false;
  bool operator==(const MatchCheckFailure&) const = default;
};

using ParseSummaryFn = std::function<std::expected<replay_parser::ReplaySummary, replay_parser::ReplayParseError>(
    std::span<const std::uint8_t>, std::string_view)>;
using AnalyzeMatchFn = std::function<std::expected<replay_parser::MatchAnalysis, replay_parser::ReplayParseError>(
    std::span<const std::uint8_t>, std::string_view)>;

// Everything the mock takes from the outside world, replaceable in tests.
struct MockEnvironment {
  // Wall clock of the pairing and the date check; timer of the latency wait.
  std::shared_ptr<rt::Clock> clock;
  // Raw value of TARVEX_MOCK_SCENARIO, none when unset; read at every upload.
  std::function<std::optional<std::string>()> scenario;
  ParseSummaryFn parse_summary;
  AnalyzeMatchFn analyze_match;
  // Fresh upload id (random version-4 UUID text).
  std::function<std::string()> new_upload_id;
  // Where the replay parser runs; none means the process runtime's blocking pool.
  std::optional<rt::PoolExecutor> blocking;

  // The real clock, the real environment variable, the real parser.
  static MockEnvironment system();
};

// Fixed values of the simulated service.
struct MockConfig {
  // Web origin of the service's site; the pairing's claim page lives below it.
  std::string public_web_origin;
  // Domain named in the queued message.
  std::string public_domain;
  // Masked address of the demonstration account.
  std::string masked_email;

  static MockConfig defaults();
};

class MockServer final : public tarvex_api::MockService, public std::enable_shared_from_this<MockServer> {
 public:
  explicit MockServer(CutoffPolicy policy, MockEnvironment env = MockEnvironment::system(),
                      MockConfig config = MockConfig::defaults());
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;

  // The one mock of a dry-run process, shared with the service client.
  static std::shared_ptr<MockServer> create(CutoffPolicy policy, MockEnvironment env = MockEnvironment::system(),
                                            MockConfig config = MockConfig::defaults());

  void set_cutoff_policy(CutoffPolicy policy) override;
  CutoffPolicy cutoff_policy() const;

  PairingStart start_pairing() override;
  AccountStatus fetch_account_status() override;
  // Never fails.
  void disconnect_account() override;
  tarvex_api::CheckHashesResult check_hashes(const std::vector<std::string>& hashes,
                                             const std::vector<std::string>& fingerprints) override;
  void remember_outcome(std::string_view file_hash, StoredOutcome outcome);

  // mock_upload_replay over this mock; it must be owned by a shared_ptr.
  boost::asio::awaitable<tarvex_api::UploadAnswer> upload_replay(tarvex_api::UploadRequest request) override;

  // Answers one upload as the service's endpoint would. Synchronous; runs the
  // replay parser, so callers keep it off the async runtime's workers.
  MockReply handle_upload(const tarvex_api::UploadRequest& request);

  const MockEnvironment& environment() const { return env_; }

 private:
  std::optional<std::uint64_t> now_ms() const;

  MockEnvironment env_;
  MockConfig config_;

  // Lock order when several are held: accepted_hashes, accepted_fingerprints,
  // outcomes, policy (always last). The pairing lock is always taken alone.
  mutable std::mutex policy_mutex_;
  CutoffPolicy policy_;
  std::mutex pairing_mutex_;
  MockPairing pairing_;
  std::mutex accepted_hashes_mutex_;
  std::set<std::string> accepted_hashes_;
  std::mutex accepted_fingerprints_mutex_;
  std::set<std::string> accepted_fingerprints_;
  std::mutex outcomes_mutex_;
  std::map<std::string, StoredOutcome> outcomes_;
};

// The dry-run body of the service's upload: waits the mock latency, answers
// the upload on the blocking pool and classifies the reply as a network
// reply would be. Never fails.
boost::asio::awaitable<tarvex_api::UploadAnswer> mock_upload_replay(std::shared_ptr<MockServer> mock,
                                                                    tarvex_api::UploadRequest request);

// Turns a simulated reply into the answer the pipeline sees, through the
// same classification as network replies; one attempt, no marks set.
tarvex_api::UploadAnswer answer_from_reply(const MockReply& reply);

// Forced reply chosen by a TARVEX_MOCK_SCENARIO value; none for an unset,
// blank, non-UTF-8 or unknown value.
std::optional<MockReply> scenario_reply(const std::optional<std::string>& raw);

// An owner toon the service accepts: digits-"Hero"-digits[-digits], at most
// 64 bytes once trimmed. Blank counts as absent and passes.
bool is_valid_owner_toon(std::string_view owner_toon);

// The archive begins with "MPQ" and 0x1A or 0x1B.
bool has_archive_signature(std::span<const std::uint8_t> contents);

// Match checks of the service, first failure wins.
std::expected<void, MatchCheckFailure> validate_match(const replay_parser::MatchAnalysis& analysis,
                                                      std::chrono::system_clock::time_point now);
bool is_mode_allowed(std::string_view mode, const std::vector<std::string>& allowed_game_types);
bool is_patch_allowed(std::string_view patch, const CutoffPolicy& policy);

// Whole seconds since the Unix epoch of an RFC 3339 date and time, none when
// the text is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace tarvex::mock_server
