/*
 * Converts instants to and from RFC 3339 text, maps skip reasons, upload status kinds and history
 * tabs to and from their words, and turns the boundary records into JSON objects and, for some,
 * back. Upload statuses are read in two stages: RawUploadStatus::from_json accepts the tagged
 * object or bare-string shape, then into_status resolves the type name and the message into an
 * UploadStatus. Each record's member list is declared once through Fields. That list yields the
 * writer used by to_json and, for records with a from_json, the reader used by read_record. The
 * debug helpers at the end render strings and optionals in a quoted Some/None form.
 */
#include "records.h"

#include <array>
#include <cstdio>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace tarvex {

namespace chr = std::chrono;
using json::Value;

// ---------------------------------------------------------------------------
// Instants
// ---------------------------------------------------------------------------

Instant Instant::now() {
  // system_clock's tick is cast to nanoseconds, so the Instant keeps whatever precision the
  // platform clock gives, truncated where the clock is finer than a nanosecond.
  return Instant{chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now())};
}

// Milliseconds are widened exactly: 1500 ms becomes 1'500'000'000 ns since the epoch, and negative
// values give instants before it.
Instant Instant::from_unix_ms(std::int64_t ms) {
  return Instant{chr::sys_time<chr::nanoseconds>(chr::milliseconds(ms))};
}

Instant Instant::from_unix_nanos(std::int64_t ns) { return Instant{chr::sys_time<chr::nanoseconds>(chr::nanoseconds(ns))}; }

// floor rather than truncation, so an instant 1 ns before the epoch gives -1 ms, not 0;
// whole-millisecond instants from from_unix_ms come back unchanged.
std::int64_t Instant::unix_ms() const { return chr::floor<chr::milliseconds>(time).time_since_epoch().count(); }

namespace {

// UTC calendar fields of one Instant, split out so both RFC 3339 writers share the seconds part
// and each chooses its own fraction.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999'999'999
};

Civil to_civil(const Instant& t) {
  // Flooring to whole days keeps the remainder non-negative for instants before the epoch: 1 ns
  // before it falls on the previous day at 23:59:59 with 999'999'999 nanos.
  auto day = chr::floor<chr::days>(t.time);
  chr::year_month_day ymd{day};
  auto rest = t.time - day;  // 0 .. one day
  auto secs = chr::floor<chr::seconds>(rest);
  std::int64_t nanos = (rest - secs).count();
  std::int64_t s = secs.count();
  // s is below 86400, so hour is 0..23; minute and second come from the remainders.
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(s / 3600), static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
               nanos};
}

std::string civil_prefix(const Civil& c) {
  // Zero-padded date and time with no fraction and no zone; both callers append those themselves.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

// Writes the fraction in the fewest of 3, 6 or 9 digits that hold it exactly: 120'000'000 ns gives
// .120, 2'000 ns gives .000002, and 1'500 ns gives .000001500.
std::string Instant::to_rfc3339() const {
  Civil c = to_civil(*this);
  std::string out = civil_prefix(c);
  // A whole second is written with no fraction at all.
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0) out += fmt::format(".{:06}", c.nanos / 1'000);
    else out += fmt::format(".{:09}", c.nanos);
  }
  // An Instant carries no offset, so the zone is written as UTC's Z.
  out += 'Z';
  return out;
}

// Unlike to_rfc3339, the fraction is always three digits, and sub-millisecond parts are cut, not
// rounded: 999'999'999 ns gives .999 and 0 ns gives .000.
std::string Instant::to_rfc3339_millis() const {
  Civil c = to_civil(*this);
  return civil_prefix(c) + fmt::format(".{:03}Z", c.nanos / 1'000'000);
}

namespace {

// Error texts of the parser, handed up as the error of parse_rfc3339; kTooLong covers characters
// left after the zone.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTooLong = "trailing input";

// Read position over the input; each helper advances i only past what it accepted.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
};

// Reads exactly n digits.
std::expected<int, const char*> digits(Cursor& c, int n) {
  // The calls in this file ask for 2 or 4 digits, so v stays below 10000 and cannot overflow.
  int v = 0;
  for (int k = 0; k < n; ++k) {
    // Running out of input mid-field reports a short input; a non-digit reports invalid
    // characters.
    if (c.at_end()) return std::unexpected(kTooShort);
    char ch = c.s[c.i];
    if (ch < '0' || ch > '9') return std::unexpected(kInvalid);
    v = v * 10 + (ch - '0');
    ++c.i;
  }
  return v;
}

// Consumes exactly one separator, with the same two failures as digits.
std::expected<void, const char*> expect_char(Cursor& c, char want) {
  if (c.at_end()) return std::unexpected(kTooShort);
  if (c.s[c.i] != want) return std::unexpected(kInvalid);
  ++c.i;
  return {};
}

}  // namespace

// Reads one strict layout: 4-digit year, then 2-digit month, day, hour, minute and second, an
// optional fraction, and a required Z or ±hh:mm offset; the first failing step returns its
// message.
std::expected<Instant, std::string> Instant::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  // Lifts a static message into the std::string error this function returns.
  auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
// Declares var from the next n digits or returns the failure; var##_r gives each field its own
// result name, so the macro can be used repeatedly in one scope.
#define TARVEX_TRY_DIGITS(var, n)          \
  auto var##_r = digits(c, n);             \
  if (!var##_r) return fail(var##_r.error()); \
  int var = *var##_r;
#define TARVEX_TRY_CHAR(ch)                \
  if (auto r = expect_char(c, ch); !r) return fail(r.error());

  // Widths are fixed, so a one-digit month or day fails as invalid characters when the separator
  // is met where a second digit should be.
  TARVEX_TRY_DIGITS(year, 4)
  TARVEX_TRY_CHAR('-')
  TARVEX_TRY_DIGITS(month, 2)
  TARVEX_TRY_CHAR('-')
  TARVEX_TRY_DIGITS(day, 2)
  if (c.at_end()) return fail(kTooShort);
  // The date and the time may be split by T, t or a space.
  if (char sep = c.s[c.i]; sep == 'T' || sep == 't' || sep == ' ') ++c.i;
  else return fail(kInvalid);
  TARVEX_TRY_DIGITS(hour, 2)
  TARVEX_TRY_CHAR(':')
  TARVEX_TRY_DIGITS(minute, 2)
  TARVEX_TRY_CHAR(':')
  TARVEX_TRY_DIGITS(second, 2)
  std::int64_t nanos = 0;
  // Any number of fraction digits is accepted, but only the first nine are kept; the rest are
  // dropped, not rounded.
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (count < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    // A dot with no digit after it fails: as too short when input ends there, as invalid when some
    // other character follows.
    if (count == 0) return fail(c.at_end() ? kTooShort : kInvalid);
    // Scales a short fraction up to nanoseconds: .5 has count 1, so 5 is multiplied by 10 eight
    // times to 500'000'000; nine or more digits need no scaling.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  // A zone is required; text ending after the seconds or the fraction is too short.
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
    // East offsets are positive and are subtracted below to reach UTC: +05:30 gives 330 minutes.
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  // Anything after the zone fails as trailing input, so the whole text must be consumed.
  if (!c.at_end()) return fail(kTooLong);
#undef TARVEX_TRY_DIGITS
#undef TARVEX_TRY_CHAR

  // ok() rejects a day past the end of its month or a month outside 1..12, and the time fields are
  // range-checked beside it.
  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                          chr::day(static_cast<unsigned>(day))};
  // A leap second (60) is accepted and counts into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);
  // Days since the epoch in the proleptic Gregorian calendar, negative before it.
  std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  // Worked: 10:00:00+05:30 gives 36000 - 19800 = 16200 seconds into that day, which is 04:30 UTC;
  // a negative offset adds its minutes instead.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The bound is one below the largest whole second that 64-bit nanoseconds hold, so secs * 1e9
  // plus a fraction under one second still fits either way.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(kOutOfRange);
  return Instant::from_unix_nanos(secs * 1'000'000'000 + nanos);
}

// Only a JSON string is accepted; a parse failure becomes a custom error carrying the parser's
// message at the value's end position.
json::Result<Instant> Instant::from_json(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(json::custom_error(t.error(), v.end_pos()));
  return *t;
}

Value to_json(const Instant& t) { return Value(t.to_rfc3339()); }

// A wall clock set before the epoch is clamped to 0, since the result is unsigned.
std::uint64_t unix_now_ms() {
  auto ms = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------------------
// Skip reasons and upload status
// ---------------------------------------------------------------------------

namespace {
// skip_reason_word indexes this array by the reason's numeric value, so each word's position is
// the SkipReason value it names; skip_reason_from_word searches it the other way.
constexpr std::array<std::string_view, 8> kSkipWords = {
    "brawl", "old_patch", "server_skipped", "unsupported_patch", "unknown_mode", "disallowed_mode", "no_winner",
    "too_large",
};
// Indexed by UploadStatus::Kind the same way; into_status resolves a status's type tag against
// these names, so they are the only spellings accepted.
constexpr std::array<std::string_view, 11> kKindNames = {
    "Queued", "Duplicate", "InFlight", "Skipped", "Rejected", "RateLimited",
    "Unauthorized", "Forbidden", "Error", "Success", "Unreadable",
};
// One message for every shape RawUploadStatus::from_json rejects, whatever the cause.
constexpr const char* kUntagged = "data did not match any variant of untagged enum RawUploadStatus";
}  // namespace

std::string_view skip_reason_word(SkipReason r) { return kSkipWords[static_cast<std::size_t>(r)]; }

// Exact, case-sensitive match; an unknown word gives none, and each caller picks its own fallback.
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

// Duplicate, InFlight and Skipped carry no text; a skip carries a reason instead.
bool UploadStatus::has_text(Kind k) { return k != Kind::Duplicate && k != Kind::InFlight && k != Kind::Skipped; }

// Builds a status from a kind and text alone: a skip has no reason in that text, so it falls back
// to OldPatch, and kinds without text drop the message, so Duplicate with "x" stores an empty one.
UploadStatus UploadStatus::with_message(Kind kind, std::string message) {
  if (kind == Kind::Skipped) return skipped(SkipReason::OldPatch);
  if (!has_text(kind)) return UploadStatus(kind, {});
  return UploadStatus(kind, std::move(message));
}

// Skipped statuses compare by reason, all other kinds by message text.
bool operator==(const UploadStatus& a, const UploadStatus& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == UploadStatus::Kind::Skipped) return a.reason_ == b.reason_;
  return a.message_ == b.message_;
}

// Writes {"type": name} plus a message: the reason word for a skip, the text for kinds that have
// text, and nothing for the rest.
Value to_json(const UploadStatus& s) {
  Value o = Value::object();
  o.add("type", Value(s.type_name()));
  if (s.is(UploadStatus::Kind::Skipped)) o.add("message", to_json(s.skip_reason()));
  else if (s.has_text()) o.add("message", Value(s.message()));
  return o;
}

// Accepts an object with a string "type" and an optional "message" of any shape, or a bare string
// taken as the type; other object keys are ignored, and every other shape fails with kUntagged.
json::Result<RawUploadStatus> RawUploadStatus::from_json(const Value& v) {
  auto no_match = [&] { return std::unexpected(json::custom_error(kUntagged, v.end_pos())); };
  if (v.is_object()) {
    const Value* type = nullptr;
    const Value* message = nullptr;
    for (const auto& m : v.as_object()) {
      if (m.key == "type") {
        // A repeated type or message key rejects the whole object instead of picking one
        // occurrence.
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
    // Only the object form marks the status as tagged.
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

// A string message is used as is; for an object, its string "message" member is used, so
// {"message":"boom"} gives boom; anything else, or no message, gives empty text.
std::string message_text(const std::optional<Value>& raw) {
  if (!raw) return {};
  if (raw->is_string()) return raw->as_string();
  if (raw->is_object()) {
    const Value* inner = last_member(*raw, "message");
    if (inner && inner->is_string()) return inner->as_string();
  }
  return {};
}

// Reads a reason from a reason word, or from an object whose only key is a reason word with a null
// value, as {"too_large": null}; a missing message, every other shape and every unknown word give
// OldPatch.
SkipReason skip_reason_of(const std::optional<Value>& raw) {
  if (!raw) return SkipReason::OldPatch;
  if (raw->is_string()) return skip_reason_from_word(raw->as_string()).value_or(SkipReason::OldPatch);
  if (raw->is_object() && !raw->as_object().empty()) {
    const auto& members = raw->as_object();
    const std::string& key = members.front().key;
    // The key may repeat but no other key may appear, and the value of its last occurrence is the
    // one that must be null.
    for (const auto& m : members)
      if (m.key != key) return SkipReason::OldPatch;
    if (!members.back().value().is_null()) return SkipReason::OldPatch;
    return skip_reason_from_word(key).value_or(SkipReason::OldPatch);
  }
  return SkipReason::OldPatch;
}

}  // namespace

// An unknown type name fails with that name in the text; a Skipped type reads its message as a
// reason, other types read it as text.
std::expected<UploadStatus, std::string> RawUploadStatus::into_status() const {
  auto kind = UploadStatus::kind_from_name(type);
  if (!kind) return std::unexpected("unknown upload status type: " + type);
  if (*kind == UploadStatus::Kind::Skipped) return UploadStatus::skipped(skip_reason_of(message));
  return UploadStatus::with_message(*kind, message_text(message));
}

// Shape errors pass through from RawUploadStatus unchanged; an unknown type becomes a custom error
// at the value's end position.
json::Result<UploadStatus> UploadStatus::from_json(const Value& v) {
  auto raw = RawUploadStatus::from_json(v);
  if (!raw) return std::unexpected(raw.error());
  auto status = raw->into_status();
  if (!status) return std::unexpected(json::custom_error(status.error(), v.end_pos()));
  return *status;
}

// ---------------------------------------------------------------------------
// Field lists
// ---------------------------------------------------------------------------

// A string-keyed map is written as an object, members in key order.
template <class V>
Value to_json(const std::map<std::string, V>& m) {
  // std::map iterates in key order, which fixes the member order of the object.
  Value o = Value::object();
  for (const auto& [key, value] : m) o.add(key, json::to_value(value));
  return o;
}

namespace {

// One record's members, in the order they cross the boundary, each with its
// key once: the list writes the record and, for records that are also read
// (those with a `from_json`), builds the reader. The verbs name how a member
// is written and read:
//   always     written always; read as required
//   defaulted  written always; read as its default when missing
//   nullable   an optional member written as null when absent; read as optional
//   omittable  an optional member left out when absent; read as optional
template <class T>
class Fields {
  // True when T has a static from_json taking a Value; only then does the reader get members, and
  // only then can read() be called.
  static constexpr bool kRead = requires(const Value& v) { T::from_json(v); };

 public:
  // The reader receives the record's type name, which the macro takes from the spelling of the
  // type.
  explicit Fields(std::string name) : reader_(std::move(name)) {}

  template <class F>
  Fields& always(std::string_view key, F T::*m) {
    // Writers run in the order they were added, so the chain in each list fixes the member order
    // of the written object.
    writers_.push_back([k = std::string(key), m](const T& r, Value& o) { o.add(k, json::to_value(r.*m)); });
    if constexpr (kRead) reader_.required(key, m);
    return *this;
  }
  template <class F>
  Fields& defaulted(std::string_view key, F T::*m, F fallback = F{}) {
    writers_.push_back([k = std::string(key), m](const T& r, Value& o) { o.add(k, json::to_value(r.*m)); });
    if constexpr (kRead) reader_.defaulted(key, m, std::move(fallback));
    return *this;
  }
  template <class F>
  Fields& nullable(std::string_view key, std::optional<F> T::*m) {
    writers_.push_back([k = std::string(key), m](const T& r, Value& o) { o.add(k, Value(r.*m)); });
    if constexpr (kRead) reader_.optional(key, m);
    return *this;
  }
  template <class F>
  Fields& omittable(std::string_view key, std::optional<F> T::*m) {
    // A present value is written unwrapped, as the bare JSON of the contained value.
    writers_.push_back([k = std::string(key), m](const T& r, Value& o) {
      if (r.*m) o.add(k, json::to_value(*(r.*m)));
    });
    if constexpr (kRead) reader_.optional(key, m);
    return *this;
  }
  // Also read an array of the values in member order.
  Fields& array_form() {
    // Lets the reader also accept the values as one array, in member order.
    reader_.allow_array_form();
    return *this;
  }

  Value write(const T& record) const {
    Value o = Value::object();
    // Reserves a slot for every writer, an upper bound since omittable members may add nothing.
    o.as_object().reserve(writers_.size());
    for (const auto& w : writers_) w(record, o);
    return o;
  }
  json::Result<T> read(const Value& v) const
    requires kRead
  {
    return reader_.read(v);
  }

 private:
  // Per-member writers, type-erased so members of any type share one list.
  std::vector<std::function<void(const T&, Value&)>> writers_;
  json::RecordReader<T> reader_;
};

// Each record's list, built once on first use.
#define TARVEX_FIELDS(T, ...)                                \
  const Fields<T>& fields_of(const T*) {                     \
    static const Fields<T> fields = Fields<T>(#T) __VA_ARGS__; \
    return fields;                                           \
  }

// Each use defines an overload of fields_of chosen by the pointer's static type; its
// function-local static is built on first use, and C++ makes that initialisation thread-safe. The
// order below is also UploadResult's array form: twelve values, batch_mode last.
TARVEX_FIELDS(UploadResult,
              .always("id", &UploadResult::id)
              .always("file_name", &UploadResult::file_name)
              .always("file_hash", &UploadResult::file_hash)
              .omittable("fingerprint", &UploadResult::fingerprint)
              .always("tarvex_status", &UploadResult::tarvex_status)
              .nullable("map_name", &UploadResult::map_name)
              .nullable("game_result", &UploadResult::game_result)
              .omittable("game_length_secs", &UploadResult::game_length_secs)
              .omittable("player_hero", &UploadResult::player_hero)
              .omittable("player_winner", &UploadResult::player_winner)
              .always("uploaded_at", &UploadResult::uploaded_at)
              .defaulted("batch_mode", &UploadResult::batch_mode)
              .array_form())

TARVEX_FIELDS(UploadProgressPayload,
              .always("id", &UploadProgressPayload::id)
              .always("file_name", &UploadProgressPayload::file_name)
              .always("stage", &UploadProgressPayload::stage)
              .always("progress", &UploadProgressPayload::progress))

TARVEX_FIELDS(ScanProgressPayload,
              .always("processed", &ScanProgressPayload::processed)
              .always("total", &ScanProgressPayload::total)
              .always("duplicates", &ScanProgressPayload::duplicates)
              .always("skipped", &ScanProgressPayload::skipped)
              .always("uploaded", &ScanProgressPayload::uploaded)
              .always("errors", &ScanProgressPayload::errors)
              .always("scanned", &ScanProgressPayload::scanned)
              .always("stage", &ScanProgressPayload::stage))

TARVEX_FIELDS(ScanCompletePayload,
              .always("processed", &ScanCompletePayload::processed)
              .always("total", &ScanCompletePayload::total)
              .always("duplicates", &ScanCompletePayload::duplicates)
              .always("skipped", &ScanCompletePayload::skipped)
              .always("uploaded", &ScanCompletePayload::uploaded)
              .always("errors", &ScanCompletePayload::errors)
              .always("quota_reached", &ScanCompletePayload::quota_reached)
              .always("quota_deferred", &ScanCompletePayload::quota_deferred)
              .omittable("quota_reset_at_ms", &ScanCompletePayload::quota_reset_at_ms)
              .omittable("quota_message", &ScanCompletePayload::quota_message))

TARVEX_FIELDS(OwnerToonLimit,
              .always("localCount", &OwnerToonLimit::local_count)
              .always("serverClaimedCount", &OwnerToonLimit::server_claimed_count)
              .always("projectedCount", &OwnerToonLimit::projected_count)
              .always("maxAllowed", &OwnerToonLimit::max_allowed)
              .always("pausedFoldersCount", &OwnerToonLimit::paused_folders_count))

TARVEX_FIELDS(WatcherStatus,
              .always("status", &WatcherStatus::status)
              .nullable("directory", &WatcherStatus::directory)
              .nullable("error", &WatcherStatus::error)
              .always("dry_run", &WatcherStatus::dry_run)
              .omittable("daily_quota_reset_at_ms", &WatcherStatus::daily_quota_reset_at_ms)
              .omittable("daily_quota_message", &WatcherStatus::daily_quota_message)
              .omittable("toon_limit_exceeded", &WatcherStatus::toon_limit_exceeded))

TARVEX_FIELDS(DetectedReplay,
              .always("id", &DetectedReplay::id)
              .always("file_path", &DetectedReplay::file_path)
              .always("file_name", &DetectedReplay::file_name)
              .always("file_size", &DetectedReplay::file_size)
              .always("detected_at", &DetectedReplay::detected_at))

TARVEX_FIELDS(LocalToonFolder,
              .always("toonHandle", &LocalToonFolder::toon_handle)
              .always("region", &LocalToonFolder::region)
              .always("replayCount", &LocalToonFolder::replay_count)
              .always("latestReplayMs", &LocalToonFolder::latest_replay_ms)
              .nullable("playerName", &LocalToonFolder::player_name)
              .nullable("battletag", &LocalToonFolder::battletag)
              .always("claimedOnServer", &LocalToonFolder::claimed_on_server))

TARVEX_FIELDS(LobbyHeroStat,
              .always("hero", &LobbyHeroStat::hero)
              .always("gamesPlayed", &LobbyHeroStat::games_played)
              .always("wins", &LobbyHeroStat::wins)
              .always("losses", &LobbyHeroStat::losses)
              .always("winRate", &LobbyHeroStat::win_rate)
              .always("mmr", &LobbyHeroStat::mmr)
              .array_form())

TARVEX_FIELDS(LobbyModeRating,
              .always("gameType", &LobbyModeRating::game_type)
              .always("mmr", &LobbyModeRating::mmr)
              .always("leagueTier", &LobbyModeRating::league_tier)
              .always("isCalibrating", &LobbyModeRating::is_calibrating)
              .always("gamesPlayed", &LobbyModeRating::games_played)
              .always("wins", &LobbyModeRating::wins)
              .always("losses", &LobbyModeRating::losses)
              .always("winRate", &LobbyModeRating::win_rate)
              .defaulted("topHeroes", &LobbyModeRating::top_heroes)
              .array_form())

TARVEX_FIELDS(LobbyPlayer,
              .always("slot", &LobbyPlayer::slot)
              .always("team", &LobbyPlayer::team)
              .always("battletag", &LobbyPlayer::battletag)
              .nullable("partyId", &LobbyPlayer::party_id)
              .always("partySize", &LobbyPlayer::party_size))

TARVEX_FIELDS(LobbyPlayerScout,
              .always("slot", &LobbyPlayerScout::slot)
              .always("team", &LobbyPlayerScout::team)
              .always("battletag", &LobbyPlayerScout::battletag)
              .nullable("partyId", &LobbyPlayerScout::party_id)
              .always("partySize", &LobbyPlayerScout::party_size)
              .omittable("hero", &LobbyPlayerScout::hero)
              .defaulted("gamesPlayed", &LobbyPlayerScout::games_played)
              .defaulted("wins", &LobbyPlayerScout::wins)
              .defaulted("losses", &LobbyPlayerScout::losses)
              .defaulted("winRate", &LobbyPlayerScout::win_rate)
              .defaulted("ratingsByMode", &LobbyPlayerScout::ratings_by_mode)
              .defaulted("topHeroes", &LobbyPlayerScout::top_heroes)
              .array_form())

TARVEX_FIELDS(ActiveLobby,
              .always("lobbyHash", &ActiveLobby::lobby_hash)
              .always("region", &ActiveLobby::region)
              .always("detectedAt", &ActiveLobby::detected_at)
              .always("source", &ActiveLobby::source)
              .always("recommendedMode", &ActiveLobby::recommended_mode)
              .omittable("detectedMode", &ActiveLobby::detected_mode)
              .omittable("gameMap", &ActiveLobby::game_map)
              .always("players", &ActiveLobby::players)
              .always("loading", &ActiveLobby::loading)
              .nullable("error", &ActiveLobby::error))

TARVEX_FIELDS(LinkedBattletagSummary,
              .always("battletag", &LinkedBattletagSummary::battletag)
              .always("region", &LinkedBattletagSummary::region)
              .always("isPrimary", &LinkedBattletagSummary::is_primary)
              .array_form())

TARVEX_FIELDS(ClaimedToonSummary,
              .always("handle", &ClaimedToonSummary::handle)
              .nullable("region", &ClaimedToonSummary::region)
              .nullable("battletag", &ClaimedToonSummary::battletag)
              .array_form())

TARVEX_FIELDS(AccountStatus,
              .always("paired", &AccountStatus::paired)
              .nullable("installId", &AccountStatus::install_id)
              .nullable("standing", &AccountStatus::standing)
              .always("acceptedUploads", &AccountStatus::accepted_uploads)
              .nullable("maskedEmail", &AccountStatus::masked_email)
              .nullable("subscriptionStatus", &AccountStatus::subscription_status)
              .always("linkedBattletags", &AccountStatus::linked_battletags)
              .always("unlinkedDiscoveredCount", &AccountStatus::unlinked_discovered_count)
              .always("claimedToons", &AccountStatus::claimed_toons)
              .always("claimedToonsCount", &AccountStatus::claimed_toons_count)
              .always("effectiveClaimedToonsCount", &AccountStatus::effective_claimed_toons_count)
              .omittable("maxClaimedToons", &AccountStatus::max_claimed_toons))

TARVEX_FIELDS(PairingStart,
              .always("verifyCode", &PairingStart::verify_code)
              .always("claimUrl", &PairingStart::claim_url)
              .always("expiresAtMs", &PairingStart::expires_at_ms))

TARVEX_FIELDS(LobbyScoutRequest,
              .always("region", &LobbyScoutRequest::region)
              .always("players", &LobbyScoutRequest::players)
              .omittable("includeLegacy", &LobbyScoutRequest::include_legacy))

// The request's keys in the order its array form gives them.
TARVEX_FIELDS(HistoryQuery,
              .defaulted("offset", &HistoryQuery::offset, std::uint32_t{0})
              .defaulted("limit", &HistoryQuery::limit, std::uint32_t{20})
              .defaulted("tab", &HistoryQuery::tab, HistoryTab::All)
              .nullable("search", &HistoryQuery::search)
              .array_form())

TARVEX_FIELDS(HistoryPage,
              .always("items", &HistoryPage::items)
              .always("total", &HistoryPage::total))

TARVEX_FIELDS(UploadStats,
              .always("total", &UploadStats::total)
              .always("successful", &UploadStats::successful)
              .always("failed", &UploadStats::failed)
              .always("duplicates", &UploadStats::duplicates)
              .always("skipped", &UploadStats::skipped)
              .always("today", &UploadStats::today))

TARVEX_FIELDS(DirectoryValidation,
              .always("ok", &DirectoryValidation::ok)
              .nullable("message", &DirectoryValidation::message)
              .always("replays_found", &DirectoryValidation::replays_found)
              .omittable("resolved_path", &DirectoryValidation::resolved_path))

TARVEX_FIELDS(ScanStartResult, .always("total_files", &ScanStartResult::total_files))

#undef TARVEX_FIELDS

template <class T>
Value write_record(const T& record) {
  // Overload resolution on &record picks T's list.
  return fields_of(&record).write(record);
}
template <class T>
json::Result<T> read_record(const Value& v) {
  // The null pointer only selects the overload by its type; fields_of never looks at it.
  return fields_of(static_cast<const T*>(nullptr)).read(v);
}

// Indexed by HistoryTab's numeric value; the parser below matches against the same order.
constexpr std::array<std::string_view, 5> kTabWords = {"all", "success", "duplicate", "skipped", "failed"};

}  // namespace

// ---------------------------------------------------------------------------
// Boundary records
// ---------------------------------------------------------------------------

json::Result<UploadResult> UploadResult::from_json(const Value& v) {
  // In the array form every value up to `uploaded_at` must be there, the
  // optional ones included: only the trailing `batch_mode` may be left off.
  if (v.is_array() && v.as_array().size() < 11)
    return std::unexpected(
        json::invalid_length(v.as_array().size(), "struct UploadResult with 12 elements", v.close_pos()));
  // Worked: a 10-value array fails with invalid length, an 11-value one reaches the reader with
  // batch_mode defaulted, and 12 values fill every member.
  return read_record<UploadResult>(v);
}
json::Result<LobbyHeroStat> LobbyHeroStat::from_json(const Value& v) { return read_record<LobbyHeroStat>(v); }
json::Result<LobbyModeRating> LobbyModeRating::from_json(const Value& v) { return read_record<LobbyModeRating>(v); }
json::Result<LobbyPlayerScout> LobbyPlayerScout::from_json(const Value& v) {
  return read_record<LobbyPlayerScout>(v);
}
json::Result<LinkedBattletagSummary> LinkedBattletagSummary::from_json(const Value& v) {
  return read_record<LinkedBattletagSummary>(v);
}
json::Result<ClaimedToonSummary> ClaimedToonSummary::from_json(const Value& v) {
  return read_record<ClaimedToonSummary>(v);
}
json::Result<HistoryQuery> HistoryQuery::from_json(const Value& v) { return read_record<HistoryQuery>(v); }

Value to_json(const UploadResult& r) { return write_record(r); }
Value to_json(const UploadProgressPayload& p) { return write_record(p); }
Value to_json(const ScanProgressPayload& p) { return write_record(p); }
Value to_json(const ScanCompletePayload& p) { return write_record(p); }
Value to_json(const OwnerToonLimit& l) { return write_record(l); }
Value to_json(const WatcherStatus& s) { return write_record(s); }
Value to_json(const DetectedReplay& d) { return write_record(d); }
Value to_json(const LocalToonFolder& f) { return write_record(f); }
Value to_json(const LobbyHeroStat& h) { return write_record(h); }
Value to_json(const LobbyModeRating& r) { return write_record(r); }
Value to_json(const LobbyPlayer& p) { return write_record(p); }
Value to_json(const LobbyPlayerScout& p) { return write_record(p); }
Value to_json(const ActiveLobby& l) { return write_record(l); }
Value to_json(const LinkedBattletagSummary& b) { return write_record(b); }
Value to_json(const ClaimedToonSummary& c) { return write_record(c); }
Value to_json(const AccountStatus& a) { return write_record(a); }
Value to_json(const PairingStart& p) { return write_record(p); }
Value to_json(const LobbyScoutRequest& r) { return write_record(r); }
Value to_json(const HistoryQuery& q) { return write_record(q); }
Value to_json(const HistoryPage& page) { return write_record(page); }
Value to_json(const UploadStats& stats) { return write_record(stats); }
Value to_json(const DirectoryValidation& v) { return write_record(v); }
Value to_json(const ScanStartResult& r) { return write_record(r); }

std::string fmt_debug(const ScanCompletePayload& p) {
  // Renders the optional as Some(n) or None, matching the rest of this debug form.
  std::string reset = p.quota_reset_at_ms ? fmt::format("Some({})", *p.quota_reset_at_ms) : "None";
  // Doubled braces are fmt's escape for a literal { or }.
  return fmt::format(
      "ScanCompletePayload {{ processed: {}, total: {}, duplicates: {}, skipped: {}, uploaded: {}, errors: {}, "
      "quota_reached: {}, quota_deferred: {}, quota_reset_at_ms: {}, quota_message: {} }}",
      p.processed, p.total, p.duplicates, p.skipped, p.uploaded, p.errors, p.quota_reached, p.quota_deferred, reset,
      debug_optional(p.quota_message));
}

std::string_view history_tab_word(HistoryTab tab) { return kTabWords[static_cast<std::size_t>(tab)]; }

Value to_json(HistoryTab tab) { return Value(history_tab_word(tab)); }

// Only the five lowercase words match, exactly; a non-string fails as an invalid type, and an
// unknown word gets an error listing all five.
json::Result<HistoryTab> from_json(const Value& v, std::type_identity<HistoryTab>) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < kTabWords.size(); ++i)
    if (kTabWords[i] == v.as_string()) return static_cast<HistoryTab>(i);
  return std::unexpected(json::custom_error(
      "unknown variant `" + v.as_string() + "`, expected one of `all`, `success`, `duplicate`, `skipped`, `failed`",
      v.end_pos()));
}

// ---------------------------------------------------------------------------
// Debug forms
// ---------------------------------------------------------------------------

std::string debug_quoted(std::string_view s) {
  // Renders s as a quoted literal for debug text, escaping quotes, backslashes and the common
  // control characters by name.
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

// An absent string prints None, a present one Some with the quoted text.
std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + debug_quoted(*s) + ")";
}

// The same Some/None form for a list, each item quoted and separated by a comma and space; an
// empty list prints Some([]).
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
