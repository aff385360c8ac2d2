#pragma once
// One process-wide logger: a filtered console logger plus, once opened, a
// size-limited rotating log file under the application data directory.
// Never pass an install token or any other secret in a message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvex::logging {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::uint64_t LOG_MAX_BYTES = 5'242'880;
inline constexpr std::uint64_t LOG_KEEP = 3;

// Level filter of the log file from TARVEX_LOG_LEVEL (info when unset, not
// UTF-8, or an unknown word).
Level file_log_level_from_env();
// One TARVEX_LOG_LEVEL word, trimmed and compared without ASCII case: off or
// none, error, warn or warning, info, debug, trace; anything else is info.
Level parse_level_word(std::string_view word);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Registers the process logger and installs the panic hook once. Idempotent.
//
// The console logger takes its filter from TARVEX_CONSOLE_LOG: comma-separated
// directives, each a level word for every target or `target=level` for the
// targets starting with `target` (the longest match wins); default info.
// TARVEX_CONSOLE_COLOR=always|never chooses colour (default: when stderr is
// a terminal).
void install();
// Opens `<dir>/logs/tarvex-uploader.log`; a failure is logged to the console.
void init_file(const std::filesystem::path& app_data_dir);
void log_startup_banner(std::string_view version, bool dry_run, const std::optional<std::string>& origin_slug);

// The text with each control character (C0, DEL, C1) written as an escape
// ("\n", "\r", "\t", "\x1b", "\u{009b}"), so that it stays on one line and
// cannot drive a terminal. Every message is written so.
std::string escape_controls(std::string_view text);

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);
void flush();

// "[2024-05-01T09:15:02.347Z INFO  tarvex_uploader_lib::x] message\n"
std::string format_line(std::int64_t unix_ms, Level level, std::string_view target, std::string_view message);
std::string format_panic_record(std::int64_t unix_ms, std::string_view thread, std::string_view location,
                                std::string_view message);
// Writes a report line without waiting long for the file lock (ten 1 ms
// tries); no level applies, so reports reach the file even at level off.
void write_panic_report(std::string_view record);

// C++ has no panics; this program's counterpart is std::terminate, reached
// by an exception that escapes a thread or by an explicit `panic()`. The hook
// installed by install() reports the failure into the log file, then runs the
// terminate handler that was installed before it (which prints and aborts).
//
// Reports one failure: message (none: a payload that is not text), location
// "file:line:column" and the calling thread's name ("main" for the main
// thread, "<unnamed>" for a thread that was never named).
void report_panic(std::optional<std::string_view> message, std::string_view location);
// Reports the message at the caller's source location, then terminates.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// The name a report gives the calling thread.
std::string current_thread_name();

std::filesystem::path rotated_log_name(const std::filesystem::path& path, std::uint64_t n);

// The rotating file itself, exposed for tests.
class RotatingLogFile {
 public:
  static std::optional<RotatingLogFile> open(const std::filesystem::path& path, std::string* error = nullptr);
  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  ~RotatingLogFile();

  // Rotates when the line would take a non-empty file past max_bytes, then appends it.
  bool write(std::string_view line, std::string* error = nullptr);
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  std::uint64_t max_bytes = LOG_MAX_BYTES;
  std::uint64_t keep = LOG_KEEP;

 private:
  RotatingLogFile(std::filesystem::path path, int fd, std::uint64_t size);
  bool rotate(std::string* error);
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tarvex::logging

// Log with the module's target, e.g. TLOG_INFO("settings", "Launch on startup {}", word).
#define TARVEX_LOG(level, module, ...)                                                             \
  do {                                                                                            \
    if (::tarvex::logging::enabled(level, "tarvex_uploader_lib::" module))                         \
      ::tarvex::logging::log(level, "tarvex_uploader_lib::" module, ::fmt::format(__VA_ARGS__));  \
  } while (0)
#define TLOG_ERROR(module, ...) TARVEX_LOG(::tarvex::logging::Level::Error, module, __VA_ARGS__)
#define TLOG_WARN(module, ...) TARVEX_LOG(::tarvex::logging::Level::Warn, module, __VA_ARGS__)
#define TLOG_INFO(module, ...) TARVEX_LOG(::tarvex::logging::Level::Info, module, __VA_ARGS__)
#define TLOG_DEBUG(module, ...) TARVEX_LOG(::tarvex::logging::Level::Debug, module, __VA_ARGS__)
#define TLOG_TRACE(module, ...) TARVEX_LOG(::tarvex::logging::Level::Trace, module, __VA_ARGS__)
