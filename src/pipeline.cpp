/*
 * Takes each replay file from a queued path to a recorded outcome. UploadQueue sends jobs through
 * a two-lane channel to a dispatcher that starts each one under a semaphore permit; process_job
 * hashes the file on the blocking pool, checks the ledger and the in-flight set for duplicates,
 * parses it, judges it against the cutoff policy, waits at the pause and rate gates, uploads it,
 * and finish_job writes the ledger row and emits the events. The daily quota, the pause deadline,
 * the rate limiter and the last policy version are pipeline state shared by all jobs, each behind
 * its own mutex or atomic. RetryScheduler wakes on an interval, reads due retries from the ledger
 * and queues each row id again only when no earlier retry of it is still waiting.
 */
#include "pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "logging.h"
#include "platform/bounded_file.h"
#include "platform/crypto.h"
#include "scan.h"
#include "unicode.h"

namespace tarvex {

namespace chr = std::chrono;

// ---------------------------------------------------------------------------
// In-flight set and claims
// ---------------------------------------------------------------------------

bool InFlightSet::insert(const std::string& key) {
  std::lock_guard lock(mutex_);
  // True only when the key was not held yet; false tells the caller another job already works on
  // that hash or fingerprint.
  return keys_.insert(key).second;
}

// All keys leave under one lock, so a claim's hash and fingerprint are released together.
void InFlightSet::erase(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& k : keys) keys_.erase(k);
}

bool InFlightSet::empty() const {
  std::lock_guard lock(mutex_);
  return keys_.empty();
}

bool InFlightSet::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

// A refused key is not recorded, so release never removes a key that another job holds.
bool InFlightClaim::claim(const std::string& key) {
  if (!set_->insert(key)) return false;
  keys_.push_back(key);
  return true;
}

// The list is cleared after erasing, so a second call does nothing.
void InFlightClaim::release() {
  if (keys_.empty()) return;
  set_->erase(keys_);
  keys_.clear();
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace pipeline {

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return crypto::sha256_hex(bytes); }

// The full native path converted to valid UTF-8; this text is the path key in ledger rows and in
// the known-file key.
std::string path_key(const std::filesystem::path& path) { return unicode::to_valid_utf8(path.native()); }

// A path with no file-name part, such as an empty path, gives the empty text.
std::string file_name_of(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return {};
  return unicode::to_valid_utf8(name.native());
}

// Takes one of three routes: bytes already read by the scan are hashed as they are; a file over
// the keep limit is streamed through SHA-256 and never held; any other file is read whole and its
// bytes kept for parsing and upload.
std::expected<HashedFile, std::string> hash_file_blocking(HashInput in) {
  HashedFile out;
  out.identity = in.identity;
  // An empty hash text counts as no hash given.
  const bool hash_given = in.file_hash && !in.file_hash->empty();

  if (in.contents) {
    // The scan's buffer, with the identity of the descriptor that read it
    // (or none): the path is not looked at again, it may name another file.
    out.contents = std::move(in.contents);
    out.size = out.contents->size();
    // A given hash is reused as it is; only a missing one is computed from the buffer.
    out.file_hash = hash_given ? *in.file_hash : sha256_hex(*out.contents);
    return out;
  }

  auto file = platform::BoundedFile::open(in.path);
  if (!file) return std::unexpected(file.error().message());
  // The identity of the very file being read, not of whatever the path
  // names a moment later.
  if (!out.identity) out.identity = FileIdentity{file->size(), file->modified_ms()};
  // A keep limit of 0 means the hold ceiling, and a larger limit is cut down to the ceiling, so no
  // call holds more than REPLAY_HOLD_CEILING bytes.
  const std::uint64_t keep_limit =
      in.keep_limit == 0 ? REPLAY_HOLD_CEILING : std::min(in.keep_limit, REPLAY_HOLD_CEILING);
  // With a hash already given, a file over the limit is not read at all, and the result has no
  // contents.
  if (file->size() > keep_limit) {
    if (hash_given) {
      // Judged by its length alone (too large): nothing of it is sent.
      out.file_hash = *in.file_hash;
      out.size = file->size();
      return out;
    }
    crypto::Sha256 digest;
    auto streamed = file->stream(HASH_READ_CHUNK, [&](std::span<const std::uint8_t> chunk) { digest.update(chunk); });
    if (!streamed) return std::unexpected(streamed.error().message());
    // The size is the count of bytes the stream delivered, not the size reported at open.
    out.size = *streamed;
    out.file_hash = crypto::hex(digest.finish());
    return out;
  }
  auto bytes = file->read_all(keep_limit);
  if (!bytes) return std::unexpected(bytes.error().message());
  out.size = bytes->size();
  out.file_hash = sha256_hex(*bytes);
  // With a hash given, a file whose bytes now hash differently is an error rather than a new
  // result, so a file replaced since the scan is not judged under the old hash.
  if (hash_given && out.file_hash != *in.file_hash) return std::unexpected(std::string(FILE_CHANGED_MESSAGE));
  // Shared and constant, so parsing and the upload request use one buffer without copying.
  out.contents = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  return out;
}

// Looks for the player whose toon handle equals the folder's toon first, then tries each owner
// toon in the given order; handles are trimmed and empty ones ignored, and the first match wins.
const replay_parser::ReplayPlayer* find_owner_player(const replay_parser::ReplaySummary& summary,
                                                     const std::optional<std::string>& folder_toon,
                                                     const std::vector<std::string>& owner_toons) {
  auto by_handle = [&](std::string_view handle) -> const replay_parser::ReplayPlayer* {
    for (const auto& p : summary.players)
      if (p.toon_handle == handle) return &p;
    return nullptr;
  };
  // A folder toon that matches no player falls through to the owner toons rather than ending the
  // search.
  if (folder_toon) {
    std::string t = unicode::trim(*folder_toon);
    if (!t.empty())
      if (auto* p = by_handle(t)) return p;
  }
  for (const auto& owner : owner_toons) {
    std::string t = unicode::trim(owner);
    if (t.empty()) continue;
    if (auto* p = by_handle(t)) return p;
  }
  return nullptr;
}

// Map, mode and patch are always overwritten; an empty fingerprint and a zero game length become
// none. Hero and winner are set only when an owner player is found, and the winner only when the
// summary has one.
void apply_replay_summary(JobRecord& record, const replay_parser::ReplaySummary& summary,
                          const std::optional<std::string>& folder_toon,
                          const std::vector<std::string>& owner_toons) {
  record.map_name = summary.map_name;
  record.game_type = summary.game_mode;
  record.major_patch = summary.patch;
  record.fingerprint = summary.fingerprint.empty() ? std::nullopt : std::optional(summary.fingerprint);
  record.game_length_secs =
      summary.game_length_secs != 0 ? std::optional(summary.game_length_secs) : std::nullopt;
  if (const auto* owner = find_owner_player(summary, folder_toon, owner_toons)) {
    record.player_hero = owner->hero;
    record.player_winner = summary.has_winner ? std::optional(owner->winner) : std::nullopt;
  }
}

// Copies the record into a result; game_result is present only when both mode and patch are known,
// joined as "mode (patch)".
UploadResult result_from_job(const JobRecord& record, UploadStatus status, bool batch_mode, Instant now) {
  UploadResult r;
  r.id = record.id;
  r.file_name = record.file_name;
  r.file_hash = record.file_hash;
  r.fingerprint = record.fingerprint;
  r.tarvex_status = std::move(status);
  r.map_name = record.map_name;
  if (record.game_type && record.major_patch)
    r.game_result = fmt::format("{} ({})", *record.game_type, *record.major_patch);
  r.game_length_secs = record.game_length_secs;
  r.player_hero = record.player_hero;
  r.player_winner = record.player_winner;
  r.uploaded_at = now;
  r.batch_mode = batch_mode;
  return r;
}

// The answer for a batch job cancelled before it started: a fresh id, the scan's hash and
// fingerprint when the prefilter had them, and rate-limited (empty message) when the batch stopped
// at the daily quota, else the cancellation error.
UploadResult cancelled_result(const UploadJob& job, Instant now) {
  bool quota = job.batch && job.batch->flags && job.batch->flags->quota_hit.load();
  JobRecord record;
  record.id = crypto::uuid_v4();
  record.file_name = file_name_of(job.path);
  if (job.prefilter) {
    if (job.prefilter->file_hash) record.file_hash = *job.prefilter->file_hash;
    if (job.prefilter->summary && !job.prefilter->summary->fingerprint.empty())
      record.fingerprint = job.prefilter->summary->fingerprint;
  }
  UploadStatus status =
      quota ? UploadStatus::rate_limited("") : UploadStatus::error(std::string(SCAN_CANCELLED_MESSAGE));
  return result_from_job(record, std::move(status), job.batch.has_value(), now);
}

// Batch jobs send no progress events; only single uploads report stages.
void emit_upload_progress(bool batch_job, const UploadPipeline& pipeline, const JobRecord& record,
                          std::string_view stage, std::uint8_t progress) {
  if (batch_job) return;
  pipeline.emit("upload-progress", to_json(UploadProgressPayload{record.id, record.file_name, std::string(stage),
                                                                  progress}));
}

// Statuses that settle a file. Any kind not listed, including InFlight and RateLimited, is not
// terminal, which decides in finish_job whether a cancelled batch job is still written.
bool is_terminal(const UploadStatus& s) {
  using K = UploadStatus::Kind;
  switch (s.kind()) {
    case K::Queued:
    case K::Duplicate:
    case K::Skipped:
    case K::Rejected:
    case K::Forbidden:
    case K::Success:
    case K::Unreadable:
      return true;
    default:
      return false;
  }
}

// Integer division drops to the start of the current UTC day before adding one day. Example: now
// 129,600,000 (a day and a half) gives (1 + 1) × 86,400,000 = 172,800,000; exactly 86,400,000 also
// gives 172,800,000, so the result is always later than now.
std::uint64_t next_utc_midnight_ms(std::uint64_t now_ms) {
  constexpr std::uint64_t day = 86'400'000;
  return (now_ms / day + 1) * day;
}

}  // namespace pipeline

// ---------------------------------------------------------------------------
// The pipeline
// ---------------------------------------------------------------------------

namespace {

Instant instant_of(chr::system_clock::time_point t) { return Instant{chr::time_point_cast<chr::nanoseconds>(t)}; }

// Eight random bytes packed big-endian into one 64-bit value.
std::uint64_t default_random() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_bytes(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// One cell per period of 60 s divided by the rate: rate 30 gives 2,000,000,000 ns, one upload
// every 2 s. The rate must not be zero; set_upload_rate keeps it at least 1.
std::shared_ptr<platform::RateLimiter> make_limiter(std::uint32_t rate, std::shared_ptr<rt::Clock> clock) {
  auto period = chr::nanoseconds(60'000'000'000LL / rate);
  return std::make_shared<platform::RateLimiter>(rate, chr::duration_cast<platform::RateLimiter::Clock::duration>(period),
                                                 [clock] { return clock->now(); });
}

}  // namespace

UploadPipeline::UploadPipeline(std::shared_ptr<ledger::Ledger> ledger, std::shared_ptr<tarvex_api::ServiceApi> api,
                               std::shared_ptr<PolicyService> policy, std::shared_ptr<platform::RateLimiter> limiter,
                               EventSink events, ActivityClock activity, Options options)
    : ledger_(std::move(ledger)),
      api_(std::move(api)),
      policy_(std::move(policy)),
      events_(std::move(events)),
      activity_(std::move(activity)),
      limiter_(std::move(limiter)),
      options_(std::move(options)) {
  // Each option left empty is filled from the runtime defaults, so later code calls the clock,
  // executors and random source without checking them.
  if (!options_.clock) options_.clock = rt::system_clock();
  if (!options_.tasks) options_.tasks = rt::runtime().executor();
  if (!options_.blocking) options_.blocking = rt::runtime().blocking_executor();
  if (!options_.random) options_.random = default_random;
  if (!limiter_) limiter_ = make_limiter(platform::DEFAULT_UPLOAD_RATE_PER_MINUTE, options_.clock);
}

// Builds the pipeline, restores the last policy version from the ledger meta table, and purges
// parser skips when the stored parser version is missing or differs from this build's.
std::shared_ptr<UploadPipeline> UploadPipeline::create(std::shared_ptr<ledger::Ledger> ledger,
                                                       std::shared_ptr<tarvex_api::ServiceApi> api,
                                                       std::shared_ptr<PolicyService> policy,
                                                       std::shared_ptr<platform::RateLimiter> limiter,
                                                       EventSink events, ActivityClock activity, Options options) {
  auto p = std::make_shared<UploadPipeline>(std::move(ledger), std::move(api), std::move(policy), std::move(limiter),
                                            std::move(events), std::move(activity), std::move(options));
  // The stored version is used only when the read succeeded and a value is present; otherwise none
  // is known and the first policy seen will purge.
  if (auto v = p->ledger_->meta_get(LAST_POLICY_VERSION_KEY); v && *v) p->last_policy_version_ = **v;

  auto parser = p->ledger_->meta_get(LAST_PARSER_VERSION_KEY);
  // The parser version is written only after a successful purge, so a failed purge is tried again
  // at the next start.
  if (!(parser && *parser && **parser == PARSER_VERSION_TEXT)) {
    auto purged = p->ledger_->purge_parser_skips(PARSER_VERSION);
    if (purged) {
      TLOG_INFO("pipeline", "Parser v{}: {} earlier decisions will be re-evaluated", PARSER_VERSION, *purged);
      (void)p->ledger_->meta_set(LAST_PARSER_VERSION_KEY, PARSER_VERSION_TEXT);
    } else {
      TLOG_ERROR("pipeline", "Failed to re-evaluate parser decisions: {}", purged.error());
    }
  }
  return p;
}

// Without a sink, events are dropped.
void UploadPipeline::emit(std::string_view name, const json::Value& payload) const {
  if (events_) events_(name, payload);
}

// --- daily quota ---

std::optional<DailyQuotaState> UploadPipeline::daily_quota_block_at(std::uint64_t now_ms) const {
  // A stored quota whose reset time has passed is not reported but stays stored until
  // expire_daily_quota removes it.
  std::lock_guard lock(quota_mutex_);
  if (daily_quota_ && now_ms < daily_quota_->reset_at_ms) return daily_quota_;
  return std::nullopt;
}

std::optional<DailyQuotaState> UploadPipeline::daily_quota_block() const {
  return daily_quota_block_at(options_.clock->unix_ms());
}

// Emits the change event only when the state differs, and outside the lock so a listener may call
// back into the pipeline.
DailyQuotaState UploadPipeline::set_daily_quota(std::string message, std::uint64_t reset_at_ms) {
  DailyQuotaState state{std::move(message), reset_at_ms};
  bool changed;
  {
    std::lock_guard lock(quota_mutex_);
    changed = !daily_quota_ || *daily_quota_ != state;
    daily_quota_ = state;
  }
  if (changed) emit("daily-quota-changed", json::Value());
  return state;
}

DailyQuotaState UploadPipeline::record_daily_quota(std::string message) {
  return set_daily_quota(std::move(message), pipeline::next_utc_midnight_ms(options_.clock->unix_ms()));
}

// Removes the quota only once its reset time is reached and returns what it removed, which lets
// RetryScheduler::pass start a rescan.
std::optional<DailyQuotaState> UploadPipeline::expire_daily_quota(std::uint64_t now_ms) {
  std::optional<DailyQuotaState> removed;
  {
    std::lock_guard lock(quota_mutex_);
    if (daily_quota_ && now_ms >= daily_quota_->reset_at_ms) removed = std::exchange(daily_quota_, std::nullopt);
  }
  if (removed) emit("daily-quota-changed", json::Value());
  return removed;
}

// Returns whether a quota was present; the event fires only then.
bool UploadPipeline::clear_daily_quota() {
  bool had;
  {
    std::lock_guard lock(quota_mutex_);
    had = daily_quota_.has_value();
    daily_quota_.reset();
  }
  if (had) emit("daily-quota-changed", json::Value());
  return had;
}

// --- pause gate and rate ---

rt::Task<bool> UploadPipeline::wait_for_pause(std::optional<rt::CancellationToken> cancel) {
  // Sleeps in steps of at most PAUSE_STEP_MS, re-reading the deadline each time, so a pause raised
  // while waiting is honoured. Returns false on cancellation.
  auto clock = options_.clock;
  bool slept = false;
  for (;;) {
    if (cancel && cancel->is_cancelled()) co_return false;
    std::uint64_t now = clock->unix_ms();
    std::uint64_t until = pause_until_ms_.load();
    std::uint64_t remaining = until > now ? until - now : 0;
    if (remaining == 0) {
      // Jobs released together by the end of a pause spread out a little.
      if (slept) {
        // A jitter below PAUSE_JITTER_MODULUS milliseconds, added only after a real pause so jobs
        // that never waited are not delayed.
        std::uint64_t jitter = options_.random() % PAUSE_JITTER_MODULUS;
        if (jitter != 0) {
          auto sleeping = clock->sleep_for(chr::milliseconds(jitter), cancel);
          bool woke = co_await std::move(sleeping);
          if (!woke) co_return false;
        }
      }
      // The last check stops a job cancelled during its final sleep from going on.
      co_return !(cancel && cancel->is_cancelled());
    }
    auto sleeping = clock->sleep_for(chr::milliseconds(std::min(remaining, PAUSE_STEP_MS)), cancel);
    bool woke = co_await std::move(sleeping);
    if (!woke) co_return false;
    slept = true;
  }
}

std::shared_ptr<platform::RateLimiter> UploadPipeline::limiter() const {
  // Returns a copy of the pointer under the lock, so the caller keeps the limiter even if
  // set_upload_rate replaces it.
  std::lock_guard lock(limiter_mutex_);
  return limiter_;
}

rt::Task<bool> UploadPipeline::wait_for_rate_cell(std::optional<rt::CancellationToken> cancel) {
  // Our own reference: a rate change meanwhile replaces the slot, not this one.
  auto cells = limiter();
  auto clock = options_.clock;
  for (;;) {
    if (cancel && cancel->is_cancelled()) co_return false;
    // try_acquire returns how long to wait; zero or less means a cell was taken now. Otherwise it
    // sleeps that long and tries again.
    auto wait = cells->try_acquire();
    if (wait <= platform::RateLimiter::Clock::duration::zero()) co_return true;
    auto sleeping = clock->sleep_for(wait, cancel);
    bool woke = co_await std::move(sleeping);
    if (!woke) co_return false;
  }
}

// Extends the pause deadline, saturating instead of overflowing. Example: secs 30 at now 1,000 ms
// gives a target of 31,000.
void UploadPipeline::raise_pause(std::uint64_t secs) {
  std::uint64_t now = options_.clock->unix_ms();
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t add = secs > max / 1000 ? max : secs * 1000;
  std::uint64_t target = add > max - now ? max : now + add;
  std::uint64_t current = pause_until_ms_.load();
  // On failure compare_exchange_weak reloads current; the loop stops once the stored deadline is
  // already at or past target, so a shorter pause never shortens a longer one.
  while (current < target && !pause_until_ms_.compare_exchange_weak(current, target)) {
  }
}

void UploadPipeline::set_upload_rate(std::uint32_t rate) {
  // A rate of 0 becomes 1 and any rate above MAX_UPLOAD_RATE_PER_MINUTE is capped. Example: 0
  // gives 1.
  std::uint32_t r = rate == 0 ? 1 : std::min(rate, MAX_UPLOAD_RATE_PER_MINUTE);
  // The rate and the limiter change together, so two callers with different
  // rates cannot leave a limiter behind that disagrees with upload_rate.
  std::lock_guard lock(limiter_mutex_);
  // An unchanged rate keeps the current limiter and the cells it has already handed out.
  if (upload_rate_.exchange(r) == r) return;
  limiter_ = make_limiter(r, options_.clock);
}

// --- re-evaluation and activity ---

bool UploadPipeline::purge_skips_not_of(const std::string& version, bool& history_changed) {
  // Returns false only when the ledger call fails; it sets history_changed for a nonzero purged
  // count and never clears it.
  auto purged = ledger_->purge_policy_skips(version);
  if (!purged) {
    TLOG_ERROR("pipeline", "Failed to re-evaluate skips for policy {}: {}", version, purged.error());
    return false;
  }
  if (*purged > 0) {
    TLOG_INFO("pipeline", "Cutoff policy changed ({}); {} skipped replays will be re-evaluated", version, *purged);
    history_changed = true;
  }
  return true;
}

// Runs once per decision version. When the purge fails the version is not stored, so the next call
// with the same policy tries again.
void UploadPipeline::reevaluate_policy_skips(const CutoffPolicy& policy) {
  std::string version = CutoffPolicy::decision_version(policy);
  bool changed_history = false;
  {
    std::lock_guard lock(policy_version_mutex_);
    if (last_policy_version_ == version) return;
    if (!purge_skips_not_of(version, changed_history)) return;
    (void)ledger_->meta_set(LAST_POLICY_VERSION_KEY, version);
    last_policy_version_ = version;
  }
  // The event is sent after the lock is released.
  if (changed_history) emit("history-changed", json::Value());
}

// For a job judged under a version other than the latest known one, purges again against the
// latest, without changing the stored version. Nothing happens while no version is known.
void UploadPipeline::reevaluate_skips_judged_under(std::string_view judged_version) {
  bool changed_history = false;
  {
    std::lock_guard lock(policy_version_mutex_);
    if (!last_policy_version_ || *last_policy_version_ == judged_version) return;
    (void)purge_skips_not_of(*last_policy_version_, changed_history);
  }
  if (changed_history) emit("history-changed", json::Value());
}

std::optional<std::string> UploadPipeline::last_policy_version() const {
  std::lock_guard lock(policy_version_mutex_);
  return last_policy_version_;
}

void UploadPipeline::touch_activity() { activity_.stamp(options_.clock->unix_ms()); }

// --- outcomes ---

UploadResult UploadPipeline::finish_with_error(const UploadJob& job, const JobRecord& record, std::string message) {
  bool batch = job.batch.has_value();
  UploadResult result =
      pipeline::result_from_job(record, UploadStatus::error(std::move(message)), batch, instant_of(options_.clock->wall_now()));
  if (!batch) {
    pipeline::emit_upload_progress(false, *this, record, STAGE_COMPLETE, UPLOAD_PROGRESS_COMPLETE);
    emit("upload-error", to_json(result));
  }
  return result;
}

UploadResult UploadPipeline::finish_job(const UploadJob& job, const JobRecord& record, UploadStatus status,
                                        std::optional<std::string> server_code, std::optional<std::int64_t> retry_at,
                                        bool attempted) {
  const bool batch = job.batch.has_value();
  UploadResult result = pipeline::result_from_job(record, status, batch, instant_of(options_.clock->wall_now()));
  if (!batch) pipeline::emit_upload_progress(false, *this, record, STAGE_COMPLETE, UPLOAD_PROGRESS_COMPLETE);
  // An in-flight result is never recorded: the job holding the claim writes the outcome.
  if (status.is(UploadStatus::Kind::InFlight)) return result;
  // A cancelled batch job is recorded only when its upload went out and came back with a terminal
  // status, so answers the server already acted on are kept.
  if (batch && job.batch->cancel.is_cancelled() && !(attempted && pipeline::is_terminal(status))) return result;

  // A duplicate found locally, before any upload; in a batch it is written unlisted so the history
  // list does not repeat the file.
  const bool own_duplicate = !attempted && status.is(UploadStatus::Kind::Duplicate);
  const bool listed = !(batch && own_duplicate);
  const bool skipped = status.is(UploadStatus::Kind::Skipped);

  ledger::LedgerRecord row;
  row.retry_at = retry_at;
  row.uid = record.id;
  row.file_name = record.file_name;
  if (!record.file_hash.empty()) row.file_hash = record.file_hash;
  row.fingerprint = record.fingerprint;
  row.map_name = record.map_name;
  row.game_type = record.game_type;
  row.major_patch = record.major_patch;
  // The policy version is kept only on policy skips, so purges by policy version touch only those
  // rows.
  if (skipped && is_policy_skip(status.skip_reason())) row.policy_version = record.policy_version;
  row.skip_code = std::move(server_code);
  row.file_path = pipeline::path_key(job.path);
  row.player_hero = record.player_hero;
  // Unreadable files and parser skips carry the parser version, so purge_parser_skips can reopen
  // them when the parser changes.
  if (status.is(UploadStatus::Kind::Unreadable) || (skipped && is_parser_skip(status.skip_reason())))
    row.parser_version = PARSER_VERSION;
  row.game_length_secs = record.game_length_secs;
  row.status = status;
  row.recorded_at = result.uploaded_at;
  row.batch_mode = batch;
  row.listed = listed;
  row.player_winner = record.player_winner;

  // The hook may change the row before it is written.
  if (options_.before_record) options_.before_record(row);
  auto written = ledger_->record_one(row, record.known_file);
  if (!written) TLOG_ERROR("pipeline", "Failed to record {}: {}", record.file_name, written.error());

  // Single uploads report success when an upload was attempted or the ledger reports the write, so
  // a duplicate that wrote nothing new raises no success event.
  if (!batch && (attempted || (written && *written))) emit("upload-success", to_json(result));
  if (listed) emit("replay-processed", to_json(result));
  // Local duplicates do not count as activity; every other recorded outcome stamps it.
  if (!own_duplicate) activity_.stamp(options_.clock->unix_ms());
  return result;
}

// --- the road ---

namespace {

// Result only: no ledger row and no events.
UploadResult end_unrecorded(const UploadJob& job, const JobRecord& record, UploadStatus status, Instant now) {
  return pipeline::result_from_job(record, std::move(status), job.batch.has_value(), now);
}

// The same choice as cancelled_result: rate-limited when the batch stopped at the quota, else the
// cancellation error.
UploadStatus cancelled_status(const UploadJob& job) {
  if (job.batch && job.batch->flags && job.batch->flags->quota_hit.load()) return UploadStatus::rate_limited("");
  return UploadStatus::error(std::string(SCAN_CANCELLED_MESSAGE));
}

// Stops the rest of a batch at the daily quota.
void stop_batch_at_quota(const UploadJob& job) {
  if (job.batch->flags) job.batch->flags->quota_hit.store(true);
  (job.batch->batch_token ? *job.batch->batch_token : job.batch->cancel).cancel();
}

std::expected<replay_parser::ReplaySummary, std::string> parse_shared(SharedBytes bytes, std::filesystem::path path) {
  auto summary = replay_parser::parse_summary(std::move(bytes), path);
  // Parser errors leave as text, the form every failure takes on this path.
  if (!summary) return std::unexpected(summary.error().to_string());
  return std::move(*summary);
}

// Blocking work on the pool; a failed task comes back as its text.
rt::Task<std::expected<HashedFile, std::string>> hash_on_pool(rt::PoolExecutor pool, HashInput input) {
  // The empty error is replaced either by the task's result or by the text of a thrown exception.
  std::expected<HashedFile, std::string> out = std::unexpected(std::string());
  try {
    auto hashing = rt::run_blocking(pool, [input = std::move(input)]() mutable {
      return pipeline::hash_file_blocking(std::move(input));
    });
    out = co_await std::move(hashing);
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  co_return out;
}

rt::Task<std::expected<replay_parser::ReplaySummary, std::string>> parse_on_pool(rt::PoolExecutor pool,
                                                                                SharedBytes bytes,
                                                                                std::filesystem::path path) {
  std::expected<replay_parser::ReplaySummary, std::string> out = std::unexpected(std::string());
  try {
    auto parsing = rt::run_blocking(pool, [bytes = std::move(bytes), path = std::move(path)] {
      return parse_shared(bytes, path);
    });
    out = co_await std::move(parsing);
  } catch (const std::exception& e) {
    // An exception from the parser is prefixed "parser crashed: ".
    out = std::unexpected(fmt::format("parser crashed: {}", e.what()));
  }
  co_return out;
}

}  // namespace

// Runs one job to its result. Every return goes through finish_job, finish_with_error or
// end_unrecorded, and the order of checks decides which one.
rt::Task<UploadResult> UploadPipeline::process_job(std::shared_ptr<UploadPipeline> p, UploadJob job) {
  const bool batch = job.batch.has_value();
  auto cancelled = [&job] { return job.batch && job.batch->cancel.is_cancelled(); };
  auto now = [&p] { return instant_of(p->options_.clock->wall_now()); };

  JobRecord record;
  record.id = crypto::uuid_v4();
  record.file_name = pipeline::file_name_of(job.path);
  pipeline::emit_upload_progress(batch, *p, record, STAGE_HASHING, UPLOAD_PROGRESS_HASHING);
  // A batch cancelled before hashing ends unrecorded, always with the cancellation error.
  if (cancelled()) co_return end_unrecorded(job, record, UploadStatus::error(std::string(SCAN_CANCELLED_MESSAGE)), now());

  // Files over the size limit of the policy at hand (or over the hold
  // ceiling) are hashed without being held whole; unless the fetched policy
  // lifts the limit they end as too_large and are never parsed.
  const std::uint64_t keep_limit = CutoffPolicy::held_size_limit(
      p->policy_ ? p->policy_->current().value_or(CutoffPolicy::default_policy()) : CutoffPolicy::default_policy());
  HashInput input;
  input.path = job.path;
  input.keep_limit = keep_limit;
  if (job.prefilter) {
    const auto& pre = *job.prefilter;
    // The scan's identity is used only when both size and modification time are nonzero; otherwise
    // hashing takes it from the descriptor it opens.
    if (pre.size != 0 && pre.modified_ms != 0) input.identity = FileIdentity{pre.size, pre.modified_ms};
    if (pre.file_hash && !pre.file_hash->empty()) input.file_hash = pre.file_hash;
    // When the scan already holds the bytes, hashing uses them and never reopens the path.
    input.contents = pre.contents;
  }
  auto hashing = hash_on_pool(p->blocking_executor(), std::move(input));
  std::expected<HashedFile, std::string> hashed = co_await std::move(hashing);
  if (!hashed) co_return p->finish_with_error(job, record, std::move(hashed.error()));

  record.file_hash = hashed->file_hash;
  // With no identity there is no known-file key, and the row is written without one.
  if (hashed->identity)
    record.known_file = ledger::KnownFileKey{pipeline::path_key(job.path), static_cast<std::int64_t>(hashed->identity->size),
                                             hashed->identity->modified_ms};
  const std::optional<std::string> folder_toon = scan::toon_handle_in_path(job.path);
  // Owner toons are looked up only when the path names no toon folder, and only at the moment a
  // summary is applied.
  auto owner_toons_for = [&] { return folder_toon ? std::vector<std::string>{} : p->api_->owner_toons(); };

  // The first duplicate check, by hash alone, before any claim or parse.
  if (p->ledger_->is_already_handled(record.file_hash, std::nullopt)) {
    if (job.prefilter && job.prefilter->summary)
      pipeline::apply_replay_summary(record, *job.prefilter->summary, folder_toon, owner_toons_for());
    co_return p->finish_job(job, record, UploadStatus::duplicate(), std::nullopt, std::nullopt, false);
  }

  // Held until the outcome is written, whatever way this coroutine ends.
  InFlightClaim claim(p->in_flight_);
  // Another job holds this hash; the result is in-flight and nothing is written.
  if (!claim.claim(record.file_hash))
    co_return p->finish_job(job, record, UploadStatus::in_flight(), std::nullopt, std::nullopt, false);
  // Another job may have written this file's row between our lookup and our claim.
  if (p->ledger_->is_already_handled(record.file_hash, std::nullopt)) {
    if (job.prefilter && job.prefilter->summary)
      pipeline::apply_replay_summary(record, *job.prefilter->summary, folder_toon, owner_toons_for());
    co_return p->finish_job(job, record, UploadStatus::duplicate(), std::nullopt, std::nullopt, false);
  }

  SharedBytes contents = hashed->contents;
  std::optional<replay_parser::ReplaySummary> summary;
  std::optional<std::string> parse_error;
  // A summary the scan already parsed is reused; only held bytes are parsed here, so an unheld
  // file may still have no summary.
  if (job.prefilter && job.prefilter->summary) {
    summary = job.prefilter->summary;
  } else if (contents) {
    auto parsing = parse_on_pool(p->blocking_executor(), contents, job.path);
    auto parsed = co_await std::move(parsing);
    if (parsed) summary = std::move(*parsed);
    else parse_error = std::move(parsed.error());
  }
  if (summary) pipeline::apply_replay_summary(record, *summary, folder_toon, owner_toons_for());

  // The policy is refreshed before judging, and its decision version goes into the record for a
  // possible policy skip.
  auto refreshing = PolicyService::refresh(p);
  CutoffPolicy policy = co_await std::move(refreshing);
  record.policy_version = CutoffPolicy::decision_version(policy);

  // Judged on the hashed size; with no summary only the file name and size can decide.
  auto reason = CutoffPolicy::skip_reason_for(summary ? &*summary : nullptr, record.file_name, hashed->size, policy);
  if (!reason && !contents) {
    // Not held yet (over the earlier limit, or left out of the scan's
    // budget) and not skipped: read it now, and only if it is still the file
    // that was hashed and judged.
    HashInput again;
    again.path = job.path;
    // The hash is passed so a file that changed since it was hashed fails instead of being
    // uploaded under the old hash.
    again.file_hash = record.file_hash;
    again.keep_limit = CutoffPolicy::held_size_limit(policy);
    auto reading = hash_on_pool(p->blocking_executor(), std::move(again));
    std::expected<HashedFile, std::string> reread = co_await std::move(reading);
    if (!reread) co_return p->finish_with_error(job, record, std::move(reread.error()));
    // A re-read that returns no bytes ends the job with FILE_CHANGED_MESSAGE.
    if (!reread->contents) co_return p->finish_with_error(job, record, std::string(FILE_CHANGED_MESSAGE));
    contents = reread->contents;
    if (!summary) {
      auto parsing = parse_on_pool(p->blocking_executor(), contents, job.path);
      auto parsed = co_await std::move(parsing);
      if (parsed) summary = std::move(*parsed);
      else parse_error = std::move(parsed.error());
      if (summary) {
        pipeline::apply_replay_summary(record, *summary, folder_toon, owner_toons_for());
        // Judged again, because the first judgment was made without a summary.
        reason = CutoffPolicy::skip_reason_for(&*summary, record.file_name, hashed->size, policy);
      }
    }
  }
  // Order of outcomes: a policy or parser skip first, then no summary, then no game date, then no
  // fingerprint, each recorded as the file's outcome.
  if (reason) co_return p->finish_job(job, record, UploadStatus::skipped(*reason), std::nullopt, std::nullopt, false);
  if (!summary)
    co_return p->finish_job(job, record, UploadStatus::unreadable(parse_error.value_or("Replay could not be read")),
                            std::nullopt, std::nullopt, false);
  if (!summary->played_at)
    co_return p->finish_job(job, record, UploadStatus::unreadable("Replay has no game date"), std::nullopt,
                            std::nullopt, false);
  if (summary->fingerprint.empty())
    co_return p->finish_job(job, record, UploadStatus::unreadable("Replay has no player Battle.net ids"),
                            std::nullopt, std::nullopt, false);

  // The fingerprint gets the same check, claim and check again as the hash, so the same game read
  // from another file is not uploaded twice.
  if (record.fingerprint) {
    if (p->ledger_->is_already_handled(std::nullopt, record.fingerprint))
      co_return p->finish_job(job, record, UploadStatus::duplicate(), std::nullopt, std::nullopt, false);
    if (!claim.claim(*record.fingerprint))
      co_return p->finish_job(job, record, UploadStatus::in_flight(), std::nullopt, std::nullopt, false);
    if (p->ledger_->is_already_handled(std::nullopt, record.fingerprint))
      co_return p->finish_job(job, record, UploadStatus::duplicate(), std::nullopt, std::nullopt, false);
  }

  // The quota is stored again through set_daily_quota, which emits nothing when unchanged. A batch
  // stops and ends unrecorded; a single job is recorded with a retry time in seconds, e.g. reset
  // 172,800,000 ms gives 172,800.
  if (auto block = p->daily_quota_block()) {
    p->set_daily_quota(block->message, block->reset_at_ms);
    if (batch) {
      stop_batch_at_quota(job);
      co_return end_unrecorded(job, record, UploadStatus::rate_limited(block->message), now());
    }
    co_return p->finish_job(job, record, UploadStatus::rate_limited(block->message), std::nullopt,
                            static_cast<std::int64_t>(block->reset_at_ms / 1000), false);
  }

  std::optional<rt::CancellationToken> token;
  // Only batch jobs can be cancelled while waiting; a single upload waits without a token.
  if (batch) token = job.batch->cancel;
  auto pausing = p->wait_for_pause(token);
  bool go = co_await std::move(pausing);
  if (go) {
    auto rating = p->wait_for_rate_cell(token);
    go = co_await std::move(rating);
  }
  // The pause is checked again after the rate cell, so a pause raised while waiting for the cell
  // still holds this upload back.
  if (go) {
    auto pausing_again = p->wait_for_pause(token);
    go = co_await std::move(pausing_again);
  }
  if (!go || cancelled()) co_return end_unrecorded(job, record, cancelled_status(job), now());

  p->touch_activity();
  pipeline::emit_upload_progress(batch, *p, record, STAGE_UPLOADING, UPLOAD_PROGRESS_UPLOADING);

  tarvex_api::UploadRequest request;
  request.file_name = record.file_name;
  request.file_hash = record.file_hash;
  request.fingerprint = record.fingerprint;
  request.owner_toon = folder_toon;
  request.contents = contents;
  auto uploading = p->api_->upload_replay(std::move(request));
  tarvex_api::UploadAnswer answer = co_await std::move(uploading);
  // Drops this job's references to the bytes once the upload answered, before the ledger write.
  contents.reset();
  hashed->contents.reset();

  // The server's fingerprint fills in only when the replay gave none.
  if (!record.fingerprint) record.fingerprint = answer.fingerprint;

  if (answer.daily_quota) {
    // The server's own rate-limit message when it sent one, else the default quota message.
    std::string message = answer.status.is(UploadStatus::Kind::RateLimited) && !answer.status.message().empty()
                              ? answer.status.message()
                              : std::string(DEFAULT_DAILY_QUOTA_MESSAGE);
    // The quota resets at the next UTC midnight.
    DailyQuotaState state = p->record_daily_quota(std::move(message));
    if (batch) {
      stop_batch_at_quota(job);
      co_return end_unrecorded(job, record, answer.status, now());
    }
    co_return p->finish_job(job, record, answer.status, answer.server_code,
                            static_cast<std::int64_t>(state.reset_at_ms / 1000), true);
  }

  // An accepted upload proves the quota no longer applies, so any stored quota is cleared.
  if (answer.status.is(UploadStatus::Kind::Queued) || answer.status.is(UploadStatus::Kind::Success))
    p->clear_daily_quota();
  if (answer.retry_after_secs) p->raise_pause(*answer.retry_after_secs);
  if (answer.upgrade_required) p->emit("upgrade-required", json::Value());
  if (answer.status.is(UploadStatus::Kind::Forbidden)) p->emit("auth-forbidden", to_json(answer.status));
  // A policy sent with the answer replaces the version in the record, may change the upload rate,
  // purges skips judged under other versions, and is handed to the policy service.
  if (answer.cutoff_policy) {
    CutoffPolicy sent = *answer.cutoff_policy;
    record.policy_version = CutoffPolicy::decision_version(sent);
    if (sent.uploadRatePerMinute) p->set_upload_rate(*sent.uploadRatePerMinute);
    p->reevaluate_policy_skips(sent);
    if (p->policy_) p->policy_->adopt_from_rejection(std::move(sent));
  }
  co_return p->finish_job(job, record, answer.status, answer.server_code, std::nullopt, true);
}

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

namespace {

struct QueuedJob {
  UploadJob job;
  rt::ReplySender<UploadResult> reply;
};

// One job's share of the pending count, given back exactly once.
class PendingGuard {
 public:
  explicit PendingGuard(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
  PendingGuard(PendingGuard&& o) noexcept : count_(std::move(o.count_)) {}
  PendingGuard& operator=(PendingGuard&&) = delete;
  ~PendingGuard() { release(); }
  // Moving count_ out first makes a second call, and the destructor after it, do nothing.
  void release() {
    if (auto c = std::move(count_)) c->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// A thrown job is logged and sends no reply. The permit and the pending share are released only
// after the reply, so the next job cannot start before this answer is out.
rt::Task<void> run_job_task(std::shared_ptr<UploadPipeline> pipeline, UploadJob job, PendingGuard guard,
                            rt::Semaphore::Permit permit, rt::ReplySender<UploadResult> reply) {
  std::optional<UploadResult> result;
  try {
    auto processing = UploadPipeline::process_job(pipeline, std::move(job));
    result = co_await std::move(processing);
  } catch (const std::exception& e) {
    TLOG_ERROR("pipeline", "Upload job failed: {}", e.what());
  }
  if (result) reply.send(std::move(*result));
  permit.release();
  guard.release();
}

// Ends when receive yields none. A job from a cancelled batch is answered at once without a
// permit.
rt::Task<void> dispatch_loop(rt::TwoLaneChannel<QueuedJob> channel, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                             rt::Semaphore permits, std::shared_ptr<UploadPipeline> pipeline) {
  for (;;) {
    auto receiving = channel.receive();
    std::optional<QueuedJob> next = co_await std::move(receiving);
    if (!next) co_return;
    // Taken for every received job, so the pending count drops once whether the job is answered
    // here or by run_job_task.
    PendingGuard guard(pending);
    if (next->job.batch && next->job.batch->cancel.is_cancelled()) {
      next->reply.send(pipeline::cancelled_result(next->job, instant_of(pipeline->clock()->wall_now())));
      continue;
    }
    // The job taken is the next to start, whatever arrives meanwhile.
    auto acquiring = permits.acquire();
    rt::Semaphore::Permit permit = co_await std::move(acquiring);
    rt::spawn(pipeline->tasks_executor(),
              run_job_task(pipeline, std::move(next->job), std::move(guard), std::move(permit), std::move(next->reply)),
              "upload job");
  }
}

}  // namespace

struct UploadQueue::Shared {
  rt::TwoLaneChannel<QueuedJob> channel;
};

std::shared_ptr<UploadQueue> UploadQueue::start(std::shared_ptr<UploadPipeline> pipeline, std::size_t concurrency) {
  auto shared = std::make_shared<Shared>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A concurrency of 0 is treated as 1.
  rt::Semaphore permits(std::max<std::size_t>(concurrency, 1));
  auto ex = pipeline->tasks_executor();
  rt::spawn(ex, dispatch_loop(shared->channel, pending, permits, std::move(pipeline)), "upload dispatcher");
  return std::make_shared<UploadQueue>(std::move(shared), std::move(pending));
}

// Closing the channel is what lets dispatch_loop return.
UploadQueue::~UploadQueue() { shared_->channel.close(); }

rt::ReplyReceiver<UploadResult> UploadQueue::enqueue(UploadJob job, bool priority) {
  auto [sender, receiver] = rt::make_reply<UploadResult>();
  // The count rises before sending, so it never misses a queued job, and falls back when the
  // channel refuses the job.
  pending_->fetch_add(1);
  if (!shared_->channel.send(QueuedJob{std::move(job), std::move(sender)}, priority)) pending_->fetch_sub(1);
  return receiver;
}

// ---------------------------------------------------------------------------
// Retry scheduler
// ---------------------------------------------------------------------------

RetryScheduler::RetryScheduler(std::shared_ptr<UploadPipeline> pipeline, std::shared_ptr<UploadQueue> queue,
                               Hooks hooks)
    : pipeline_(std::move(pipeline)), queue_(std::move(queue)), hooks_(std::move(hooks)) {}

std::vector<std::int64_t> RetryScheduler::waiting() const {
  std::lock_guard lock(waiting_mutex_);
  return {waiting_.begin(), waiting_.end()};
}

namespace {

// Whether the file at the path still hashes to `file_hash`; true when it
// cannot be read (the retry job then reports why). Streamed, never held.
rt::Task<bool> still_the_file(rt::PoolExecutor pool, std::filesystem::path path, std::string file_hash) {
  bool same = true;
  try {
    auto hashing = rt::run_blocking(pool, [path = std::move(path)] {
      return pipeline::hash_file_blocking(HashInput{path, std::nullopt, std::nullopt, nullptr, 1});
    });
    auto hashed = co_await std::move(hashing);
    if (hashed) same = hashed->file_hash == file_hash;
  } catch (const std::exception&) {
    same = true;
  }
  co_return same;
}

}  // namespace

// Order: expire the quota, stop if an install blocks uploads, rescan when the quota just ended and
// no scan runs, stop while a quota holds, and during a due install go on only while the game runs.
rt::Task<void> RetryScheduler::pass() {
  auto clock = pipeline_->clock();
  auto expired = pipeline_->expire_daily_quota(clock->unix_ms());
  if (hooks_.install_blocked && hooks_.install_blocked()) co_return;
  if (expired && hooks_.start_delayed_rescan && (!hooks_.active_scans || hooks_.active_scans() == 0))
    hooks_.start_delayed_rescan();
  if (pipeline_->daily_quota_block_at(clock->unix_ms())) co_return;
  if (hooks_.install_due && hooks_.install_due()) {
    // An update waits for its install: retries go on only while the game
    // runs (the install would not happen then anyway).
    if (!hooks_.game_running) co_return;
    std::optional<bool> running;
    try {
      // The game probe runs on the blocking pool; an exception counts as not running, which ends
      // the pass.
      auto probing = rt::run_blocking(pipeline_->blocking_executor(), hooks_.game_running);
      running = co_await std::move(probing);
    } catch (const std::exception&) {
      running.reset();
    }
    if (!running || !*running) co_return;
  }
  std::int64_t now_secs =
      chr::duration_cast<chr::seconds>(clock->wall_now().time_since_epoch()).count();
  auto due = pipeline_->ledger()->due_retries(now_secs);
  if (!due) co_return;
  for (auto& [id, path] : *due) {
    {
      // Its earlier retry job has not answered: queueing it again would
      // upload the same file twice.
      std::lock_guard lock(waiting_mutex_);
      // A row whose earlier retry has not answered is skipped this pass.
      if (waiting_.contains(id)) continue;
    }
    std::error_code ec;
    // A path that is missing or not a regular file has its retry cleared, not ended with a
    // message.
    if (!std::filesystem::is_regular_file(path, ec)) {
      (void)pipeline_->ledger()->clear_retry(id);
      continue;
    }
    // The path may hold another file by now: the failed one is gone, and
    // retrying the other under this row would never settle it.
    if (auto failed = pipeline_->ledger()->file_hash_of(id); failed && *failed) {
      auto checking = still_the_file(pipeline_->blocking_executor(), std::filesystem::path(path), **failed);
      if (!co_await std::move(checking)) {
        (void)pipeline_->ledger()->end_retry(id, RETRY_FILE_CHANGED_MESSAGE);
        continue;
      }
    }
    {
      std::lock_guard lock(waiting_mutex_);
      // Marked before queueing, so a pass that overlaps the queued job skips it.
      waiting_.insert(id);
    }
    // Low priority and no prefilter, so the file is hashed and judged again from the path.
    auto reply = queue_->enqueue(UploadJob{std::filesystem::path(path), std::nullopt, std::nullopt}, false);
    rt::spawn(pipeline_->tasks_executor(), await_retry(shared_from_this(), std::move(reply), id, now_secs),
              "retry upload");
  }
}

// Waits for the retry's answer, then claims the row's due retry at the pass's time. Forget removes
// the id from the waiting set on any exit of the coroutine.
rt::Task<void> RetryScheduler::await_retry(std::shared_ptr<RetryScheduler> self, rt::ReplyReceiver<UploadResult> reply,
                                           std::int64_t id, std::int64_t now_secs) {
  struct Forget {
    RetryScheduler* s;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(s->waiting_mutex_);
      s->waiting_.erase(id);
    }
  } forget{self.get(), id};
  auto waiting = reply.wait();
  (void)co_await std::move(waiting);
  (void)self->pipeline_->ledger()->claim_due_retry(id, now_secs);
}

rt::Task<void> RetryScheduler::run(std::shared_ptr<RetryScheduler> self, std::optional<rt::CancellationToken> stop) {
  rt::Interval ticks(self->pipeline_->clock(), RETRY_SCHEDULER_INTERVAL);
  auto first = ticks.tick(stop);
  if (!co_await std::move(first)) co_return;  // at once: the first pass comes one interval later
  for (;;) {
    auto next = ticks.tick(stop);
    if (!co_await std::move(next)) co_return;
    // Each pass is awaited before the next tick, so passes never overlap.
    auto passing = self->pass();
    co_await std::move(passing);
  }
}

}  // namespace tarvex
