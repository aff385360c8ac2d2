#include "platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

namespace tarvex::platform {

namespace fs = std::filesystem;

namespace {

// Exec= arguments are quoted by the desktop-entry rules: inside double
// quotes, `"`, `` ` ``, `$` and `\` are escaped, and `%` is doubled.
std::string quote_exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Autostart::Autostart(fs::path entry, fs::path executable, std::string app_name)
    : entry_(std::move(entry)), executable_(std::move(executable)), app_name_(std::move(app_name)) {}

std::optional<Autostart> Autostart::for_current_user(const std::string& package_name, const std::string& app_name) {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    config = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return Autostart(config / "autostart" / (package_name + ".desktop"), exe, app_name);
}

std::string Autostart::desktop_entry_text() const {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={} {}\n"
      "StartupNotify=false\n"
      "Terminal=false\n",
      app_name_, app_name_, quote_exec_argument(executable_.string()), AUTOSTART_ARGUMENT);
}

std::expected<void, std::string> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Could not create {}: {}", entry_.parent_path().string(), ec.message()));
  // Written beside and renamed, so a reader never sees half an entry.
  fs::path tmp = entry_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << desktop_entry_text();
    if (!out.flush()) return std::unexpected(fmt::format("Could not write {}", tmp.string()));
  }
  fs::rename(tmp, entry_, ec);
  if (ec) return std::unexpected(fmt::format("Could not write {}: {}", entry_.string(), ec.message()));
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  if (unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("Could not remove {}: {}", entry_.string(), std::strerror(errno)));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_, ec);
}

}  // namespace tarvex::platform
