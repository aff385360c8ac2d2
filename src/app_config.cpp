#include "app_config.h"

// The update endpoints and the update public key (Base64 of a minisign
// public-key file) are deployment values, set by the build: see
// TARVEX_UPDATE_* in CMakeLists.txt.

namespace tarvex {

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = PRODUCT_NAME;
  c.version = APP_VERSION;
  c.identifier = APP_IDENTIFIER;
  c.package_name = "tarvex-uploader";
  c.author = "TARVEX";
  c.description = "TARVEX Replay Uploader - Automatically upload Heroes of the Storm replays";
  c.main_window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = c.product_name,
      .width = 960,
      .height = 680,
      .min_width = 800,
      .min_height = 560,
  };
  // Scripts only from the bundle, inline styles allowed, and no network
  // access from the page: every request to the service goes through the
  // back end.
  c.content_security_policy =
      "default-src 'self'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: asset: http://asset.localhost; "
      "font-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.updater = UpdaterConfig{
      .endpoints = {TARVEX_UPDATE_ENDPOINT_PRIMARY, TARVEX_UPDATE_ENDPOINT_SECONDARY},
      .pubkey = TARVEX_UPDATE_PUBKEY,
      .windows_install_mode = "quiet",
  };
  return c;
}

}  // namespace tarvex
