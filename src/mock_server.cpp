/*
 * Simulates the upload service for dry runs. MockServer keeps, behind separate mutexes, the
 * pairing state, the accepted file keys and match fingerprints, the remembered outcomes of skipped
 * or rejected files, and the cutoff policy. An upload goes through mock_upload_replay, which waits
 * a simulated latency, runs handle_upload on a blocking executor and turns the resulting HTTP-like
 * MockReply into an UploadAnswer with the shared response interpreter. check_hashes and
 * fetch_account_status read that same state.
 */
#include "mock_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "json/json.h"
#include "logging.h"
#include "platform/crypto.h"
#include "model.h"
#include "unicode.h"

namespace tarvex::mock_server {

namespace {

using json::Value;
using tarvex_api::CheckHashesResult;
using tarvex_api::SkippedHashEntry;
using tarvex_api::UploadRequest;

// Empty text does not count as digits.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An absent optional becomes JSON null.
Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

std::string body_of(const Value& v) { return json::write(v); }

// Builds a failure that comes before any parsing, so it carries no file key; retry_after becomes
// the reply's retry hint.
MockReply early_failure(std::uint16_t status, std::string_view status_text, std::string_view code,
                        std::string_view error, std::optional<std::uint64_t> retry_after = std::nullopt) {
  Value body = Value::object();
  body.add("success", false);
  body.add("status", status_text);
  body.add("code", code);
  body.add("error", error);
  return MockReply{body_of(body), status, retry_after};
}

// The common head of a replay failure; members named by each step follow.
Value replay_failure_head(std::string_view code, const std::string& file_key) {
  Value body = Value::object();
  body.add("success", false);
  body.add("status", "rejected");
  body.add("code", code);
  body.add("fileHash", file_key);
  body.add("replayHash", file_key);
  return body;
}

// Head of a skip: success stays true, because a skipped file is a handled outcome, not an error.
Value skip_head(std::string_view code, const std::string& file_key) {
  Value body = Value::object();
  body.add("success", true);
  body.add("status", "skipped");
  body.add("skipped", true);
  body.add("code", code);
  body.add("fileHash", file_key);
  body.add("replayHash", file_key);
  return body;
}

// Rebuilds a reply from a remembered outcome. success and skipped are true only when the status is
// "skipped", and error is then null; otherwise error repeats the message. The stored HTTP status
// is reused, so a repeated file gets the same status as its first answer.
MockReply reply_from_stored(const StoredOutcome& o, const std::string& key) {
  const bool skipped = o.status == "skipped";
  Value body = Value::object();
  body.add("success", skipped);
  body.add("status", o.status);
  body.add("skipped", skipped);
  body.add("code", o.code);
  body.add("replayHash", key);
  body.add("fileHash", key);
  body.add("fingerprint", text_or_null(o.fingerprint));
  body.add("gameType", text_or_null(o.game_type));
  body.add("patchVersion", text_or_null(o.patch_version));
  body.add("message", o.message);
  body.add("error", skipped ? Value(nullptr) : Value(o.message));
  return MockReply{body_of(body), o.reply_status, std::nullopt};
}

// ---- RFC 3339 ------------------------------------------------------------

bool take_digits(std::string_view& s, std::size_t n, int& out) {
  // Reads exactly n digits into out. On failure both out and s stay untouched, because the loop
  // works on a local and the prefix is removed only at the end. Example: "2024-05" with n 4 yields
  // 2024 and leaves "-05".
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; the caller checks that range first.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls last; January and February belong to the
  // previous year. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Floor division, so negative years land in the right 400-year era of 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// floor rounds toward negative infinity, so a time before the epoch is not rounded up.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The blocking job of one upload.
struct HandleUploadJob {
  // Holding the shared server keeps it alive until the blocking job ends.
  std::shared_ptr<MockServer> mock;
  UploadRequest request;
  MockReply operator()() const { return mock->handle_upload(request); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Environment and configuration
// ---------------------------------------------------------------------------

MockEnvironment MockEnvironment::system() {
  MockEnvironment env;
  env.clock = rt::system_clock();
  // The variable is read on every call, not cached.
  env.scenario = [] { return read_env("TARVEX_MOCK_SCENARIO"); };
  env.parse_summary = [](std::span<const std::uint8_t> bytes, std::string_view name) {
    return replay_parser::parse_summary(bytes, std::filesystem::path(name));
  };
  env.analyze_match = [](std::span<const std::uint8_t> bytes, std::string_view name) {
    return replay_parser::analyze_match(bytes, std::filesystem::path(name));
  };
  env.new_upload_id = [] { return crypto::uuid_v4(); };
  return env;
}

MockConfig MockConfig::defaults() {
  // The production site, never TARVEX_API_BASE_URL: the mock stands for the
  // real service whatever origin the build talks to.
  std::string origin(tarvex_api::production_origin());
  std::string domain(tarvex_api::production_origin_bare());
  if (auto p = domain.find("://"); p != std::string::npos) domain.erase(0, p + 3);
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  return MockConfig{origin, domain, "d***o@" + domain};
}

// ---------------------------------------------------------------------------
// State and account operations
// ---------------------------------------------------------------------------

MockServer::MockServer(CutoffPolicy policy, MockEnvironment env, MockConfig config)
    : env_(std::move(env)), config_(std::move(config)), policy_(std::move(policy)) {
  // Each hook the caller left empty is taken from the system environment, so a test can replace
  // only the hooks it needs.
  MockEnvironment fallback = MockEnvironment::system();
  if (!env_.clock) env_.clock = fallback.clock;
  if (!env_.scenario) env_.scenario = fallback.scenario;
  if (!env_.parse_summary) env_.parse_summary = fallback.parse_summary;
  if (!env_.analyze_match) env_.analyze_match = fallback.analyze_match;
  if (!env_.new_upload_id) env_.new_upload_id = fallback.new_upload_id;
}

std::shared_ptr<MockServer> MockServer::create(CutoffPolicy policy, MockEnvironment env, MockConfig config) {
  return std::make_shared<MockServer>(std::move(policy), std::move(env), std::move(config));
}

void MockServer::set_cutoff_policy(CutoffPolicy policy) {
  std::lock_guard lock(policy_mutex_);
  policy_ = std::move(policy);
}

CutoffPolicy MockServer::cutoff_policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

// Returns nullopt for a clock before the epoch; callers then use 0 or skip the steps that depend
// on time.
std::optional<std::uint64_t> MockServer::now_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->wall_now().time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

PairingStart MockServer::start_pairing() {
  const std::uint64_t now = now_ms().value_or(0);
  {
    std::lock_guard lock(pairing_mutex_);
    // A new start always resets pairing, even for an account that is already paired.
    pairing_.pending_since_ms = now;
    pairing_.paired = false;
  }
  // The verify code stays out of the log.
  TLOG_INFO("mock_server", "{}POST /api/uploader/pair/start", MOCK_LOG_PREFIX);
  PairingStart start;
  start.verify_code = std::string(MOCK_VERIFY_CODE);
  start.claim_url = config_.public_web_origin + "/profile";
  // Saturating add: a clock near the top of the range gives the largest value instead of wrapping.
  start.expires_at_ms = now > std::numeric_limits<std::uint64_t>::max() - MOCK_PAIRING_EXPIRY_MS
                            ? std::numeric_limits<std::uint64_t>::max()
                            : now + MOCK_PAIRING_EXPIRY_MS;
  return start;
}

// Confirmation is simulated lazily. The first status fetch at least MOCK_PAIRING_CONFIRM_DELAY_MS
// after start_pairing marks the account paired; without a usable clock nothing changes.
AccountStatus MockServer::fetch_account_status() {
  std::size_t accepted = 0;
  {
    // The hashes lock is released before the pairing lock is taken, so this method never holds two
    // locks at once.
    std::lock_guard lock(accepted_hashes_mutex_);
    accepted = accepted_hashes_.size();
  }
  const auto now = now_ms();

  std::lock_guard lock(pairing_mutex_);
  if (now && pairing_.pending_since_ms) {
    const std::uint64_t since = *pairing_.pending_since_ms;
    // A clock that moved backwards gives an age of 0 rather than wrapping around.
    const std::uint64_t age = *now > since ? *now - since : 0;
    if (age >= MOCK_PAIRING_CONFIRM_DELAY_MS) {
      pairing_.paired = true;
      pairing_.pending_since_ms.reset();
      TLOG_INFO("mock_server", "{}Simulated browser pairing confirmation completed", MOCK_LOG_PREFIX);
    }
  }

  AccountStatus s;
  s.paired = pairing_.paired;
  s.install_id = "mock-dry-run-install";
  s.standing = pairing_.paired ? "trusted" : "established";
  // Clamped to fit the 32-bit field.
  s.accepted_uploads = static_cast<std::uint32_t>(
      std::min<std::size_t>(accepted, std::numeric_limits<std::uint32_t>::max()));
  if (pairing_.paired) {
    s.masked_email = config_.masked_email;
    s.subscription_status = "pro";
    s.linked_battletags.push_back(LinkedBattletagSummary{"DemoPlayer#1234", 1, true});
    s.unlinked_discovered_count = 1;
  }
  s.claimed_toons_count = 0;
  s.effective_claimed_toons_count = 0;
  // Fixed, whatever the held policy says.
  s.max_claimed_toons = 10;
  return s;
}

void MockServer::disconnect_account() {
  {
    std::lock_guard lock(pairing_mutex_);
    pairing_.paired = false;
    pairing_.pending_since_ms.reset();
  }
  TLOG_INFO("mock_server", "{}DELETE /api/uploader/me -> unpaired", MOCK_LOG_PREFIX);
}

// Each id is matched after trimming and lowercasing, but results report the id exactly as given.
// An id containing '-' that is not an accepted file key is also looked up among the accepted
// fingerprints. An id that is neither gets a skipped entry only when an outcome was remembered for
// it, up to MOCK_MAX_SKIPPED_ENTRIES entries.
CheckHashesResult MockServer::check_hashes(const std::vector<std::string>& hashes,
                                           const std::vector<std::string>& fingerprints) {
  CheckHashesResult result;
  {
    // Locks are taken in the order hashes, fingerprints, outcomes, then policy. The other methods
    // take hashes before fingerprints and take outcomes and policy alone, so every thread acquires
    // locks in the same order.
    std::lock_guard hashes_lock(accepted_hashes_mutex_);
    std::lock_guard fingerprints_lock(accepted_fingerprints_mutex_);
    std::lock_guard outcomes_lock(outcomes_mutex_);

    for (const auto& id : hashes) {
      const std::string key = unicode::to_lower(unicode::trim(id));
      if (key.empty()) continue;
      if (accepted_hashes_.contains(key)) {
        result.existing_hashes.insert(id);
      } else if (key.find('-') != std::string::npos && accepted_fingerprints_.contains(key)) {
        result.existing_hashes.insert(id);
        result.existing_fingerprints.insert(id);
      } else if (result.skipped.size() < MOCK_MAX_SKIPPED_ENTRIES) {
        if (auto it = outcomes_.find(key); it != outcomes_.end())
          result.skipped.push_back(SkippedHashEntry{id, it->second.code});
      }
    }
    for (const auto& id : fingerprints) {
      const std::string key = unicode::to_lower(unicode::trim(id));
      if (!key.empty() && accepted_fingerprints_.contains(key)) result.existing_fingerprints.insert(id);
    }
    TLOG_INFO("mock_server",
              "{}check-hashes: {} hashes, {} fingerprints -> {} existing hashes, {} existing fingerprints, {} skipped",
              MOCK_LOG_PREFIX, hashes.size(), fingerprints.size(), result.existing_hashes.size(),
              result.existing_fingerprints.size(), result.skipped.size());
    // Policy lock last, while the other three are still held.
    result.cutoff_policy = cutoff_policy();
  }
  return result;
}

void MockServer::remember_outcome(std::string_view file_hash, StoredOutcome outcome) {
  // Keys are lowercased but not trimmed; handle_upload passes keys that are already lowercase.
  std::string key = unicode::to_lower(file_hash);
  std::lock_guard lock(outcomes_mutex_);
  outcomes_.insert_or_assign(std::move(key), std::move(outcome));
}

// ---------------------------------------------------------------------------
// Upload checks
// ---------------------------------------------------------------------------

boost::asio::awaitable<tarvex_api::UploadAnswer> MockServer::upload_replay(tarvex_api::UploadRequest request) {
  // shared_from_this keeps the server alive for the whole coroutine; it requires the server to be
  // owned by a shared_ptr, which create() provides.
  return mock_upload_replay(shared_from_this(), std::move(request));
}

boost::asio::awaitable<tarvex_api::UploadAnswer> mock_upload_replay(std::shared_ptr<MockServer> mock,
                                                                    tarvex_api::UploadRequest request) {
  const MockEnvironment& env = mock->environment();
  co_await env.clock->sleep_for(MOCK_UPLOAD_LATENCY);
  // The name and size are copied before request is moved into the job.
  const std::string file_name = request.file_name;
  const std::size_t bytes = request.contents ? request.contents->size() : 0;
  // The handler parses the replay: keep it off the task pool's workers.
  const rt::PoolExecutor pool = env.blocking ? *env.blocking : rt::runtime().blocking_executor();
  // Named, not a temporary: g++ 12 destroys a temporary argument inside a
  // co_await expression twice.
  HandleUploadJob job{mock, std::move(request)};
  MockReply reply;
  try {
    // An exception thrown by the blocking job is rethrown here, at the co_await.
    reply = co_await rt::run_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    // The handler has no error path; this only guards the task boundary.
    TLOG_ERROR("mock_server", "{}Upload handling failed: {}", MOCK_LOG_PREFIX, e.what());
    tarvex_api::UploadAnswer failed;
    failed.status = UploadStatus::error(fmt::format("Mock server failed: {}", e.what()));
    co_return failed;
  }
  TLOG_INFO("mock_server", "{}POST /api/upload-replay {} ({} bytes) -> HTTP {}", MOCK_LOG_PREFIX, file_name, bytes,
            reply.status);
  co_return answer_from_reply(reply);
}

// Maps the interpreted reply to an answer. A final reply with a parsed answer passes through;
// every other kind becomes an error, unauthorized or rate-limited status. A missing retry hint
// defaults to 30 s for rate limits and 15 s for an unavailable service; a daily quota sets no
// retry time but marks daily_quota.
tarvex_api::UploadAnswer answer_from_reply(const MockReply& reply) {
  using Kind = tarvex_api::UploadResponseKind::Kind;
  tarvex_api::UploadResponseKind kind = tarvex_api::interpret_upload_response(reply.status, reply.body);
  tarvex_api::UploadAnswer answer;
  switch (kind.kind) {
    case Kind::Final:
      if (kind.answer) return *kind.answer;
      answer.status = UploadStatus::error(kind.text);
      return answer;
    case Kind::Unauthorized:
      answer.status = UploadStatus::unauthorized(kind.text);
      return answer;
    case Kind::RateLimited:
      answer.status = UploadStatus::rate_limited(kind.text);
      answer.retry_after_secs = reply.retry_after_secs.value_or(30);
      return answer;
    case Kind::DailyQuota:
      answer.status = UploadStatus::rate_limited(kind.text);
      answer.daily_quota = true;
      return answer;
    case Kind::ServiceUnavailable:
      answer.status = UploadStatus::error(kind.text);
      answer.retry_after_secs = reply.retry_after_secs.value_or(15);
      return answer;
    case Kind::RetryableError:
      TLOG_WARN("mock_server", "{}Upload returned retryable error: {}", MOCK_LOG_PREFIX, kind.text);
      answer.status = UploadStatus::error(kind.text);
      return answer;
  }
  // Reached only for a kind outside the listed cases, which yields a default answer.
  return answer;
}

// The raw value must be UTF-8. It is trimmed and compared without ASCII case against an HTTP
// status number or a name. Example: " 429 " forces a 429 with a 5 s retry hint. Any unknown value
// forces nothing.
std::optional<MockReply> scenario_reply(const std::optional<std::string>& raw) {
  if (!raw || !unicode::is_valid_utf8(*raw)) return std::nullopt;
  const std::string value = unicode::ascii_lower(unicode::trim(*raw));
  if (value.empty()) return std::nullopt;
  if (value == "401" || value == "unauthorized")
    return early_failure(401, "unauthorized", "INVALID_TOKEN", "Unauthorized uploader token (mock scenario)");
  if (value == "403" || value == "forbidden")
    return early_failure(403, "forbidden", "INSTALL_SUSPENDED", "Uploader install is suspended (mock scenario)");
  if (value == "426" || value == "upgrade_required")
    return early_failure(426, "rejected", "CLIENT_UPGRADE_REQUIRED",
                         "Please upgrade TARVEX Uploader to the latest version.");
  if (value == "429" || value == "rate_limit")
    return early_failure(429, "rate_limited", "INSTALL_RATE", "Mock server rate limit triggered", 5);
  if (value == "daily_quota")
    return early_failure(429, "rate_limited", "DAILY_QUOTA",
                         "Daily upload quota of 1500 replays exceeded for new standing", 3600);
  if (value == "503" || value == "service_unavailable")
    return early_failure(503, "error", "DB_UNAVAILABLE", "Database temporarily unavailable. Please retry.", 5);
  return std::nullopt;
}

// Accepts an empty value, or three or four dash-separated pieces: digits, exactly "Hero", then
// digits. The length limit applies after trimming. "2-Hero-1-123456" and "2-Hero-1" pass;
// "2-hero-1-5" fails on the case of "Hero".
bool is_valid_owner_toon(std::string_view owner_toon) {
  const std::string toon = unicode::trim(owner_toon);
  if (toon.empty()) return true;
  if (toon.size() > MOCK_MAX_OWNER_TOON_BYTES) return false;
  std::vector<std::string_view> pieces;
  std::string_view rest = toon;
  for (;;) {
    auto p = rest.find('-');
    pieces.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  if (pieces.size() != 3 && pieces.size() != 4) return false;
  if (!all_ascii_digits(pieces[0]) || pieces[1] != "Hero") return false;
  for (std::size_t i = 2; i < pieces.size(); ++i)
    if (!all_ascii_digits(pieces[i])) return false;
  return true;
}

// Needs at least four bytes: "MPQ" followed by 0x1A or 0x1B.
bool has_archive_signature(std::span<const std::uint8_t> contents) {
  return contents.size() >= 4 && contents[0] == 'M' && contents[1] == 'P' && contents[2] == 'Q' &&
         (contents[3] == 0x1A || contents[3] == 0x1B);
}

// The steps run in a fixed order. A forced scenario overrides everything, and cheap request checks
// come before hashing. Remembered outcomes are looked up before parsing, so a file once skipped or
// rejected after parsing is answered from the store. Summary-parse failures are not remembered and
// repeat on every upload.
MockReply MockServer::handle_upload(const UploadRequest& request) {
  if (auto forced = scenario_reply(env_.scenario())) return *forced;

  if (request.owner_toon && !is_valid_owner_toon(*request.owner_toon))
    return early_failure(400, "rejected", "INVALID_TOON", "Invalid ownerToon format");

  // Static, so that the span can point at a real empty vector when the request has no contents.
  static const std::vector<std::uint8_t> no_bytes;
  const std::span<const std::uint8_t> contents =
      request.contents ? std::span<const std::uint8_t>(*request.contents) : std::span<const std::uint8_t>(no_bytes);

  // The policy is read once, so every check in this upload sees the same value even if
  // set_cutoff_policy runs concurrently.
  const CutoffPolicy policy = cutoff_policy();
  if (contents.empty()) return early_failure(400, "rejected", "INVALID_FILE", "File is empty");

  // A policy limit of 0 means the default limit.
  const std::uint64_t limit =
      policy.maxFileSizeBytes == 0 ? MOCK_DEFAULT_MAX_FILE_SIZE_BYTES : policy.maxFileSizeBytes;
  if (contents.size() > limit) return early_failure(413, "rejected", "TOO_LARGE", "File exceeds 10 MB limit");

  // An empty file name skips the extension check; the comparison ignores ASCII case.
  if (!request.file_name.empty() && !unicode::ascii_lower(request.file_name).ends_with(".stormreplay"))
    return early_failure(400, "rejected", "INVALID_FILE", "File must have a .StormReplay extension");

  if (!has_archive_signature(contents))
    return early_failure(400, "rejected", "INVALID_FILE", "Invalid file format: Missing Blizzard MPQ header");

  // A hash supplied with the request becomes the key after lowercasing; otherwise the key is the
  // SHA-256 hex digest of the bytes.
  const std::string file_key =
      request.file_hash.empty() ? crypto::sha256_hex(contents) : unicode::to_lower(request.file_hash);
  {
    std::lock_guard lock(outcomes_mutex_);
    // The outcomes lock is held only for this lookup; the parsing below runs without it.
    if (auto it = outcomes_.find(file_key); it != outcomes_.end()) return reply_from_stored(it->second, file_key);
  }

  auto summary = env_.parse_summary(contents, request.file_name);
  if (!summary) {
    Value body = replay_failure_head("CORRUPT_REPLAY", file_key);
    body.add("error", summary.error().to_string());
    return MockReply{body_of(body), 422, std::nullopt};
  }
  if (summary->fingerprint.empty()) {
    Value body = replay_failure_head("CORRUPT_REPLAY", file_key);
    body.add("error", "Replay has no player Battle.net ids");
    return MockReply{body_of(body), 422, std::nullopt};
  }

  // Captures file_key by reference. The status and reply_status stored here are what
  // reply_from_stored later returns for the same key.
  auto store = [&](std::string_view code, std::string message, std::string_view status, std::uint16_t reply_status,
                   const std::string& fingerprint, const std::string& version, const std::string& game_type) {
    remember_outcome(file_key, StoredOutcome{std::string(code), std::move(message), fingerprint, version, game_type,
                                             status, reply_status});
  };

  if (!is_patch_allowed(summary->patch, policy)) {
    std::string message = fmt::format("Patch {} is older than cutoff", summary->patch);
    store("UNSUPPORTED_PATCH", message, "skipped", 200, summary->fingerprint, summary->version, summary->game_mode);
    Value body = skip_head("UNSUPPORTED_PATCH", file_key);
    body.add("patchVersion", summary->version);
    body.add("gameType", summary->game_mode);
    body.add("message", message);
    body.add("cutoffPolicy", to_json(policy));
    return MockReply{body_of(body), 200, std::nullopt};
  }

  // A brawl is excluded either by the parser's flag or by its map name, before the allowed-mode
  // test runs.
  if (summary->is_brawl || model::is_brawl_map(summary->map_name) ||
      !is_mode_allowed(summary->game_mode, policy.allowedGameTypes)) {
    std::string message = fmt::format("Game mode \"{}\" is not supported", summary->game_mode);
    store("DISALLOWED_MODE", message, "skipped", 200, summary->fingerprint, summary->version, summary->game_mode);
    Value body = skip_head("DISALLOWED_MODE", file_key);
    body.add("fingerprint", summary->fingerprint);
    body.add("gameType", summary->game_mode);
    body.add("message", message);
    return MockReply{body_of(body), 200, std::nullopt};
  }

  auto analysis = env_.analyze_match(contents, request.file_name);
  if (!analysis) {
    std::string message = analysis.error().to_string();
    store("CORRUPT_REPLAY", message, "rejected", 422, summary->fingerprint, summary->version, summary->game_mode);
    Value body = replay_failure_head("CORRUPT_REPLAY", file_key);
    body.add("fingerprint", summary->fingerprint);
    body.add("error", message);
    return MockReply{body_of(body), 422, std::nullopt};
  }

  // validate_match separates rejections (422, with error text) from skips (200, with a null
  // error); both are remembered.
  if (auto valid = validate_match(*analysis, env_.clock->wall_now()); !valid) {
    const MatchCheckFailure& f = valid.error();
    const std::string_view status = f.rejected ? "rejected" : "skipped";
    const std::uint16_t reply_status = f.rejected ? 422 : 200;
    store(f.code, f.message, status, reply_status, analysis->fingerprint, analysis->version, analysis->game_mode);
    Value body = Value::object();
    body.add("success", !f.rejected);
    body.add("status", status);
    body.add("skipped", !f.rejected);
    body.add("code", f.code);
    body.add("fileHash", file_key);
    body.add("replayHash", file_key);
    body.add("fingerprint", analysis->fingerprint);
    body.add("error", f.rejected ? Value(f.message) : Value(nullptr));
    body.add("message", f.message);
    return MockReply{body_of(body), reply_status, std::nullopt};
  }

  const std::string match_key = unicode::to_lower(analysis->fingerprint);
  // Takes hashes before fingerprints, the same order check_hashes uses.
  std::unique_lock hashes_lock(accepted_hashes_mutex_);
  std::unique_lock fingerprints_lock(accepted_fingerprints_mutex_);
  // One test-and-insert: of two concurrent uploads of a new file, one wins.
  if (!accepted_hashes_.insert(file_key).second) {
    Value body = Value::object();
    body.add("success", true);
    body.add("status", "duplicate");
    body.add("duplicate", true);
    body.add("isDuplicate", true);
    body.add("code", "ALREADY_INGESTED");
    body.add("fileHash", file_key);
    body.add("replayHash", file_key);
    body.add("fingerprint", analysis->fingerprint);
    body.add("message", "Replay already ingested (mock server)");
    MockReply reply{body_of(body), 200, std::nullopt};
    fingerprints_lock.unlock();
    hashes_lock.unlock();
    return reply;
  }
  // Only the file key decides whether an upload is a duplicate. A different file whose fingerprint
  // was already accepted is still queued, and inserting its fingerprint changes nothing.
  accepted_fingerprints_.insert(match_key);
  fingerprints_lock.unlock();
  hashes_lock.unlock();

  Value body = Value::object();
  body.add("success", true);
  body.add("status", "queued");
  body.add("queued", true);
  body.add("duplicate", false);
  body.add("isDuplicate", false);
  // Each accepted upload gets a fresh id from the environment hook.
  body.add("uploadId", env_.new_upload_id());
  body.add("fileHash", file_key);
  body.add("replayHash", file_key);
  body.add("fingerprint", analysis->fingerprint);
  body.add("patchVersion", analysis->version);
  body.add("mapName", analysis->map_name);
  body.add("playersCount", analysis->players.size());
  body.add("message",
           fmt::format("Dry run: validated & queued on mock server (not uploaded to {})", config_.public_domain));
  return MockReply{body_of(body), 202, std::nullopt};
}

// ---------------------------------------------------------------------------
// Match validation
// ---------------------------------------------------------------------------

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  // Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)" into Unix seconds. The separator may be T, t
  // or a space, any fraction is dropped, and trailing text fails. Example:
  // "1970-01-01T01:00:00+01:00" gives 0 days + 3600 − 3600 = 0.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_digits(s, 4, year) || !take_char(s, '-') || !take_digits(s, 2, month) || !take_char(s, '-') ||
      !take_digits(s, 2, day))
    return std::nullopt;
  if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return std::nullopt;
  s.remove_prefix(1);
  if (!take_digits(s, 2, hour) || !take_char(s, ':') || !take_digits(s, 2, minute) || !take_char(s, ':') ||
      !take_digits(s, 2, second))
    return std::nullopt;
  if (take_char(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  int offset_secs = 0;
  if (take_char(s, 'Z') || take_char(s, 'z')) {
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!take_digits(s, 2, oh) || !take_char(s, ':') || !take_digits(s, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // UTC is local time minus the offset, which is why the offset is subtracted.
    offset_secs = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  // Range checks come after the syntax, so days_in_month always receives a valid month: 2023-02-29
  // fails and 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A leap second counts as the last second of its minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
}

// Runs the checks in a fixed order and returns the first failure. rejected is true for problems in
// the replay itself (422) and false for a sound replay that falls outside what is supported (a
// skip).
std::expected<void, MatchCheckFailure> validate_match(const replay_parser::MatchAnalysis& a,
                                                      std::chrono::system_clock::time_point now) {
  auto fail = [](std::string message, std::string_view code, bool rejected) {
    return std::unexpected(MatchCheckFailure{std::move(message), code, rejected});
  };

  if (a.players.size() != 10)
    return fail(fmt::format("Replay has {} players; supported modes require 10.", a.players.size()),
                "INVALID_ROSTER", false);

  // Players with a team above 1 are left out of both teams, so a 10-player roster can still fail
  // the 5 vs 5 test.
  std::vector<const replay_parser::MatchPlayer*> teams[2];
  std::size_t winners[2] = {0, 0};
  for (const auto& p : a.players) {
    if (p.team > 1) continue;
    teams[p.team].push_back(&p);
    if (p.winner) ++winners[p.team];
  }
  if (teams[0].size() != 5 || teams[1].size() != 5)
    return fail(fmt::format("Teams must be {} vs {} (got {} vs {}).", 5, 5, teams[0].size(), teams[1].size()),
                "INCONSISTENT_ROSTER", true);
  // A match with no winner is skipped; a partial winner count is rejected.
  if (winners[0] == 0 && winners[1] == 0) return fail("Match has no recorded winner.", "NO_WINNER", false);
  if (!((winners[0] == 5 && winners[1] == 0) || (winners[0] == 0 && winners[1] == 5)))
    return fail(fmt::format("Match result is inconsistent (team 0 winners: {}, team 1 winners: {}).", winners[0],
                            winners[1]),
                "INCONSISTENT_RESULT", true);

  std::set<std::tuple<std::uint8_t, std::uint8_t, std::int64_t>> toons;
  for (const auto& p : a.players) {
    if (p.region == 98) return fail("PTR replays are not supported.", "PTR_REGION", false);
    if (p.region != 1 && p.region != 2 && p.region != 3 && p.region != 5)
      return fail(fmt::format("Unsupported player region {}.", p.region), "INVALID_TOON", true);
    if (p.toon_id <= 0) return fail("Player is missing a Battle.net toon id.", "INVALID_TOON", true);
    // Region, realm and toon id together must be unique across the roster.
    if (!toons.emplace(p.region, p.realm, p.toon_id).second)
      return fail("Duplicate player toon handle in roster.", "INVALID_TOON", true);
  }

  // Duplicate heroes within a team are checked only for Storm League; blank and "unknown" heroes
  // are ignored.
  if (unicode::ascii_iequals(unicode::trim(a.game_mode), "storm league")) {
    for (const auto& team : teams) {
      std::set<std::string> seen;
      for (const auto* p : team) {
        const std::string hero = unicode::trim(p->hero);
        if (hero.empty() || unicode::ascii_iequals(hero, "unknown")) continue;
        std::string key = unicode::to_lower(hero);
        // Cho'gall is one hero played by two players.
        if (key == "chogall" || key == "cho'gall") continue;
        if (!seen.insert(std::move(key)).second)
          return fail(fmt::format("Hero {} appears twice on one team.", hero), "INVALID_DRAFT", true);
      }
    }
  }

  if (a.game_length_secs < 180 || a.game_length_secs > 5400)
    return fail(fmt::format("Game length {}s is outside 180-5400s.", a.game_length_secs), "IMPLAUSIBLE_LENGTH",
                true);

  const auto played = parse_rfc3339_seconds(a.played_at);
  if (!played) return fail("Replay has no valid game date.", "IMPLAUSIBLE_DATE", true);
  // A date counts as future only beyond one day past the current time.
  if (*played > unix_seconds(now) + 86400)
    return fail(fmt::format("Game date {} is in the future.", a.played_at), "IMPLAUSIBLE_DATE", true);

  std::string map = unicode::trim(a.map_name);
  // The map must resolve to a known canonical name; an empty name is reported as "Unknown".
  if (!model::canonical_map_name(map))
    return fail(fmt::format("Unrecognized battleground \"{}\".", map.empty() ? "Unknown" : map), "UNKNOWN_MAP",
                false);
  return {};
}

// A non-empty list replaces the three defaults, and the comparison ignores ASCII case on the
// trimmed mode. A blank mode always fails.
bool is_mode_allowed(std::string_view mode, const std::vector<std::string>& allowed_game_types) {
  const std::string trimmed = unicode::trim(mode);
  if (trimmed.empty()) return false;
  if (!allowed_game_types.empty()) {
    return std::any_of(allowed_game_types.begin(), allowed_game_types.end(),
                       [&](const std::string& entry) { return unicode::ascii_iequals(entry, trimmed); });
  }
  const std::string lower = unicode::ascii_lower(trimmed);
  return lower == "aram" || lower == "quick match" || lower == "storm league";
}

// A patch named exactly in the list passes; any other patch is decided by compare_versions against
// minMajorPatch.
bool is_patch_allowed(std::string_view patch, const CutoffPolicy& policy) {
  const auto& listed = policy.allowedMajorPatches;
  if (std::find(listed.begin(), listed.end(), patch) != listed.end()) return true;
  return model::compare_versions(patch, policy.minMajorPatch) <= 0;
}

}  // namespace tarvex::mock_server
