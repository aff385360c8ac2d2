/*
 * Checks for a newer release and records the outcome. Build constants and, for custom-origin runs,
 * the environment set the endpoints. `check_now` fetches the JSON manifest from each endpoint in
 * turn on the manager's blocking executor, stopping at the first usable answer, and compares its
 * version with the running one using semver-like ordering. The manager's check_in_progress flag
 * keeps checks from overlapping, and when an update was already ready, a failed refresh falls back
 * to the install gate instead of an error. `background_check_loop` calls `check_now` after a first
 * delay and then at a fixed interval until its sleep is stopped.
 */
#include "updater/check.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app_config.h"
#include "json/json.h"
#include "logging.h"
#include "tarvex_api.h"
#include "unicode.h"

namespace tarvex::updater {

namespace {

struct Manifest {
  std::string version;
};

// The reader is built on first use and then reused; version is the only field read, and it must be
// present.
const json::RecordReader<Manifest>& manifest_reader() {
  static const auto reader = [] {
    json::RecordReader<Manifest> r("LatestReleaseManifest");
    r.allow_array_form().required("version", &Manifest::version);
    return r;
  }();
  return reader;
}

// Digits only (an optional leading "+"), within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: "18446744073709551615" is accepted, but at "…616" the running
    // value 1844674407370955161 exceeds (UINT64_MAX − 6) / 10 = 1844674407370955160, so the text
    // is rejected.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Always returns at least one part and keeps empty pieces: "a,,b" gives a, "", b, and "" gives one
// empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// -1, 0 or 1 for one pre-release identifier against another.
int compare_identifier(std::string_view a, std::string_view b) {
  auto na = parse_u64(a, true);
  auto nb = parse_u64(b, true);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers sort below alphanumeric ones
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Owns the client and request through shared pointers, so the blocking job keeps both alive on its
// own.
struct Perform {
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<const http::Request> request;
  std::expected<http::Response, http::Error> operator()() const { return client->perform(*request); }
};

// Clears the check flag when the check ends, however it ends; declared
// before anything that sets the status, so the final status is stored first
// and an older check can never overwrite a newer one's.
struct CheckFlagRelease {
  std::shared_ptr<UpdateManager> manager;
  ~CheckFlagRelease() {
    if (manager) manager->check_in_progress.store(false);
  }
};

// An oversized body gets its own text naming the cap; other body errors use the service's shared
// wording.
std::string body_failure(const http::Error& e) {
  if (e.body_too_large) return fmt::format("the manifest is larger than {} bytes", MAX_MANIFEST_BYTES);
  return tarvex_api::failure_text(e);
}

}  // namespace

std::vector<std::string> default_update_endpoints() {
  return {TARVEX_UPDATE_ENDPOINT_PRIMARY, TARVEX_UPDATE_ENDPOINT_SECONDARY};
}

std::string_view download_page() { return TARVEX_UPDATE_DOWNLOAD_PAGE; }

// For example, the value " x , ,y" gives x and y after trimming. A value with no non-blank entry
// falls back to the defaults.
std::vector<std::string> manifest_endpoints() {
  // Only a run against a custom service origin may look elsewhere: a
  // production run always asks the build's endpoints.
  const char* raw = std::getenv("TARVEX_UPDATE_ENDPOINTS");
  if (!raw || !tarvex_api::custom_origin_slug()) return default_update_endpoints();
  std::vector<std::string> out;
  for (auto part : split(raw, ',')) {
    std::string url = unicode::trim(part);
    if (!url.empty()) out.push_back(std::move(url));
  }
  return out.empty() ? default_update_endpoints() : out;
}

CheckConfig default_check_config() {
  CheckConfig c;
  c.endpoints = manifest_endpoints();
  c.download_page = std::string(download_page());
  c.running_version = APP_VERSION;
  c.timeout = UPDATE_CHECK_TIMEOUT_SECS;
  return c;
}

// "v1.2.3-rc.1+build" is trimmed, loses its v, is cut at '+' to "1.2.3-rc.1", then splits at the
// first dash into core "1.2.3" and pre-release "rc.1". "1.2-" has no pre-release, "1..2" fails on
// its empty part, and "+5" leaves an empty core and fails.
std::optional<ParsedVersion> normalize_version(std::string_view text) {
  std::string trimmed = unicode::trim(text);
  std::string_view s = trimmed;
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  ParsedVersion v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    if (dash + 1 < s.size()) v.pre_release = std::string(s.substr(dash + 1));
  }
  if (core.empty()) return std::nullopt;
  for (auto part : split(core, '.')) {
    auto n = parse_u64(part, false);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  return v;
}

// {1,2} against {1,2,0} ties on the core. "1.0.0" beats "1.0.0-rc.1", "rc.1.1" beats "rc.1", and
// equal versions return false.
bool compare_versions(const ParsedVersion& latest, const ParsedVersion& running) {
  const std::size_t n = std::max(latest.core.size(), running.core.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t l = i < latest.core.size() ? latest.core[i] : 0;
    std::uint64_t r = i < running.core.size() ? running.core[i] : 0;
    if (l != r) return l > r;
  }
  if (!latest.pre_release) return running.pre_release.has_value();
  if (!running.pre_release) return false;
  auto li = split(*latest.pre_release, '.');
  auto ri = split(*running.pre_release, '.');
  const std::size_t m = std::min(li.size(), ri.size());
  for (std::size_t i = 0; i < m; ++i)
    if (int c = compare_identifier(li[i], ri[i]); c != 0) return c > 0;
  return li.size() > ri.size();
}

std::expected<UpdatePhase, std::string> evaluate_manifest(std::string_view body, std::string_view running,
                                                          std::string_view page) {
  auto value = json::parse(body);
  if (!value) return std::unexpected("Invalid update manifest: " + value.error().to_string());
  auto manifest = manifest_reader().read(*value);
  if (!manifest) return std::unexpected("Invalid update manifest: " + manifest.error().to_string());
  std::string latest = unicode::trim(manifest->version);
  if (latest.empty()) return std::unexpected(std::string("Update manifest missing version"));

  auto parsed_latest = normalize_version(latest);
  auto parsed_running = normalize_version(running);
  if (!parsed_latest || !parsed_running || !compare_versions(*parsed_latest, *parsed_running))
    return UpdatePhase::up_to_date(std::string(running));
  std::string shown = latest;
  // latest is non-empty here, so front() is defined; the running version is reported unchanged in
  // the other branch.
  if (shown.front() == 'v' || shown.front() == 'V') shown.erase(0, 1);
  return UpdatePhase::available(std::move(shown), std::string(page));
}

rt::Task<std::expected<UpdatePhase, std::string>> check_now(std::shared_ptr<UpdateManager> manager) {
  const bool was_ready = manager->status().is_ready();
  // exchange returns the old value, so a second caller sees true and returns at once without
  // touching the flag.
  if (manager->check_in_progress.exchange(true)) co_return manager->status();
  // Built only after this call has set the flag, so only the check that owns the flag clears it.
  CheckFlagRelease release{manager};

  // A ready status is left in place during the check instead of being replaced by checking.
  if (!was_ready) manager->set_status(UpdatePhase::checking());

  const CheckConfig& config = manager->check_config();
  auto client = config.http ? config.http : tarvex_api::http_client();
  // This text stands when the endpoint list is empty.
  std::string last_error = "No update endpoints configured";
  std::optional<UpdatePhase> found;

  for (const std::string& url : config.endpoints) {
    auto request = std::make_shared<http::Request>();
    request->method = "GET";
    request->url = url;
    request->timeout = config.timeout;
    request->max_body_bytes = MAX_MANIFEST_BYTES;
    std::expected<http::Response, http::Error> reply = std::unexpected(http::Error{});
    // An exception from the blocking job becomes a Request error, so the loop moves on to the next
    // endpoint as for any failure.
    try {
      auto job = rt::run_blocking(manager->blocking_executor(), Perform{client, request});
      reply = co_await std::move(job);
    } catch (const std::exception& e) {
      reply = std::unexpected(http::Error{http::ErrorKind::Request, url, e.what()});
    }
    if (!reply) {
      last_error = fmt::format("Network error checking updates ({}): {}", url,
                               tarvex_api::failure_text(reply.error()));
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      last_error = fmt::format("Update check ({}) returned HTTP {}", url, http::status_text(reply->status));
      continue;
    }
    if (reply->body_error) {
      last_error = fmt::format("Failed reading update manifest from {}: {}", url, body_failure(*reply->body_error));
      continue;
    }
    auto phase = evaluate_manifest(reply->text(), config.running_version, config.download_page);
    if (!phase) {
      last_error = fmt::format("{}: {}", url, phase.error());
      continue;
    }
    // The first usable manifest wins, and later endpoints are not contacted; a bad manifest also
    // moves on.
    found = std::move(*phase);
    break;
  }

  if (found) {
    manager->set_status(*found);
    co_return *found;
  }

  bool pending = false;
  // Pending storage is only consulted when the status was ready before the check.
  if (was_ready) {
    auto job = manager->has_pending();
    pending = co_await std::move(job);
  }
  // A failed refresh does not hide a ready update: the status is recomputed by the install gate
  // from whether the game is running.
  if (pending) {
    TLOG_DEBUG("updater", "Update refresh check failed while pending update is ready: {}", last_error);
    auto probe = manager->probe_game_running();
    bool game = co_await std::move(probe);
    UpdatePhase gated = manager->evaluate_install_gate(game);
    manager->set_status(gated);
    co_return gated;
  }
  // Every endpoint failed, so the last endpoint's error is the one recorded and returned.
  manager->set_status(UpdatePhase::error(last_error));
  co_return std::unexpected(last_error);
}

rt::Task<void> update_check_once(std::shared_ptr<UpdateManager> manager) {
  auto job = check_now(std::move(manager));
  (void)co_await std::move(job);
}

// sleep_for yields false when stopped, which ends the loop. Each pause starts after a check
// finishes, and a failed check is only logged.
rt::Task<void> background_check_loop(std::shared_ptr<UpdateManager> manager, std::optional<rt::CancellationToken> stop) {
  auto clock = manager->clock();
  {
    auto first = clock->sleep_for(FIRST_BACKGROUND_CHECK_DELAY, stop);
    if (!co_await std::move(first)) co_return;
  }
  for (;;) {
    auto check = check_now(manager);
    auto result = co_await std::move(check);
    if (!result) TLOG_DEBUG("updater", "Background update check failed: {}", result.error());
    auto pause = clock->sleep_for(BACKGROUND_CHECK_INTERVAL_SECS, stop);
    if (!co_await std::move(pause)) co_return;
  }
}

void start_background_checks(std::shared_ptr<UpdateManager> manager, rt::PoolExecutor executor,
                             std::optional<rt::CancellationToken> stop) {
  rt::spawn(executor, background_check_loop(std::move(manager), std::move(stop)), "update-check-loop");
}

}  // namespace tarvex::updater
