/*
 * Gathers the shell's platform helpers for Linux: a once-only reply channel for commands, process
 * re-exec, XDG and temp data directories, and checks and conversions for URLs, file filters,
 * notification text and dropped file URI lists. Reply shares one State between its copies, so the
 * first resolve or reject wins and a Reply whose last copy dies unanswered still answers with an
 * error. The helpers are free functions with no shared state apart from the cached program path.
 */
#include "platform/shell.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarvex::platform {

namespace fs = std::filesystem;

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void send(std::expected<std::string, std::string> outcome) {
    bool expected = false;
    // The compare-exchange lets only the first caller through, across threads; later answers are
    // dropped silently, and an empty sink swallows the first one.
    if (!answered.compare_exchange_strong(expected, true)) return;
    if (sink) sink(std::move(outcome));
  }
  ~State() {
    // Runs when the last Reply copy goes, so a handler that never answers still delivers an error
    // through the sink rather than nothing.
    if (!answered.load()) send(std::unexpected(std::string(UNANSWERED_COMMAND_TEXT)));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(const json::Value& result) const { state_->send(json::write(result)); }

void Reply::reject(std::string message) const { state_->send(std::unexpected(std::move(message))); }

bool Reply::answered() const { return state_->answered.load(); }

void Shell::restart_app(std::function<void(std::string)> failed) {
  if (failed) failed("Restarting is not supported by this shell");
}

std::expected<fs::path, std::string> running_program_path() {
  // Read once from /proc/self/exe on first call; a failure is cached too, so later calls return
  // the same error without retrying.
  static const std::expected<fs::path, std::string> path = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("Cannot find the running program: {}", ec.message()));
    return p;
  }();
  return path;
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0)
    return fmt::format("Cannot start {}: {}", program.string(), std::strerror(errno));
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // args become argv as given, so args[0] is the name the new program sees; with no args the
  // program path stands in as argv[0], and the nullptr ends the array.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  // Best effort: a kernel without close_range keeps the old behaviour.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so reaching here always means the exec failed and errno says
  // why.
  return fmt::format("Cannot start {}: {}", program.string(), std::strerror(errno));
}

std::string unknown_command_text(std::string_view command) { return fmt::format("Command {} not found", command); }

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

static std::optional<fs::path> home_dir() {
  // HOME wins when set and non-empty; otherwise the passwd entry for the effective user is used.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> user_app_data_dir(std::string_view identifier) {
  // XDG_DATA_HOME counts only when absolute, since a relative value would resolve against the
  // working directory; otherwise the default is ~/.local/share/<identifier>.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / identifier;
  auto home = home_dir();
  if (!home || !home->is_absolute()) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

fs::path system_temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return fs::path(t);
  return fs::path("/tmp");
}

std::expected<fs::path, std::string> private_temp_app_dir(const fs::path& tmp_root) {
  // One folder per user: a fixed shared name would let another user of the
  // machine pre-create it and read or plant our ledger, token and logs.
  fs::path dir = tmp_root / fmt::format("tarvex-uploader-{}", static_cast<unsigned long>(geteuid()));
  // EEXIST is accepted because the folder may remain from an earlier run; whether it is really
  // ours is settled by the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("could not create {}: {}", dir.string(), std::strerror(errno)));
  // Check what is there now without following a link, then hold it open so
  // the checks and the chmod apply to the same directory.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ELOOP means the name is a symbolic link, refused by O_NOFOLLOW; ENOTDIR means something
    // other than a directory sits there.
    if (err == ELOOP || err == ENOTDIR)
      return std::unexpected(fmt::format("{} is not a directory of this user; refusing to use it", dir.string()));
    return std::unexpected(fmt::format("could not open {}: {}", dir.string(), std::strerror(err)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return std::unexpected(fmt::format("{} belongs to another user; refusing to use it", dir.string()));
  }
  // Only a mode other than exactly 0700 is changed; 0755, for example, is narrowed to 0700 through
  // the held fd.
  if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(fmt::format("could not make {} private: {}", dir.string(), std::strerror(err)));
  }
  close(fd);
  return dir;
}

std::expected<fs::path, std::string> resolve_app_data_dir_or_fallback(const Shell& shell) {
  if (auto dir = shell.app_data_dir()) return *dir;
  return private_temp_app_dir(system_temp_dir());
}

bool is_app_url(std::string_view uri) {
  std::string_view origin = ORIGIN;
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  // "tarvex://localhost.evil/" or "tarvex://localhost:1/" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  // Suffixes are matched case-sensitively, so "logo.PNG" falls through to
  // application/octet-stream.
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

bool is_web_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  // A host must follow, and nothing that a handler could read as a second
  // argument or line.
  if (rest.empty() || rest.front() == '/') return false;
  // Checks the whole URL, scheme included, rejecting control characters, DEL and spaces anywhere.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}

std::vector<std::string> file_filter_patterns(std::span<const std::string> extensions) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& ext : extensions) {
    if (ext.empty()) continue;
    std::string lower = ext;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Both the original and the lowercased spelling are added, without duplicates: "JPG" gives
    // "*.JPG" and "*.jpg", while "jpg" gives only "*.jpg".
    add("*." + ext);
    add("*." + lower);
  }
  return out;
}

std::string notification_body(std::string_view body, bool server_has_body_markup) {
  // Without markup support the text is shown literally, so escaping would show the entities
  // themselves; with it, the five XML special characters are escaped.
  if (!server_has_body_markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<fs::path> paths_from_uri_list(std::string_view text) {
  std::vector<fs::path> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("file://")) continue;
    std::string_view rest = line.substr(7);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with("/")) continue;  // another machine's file
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      // A % needs two hex digits after it; "%2" at the end or "%zz" leaves ok false and the whole
      // line is skipped, while "%20" adds a space.
      int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
      int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A decoded NUL would cut the path short somewhere else.
    if (ok && path.find('\0') == std::string::npos) out.emplace_back(path);
  }
  return out;
}

}  // namespace tarvex::platform
