#pragma once
// The service client: the one interface (`ServiceApi`) through which the rest
// of the program talks to the web service, its implementation `ApiClient`,
// the network operations behind it, the service origin and the shared HTTP
// client. In dry-run mode uploads, hash checks and the account operations
// go to the in-process mock service instead.
//
// Every network operation is a coroutine of the async runtime; the blocking
// HTTP transfer itself runs on the blocking pool named by the `Transport`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "json/json.h"
#include "platform/http.h"
#include "platform/runtime.h"
#include "policy.h"
#include "records.h"

namespace tarvex::tarvex_api {

inline constexpr std::string_view CLIENT_VERSION = TARVEX_VERSION;
inline constexpr std::string_view USER_AGENT = "tarvex-uploader/" TARVEX_VERSION;
inline constexpr std::string_view UPLOADER_CLIENT_HEADER = "x-uploader-client";
inline constexpr std::string_view UPLOADER_CLIENT_VALUE = "tarvex-uploader";
inline constexpr std::uint64_t ACCOUNT_REQUEST_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t REGISTRATION_TIMEOUT_SECS = 15;

inline constexpr int UPLOAD_MAX_ATTEMPTS = 3;
inline constexpr std::uint64_t UPLOAD_BACKOFF_BASE_MS = 1000;
inline constexpr std::uint64_t UPLOAD_BACKOFF_JITTER_MS = 500;
inline constexpr std::uint64_t RATE_LIMIT_DEFAULT_PAUSE_SECS = 30;
inline constexpr std::uint64_t UNAVAILABLE_DEFAULT_PAUSE_SECS = 15;
inline constexpr std::uint64_t FAILED_UPLOAD_PAUSE_SECS = 10;
inline constexpr std::uint64_t MAX_PAUSE_SECS = 300;
inline constexpr std::size_t UPLOAD_MAX_OWNER_TOONS_BEFORE_APPEND = 19;
inline constexpr std::size_t CHECK_HASHES_BATCH = 500;
inline constexpr std::size_t OWNER_TOON_CACHE_MAX = 8;
// A service reply longer than this is a failed request: nothing the service
// says legitimately comes near it, and reading on would let one reply take
// the memory of the program (and, through the ledger, of the page).
inline constexpr std::size_t SERVICE_MAX_REPLY_BYTES = 4 * 1024 * 1024;
// A hash-check reply lists up to a batch of hashes and fingerprints with
// skip codes; its bound grows with the batch, over room for a policy.
inline constexpr std::size_t CHECK_HASHES_MAX_REPLY_BYTES = 1024 * 1024 + CHECK_HASHES_BATCH * 4 * 1024;
// Texts of the service kept in the ledger, shown or logged (messages,
// codes, names) are cut to this many characters.
inline constexpr std::size_t SERVICE_TEXT_MAX_CHARS = 2000;
inline constexpr std::string_view DEFAULT_RECOMMENDED_MODE = "Storm League";
inline constexpr std::string_view DAILY_QUOTA_DEFAULT_MESSAGE =
    "Daily upload quota reached \u2014 remaining replays can be uploaded tomorrow";

// The production origin, a deployment setting of the build, in its default
// (www.) and bare forms.
std::string_view production_origin();
std::string_view production_origin_bare();

// ---------------------------------------------------------------------------
// Origin, dry-run switch, HTTP client
// ---------------------------------------------------------------------------

// TARVEX_API_BASE_URL trimmed and without trailing slashes, or the
// production origin. Read at every call.
std::string api_base_url();
// A file-name-safe word for a non-production origin; none for production.
std::optional<std::string> custom_origin_slug();
char slug_char(char32_t c);
// TARVEX_DRY_RUN is 1, yes, on or true (trimmed, any case).
bool dry_run_enabled();

// The settings of the shared client.
http::Settings client_settings();
// The one process-wide client, built on first use. When it cannot be built
// the program stops with "Failed to build HTTP client" and the cause.
std::shared_ptr<const http::Client> http_client();

// How a network operation sends its requests: the HTTP client, the pool on
// which the blocking transfer runs, and the clock of back-off sleeps and of
// Retry-After dates.
struct Transport {
  std::shared_ptr<const http::Client> http;
  rt::PoolExecutor blocking;
  std::shared_ptr<rt::Clock> clock;
};

// The shared client, the runtime's blocking pool, the system clock.
Transport default_transport();
Transport default_transport(rt::PoolExecutor blocking, std::shared_ptr<rt::Clock> clock);

// A text of the service cut to SERVICE_TEXT_MAX_CHARS characters, the last
// of them then an ellipsis.
std::string service_text(std::string_view text);
std::optional<std::string> service_text_of(const std::optional<std::string>& text);
// The description of a failed request wherever it is recorded, logged or
// shown. Its URLs and a refused redirect's target are whatever the network
// sent (a hostile service chooses the Location it redirects to), so it is
// made valid UTF-8 and cut as a service text is.
std::string failure_text(const http::Error& error);

// The origin slug of one origin text (trimmed, without trailing slashes):
// the scheme and the rest in slug characters, then a short hash of the
// exact text, so that two origins never share one slug.
std::string origin_slug(std::string_view origin);

// Runs one request on the blocking pool and resumes on the caller's executor.
// Every service request goes through here: its reply is read up to
// SERVICE_MAX_REPLY_BYTES (unless the request sets its own bound) and a
// longer one fails the request, and a redirect is followed only to the
// request's own origin.
rt::Task<std::expected<http::Response, http::Error>> send(Transport transport, http::Request request);

// ---------------------------------------------------------------------------
// Upload
// ---------------------------------------------------------------------------

struct UploadRequest {
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> fingerprint;
  std::optional<std::string> owner_toon;
  std::shared_ptr<const std::vector<std::uint8_t>> contents;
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
  // Set for Final.
  std::optional<UploadAnswer> answer;
  // The message of the five non-final kinds.
  std::string text;

  static UploadResponseKind final_answer(UploadAnswer a) { return {Kind::Final, std::move(a), {}}; }
  static UploadResponseKind of(Kind k, std::string t) { return {k, std::nullopt, std::move(t)}; }
};

// Classifies one reply of the upload endpoint. Pure: no I/O, no log, no
// shared state; the mock service classifies its simulated replies with it.
UploadResponseKind interpret_upload_response(std::uint16_t status, std::string_view body);

// The pause a reply's Retry-After header asks for, 1 to 300 seconds.
std::uint64_t retry_after_secs(const http::Headers& headers, std::uint64_t default_secs);
std::uint64_t retry_after_secs(const http::Headers& headers, std::uint64_t default_secs,
                               std::chrono::system_clock::time_point now);

// Back-off before attempt n + 1 (n = 1 or 2): base plus random jitter.
std::chrono::milliseconds upload_backoff(int attempt);

// Uploads one replay with up to three attempts. Never fails: every outcome
// is an answer.
rt::Task<UploadAnswer> upload_replay(Transport transport, std::shared_ptr<AuthState> auth,
                                                   std::vector<std::string> owner_toons, UploadRequest request);

// ---------------------------------------------------------------------------
// Hash check
// ---------------------------------------------------------------------------

struct SkippedHashEntry {
  std::string hash;
  std::string code;
  friend bool operator==(const SkippedHashEntry&, const SkippedHashEntry&) = default;
};

struct CheckHashesResult {
  std::set<std::string> existing_hashes;
  std::set<std::string> existing_fingerprints;
  std::vector<SkippedHashEntry> skipped;
  std::optional<CutoffPolicy> cutoff_policy;
  friend bool operator==(const CheckHashesResult&, const CheckHashesResult&) = default;
};

// One check-hashes reply body (camelCase or snake_case keys).
json::Result<CheckHashesResult> read_check_hashes_response(std::string_view body);

// Asks in batches of 500 which hashes and fingerprints the service holds.
// Advisory: failed batches are left out of the result.
rt::Task<CheckHashesResult> check_hashes(Transport transport, std::shared_ptr<AuthState> auth,
                                                       std::vector<std::string> owner_toons,
                                                       std::vector<std::string> hashes,
                                                       std::vector<std::string> fingerprints);

// ---------------------------------------------------------------------------
// The dry-run mock service, as the client calls it
// ---------------------------------------------------------------------------

// The in-process mock service. Upload answers come from its simulated
// replies (classified by interpret_upload_response); the others are its
// local state. None of them makes a network request.
class MockService {
 public:
  virtual ~MockService() = default;
  virtual rt::Task<UploadAnswer> upload_replay(UploadRequest request) = 0;
  virtual CheckHashesResult check_hashes(const std::vector<std::string>& hashes,
                                         const std::vector<std::string>& fingerprints) = 0;
  virtual AccountStatus fetch_account_status() = 0;
  virtual PairingStart start_pairing() = 0;
  virtual void disconnect_account() = 0;
  // Every policy fetched from the network is handed on here.
  virtual void set_cutoff_policy(CutoffPolicy policy) = 0;
};

// ---------------------------------------------------------------------------
// Cutoff policy
// ---------------------------------------------------------------------------

// The body of GET /api/patch: none when it carries no policy.
json::Result<std::optional<CutoffPolicy>> read_patch_response(std::string_view body);

rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy(
    Transport transport, std::shared_ptr<MockService> mock);

// ---------------------------------------------------------------------------
// Account status, pairing, disconnection
// ---------------------------------------------------------------------------

struct UploaderMeInstallDto {
  std::optional<std::string> id;
  std::optional<std::string> standing;
  std::uint32_t acceptedUploads = 0;
  std::vector<ClaimedToonSummary> claimedToons;
  std::uint32_t claimedToonsCount = 0;
  std::uint32_t effectiveClaimedToonsCount = 0;
  std::optional<std::uint32_t> maxClaimedToons;
  static json::Result<UploaderMeInstallDto> from_json(const json::Value& v);
};

struct UploaderMeAccountDto {
  std::optional<std::string> maskedEmail;
  std::optional<std::string> subscriptionStatus;
  std::vector<LinkedBattletagSummary> linkedBattletags;
  std::uint32_t unlinkedDiscoveredCount = 0;
  static json::Result<UploaderMeAccountDto> from_json(const json::Value& v);
};

struct UploaderMeApiResponse {
  bool paired = false;
  std::optional<UploaderMeInstallDto> install;
  std::optional<UploaderMeAccountDto> account;
  std::optional<std::string> error;
  static json::Result<UploaderMeApiResponse> from_json(const json::Value& v);
};

json::Result<UploaderMeApiResponse> read_uploader_me(std::string_view body);
AccountStatus unpaired_status();
AccountStatus account_status_from(const UploaderMeApiResponse& reply);

rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status(
    Transport transport, std::shared_ptr<AuthState> auth);

struct PairStartApiResponse {
  std::optional<std::string> verifyCode;
  std::optional<std::string> claimUrl;
  std::optional<std::uint64_t> expiresAt;
  std::optional<std::string> error;
  static json::Result<PairStartApiResponse> from_json(const json::Value& v);
};

rt::Task<std::expected<PairingStart, std::string>> start_pairing(Transport transport,
                                                                                std::shared_ptr<AuthState> auth,
                                                                                std::vector<std::string> owner_toons);
rt::Task<std::expected<void, std::string>> disconnect_account(Transport transport,
                                                                             std::shared_ptr<AuthState> auth);

// ---------------------------------------------------------------------------
// Lobby scout
// ---------------------------------------------------------------------------

struct LobbyScoutResponse {
  std::string recommendedMode{DEFAULT_RECOMMENDED_MODE};
  std::vector<LobbyPlayerScout> players;
  static json::Result<LobbyScoutResponse> from_json(const json::Value& v);
  friend bool operator==(const LobbyScoutResponse&, const LobbyScoutResponse&) = default;
};

json::Result<LobbyScoutResponse> read_lobby_scout_response(std::string_view body);
std::string lobby_scout_url();

// Anonymous: no token, no registration, no marks.
rt::Task<std::expected<LobbyScoutResponse, std::string>> lobby_scout_lookup(
    Transport transport, LobbyScoutRequest request);

// ---------------------------------------------------------------------------
// The service interface
// ---------------------------------------------------------------------------

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  virtual rt::Task<UploadAnswer> upload_replay(UploadRequest request) = 0;
  // Ids holding a "-" are fingerprints, the others file hashes; the answer
  // is the set of them the service already holds. Nothing calls it yet.
  virtual rt::Task<std::set<std::string>> preflight_check(std::vector<std::string> ids) = 0;
  virtual rt::Task<CheckHashesResult> check_hashes(std::vector<std::string> hashes,
                                                                 std::vector<std::string> fingerprints) = 0;
  virtual rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy() = 0;
  virtual rt::Task<std::expected<LobbyScoutResponse, std::string>> lobby_scout_lookup(
      LobbyScoutRequest request) = 0;
  virtual std::vector<std::string> owner_toons() = 0;
  virtual rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() = 0;
  virtual rt::Task<std::expected<PairingStart, std::string>> start_pairing() = 0;
  virtual rt::Task<std::expected<void, std::string>> disconnect_account() = 0;
};

class ApiClient final : public ServiceApi {
 public:
  // `mock` is present exactly in dry-run mode; the choice is fixed here.
  // Without a transport the shared client, the runtime's blocking pool and
  // the system clock are used.
  ApiClient(std::shared_ptr<AuthState> auth, std::shared_ptr<MockService> mock);
  ApiClient(std::shared_ptr<AuthState> auth, std::shared_ptr<MockService> mock, Transport transport);

  rt::Task<UploadAnswer> upload_replay(UploadRequest request) override;
  rt::Task<std::set<std::string>> preflight_check(std::vector<std::string> ids) override;
  rt::Task<CheckHashesResult> check_hashes(std::vector<std::string> hashes,
                                                         std::vector<std::string> fingerprints) override;
  rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy() override;
  rt::Task<std::expected<LobbyScoutResponse, std::string>> lobby_scout_lookup(
      LobbyScoutRequest request) override;
  std::vector<std::string> owner_toons() override { return cached_owner_toons(); }
  rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() override;
  rt::Task<std::expected<PairingStart, std::string>> start_pairing() override;
  rt::Task<std::expected<void, std::string>> disconnect_account() override;

  // A copy of the owner-toon cache, filled from the provider (at most 8
  // distinct entries) while it is still empty.
  std::vector<std::string> cached_owner_toons();

  const std::shared_ptr<AuthState>& auth() const { return auth_; }

 private:
  std::shared_ptr<AuthState> auth_;
  std::mutex owner_toon_mutex_;
  std::vector<std::string> owner_toon_cache_;
  std::shared_ptr<MockService> mock_;
  Transport transport_;
};

}  // namespace tarvex::tarvex_api
