#pragma once
// Launch at login through the desktop's autostart folder: an entry
// `$XDG_CONFIG_HOME/autostart/<name>.desktop` (default ~/.config) that starts
// the program with the single argument `--autostart`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvex::platform {

inline constexpr const char* AUTOSTART_ARGUMENT = "--autostart";

class Autostart {
 public:
  // `entry` is the .desktop file; `executable` what it starts.
  Autostart(std::filesystem::path entry, std::filesystem::path executable, std::string app_name);

  // The entry for this user and the running executable; none without a
  // home or config folder.
  static std::optional<Autostart> for_current_user(const std::string& package_name, const std::string& app_name);

  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;
  bool is_enabled() const;

  const std::filesystem::path& entry() const { return entry_; }
  std::string desktop_entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::string app_name_;
};

}  // namespace tarvex::platform
