#include "records.h"

#include <array>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace tarvex {

namespace chr = std::chrono;
using json::Value;

// ---------------------------------------------------------------------------
// Instants
// ---------------------------------------------------------------------------

Instant Instant::now() {
  return Instant{chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now())};
}

Instant Instant::from_unix_ms(std::int64_t ms) {
  return Instant{chr::sys_time<chr::nanoseconds>(chr::milliseconds(ms))};
}

Instant Instant::from_unix_nanos(std::int64_t ns) { return Instant{chr::sys_time<chr::nanoseconds>(chr::nanoseconds(ns))}; }

std::int64_t Instant::unix_ms() const { return chr::floor<chr::milliseconds>(time).time_since_epoch().count(); }

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999'999'999
};

Civil to_civil(const Instant& t) {
  auto day = chr::floor<chr::days>(t.time);
  chr::year_month_day ymd{day};
  auto rest = t.time - day;  // 0 .. one day
  auto secs = chr::floor<chr::seconds>(rest);
  std::int64_t nanos = (rest - secs).count();
  std::int64_t s = secs.count();
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(s / 3600), static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
               nanos};
}

std::string civil_prefix(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::string Instant::to_rfc3339() const {
  Civil c = to_civil(*this);
  std::string out = civil_prefix(c);
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0) out += fmt::format(".{:06}", c.nanos / 1'000);
    else out += fmt::format(".{:09}", c.nanos);
  }
  out += 'Z';
  return out;
}

std::string Instant::to_rfc3339_millis() const {
  Civil c = to_civil(*this);
  return civil_prefix(c) + fmt::format(".{:03}Z", c.nanos / 1'000'000);
}

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTooLong = "trailing input";

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
};

// Reads exactly n digits.
std::expected<int, const char*> digits(Cursor& c, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (c.at_end()) return std::unexpected(kTooShort);
    char ch = c.s[c.i];
    if (ch < '0' || ch > '9') return std::unexpected(kInvalid);
    v = v * 10 + (ch - '0');
    ++c.i;
  }
  return v;
}

std::expected<void, const char*> expect_char(Cursor& c, char want) {
  if (c.at_end()) return std::unexpected(kTooShort);
  if (c.s[c.i] != want) return std::unexpected(kInvalid);
  ++c.i;
  return {};
}

}  // namespace

std::expected<Instant, std::string> Instant::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
#define TARVEX_TRY_DIGITS(var, n)          \
  auto var##_r = digits(c, n);             \
  if (!var##_r) return fail(var##_r.error()); \
  int var = *var##_r;
#define TARVEX_TRY_CHAR(ch)                \
  if (auto r = expect_char(c, ch); !r) return fail(r.error());

  TARVEX_TRY_DIGITS(year, 4)
  TARVEX_TRY_CHAR('-')
  TARVEX_TRY_DIGITS(month, 2)
  TARVEX_TRY_CHAR('-')
  TARVEX_TRY_DIGITS(day, 2)
  if (c.at_end()) return fail(kTooShort);
  if (char sep = c.s[c.i]; sep == 'T' || sep == 't' || sep == ' ') ++c.i;
  else return fail(kInvalid);
  TARVEX_TRY_DIGITS(hour, 2)
  TARVEX_TRY_CHAR(':')
  TARVEX_TRY_DIGITS(minute, 2)
  TARVEX_TRY_CHAR(':')
  TARVEX_TRY_DIGITS(second, 2)
  std::int64_t nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (count < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) return fail(c.at_end() ? kTooShort : kInvalid);
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (c.at_end()) return fail(kTooShort);
  int offset_minutes = 0;
  char z = c.s[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    TARVEX_TRY_DIGITS(oh, 2)
    TARVEX_TRY_CHAR(':')
    TARVEX_TRY_DIGITS(om, 2)
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!c.at_end()) return fail(kTooLong);
#undef TARVEX_TRY_DIGITS
#undef TARVEX_TRY_CHAR

  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                          chr::day(static_cast<unsigned>(day))};
  // A leap second (60) is accepted and counts into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);
  std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(kOutOfRange);
  return Instant::from_unix_nanos(secs * 1'000'000'000 + nanos);
}

json::Result<Instant> Instant::from_json(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(json::custom_error(t.error(), v.end_pos()));
  return *t;
}

Value to_json(const Instant& t) { return Value(t.to_rfc3339()); }

std::uint64_t unix_now_ms() {
  auto ms = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------------------
// Skip reasons and upload status
// ---------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 8> kSkipWords = {
    "brawl", "old_patch", "server_skipped", "unsupported_patch", "unknown_mode", "disallowed_mode", "no_winner",
    "too_large",
};
constexpr std::array<std::string_view, 11> kKindNames = {
    "Queued", "Duplicate", "InFlight", "Skipped", "Rejected", "RateLimited",
    "Unauthorized", "Forbidden", "Error", "Success", "Unreadable",
};
constexpr const char* kUntagged = "data did not match any variant of untagged enum RawUploadStatus";
}  // namespace

std::string_view skip_reason_word(SkipReason r) { return kSkipWords[static_cast<std::size_t>(r)]; }

std::optional<SkipReason> skip_reason_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kSkipWords.size(); ++i)
    if (kSkipWords[i] == word) return static_cast<SkipReason>(i);
  return std::nullopt;
}

Value to_json(SkipReason r) { return Value(skip_reason_word(r)); }

std::string_view UploadStatus::kind_name(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

std::optional<UploadStatus::Kind> UploadStatus::kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

bool UploadStatus::has_text(Kind k) { return k != Kind::Duplicate && k != Kind::InFlight && k != Kind::Skipped; }

UploadStatus UploadStatus::with_message(Kind kind, std::string message) {
  if (kind == Kind::Skipped) return skipped(SkipReason::OldPatch);
  if (!has_text(kind)) return UploadStatus(kind, {});
  return UploadStatus(kind, std::move(message));
}

bool operator==(const UploadStatus& a, const UploadStatus& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == UploadStatus::Kind::Skipped) return a.reason_ == b.reason_;
  return a.message_ == b.message_;
}

Value to_json(const UploadStatus& s) {
  Value o = Value::object();
  o.add("type", Value(s.type_name()));
  if (s.is(UploadStatus::Kind::Skipped)) o.add("message", to_json(s.skip_reason()));
  else if (s.has_text()) o.add("message", Value(s.message()));
  return o;
}

json::Result<RawUploadStatus> RawUploadStatus::from_json(const Value& v) {
  auto no_match = [&] { return std::unexpected(json::custom_error(kUntagged, v.end_pos())); };
  if (v.is_object()) {
    const Value* type = nullptr;
    const Value* message = nullptr;
    for (const auto& m : v.as_object()) {
      if (m.key == "type") {
        if (type) return no_match();
        type = &m.value();
      } else if (m.key == "message") {
        if (message) return no_match();
        message = &m.value();
      }
    }
    if (!type || !type->is_string()) return no_match();
    RawUploadStatus raw;
    raw.type = type->as_string();
    // null counts as no message, as a missing member does.
    if (message && !message->is_null()) raw.message = *message;
    raw.tagged = true;
    return raw;
  }
  if (v.is_string()) {
    RawUploadStatus raw;
    raw.type = v.as_string();
    return raw;
  }
  return no_match();
}

namespace {

// Repeated keys of a nested object collapse with the later value winning, as
// in any map read from JSON.
const Value* last_member(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : obj.as_object())
    if (m.key == key) found = &m.value();
  return found;
}

std::string message_text(const std::optional<Value>& raw) {
  if (!raw) return {};
  if (raw->is_string()) return raw->as_string();
  if (raw->is_object()) {
    const Value* inner = last_member(*raw, "message");
    if (inner && inner->is_string()) return inner->as_string();
  }
  return {};
}

SkipReason skip_reason_of(const std::optional<Value>& raw) {
  if (!raw) return SkipReason::OldPatch;
  if (raw->is_string()) return skip_reason_from_word(raw->as_string()).value_or(SkipReason::OldPatch);
  if (raw->is_object() && !raw->as_object().empty()) {
    const auto& members = raw->as_object();
    const std::string& key = members.front().key;
    for (const auto& m : members)
      if (m.key != key) return SkipReason::OldPatch;
    if (!members.back().value().is_null()) return SkipReason::OldPatch;
    return skip_reason_from_word(key).value_or(SkipReason::OldPatch);
  }
  return SkipReason::OldPatch;
}

}  // namespace

std::expected<UploadStatus, std::string> RawUploadStatus::into_status() const {
  auto kind = UploadStatus::kind_from_name(type);
  if (!kind) return std::unexpected("unknown upload status type: " + type);
  if (*kind == UploadStatus::Kind::Skipped) return UploadStatus::skipped(skip_reason_of(message));
  return UploadStatus::with_message(*kind, message_text(message));
}

json::Result<UploadStatus> UploadStatus::from_json(const Value& v) {
  auto raw = RawUploadStatus::from_json(v);
  if (!raw) return std::unexpected(raw.error());
  auto status = raw->into_status();
  if (!status) return std::unexpected(json::custom_error(status.error(), v.end_pos()));
  return *status;
}

// ---------------------------------------------------------------------------
// Boundary records
// ---------------------------------------------------------------------------

json::Result<UploadResult> UploadResult::from_json(const Value& v) {
  static const json::RecordReader<UploadResult> reader = [] {
    json::RecordReader<UploadResult> r("UploadResult");
    r.required("id", &UploadResult::id)
        .required("file_name", &UploadResult::file_name)
        .required("file_hash", &UploadResult::file_hash)
        .optional("fingerprint", &UploadResult::fingerprint)
        .required("tarvex_status", &UploadResult::tarvex_status)
        .optional("map_name", &UploadResult::map_name)
        .optional("game_result", &UploadResult::game_result)
        .optional("game_length_secs", &UploadResult::game_length_secs)
        .optional("player_hero", &UploadResult::player_hero)
        .optional("player_winner", &UploadResult::player_winner)
        .required("uploaded_at", &UploadResult::uploaded_at)
        .defaulted("batch_mode", &UploadResult::batch_mode)
        .allow_array_form();
    return r;
  }();
  // In the array form every value up to `uploaded_at` must be there, the
  // optional ones included: only the trailing `batch_mode` may be left off.
  if (v.is_array() && v.as_array().size() < 11)
    return std::unexpected(
        json::invalid_length(v.as_array().size(), "struct UploadResult with 12 elements", v.close_pos()));
  return reader.read(v);
}

Value to_json(const UploadResult& r) {
  Value o = Value::object();
  o.add("id", r.id);
  o.add("file_name", r.file_name);
  o.add("file_hash", r.file_hash);
  if (r.fingerprint) o.add("fingerprint", *r.fingerprint);
  o.add("tarvex_status", to_json(r.tarvex_status));
  o.add("map_name", Value(r.map_name));
  o.add("game_result", Value(r.game_result));
  if (r.game_length_secs) o.add("game_length_secs", *r.game_length_secs);
  if (r.player_hero) o.add("player_hero", *r.player_hero);
  if (r.player_winner) o.add("player_winner", *r.player_winner);
  o.add("uploaded_at", to_json(r.uploaded_at));
  o.add("batch_mode", r.batch_mode);
  return o;
}

Value to_json(const UploadProgressPayload& p) {
  Value o = Value::object();
  o.add("id", p.id);
  o.add("file_name", p.file_name);
  o.add("stage", p.stage);
  o.add("progress", p.progress);
  return o;
}

Value to_json(const ScanProgressPayload& p) {
  Value o = Value::object();
  o.add("processed", p.processed);
  o.add("total", p.total);
  o.add("duplicates", p.duplicates);
  o.add("skipped", p.skipped);
  o.add("uploaded", p.uploaded);
  o.add("errors", p.errors);
  o.add("scanned", p.scanned);
  o.add("stage", p.stage);
  return o;
}

Value to_json(const ScanCompletePayload& p) {
  Value o = Value::object();
  o.add("processed", p.processed);
  o.add("total", p.total);
  o.add("duplicates", p.duplicates);
  o.add("skipped", p.skipped);
  o.add("uploaded", p.uploaded);
  o.add("errors", p.errors);
  o.add("quota_reached", p.quota_reached);
  o.add("quota_deferred", p.quota_deferred);
  if (p.quota_reset_at_ms) o.add("quota_reset_at_ms", *p.quota_reset_at_ms);
  if (p.quota_message) o.add("quota_message", *p.quota_message);
  return o;
}

std::string fmt_debug(const ScanCompletePayload& p) {
  std::string reset = p.quota_reset_at_ms ? fmt::format("Some({})", *p.quota_reset_at_ms) : "None";
  return fmt::format(
      "ScanCompletePayload {{ processed: {}, total: {}, duplicates: {}, skipped: {}, uploaded: {}, errors: {}, "
      "quota_reached: {}, quota_deferred: {}, quota_reset_at_ms: {}, quota_message: {} }}",
      p.processed, p.total, p.duplicates, p.skipped, p.uploaded, p.errors, p.quota_reached, p.quota_deferred, reset,
      debug_optional(p.quota_message));
}

Value to_json(const OwnerToonLimit& l) {
  Value o = Value::object();
  o.add("localCount", l.local_count);
  o.add("serverClaimedCount", l.server_claimed_count);
  o.add("projectedCount", l.projected_count);
  o.add("maxAllowed", l.max_allowed);
  o.add("pausedFoldersCount", l.paused_folders_count);
  return o;
}

Value to_json(const WatcherStatus& s) {
  Value o = Value::object();
  o.add("status", s.status);
  o.add("directory", Value(s.directory));
  o.add("error", Value(s.error));
  o.add("dry_run", s.dry_run);
  if (s.daily_quota_reset_at_ms) o.add("daily_quota_reset_at_ms", *s.daily_quota_reset_at_ms);
  if (s.daily_quota_message) o.add("daily_quota_message", *s.daily_quota_message);
  if (s.toon_limit_exceeded) o.add("toon_limit_exceeded", to_json(*s.toon_limit_exceeded));
  return o;
}

Value to_json(const DetectedReplay& d) {
  Value o = Value::object();
  o.add("id", d.id);
  o.add("file_path", d.file_path);
  o.add("file_name", d.file_name);
  o.add("file_size", d.file_size);
  o.add("detected_at", to_json(d.detected_at));
  return o;
}

Value to_json(const LocalToonFolder& f) {
  Value o = Value::object();
  o.add("toonHandle", f.toon_handle);
  o.add("region", f.region);
  o.add("replayCount", f.replay_count);
  o.add("latestReplayMs", f.latest_replay_ms);
  o.add("playerName", Value(f.player_name));
  o.add("battletag", Value(f.battletag));
  o.add("claimedOnServer", f.claimed_on_server);
  return o;
}

json::Result<LobbyHeroStat> LobbyHeroStat::from_json(const Value& v) {
  static const json::RecordReader<LobbyHeroStat> reader = [] {
    json::RecordReader<LobbyHeroStat> r("LobbyHeroStat");
    r.required("hero", &LobbyHeroStat::hero)
        .required("gamesPlayed", &LobbyHeroStat::games_played)
        .required("wins", &LobbyHeroStat::wins)
        .required("losses", &LobbyHeroStat::losses)
        .required("winRate", &LobbyHeroStat::win_rate)
        .required("mmr", &LobbyHeroStat::mmr)
        .allow_array_form();
    return r;
  }();
  return reader.read(v);
}

Value to_json(const LobbyHeroStat& h) {
  Value o = Value::object();
  o.add("hero", h.hero);
  o.add("gamesPlayed", h.games_played);
  o.add("wins", h.wins);
  o.add("losses", h.losses);
  o.add("winRate", h.win_rate);
  o.add("mmr", h.mmr);
  return o;
}

json::Result<LobbyModeRating> LobbyModeRating::from_json(const Value& v) {
  static const json::RecordReader<LobbyModeRating> reader = [] {
    json::RecordReader<LobbyModeRating> r("LobbyModeRating");
    r.required("gameType", &LobbyModeRating::game_type)
        .required("mmr", &LobbyModeRating::mmr)
        .required("leagueTier", &LobbyModeRating::league_tier)
        .required("isCalibrating", &LobbyModeRating::is_calibrating)
        .required("gamesPlayed", &LobbyModeRating::games_played)
        .required("wins", &LobbyModeRating::wins)
        .required("losses", &LobbyModeRating::losses)
        .required("winRate", &LobbyModeRating::win_rate)
        .defaulted("topHeroes", &LobbyModeRating::top_heroes)
        .allow_array_form();
    return r;
  }();
  return reader.read(v);
}

Value to_json(const LobbyModeRating& r) {
  Value o = Value::object();
  o.add("gameType", r.game_type);
  o.add("mmr", r.mmr);
  o.add("leagueTier", r.league_tier);
  o.add("isCalibrating", r.is_calibrating);
  o.add("gamesPlayed", r.games_played);
  o.add("wins", r.wins);
  o.add("losses", r.losses);
  o.add("winRate", r.win_rate);
  o.add("topHeroes", Value(r.top_heroes));
  return o;
}

Value to_json(const LobbyPlayer& p) {
  Value o = Value::object();
  o.add("slot", p.slot);
  o.add("team", p.team);
  o.add("battletag", p.battletag);
  o.add("partyId", Value(p.party_id));
  o.add("partySize", p.party_size);
  return o;
}

json::Result<LobbyPlayerScout> LobbyPlayerScout::from_json(const Value& v) {
  static const json::RecordReader<LobbyPlayerScout> reader = [] {
    json::RecordReader<LobbyPlayerScout> r("LobbyPlayerScout");
    r.required("slot", &LobbyPlayerScout::slot)
        .required("team", &LobbyPlayerScout::team)
        .required("battletag", &LobbyPlayerScout::battletag)
        .optional("partyId", &LobbyPlayerScout::party_id)
        .required("partySize", &LobbyPlayerScout::party_size)
        .optional("hero", &LobbyPlayerScout::hero)
        .defaulted("gamesPlayed", &LobbyPlayerScout::games_played)
        .defaulted("wins", &LobbyPlayerScout::wins)
        .defaulted("losses", &LobbyPlayerScout::losses)
        .defaulted("winRate", &LobbyPlayerScout::win_rate)
        .defaulted("ratingsByMode", &LobbyPlayerScout::ratings_by_mode)
        .defaulted("topHeroes", &LobbyPlayerScout::top_heroes)
        .allow_array_form();
    return r;
  }();
  return reader.read(v);
}

Value to_json(const LobbyPlayerScout& p) {
  Value o = Value::object();
  o.add("slot", p.slot);
  o.add("team", p.team);
  o.add("battletag", p.battletag);
  o.add("partyId", Value(p.party_id));
  o.add("partySize", p.party_size);
  if (p.hero) o.add("hero", *p.hero);
  o.add("gamesPlayed", p.games_played);
  o.add("wins", p.wins);
  o.add("losses", p.losses);
  o.add("winRate", p.win_rate);
  Value ratings = Value::object();
  for (const auto& [mode, rating] : p.ratings_by_mode) ratings.add(mode, to_json(rating));
  o.add("ratingsByMode", std::move(ratings));
  o.add("topHeroes", Value(p.top_heroes));
  return o;
}

Value to_json(const ActiveLobby& l) {
  Value o = Value::object();
  o.add("lobbyHash", l.lobby_hash);
  o.add("region", l.region);
  o.add("detectedAt", to_json(l.detected_at));
  o.add("source", l.source);
  o.add("recommendedMode", l.recommended_mode);
  if (l.detected_mode) o.add("detectedMode", *l.detected_mode);
  if (l.game_map) o.add("gameMap", *l.game_map);
  o.add("players", Value(l.players));
  o.add("loading", l.loading);
  o.add("error", Value(l.error));
  return o;
}

json::Result<LinkedBattletagSummary> LinkedBattletagSummary::from_json(const Value& v) {
  static const json::RecordReader<LinkedBattletagSummary> reader = [] {
    json::RecordReader<LinkedBattletagSummary> r("LinkedBattletagSummary");
    r.required("battletag", &LinkedBattletagSummary::battletag)
        .required("region", &LinkedBattletagSummary::region)
        .required("isPrimary", &LinkedBattletagSummary::is_primary)
        .allow_array_form();
    return r;
  }();
  return reader.read(v);
}

Value to_json(const LinkedBattletagSummary& b) {
  Value o = Value::object();
  o.add("battletag", b.battletag);
  o.add("region", b.region);
  o.add("isPrimary", b.is_primary);
  return o;
}

json::Result<ClaimedToonSummary> ClaimedToonSummary::from_json(const Value& v) {
  static const json::RecordReader<ClaimedToonSummary> reader = [] {
    json::RecordReader<ClaimedToonSummary> r("ClaimedToonSummary");
    r.required("handle", &ClaimedToonSummary::handle)
        .optional("region", &ClaimedToonSummary::region)
        .optional("battletag", &ClaimedToonSummary::battletag)
        .allow_array_form();
    return r;
  }();
  return reader.read(v);
}

Value to_json(const ClaimedToonSummary& c) {
  Value o = Value::object();
  o.add("handle", c.handle);
  o.add("region", Value(c.region));
  o.add("battletag", Value(c.battletag));
  return o;
}

Value to_json(const AccountStatus& a) {
  Value o = Value::object();
  o.add("paired", a.paired);
  o.add("installId", Value(a.install_id));
  o.add("standing", Value(a.standing));
  o.add("acceptedUploads", a.accepted_uploads);
  o.add("maskedEmail", Value(a.masked_email));
  o.add("subscriptionStatus", Value(a.subscription_status));
  o.add("linkedBattletags", Value(a.linked_battletags));
  o.add("unlinkedDiscoveredCount", a.unlinked_discovered_count);
  o.add("claimedToons", Value(a.claimed_toons));
  o.add("claimedToonsCount", a.claimed_toons_count);
  o.add("effectiveClaimedToonsCount", a.effective_claimed_toons_count);
  if (a.max_claimed_toons) o.add("maxClaimedToons", *a.max_claimed_toons);
  return o;
}

Value to_json(const PairingStart& p) {
  Value o = Value::object();
  o.add("verifyCode", p.verify_code);
  o.add("claimUrl", p.claim_url);
  o.add("expiresAtMs", p.expires_at_ms);
  return o;
}

Value to_json(const LobbyScoutRequest& r) {
  Value o = Value::object();
  o.add("region", r.region);
  o.add("players", Value(r.players));
  if (r.include_legacy) o.add("includeLegacy", *r.include_legacy);
  return o;
}

// ---------------------------------------------------------------------------
// Debug forms
// ---------------------------------------------------------------------------

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + debug_quoted(*s) + ")";
}

std::string debug_optional_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted((*list)[i]);
  }
  out += "])";
  return out;
}

}  // namespace tarvex
