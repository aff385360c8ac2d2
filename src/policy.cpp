/*
 * CutoffPolicy supplies the built-in default policy, reading through a shared record reader,
 * writing through to_json, a decision-version string, and the ordered checks that give a replay
 * its skip reason. PolicyService keeps the current policy behind one mutex and the fetch back-off
 * counters behind another. load_persisted seeds the policy from the settings store. store()
 * replaces it in memory, clears the back-off and persists it. resolve answers from a fresh cached
 * policy, returns the cached or default policy while backing off, or fetches one under a
 * semaphore. refresh applies the result to an upload pipeline.
 */
#include "policy.h"

#include <algorithm>
#include <array>
#include <limits>

#include "logging.h"
#include "model.h"
#include "pipeline.h"
#include "platform/crypto.h"
#include "platform/store.h"
#include "records.h"
#include "replay_parser/replay_parser.h"
#include "tarvex_api.h"
#include "unicode.h"

namespace tarvex {

namespace {

// deserialize_field casts a name's index in this array to CutoffPolicyField, so each name's
// position is its enumerator value. A name that is not listed gives Unknown.
constexpr std::array<std::string_view, 11> kKeys{
    "windowSize",       "activeMajorPatch",    "minMajorPatch", "allowedMajorPatches",
    "allowedGameTypes", "maxFileSizeBytes",    "uploadRatePerMinute",
    "maxClaimedToons",  "version",             "updatedAt",     "lastFetchedTimestamp"};

const json::RecordReader<CutoffPolicy>& reader() {
  // Built once, on the first call, and shared by every later deserialize.
  static const auto r = [] {
    json::RecordReader<CutoffPolicy> rr("CutoffPolicy");
    rr.allow_array_form()
        .required("windowSize", &CutoffPolicy::windowSize)
        .required("activeMajorPatch", &CutoffPolicy::activeMajorPatch)
        .required("minMajorPatch", &CutoffPolicy::minMajorPatch)
        .required("allowedMajorPatches", &CutoffPolicy::allowedMajorPatches)
        .defaulted("allowedGameTypes", &CutoffPolicy::allowedGameTypes)
        .defaulted("maxFileSizeBytes", &CutoffPolicy::maxFileSizeBytes)
        .optional("uploadRatePerMinute", &CutoffPolicy::uploadRatePerMinute)
        .optional("maxClaimedToons", &CutoffPolicy::maxClaimedToons)
        .optional("version", &CutoffPolicy::version)
        .optional("updatedAt", &CutoffPolicy::updatedAt)
        .defaulted("lastFetchedTimestamp", &CutoffPolicy::lastFetchedTimestamp);
    return rr;
  }();
  return r;
}

}  // namespace

CutoffPolicy CutoffPolicy::default_policy() {
  // version, updatedAt and lastFetchedTimestamp keep the values a default-constructed CutoffPolicy
  // gives them.
  CutoffPolicy p;
  p.windowSize = 10;
  p.activeMajorPatch = "2.57.0";
  p.minMajorPatch = "2.55.4";
  p.allowedMajorPatches = {"2.57.0",  "2.55.17", "2.55.16", "2.55.15", "2.55.14",
                           "2.55.13", "2.55.12", "2.55.10", "2.55.9",  "2.55.4"};
  p.allowedGameTypes = {"Storm League", "Quick Match", "ARAM"};
  p.maxFileSizeBytes = 10'485'760;
  p.uploadRatePerMinute = 50;
  p.maxClaimedToons = 10;
  return p;
}

json::Result<CutoffPolicy> CutoffPolicy::deserialize(const json::Value& v) { return reader().read(v); }

json::Result<std::optional<CutoffPolicy>> CutoffPolicy::deserialize_optional(const json::Value& v) {
  // JSON null means "no policy" and is not an error. Any other value must read as a full policy,
  // or its error is passed on.
  if (v.is_null()) return std::optional<CutoffPolicy>{};
  auto p = deserialize(v);
  if (!p) return std::unexpected(p.error());
  return std::optional<CutoffPolicy>(std::move(*p));
}

CutoffPolicyField CutoffPolicy::deserialize_field(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return static_cast<CutoffPolicyField>(i);
  return CutoffPolicyField::Unknown;
}

namespace {
// Counts code points only as far as the limit.
bool longer_than_chars(std::string_view text, std::size_t limit) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts
  // as one. It stops as soon as the count passes the limit.
  std::size_t chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > limit) return true;
  return false;
}
}  // namespace

std::string CutoffPolicy::decision_version(const CutoffPolicy& policy) {
  // A non-empty trimmed version within DECISION_VERSION_MAX_CHARS is used as it stands: "  v3 "
  // gives "v3". A longer one gives "sha256:" plus the full hex digest of the trimmed text. An
  // empty or absent version falls through to the content hash.
  if (policy.version) {
    std::string trimmed = unicode::trim(*policy.version);
    if (longer_than_chars(trimmed, DECISION_VERSION_MAX_CHARS)) return "sha256:" + crypto::sha256_hex(trimmed);
    if (!trimmed.empty()) return trimmed;
  }
  // Only these four fields, in this fixed order, feed the hash. A change to windowSize,
  // activeMajorPatch or the rate limits keeps the same "h:" version, which is 16 hex characters of
  // the digest.
  json::Value v = json::Value::object();
  v.add("minMajorPatch", policy.minMajorPatch);
  v.add("allowedMajorPatches", policy.allowedMajorPatches);
  v.add("allowedGameTypes", policy.allowedGameTypes);
  v.add("maxFileSizeBytes", policy.maxFileSizeBytes);
  return "h:" + crypto::sha256_hex(json::write(v)).substr(0, 16);
}

json::Value to_json(const CutoffPolicy& p) {
  // Writes all eleven keys in the same order as kKeys.
  json::Value v = json::Value::object();
  v.add("windowSize", p.windowSize);
  v.add("activeMajorPatch", p.activeMajorPatch);
  v.add("minMajorPatch", p.minMajorPatch);
  v.add("allowedMajorPatches", p.allowedMajorPatches);
  v.add("allowedGameTypes", p.allowedGameTypes);
  v.add("maxFileSizeBytes", p.maxFileSizeBytes);
  v.add("uploadRatePerMinute", p.uploadRatePerMinute);
  v.add("maxClaimedToons", p.maxClaimedToons);
  v.add("version", p.version);
  v.add("updatedAt", p.updatedAt);
  v.add("lastFetchedTimestamp", p.lastFetchedTimestamp);
  return v;
}

SkipReason skip_reason_from_server_code(const std::optional<std::string>& code) {
  // The code is trimmed and then compared exactly and case-sensitively: " BRAWL " gives Brawl, but
  // "brawl", an absent code or any unlisted code gives ServerSkipped.
  if (!code) return SkipReason::ServerSkipped;
  std::string c = unicode::trim(*code);
  if (c == "BRAWL") return SkipReason::Brawl;
  if (c == "UNSUPPORTED_PATCH") return SkipReason::UnsupportedPatch;
  if (c == "UNKNOWN_MODE") return SkipReason::UnknownMode;
  if (c == "DISALLOWED_MODE") return SkipReason::DisallowedMode;
  if (c == "NO_WINNER") return SkipReason::NoWinner;
  if (c == "TOO_LARGE") return SkipReason::TooLarge;
  return SkipReason::ServerSkipped;
}

namespace {
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are folded; any other byte, including non-ASCII, must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}
}  // namespace

std::uint64_t CutoffPolicy::held_size_limit(const CutoffPolicy& policy) {
  // A policy limit of 0 means no policy limit, so only REPLAY_HOLD_CEILING applies. Any other
  // limit is capped at that ceiling.
  if (policy.maxFileSizeBytes == 0) return REPLAY_HOLD_CEILING;
  return std::min(policy.maxFileSizeBytes, REPLAY_HOLD_CEILING);
}

std::optional<SkipReason> CutoffPolicy::skip_reason_for(const replay_parser::ReplaySummary* summary,
                                                        std::string_view file_name, std::uint64_t file_size,
                                                        const CutoffPolicy& policy) {
  // Size is checked first, so an oversized file is TooLarge even when it could not be summarised.
  if (file_size > held_size_limit(policy)) return SkipReason::TooLarge;
  if (summary == nullptr) {
    // With no summary, the file name is the only clue, and only Brawl can be detected.
    if (model::is_brawl_map(file_name)) return SkipReason::Brawl;
    return std::nullopt;
  }
  const std::string& mode = summary->game_mode;
  if (mode == "Unknown") return SkipReason::UnknownMode;
  if (mode == "Brawl") return SkipReason::Brawl;
  // An empty allowedGameTypes list admits every mode that is not Unknown or Brawl.
  if (!policy.allowedGameTypes.empty() &&
      std::none_of(policy.allowedGameTypes.begin(), policy.allowedGameTypes.end(),
                   [&](const std::string& t) { return ascii_equal_ignoring_case(t, mode); }))
    return SkipReason::DisallowedMode;
  // A listed patch passes whatever its version. An unlisted one fails only when it is older than
  // minMajorPatch: with min "2.55.4", an unlisted "2.55.3" gives OldPatch, while "2.56.0" passes.
  bool listed = std::find(policy.allowedMajorPatches.begin(), policy.allowedMajorPatches.end(), summary->patch) !=
                policy.allowedMajorPatches.end();
  // compare_versions gives +1 when its first argument is the lower version.
  if (!listed && model::compare_versions(summary->patch, policy.minMajorPatch) > 0) return SkipReason::OldPatch;
  // The winner check comes last, so a replay that fails on size, mode or patch reports that reason
  // instead.
  if (!summary->has_winner) return SkipReason::NoWinner;
  return std::nullopt;
}

bool is_policy_skip(SkipReason r) {
  // UnsupportedPatch never comes from skip_reason_for; here it arises only from a server code.
  // ServerSkipped belongs to neither this set nor the parser set.
  return r == SkipReason::OldPatch || r == SkipReason::UnsupportedPatch || r == SkipReason::DisallowedMode ||
         r == SkipReason::TooLarge;
}

bool is_parser_skip(SkipReason r) {
  return r == SkipReason::Brawl || r == SkipReason::UnknownMode || r == SkipReason::NoWinner;
}

// ---------------------------------------------------------------------------
// Policy service

PolicyService::PolicyService(std::optional<std::filesystem::path> settings_file, std::shared_ptr<rt::Clock> clock)
    : settings_file_(std::move(settings_file)), clock_(clock ? std::move(clock) : rt::system_clock()) {}

std::shared_ptr<PolicyService> policy::load_persisted(std::optional<std::filesystem::path> settings_file,
                                                      std::shared_ptr<rt::Clock> clock) {
  // Each failure below (no path, a store that will not open, a missing key, a value that does not
  // read) returns the service with no cached policy, without reporting the failure.
  auto service = std::make_shared<PolicyService>(settings_file, std::move(clock));
  if (!settings_file) return service;
  auto store = platform::Store::open(*settings_file);
  if (!store) return service;
  auto value = (*store)->get(CUTOFF_POLICY_KEY);
  if (!value) return service;
  auto policy = CutoffPolicy::deserialize(*value);
  if (!policy) return service;
  std::lock_guard lock(service->cached_mutex_);
  service->cached_ = std::move(*policy);
  return service;
}

std::int64_t PolicyService::now_secs() const {
  // Uses the injected clock, so tests can set the time; the result is whole seconds since the
  // epoch.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
}

std::optional<CutoffPolicy> PolicyService::current() const {
  std::lock_guard lock(cached_mutex_);
  return cached_;
}

void PolicyService::store(CutoffPolicy policy) {
  // The JSON is built before the policy is moved into the cache.
  json::Value persisted = to_json(policy);
  {
    std::lock_guard lock(cached_mutex_);
    cached_ = std::move(policy);
  }
  {
    // Any successful store, from a fetch or from a rejection, clears the back-off.
    std::lock_guard lock(backoff_mutex_);
    failures_ = 0;
    next_retry_at_ = 0;
  }
  if (!settings_file_) return;
  // The shared instance keeps the settings service's keys in the same file. A failed open or save
  // leaves the new policy in memory only, and no error is reported.
  auto store = platform::Store::open(*settings_file_);
  if (!store) return;
  (*store)->set(CUTOFF_POLICY_KEY, std::move(persisted));
  (void)(*store)->save();
}

void PolicyService::adopt_from_rejection(CutoffPolicy policy) {
  // Stamping the time makes the adopted policy count as fresh for POLICY_FRESH_SECS, so resolve
  // does not fetch again at once.
  policy.lastFetchedTimestamp = now_secs();
  TLOG_INFO("policy", "Adopted cutoff policy from server rejection: min={}", policy.minMajorPatch);
  store(std::move(policy));
}

std::uint32_t PolicyService::failures() const {
  std::lock_guard lock(backoff_mutex_);
  return failures_;
}

std::int64_t PolicyService::next_retry_at() const {
  std::lock_guard lock(backoff_mutex_);
  return next_retry_at_;
}

bool PolicyService::is_fresh(const std::optional<CutoffPolicy>& p, std::int64_t now) const {
  // A stamp in the future counts as fresh too.
  return p && p->lastFetchedTimestamp > 0 && now - p->lastFetchedTimestamp < POLICY_FRESH_SECS;
}

rt::Task<CutoffPolicy> PolicyService::resolve(std::shared_ptr<tarvex_api::ServiceApi> api) {
  std::int64_t now = now_secs();
  std::optional<CutoffPolicy> snapshot = current();
  // This check before the lock is a fast path; the checks are repeated below because another
  // caller may have fetched while this one waited.
  if (is_fresh(snapshot, now)) co_return std::move(*snapshot);
  if (next_retry_at() > now) co_return snapshot.value_or(CutoffPolicy::default_policy());

  // One fetch at a time; a caller that waited here takes what the one before
  // it achieved (its fresh policy, or its back-off).
  rt::Semaphore::Permit permit = co_await refresh_lock_.acquire();
  // The time is read again because waiting for the permit may have taken a while; this time also
  // stamps the fetched policy.
  std::int64_t fetch_time = now_secs();
  snapshot = current();
  if (is_fresh(snapshot, fetch_time)) co_return std::move(*snapshot);
  if (next_retry_at() > fetch_time) co_return snapshot.value_or(CutoffPolicy::default_policy());

  auto fetch = api->fetch_cutoff_policy();
  auto fetched = co_await std::move(fetch);
  // A successful call that returns no policy is treated like a failure for back-off, but only a
  // transport error is logged.
  if (fetched && *fetched) {
    CutoffPolicy policy = std::move(**fetched);
    policy.lastFetchedTimestamp = fetch_time;
    store(policy);
    co_return policy;
  }
  if (!fetched) TLOG_WARN("policy", "Could not fetch cutoff policy: {}", fetched.error());
  {
    std::lock_guard lock(backoff_mutex_);
    // The counter stops at its maximum instead of wrapping back to zero. failures_ is at least 1
    // after this, so failures_ - 1 cannot underflow.
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    // The wait doubles with each failure up to 16 times the base: failures 1, 2, 3 give base,
    // 2×base, 4×base, and from 5 on it is 16×base, capped at POLICY_RETRY_MAX_SECS.
    std::int64_t wait = POLICY_RETRY_BASE_SECS << std::min<std::uint32_t>(failures_ - 1, 4);
    next_retry_at_ = fetch_time + std::min(wait, POLICY_RETRY_MAX_SECS);
  }
  // This returns the snapshot read after the permit, or the default when nothing is cached.
  co_return snapshot.value_or(CutoffPolicy::default_policy());
}

rt::Task<CutoffPolicy> PolicyService::refresh(std::shared_ptr<UploadPipeline> pipeline) {
  // Resolves through the pipeline's own policy service and API. The rate and the skip
  // re-evaluation are then applied to whatever comes back, including a stale or default policy
  // while backing off.
  auto resolving = pipeline->policy()->resolve(pipeline->api());
  CutoffPolicy policy = co_await std::move(resolving);
  if (policy.uploadRatePerMinute) pipeline->set_upload_rate(*policy.uploadRatePerMinute);
  pipeline->reevaluate_policy_skips(policy);
  co_return policy;
}

}  // namespace tarvex
