// Process entry: prepares the environment for the webview, installs the
// logger, assembles the shell with the command table and the start-up step,
// and hands the main thread to the shell's event loop.

#include "app.h"
#include "app_config.h"
#include "logging.h"
#include "platform/shell.h"

namespace {

[[noreturn]] void run(int argc, char** argv) {
  tarvex::logging::install();
  std::optional<std::string> slug = tarvex::app_custom_origin_slug();

  tarvex::platform::ShellOptions options;
  // Without a custom origin a second launch hands over to the running
  // instance; with one, every launch is a complete, independent instance.
  options.single_instance = !slug.has_value();
  // The update manager and the self-updater are registered first thing in
  // the start-up step, before anything can reach them.
  options.invoke_handler = tarvex::app_invoke_handler();
  options.setup = [slug](tarvex::platform::Shell& shell) { return tarvex::setup(shell, slug); };
  options.config = tarvex::build_config_on_large_stack();
  options.assets = tarvex::platform::frontend_assets();

  int status = tarvex::platform::run_shell(std::move(options), argc, argv);
  tarvex::end_process(status);
}

}  // namespace

int main(int argc, char** argv) {
  // GTK and WebKitGTK read these while they initialise: set them before any
  // thread or library starts.
  tarvex::prepare_display_environment();
  run(argc, argv);
}
