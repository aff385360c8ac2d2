/*
 * Implements the process logger behind the TLOG macros. A lazily created Logger that is never
 * destroyed holds a console filter read from the environment and, after init_file, a
 * RotatingLogFile guarded by a mutex. The macros call enabled() first, which rejects cheaply
 * against the cached max_level once install() has run, and then log(), which escapes control
 * characters once and writes the same text to stderr and, when the file is enabled and its level
 * allows, to the file. install() also puts terminate_hook in front of the previous terminate
 * handler, and failure reports reach the file through write_panic_report, which waits for the file
 * lock only briefly.
 */
#include "logging.h"

#include "unicode.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::logging {

namespace fs = std::filesystem;

namespace {

// Wall-clock milliseconds since the Unix epoch, the value every stamped line carries.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_stamp(std::int64_t unix_ms) {
  // Integer division truncates toward zero, so a negative time has to borrow: -1 ms gives secs 0
  // and ms -1, corrected below to secs -1 and ms 999, which is 23:59:59.999 on the day before the
  // epoch.
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  int ms = static_cast<int>(unix_ms % 1000);
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string trim_lower_ascii(std::string_view s) { return unicode::ascii_lower(unicode::trim(s)); }

// Saturating add. Unsigned overflow wraps, so a result smaller than a marks it and UINT64_MAX is
// returned instead; a size comparison therefore cannot wrap back to a small value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

// Appends, and creates the file when it is absent; O_CLOEXEC keeps the descriptor out of child
// processes.
int open_append(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

// The console filter: TARVEX_CONSOLE_LOG holds comma-separated directives,
// "level" for every target or "target=level" for targets starting with
// "target" (the longest such prefix wins); default info. TARVEX_CONSOLE_COLOR
// = never|always chooses colour, otherwise colour only on a terminal.
struct Console {
  Level filter = Level::Info;  // for targets no directive names
  // Pairs of target prefix and level, kept in the order they were parsed; level_for scans every
  // one of them.
  std::vector<std::pair<std::string, Level>> directives;
  bool colour = false;

  // Read once, when the single Logger is built; changing the variables afterwards has no effect.
  Console() {
    if (const char* v = std::getenv("TARVEX_CONSOLE_LOG")) parse(v);
    // Any other value, or no value, falls back to whether stderr (fd 2) is a terminal.
    const char* c = std::getenv("TARVEX_CONSOLE_COLOR");
    if (c && std::strcmp(c, "always") == 0) colour = true;
    else if (c && std::strcmp(c, "never") == 0) colour = false;
    else colour = ::isatty(2) == 1;
  }

  // Splits on commas, trims each item and skips empty items. An item without '=' replaces the
  // default filter, so when there are several such items the last one wins. An unknown level word
  // becomes Info, as parse_level_word decides. Example:
  // "warn,tarvex_uploader_lib::mock_server=debug" sets the filter to Warn and adds one directive.
  void parse(std::string_view spec) {
    while (!spec.empty()) {
      auto comma = spec.find(',');
      std::string_view part = spec.substr(0, comma);
      spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
      std::string item = unicode::trim(part);
      if (item.empty()) continue;
      auto eq = item.find('=');
      if (eq == std::string::npos) filter = parse_level_word(item);
      else directives.emplace_back(unicode::trim(item.substr(0, eq)), parse_level_word(item.substr(eq + 1)));
    }
  }

  // The longest matching prefix wins. Because the test is >=, of two directives with prefixes of
  // the same length the later one wins. With the example above, target
  // "tarvex_uploader_lib::mock_server" gets Debug, while "tarvex_uploader_lib::logging" falls back
  // to Warn.
  Level level_for(std::string_view target) const {
    Level l = filter;
    std::size_t best = 0;
    for (const auto& [prefix, level] : directives) {
      if (prefix.size() >= best && target.substr(0, prefix.size()) == prefix) {
        best = prefix.size();
        l = level;
      }
    }
    return l;
  }

  // Levels grow more verbose as their number grows (Off 0 up to Trace 5), so the maximum is the
  // most verbose level any target could accept; it feeds Logger::max_level.
  Level most_verbose() const {
    Level l = filter;
    for (const auto& d : directives) l = std::max(l, d.second);
    return l;
  }

  // A message passes when its level number is at most the target's filter. Warn (2) passes an Info
  // (3) filter, Debug (4) does not, and an Off filter (0) rejects everything.
  bool accepts(Level l, std::string_view target) const {
    return static_cast<int>(l) <= static_cast<int>(level_for(target));
  }

  // The colour codes wrap only the padded level name. Each line goes to stderr in a single write
  // whose result is ignored, so a console failure never reaches the caller.
  void write(Level l, std::string_view target, std::string_view message) const {
    std::string line;
    const char* on = "";
    const char* off = "";
    if (colour) {
      off = "\x1b[0m";
      switch (l) {
        case Level::Error: on = "\x1b[31m"; break;
        case Level::Warn: on = "\x1b[33m"; break;
        case Level::Info: on = "\x1b[32m"; break;
        case Level::Debug: on = "\x1b[34m"; break;
        default: on = "\x1b[35m"; break;
      }
    }
    line = fmt::format("[{} {}{:<5}{} {}] {}\n", utc_stamp(now_ms()), on, level_name(l), off, target, message);
    (void)!::write(2, line.data(), line.size());
  }
};

// Shared state of the process logger. The atomics let enabled() and log() read the levels and the
// file switch without a lock; file_mutex guards only the file itself.
struct Logger {
  Console console;
  std::mutex file_mutex;
  std::optional<RotatingLogFile> file;
  // Filter of the log file, as a Level number. It is read from TARVEX_LOG_LEVEL at construction
  // and read again in init_file.
  std::atomic<std::uint8_t> file_level{static_cast<std::uint8_t>(Level::Info)};
  std::atomic<bool> file_enabled{false};
  std::atomic<bool> installed{false};
  // Cached upper bound of the console and file levels. enabled() relies on it only once installed
  // is true, because before install() it was never computed.
  std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Info)};

  Logger() { file_level = static_cast<std::uint8_t>(file_log_level_from_env()); }

  // Called by install() and, once installed, by init_file, so that a file level more verbose than
  // the console still passes the fast check in enabled().
  void refresh_max() {
    auto c = static_cast<std::uint8_t>(console.most_verbose());
    auto f = file_level.load();
    max_level = std::max(c, f);
  }
};

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

// Set by every public entry that touches the logger. report_panic does nothing until it is set, so
// a terminate before any logging writes no report.
std::atomic<bool> g_logger_created{false};

Logger& ensure_logger() {
  Logger& l = logger();
  g_logger_created = true;
  return l;
}

std::once_flag g_hook_once;
// The handler that was in place when install() ran; terminate_hook calls it after reporting.
std::terminate_handler g_previous_terminate = nullptr;

// Set by panic() just before std::terminate, so that the hook does not report the same failure a
// second time on that thread.
thread_local bool t_reported = false;

// std::terminate is this program's panic: report what is known about the
// failure, then let the previous handler run (it prints and aborts).
void terminate_hook() {
  if (!t_reported) {
    std::optional<std::string> message;
    // Rethrowing the current exception is the way to read its payload. Three text types are
    // recognised; any other payload leaves message empty and is reported as a payload that is not
    // text.
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s;
      } catch (...) {
      }
    }
    // An escaping exception carries no source location.
    report_panic(message ? std::optional<std::string_view>(*message) : std::nullopt, "<unknown>");
  }
  // abort follows in case the previous handler is absent or returns, so the hook itself never
  // returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// Off, and any value outside the listed cases, yields "OFF".
std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Level parse_level_word(std::string_view word) {
  std::string w = trim_lower_ascii(word);
  if (w == "off" || w == "none") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn" || w == "warning") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return Level::Info;
}

Level file_log_level_from_env() {
  const char* v = std::getenv("TARVEX_LOG_LEVEL");
  // Text that is not valid UTF-8 is treated like an unset variable and is never parsed.
  if (!v || !unicode::is_valid_utf8(v)) return Level::Info;
  return parse_level_word(v);
}

// The level name is left-aligned in five columns, so "INFO" and "WARN" gain a trailing space.
std::string format_line(std::int64_t unix_ms, Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{} {:<5} {}] {}\n", utc_stamp(unix_ms), level_name(level), target, message);
}

std::string format_panic_record(std::int64_t unix_ms, std::string_view thread, std::string_view location,
                                std::string_view message) {
  return fmt::format("[{} PANIC thread={} at {}] {}\n", utc_stamp(unix_ms), thread, location, message);
}

// Appends ".n" to the full path: "app.log" with n 2 gives "app.log.2".
fs::path rotated_log_name(const fs::path& path, std::uint64_t n) {
  return fs::path(path.string() + "." + std::to_string(n));
}

// ---------------------------------------------------------------------------
// RotatingLogFile
// ---------------------------------------------------------------------------

RotatingLogFile::RotatingLogFile(fs::path path, int fd, std::uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

// The moved-from object keeps a path but its fd_ becomes -1, so only one object closes the
// descriptor.
RotatingLogFile::RotatingLogFile(RotatingLogFile&& o) noexcept
    : max_bytes(o.max_bytes), keep(o.keep), path_(std::move(o.path_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
}

// Closes this object's own descriptor first and then takes the other's; moving an object onto
// itself does nothing.
RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    size_ = o.size_;
    max_bytes = o.max_bytes;
    keep = o.keep;
    o.fd_ = -1;
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The parent directories are created first. The recorded size is that of any content already in
// the file, so appending to an old file counts toward max_bytes; when fstat fails the size starts
// at 0.
std::optional<RotatingLogFile> RotatingLogFile::open(const fs::path& path, std::string* error) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      if (error) *error = ec.message();
      return std::nullopt;
    }
  }
  int fd = open_append(path);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return RotatingLogFile(path, fd, size);
}

// Shifts the numbered files up by one and starts an empty current file. With keep 3: ".3" is
// removed, ".2" becomes ".3", ".1" becomes ".2" and the current file becomes ".1". Filesystem
// errors while shifting are ignored. Only a failure to open the new file is reported, and it
// leaves fd_ at -1 for write() to retry.
bool RotatingLogFile::rotate(std::string* error) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::error_code ec;
  fs::remove(rotated_log_name(path_, keep), ec);
  for (std::uint64_t n = keep; n >= 2; --n) {
    auto older = rotated_log_name(path_, n - 1);
    if (fs::exists(older, ec)) {
      fs::remove(rotated_log_name(path_, n), ec);
      fs::rename(older, rotated_log_name(path_, n), ec);
    }
  }
  if (fs::exists(path_, ec)) {
    fs::remove(rotated_log_name(path_, 1), ec);
    fs::rename(path_, rotated_log_name(path_, 1), ec);
  }
  // O_TRUNC empties a file that could not be renamed away, so size_ 0 is correct in either case.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingLogFile::write(std::string_view line, std::string* error) {
  // A line is never split, and an empty file never rotates, so a line longer than max_bytes goes
  // whole into a fresh file. Example: with max_bytes 100 and size 90, a 20-byte line gives 110 >
  // 100, so the file rotates first.
  if (size_ != 0 && sat_add(size_, line.size()) > max_bytes) {
    if (!rotate(error)) return false;
  }
  // The descriptor is -1 after a failed rotation or on a moved-from file; reopening reads the size
  // from disk again.
  if (fd_ < 0) {
    int fd = open_append(path_);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    fd_ = fd;
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  std::size_t done = 0;
  // write may accept only part of the buffer. The loop continues from where it stopped and retries
  // a write interrupted by a signal.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ = sat_add(size_, line.size());
  return true;
}

// ---------------------------------------------------------------------------
// Process logger
// ---------------------------------------------------------------------------

void install() {
  // The compare-exchange lets only the first call compute max_level, and call_once installs the
  // hook once even when several threads call install().
  Logger& l = ensure_logger();
  bool expected = false;
  if (l.installed.compare_exchange_strong(expected, true)) l.refresh_max();
  std::call_once(g_hook_once, [] { g_previous_terminate = std::set_terminate(terminate_hook); });
}

void init_file(const fs::path& app_data_dir) {
  Logger& l = ensure_logger();
  // The file level is read from the environment again before the file is opened.
  l.file_level = static_cast<std::uint8_t>(file_log_level_from_env());
  fs::path path = app_data_dir / "logs" / "tarvex-uploader.log";
  std::string error;
  auto file = RotatingLogFile::open(path, &error);
  if (!file) {
    // The file is not enabled yet, so this warning reaches only the console.
    TLOG_WARN("logging", "Could not open log file {}: {}", path.string(), error);
    return;
  }
  {
    // The file is stored under the lock before file_enabled is set, so log() never sees the switch
    // on while the file is still empty.
    std::lock_guard lock(l.file_mutex);
    l.file = std::move(file);
  }
  l.file_enabled = true;
  if (l.installed) l.refresh_max();
}

void log_startup_banner(std::string_view version, bool dry_run, const std::optional<std::string>& origin_slug) {
  std::string exe = "<unknown>";
  std::error_code ec;
  // The executable path is read from /proc; if that fails, "<unknown>" stays.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) exe = p.string();
  TLOG_INFO("logging", "=== TARVEX Replay Uploader v{} starting | os={} arch={} | dry_run={} | origin={} | exe={} ===",
            version, "linux", "x86_64", dry_run ? "true" : "false", origin_slug ? *origin_slug : "production", exe);
}

// Before install() the fast check is skipped, because max_level still holds its initial Info.
// After that, a message passes when either the console or the file would take it.
bool enabled(Level level, std::string_view target) {
  Logger& l = ensure_logger();
  auto n = static_cast<std::uint8_t>(level);
  if (n > l.max_level.load(std::memory_order_relaxed) && l.installed) return false;
  if (l.console.accepts(level, target)) return true;
  return l.file_enabled.load(std::memory_order_relaxed) && n <= l.file_level.load(std::memory_order_relaxed);
}

namespace {

// Matches C0 controls below 0x20, DEL, and the C1 controls U+0080 to U+009F, which UTF-8 encodes
// as 0xC2 followed by 0x80 to 0x9F. next is 0 at the end of the text.
bool is_control(unsigned char c, unsigned char next) {
  return c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (!is_control(c, next)) {
      out.push_back(text[i]);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The second byte is written as part of the code point and then skipped, so it is not copied
      // a second time.
      case 0xC2: out += fmt::format("\\u{{{:04x}}}", next), ++i; break;
      default: out += fmt::format("\\x{:02x}", c); break;
    }
  }
  return out;
}

namespace {

// The message as it may be written: unchanged unless it holds a control
// character (checked first, as almost no message does).
std::string_view writable(std::string_view message, std::string& storage) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (is_control(static_cast<unsigned char>(message[i]), next)) {
      storage = escape_controls(message);
      return storage;
    }
  }
  return message;
}

}  // namespace

void log(Level level, std::string_view target, std::string_view raw_message) {
  Logger& l = ensure_logger();
  // Messages carry texts from outside (service replies, file names): a line
  // break in one would forge log lines and an escape sequence would drive
  // the terminal, so neither reaches the file or the console as it is.
  std::string storage;
  std::string_view message = writable(raw_message, storage);
  // The console and the file each apply their own filter to the same escaped text.
  if (l.console.accepts(level, target)) l.console.write(level, target, message);
  // This acquire load pairs with the store in init_file, which happens after the file was placed.
  if (!l.file_enabled.load(std::memory_order_acquire)) return;
  if (static_cast<std::uint8_t>(level) > l.file_level.load(std::memory_order_relaxed)) return;
  // The line is formatted before the lock is taken, so the locked region holds only the write; a
  // write error is ignored.
  std::string line = format_line(now_ms(), level, target, message);
  std::lock_guard lock(l.file_mutex);
  if (l.file) l.file->write(line);
}

void flush() {
  Logger& l = ensure_logger();
  if (!l.file_enabled) return;
  std::lock_guard lock(l.file_mutex);
}

void write_panic_report(std::string_view record) {
  Logger& l = ensure_logger();
  // A held lock is waited on for at most ten 1 ms sleeps. After that the report is dropped rather
  // than left to block termination.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (l.file_mutex.try_lock()) {
      if (l.file) l.file->write(record);
      l.file_mutex.unlock();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::gettid() == ::getpid()) return "main";
  char buf[64] = {0};
  // A failed lookup, or an empty name, counts as unnamed.
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == 0) return "<unnamed>";
  // Threads start with the process's name; only a thread that set its own
  // name counts as named.
  static const std::string process_name = [] {
    std::string name;
    if (FILE* f = std::fopen("/proc/self/comm", "r")) {
      char b[64] = {0};
      if (std::fgets(b, sizeof b, f)) name = b;
      std::fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }();
  if (process_name == buf) return "<unnamed>";
  return buf;
}

void report_panic(std::optional<std::string_view> message, std::string_view location) {
  // Nothing is written before the logger exists.
  if (!g_logger_created) return;
  // The message is escaped here, as log() does for ordinary messages, because the record goes
  // straight to the file.
  write_panic_report(format_panic_record(now_ms(), current_thread_name(), location,
                                         message ? escape_controls(*message) : "<non-string panic payload>"));
}

void panic(std::string_view message, std::source_location where) {
  // The report is written before t_reported is set and std::terminate runs, so the hook then sees
  // the flag and skips its own report.
  report_panic(message, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()));
  t_reported = true;
  std::terminate();
}

}  // namespace tarvex::logging
