#pragma once
// A small blocking HTTP client on libcurl over OpenSSL. Requests block the
// calling thread, so callers run them on the blocking pool. TLS certificate
// and host-name verification are always on and cannot be turned off.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared ASCII case-insensitively.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

struct MultipartPart {
  std::string name;
  // A file part has a file name and a content type; a text field has neither.
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  // The part's bytes, kept alive by `owner` (a large replay is not copied).
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

enum class Redirects : std::uint8_t { Any, SameOrigin };

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A plain body (sent with the Content-Type given in `headers`).
  std::optional<std::string> body;
  // A multipart/form-data body; when present `body` is ignored.
  std::optional<std::vector<MultipartPart>> multipart;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Stops reading a reply body that grows past this many bytes; the reply
  // then carries a body error marked `body_too_large`.
  std::optional<std::size_t> max_body_bytes;
  // Whether a redirect may lead anywhere over http or https (up to 10 of
  // them), or only to the request's own origin: scheme, host and port.
  Redirects redirects = Redirects::Any;
};

// What went wrong, in the client's own words: the kind's text, followed by
// " for url (URL)" when the failure concerns a known URL.
enum class ErrorKind : std::uint8_t { Builder, Request, Body, Decode, Redirect, Upgrade };

struct Error {
  ErrorKind kind = ErrorKind::Request;
  std::optional<std::string> url;
  // libcurl's own account, for debugging only; not part of the description.
  std::string detail;
  bool timed_out = false;
  // The body grew past the request's `max_body_bytes`.
  bool body_too_large = false;
  std::optional<std::size_t> body_limit = std::nullopt;
  // The redirect target that a same-origin request refused to follow.
  std::optional<std::string> refused_location = std::nullopt;

  std::string to_string() const;
};

std::string_view kind_text(ErrorKind kind);

struct Response {
  std::uint16_t status = 0;
  // The reply's headers in arrival order (of the final reply after redirects).
  Headers headers;
  std::string body;
  // Set when the status and headers arrived but the body did not come whole.
  std::optional<Error> body_error;
  std::string url;

  // The body read as text: decoded by the charset of the Content-Type (UTF-8
  // when none is named or it is unknown), invalid sequences replaced.
  // A body that could not be read whole counts as empty.
  std::string text() const;
};

struct Settings {
  std::string user_agent;
  std::chrono::milliseconds total_timeout{60'000};
  std::chrono::milliseconds connect_timeout{10'000};
  long max_idle_per_host = 4;
  // Trust anchors (PEM file) used in place of the system's; verification
  // itself stays on. Only tests set it.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  // Fails with a description when the TLS library or libcurl cannot start.
  static std::expected<std::shared_ptr<Client>, std::string> create(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply. An error means no reply
  // status arrived; a reply whose body broke off carries `body_error`.
  std::expected<Response, Error> perform(const Request& request) const;

  const Settings& settings() const { return settings_; }

 private:
  struct Shared;
  Client(Settings settings, std::unique_ptr<Shared> shared);
  Settings settings_;
  std::unique_ptr<Shared> shared_;
};

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(std::uint16_t status);
// The standard reason phrase, none for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// Decodes bytes by the charset of a Content-Type value (UTF-8 by default).
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// Scheme, host and port of a URL (default ports filled in, scheme and host
// in lower case); none for a URL that does not parse.
std::optional<std::string> origin_of(std::string_view url);

// True when the value could be sent as a header value: no control character
// other than tab (CR, LF and NUL would split or cut the header).
bool valid_header_value(std::string_view value);

}  // namespace tarvex::http
