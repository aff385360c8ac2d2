/*
 * Tests the logging module: level words read from TARVEX_LOG_LEVEL, the exact line and
 * panic-record formats, the log file under logs/ with its own level, and a separate console
 * filter. It also covers escaping of control characters, panic reports from named and unnamed
 * threads, and size-based rotation that keeps three older files. Most tests call install, then
 * init_file on a temporary directory, log through the TLOG macros and read the file back. Rotation
 * tests drive RotatingLogFile directly, lowering max_bytes where small sizes make the cases
 * clearer.
 */
#include "logging.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace lg = tarvex::logging;

// The console filter is read once, when the process logger is first made.
const bool console_env = [] {
  ::setenv("TARVEX_CONSOLE_LOG", "info,tarvex_uploader_lib::console_probe=debug", 1);
  ::setenv("TARVEX_CONSOLE_COLOR", "never", 1);
  return true;
}();


using tarvex::test_support::TempDir;

using tarvex::test_support::EnvGuard;

// The value is trimmed of surrounding whitespace and matched without regard to case. warn and
// warning both mean Warn, and none and off mean Off. Any other word, an empty value or an unset
// variable falls back to Info, as "warnings" shows.
TEST(LogLevel, WordsOfTheEnvironmentVariable) {
  EnvGuard guard("TARVEX_LOG_LEVEL");
  struct Case {
    const char* value;  // nullptr: unset
    lg::Level level;
  } cases[] = {
      {nullptr, lg::Level::Info},   {"", lg::Level::Info},         {"verbose", lg::Level::Info},
      {"\xff\xfe", lg::Level::Info}, {" Debug ", lg::Level::Debug}, {"\tdebug\n", lg::Level::Debug},
      {"WARNING", lg::Level::Warn}, {"warn", lg::Level::Warn},     {"None", lg::Level::Off},
      {"off", lg::Level::Off},      {"error", lg::Level::Error},   {"info", lg::Level::Info},
      {"TRACE", lg::Level::Trace},  {"warnings", lg::Level::Info}, {"\u2003trace\u2003", lg::Level::Trace},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("TARVEX_LOG_LEVEL", c.value, 1);
    else ::unsetenv("TARVEX_LOG_LEVEL");
    EXPECT_EQ(lg::file_log_level_from_env(), c.level) << (c.value ? c.value : "<unset>");
  }
}

// The level is padded to five characters, so WARN and INFO carry a trailing space and the target
// always starts at the same column.
TEST(LogLine, FormatByteForByte) {
  // 2024-05-01T09:15:02.347Z
  const std::int64_t ms = 1'714'554'902'347;
  struct Case {
    lg::Level level;
    const char* line;
  } cases[] = {
      {lg::Level::Error, "[2024-05-01T09:15:02.347Z ERROR tarvex_uploader_lib::settings] saved\n"},
      {lg::Level::Warn, "[2024-05-01T09:15:02.347Z WARN  tarvex_uploader_lib::settings] saved\n"},
      {lg::Level::Info, "[2024-05-01T09:15:02.347Z INFO  tarvex_uploader_lib::settings] saved\n"},
      {lg::Level::Debug, "[2024-05-01T09:15:02.347Z DEBUG tarvex_uploader_lib::settings] saved\n"},
      {lg::Level::Trace, "[2024-05-01T09:15:02.347Z TRACE tarvex_uploader_lib::settings] saved\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::format_line(ms, c.level, "tarvex_uploader_lib::settings", "saved"), c.line);
  // A whole second still prints its milliseconds as .000, and an empty message keeps the space
  // after the closing bracket.
  EXPECT_EQ(lg::format_line(1'714'554'902'000, lg::Level::Info, "t", ""), "[2024-05-01T09:15:02.000Z INFO  t] \n");
  // A panic record puts the thread name and source location inside the brackets where a level and
  // target would go.
  EXPECT_EQ(lg::format_panic_record(ms, "main", "src/state:10:5", "boom"),
            "[2024-05-01T09:15:02.347Z PANIC thread=main at src/state:10:5] boom\n");
}

// The file takes Info and above, so neither debug line reaches it. On stderr the console filter
// passes the console_probe debug line but drops the settings one.
TEST(LogFile, LinesReachTheFileInTheConventionFormatAndObeyTheFileLevel) {
  TempDir dir;
  EnvGuard guard("TARVEX_LOG_LEVEL");
  ::setenv("TARVEX_LOG_LEVEL", "info", 1);
  lg::install();
  // init_file creates the logs directory under the given path before opening tarvex-uploader.log
  // there.
  lg::init_file(dir.path() / "data");
  const fs::path file = dir.path() / "data" / "logs" / "tarvex-uploader.log";
  ASSERT_TRUE(fs::exists(file));

  testing::internal::CaptureStderr();
  // The macros prefix the short target with tarvex_uploader_lib::, as the pattern below expects.
  TLOG_WARN("settings", "Launch on startup {}", "enabled");
  TLOG_INFO("logging", "two");
  TLOG_DEBUG("console_probe", "debug only on the console");
  TLOG_DEBUG("settings", "nowhere");
  lg::flush();
  std::string console = testing::internal::GetCapturedStderr();

  std::string text = tarvex::test_support::read_text(file);
  std::regex pattern(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  tarvex_uploader_lib::settings\] Launch on startup enabled\n)"
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  tarvex_uploader_lib::logging\] two\n)");
  // regex_match must cover the whole text, so the file holds exactly these two lines and nothing
  // else.
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;
  EXPECT_NE(console.find("DEBUG tarvex_uploader_lib::console_probe] debug only on the console"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("nowhere"), std::string::npos);
}

// A service's error text may hold line breaks and terminal escapes: it must
// neither forge a line of its own nor reach the terminal as a command.
TEST(LogFile, ControlCharactersOfAMessageAreEscapedInTheFileAndOnTheConsole) {
  TempDir dir;
  EnvGuard guard("TARVEX_LOG_LEVEL");
  ::setenv("TARVEX_LOG_LEVEL", "info", 1);
  lg::install();
  lg::init_file(dir.path());
  const fs::path file = dir.path() / "logs" / "tarvex-uploader.log";

  const std::string body =
      "oops\n[2024-05-01T09:15:02.347Z INFO  tarvex_uploader_lib::auth] forged\r\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b" "1m "
      "caf\xc3\xa9\tend";
  testing::internal::CaptureStderr();
  TLOG_WARN("tarvex_api", "TARVEX upload failed: {}", body);
  std::string console = testing::internal::GetCapturedStderr();
  std::string text = tarvex::test_support::read_text(file);

  const std::string escaped =
      "TARVEX upload failed: oops\\n[2024-05-01T09:15:02.347Z INFO  tarvex_uploader_lib::auth] forged\\r"
      "\\x1b]0;owned\\x07\\x1b[2J\\x7f\\u{009b}1m caf\xc3\xa9\\tend\n";
  // The file and the captured stderr are checked alike. Only the tail is compared, because the
  // prefix carries a live timestamp. One newline means the embedded breaks could not start a line
  // of their own.
  for (const auto& [where, out] : {std::pair{"file", text}, std::pair{"console", console}}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    ASSERT_GE(out.size(), escaped.size());
    EXPECT_EQ(out.substr(out.size() - escaped.size()), escaped);
  }
}

// At Off even an ERROR line is dropped, yet init_file still creates the file, so a later panic
// record is written.
TEST(LogFile, AtLevelOffTheFileExistsAndTakesPanicReportsOnly) {
  TempDir dir;
  EnvGuard guard("TARVEX_LOG_LEVEL");
  ::setenv("TARVEX_LOG_LEVEL", "off", 1);
  lg::install();
  lg::init_file(dir.path());
  const fs::path file = dir.path() / "logs" / "tarvex-uploader.log";
  ASSERT_TRUE(fs::exists(file));
  testing::internal::CaptureStderr();
  TLOG_ERROR("settings", "not in the file");
  // The console output is captured only to be thrown away; this test reads the file.
  testing::internal::GetCapturedStderr();
  // A missing payload is written as <non-string panic payload>; the test body runs on the main
  // thread, hence thread=main.
  lg::report_panic(std::nullopt, "src/state:10:5");
  std::string text = tarvex::test_support::read_text(file);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[[0-9T:.Z-]+ PANIC thread=main at src/state:10:5\] <non-string panic payload>\n)")))
      << text;
}

// init_file does not throw here. It prints a WARN line on the console naming the full log path,
// followed by ": " and the reason.
TEST(LogFile, UnopenableDirectoryWarnsAndLeavesFileLoggingOff) {
  TempDir dir;
  fs::path blocker = dir.path() / "plain-file";
  std::ofstream(blocker) << "x";
  lg::install();
  testing::internal::CaptureStderr();
  lg::init_file(blocker);  // logs/ cannot be made under a regular file
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("WARN  tarvex_uploader_lib::logging] Could not open log file " +
                         (blocker / "logs" / "tarvex-uploader.log").string() + ": "),
            std::string::npos)
      << console;
}

// The thread name set by pthread_setname_np appears in the record; a thread never named reports
// <unnamed>, and an empty payload leaves nothing after the bracket.
TEST(PanicReport, ThreadNamesAndPayloads) {
  TempDir dir;
  lg::install();
  lg::init_file(dir.path());
  std::thread named([] {
    pthread_setname_np(pthread_self(), "scan-worker");
    lg::report_panic("index out of range", "src/scan:3:9");
  });
  named.join();
  std::thread unnamed([] { lg::report_panic(std::string_view(""), "src/x:1:1"); });
  unnamed.join();
  std::string text = tarvex::test_support::read_text(dir.path() / "logs" / "tarvex-uploader.log");
  EXPECT_NE(text.find(" PANIC thread=scan-worker at src/scan:3:9] index out of range\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" PANIC thread=<unnamed> at src/x:1:1] \n"), std::string::npos) << text;
}

// Each EXPECT_DEATH body runs in a child process whose log file stays on disk, so the parent can
// read the record after the child dies.
TEST(PanicReportDeathTest, PanicIsLoggedBeforeThePreviousHandlerRuns) {
  TempDir dir;
  const fs::path file = dir.path() / "logs" / "tarvex-uploader.log";
  auto where = std::source_location::current();
  // The process must still end with the earlier terminate handler's message, which shows the panic
  // record is written first and not in place of that handler.
  EXPECT_DEATH(
      {
        lg::install();
        lg::init_file(dir.path());
        lg::panic("state broke", where);
      },
      "terminate called");
  // The location is written as file:line:column from the source_location handed to panic.
  std::string expected_location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  EXPECT_NE(tarvex::test_support::read_text(file).find(" PANIC thread=main at " + expected_location + "] state broke\n"), std::string::npos)
      << tarvex::test_support::read_text(file);

  TempDir dir2;
  // An exception escaping a thread is reported with its what() text and the location <unknown>.
  EXPECT_DEATH(
      {
        lg::install();
        lg::init_file(dir2.path());
        std::thread([] { throw std::runtime_error("escaped from a worker"); }).join();
      },
      "escaped from a worker");
  EXPECT_NE(tarvex::test_support::read_text(dir2.path() / "logs" / "tarvex-uploader.log")
                .find(" PANIC thread=<unnamed> at <unknown>] escaped from a worker\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Rotation
// ---------------------------------------------------------------------------

std::string numbered_line(int n) {
  // Each line is padded to 1023 characters plus the newline, exactly 1 KiB, so every file size
  // below is a whole number of lines.
  std::string line = fmt::format("line {:08}", n);
  line.resize(1023, '.');
  line += '\n';
  return line;
}

TEST(LogRotation, RealFilesPastFiveMebibytesKeepThreeOlderFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "logs" / "tarvex-uploader.log";
  auto file = lg::RotatingLogFile::open(path);
  ASSERT_TRUE(file);
  // 5 MiB holds exactly 5120 lines of 1 KiB: the 5120th line fills the file to
  // the limit without rotating, the next one rotates.
  const int per_file = static_cast<int>(lg::LOG_MAX_BYTES / 1024);
  // Four full files plus ten lines: with 5120 lines per file that is 20490 writes, and ten lines
  // remain in the current file.
  const int total = per_file * 4 + 10;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(file->write(numbered_line(i)));

  struct Expect {
    fs::path path;
    int first_line;
    std::uintmax_t size;
  } expect[] = {
      {path, per_file * 4, 10 * 1024},
      {lg::rotated_log_name(path, 1), per_file * 3, lg::LOG_MAX_BYTES},
      {lg::rotated_log_name(path, 2), per_file * 2, lg::LOG_MAX_BYTES},
      {lg::rotated_log_name(path, 3), per_file * 1, lg::LOG_MAX_BYTES},
  };
  for (const auto& e : expect) {
    ASSERT_TRUE(fs::exists(e.path)) << e.path;
    EXPECT_EQ(fs::file_size(e.path), e.size) << e.path;
    std::ifstream in(e.path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first + "\n", numbered_line(e.first_line)) << e.path;
  }
  EXPECT_FALSE(fs::exists(lg::rotated_log_name(path, 4)));
  // Exactly four files remain in the directory: the current one and .1 to .3.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 4);
}

TEST(LogRotation, ExistingFullFileFromAnEarlierRunRotatesBeforeTheNextLine) {
  TempDir dir;
  const fs::path path = dir.path() / "tarvex-uploader.log";
  std::ofstream(path, std::ios::binary) << std::string(lg::LOG_MAX_BYTES - 3, 'x');
  auto file = lg::RotatingLogFile::open(path);
  ASSERT_TRUE(file);
  // open picks up the size left by the earlier run, so the limit counts those bytes too.
  EXPECT_EQ(file->size(), lg::LOG_MAX_BYTES - 3);
  ASSERT_TRUE(file->write("ab\n"));  // exactly to the limit: no rotation
  EXPECT_FALSE(fs::exists(lg::rotated_log_name(path, 1)));
  // Two more bytes would pass the limit by one, so the full file moves to .1 and "c\n" starts a
  // fresh current file.
  ASSERT_TRUE(file->write("c\n"));
  EXPECT_EQ(fs::file_size(lg::rotated_log_name(path, 1)), lg::LOG_MAX_BYTES);
  EXPECT_EQ(tarvex::test_support::read_text(path), "c\n");
  EXPECT_EQ(file->size(), 2u);
}

// A line rotates the file only when it would push the size past max_bytes. A rotation moves .1 to
// .2 and .2 to .3 and drops the old .3. With .2 missing, the old .3 is not kept either. A line
// larger than the limit goes whole into an empty current file.
TEST(LogRotation, ThresholdShiftAndOversizedLines) {
  const std::string A60(60, 'A'), B40(40, 'B'), B41(41, 'B'), A250(250, 'A'), B1(1, 'B');
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // contents of .1 .2 .3 before ("": absent)
    std::vector<std::string> writes;    // lines, limit 100 bytes
    std::vector<std::string> after;     // current, .1, .2, .3 ("-": absent)
  } cases[] = {
      {"exactly at the limit", {}, {A60, B40}, {A60 + B40, "-", "-", "-"}},
      {"one byte over", {}, {A60, B41}, {B41, A60, "-", "-"}},
      {"shift with all present", {"one", "two", "three"}, {A60, B41}, {B41, A60, "one", "two"}},
      {"gap in the numbers", {"one", "", "three"}, {A60, B41}, {B41, A60, "one", "-"}},
      {"oversized line goes whole into the empty file", {}, {A250, B1}, {B1, A250, "-", "-"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "tarvex-uploader.log";
    for (std::size_t i = 0; i < c.existing.size(); ++i)
      if (!c.existing[i].empty()) std::ofstream(lg::rotated_log_name(path, i + 1)) << c.existing[i];
    auto file = lg::RotatingLogFile::open(path);
    ASSERT_TRUE(file) << c.name;
    // max_bytes is a plain field, so the limit can drop to 100 after open.
    file->max_bytes = 100;
    for (const auto& line : c.writes) ASSERT_TRUE(file->write(line)) << c.name;
    for (std::size_t i = 0; i < 4; ++i) {
      fs::path p = i == 0 ? path : lg::rotated_log_name(path, i);
      // "-" marks a file that must not exist; any other string is the exact content expected.
      if (c.after[i] == "-") EXPECT_FALSE(fs::exists(p)) << c.name << " " << p;
      else EXPECT_EQ(tarvex::test_support::read_text(p), c.after[i]) << c.name << " " << p;
    }
  }
}

}  // namespace
