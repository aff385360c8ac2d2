/*
 * Keeps the install token in memory and in a persistent copy, with the desktop secret store first
 * and a fallback file second, and obtains a new token from the service when none is held.
 * AuthState loads the token once at construction and hands it out under a mutex. On persist or
 * clear it updates memory before the stored copies. ensure_token checks the blocked mark and the
 * held token, then takes the one-permit registration lock and checks both again before
 * register_install posts to the service. Replies of 403 or 426 set the blocked mark, which later
 * ensure_token calls return until persist_token or clear_marks resets it.
 */
#include "auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>


#include "json/json.h"
#include "logging.h"
#include "platform/secrets.h"
#include "tarvex_api.h"
#include "unicode.h"

namespace tarvex {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// AuthState
// ---------------------------------------------------------------------------

namespace {

// A clock before the epoch yields 0 rather than a wrapped, huge unsigned value.
std::uint64_t system_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Empty or all-whitespace text reads as no token, so a blank file or store entry counts the same
// as none.
std::optional<std::string> non_blank_trimmed(std::string_view s) {
  std::string t = unicode::trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// A missing or unopenable file gives no token, and so does a read error partway through, so a
// partial read is never taken as the token. Trimming drops trailing whitespace such as a final
// newline.
std::optional<std::string> read_token_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return non_blank_trimmed(ss.str());
}

// Writes the token so that the file never holds it with wider permissions
// than owner read and write, also when an older, wider file is replaced.
std::expected<void, std::string> write_token_file(const fs::path& path, std::string_view token) {
  // O_NOFOLLOW makes open fail when the path is a symbolic link, so the token is not written
  // through it into another file. The 0600 mode applies only when the file is created; an existing
  // file keeps its mode until the fchmod below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // errno is read before close, which could overwrite it, so the reported text is that of the call
  // that failed.
  auto fail = [fd]() {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  };
  // The mode is narrowed before truncating and writing, so the new token never sits in a file
  // others can read.
  if (::fchmod(fd, 0600) != 0) return fail();
  if (::ftruncate(fd, 0) != 0) return fail();
  std::size_t done = 0;
  // write may store fewer bytes than asked; the loop resumes from the count done, and an
  // interruption by a signal retries without counting anything.
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as an error too, since it can be the first sign that the bytes did
  // not reach the file.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// Bytes 0x80 and above pass, so UTF-8 text is accepted; tab, CR, LF and DEL are refused. The size
// is checked on the untrimmed text, so 4,097 bytes fail even if trimming would bring them under
// the limit.
bool is_usable_token(std::string_view token) {
  if (token.size() > TOKEN_MAX_BYTES || unicode::trim(token).empty()) return false;
  for (char c : token) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// For example, slug staging gives the store user install-token.staging.
std::string custom_origin_secret_user(std::string_view origin_slug) {
  return fmt::format("{}.{}", TOKEN_SECRET_USER, origin_slug);
}

// now_ms_ starts as the system clock; set_clock can replace it only after construction.
AuthState::AuthState(std::optional<fs::path> token_file, bool use_secret_store, std::string secret_user)
    : token_file_(std::move(token_file)),
      use_secret_store_(use_secret_store),
      secret_user_(std::move(secret_user)),
      now_ms_(&system_now_ms) {
  token_ = load_token();
  // A stored token that could never be sent (from an older, laxer build)
  // would fail every request without the service ever refusing it; it is
  // dropped so that the next request registers afresh.
  if (token_ && !is_usable_token(*token_)) clear_token();
}

std::shared_ptr<AuthState> AuthState::new_with_secret_store(const fs::path& app_data_dir) {
  return std::make_shared<AuthState>(app_data_dir / "token", true);
}

std::shared_ptr<AuthState> AuthState::new_with_isolated_secret_store(fs::path token_file,
                                                                     std::string_view origin_slug) {
  return std::make_shared<AuthState>(std::move(token_file), true, custom_origin_secret_user(origin_slug));
}

std::shared_ptr<AuthState> AuthState::new_isolated(fs::path token_file) {
  return std::make_shared<AuthState>(std::move(token_file), false);
}

// The secret store wins when it holds a non-blank entry. A failed lookup, a missing entry or a
// blank one falls through to the file, which is read even in secret-store mode. Without a file
// path the result is none.
std::optional<std::string> AuthState::load_token() const {
  if (use_secret_store_) {
    auto stored = secrets::lookup(TOKEN_SECRET_SERVICE, secret_user_);
    if (stored && *stored) {
      if (auto t = non_blank_trimmed(**stored)) return t;
    }
  }
  if (!token_file_) return std::nullopt;
  return read_token_file(*token_file_);
}

std::optional<std::string> AuthState::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

std::optional<std::string> AuthState::blocked_message() const {
  std::lock_guard lock(blocked_mutex_);
  return blocked_message_;
}

// Memory is updated before any storage, so token() returns the new token even if both copies fail
// to save. A token that is blank or unusable after trimming changes nothing, and the blocked mark
// stays as well.
void AuthState::persist_token(std::string_view token) {
  auto trimmed = non_blank_trimmed(token);
  if (!trimmed || !is_usable_token(*trimmed)) return;
  {
    std::lock_guard lock(token_mutex_);
    token_ = *trimmed;
  }
  {
    std::lock_guard lock(blocked_mutex_);
    blocked_message_.reset();
  }
  if (use_secret_store_) {
    // Each origin's entry carries its user name in the label, so that the
    // user can tell them apart in a keyring manager.
    const std::string label = secret_user_ == TOKEN_SECRET_USER
                                  ? std::string(TOKEN_SECRET_LABEL)
                                  : fmt::format("{} ({})", TOKEN_SECRET_LABEL, secret_user_);
    // When the store refuses the token, or is not in use, the token falls through to the file
    // below.
    if (secrets::store(TOKEN_SECRET_SERVICE, secret_user_, label, *trimmed)) {
      // The store holds the token now; an older copy in the fallback file
      // must not stay behind in clear text.
      if (token_file_) {
        std::error_code ec;
        fs::remove(*token_file_, ec);
      }
      return;
    }
  }
  if (!token_file_) return;
  std::error_code ec;
  // A failed directory creation is ignored here; the open in write_token_file then fails, and its
  // error is what gets logged.
  if (token_file_->has_parent_path()) fs::create_directories(token_file_->parent_path(), ec);
  // A failed write is only logged; the token still serves this run from memory.
  if (auto written = write_token_file(*token_file_, *trimmed); !written)
    TLOG_WARN("auth", "Could not persist fallback token file {}: {}", token_file_->string(), written.error());
}

// Memory, the store entry and the file are each cleared. Store failures and a missing file are
// ignored, so clearing an already empty state has no further effect.
void AuthState::clear_token() {
  {
    std::lock_guard lock(token_mutex_);
    token_.reset();
  }
  if (use_secret_store_) (void)secrets::remove(TOKEN_SECRET_SERVICE, secret_user_);
  if (token_file_) {
    std::error_code ec;
    fs::remove(*token_file_, ec);
  }
}

// The token is cleared whether or not re-registration is allowed, so a rejected token is not sent
// again. Example: last=1,000 and now=3,601,000 give elapsed 3,600,000, which meets the interval
// and allows it. A now earlier than last counts as 0 elapsed and is suppressed, unless no
// re-registration has happened yet (last is 0).
bool AuthState::allow_reregistration() {
  std::uint64_t now = now_ms_();
  clear_token();
  std::uint64_t last = last_reregistration_ms_.load();
  std::uint64_t elapsed = now > last ? now - last : 0;
  if (last == 0 || elapsed >= REREGISTRATION_INTERVAL_MS) {
    last_reregistration_ms_.store(now);
    return true;
  }
  TLOG_WARN("auth", "401 re-registration suppressed (already re-registered within the last hour)");
  return false;
}

void AuthState::mark_blocked(std::string message) {
  TLOG_WARN("auth", "Install marked forbidden/blocked by server: {}", message);
  std::lock_guard lock(blocked_mutex_);
  blocked_message_ = std::move(message);
}

// The token is left as it is; only the upgrade flag and the blocked mark are reset.
void AuthState::clear_marks() {
  upgrade_required_.store(false);
  std::lock_guard lock(blocked_mutex_);
  blocked_message_.reset();
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace tarvex_api {

namespace {

struct RegisterResponse {
  std::optional<std::string> token;
  std::optional<std::string> error;
};

// The reader is built once, on the first call, and reused. Both fields are optional, so an error
// reply without a token still parses. A JSON parse failure is returned as the error.
json::Result<RegisterResponse> read_register_response(std::string_view body) {
  static const auto reader = [] {
    json::RecordReader<RegisterResponse> r("RegisterResponse");
    r.allow_array_form().optional("token", &RegisterResponse::token).optional("error", &RegisterResponse::error);
    return r;
  }();
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  return reader.read(*v);
}

// For example, a/b// becomes a/b, so the path appended below is joined with a single slash.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A named function object rather than a capturing lambda: g++ 12 mishandles
// lambda captures inside coroutines.
struct PersistToken {
  std::shared_ptr<AuthState> auth;
  std::string token;
  void operator()() const { auth->persist_token(token); }
};

}  // namespace

// ownerToons is left out when the list is empty, so the body then holds only kind, clientVersion
// and platform.
std::string registration_body(const std::vector<std::string>& owner_toons) {
  json::Value body = json::Value::object();
  body.add("kind", "desktop");
  body.add("clientVersion", std::string(CLIENT_VERSION));
  body.add("platform", "linux-x86_64");
  if (!owner_toons.empty()) body.add("ownerToons", owner_toons);
  return json::write(body);
}

rt::Task<std::expected<std::string, std::string>> ensure_token(Transport transport, std::string origin,
                                                                      std::vector<std::string> owner_toons,
                                                                      std::shared_ptr<AuthState> auth) {
  // The blocked mark is checked before the token, so a blocked install gets the refusal text even
  // while it holds a token.
  if (auto blocked = auth->blocked_message()) co_return std::unexpected(*blocked);
  if (auto token = auth->token()) co_return *token;
  // The unlocked checks above let callers that already hold a token return without queueing on the
  // lock.
  rt::Semaphore::Permit permit = co_await auth->registration_lock().acquire();
  // Another task may have registered, or been refused, while this one waited.
  if (auto blocked = auth->blocked_message()) co_return std::unexpected(*blocked);
  if (auto token = auth->token()) co_return *token;
  auto result = co_await register_install(std::move(transport), std::move(origin), std::move(owner_toons), auth);
  // The permit is released after the attempt, whether it succeeded or failed, so waiting tasks
  // then find the new token or the blocked mark.
  permit.release();
  co_return result;
}

rt::Task<std::expected<std::string, std::string>> register_install(Transport transport, std::string origin,
                                                                          std::vector<std::string> owner_toons,
                                                                          std::shared_ptr<AuthState> auth) {
  // Provider toons are appended after the caller's, skipping any already in the list. The cap then
  // keeps the first 20, so the caller's toons come first. Duplicates within the caller's own list
  // stay.
  std::vector<std::string> toons = std::move(owner_toons);
  if (const auto& provider = auth->owner_toon_provider()) {
    for (auto& t : provider())
      if (std::find(toons.begin(), toons.end(), t) == toons.end()) toons.push_back(std::move(t));
  }
  if (toons.size() > REGISTRATION_MAX_OWNER_TOONS) toons.resize(REGISTRATION_MAX_OWNER_TOONS);

  http::Request req;
  req.method = "POST";
  // For example, origin a/b/ gives a/b/api/uploader/register.
  req.url = strip_trailing_slashes(std::move(origin)) + "/api/uploader/register";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = registration_body(toons);
  req.timeout = std::chrono::seconds(REGISTRATION_TIMEOUT_SECS);

  auto reply = co_await send(transport, std::move(req));
  // A transport failure sets no mark, so a later call tries again.
  if (!reply) co_return std::unexpected("Failed to register uploader install: " + failure_text(reply.error()));

  auto parsed = read_register_response(reply->text());
  std::uint16_t status = reply->status;
  // The message is the service's error field when present, otherwise text such as HTTP 503. Only
  // 426 and 403 mark the install; any other status, such as 500, leaves a retry open for the next
  // call.
  if (status < 200 || status > 299) {
    std::string message = parsed && parsed->error ? service_text(*parsed->error) : fmt::format("HTTP {}", status);
    if (status == 426) {
      auth->set_upgrade_required();
      auth->mark_blocked(message);
    } else if (status == 403) {
      auth->mark_blocked(message);
    }
    co_return std::unexpected("Uploader registration failed: " + message);
  }
  // The reply was parsed leniently above, so a 2xx with a missing, blank or unparsable body
  // arrives here as no token.
  if (!parsed || !parsed->token || unicode::trim(*parsed->token).empty())
    co_return std::unexpected(std::string("Registration succeeded but response contained no token"));
  std::string token = unicode::trim(*parsed->token);
  // A token that would break or forge a header line is never stored or sent.
  if (!is_usable_token(token))
    co_return std::unexpected(std::string("Registration succeeded but response contained an unusable token"));
  TLOG_INFO("auth", "Registered uploader install token");
  // The secret store is a D-Bus round trip (it may even wait on an unlock
  // prompt): keep it off the task threads.
  PersistToken job{auth, token};
  // The token is returned only after persisting finishes, so a task released from the lock finds
  // it in token().
  co_await rt::run_blocking(transport.blocking, job);
  co_return token;
}

}  // namespace tarvex_api

}  // namespace tarvex
