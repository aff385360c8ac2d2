#pragma once
// The fixed description of the application that the shell needs before
// anything runs. Built once at start-up from constants compiled into the
// program; nothing changes it at run time.

#include <string>
#include <vector>

namespace tarvex {

struct WindowConfig {
  std::string label;
  std::string url;  // entry of the embedded front end
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in this order
  std::string pubkey;
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string author;
  std::string description;
  WindowConfig main_window;
  std::string content_security_policy;
  std::vector<std::string> icons;
  UpdaterConfig updater;
};

// The application's version text, as shown in the start banner and sent to
// the service; the build passes it from the project's declaration.
inline constexpr const char* APP_VERSION = TARVEX_VERSION;
inline constexpr const char* APP_IDENTIFIER = "com.tarvex.uploader";
inline constexpr const char* PRODUCT_NAME = "TARVEX Replay Uploader";

AppConfig build_app_config();

}  // namespace tarvex
