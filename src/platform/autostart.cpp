/*
 * Keeps a per-user XDG autostart entry: a `.desktop` file under the user's configuration folder
 * whose Exec line starts a given executable with given arguments. The folder comes from the
 * override given at construction, or else from xdg_config_home(). entry_path() joins that folder
 * with `autostart/<entry_name>.desktop`; when it returns an empty path, is_enabled(), enable() and
 * disable() each fail with the same message. enable() writes entry_text() to a `.tmp` sibling and
 * renames it over the entry, so the entry is never seen half written. disable() removes the file
 * and treats one that is already missing as done.
 */
#include "platform/autostart.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tarvex::platform {

namespace fs = std::filesystem;

// Tries three sources in order and stops at the first usable one: an absolute XDG_CONFIG_HOME,
// then `$HOME/.config`, then the home folder recorded in the password database for the real user
// ID. An empty value is skipped just like an unset one.
std::optional<fs::path> xdg_config_home() {
  // The base-directory rules ignore a relative value.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / ".config";
  // Reached only when no source gives a non-empty home; entry_path() then returns an empty path.
  return std::nullopt;
}

// Works in two passes because the escapes nest: an Exec value is first unescaped as a string value
// and then split like a command line. Example: the argument my "x" contains a space, so pass one
// gives "my \"x\"", and pass two doubles each backslash, giving "my \\"x\\"". An empty argument
// becomes "", so it still counts as one argument.
std::string desktop_exec_quote(std::string_view arg) {
  // First the quoting rule of Exec arguments (only where a reserved
  // character makes it necessary)...
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string quoted = needs_quotes ? "\"" : "";
  for (char c : arg) {
    // All four characters are in `reserved`, so they only ever occur in an argument that is
    // quoted.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // %% is a literal percent, not a field code
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // ...then the escapes every string value of a desktop entry takes.
  std::string out;
  // Pass two doubles every backslash, including those pass one added. It also escapes newline, tab
  // and carriage return so the value stays on one line of the file.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

XdgAutostart::XdgAutostart(std::string entry_name, std::string display_name, fs::path executable,
                           std::vector<std::string> args, std::optional<fs::path> config_home)
    : entry_name_(std::move(entry_name)),
      display_name_(std::move(display_name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      config_home_(std::move(config_home)) {}

// Reads the running binary's path from /proc/self/exe. If that link cannot be read, the path is
// left empty, and enable() then refuses with its own message instead of writing an Exec line with
// no program.
XdgAutostart XdgAutostart::for_this_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return XdgAutostart("tarvex-replay-uploader", "TARVEX Replay Uploader", ec ? fs::path() : exe, {"--autostart"});
}

fs::path XdgAutostart::entry_path() const {
  // An override given to the constructor wins. Otherwise the environment is read again on every
  // call, so a changed HOME is seen by the next call.
  auto home = config_home_ ? config_home_ : xdg_config_home();
  if (!home) return {};
  return *home / "autostart" / (entry_name_ + ".desktop");
}

// Exec is the quoted executable followed by each quoted argument, separated by spaces. Line breaks
// in the display name become spaces because Name and Comment are written unescaped, and a newline
// would end the value early.
std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_quote(executable_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  std::string name = display_name_;
  for (auto& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Comment=Start " + name + " at login\n"
         "Exec=" + exec + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// A missing file means disabled rather than an error; any other status failure is reported
// together with the path. Something that exists but is not a regular file, such as a folder, also
// counts as disabled.
std::expected<bool, std::string> XdgAutostart::is_enabled() const {
  fs::path p = entry_path();
  if (p.empty()) return std::unexpected(std::string("cannot find the user's configuration folder"));
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(p.string() + ": " + ec.message());
  return fs::is_regular_file(st);
}

std::expected<void, std::string> XdgAutostart::enable() {
  fs::path p = entry_path();
  if (p.empty()) return std::unexpected(std::string("cannot find the user's configuration folder"));
  if (executable_.empty()) return std::unexpected(std::string("cannot determine the program's path"));
  std::error_code ec;
  // Creates the autostart folder and any missing parents; folders that already exist are not an
  // error.
  fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + p.parent_path().string() + ": " + ec.message());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text();
    out.flush();
    // Checked after the flush so that a failed write of the buffered text is caught here. errno is
    // saved before remove() runs.
    if (!out) {
      int e = errno;
      fs::remove(tmp, ec);
      return std::unexpected("cannot write " + p.string() + ": " + std::strerror(e));
    }
  }
  // The rename replaces an existing entry in one step, so a reader sees either the old file or the
  // new one.
  fs::rename(tmp, p, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return std::unexpected("cannot write " + p.string() + ": " + ec.message());
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  fs::path p = entry_path();
  if (p.empty()) return std::unexpected(std::string("cannot find the user's configuration folder"));
  std::error_code ec;
  // A missing entry counts as already disabled, so calling disable() twice is harmless.
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected("cannot remove " + p.string() + ": " + ec.message());
  return {};
}

}  // namespace tarvex::platform
