#pragma once
// Launch at login. On Linux desktops this is an XDG autostart entry: a
// `.desktop` file in `$XDG_CONFIG_HOME/autostart` (default
// `~/.config/autostart`) whose Exec line starts the program with
// `--autostart`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

class XdgAutostart final : public LaunchAtLogin {
 public:
  // `entry_name` is the file's name without `.desktop`; `executable` is the
  // program to start (absolute); `config_home` replaces the XDG lookup.
  XdgAutostart(std::string entry_name, std::string display_name, std::filesystem::path executable,
               std::vector<std::string> args, std::optional<std::filesystem::path> config_home = std::nullopt);

  // The program's own entry: this executable with `--autostart`.
  static XdgAutostart for_this_program();

  std::filesystem::path entry_path() const;
  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  // The entry file's text.
  std::string entry_text() const;

 private:
  std::string entry_name_;
  std::string display_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> config_home_;
};

// `$XDG_CONFIG_HOME` when it is set to an absolute path, else `$HOME/.config`;
// none when neither is known.
std::optional<std::filesystem::path> xdg_config_home();

// One argument of an Exec line, escaped by the Desktop Entry rules: quoted
// when it holds a reserved character (with ", `, $ and \ escaped inside),
// %% for %, then the string escapes every value takes.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace tarvex::platform
