/*
 * Talks to the replay service over HTTP. It resolves the base origin from the environment, builds
 * requests that carry the uploader client header and an optional bearer token, and runs each
 * blocking transfer on a pool through send, which caps reply size and turns an oversized body into
 * a failure. Upload replies are sorted into final answers or retry, pause and re-register kinds,
 * and Retry-After and jittered back-off set the waits. Hash checks, cutoff policy, account status,
 * pairing, disconnection and lobby scouting each read their own reply shapes. ApiClient routes
 * calls either to a mock service or to these functions, sharing one AuthState whose token and
 * blocked state the functions read and update.
 */
#include "tarvex_api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>


#include "logging.h"
#include "platform/crypto.h"
#include "unicode.h"

#ifndef TARVEX_PRODUCTION_ORIGIN
#define TARVEX_PRODUCTION_ORIGIN "https://www.tarvex.example"
#endif
#ifndef TARVEX_PRODUCTION_ORIGIN_ALT
#define TARVEX_PRODUCTION_ORIGIN_ALT "https://tarvex.example"
#endif

namespace tarvex::tarvex_api {

using Kind = UploadResponseKind::Kind;

// ===========================================================================
// Origin, dry-run switch, HTTP client
// ===========================================================================

namespace {

// Returns nullopt both when the variable is unset and when its value is not valid UTF-8. Callers
// therefore treat a malformed value exactly like a missing one and fall back to their defaults.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!unicode::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string trim_origin(std::string_view raw) {
  std::string s = unicode::trim(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// True for empty or whitespace-only text. Used to decide whether a reply body is worth showing as
// a message or a fixed fallback text should be used instead.
bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// Inclusive range: 200 and 299 both count as success, and 300 does not.
bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

}  // namespace

// Both origins come from macros that the build may override. custom_origin_slug compares against
// them to tell an override from production.
std::string_view production_origin() { return TARVEX_PRODUCTION_ORIGIN; }
std::string_view production_origin_bare() { return TARVEX_PRODUCTION_ORIGIN_ALT; }

// Read fresh on every call rather than cached, so a changed environment takes effect on the next
// request. Unset, invalid UTF-8 or blank-after-trimming values all fall back to the production
// origin.
std::string api_base_url() {
  auto raw = env_text("TARVEX_API_BASE_URL");
  if (!raw) return std::string(production_origin());
  std::string s = trim_origin(*raw);
  if (s.empty()) return std::string(production_origin());
  return s;
}

// Maps one code point. ASCII uppercase is lowered, lowercase letters and digits are kept, and
// everything else, non-ASCII included, becomes '_'. For example U'H' gives 'h', U'7' gives '7',
// and U'.' and U'é' both give '_'.
char slug_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return static_cast<char>(c - U'A' + 'a');
  if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return static_cast<char>(c);
  return '_';
}

std::string origin_slug(std::string_view origin) {
  // The readable part: every run of characters outside a-z and 0-9 becomes
  // one `_`, and it is kept short enough for a file name.
  constexpr std::size_t readable_max = 48;
  std::string readable;
  for (char32_t c : unicode::to_u32(origin)) {
    char m = slug_char(c);
    // A separator is only appended right after a kept letter or digit, so leading separators and
    // repeated ones never enter the slug.
    if (m == '_' && (readable.empty() || readable.back() == '_')) continue;
    // Past 48 characters further characters are dropped, but the loop still runs to the end. The
    // hash below covers the full origin, so two long origins that share a prefix still differ.
    if (readable.size() < readable_max) readable.push_back(m);
  }
  while (!readable.empty() && readable.back() == '_') readable.pop_back();
  // The hash tells apart origins that read alike (http and https, hosts
  // that differ in punctuation or case).
  std::string hash = crypto::sha256_hex(origin).substr(0, 10);
  // An origin with no ASCII letters or digits at all leaves the readable part empty, and the slug
  // is then just the 10-digit hash.
  return readable.empty() ? hash : readable + "_" + hash;
}

std::optional<std::string> custom_origin_slug() {
  auto raw = env_text("TARVEX_API_BASE_URL");
  if (!raw) return std::nullopt;
  std::string s = trim_origin(*raw);
  if (s.empty()) return std::nullopt;
  if (unicode::ascii_iequals(s, production_origin()) || unicode::ascii_iequals(s, production_origin_bare())) return std::nullopt;
  return origin_slug(s);
}

// The value is trimmed and lowercased first, so " TRUE " and "On" enable dry run. Any other value,
// "0" and "no" included, and an unset variable all leave it off.
bool dry_run_enabled() {
  auto raw = env_text("TARVEX_DRY_RUN");
  if (!raw) return false;
  std::string v = unicode::ascii_lower(unicode::trim(*raw));
  return v == "1" || v == "yes" || v == "on" || v == "true";
}

// Allows 60 seconds for a whole request and 10 seconds to connect, and keeps at most 4 idle
// connections per host for reuse.
http::Settings client_settings() {
  http::Settings s;
  s.user_agent = std::string(USER_AGENT);
  s.total_timeout = std::chrono::seconds(60);
  s.connect_timeout = std::chrono::seconds(10);
  s.max_idle_per_host = 4;
  return s;
}

// Built once, on the first call; C++ guarantees that initialization of this function-local static
// runs only once even with concurrent callers. Every later call, and so every Transport, shares
// this one client. Failing to build it is fatal: the error is logged, printed to stderr and the
// process aborts.
std::shared_ptr<const http::Client> http_client() {
  static std::shared_ptr<const http::Client> client = [] {
    auto built = http::Client::create(client_settings());
    if (!built) {
      std::string line = "Failed to build HTTP client: " + built.error();
      TLOG_ERROR("tarvex_api", "{}", line);
      std::fprintf(stderr, "%s\n", line.c_str());
      std::abort();
    }
    return std::shared_ptr<const http::Client>(std::move(*built));
  }();
  return client;
}

// The clock is used both for back-off sleeps and for the wall time that Retry-After dates are
// measured against. Passing a test clock therefore controls both.
Transport default_transport(rt::PoolExecutor blocking, std::shared_ptr<rt::Clock> clock) {
  return Transport{http_client(), std::move(blocking), std::move(clock)};
}

// The production wiring: the runtime's blocking pool and the system clock.
Transport default_transport() { return default_transport(rt::runtime().blocking_executor(), rt::system_clock()); }

namespace {

// The blocking transfer handed to the pool. A named function object rather
// than a capturing lambda: g++ 12 mishandles lambdas that capture by move
// inside coroutines.
struct Perform {
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<const http::Request> request;
  // Runs on a pool thread. Holding both the client and the request through shared pointers keeps
  // them alive for the whole transfer, independent of the coroutine that waits on it.
  std::expected<http::Response, http::Error> operator()() const { return client->perform(*request); }
};

}  // namespace

// Sets the default reply cap only when the caller chose none; check_hashes sets its own larger or
// smaller cap. Every request is forced to follow only same-origin redirects, whatever the caller
// set. Transport failures come back unchanged as the unexpected value.
rt::Task<std::expected<http::Response, http::Error>> send(Transport transport, http::Request request) {
  if (!request.max_body_bytes) request.max_body_bytes = SERVICE_MAX_REPLY_BYTES;
  // Overrides the caller on purpose: no request from this file can follow a redirect to another
  // origin.
  request.redirects = http::Redirects::SameOrigin;
  Perform job{transport.http, std::make_shared<const http::Request>(std::move(request))};
  // The coroutine suspends here until the pool thread finishes the blocking transfer.
  std::expected<http::Response, http::Error> reply = co_await rt::run_blocking(transport.blocking, job);
  // An oversized reply is no answer at all: each operation then treats it
  // as the failed request it handles already (retry, back-off, error text).
  if (reply && reply->body_error && reply->body_error->body_too_large) co_return std::unexpected(*reply->body_error);
  co_return reply;
}

// Limits text to SERVICE_TEXT_MAX_CHARS code points. Longer text keeps max−1 code points and gets
// "…" appended, so the result is exactly max code points long. With a limit of 5, "abcdefg"
// records cut=4 at 'e', overflows at 'f' and returns "abcd…", while "abcde" is returned whole.
std::string service_text(std::string_view text) {
  // Count code points; the text is valid UTF-8 (replies are decoded).
  std::size_t chars = 0;
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a multi-byte character. Skipping them makes each
    // character count once and keeps the cut on a lead byte, so no character is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Records where the max-th code point starts; if the text turns out longer, the ellipsis
    // replaces that character onward.
    if (chars == SERVICE_TEXT_MAX_CHARS - 1) cut = i;
    if (++chars > SERVICE_TEXT_MAX_CHARS) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

// Passes an absent text through as absent and only cuts text that is present.
std::optional<std::string> service_text_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return service_text(*text);
}

// The error's text is first made valid UTF-8, because service_text counts code points assuming
// valid encoding.
std::string failure_text(const http::Error& error) { return service_text(unicode::to_valid_utf8(error.to_string())); }

namespace {

// Every request this file sends to the service starts here, so each carries the uploader client
// header.
http::Request service_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back(std::string(UPLOADER_CLIENT_HEADER), std::string(UPLOADER_CLIENT_VALUE));
  return r;
}

// Appends the header without checking for an existing Authorization header; each request is built
// fresh, so it is added once.
void add_bearer(http::Request& r, const std::string& token) { r.headers.emplace_back("Authorization", "Bearer " + token); }

}  // namespace

// ===========================================================================
// Upload reply classification
// ===========================================================================

namespace {

// Field names match the JSON keys of an upload reply. success defaults to false, and every other
// field may be absent, so a sparse body still reads.
struct ServerUploadResponse {
  bool success = false;
  std::optional<std::string> status;
  std::optional<std::string> code;
  std::optional<std::string> fingerprint;
  std::optional<CutoffPolicy> cutoffPolicy;
  std::optional<bool> isDuplicate;
  std::optional<bool> skipped;
  std::optional<bool> queued;
  std::optional<std::string> corroboration;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> quotaResetAt;
};

// The reader is built once and reused. A parse error, a top-level value that is not an object, or
// a field of the wrong type all give nullopt, which sends the caller to classification by HTTP
// status alone.
std::optional<ServerUploadResponse> read_server_upload_response(std::string_view body) {
  static const auto reader = [] {
    json::RecordReader<ServerUploadResponse> r("ServerUploadResponse");
    r.defaulted("success", &ServerUploadResponse::success)
        .optional("status", &ServerUploadResponse::status)
        .optional("code", &ServerUploadResponse::code)
        .optional("fingerprint", &ServerUploadResponse::fingerprint)
        .optional("cutoffPolicy", &ServerUploadResponse::cutoffPolicy)
        .optional("isDuplicate", &ServerUploadResponse::isDuplicate)
        .optional("skipped", &ServerUploadResponse::skipped)
        .optional("queued", &ServerUploadResponse::queued)
        .optional("corroboration", &ServerUploadResponse::corroboration)
        .optional("message", &ServerUploadResponse::message)
        .optional("error", &ServerUploadResponse::error)
        .optional("quotaResetAt", &ServerUploadResponse::quotaResetAt);
    return r;
  }();
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = reader.read(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Other stands for any status text outside the table, which is different from the status field
// being absent (nullopt in server_status).
enum class ServerUploadStatus : std::uint8_t {
  Queued,
  Duplicate,
  Skipped,
  Rejected,
  RateLimited,
  ServiceUnavailable,
  Unauthorized,
  Forbidden,
  UpgradeRequired,
  Error,
  Other,
};

// Matching is exact and case-sensitive: "queued" gives Queued, while "QUEUED" or "pending" give
// Other. An absent field gives nullopt, so no status-based branch can match it.
std::optional<ServerUploadStatus> server_status(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, ServerUploadStatus>, 10> table{{
      {"queued", ServerUploadStatus::Queued},
      {"duplicate", ServerUploadStatus::Duplicate},
      {"skipped", ServerUploadStatus::Skipped},
      {"rejected", ServerUploadStatus::Rejected},
      {"rate_limited", ServerUploadStatus::RateLimited},
      {"service_unavailable", ServerUploadStatus::ServiceUnavailable},
      {"unauthorized", ServerUploadStatus::Unauthorized},
      {"forbidden", ServerUploadStatus::Forbidden},
      {"upgrade_required", ServerUploadStatus::UpgradeRequired},
      {"error", ServerUploadStatus::Error},
  }};
  for (const auto& [t, s] : table)
    if (t == *text) return s;
  return ServerUploadStatus::Other;
}

// Wraps a status in a final answer that carries no fingerprint, policy or server code.
UploadResponseKind final_with(UploadStatus status) {
  UploadAnswer a;
  a.status = std::move(status);
  return UploadResponseKind::final_answer(std::move(a));
}

// Classifies by HTTP status when the body gives nothing usable. Any 2xx counts as queued whatever
// the body says. A non-blank body becomes the message, otherwise a fixed text is used. Example:
// 503 with an empty body gives ServiceUnavailable "Service unavailable (HTTP 503)", and 500 with
// body "oops" gives RetryableError "oops".
UploadResponseKind status_only(std::uint16_t status, std::string_view body) {
  auto body_or = [&](std::string fallback) { return is_blank(body) ? fallback : std::string(body); };
  if (is_2xx(status)) return final_with(UploadStatus::queued("Queued for parsing"));
  switch (status) {
    case 400:
    case 411:
    case 422: return final_with(UploadStatus::rejected(body_or(fmt::format("Rejected (HTTP {})", status))));
    case 401: return UploadResponseKind::of(Kind::Unauthorized, body_or("Unauthorized uploader token"));
    case 403: return final_with(UploadStatus::forbidden(body_or("Uploader install is blocked")));
    case 413: {
      // Sets the same TOO_LARGE server code as the parsed-body path, so callers see one shape for
      // an oversized replay whether or not the body was readable.
      auto k = final_with(UploadStatus::skipped(SkipReason::TooLarge));
      k.answer->server_code = "TOO_LARGE";
      return k;
    }
    case 426: {
      auto k = final_with(UploadStatus::forbidden(body_or("Uploader upgrade required")));
      // The flag lets upload_replay record the upgrade requirement on the shared auth state before
      // blocking it.
      k.answer->upgrade_required = true;
      return k;
    }
    // The body is ignored for 429; the wait comes from the Retry-After header in upload_replay.
    case 429: return UploadResponseKind::of(Kind::RateLimited, "Rate limited (HTTP 429)");
    case 502:
    case 503:
    case 504:
      return UploadResponseKind::of(Kind::ServiceUnavailable,
                                    body_or(fmt::format("Service unavailable (HTTP {})", status)));
    default: return UploadResponseKind::of(Kind::RetryableError, body_or(fmt::format("HTTP {}", status)));
  }
}

// Declared here and defined further down, so interpret_upload_response can call it while both stay
// internal to this file.
UploadResponseKind classify_upload_reply(std::uint16_t status, std::string_view body);

}  // namespace

// Classifies first, then cuts every service-supplied text that can reach users. It cuts the kind's
// text, the status message (only for kinds that carry one), the server code and the fingerprint.
// The cutoff policy passes through untouched.
UploadResponseKind interpret_upload_response(std::uint16_t status, std::string_view body) {
  // Whatever the reply says ends up in the ledger, the page and the log:
  // its texts are cut here, where they become an answer.
  UploadResponseKind kind = classify_upload_reply(status, body);
  kind.text = service_text(kind.text);
  if (kind.answer) {
    UploadAnswer& a = *kind.answer;
    if (UploadStatus::has_text(a.status.kind()))
      a.status = UploadStatus::with_message(a.status.kind(), service_text(a.status.message()));
    a.server_code = service_text_of(a.server_code);
    a.fingerprint = service_text_of(a.fingerprint);
  }
  return kind;
}

namespace {

// The order of checks sets precedence. A 429 whose body code is DAILY_QUOTA becomes DailyQuota,
// not RateLimited, because the quota check comes first. A 200 whose body says status
// "rate_limited" becomes RateLimited. Body status strings win over the boolean flags, and a body
// that decides nothing falls back to status_only.
UploadResponseKind classify_upload_reply(std::uint16_t status, std::string_view body) {
  auto parsed = read_server_upload_response(body);
  if (!parsed) return status_only(status, body);
  const ServerUploadResponse& r = *parsed;

  // A blank fingerprint is treated as absent, so answers never carry an empty fingerprint.
  std::optional<std::string> fingerprint;
  if (r.fingerprint) {
    std::string t = unicode::trim(*r.fingerprint);
    if (!t.empty()) fingerprint = std::move(t);
  }
  auto st = server_status(r.status);
  auto code_is = [&](std::string_view c) { return r.code && *r.code == c; };
  auto status_is = [&](ServerUploadStatus s) { return st && *st == s; };

  // fp: carry the body's fingerprint; policy: carry the body's policy.
  auto answer = [&](UploadStatus s, bool fp, bool policy) {
    UploadAnswer a;
    a.status = std::move(s);
    if (fp) a.fingerprint = fingerprint;
    if (policy) a.cutoff_policy = r.cutoffPolicy;
    return a;
  };

  // Checked before everything else, so a reply with this code is a final skip even under a 401,
  // 403 or 5xx status.
  if (code_is("UNSUPPORTED_PATCH")) {
    auto a = answer(UploadStatus::skipped(SkipReason::UnsupportedPatch), true, true);
    a.server_code = "UNSUPPORTED_PATCH";
    return UploadResponseKind::final_answer(std::move(a));
  }
  // HTTP 413 alone is enough here; the body's code does not matter once the status is 413.
  if (status == 413 || code_is("TOO_LARGE")) {
    auto a = answer(UploadStatus::skipped(SkipReason::TooLarge), true, true);
    a.server_code = "TOO_LARGE";
    return UploadResponseKind::final_answer(std::move(a));
  }

  // Prefers the body's message, then its error, and otherwise uses "Processed replay" for 2xx or
  // "Error". Most branches below use this text; the daily-quota branch picks its own default.
  std::string message = r.message ? *r.message : r.error ? *r.error : is_2xx(status) ? "Processed replay" : "Error";

  // Not a final answer: the Unauthorized kind lets upload_replay re-register once and try again.
  if (status == 401 || status_is(ServerUploadStatus::Unauthorized) || code_is("MISSING_TOKEN") ||
      code_is("INVALID_TOKEN"))
    return UploadResponseKind::of(Kind::Unauthorized, message);
  // Checked before the generic 403 branch, so a 403 carrying CLIENT_TOO_OLD is still marked as
  // needing an upgrade. The fingerprint is carried but the policy is not.
  if (status == 426 || status_is(ServerUploadStatus::UpgradeRequired) || code_is("CLIENT_UPGRADE_REQUIRED") ||
      code_is("CLIENT_TOO_OLD")) {
    auto a = answer(UploadStatus::forbidden(message), true, false);
    a.upgrade_required = true;
    return UploadResponseKind::final_answer(std::move(a));
  }
  // A plain forbidden answer carries neither fingerprint nor policy.
  if (status == 403 || status_is(ServerUploadStatus::Forbidden))
    return UploadResponseKind::final_answer(answer(UploadStatus::forbidden(message), false, false));
  // When the body has neither message nor error, this uses DAILY_QUOTA_DEFAULT_MESSAGE rather than
  // the generic "Error" text.
  if (code_is("DAILY_QUOTA"))
    return UploadResponseKind::of(Kind::DailyQuota, r.message  ? *r.message
                                                    : r.error ? *r.error
                                                              : std::string(DAILY_QUOTA_DEFAULT_MESSAGE));
  // Suspension or ban is final forbidden whatever the HTTP status, even on a 2xx reply.
  if (code_is("INSTALL_SUSPENDED") || code_is("INSTALL_BANNED"))
    return UploadResponseKind::final_answer(answer(UploadStatus::forbidden(message), false, false));
  if (status == 429 || status_is(ServerUploadStatus::RateLimited))
    return UploadResponseKind::of(Kind::RateLimited, message);
  // Bad-gateway, unavailable and gateway-timeout statuses join the body's own unavailable status
  // and storage, queue or database codes in one kind.
  if (status == 502 || status == 503 || status == 504 || status_is(ServerUploadStatus::ServiceUnavailable) ||
      code_is("STORAGE_UNAVAILABLE") || code_is("QUEUE_UNAVAILABLE") || code_is("DB_UNAVAILABLE"))
    return UploadResponseKind::of(Kind::ServiceUnavailable, message);

  // The skip reason comes from the server code, and the raw code is kept on the answer next to it.
  auto skipped_answer = [&]() {
    auto a = answer(UploadStatus::skipped(skip_reason_from_server_code(r.code)), true, true);
    a.server_code = r.code;
    return UploadResponseKind::final_answer(std::move(a));
  };
  // Queued, duplicate and skipped answers by status string carry both fingerprint and policy.
  // Rejected carries only the fingerprint.
  if (status_is(ServerUploadStatus::Queued))
    return UploadResponseKind::final_answer(answer(UploadStatus::queued(message), true, true));
  if (status_is(ServerUploadStatus::Duplicate))
    return UploadResponseKind::final_answer(answer(UploadStatus::duplicate(), true, true));
  if (status_is(ServerUploadStatus::Skipped)) return skipped_answer();
  if (status_is(ServerUploadStatus::Rejected))
    return UploadResponseKind::final_answer(answer(UploadStatus::rejected(message), true, false));
  // Flag-derived duplicate and queued answers carry the fingerprint but not the policy; a skipped
  // flag reuses skipped_answer, which does carry it.
  if (r.isDuplicate == true) return UploadResponseKind::final_answer(answer(UploadStatus::duplicate(), true, false));
  if (r.skipped == true) return skipped_answer();
  // success counts only with a 2xx status. {"success":true} under HTTP 500 falls through to
  // status_only and becomes RetryableError with the whole body as its text.
  if (r.queued == true || (is_2xx(status) && r.success))
    return UploadResponseKind::final_answer(answer(UploadStatus::queued(message), true, false));
  // Reached for bodies whose status is "error", unknown or absent and that set no flag. The raw
  // body, not the parsed message, becomes the text.
  return status_only(status, body);
}

}  // namespace

// ===========================================================================
// Retry-After and back-off
// ===========================================================================

namespace {

// A pause of 0 becomes 1 and anything larger is capped at MAX_PAUSE_SECS, so a returned pause is
// never zero.
std::uint64_t clamp_pause(std::uint64_t secs) { return secs == 0 ? 1 : std::min(secs, MAX_PAUSE_SECS); }

// Rejects empty text and any non-digit, signs included. from_chars then fails on values beyond
// int, so an overlong number also gives false.
bool parse_digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{};
}

// Splits on runs of blanks and tabs.
std::vector<std::string_view> tokens(std::string_view s) {
  // The views point into s, which must outlive the result. In parse_rfc2822 they point into the
  // local copy s.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The largest year std::chrono::year can hold. Dates past it are clamped to its last day.
constexpr int kMaxCalendarYear = 32767;

// An RFC 2822 date and time ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015
// 07:28 +0200"); the zone names UT, GMT and the US zones are known, "UTC" is not.
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
  // Names are compared in lowercase, so "OCT" and "Oct" both match. Weekday indices follow
  // weekday::c_encoding, with Sunday as 0.
  static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 7> weekdays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  std::string s(text);
  std::optional<int> weekday;
  // An optional weekday may come before a comma. An unknown name rejects the whole date, and
  // parsing continues after the comma.
  if (auto comma = s.find(','); comma != std::string::npos) {
    std::string day = unicode::ascii_lower(unicode::ascii_trim(s.substr(0, comma)));
    auto it = std::find(weekdays.begin(), weekdays.end(), day);
    if (it == weekdays.end()) return std::nullopt;
    weekday = static_cast<int>(it - weekdays.begin());
    s = s.substr(comma + 1);
  }
  auto t = tokens(s);
  // Exactly five tokens are needed: day, month, year, time and zone. A missing zone or a trailing
  // extra word rejects the date.
  if (t.size() != 5) return std::nullopt;
  int day = 0, year = 0;
  // The day takes one or two digits. Ranges such as 31 Feb are caught later by ymd.ok().
  if (t[0].size() > 2 || !parse_digits(t[0], day)) return std::nullopt;
  std::string mon = unicode::ascii_lower(t[1]);
  auto mit = std::find(months.begin(), months.end(), mon);
  if (mit == months.end()) return std::nullopt;
  unsigned month = static_cast<unsigned>(mit - months.begin()) + 1;
  std::string_view year_digits = t[2];
  // The year needs at least two characters, all of them ASCII digits.
  if (year_digits.size() < 2 || !std::all_of(year_digits.begin(), year_digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  // A year past what the calendar type holds is still a date in the future;
  // it is read as its last day rather than wrapped into some other year.
  bool beyond_calendar = false;
  while (year_digits.size() > 4 && year_digits.front() == '0') year_digits.remove_prefix(1);
  // Zeros are stripped only while more than four digits remain, so "02015" reads as 2015. "40000",
  // or anything still over five digits, becomes 31 Dec 32767 and the date stays in the future.
  if (year_digits.size() > 5 || !parse_digits(year_digits, year) || year > kMaxCalendarYear) {
    beyond_calendar = true;
    year = kMaxCalendarYear;
    month = 12;
    day = 31;
  }
  // Uses the length of the year as written. Two digits 00–49 become 20xx and 50–99 become 19xx;
  // three digits add 1900, so "115" becomes 2015.
  if (t[2].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (t[2].size() == 3) year += 1900;

  int hh = 0, mm = 0, ss = 0;
  std::string_view clock = t[3];
  std::vector<std::string_view> parts;
  // Splits the time on colons and keeps empty pieces, so "07::00" fails the two-digit check below.
  for (std::size_t start = 0;;) {
    auto colon = clock.find(':', start);
    parts.push_back(clock.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The time is HH:MM or HH:MM:SS with exactly two digits each. A seconds value of 60 (a leap
  // second) is accepted and counted as 59 below.
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  for (auto p : parts)
    if (p.size() != 2) return std::nullopt;
  if (!parse_digits(parts[0], hh) || !parse_digits(parts[1], mm)) return std::nullopt;
  if (parts.size() == 3 && !parse_digits(parts[2], ss)) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;

  int offset_min = 0;
  std::string_view zone = t[4];
  // A numeric zone is ±HHMM, turned into minutes: "+0530" gives 5·60+30 = 330, and "-0800" gives
  // −480.
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
    int hhmm = 0;
    if (!parse_digits(zone.substr(1), hhmm)) return std::nullopt;
    offset_min = (hhmm / 100) * 60 + hhmm % 100;
    if (zone[0] == '-') offset_min = -offset_min;
  } else {
    // Named zones with their offsets in minutes. "UTC" is absent here; retry_after_secs retries
    // such a value as GMT.
    static constexpr std::array<std::pair<std::string_view, int>, 10> named{{{"ut", 0},
                                                                            {"gmt", 0},
                                                                            {"est", -300},
                                                                            {"edt", -240},
                                                                            {"cst", -360},
                                                                            {"cdt", -300},
                                                                            {"mst", -420},
                                                                            {"mdt", -360},
                                                                            {"pst", -480},
                                                                            {"pdt", -420}}};
    std::string z = unicode::ascii_lower(zone);
    bool found = false;
    for (const auto& [n, off] : named)
      if (n == z) offset_min = off, found = true;
    if (!found) return std::nullopt;
  }

  // ok() rejects impossible dates such as 31 Feb. The clamped date 31 Dec 32767 is valid.
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::chrono::sys_days days{ymd};
  // The weekday is checked only for real dates: a clamped date's weekday is made up, so a mismatch
  // is ignored there. "Thu, 21 Oct 2015" is rejected because that date is a Wednesday.
  if (weekday && !beyond_calendar && std::chrono::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday))
    return std::nullopt;
  // Subtracting the offset gives UTC: "07:28 +0200" becomes 05:28 UTC.
  auto at = std::chrono::sys_seconds{days} + std::chrono::hours(hh) + std::chrono::minutes(mm) +
            std::chrono::seconds(std::min(ss, 59)) - std::chrono::minutes(offset_min);
  return at;
}

// The convenience overload measures Retry-After dates against the system clock.
std::uint64_t retry_after_secs(const http::Headers& headers, std::uint64_t default_secs) {
  return retry_after_secs(headers, default_secs, std::chrono::system_clock::now());
}

// The fallback is the clamped default. It is used when the header is absent, blank, holds a byte
// that is not visible ASCII, space or tab, holds digits too large for 64 bits, or holds an
// unreadable date. Digit values are clamped: "0" gives 1 and "120" gives 120 unless that is over
// the cap.
std::uint64_t retry_after_secs(const http::Headers& headers, std::uint64_t default_secs,
                               std::chrono::system_clock::time_point now) {
  std::uint64_t fallback = clamp_pause(default_secs);
  auto value = http::header_value(headers, "retry-after");
  if (!value) return fallback;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    // Any byte outside visible ASCII, space or tab rejects the whole value, so non-ASCII text
    // never reaches the date parser.
    if (!((u >= 0x20 && u <= 0x7E) || u == '\t')) return fallback;
  }
  std::string v = unicode::ascii_trim(*value);
  if (v.empty()) return fallback;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc{}) return fallback;
    return clamp_pause(n);
  }
  auto date = parse_rfc2822(v);
  // Retries "… UTC" as "… GMT", because the parser knows GMT but not UTC.
  if (!date && v.size() >= 4 && v.ends_with(" UTC")) date = parse_rfc2822(v.substr(0, v.size() - 4) + " GMT");
  if (!date) return fallback;
  // In whole seconds: a date outside the years 1678-2261 does not fit the
  // clock's nanoseconds. The difference is truncated toward zero, so a
  // fraction of the current second takes one off a date ahead.
  const auto now_secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const bool fraction = now - now_secs > std::chrono::system_clock::duration::zero();
  std::int64_t secs = (*date - now_secs).count();
  if (secs > 0 && fraction) --secs;
  // Past dates, the current second and one second ahead all give 1. For example, date 10:00:05
  // with now at 10:00:03.4 makes secs 2, the fraction lowers it to 1, and 1 is returned. Date
  // 10:00:10 with now exactly 10:00:00 gives 10.
  if (secs < 2) return 1;
  return std::min(static_cast<std::uint64_t>(secs), MAX_PAUSE_SECS);
}

// The delay is UPLOAD_BACKOFF_BASE_MS·2^attempt plus a jitter in [0,
// UPLOAD_BACKOFF_JITTER_MS·2^(attempt−1)]. Attempt 1 waits twice the base plus up to one jitter
// unit, and attempt 2 four times the base plus up to two units. upload_replay calls it with
// attempts counted from 1.
std::chrono::milliseconds upload_backoff(int attempt) {
  std::uint64_t n = static_cast<std::uint64_t>(attempt);
  std::uint64_t base = UPLOAD_BACKOFF_BASE_MS << n;
  std::uint64_t bound = UPLOAD_BACKOFF_JITTER_MS << (n - 1);
  // The jitter is a random version-4 UUID read as one big-endian number.
  std::array<std::uint8_t, 16> uuid{};
  crypto::random_bytes(uuid);
  crypto::make_uuid_v4(uuid);
  std::uint64_t m = bound + 1, rem = 0;
  // Computes the 16-byte value modulo bound+1 one byte at a time (Horner's rule). rem never leaves
  // [0, bound], so the whole number is never built.
  for (unsigned char b : uuid) rem = (rem * 256 + b) % m;
  return std::chrono::milliseconds(base + rem);
}

// ===========================================================================
// Upload
// ===========================================================================

namespace {

// An answer with only a status and an optional pause; no fingerprint, policy or server code.
UploadAnswer plain_answer(UploadStatus status, std::optional<std::uint64_t> retry_after = std::nullopt) {
  UploadAnswer a;
  a.status = std::move(status);
  a.retry_after_secs = retry_after;
  return a;
}

}  // namespace

// Returns forbidden at once when auth is already blocked. Otherwise it loops up to
// UPLOAD_MAX_ATTEMPTS times. Network failures and retryable replies back off and retry. A 401
// re-registers once. Every other kind returns right away, with a pause where the service asked for
// one.
rt::Task<UploadAnswer> upload_replay(Transport transport, std::shared_ptr<AuthState> auth,
                                            std::vector<std::string> owner_toons, UploadRequest request) {
  if (auto blocked = auth->blocked_message()) {
    auto a = plain_answer(UploadStatus::forbidden(*blocked));
    a.upgrade_required = auth->upgrade_required();
    co_return a;
  }
  // The request's owner toon is added only when it is not already listed and the list holds at
  // most UPLOAD_MAX_OWNER_TOONS_BEFORE_APPEND entries. The list is this call's own copy, so the
  // cache is unchanged.
  if (request.owner_toon &&
      std::find(owner_toons.begin(), owner_toons.end(), *request.owner_toon) == owner_toons.end() &&
      owner_toons.size() <= UPLOAD_MAX_OWNER_TOONS_BEFORE_APPEND)
    owner_toons.push_back(*request.owner_toon);

  // The origin is read once, so every attempt of this upload goes to the same host even if the
  // environment changes meanwhile.
  const std::string origin = api_base_url();
  const std::string url = origin + "/api/upload-replay";
  bool reregistered = false;

  for (int attempt = 1; attempt <= UPLOAD_MAX_ATTEMPTS; ++attempt) {
    std::optional<std::string> token;
    // Runs on every attempt, so anything allow_reregistration changed after a 401 is seen by the
    // next attempt's token request.
    auto ensured = co_await ensure_token(transport, origin, owner_toons, auth);
    if (ensured) {
      token = std::move(*ensured);
    } else if (auth->blocked_message()) {
      auto a = plain_answer(UploadStatus::forbidden(ensured.error()));
      a.upgrade_required = auth->upgrade_required();
      co_return a;
    } else {
      TLOG_WARN("tarvex_api", "Proceeding without bearer token after registration error: {}", ensured.error());
    }

    http::Request req = service_request("POST", url);
    if (token) add_bearer(req, *token);
    std::vector<http::MultipartPart> parts;
    http::MultipartPart file;
    file.name = "file";
    file.file_name = request.file_name;
    file.content_type = "application/octet-stream";
    // The file part views the shared contents buffer, and owner keeps that buffer alive while the
    // pool thread sends it. Without contents the part is sent empty.
    if (request.contents) {
      file.bytes = std::string_view(reinterpret_cast<const char*>(request.contents->data()), request.contents->size());
      file.owner = request.contents;
    }
    parts.push_back(std::move(file));
    if (request.owner_toon) {
      // The owner toon is copied into a shared string, so the field's view stays valid after the
      // request is moved into send.
      auto data = std::make_shared<const std::string>(*request.owner_toon);
      http::MultipartPart field;
      field.name = "ownerToon";
      field.bytes = *data;
      field.owner = data;
      parts.push_back(std::move(field));
    }
    req.multipart = std::move(parts);

    TLOG_INFO("tarvex_api", "Uploading to TARVEX attempt {}", attempt);
    auto reply = co_await send(transport, std::move(req));
    if (!reply) {
      std::string text = failure_text(reply.error());
      TLOG_ERROR("tarvex_api", "TARVEX network error: {}", text);
      // Only the last failed attempt gives up, returning an error with the
      // FAILED_UPLOAD_PAUSE_SECS pause; earlier ones sleep and retry.
      if (attempt == UPLOAD_MAX_ATTEMPTS) co_return plain_answer(UploadStatus::error(text), FAILED_UPLOAD_PAUSE_SECS);
      co_await transport.clock->sleep_for(upload_backoff(attempt));
      continue;
    }

    // The headers are copied while the reply is still at hand; the Retry-After branches read them
    // below.
    http::Headers headers = reply->headers;
    UploadResponseKind kind = interpret_upload_response(reply->status, reply->text());
    switch (kind.kind) {
      case Kind::Final: {
        UploadAnswer a = std::move(*kind.answer);
        // A forbidden answer with a message blocks auth, so later calls stop before sending. The
        // upgrade flag is set first. A forbidden answer with an empty message blocks nothing.
        if (a.status.kind() == UploadStatus::Kind::Forbidden && !a.status.message().empty()) {
          if (a.upgrade_required) auth->set_upgrade_required();
          auth->mark_blocked(a.status.message());
        }
        co_return a;
      }
      case Kind::Unauthorized:
        // Only one re-registration per upload: a second 401, or one where re-registration is not
        // allowed, returns unauthorized. The retry still uses up one attempt.
        if (!reregistered && auth->allow_reregistration()) {
          reregistered = true;
          TLOG_INFO("tarvex_api", "Token rejected with 401; cleared token and retrying with re-registration");
          continue;
        }
        co_return plain_answer(UploadStatus::unauthorized(kind.text));
      case Kind::RateLimited: {
        // The pause is measured against the transport clock's wall time, so a test clock gives
        // predictable pauses.
        auto s = retry_after_secs(headers, RATE_LIMIT_DEFAULT_PAUSE_SECS, transport.clock->wall_now());
        TLOG_WARN("tarvex_api", "TARVEX rate limited (429). Pause gate {}s.", s);
        co_return plain_answer(UploadStatus::rate_limited(kind.text), s);
      }
      case Kind::DailyQuota: {
        TLOG_WARN("tarvex_api", "TARVEX daily upload quota reached (429 DAILY_QUOTA): {}", kind.text);
        // Reported as rate limited with no pause value; the daily_quota flag tells callers it is
        // the quota rather than a short rate limit.
        auto a = plain_answer(UploadStatus::rate_limited(kind.text));
        a.daily_quota = true;
        co_return a;
      }
      case Kind::ServiceUnavailable: {
        auto s = retry_after_secs(headers, UNAVAILABLE_DEFAULT_PAUSE_SECS, transport.clock->wall_now());
        TLOG_WARN("tarvex_api", "TARVEX service unavailable (503). Pause gate {}s.", s);
        // Unavailability is returned as an error with a pause rather than retried inside this
        // call.
        co_return plain_answer(UploadStatus::error(kind.text), s);
      }
      case Kind::RetryableError:
        TLOG_WARN("tarvex_api", "TARVEX upload failed: {}", kind.text);
        if (attempt == UPLOAD_MAX_ATTEMPTS)
          co_return plain_answer(UploadStatus::error(kind.text), FAILED_UPLOAD_PAUSE_SECS);
        co_await transport.clock->sleep_for(upload_backoff(attempt));
        continue;
    }
  }
  // Reached only when the last attempt ended in a re-registration continue, for example a first
  // 401 on the final attempt. No pause is attached.
  co_return plain_answer(UploadStatus::error("Max retries exceeded"));
}

// ===========================================================================
// Hash check
// ===========================================================================

namespace {

// Both hash and code are required. allow_array_form also lets an entry be written as an array
// instead of an object.
const json::RecordReader<SkippedHashEntry>& skipped_entry_reader() {
  static const auto r = [] {
    json::RecordReader<SkippedHashEntry> rr("SkippedHashEntry");
    rr.allow_array_form().required("hash", &SkippedHashEntry::hash).required("code", &SkippedHashEntry::code);
    return rr;
  }();
  return r;
}

// Gives json::decode a from_json hook, so a list of skipped entries decodes with the shared
// reader.
struct SkippedEntryReader {
  SkippedHashEntry entry;
  static json::Result<SkippedEntryReader> from_json(const json::Value& v) {
    auto e = skipped_entry_reader().read(v);
    if (!e) return std::unexpected(e.error());
    return SkippedEntryReader{std::move(*e)};
  }
};

// Reads field `index` of a check-hashes reply into `out`.
std::optional<json::Error> read_check_field(std::size_t index, const json::Value& v, CheckHashesResult& out) {
  // index is the key's slot in keys or the array position: 0 hashes, 1 fingerprints, 2 skipped
  // entries, and anything else the cutoff policy. Hash lists merge into sets, so repeats collapse.
  switch (index) {
    case 0:
    case 1: {
      auto list = json::decode<std::vector<std::string>>(v);
      if (!list) return list.error();
      auto& set = index == 0 ? out.existing_hashes : out.existing_fingerprints;
      set.insert(list->begin(), list->end());
      return std::nullopt;
    }
    case 2: {
      auto list = json::decode<std::vector<SkippedEntryReader>>(v);
      if (!list) return list.error();
      for (auto& e : *list) out.skipped.push_back(std::move(e.entry));
      return std::nullopt;
    }
    default: {
      auto p = CutoffPolicy::deserialize_optional(v);
      if (!p) return p.error();
      out.cutoff_policy = std::move(*p);
      return std::nullopt;
    }
  }
}

}  // namespace

// Accepts an object whose keys may be camelCase or snake_case; unknown keys are ignored and
// missing ones keep their defaults. A field given twice is an error, even under both spellings:
// {"existingHashes":[],"existing_hashes":[]} fails. It also accepts a positional array of up to
// four items.
json::Result<CheckHashesResult> read_check_hashes_response(std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> keys{{
      {"existingHashes", "existing_hashes"},
      {"existingFingerprints", "existing_fingerprints"},
      {"skippedHashes", "skipped_hashes"},
      {"cutoffPolicy", "cutoff_policy"},
  }};
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  CheckHashesResult out;
  if (v->is_object()) {
    std::array<bool, 4> seen{};
    for (const auto& m : v->as_object()) {
      std::size_t i = 0;
      for (; i < keys.size(); ++i)
        if (m.key == keys[i].first || m.key == keys[i].second) break;
      if (i == keys.size()) continue;
      if (seen[i]) return std::unexpected(json::custom_error("duplicate field `" + std::string(keys[i].first) + "`",
                                                             m.key_end));
      seen[i] = true;
      if (auto err = read_check_field(i, m.value(), out)) return std::unexpected(std::move(*err));
    }
    return out;
  }
  if (v->is_array()) {
    const auto& items = v->as_array();
    // Arrays shorter than four are accepted; the missing trailing fields keep their defaults.
    if (items.size() > keys.size())
      return std::unexpected(json::invalid_length(items.size(), "struct CheckHashesResponse with 4 elements",
                                                  v->close_pos()));
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto err = read_check_field(i, items[i], out)) return std::unexpected(std::move(*err));
    return out;
  }
  return std::unexpected(json::invalid_type(*v, "struct CheckHashesResponse"));
}

// Returns an empty result without sending anything when auth is blocked or both lists are empty.
// Each batch stands alone: a network error, a non-2xx status or an unreadable body only skips that
// batch. A 403 or 426 blocks auth and returns what earlier batches found.
rt::Task<CheckHashesResult> check_hashes(Transport transport, std::shared_ptr<AuthState> auth,
                                                std::vector<std::string> owner_toons, std::vector<std::string> hashes,
                                                std::vector<std::string> fingerprints) {
  CheckHashesResult result;
  if (auth->blocked_message()) co_return result;
  const std::size_t n = std::max(hashes.size(), fingerprints.size());
  if (n == 0) co_return result;
  const std::string origin = api_base_url();
  const std::string url = origin + "/api/upload-replay/check-hashes";

  // Takes up to CHECK_HASHES_BATCH entries from index from, and gives an empty list past the end.
  // With a batch of 100, 150 hashes and 30 fingerprints, the second request sends hashes 100–149
  // and no fingerprints.
  auto slice = [](const std::vector<std::string>& v, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < v.size() && i < from + CHECK_HASHES_BATCH; ++i) out.push_back(v[i]);
    return out;
  };

  for (std::size_t from = 0; from < n; from += CHECK_HASHES_BATCH) {
    json::Value body = json::Value::object();
    body.add("hashes", slice(hashes, from));
    body.add("fingerprints", slice(fingerprints, from));
    std::string body_text = json::write(body);
    // Building the request in a lambda lets the same body be resent with a fresh token after a
    // 401. Each request gets its own copy of body_text.
    auto make_request = [&](const std::optional<std::string>& token) {
      http::Request req = service_request("POST", url);
      if (token) add_bearer(req, *token);
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body_text;
      req.max_body_bytes = CHECK_HASHES_MAX_REPLY_BYTES;
      return req;
    };

    std::optional<std::string> token;
    // A token failure is ignored here; the batch is then sent without a bearer header.
    if (auto t = co_await ensure_token(transport, origin, owner_toons, auth)) token = std::move(*t);
    auto reply = co_await send(transport, make_request(token));
    // One resend after a 401 when re-registration is allowed. If no fresh token comes back, the
    // 401 reply stays and the batch is skipped as non-2xx below.
    if (reply && reply->status == 401 && auth->allow_reregistration()) {
      if (auto fresh = co_await ensure_token(transport, origin, owner_toons, auth))
        reply = co_await send(transport, make_request(*fresh));
    }
    if (!reply) {
      TLOG_WARN("tarvex_api", "Preflight check-hashes network error (falling back to normal upload): {}",
                failure_text(reply.error()));
      continue;
    }
    std::uint16_t status = reply->status;
    // Same handling as the upload path: the server's text, or a fixed fallback, becomes the block
    // message. Only 426 also marks an upgrade as required.
    if (status == 426 || status == 403) {
      std::string text = reply->text();
      std::string message = !is_blank(text) ? service_text(text)
                            : status == 426 ? "Uploader upgrade required"
                                            : "Uploader install is blocked";
      if (status == 426) auth->set_upgrade_required();
      auth->mark_blocked(message);
      co_return result;
    }
    if (!is_2xx(status)) {
      TLOG_WARN("tarvex_api", "Preflight check-hashes returned HTTP {}", status);
      continue;
    }
    // A reply whose body could not be fully read is skipped like an unreadable one.
    if (reply->body_error) continue;
    auto parsed = read_check_hashes_response(reply->text());
    if (!parsed) continue;
    result.existing_hashes.insert(parsed->existing_hashes.begin(), parsed->existing_hashes.end());
    result.existing_fingerprints.insert(parsed->existing_fingerprints.begin(), parsed->existing_fingerprints.end());
    for (auto& e : parsed->skipped) result.skipped.push_back(std::move(e));
    // Results from each batch are merged in; a later batch's cutoff policy replaces an earlier
    // one.
    if (parsed->cutoff_policy) result.cutoff_policy = std::move(parsed->cutoff_policy);
  }
  co_return result;
}

// ===========================================================================
// Cutoff policy
// ===========================================================================

json::Result<std::optional<CutoffPolicy>> read_patch_response(std::string_view body) {
  // Accepts an object in which cutoffPolicy appears at most once (other keys are ignored), or an
  // array of zero or one items. An absent key or an empty array gives an empty optional rather
  // than an error.
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  if (v->is_object()) {
    const json::Value* found = nullptr;
    for (const auto& m : v->as_object()) {
      if (m.key != "cutoffPolicy") continue;
      if (found) return std::unexpected(json::custom_error("duplicate field `cutoffPolicy`", m.key_end));
      found = &m.value();
    }
    if (!found) return std::optional<CutoffPolicy>{};
    return CutoffPolicy::deserialize_optional(*found);
  }
  if (v->is_array()) {
    const auto& items = v->as_array();
    if (items.empty()) return std::optional<CutoffPolicy>{};
    if (items.size() > 1)
      return std::unexpected(json::invalid_length(items.size(), "struct PatchApiResponse with 1 element",
                                                  v->close_pos()));
    return CutoffPolicy::deserialize_optional(items[0]);
  }
  return std::unexpected(json::invalid_type(*v, "struct PatchApiResponse"));
}

// Always asks the network, even when a mock is present. A policy received is handed to the mock,
// so mock uploads follow the server's cutoff. The error text is the network failure, "HTTP " plus
// the status text, a body failure, or the decode kind's text.
rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy(
    Transport transport, std::shared_ptr<MockService> mock) {
  auto reply = co_await send(transport, service_request("GET", api_base_url() + "/api/patch"));
  if (!reply) co_return std::unexpected(failure_text(reply.error()));
  if (!is_2xx(reply->status)) co_return std::unexpected("HTTP " + http::status_text(reply->status));
  if (reply->body_error) co_return std::unexpected(failure_text(*reply->body_error));
  auto policy = read_patch_response(reply->body);
  if (!policy) co_return std::unexpected(std::string(http::kind_text(http::ErrorKind::Decode)));
  // Only a present policy reaches the mock; an absent or null one leaves the mock's policy
  // unchanged.
  if (*policy && mock) mock->set_cutoff_policy(**policy);
  co_return std::move(*policy);
}

// ===========================================================================
// Account status, pairing, disconnection
// ===========================================================================

json::Result<UploaderMeInstallDto> UploaderMeInstallDto::from_json(const json::Value& v) {
  // id and standing may be absent; the upload count, the claimed toons and both claimed counts
  // default when missing.
  static const auto reader = [] {
    json::RecordReader<UploaderMeInstallDto> r("UploaderMeInstallDto");
    r.allow_array_form()
        .optional("id", &UploaderMeInstallDto::id)
        .optional("standing", &UploaderMeInstallDto::standing)
        .defaulted("acceptedUploads", &UploaderMeInstallDto::acceptedUploads)
        .defaulted("claimedToons", &UploaderMeInstallDto::claimedToons)
        .defaulted("claimedToonsCount", &UploaderMeInstallDto::claimedToonsCount)
        .defaulted("effectiveClaimedToonsCount", &UploaderMeInstallDto::effectiveClaimedToonsCount)
        .optional("maxClaimedToons", &UploaderMeInstallDto::maxClaimedToons);
    return r;
  }();
  return reader.read(v);
}

json::Result<UploaderMeAccountDto> UploaderMeAccountDto::from_json(const json::Value& v) {
  // The email mask and subscription status may be absent; the linked battletags and the unlinked
  // count default when missing.
  static const auto reader = [] {
    json::RecordReader<UploaderMeAccountDto> r("UploaderMeAccountDto");
    r.allow_array_form()
        .optional("maskedEmail", &UploaderMeAccountDto::maskedEmail)
        .optional("subscriptionStatus", &UploaderMeAccountDto::subscriptionStatus)
        .defaulted("linkedBattletags", &UploaderMeAccountDto::linkedBattletags)
        .defaulted("unlinkedDiscoveredCount", &UploaderMeAccountDto::unlinkedDiscoveredCount);
    return r;
  }();
  return reader.read(v);
}

json::Result<UploaderMeApiResponse> UploaderMeApiResponse::from_json(const json::Value& v) {
  // paired defaults when missing, so a body without it reads as not paired; install, account and
  // error may be absent.
  static const auto reader = [] {
    json::RecordReader<UploaderMeApiResponse> r("UploaderMeApiResponse");
    r.allow_array_form()
        .defaulted("paired", &UploaderMeApiResponse::paired)
        .optional("install", &UploaderMeApiResponse::install)
        .optional("account", &UploaderMeApiResponse::account)
        .optional("error", &UploaderMeApiResponse::error);
    return r;
  }();
  return reader.read(v);
}

// Parses the whole body through UploaderMeApiResponse::from_json.
json::Result<UploaderMeApiResponse> read_uploader_me(std::string_view body) {
  return json::from_str<UploaderMeApiResponse>(body);
}

// The default status means not paired, with no account data.
AccountStatus unpaired_status() { return AccountStatus{}; }

// Paired requires both the paired flag and an account object. A missing install reads as a default
// one, so its counts keep their defaults. Every text from the service, nested handles and
// battletags included, is cut with service_text.
AccountStatus account_status_from(const UploaderMeApiResponse& reply) {
  UploaderMeInstallDto install = reply.install.value_or(UploaderMeInstallDto{});
  AccountStatus s;
  s.paired = reply.paired && reply.account.has_value();
  s.install_id = service_text_of(install.id);
  s.standing = service_text_of(install.standing);
  s.accepted_uploads = install.acceptedUploads;
  if (reply.account) {
    s.masked_email = service_text_of(reply.account->maskedEmail);
    s.subscription_status = service_text_of(reply.account->subscriptionStatus);
    s.linked_battletags = reply.account->linkedBattletags;
    for (auto& b : s.linked_battletags) b.battletag = service_text(b.battletag);
    s.unlinked_discovered_count = reply.account->unlinkedDiscoveredCount;
  }
  s.claimed_toons = install.claimedToons;
  for (auto& t : s.claimed_toons) {
    t.handle = service_text(t.handle);
    t.battletag = service_text_of(t.battletag);
  }
  s.claimed_toons_count = install.claimedToonsCount;
  s.effective_claimed_toons_count = install.effectiveClaimedToonsCount;
  s.max_claimed_toons = install.maxClaimedToons;
  return s;
}

namespace {

// The `error` text of a failed reply, when its body reads and carries one.
std::optional<std::string> error_of(std::string_view body) {
  // Any body in the account-status shape can supply an error field; an unreadable body gives
  // nullopt and callers use their own text.
  auto r = read_uploader_me(body);
  if (!r) return std::nullopt;
  return service_text_of(r->error);
}

// Only 426 and 403 change auth (426 also sets the upgrade flag); any other status does nothing, so
// callers can pass every failure through here.
void block_for(AuthState& auth, std::uint16_t status, const std::string& message) {
  if (status == 426) {
    auth.set_upgrade_required();
    auth.mark_blocked(message);
  } else if (status == 403) {
    auth.mark_blocked(message);
  }
}

// Needs a token, and sets a per-request timeout of ACCOUNT_REQUEST_TIMEOUT_SECS on top of the
// client's own settings.
http::Request account_request(std::string method, std::string path, const std::string& token) {
  http::Request req = service_request(std::move(method), api_base_url() + path);
  add_bearer(req, token);
  req.timeout = std::chrono::seconds(ACCOUNT_REQUEST_TIMEOUT_SECS);
  return req;
}

}  // namespace

// A blocked auth is an error. No token means unpaired, with no request sent. A 401 means unpaired
// after allowing re-registration. 403 and 426 block auth. A 2xx is parsed. Any other status is an
// error with the server's error text or "HTTP n".
rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status(Transport transport,
                                                                                std::shared_ptr<AuthState> auth) {
  if (auto blocked = auth->blocked_message()) co_return std::unexpected(*blocked);
  auto token = auth->token();
  if (!token) co_return unpaired_status();
  auto reply = co_await send(transport, account_request("GET", "/api/uploader/me", *token));
  if (!reply) co_return std::unexpected("Network error contacting TARVEX: " + failure_text(reply.error()));
  std::uint16_t status = reply->status;
  std::string text = reply->text();
  if (status == 426 || status == 403) {
    std::string message =
        error_of(text).value_or(status == 426 ? "Please upgrade TARVEX Replay Uploader" : "Uploader install is blocked");
    block_for(*auth, status, message);
    co_return std::unexpected(message);
  }
  if (status == 401) {
    (void)auth->allow_reregistration();
    co_return unpaired_status();
  }
  if (is_2xx(status)) {
    auto parsed = read_uploader_me(text);
    if (!parsed)
      co_return std::unexpected("Invalid account status response: " + service_text(parsed.error().to_string()));
    co_return account_status_from(*parsed);
  }
  co_return std::unexpected("Failed to load account status: " +
                            error_of(text).value_or(fmt::format("HTTP {}", status)));
}

json::Result<PairStartApiResponse> PairStartApiResponse::from_json(const json::Value& v) {
  static const auto reader = [] {
    json::RecordReader<PairStartApiResponse> r("PairStartApiResponse");
    r.allow_array_form()
        .optional("verifyCode", &PairStartApiResponse::verifyCode)
        .optional("claimUrl", &PairStartApiResponse::claimUrl)
        .optional("expiresAt", &PairStartApiResponse::expiresAt)
        .optional("error", &PairStartApiResponse::error);
    return r;
  }();
  return reader.read(v);
}

// Loops at most twice: only a 401 on the first request, with re-registration allowed, sends a
// second one. A token must be obtained, and its failure text is returned as is. A 2xx must carry
// all three fields, and only the verify code is cut with service_text.
rt::Task<std::expected<PairingStart, std::string>> start_pairing(Transport transport,
                                                                         std::shared_ptr<AuthState> auth,
                                                                         std::vector<std::string> owner_toons) {
  if (auto blocked = auth->blocked_message()) co_return std::unexpected(*blocked);
  const std::string origin = api_base_url();
  for (int request_no = 1;; ++request_no) {
    auto token = co_await ensure_token(transport, origin, owner_toons, auth);
    if (!token) co_return std::unexpected(token.error());
    auto reply = co_await send(transport, account_request("POST", "/api/uploader/pair/start", *token));
    if (!reply) co_return std::unexpected("Network error starting pairing: " + failure_text(reply.error()));
    std::uint16_t status = reply->status;
    // A 401 on the second request, or with re-registration refused, falls through to the failure
    // path below.
    if (status == 401 && request_no == 1 && auth->allow_reregistration()) continue;
    std::string text = reply->text();
    auto parsed = json::from_str<PairStartApiResponse>(text);
    if (is_2xx(status)) {
      if (!parsed || !parsed->verifyCode || !parsed->claimUrl || !parsed->expiresAt)
        co_return std::unexpected(std::string("Invalid pairing challenge returned by server"));
      co_return PairingStart{service_text(*parsed->verifyCode), *parsed->claimUrl, *parsed->expiresAt};
    }
    std::string message =
        parsed && parsed->error ? service_text(*parsed->error) : fmt::format("HTTP {}", status);
    // For 403 or 426 this blocks auth with the same message the caller receives.
    block_for(*auth, status, message);
    co_return std::unexpected(message);
  }
}

// No token counts as already disconnected, so success is returned with no request. A 401 also
// counts as success after allowing re-registration. Other failures report the server's error text
// or "HTTP n".
rt::Task<std::expected<void, std::string>> disconnect_account(Transport transport,
                                                                      std::shared_ptr<AuthState> auth) {
  auto token = auth->token();
  if (!token) co_return std::expected<void, std::string>{};
  auto reply = co_await send(transport, account_request("DELETE", "/api/uploader/me", *token));
  if (!reply) co_return std::unexpected("Network error disconnecting account: " + failure_text(reply.error()));
  if (reply->status == 401) {
    (void)auth->allow_reregistration();
    co_return std::expected<void, std::string>{};
  }
  if (is_2xx(reply->status)) co_return std::expected<void, std::string>{};
  co_return std::unexpected("Failed to disconnect account: " +
                            error_of(reply->text()).value_or(fmt::format("HTTP {}", reply->status)));
}

// ===========================================================================
// Lobby scout
// ===========================================================================

json::Result<LobbyScoutResponse> LobbyScoutResponse::from_json(const json::Value& v) {
  // recommendedMode falls back to DEFAULT_RECOMMENDED_MODE and players to an empty list, so a bare
  // {} still reads.
  static const auto reader = [] {
    json::RecordReader<LobbyScoutResponse> r("LobbyScoutResponse");
    r.allow_array_form()
        .defaulted("recommendedMode", &LobbyScoutResponse::recommendedMode, std::string(DEFAULT_RECOMMENDED_MODE))
        .defaulted("players", &LobbyScoutResponse::players);
    return r;
  }();
  return reader.read(v);
}

json::Result<LobbyScoutResponse> read_lobby_scout_response(std::string_view body) {
  return json::from_str<LobbyScoutResponse>(body);
}

// Built from the current base origin each time, so it follows environment changes.
std::string lobby_scout_url() { return api_base_url() + "/api/players/lobby-scout"; }

// Never mocked and sent without a bearer token. The URL appears in network and status errors, so
// it shows which origin failed.
rt::Task<std::expected<LobbyScoutResponse, std::string>> lobby_scout_lookup(Transport transport,
                                                                                   LobbyScoutRequest request) {
  const std::string url = lobby_scout_url();
  http::Request req = service_request("POST", url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::write(json::to_value(request));
  auto reply = co_await send(transport, std::move(req));
  if (!reply)
    co_return std::unexpected(
        fmt::format("Network error contacting TARVEX ({}): {}", url, failure_text(reply.error())));
  if (!is_2xx(reply->status))
    co_return std::unexpected(fmt::format("TARVEX ({}) returned HTTP {}", url, http::status_text(reply->status)));
  if (reply->body_error) co_return std::unexpected("Invalid lobby scout response: " + failure_text(*reply->body_error));
  auto parsed = read_lobby_scout_response(reply->body);
  if (!parsed)
    co_return std::unexpected("Invalid lobby scout response: " + std::string(http::kind_text(http::ErrorKind::Decode)));
  co_return std::move(*parsed);
}

// ===========================================================================
// ApiClient
// ===========================================================================

namespace {

template <class T>
rt::Task<T> ready(T value) {
  co_return value;
}

// The shared pointer is copied into the coroutine frame, which keeps the mock alive until the
// upload finishes.
rt::Task<UploadAnswer> mock_upload(std::shared_ptr<MockService> mock, UploadRequest request) {
  co_return co_await mock->upload_replay(std::move(request));
}

rt::Task<std::expected<AccountStatus, std::string>> mock_account_status(std::shared_ptr<MockService> mock) {
  co_return mock->fetch_account_status();
}

rt::Task<std::expected<PairingStart, std::string>> mock_start_pairing(std::shared_ptr<MockService> mock) {
  co_return mock->start_pairing();
}

// Always succeeds once the mock has run its disconnect.
rt::Task<std::expected<void, std::string>> mock_disconnect(std::shared_ptr<MockService> mock) {
  mock->disconnect_account();
  co_return std::expected<void, std::string>{};
}

// Merges known hashes and fingerprints into one set of ids the service already holds.
rt::Task<std::set<std::string>> union_of(rt::Task<CheckHashesResult> check) {
  CheckHashesResult r = co_await std::move(check);
  std::set<std::string> out = std::move(r.existing_hashes);
  out.insert(r.existing_fingerprints.begin(), r.existing_fingerprints.end());
  co_return out;
}

}  // namespace

// Delegates with the default transport, which uses the process-wide HTTP client.
ApiClient::ApiClient(std::shared_ptr<AuthState> auth, std::shared_ptr<MockService> mock)
    : ApiClient(std::move(auth), std::move(mock), default_transport()) {}

ApiClient::ApiClient(std::shared_ptr<AuthState> auth, std::shared_ptr<MockService> mock, Transport transport)
    : auth_(std::move(auth)), mock_(std::move(mock)), transport_(std::move(transport)) {}

// Guarded by the mutex. The cache is filled once from the provider, with repeats dropped and at
// most OWNER_TOON_CACHE_MAX entries. If the provider gives nothing, the cache stays empty and is
// tried again on the next call. Callers get a copy.
std::vector<std::string> ApiClient::cached_owner_toons() {
  std::lock_guard lock(owner_toon_mutex_);
  if (owner_toon_cache_.empty() && auth_->owner_toon_provider()) {
    for (auto& t : auth_->owner_toon_provider()()) {
      if (owner_toon_cache_.size() >= OWNER_TOON_CACHE_MAX) break;
      if (std::find(owner_toon_cache_.begin(), owner_toon_cache_.end(), t) != owner_toon_cache_.end()) continue;
      owner_toon_cache_.push_back(std::move(t));
    }
  }
  return owner_toon_cache_;
}

// With a mock present the network is never used for uploads.
rt::Task<UploadAnswer> ApiClient::upload_replay(UploadRequest request) {
  if (mock_) return mock_upload(mock_, std::move(request));
  return tarvex_api::upload_replay(transport_, auth_, cached_owner_toons(), std::move(request));
}

// Ids containing '-' are treated as fingerprints and the rest as hashes. The result is the union
// of those the service already knows. An empty list sends nothing.
rt::Task<std::set<std::string>> ApiClient::preflight_check(std::vector<std::string> ids) {
  if (ids.empty()) return ready(std::set<std::string>{});
  std::vector<std::string> hashes, fingerprints;
  for (auto& id : ids) (id.find('-') != std::string::npos ? fingerprints : hashes).push_back(std::move(id));
  return union_of(check_hashes(std::move(hashes), std::move(fingerprints)));
}

// Both lists arrive by value; the mock reads them before anything is moved.
rt::Task<CheckHashesResult> ApiClient::check_hashes(std::vector<std::string> hashes,
                                                           std::vector<std::string> fingerprints) {
  // The mock answers at once; the task only hands its answer over.
  if (mock_) return ready(mock_->check_hashes(hashes, fingerprints));
  return tarvex_api::check_hashes(transport_, auth_, cached_owner_toons(), std::move(hashes), std::move(fingerprints));
}

// Never replaced by the mock; the mock is passed along only to receive the fetched policy.
rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> ApiClient::fetch_cutoff_policy() {
  return tarvex_api::fetch_cutoff_policy(transport_, mock_);
}

// Always goes to the network, mock or not.
rt::Task<std::expected<LobbyScoutResponse, std::string>> ApiClient::lobby_scout_lookup(
    LobbyScoutRequest request) {
  return tarvex_api::lobby_scout_lookup(transport_, std::move(request));
}

// With a mock present the stored token and auth state are not consulted.
rt::Task<std::expected<AccountStatus, std::string>> ApiClient::fetch_account_status() {
  if (mock_) return mock_account_status(mock_);
  return tarvex_api::fetch_account_status(transport_, auth_);
}

// The real path uses the cached owner toons, which ensure_token needs for registration.
rt::Task<std::expected<PairingStart, std::string>> ApiClient::start_pairing() {
  if (mock_) return mock_start_pairing(mock_);
  return tarvex_api::start_pairing(transport_, auth_, cached_owner_toons());
}

// The mock disconnect cannot fail.
rt::Task<std::expected<void, std::string>> ApiClient::disconnect_account() {
  if (mock_) return mock_disconnect(mock_);
  return tarvex_api::disconnect_account(transport_, auth_);
}

}  // namespace tarvex::tarvex_api
