/*
 * Sends HTTP requests through libcurl, turns each outcome into a Response or an Error, and decodes
 * reply bodies to UTF-8. Client::create runs libcurl's global setup once and builds a share
 * handle, so every perform call on that client reuses its connection, DNS and TLS-session caches.
 * perform builds one easy handle per request, and the on_body and on_header callbacks fill a
 * Transfer record as bytes arrive; on_header also checks each redirect for same-origin requests
 * and aborts the transfer on a cross-origin one. After the transfer, perform reads that record to
 * choose between a full response, a response whose body failed partway, and an error.
 * Response::text passes the stored bytes to decode_body, which takes the encoding from a
 * byte-order mark, then the Content-Type charset, then falls back to UTF-8.
 */
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "unicode.h"

namespace tarvex::http {

namespace {

// Byte-wise ASCII case-insensitive comparison. Strings of different lengths never match, and each
// byte is cast to unsigned char so std::tolower gets a valid argument for bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs from both ends, and also CR and LF from the end. So a raw header line
// "Name: v\r\n" comes back as "Name: v", and a bare "\r\n" comes back empty, which on_header reads
// as the end of a block.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Makes curl_global_init run once per process. Its result is kept in g_global_rc, so if it failed,
// every later Client::create returns that same failure.
std::once_flag g_global_once;
CURLcode g_global_rc = CURLE_OK;

// Per-transfer state that the libcurl callbacks write and perform reads after curl_easy_perform
// returns; it lives on perform's stack for the whole transfer.
struct Transfer {
  std::string body;
  // Upper bound on stored body bytes; nullopt means no limit.
  std::optional<std::size_t> max_body;
  bool too_large = false;
  // Set for a same-origin request: the origin redirects must stay on, and
  // the URL the current reply answers (a relative Location resolves on it).
  std::optional<std::string> origin;
  std::string current_url;
  // Absolute redirect target that on_header refused; perform turns it into a Redirect error.
  std::optional<std::string> refused_location;
  // Headers of the most recent header block only, because each status line clears them; after
  // redirects they belong to the last reply.
  Headers headers;
  long status = 0;
  // Set once a block with status 200 or above has ended, meaning a non-interim reply's headers are
  // complete.
  bool headers_done = false;
  // True from a status line until the blank line that ends that block.
  bool in_block = false;
};

// Appends each chunk of size*n bytes unless that would push the body past max_body. Example: with
// a limit of 1000 and 900 bytes stored, a chunk of 200 gives 1100 > 1000, so the chunk is dropped,
// too_large is set and the 900 bytes stay in body.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body && t->body.size() + size * n > *t->max_body) {
    // Returning short makes libcurl abandon the transfer.
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// The absolute URL a Location value names, resolved against `base`; the
// value itself when it does not resolve.
std::string resolve_location(const std::string& base, const std::string& location) {
  std::string out = location;
  CURLU* u = curl_url();
  // Setting the base first and then the Location value makes libcurl resolve a relative value
  // against the base, while an absolute value replaces it. If either step or the read-back fails,
  // out keeps the raw value.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// libcurl calls this once per header line, including status lines and the blank line that ends
// each block, for every interim reply and redirect hop.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim reply, a redirect, or the final reply.
    t->headers.clear();
    t->headers_done = false;
    t->in_block = true;
    auto sp = line.find(' ');
    // The status is the three characters after the first space, so "HTTP/1.1 302 Found" gives 302
    // and "HTTP/2 200" gives 200; a line with no space gives 0.
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * n;
  }
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    // Interim 1xx blocks end without setting headers_done, so only a reply of 200 or above (3xx
    // redirect replies included) counts as complete.
    if (t->in_block && t->status >= 200) t->headers_done = true;
    t->in_block = false;
    // Only same-origin requests check redirects here; 304 Not Modified is left out of the 3xx
    // range checked.
    if (t->origin && t->status >= 300 && t->status < 400 && t->status != 304) {
      if (auto location = header_value(t->headers, "location")) {
        // libcurl follows as soon as this block ends; a target on another
        // origin (another host or port, or http after https) stops it here.
        std::string target = resolve_location(t->current_url, *location);
        // origin_of gives nullopt for a target that does not parse, and that never equals the
        // origin already set, so such a target is refused too.
        if (origin_of(target) != t->origin) {
          t->refused_location = target;
          // Returning 0 makes libcurl stop the transfer with an error; perform then sees
          // refused_location and reports a Redirect error.
          return 0;
        }
        // Later relative Location values resolve against this hop, not against the first URL.
        t->current_url = std::move(target);
      }
    }
    return size * n;
  }
  // Lines without a colon are dropped. The value is trimmed of surrounding whitespace, and
  // duplicate names are kept in arrival order.
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos)
    t->headers.emplace_back(std::string(trimmed.substr(0, colon)), std::string(trim_ows(trimmed.substr(colon + 1))));
  return size * n;
}

// Maps the eight listed labels, in any letter case, to windows-1252 and returns any other label
// unchanged for ICU to interpret.
std::string_view normalised_charset(std::string_view label) {
  // Labels that the web platform reads as windows-1252.
  static constexpr std::array<std::string_view, 8> latin1{"iso-8859-1", "iso8859-1", "latin1",   "l1",
                                                          "us-ascii",   "ascii",     "cp1252",   "iso_8859-1"};
  for (auto l : latin1)
    if (iequals(label, l)) return "windows-1252";
  return label;
}

// Converts bytes in the named charset to UTF-8 by way of UTF-16. Returns nullopt when ICU cannot
// open a converter for the label or when either conversion fails.
std::optional<std::string> convert_with_icu(std::string_view bytes, const std::string& charset) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // First guess is two UTF-16 units per input byte plus slack. On overflow, ICU reports the needed
  // length in len, and the conversion is rerun into a buffer of len+1.
  std::u16string utf16(bytes.size() * 2 + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(conv, utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    utf16.assign(static_cast<std::size_t>(len) + 1, u'\0');
    err = U_ZERO_ERROR;
    len = ucnv_toUChars(conv, utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                        static_cast<int32_t>(bytes.size()), &err);
  }
  ucnv_close(conv);
  if (U_FAILURE(err)) return std::nullopt;
  // Three UTF-8 bytes per UTF-16 unit always suffice, since a surrogate pair is two units encoding
  // to four bytes. Unpaired surrogates become U+FFFD.
  std::string out(static_cast<std::size_t>(len) * 3 + 4, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, utf16.data(), len, 0xFFFD, nullptr,
                     &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

// Returns the first header whose name matches case-insensitively, so among duplicates the earliest
// value wins; nullopt when none matches.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The return after the switch covers values outside the listed enumerators.
std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder: return "builder error";
    case ErrorKind::Request: return "error sending request";
    case ErrorKind::Body: return "request or response body error";
    case ErrorKind::Decode: return "error decoding response body";
    case ErrorKind::Redirect: return "error following redirect";
    case ErrorKind::Upgrade: return "error upgrading connection";
  }
  return "error sending request";
}

// Example: a Redirect error with url U and refused_location L reads "error following redirect for
// url (U): refused redirect to another origin (L)". The size clause appears only when both
// body_too_large and body_limit are set.
std::string Error::to_string() const {
  std::string s(kind_text(kind));
  if (url) s += " for url (" + *url + ")";
  if (refused_location) s += ": refused redirect to another origin (" + *refused_location + ")";
  if (body_too_large && body_limit) s += ": the reply is larger than " + std::to_string(*body_limit) + " bytes";
  return s;
}

std::optional<std::string> origin_of(std::string_view url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string o = std::string(scheme) + "://" + host + ":" + port;
      std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out = std::move(o);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark names the encoding whatever the header says.
  if (bytes.starts_with("\xEF\xBB\xBF")) return unicode::to_valid_utf8(bytes.substr(3));
  // A UTF-16 mark fixes the charset and is stripped; the Content-Type header is then not
  // consulted.
  std::optional<std::string> charset;
  if (bytes.starts_with("\xFF\xFE")) charset = "UTF-16LE", bytes.remove_prefix(2);
  else if (bytes.starts_with("\xFE\xFF")) charset = "UTF-16BE", bytes.remove_prefix(2);
  // Walks the semicolon-separated parameters and takes the first charset. Example: text/html;
  // charset="ISO-8859-1" skips text/html (no '='), strips the quotes and maps the label to
  // windows-1252, which then goes to ICU.
  if (!charset && content_type) {
    std::string_view rest = *content_type;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view param = trim_ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = param.find('=');
      if (eq == std::string_view::npos || !iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
      std::string_view value = trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      charset = std::string(normalised_charset(value));
      break;
    }
  }
  if (!charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8")) return unicode::to_valid_utf8(bytes);
  // An unknown label or a failed conversion falls back to reading the bytes as UTF-8.
  if (auto converted = convert_with_icu(bytes, *charset)) return *converted;
  return unicode::to_valid_utf8(bytes);
}

// A response whose body failed partway gives an empty string, even though the partial bytes are
// still in body.
std::string Response::text() const {
  if (body_error) return {};
  return decode_body(body, header_value(headers, "content-type"));
}

// Rejects control bytes other than tab, and DEL; bytes 0x80 and above pass. perform applies this
// to header names and values, so a CR or LF cannot split one header into two lines.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Standard phrases for known codes; any other code, such as 299, gives nullopt.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

// The connection cache, DNS cache and TLS sessions shared by all requests,
// each guarded by its own mutex as libcurl's share interface requires.
struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed by that value. The callbacks ignore the access
  // kind, so shared and exclusive requests both take the mutex outright.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

Client::Client(Settings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

Client::~Client() = default;

// The steps run in order: global init, TLS backend check, share creation, then the lock callbacks
// and userdata before any data kind is shared. The userdata is the Shared object's heap address,
// which stays the same after the unique_ptr moves into the Client.
std::expected<std::shared_ptr<Client>, std::string> Client::create(Settings settings) {
  std::call_once(g_global_once, [] { g_global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_global_rc)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The check is a substring search in libcurl's reported TLS backend name; any other backend, or
  // none, is refused.
  if (!info || !info->ssl_version || std::strstr(info->ssl_version, "OpenSSL") == nullptr)
    return std::unexpected(std::string("libcurl is not built with OpenSSL"));
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(std::string("curl_share_init failed"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<Client>(new Client(std::move(settings), std::move(shared)));
}

namespace {

// Hands one multipart part to libcurl as it sends, from the caller's bytes.
struct PartReader {
  std::string_view bytes;
  std::size_t at = 0;

  // Copies up to size*count bytes from the current position. Returning 0 once everything has been
  // handed over tells libcurl the part is complete.
  static std::size_t read(char* out, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    std::size_t n = std::min(size * count, self->bytes.size() - self->at);
    std::memcpy(out, self->bytes.data() + self->at, n);
    self->at += n;
    return n;
  }
  // libcurl rewinds a part to send it again (after a redirect, say).
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    // Only absolute seeks within [0, size] succeed; an offset equal to the size is allowed and
    // leaves nothing more to read.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->bytes.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

}  // namespace

// Validates the URL and headers, sets up one easy handle, runs it synchronously and classifies the
// outcome. When validation fails, nothing is sent and no handle is created.
std::expected<Response, Error> Client::perform(const Request& request) const {
  // A URL that does not parse is refused before anything is sent.
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return std::unexpected(Error{ErrorKind::Builder, std::nullopt, curl_url_strerror(uc), false});
  }
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(value) || !valid_header_value(name) || name.empty() ||
        name.find(':') != std::string::npos)
      return std::unexpected(Error{ErrorKind::Builder, request.url, "invalid header", false});

  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(Error{ErrorKind::Builder, request.url, "curl_easy_init failed", false});
  Transfer t;
  t.max_body = request.max_body_bytes;
  // For other redirect modes origin stays empty, so on_header never checks Location, and libcurl
  // follows up to 10 redirects over http or https.
  if (request.redirects == Redirects::SameOrigin) {
    t.origin = origin_of(request.url);
    t.current_url = request.url;
  }
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, settings_.max_idle_per_host);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  // A per-request timeout replaces the client's total timeout; the connect timeout always comes
  // from settings.
  auto total = request.timeout.value_or(settings_.total_timeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // libcurl would otherwise wait for "100 Continue" before large bodies, and
  // label a plain POST as a form when the request names no content type.
  header_list = curl_slist_append(header_list, "Expect:");
  if (!request.multipart && !header_value(request.headers, "content-type"))
    header_list = curl_slist_append(header_list, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  // curl_mime_data would copy each part (a whole replay) before sending;
  // instead libcurl reads the parts from the request, which outlives the
  // transfer.
  std::vector<PartReader> readers;
  if (request.multipart) {
    mime = curl_mime_init(easy);
    // reserve keeps the vector from reallocating, so each &reader given to libcurl stays valid
    // while the parts are added and sent.
    readers.reserve(request.multipart->size());
    for (const auto& part : *request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, part.name.c_str());
      PartReader& reader = readers.emplace_back(PartReader{part.bytes, 0});
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.bytes.size()), &PartReader::read, &PartReader::seek, nullptr,
                        &reader);
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    // A multipart body sent with another method, such as PUT, keeps the MIME body but uses that
    // method name.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // libcurl reads the body from the request itself while it sends.
    static const char kEmpty[] = "";
    // A POST without a body still passes a non-null pointer with size 0, so an empty body is sent.
    const char* data = request.body ? request.body->data() : kEmpty;
    std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Other methods, such as PUT or DELETE, send a body only when the request has one.
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
  }

  CURLcode rc = curl_easy_perform(easy);
  char* effective = nullptr;
  // The effective URL, after any redirects, is copied into url before curl_easy_cleanup, because
  // the string belongs to the handle.
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = effective ? effective : request.url;

  curl_easy_cleanup(easy);
  if (mime) curl_mime_free(mime);
  curl_slist_free_all(header_list);

  // libcurl's own message in errbuf is more specific, so it is used when present; otherwise the
  // generic text for rc is used.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  // A refused redirect comes first: the error carries the original request URL and the refused
  // target.
  if (rc != CURLE_OK && t.refused_location) {
    Error e{ErrorKind::Redirect, request.url, detail, false};
    e.refused_location = std::move(t.refused_location);
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    // Complete headers with a non-redirect status mean the reply arrived and only its body failed
    // (timeout, size limit, dropped connection), so a Response with body_error is returned. A 3xx
    // with a Location whose follow failed becomes an error instead.
    bool pending_redirect = t.status >= 300 && t.status < 400 && header_value(t.headers, "location").has_value();
    if (t.headers_done && !pending_redirect && rc != CURLE_TOO_MANY_REDIRECTS) {
      Response r;
      r.status = static_cast<std::uint16_t>(t.status);
      r.headers = std::move(t.headers);
      r.body = std::move(t.body);
      r.body_error = Error{ErrorKind::Body, url, detail, timed_out, t.too_large};
      if (t.too_large) r.body_error->body_limit = t.max_body;
      r.url = url;
      return r;
    }
    // The remaining failures map to Redirect for too many hops, Builder for a malformed URL or a
    // scheme outside http and https, and Request for everything else.
    ErrorKind kind = ErrorKind::Request;
    if (rc == CURLE_TOO_MANY_REDIRECTS) kind = ErrorKind::Redirect;
    else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::Builder;
    return std::unexpected(Error{kind, url, detail, timed_out});
  }
  Response r;
  r.status = static_cast<std::uint16_t>(t.status);
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  r.url = url;
  return r;
}

}  // namespace tarvex::http
