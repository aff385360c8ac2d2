#pragma once
// The plain records that cross the boundary between the back end and the web
// front end (command replies and event payloads), the service's lobby-scout and
// account records that the front end shows, and the upload outcome they carry.
//
// Every record is a value. Writers (`to_json`, found by json::to_value) give
// the members in the order the front end expects, with optional members either
// written as null or left out, per member. Records that are also read have a
// `from_json` that follows the boundary reader rules: unknown members are
// ignored, a member given twice fails, a missing required member fails with
// "missing field `x`", optional members read missing or null as absent and
// defaulted members read missing as zero, false or empty.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace tarvex {

// ---------------------------------------------------------------------------
// Instants
// ---------------------------------------------------------------------------

// A moment in UTC with nanosecond precision. Crosses the boundary as RFC 3339
// text: "2024-05-01T12:34:56Z", with a fraction of 3, 6 or 9 digits only when
// the moment is not on a whole second (the fewest of those that are exact).
struct Instant {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};

  static Instant now();
  static Instant from_unix_ms(std::int64_t ms);
  static Instant from_unix_nanos(std::int64_t ns);
  std::int64_t unix_ms() const;  // rounded toward negative infinity
  std::int64_t unix_nanos() const { return time.time_since_epoch().count(); }

  std::string to_rfc3339() const;
  // Always three fraction digits and "Z" (text order equals time order).
  std::string to_rfc3339_millis() const;
  // Accepts "T"/"t"/blank between date and time, "Z"/"z" or a numeric offset
  // ("+02:00"), any number of fraction digits (beyond nine are dropped); the
  // result is kept in UTC. Errors are short phrases ("premature end of input",
  // "input contains invalid characters", "input is out of range", "trailing
  // input").
  static std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

  static json::Result<Instant> from_json(const json::Value& v);

  friend auto operator<=>(const Instant&, const Instant&) = default;
};
json::Value to_json(const Instant& t);

// Wall clock in milliseconds since the Unix epoch, 0 before the epoch.
std::uint64_t unix_now_ms();

// ---------------------------------------------------------------------------
// Upload status and skip reasons
// ---------------------------------------------------------------------------

enum class SkipReason : std::uint8_t {
  Brawl,
  OldPatch,
  ServerSkipped,
  UnsupportedPatch,
  UnknownMode,
  DisallowedMode,
  NoWinner,
  TooLarge,
};

// The reason's word ("old_patch", ...): its JSON form and its stored form.
std::string_view skip_reason_word(SkipReason r);
// Exact, case-sensitive match of one of the eight words.
std::optional<SkipReason> skip_reason_from_word(std::string_view word);
json::Value to_json(SkipReason r);

// The outcome of one upload attempt. Equality compares the variant and its
// payload (the message, or the reason for Skipped).
class UploadStatus {
 public:
  enum class Kind : std::uint8_t {
    Queued,
    Duplicate,
    InFlight,
    Skipped,
    Rejected,
    RateLimited,
    Unauthorized,
    Forbidden,
    Error,
    Success,
    Unreadable,
  };

  UploadStatus() = default;  // Queued with an empty message

  static UploadStatus queued(std::string message) { return {Kind::Queued, std::move(message)}; }
  static UploadStatus duplicate() { return {Kind::Duplicate, {}}; }
  static UploadStatus in_flight() { return {Kind::InFlight, {}}; }
  static UploadStatus skipped(SkipReason reason) { return UploadStatus(reason); }
  static UploadStatus rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
  static UploadStatus rate_limited(std::string message) { return {Kind::RateLimited, std::move(message)}; }
  static UploadStatus unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static UploadStatus forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static UploadStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  static UploadStatus success(std::string message) { return {Kind::Success, std::move(message)}; }
  static UploadStatus unreadable(std::string message) { return {Kind::Unreadable, std::move(message)}; }
  // A variant that carries a text, built from its kind (not Duplicate,
  // InFlight or Skipped, for which the message is dropped).
  static UploadStatus with_message(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  // The variant name as written in `type` ("RateLimited", ...).
  std::string_view type_name() const { return kind_name(kind_); }
  static std::string_view kind_name(Kind k);
  static std::optional<Kind> kind_from_name(std::string_view name);  // exact match

  // True for the eight variants that carry a message text.
  static bool has_text(Kind k);
  bool has_text() const { return has_text(kind_); }
  // The message of a text variant; empty for Duplicate, InFlight and Skipped.
  const std::string& message() const { return message_; }
  // The reason of Skipped; meaningless for the other variants.
  SkipReason skip_reason() const { return reason_; }
  bool is(Kind k) const { return kind_ == k; }

  friend bool operator==(const UploadStatus& a, const UploadStatus& b);

  // Reads through RawUploadStatus and RawUploadStatus::into_status; errors
  // carry the value's position.
  static json::Result<UploadStatus> from_json(const json::Value& v);

 private:
  UploadStatus(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  explicit UploadStatus(SkipReason r) : kind_(Kind::Skipped), reason_(r) {}

  Kind kind_ = Kind::Queued;
  std::string message_;
  SkipReason reason_ = SkipReason::OldPatch;
};

// {"type":"Skipped","message":"too_large"}, {"type":"Duplicate"}, ...
json::Value to_json(const UploadStatus& s);

// A status as found in JSON, before it is checked: a bare variant name, or a
// tagged object with `type` (text, required) and `message` (any value,
// optional). Other members of the object are ignored.
struct RawUploadStatus {
  std::string type;
  std::optional<json::Value> message;  // none when absent
  bool tagged = false;

  // Fails with "data did not match any variant of untagged enum
  // RawUploadStatus" when the value is neither form.
  static json::Result<RawUploadStatus> from_json(const json::Value& v);
  // Fails with "unknown upload status type: {}" for a name outside the eleven.
  std::expected<UploadStatus, std::string> into_status() const;
};

// ---------------------------------------------------------------------------
// Records of the command and event boundary
// ---------------------------------------------------------------------------

// One processed replay as the front end sees it. Read back from the legacy
// history, also in array form (values in member order; the first eleven are
// needed there, `batch_mode` may follow).
struct UploadResult {
  std::string id;
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> fingerprint;     // omitted when absent
  UploadStatus tarvex_status;
  std::optional<std::string> map_name;        // null when absent
  std::optional<std::string> game_result;     // null when absent
  std::optional<std::uint32_t> game_length_secs;  // omitted
  std::optional<std::string> player_hero;     // omitted
  std::optional<bool> player_winner;          // omitted
  Instant uploaded_at;
  bool batch_mode = false;

  static json::Result<UploadResult> from_json(const json::Value& v);
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};
json::Value to_json(const UploadResult& r);

struct UploadProgressPayload {
  std::string id;
  std::string file_name;
  std::string stage;
  std::uint8_t progress = 0;  // percent
};
json::Value to_json(const UploadProgressPayload& p);

struct ScanProgressPayload {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t errors = 0;
  std::uint64_t scanned = 0;
  std::string stage;
};
json::Value to_json(const ScanProgressPayload& p);

struct ScanCompletePayload {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t errors = 0;
  bool quota_reached = false;
  std::uint64_t quota_deferred = 0;
  std::optional<std::uint64_t> quota_reset_at_ms;  // omitted
  std::optional<std::string> quota_message;        // omitted

  friend bool operator==(const ScanCompletePayload&, const ScanCompletePayload&) = default;
};
json::Value to_json(const ScanCompletePayload& p);
// "ScanCompletePayload { processed: 1, ..., quota_reset_at_ms: None,
// quota_message: Some(\"...\") }" for the "Scan complete: {}" log line.
std::string fmt_debug(const ScanCompletePayload& p);

// The account-folder limit record; all members always written.
struct OwnerToonLimit {
  std::uint64_t local_count = 0;           // localCount
  std::uint64_t server_claimed_count = 0;  // serverClaimedCount
  std::uint64_t projected_count = 0;       // projectedCount
  std::uint64_t max_allowed = 0;           // maxAllowed
  std::uint64_t paused_folders_count = 0;  // pausedFoldersCount

  friend bool operator==(const OwnerToonLimit&, const OwnerToonLimit&) = default;
};
json::Value to_json(const OwnerToonLimit& l);

struct WatcherStatus {
  std::string status;
  std::optional<std::string> directory;  // null
  std::optional<std::string> error;      // null
  bool dry_run = false;
  std::optional<std::uint64_t> daily_quota_reset_at_ms;  // omitted
  std::optional<std::string> daily_quota_message;        // omitted
  std::optional<OwnerToonLimit> toon_limit_exceeded;     // omitted
};
json::Value to_json(const WatcherStatus& s);

struct DetectedReplay {
  std::string id;
  std::string file_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  Instant detected_at;
};
json::Value to_json(const DetectedReplay& d);

struct LocalToonFolder {
  std::string toon_handle;                // toonHandle
  std::uint8_t region = 0;
  std::uint64_t replay_count = 0;         // replayCount
  std::uint64_t latest_replay_ms = 0;     // latestReplayMs
  std::optional<std::string> player_name; // playerName, null
  std::optional<std::string> battletag;   // null
  bool claimed_on_server = false;         // claimedOnServer
};
json::Value to_json(const LocalToonFolder& f);

// A player's statistics with one hero; every member required when read.
struct LobbyHeroStat {
  std::string hero;
  std::uint32_t games_played = 0;  // gamesPlayed
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  double win_rate = 0.0;           // winRate, null when not finite
  std::int32_t mmr = 0;

  static json::Result<LobbyHeroStat> from_json(const json::Value& v);
  friend bool operator==(const LobbyHeroStat&, const LobbyHeroStat&) = default;
};
json::Value to_json(const LobbyHeroStat& h);

// A player's rating in one game type; all but `topHeroes` required.
struct LobbyModeRating {
  std::string game_type;  // gameType
  std::int32_t mmr = 0;
  std::string league_tier;  // leagueTier
  bool is_calibrating = false;  // isCalibrating
  std::uint32_t games_played = 0;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  double win_rate = 0.0;
  std::vector<LobbyHeroStat> top_heroes;  // topHeroes, default empty

  static json::Result<LobbyModeRating> from_json(const json::Value& v);
  friend bool operator==(const LobbyModeRating&, const LobbyModeRating&) = default;
};
json::Value to_json(const LobbyModeRating& r);

// One player of a lobby as the lobby scan finds it and the scout request sends it.
struct LobbyPlayer {
  std::uint8_t slot = 0;
  std::uint8_t team = 0;
  std::string battletag;
  std::optional<std::string> party_id;  // partyId, null
  std::uint8_t party_size = 0;          // partySize

  friend bool operator==(const LobbyPlayer&, const LobbyPlayer&) = default;
};
json::Value to_json(const LobbyPlayer& p);

// One scouted player, as the service returns it and ActiveLobby carries it.
struct LobbyPlayerScout {
  std::uint8_t slot = 0;
  std::uint8_t team = 0;
  std::string battletag;
  std::optional<std::string> party_id;  // null
  std::uint8_t party_size = 0;
  std::optional<std::string> hero;      // omitted
  std::uint32_t games_played = 0;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  double win_rate = 0.0;
  std::map<std::string, LobbyModeRating> ratings_by_mode;  // ratingsByMode
  std::vector<LobbyHeroStat> top_heroes;

  static json::Result<LobbyPlayerScout> from_json(const json::Value& v);
  friend bool operator==(const LobbyPlayerScout&, const LobbyPlayerScout&) = default;
};
json::Value to_json(const LobbyPlayerScout& p);

struct ActiveLobby {
  std::string lobby_hash;  // lobbyHash
  std::uint8_t region = 0;
  Instant detected_at;     // detectedAt
  std::string source;      // "live" or "replay"
  std::string recommended_mode;            // recommendedMode
  std::optional<std::string> detected_mode;  // detectedMode, omitted
  std::optional<std::string> game_map;       // gameMap, omitted
  std::vector<LobbyPlayerScout> players;
  bool loading = false;
  std::optional<std::string> error;  // null

  friend bool operator==(const ActiveLobby&, const ActiveLobby&) = default;
};
json::Value to_json(const ActiveLobby& l);

struct LinkedBattletagSummary {
  std::string battletag;
  std::uint8_t region = 0;
  bool is_primary = false;  // isPrimary

  static json::Result<LinkedBattletagSummary> from_json(const json::Value& v);
  friend bool operator==(const LinkedBattletagSummary&, const LinkedBattletagSummary&) = default;
};
json::Value to_json(const LinkedBattletagSummary& b);

struct ClaimedToonSummary {
  std::string handle;
  std::optional<std::uint8_t> region;    // null
  std::optional<std::string> battletag;  // null

  static json::Result<ClaimedToonSummary> from_json(const json::Value& v);
  friend bool operator==(const ClaimedToonSummary&, const ClaimedToonSummary&) = default;
};
json::Value to_json(const ClaimedToonSummary& c);

// The account as the service reports it: reply of `get_account_status`,
// cached in AppState. Absent texts are written as null, an absent
// `maxClaimedToons` is left out.
struct AccountStatus {
  bool paired = false;
  std::optional<std::string> install_id;           // installId
  std::optional<std::string> standing;
  std::uint32_t accepted_uploads = 0;              // acceptedUploads
  std::optional<std::string> masked_email;         // maskedEmail
  std::optional<std::string> subscription_status;  // subscriptionStatus
  std::vector<LinkedBattletagSummary> linked_battletags;  // linkedBattletags
  std::uint32_t unlinked_discovered_count = 0;     // unlinkedDiscoveredCount
  std::vector<ClaimedToonSummary> claimed_toons;   // claimedToons
  std::uint32_t claimed_toons_count = 0;           // claimedToonsCount
  std::uint32_t effective_claimed_toons_count = 0; // effectiveClaimedToonsCount
  std::optional<std::uint32_t> max_claimed_toons;  // maxClaimedToons, omitted

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};
json::Value to_json(const AccountStatus& a);

// Reply of `start_account_pairing`.
struct PairingStart {
  std::string verify_code;       // verifyCode
  std::string claim_url;         // claimUrl
  std::uint64_t expires_at_ms = 0;  // expiresAtMs

  friend bool operator==(const PairingStart&, const PairingStart&) = default;
};
json::Value to_json(const PairingStart& p);

// The body of a lobby-scout lookup; AppState keeps the last one sent.
struct LobbyScoutRequest {
  std::uint8_t region = 0;
  std::vector<LobbyPlayer> players;
  std::optional<bool> include_legacy;  // includeLegacy, omitted when not set

  friend bool operator==(const LobbyScoutRequest&, const LobbyScoutRequest&) = default;
};
json::Value to_json(const LobbyScoutRequest& r);

// ---------------------------------------------------------------------------
// History, statistics and command replies
// ---------------------------------------------------------------------------

// Which rows of the history a page shows; crosses as its lower-case word.
enum class HistoryTab : std::uint8_t { All, Success, Duplicate, Skipped, Failed };
std::string_view history_tab_word(HistoryTab tab);
json::Value to_json(HistoryTab tab);
json::Result<HistoryTab> from_json(const json::Value& v, std::type_identity<HistoryTab>);

// The request of one history page. Read from an object with any of its keys
// (missing ones take the defaults: offset 0, limit 20, tab all, no search)
// or an array of up to four values in the order offset, limit, tab, search.
struct HistoryQuery {
  HistoryTab tab = HistoryTab::All;
  std::optional<std::string> search;  // null and absent both mean none
  std::uint32_t offset = 0;
  // The plain default (no request at all) asks for 0, which the page raises to 1;
  // a request object without "limit" asks for 20.
  std::uint32_t limit = 0;

  static json::Result<HistoryQuery> from_json(const json::Value& v);
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};
json::Value to_json(const HistoryQuery& q);

struct HistoryPage {
  std::vector<UploadResult> items;
  std::uint32_t total = 0;  // rows matching the request, over all pages
};
json::Value to_json(const HistoryPage& page);

struct UploadStats {
  std::uint64_t total = 0;
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
  std::uint64_t today = 0;  // successes since local midnight
  friend bool operator==(const UploadStats&, const UploadStats&) = default;
};
json::Value to_json(const UploadStats& stats);

// Whether a folder can serve as the replay folder (reply of `validate_directory`).
struct DirectoryValidation {
  bool ok = false;
  std::optional<std::string> message;        // null: the refusal, or a warning with ok
  std::uint64_t replays_found = 0;
  std::optional<std::string> resolved_path;  // omitted unless it differs from the folder given

  friend bool operator==(const DirectoryValidation&, const DirectoryValidation&) = default;
};
json::Value to_json(const DirectoryValidation& v);

// The files handed to a scan that was started.
struct ScanStartResult {
  std::uint64_t total_files = 0;
  friend bool operator==(const ScanStartResult&, const ScanStartResult&) = default;
};
json::Value to_json(const ScanStartResult& r);

// ---------------------------------------------------------------------------
// Debug forms used in log lines
// ---------------------------------------------------------------------------

// A text between double quotes with quotes, backslashes and control
// characters escaped by a backslash: "a\"b".
std::string debug_quoted(std::string_view s);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& s);
// None, or Some(["a", "b"]).
std::string debug_optional_list(const std::optional<std::vector<std::string>>& list);

}  // namespace tarvex
