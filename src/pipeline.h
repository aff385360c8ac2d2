#pragma once
// The upload pipeline: every replay that is to be uploaded, whoever found it,
// enters as one UploadJob through the UploadQueue. One dispatcher task reads
// the queue (priority lane first) and runs at most UPLOAD_CONCURRENCY jobs at
// once; each job travels UploadPipeline::process_job: hash, dedupe, parse,
// judge by the cutoff policy, wait for the daily quota, the pause gate and the
// rate limiter, upload, act on the answer, record the outcome and report it.
//
// Claims on file hashes, fingerprints are held by an RAII owner for the whole
// job and released only after the outcome is written, so that a second job
// for the same file either sees the claim (InFlight) or the ledger row
// (Duplicate), never neither.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_sink.h"
#include "ledger/ledger.h"
#include "platform/rate_limiter.h"
#include "platform/runtime.h"
#include "policy.h"
#include "records.h"
#include "replay_parser/replay_parser.h"
#include "state.h"
#include "tarvex_api.h"

namespace tarvex {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr std::size_t UPLOAD_CONCURRENCY = 4;
// The analysis version recorded with parser-caused outcomes.
inline constexpr std::uint32_t PARSER_VERSION = 2;
inline constexpr std::string_view PARSER_VERSION_TEXT = "2";
inline constexpr std::string_view LAST_PARSER_VERSION_KEY = "last_parser_version";
inline constexpr std::string_view LAST_POLICY_VERSION_KEY = "last_policy_version";

inline constexpr std::uint8_t UPLOAD_PROGRESS_HASHING = 10;
inline constexpr std::uint8_t UPLOAD_PROGRESS_UPLOADING = 50;
inline constexpr std::uint8_t UPLOAD_PROGRESS_COMPLETE = 100;
inline constexpr std::string_view STAGE_HASHING = "hashing";
inline constexpr std::string_view STAGE_UPLOADING = "uploading_tarvex";
inline constexpr std::string_view STAGE_COMPLETE = "complete";

inline constexpr std::string_view DEFAULT_DAILY_QUOTA_MESSAGE =
    "Daily upload quota reached \u2014 remaining replays can be uploaded tomorrow";
inline constexpr std::string_view SCAN_CANCELLED_MESSAGE = "Scan cancelled";
// A file that no longer hashes to what was judged: nothing of it is sent.
inline constexpr std::string_view FILE_CHANGED_MESSAGE = "The file changed while it was being read";
// A retry row whose path now holds another file: the failed one is gone.
inline constexpr std::string_view RETRY_FILE_CHANGED_MESSAGE = "The file changed since the failed upload";

inline constexpr std::uint32_t MAX_UPLOAD_RATE_PER_MINUTE = 600;
inline constexpr std::uint64_t PAUSE_STEP_MS = 1000;
inline constexpr std::uint64_t PAUSE_JITTER_MODULUS = 751;

// Chunk size of the streaming read: the most a file over the size limit
// ever holds in memory at once.
inline constexpr std::size_t HASH_READ_CHUNK = 1 << 20;

// ---------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------

// The whole file, read once and shared by the hash, the parser and the upload.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a folder scan already knows about one candidate file, so that its job
// neither reads nor hashes nor parses it a second time. Size and time come
// from the scan's walk; a job uses them as the file identity when both are
// non-zero. `contents` is present when the scan read the file (it is never
// read for a file over the policy's size limit).
struct PrefilterRecord {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // ms since the Unix epoch, 0 when unknown
  std::optional<std::string> file_hash;  // 64 lower-case hex digits
  std::optional<replay_parser::ReplaySummary> summary;
  SharedBytes contents;  // null when not read
};

// A job's share of a folder scan or multi-file upload.
struct JobBatch {
  rt::CancellationToken cancel;  // a child of the batch's token
  std::shared_ptr<BatchFlags> flags;
  // The batch's own token: a job that meets the daily quota cancels it to
  // stop the rest of the batch (cancelling `cancel` would stop only itself).
  std::optional<rt::CancellationToken> batch_token = std::nullopt;

  // A job's share of the batch started with this token and these flags.
  static JobBatch of(const rt::CancellationToken& batch, std::shared_ptr<BatchFlags> flags) {
    return JobBatch{batch.child(), std::move(flags), batch};
  }
};

struct UploadJob {
  std::filesystem::path path;
  std::optional<PrefilterRecord> prefilter = std::nullopt;  // only from a folder scan
  std::optional<JobBatch> batch = std::nullopt;             // none: watcher, single file, retry
};

// The daily quota block: no upload until `reset_at_ms`.
struct DailyQuotaState {
  std::string message;
  std::uint64_t reset_at_ms = 0;
  friend bool operator==(const DailyQuotaState&, const DailyQuotaState&) = default;
};

// The working record of one job, filled step by step.
struct JobRecord {
  std::string id;
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> fingerprint;
  std::optional<ledger::KnownFileKey> known_file;
  std::optional<std::string> map_name;
  std::optional<std::string> game_type;
  std::optional<std::string> major_patch;
  std::optional<std::string> policy_version;
  std::optional<std::string> player_hero;
  std::optional<std::uint32_t> game_length_secs;
  std::optional<bool> player_winner;
};

// The file identity a job records: size in bytes and modification time in ms.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What hashing gives. `contents` is null for a file over the keep limit: such
// a file is hashed in chunks and never held whole.
struct HashedFile {
  std::string file_hash;
  SharedBytes contents;
  std::optional<FileIdentity> identity;
  std::uint64_t size = 0;  // bytes hashed
};

struct HashInput {
  std::filesystem::path path;
  std::optional<FileIdentity> identity;   // the scan's, when it had both values
  std::optional<std::string> file_hash;   // the scan's, when non-empty
  SharedBytes contents;                   // the scan's buffer
  // Files longer than this are hashed without being kept; never more than
  // REPLAY_HOLD_CEILING is kept (0: the ceiling).
  std::uint64_t keep_limit = 0;
};

// ---------------------------------------------------------------------------
// The in-flight set and its claims
// ---------------------------------------------------------------------------

class InFlightSet {
 public:
  bool insert(const std::string& key);
  void erase(const std::vector<std::string>& keys);
  bool empty() const;
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// One job's claims on the in-flight set. Whatever way the job ends (an
// outcome, an exception, a destroyed task) the destructor gives them back.
class InFlightClaim {
 public:
  explicit InFlightClaim(std::shared_ptr<InFlightSet> set) : set_(std::move(set)) {}
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  ~InFlightClaim() { release(); }

  // True when this job now holds the key; false when another job does.
  bool claim(const std::string& key);
  void release();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::shared_ptr<InFlightSet> set_;
  std::vector<std::string> keys_;
};

// ---------------------------------------------------------------------------
// The shared pipeline
// ---------------------------------------------------------------------------

// What a pipeline takes besides its services; empty members take the
// program's defaults (system clock, the runtime's pools, a random source).
struct PipelineOptions {
  // Wall time, monotonic time and every sleep (pause gate, rate limiter).
  std::shared_ptr<rt::Clock> clock = nullptr;
  // Where job tasks run and where files are read and parsed.
  std::optional<rt::PoolExecutor> tasks = std::nullopt;
  std::optional<rt::PoolExecutor> blocking = std::nullopt;
  // Uniform random numbers for the pause jitter.
  std::function<std::uint64_t()> random = nullptr;
  // Runs just before an outcome is written to the ledger (tests hold a job
  // there to widen the window between upload and record).
  std::function<void(const ledger::LedgerRecord&)> before_record = nullptr;
};

class UploadPipeline : public std::enable_shared_from_this<UploadPipeline> {
 public:
  using Options = PipelineOptions;

  // Re-evaluates earlier parser decisions first when the ledger's parser
  // version is not the current one.
  static std::shared_ptr<UploadPipeline> create(std::shared_ptr<ledger::Ledger> ledger,
                                                std::shared_ptr<tarvex_api::ServiceApi> api,
                                                std::shared_ptr<PolicyService> policy,
                                                std::shared_ptr<platform::RateLimiter> limiter, EventSink events,
                                                ActivityClock activity, Options options = {});

  // The road of one job; never fails, every problem ends in a result.
  static rt::Task<UploadResult> process_job(std::shared_ptr<UploadPipeline> pipeline, UploadJob job);

  // --- outcomes ---
  UploadResult finish_job(const UploadJob& job, const JobRecord& record, UploadStatus status,
                          std::optional<std::string> server_code, std::optional<std::int64_t> retry_at,
                          bool attempted);
  UploadResult finish_with_error(const UploadJob& job, const JobRecord& record, std::string message);

  // --- daily quota ---
  std::optional<DailyQuotaState> daily_quota_block_at(std::uint64_t now_ms) const;
  std::optional<DailyQuotaState> daily_quota_block() const;
  DailyQuotaState set_daily_quota(std::string message, std::uint64_t reset_at_ms);
  // Blocks until the next 00:00 UTC.
  DailyQuotaState record_daily_quota(std::string message);
  std::optional<DailyQuotaState> expire_daily_quota(std::uint64_t now_ms);
  bool clear_daily_quota();

  // --- pause gate and rate ---
  // True to go on, false when the token was cancelled.
  rt::Task<bool> wait_for_pause(std::optional<rt::CancellationToken> cancel);
  // Waits for one limiter cell; false when the token was cancelled first.
  rt::Task<bool> wait_for_rate_cell(std::optional<rt::CancellationToken> cancel);
  // Raises the pause to now + secs (never lowers it).
  void raise_pause(std::uint64_t secs);
  std::uint64_t pause_until_ms() const { return pause_until_ms_.load(); }
  void set_upload_rate(std::uint32_t rate);
  std::uint32_t upload_rate() const { return upload_rate_.load(); }
  std::shared_ptr<platform::RateLimiter> limiter() const;

  // --- re-evaluation and activity ---
  void reevaluate_policy_skips(const CutoffPolicy& policy);
  // For skips written after they were judged (a scan's rows): when another
  // job has adopted newer rules since, the re-evaluation already ran and
  // would not come again, so the rows not judged under the current rules
  // are purged now.
  void reevaluate_skips_judged_under(std::string_view judged_version);
  std::optional<std::string> last_policy_version() const;
  void touch_activity();
  bool is_idle() const { return in_flight_->empty(); }

  // --- shared parts ---
  const std::shared_ptr<ledger::Ledger>& ledger() const { return ledger_; }
  const std::shared_ptr<tarvex_api::ServiceApi>& api() const { return api_; }
  const std::shared_ptr<PolicyService>& policy() const { return policy_; }
  const ActivityClock& activity() const { return activity_; }
  const std::shared_ptr<rt::Clock>& clock() const { return options_.clock; }
  rt::PoolExecutor tasks_executor() const { return *options_.tasks; }
  rt::PoolExecutor blocking_executor() const { return *options_.blocking; }
  const std::shared_ptr<InFlightSet>& in_flight() const { return in_flight_; }
  void emit(std::string_view name, const json::Value& payload) const;

  UploadPipeline(std::shared_ptr<ledger::Ledger> ledger, std::shared_ptr<tarvex_api::ServiceApi> api,
                 std::shared_ptr<PolicyService> policy, std::shared_ptr<platform::RateLimiter> limiter,
                 EventSink events, ActivityClock activity, Options options);

 private:
  std::shared_ptr<ledger::Ledger> ledger_;
  std::shared_ptr<tarvex_api::ServiceApi> api_;
  std::shared_ptr<PolicyService> policy_;
  std::atomic<std::uint64_t> pause_until_ms_{0};
  EventSink events_;
  ActivityClock activity_;
  mutable std::mutex limiter_mutex_;
  std::shared_ptr<platform::RateLimiter> limiter_;
  mutable std::mutex quota_mutex_;
  std::optional<DailyQuotaState> daily_quota_;
  std::shared_ptr<InFlightSet> in_flight_ = std::make_shared<InFlightSet>();
  mutable std::mutex policy_version_mutex_;
  std::optional<std::string> last_policy_version_;
  std::atomic<std::uint32_t> upload_rate_{0};
  Options options_;

  // Deletes the policy-caused skips not judged under `version`, with the log
  // line; under policy_version_mutex_. False when the ledger failed.
  bool purge_skips_not_of(const std::string& version, bool& history_changed);
};

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

class UploadQueue {
 public:
  // Starts the dispatcher with max(concurrency, 1) permits.
  static std::shared_ptr<UploadQueue> start(std::shared_ptr<UploadPipeline> pipeline, std::size_t concurrency);
  // Closes the channel: the dispatcher ends once it has drained it.
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // The receiver yields the job's result, or none when the job was dropped.
  rt::ReplyReceiver<UploadResult> enqueue(UploadJob job, bool priority);
  // Jobs enqueued and not yet answered; read without a lock.
  std::uint64_t pending_count() const { return pending_->load(); }

  struct Shared;
  UploadQueue(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<std::uint64_t>> pending)
      : shared_(std::move(shared)), pending_(std::move(pending)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
};

// ---------------------------------------------------------------------------
// The retry scheduler: every 300 s, due retry rows of the ledger whose file
// still exists are queued again on the normal lane.
// ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds RETRY_SCHEDULER_INTERVAL{300};

class RetryScheduler : public std::enable_shared_from_this<RetryScheduler> {
 public:
  // What the scheduler asks of its surroundings; an empty hook stands for a
  // part that is not there (never blocked, no update due, no scan running,
  // nothing to start).
  struct Hooks {
    std::function<bool()> install_blocked = nullptr;
    std::function<bool()> install_due = nullptr;
    // Whether the game runs; none when the probe failed. Run on the blocking pool.
    std::function<std::optional<bool>()> game_running = nullptr;
    std::function<std::uint64_t()> active_scans = nullptr;
    // Starts the delayed rescan after the daily quota has expired.
    std::function<void()> start_delayed_rescan = nullptr;
  };

  RetryScheduler(std::shared_ptr<UploadPipeline> pipeline, std::shared_ptr<UploadQueue> queue, Hooks hooks);

  // One pass; the jobs it queues are awaited by tasks of their own.
  rt::Task<void> pass();
  // Passes one interval apart, the first one interval after the start; the
  // program never stops it (tests do, with `stop`).
  static rt::Task<void> run(std::shared_ptr<RetryScheduler> self,
                            std::optional<rt::CancellationToken> stop = std::nullopt);

  // Row ids whose retry job has not answered yet; a pass skips them.
  std::vector<std::int64_t> waiting() const;

 private:
  static rt::Task<void> await_retry(std::shared_ptr<RetryScheduler> self, rt::ReplyReceiver<UploadResult> reply,
                                    std::int64_t id, std::int64_t now_secs);

  std::shared_ptr<UploadPipeline> pipeline_;
  std::shared_ptr<UploadQueue> queue_;
  Hooks hooks_;
  mutable std::mutex waiting_mutex_;
  std::set<std::int64_t> waiting_;
};

// ---------------------------------------------------------------------------
// Helpers of the road
// ---------------------------------------------------------------------------

namespace pipeline {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The path as text, invalid UTF-8 replaced.
std::string path_key(const std::filesystem::path& path);
// The last component as text, invalid UTF-8 replaced; empty without one.
std::string file_name_of(const std::filesystem::path& path);

// Blocking: hashes the given contents, or reads the file through the
// bounded reader (no final link, regular files only, at most the length its
// descriptor reported) and hashes what was read, taking the identity from
// that descriptor. A given hash is checked against what was read
// (FILE_CHANGED_MESSAGE when they differ); a file over the keep limit with a
// given hash is not read at all. Other error texts are the system's.
std::expected<HashedFile, std::string> hash_file_blocking(HashInput input);

const replay_parser::ReplayPlayer* find_owner_player(const replay_parser::ReplaySummary& summary,
                                                     const std::optional<std::string>& folder_toon,
                                                     const std::vector<std::string>& owner_toons);
void apply_replay_summary(JobRecord& record, const replay_parser::ReplaySummary& summary,
                          const std::optional<std::string>& folder_toon, const std::vector<std::string>& owner_toons);

UploadResult result_from_job(const JobRecord& record, UploadStatus status, bool batch_mode, Instant now);
// The result of a job the dispatcher answers without running it.
UploadResult cancelled_result(const UploadJob& job, Instant now);
void emit_upload_progress(bool batch_job, const UploadPipeline& pipeline, const JobRecord& record,
                          std::string_view stage, std::uint8_t progress);

// Statuses that settle a replay when the service gave them.
bool is_terminal(const UploadStatus& status);

// The start (00:00 UTC) of the day after the one holding `now_ms`.
std::uint64_t next_utc_midnight_ms(std::uint64_t now_ms);

}  // namespace pipeline

}  // namespace tarvex
