#pragma once
// What the program sees of the desktop shell: a command registry, an emit
// function, a main-thread dispatcher, the window verbs, shared state by type
// and the per-user data directory. The GTK/WebKit implementation lives in
// platform/gtk/; everything here is toolkit-free so that commands and the
// start-up step can be built and tested headless against a fake shell.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app_config.h"
#include "json/json.h"

namespace tarvex::platform {

// The answer to one command call: exactly one resolve or reject, from any
// thread. Copies share the call; when the last copy goes away unanswered the
// page's promise is rejected rather than left pending for ever.
class Reply {
 public:
  // Receives the result as JSON text, or the error text.
  using Sink = std::function<void(std::expected<std::string, std::string>)>;

  explicit Reply(Sink sink);
  void resolve(const json::Value& result) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view UNANSWERED_COMMAND_TEXT = "the command ended without a reply";

class Shell;

struct Invocation {
  std::string command;
  json::Value args;  // always an object
  Reply reply;
  Shell* shell = nullptr;  // the application handle: registered state, window, services
};

// Returns false for a command name it does not know; the shell then rejects
// the call itself. Otherwise it owns the reply and answers it once.
using InvokeHandler = std::function<bool(Invocation&)>;

std::string unknown_command_text(std::string_view command);

// Event names the page can subscribe to: letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

// Shared objects registered by type, looked up by commands and tasks.
class StateRegistry {
 public:
  // False (and nothing changed) when an object of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // e.g. "*.StormReplay"
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread. Delivered to the page in the order of the calls made from
  // one thread; an invalid name is refused with an error text.
  virtual std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) = 0;
  // Any thread: runs the task on the main thread, in call order.
  virtual void dispatch(std::function<void()> task) = 0;

  // Main thread: unminimise, show and focus the main window, each request
  // independent of the others. No-op while there is no window.
  virtual void show_main_window() = 0;
  // Any thread: leave the event loop and end the process with this status.
  virtual void request_exit(int status) = 0;

  // The per-user application data directory, or none when it cannot be
  // resolved (no home directory). Callers that need a place anyway use
  // resolve_app_data_dir_or_fallback.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Desktop services. Openers hand the target to the desktop's handlers,
  // never to a shell.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Main thread. The callback runs on the main thread with the chosen
  // paths, empty when the user cancelled.
  virtual void pick_files(std::string_view title, std::vector<FileFilter> filters, bool multiple,
                          std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::string_view title,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Any thread. On the main thread: releases the single-instance name and
  // replaces this process with the program started again with the same
  // arguments. Comes back only when that cannot be done: `failed` then runs
  // with the reason and the instance carries on as before.
  virtual void restart_app(std::function<void(std::string)> failed);

  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

// The running program's file as it was at the first call. Ask once at start:
// once an update has replaced the file, the process's own link names the
// removed one.
std::expected<std::filesystem::path, std::string> running_program_path();

// Replaces this process with `program`, passing `args` (the first being the
// program's name) and the current environment. Descriptors not marked to
// close on exec are marked first, so the new program inherits none. Comes
// back only on failure, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// A shell-independent read of the user's data directory for an identifier:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// password database when HOME is unset), then the identifier.
std::optional<std::filesystem::path> user_app_data_dir(std::string_view identifier);

// The temporary-folder fallback: a directory private to this user under the
// system's temporary folder, created 0700. One that is a link, not a
// directory, or owned by someone else is refused.
std::expected<std::filesystem::path, std::string> private_temp_app_dir(const std::filesystem::path& tmp_root);
std::filesystem::path system_temp_dir();

// The data directory, or the private temporary fallback when it cannot be
// resolved; an error text when neither can be used.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir_or_fallback(const Shell& shell);

// What the GTK shell needs to run: the configuration, the single-instance
// choice, the command table and the start-up step.
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::span<const unsigned char> data;
};

struct ShellOptions {
  AppConfig config;
  bool single_instance = true;
  InvokeHandler invoke_handler;
  // Runs once on the main thread after the main window exists and before
  // anything else is dispatched; an error aborts with "Failed to setup app".
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::span<const EmbeddedFile> assets;
};

// Builds the shell and runs its event loop; returns the exit status. Defined
// by the toolkit backend.
int run_shell(ShellOptions options, int argc, char** argv);

// Where the embedded front end is served from; the page may not navigate
// anywhere else.
inline constexpr const char* SCHEME = "tarvex";
inline constexpr const char* ORIGIN = "tarvex://localhost";
bool is_app_url(std::string_view uri);

// MIME type for an embedded file path by its extension.
std::string_view mime_type_for(std::string_view path);

// The page's own desktop services (opener, version, pickers, notifications)
// arrive as calls named with this prefix and are answered by the shell
// itself, never by the command table.
inline constexpr std::string_view SHELL_BINDING_PREFIX = "shell:";

// Only web links may be handed to the desktop's handlers: a file: or custom
// scheme address from outside could start arbitrary programs.
bool is_web_url(std::string_view url);

// Glob patterns for file extensions given without the dot. Toolkit patterns
// are case-sensitive, so each extension also matches in lower case:
// "StormReplay" gives "*.StormReplay" and "*.stormreplay".
std::vector<std::string> file_filter_patterns(std::span<const std::string> extensions);

// The body as the notification server should receive it: a server that
// advertises body markup reads "<", ">" and "&" as markup, so file and map
// names are escaped for it; any other server shows the text as it is.
std::string notification_body(std::string_view body, bool server_has_body_markup);

// Local paths from a text/uri-list drop: one URI a line, "#" lines are
// comments, only file: URIs of this machine (no host or "localhost"),
// percent-decoded. Anything else is passed over.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

}  // namespace tarvex::platform

namespace tarvex::platform {
// The front end and window icons, from the asset table generated at build
// time and linked into the executable.
std::span<const EmbeddedFile> frontend_assets();
}  // namespace tarvex::platform
