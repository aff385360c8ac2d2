// The desktop shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (which is
// also the single-instance guard), the main window with its webview, the
// embedded front end served through a custom scheme under the configured
// Content-Security-Policy, commands through a script message handler with
// reply, and events delivered on the main thread in order.

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging.h"
#include "platform/shell.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// The script message handler's name. It must match the handler that BRIDGE_SCRIPT looks up and the
// signal detail connected in create_main_window().
constexpr const char* HANDLER = "tarvex";

// The page's side of the bridge, injected before any page script runs.
// Commands go out as one JSON text; events come in through dispatch(),
// which the shell calls with the payload as an argument, never as pasted
// source.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  if (window.__TARVEX__) return;
  const handler = window.webkit.messageHandlers.tarvex;
  const listeners = new Map();
  // The result comes back as JSON text: handing it over as a value would
  // lose the order of the record's fields on the way.
  const send = (cmd, args) =>
    handler
      .postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((text) => JSON.parse(text));
  const shell = (name, args) => send('shell:' + name, args);
  const bridge = {
    invoke(cmd, args) {
      return send(cmd, args);
    },
    openUrl(url) { return shell('open_url', { url: String(url) }); },
    appVersion() { return shell('app_version'); },
    pickFiles(o) { return shell('pick_files', o || {}); },
    pickFolder(o) { return shell('pick_folder', o || {}); },
    notificationPermission() { return shell('notification_permission'); },
    requestNotificationPermission() { return shell('request_notification_permission'); },
    notify(title, body) { return shell('notify', { title: String(title), body: String(body) }); },
    listen(name, callback) {
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = { callback };
      set.add(entry);
      return () => { set.delete(entry); };
    },
    dispatch(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.callback({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__TARVEX__', { value: Object.freeze(bridge) });
})();
)JS";

// Run by call_async_javascript_function with `name` and `payload` bound as arguments by
// deliver_event(). The payload arrives as JSON text and is parsed in the page, and nothing happens
// if the bridge is absent.
constexpr const char* DISPATCH_FUNCTION = "window.__TARVEX__ && window.__TARVEX__.dispatch(name, JSON.parse(payload));";

// The data pointer is a heap std::function owned by the idle source. run_task_once returns
// G_SOURCE_REMOVE so the task runs once, and GLib then calls delete_task to free it.
void run_task(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

gboolean run_task_once(gpointer data) {
  run_task(data);
  return G_SOURCE_REMOVE;
}

// The destroy notify of each idle source; it frees the task after it has run or when the source is
// removed.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkShell final : public Shell {
 public:
  // Indexes the embedded files by path. The map holds pointers into options_.assets, which lives
  // as long as the shell does.
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {
    for (const auto& file : options_.assets) assets_.emplace(std::string(file.path), &file);
  }

  // Blocks in the GLib main loop until the application quits.
  int run(int argc, char** argv) {
    // Kept for a restart after an update, which starts the program again
    // with the same arguments; the program's path is fixed now, before an
    // update can replace its file.
    args_.assign(argv, argv + argc);
    (void)running_program_path();
    // With this flag, both the first launch and later launches handed over by other processes go
    // through on_command_line().
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without the guard every launch is a complete, independent instance.
    if (!options_.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    // The configured identifier is the application ID. With uniqueness on, it is also the name
    // that later launches find on the session bus.
    app_ = gtk_application_new(options_.config.identifier.c_str(), flags);
    // The lambda captures nothing, so the unary + turns it into a plain function pointer GLib can
    // call; `self` carries the shell.
    g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) {
                       return static_cast<GtkShell*>(self)->on_command_line(cl);
                     }),
                     this);
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // A second launch ends here with the primary's answer; the primary ends
    // with the status it was asked to exit with.
    return primary_ ? exit_status_.load() : status;
  }

  // Rejects names that is_valid_event_name() refuses. Otherwise it serialises the payload now, on
  // the calling thread, and queues delivery on the main thread, so later changes to the caller's
  // value do not matter.
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
    if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
    std::string text = json::write(payload);
    // At trace level the log shows what the page was told, for runs with no one watching the window.
    TLOG_TRACE("shell", "Event {} emitted: {}", event, text);
    // The name and text are moved into the task. The shell is captured by pointer, which relies on
    // it outliving every queued task.
    dispatch([this, name = std::string(event), text = std::move(text)] { deliver_event(name, text); });
    return {};
  }

  // Can be called from any thread; the task runs later on the main loop, not inside this call.
  void dispatch(std::function<void()> task) override {
    // Idle sources of one priority run in the order they were added, from
    // whichever thread, so events and replies keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)), delete_task);
  }

  // Does nothing before create_main_window(). Otherwise it un-minimises the window, shows it if
  // hidden and raises it.
  void show_main_window() override {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  // The status is stored before the quit is queued, so run() can return it once the loop has
  // ended. The quit itself runs on the main thread.
  void request_exit(int status) override {
    exit_status_ = status;
    dispatch([this] {
      if (app_) g_application_quit(G_APPLICATION(app_));
    });
  }

  // restart_now() returns only when the restart did not happen, so `failed` is called only then,
  // with the reason.
  void restart_app(std::function<void(std::string)> failed) override {
    dispatch([this, failed = std::move(failed)] {
      std::string reason = restart_now();
      if (failed) failed(std::move(reason));
    });
  }

  std::optional<fs::path> app_data_dir() const override { return user_app_data_dir(options_.config.identifier); }

  std::expected<void, std::string> open_url(std::string_view url) override {
    // Only web links go to the desktop's handlers: a file: or custom-scheme
    // text from outside must not start arbitrary programs.
    if (!is_web_url(url)) return std::unexpected(fmt::format("Refusing to open {}: only web links can be opened", url));
    return launch_uri(std::string(url));
  }

  // Turns the path into a file URI and hands it to the desktop's default handler. Unlike
  // open_url(), there is no scheme check, because the URI built here is a file URI.
  std::expected<void, std::string> open_path(const fs::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto result = launch_uri(uri);
    g_free(uri);
    return result;
  }

  // libnotify is initialised lazily, on the main thread, the first time a notification is shown.
  // If initialisation fails, the notification is dropped with a debug log.
  void notify(std::string_view title, std::string_view body) override {
    dispatch([this, t = std::string(title), b = std::string(body)] {
      if (!notify_is_initted() && !notify_init(options_.config.product_name.c_str())) {
        TLOG_DEBUG("shell", "Desktop notifications are not available");
        return;
      }
      // notification_body() is told whether the server renders body markup, so the text can depend
      // on that capability.
      std::string text = notification_body(b, server_has_body_markup());
      NotifyNotification* n = notify_notification_new(t.c_str(), text.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        TLOG_DEBUG("shell", "Could not show a notification: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
      }
      g_object_unref(n);
    });
  }

  void pick_files(std::string_view title, std::vector<FileFilter> filters, bool multiple,
                  std::function<void(std::vector<fs::path>)> done) override {
    show_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(filters), multiple, std::nullopt, std::move(done));
  }

  void pick_folder(std::string_view title, std::function<void(std::optional<fs::path>)> done) override {
    // Adapts the chooser's list callback: it passes the first chosen path, or nullopt when the
    // user cancelled.
    show_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, false, std::nullopt,
                 [done = std::move(done)](std::vector<fs::path> paths) {
                   done(paths.empty() ? std::nullopt : std::optional<fs::path>(std::move(paths.front())));
                 });
  }

 private:
  // Copies the GError text before freeing it; when there is no error object, the reason is "no
  // handler".
  static std::expected<void, std::string> launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "no handler";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    return {};
  }

  // One native chooser for files or a folder. The callback runs once on the
  // main thread with the chosen paths, empty when the user cancelled.
  void show_chooser(std::string_view title, GtkFileChooserAction action, std::vector<FileFilter> filters,
                    bool multiple, std::optional<fs::path> start_folder,
                    std::function<void(std::vector<fs::path>)> done) {
    // The native chooser is parented to the main window, which is null before create_main_window()
    // has run.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(std::string(title).c_str(), window_, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    std::error_code ec;
    // A start folder that is not an existing directory, or whose check fails, is ignored, and the
    // chooser opens at its default location.
    if (start_folder && fs::is_directory(*start_folder, ec))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder->c_str());
    // The callback goes on the heap because it must outlive this call. The response handler calls
    // it once, deletes it and drops the chooser's reference.
    auto* cb = new std::function<void(std::vector<fs::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::vector<fs::path>)>*>(data);
                       std::vector<fs::path> paths;
                       // Any response other than accept, including closing the dialog, yields an
                       // empty list.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* it = files; it; it = it->next) paths.emplace_back(static_cast<char*>(it->data));
                         g_slist_free_full(files, g_free);
                       }
                       (*cb)(std::move(paths));
                       delete cb;
                       g_object_unref(d);
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Initialises libnotify with the product name on first use; later calls only report that it is
  // ready.
  bool notifications_ready() {
    if (notify_is_initted()) return true;
    return notify_init(options_.config.product_name.c_str());
  }

 private:
  // Main thread. Comes back only when the restart could not be done.
  std::string restart_now() {
    // Fails early, with that function's message, when the running program's path is unknown.
    auto program = running_program_path();
    if (!program) return program.error();
    // The new instance must find the single-instance name free, or it would
    // hand over to this process and end.
    GDBusConnection* bus = app_ && options_.single_instance ? g_application_get_dbus_connection(G_APPLICATION(app_))
                                                           : nullptr;
    // The name is released here, and taken back below, only when the single-instance guard is on
    // and the application has a bus connection.
    if (bus) {
      if (auto released = call_bus_name(bus, "ReleaseName", g_variant_new("(s)", options_.config.identifier.c_str()));
          !released)
        return "Could not release the single-instance name: " + released.error();
    }
    TLOG_INFO("shell", "Restarting {}", program->string());
    logging::flush();
    // Reaching the lines below means exec_program() came back, which the code treats as a failed
    // restart.
    std::string reason = exec_program(*program, args_);
    if (bus) {
      // Still running: take the name back so that later launches find us.
      constexpr guint32 DO_NOT_QUEUE = 4;
      (void)call_bus_name(bus, "RequestName",
                          g_variant_new("(su)", options_.config.identifier.c_str(), DO_NOT_QUEUE));
    }
    TLOG_ERROR("shell", "Restart failed: {}", reason);
    return reason;
  }

  // Calls a method of the bus daemon synchronously and waits at most 5000 ms. The one-uint32 reply
  // is discarded, so only a transport or bus error counts as failure.
  static std::expected<void, std::string> call_bus_name(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      std::string message = error ? error->message : "no reply";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    g_variant_unref(reply);
    return {};
  }

  // Whether a notification server answers on the session bus: that is what
  // "permitted" means on this desktop.
  bool notifications_available() {
    if (!notifications_ready()) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    // The four strings are allocated by libnotify and freed right away; only whether the query
    // succeeded is kept.
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
  }

  // Scans the server's capability list for body-markup, then frees the list together with its
  // strings.
  static bool server_has_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* it = caps; it; it = it->next)
      if (it->data && std::string_view(static_cast<const char*>(it->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    return markup;
  }

  // A missing key and a non-string value both read as the empty string.
  static std::string text_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  }

  // An empty or absent startFolder means no start folder.
  static std::optional<fs::path> folder_arg(const json::Value& args) {
    std::string folder = text_arg(args, "startFolder");
    if (folder.empty()) return std::nullopt;
    return fs::path(folder);
  }

  // Skips entries that are not objects and entries whose extensions give no patterns; extensions
  // that are not strings are dropped. Example: {"name":"R","extensions":["x",3]} passes only "x"
  // to file_filter_patterns().
  static std::vector<FileFilter> filters_arg(const json::Value& args) {
    std::vector<FileFilter> out;
    const json::Value* list = args.find("filters");
    if (!list || !list->is_array()) return out;
    for (const auto& f : list->as_array()) {
      if (!f.is_object()) continue;
      std::vector<std::string> exts;
      if (const json::Value* e = f.find("extensions"); e && e->is_array())
        for (const auto& x : e->as_array())
          if (x.is_string()) exts.push_back(x.as_string());
      auto patterns = file_filter_patterns(exts);
      if (!patterns.empty()) out.push_back(FileFilter{text_arg(f, "name"), std::move(patterns)});
    }
    return out;
  }

  static json::Value path_list(const std::vector<fs::path>& paths) {
    json::Array out;
    for (const auto& p : paths) out.emplace_back(p.string());
    return json::Value(std::move(out));
  }

  // The page's desktop services; `name` is the call's name without its prefix.
  void on_binding(std::string_view name, const json::Value& args, const Reply& reply) {
    if (name == "open_url") {
      auto opened = open_url(text_arg(args, "url"));
      if (opened) reply.resolve(nullptr);
      else reply.reject(opened.error());
    } else if (name == "app_version") {
      reply.resolve(json::Value(options_.config.version));
    } else if (name == "pick_files") {
      // `multiple` is true only when it is given as JSON true; any other value or type gives a
      // single choice.
      const json::Value* multiple = args.find("multiple");
      show_chooser(text_arg(args, "title"), GTK_FILE_CHOOSER_ACTION_OPEN, filters_arg(args),
                   multiple && multiple->is_bool() && multiple->as_bool(), folder_arg(args),
                   [reply](std::vector<fs::path> paths) { reply.resolve(path_list(paths)); });
    } else if (name == "pick_folder") {
      show_chooser(text_arg(args, "title"), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, false, folder_arg(args),
                   [reply](std::vector<fs::path> paths) {
                     reply.resolve(paths.empty() ? json::Value(nullptr) : json::Value(paths.front().string()));
                   });
    } else if (name == "notification_permission" || name == "request_notification_permission") {
      reply.resolve(json::Value(notifications_available()));
    } else if (name == "notify") {
      // Resolves at once. The notification is shown later on the main thread, and a failure there
      // is only logged.
      notify(text_arg(args, "title"), text_arg(args, "body"));
      reply.resolve(nullptr);
    } else {
      reply.reject(fmt::format("Unknown shell service {}", name));
    }
  }

  // Files dragged over the window are the shell's: the page learns of them
  // by events and gets their paths on a drop. Other drags stay the page's.
  static bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }

  // The four handlers share dragging_files_ and drop_pending_. Motion reports enter, then over;
  // leave resets the flag; drop asks for the URI list and sets drop_pending_; data-received
  // consumes that flag once.
  void connect_file_drops() {
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       // Returning FALSE leaves drags that are not files to the web view's own
                       // handling.
                       if (!offers_uri_list(context)) return FALSE;
                       // Accepts the drag as a copy. The first motion of a drag emits drag-enter,
                       // and later motions emit drag-over.
                       gdk_drag_status(context, GDK_ACTION_COPY, time);
                       (void)shell->emit(shell->dragging_files_ ? "shell:drag-over" : "shell:drag-enter", nullptr);
                       shell->dragging_files_ = true;
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       // A leave without an earlier file motion is ignored, so the page gets
                       // drag-leave only after drag-enter.
                       if (!shell->dragging_files_) return;
                       shell->dragging_files_ = false;
                       (void)shell->emit("shell:drag-leave", nullptr);
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (!offers_uri_list(context)) return FALSE;
                       // Marks that the next data to arrive belongs to this drop and not to data
                       // the web view asked for itself.
                       shell->drop_pending_ = true;
                       gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       // Data that arrives with no drop pending belongs to the web view and passes
                       // through untouched.
                       if (!shell->drop_pending_) return;
                       shell->drop_pending_ = false;
                       // Stops the web view's own handler from also receiving the dropped list.
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                       const guchar* bytes = gtk_selection_data_get_data(data);
                       gint length = gtk_selection_data_get_length(data);
                       // Missing or empty data gives an empty list of paths, and the drop is then
                       // finished as failed.
                       std::string text = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
                       auto paths = paths_from_uri_list(text);
                       json::Object payload;
                       payload.emplace_back("paths", path_list(paths));
                       TLOG_DEBUG("shell", "{} dropped path(s)", paths.size());
                       (void)shell->emit("shell:drop", json::Value(std::move(payload)));
                       // Reports success only when at least one path was found, and does not ask
                       // the source to delete anything.
                       gtk_drag_finish(context, !paths.empty(), FALSE, time);
                     }),
                     this);
  }

  // Runs in the primary process, both for its own launch and for each later launch handed to it
  // over the bus.
  int on_command_line(GApplicationCommandLine* cl) {
    if (g_application_command_line_get_is_remote(cl)) {
      // Another launch handed over to us: its arguments and folder are not
      // used, it only wants the window in front.
      TLOG_INFO("shell", "Another launch was started; bringing the main window forward");
      show_main_window();
      return 0;
    }
    // Keeps the window and setup from being created a second time.
    if (primary_) return 0;
    primary_ = true;
    create_main_window();
    // setup runs after the window exists, so it may already emit events or show the window. If it
    // fails, the process ends after the log is flushed and the error is printed.
    if (options_.setup) {
      auto result = options_.setup(*this);
      if (!result) {
        TLOG_ERROR("shell", "Failed to setup app: {}", result.error());
        logging::flush();
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        std::abort();
      }
    }
    return 0;
  }

  // The scheme, the script handler and the bridge script are registered before the view is
  // created, so the first page load already has them.
  void create_main_window() {
    const WindowConfig& wc = options_.config.main_window;
    WebKitWebContext* context = webkit_web_context_get_default();
    // Every request for SCHEME goes to serve(), with this shell as the data.
    webkit_web_context_register_uri_scheme(
        context, SCHEME,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure lets pages of the scheme count as a secure origin; CORS-enabled lets them make the
    // CORS requests that the bundle's tags use.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The with-reply variant lets on_command() settle each postMessage promise later, after the
    // signal handler has returned.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + HANDLER).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->on_command(message, reply);
                       // TRUE tells WebKit that the reply is being handled; on_command() holds its
                       // own reference until it answers.
                       return TRUE;
                     }),
                     this);
    // Injected into the top frame only, at document start, so the bridge object exists before any
    // page script runs.
    WebKitUserScript* script =
        webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    // The view now holds its own reference to the content manager, so the local one is dropped.
    g_object_unref(content);
    // No shell pointer is passed because the decision depends only on the request.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                            WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return on_decide_policy(decision, type);
                     }),
                     nullptr);
    connect_file_drops();
    // Routes of the page change the address without a load.
    g_signal_connect(view_, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                       const char* uri = webkit_web_view_get_uri(view);
                       TLOG_DEBUG("shell", "Page address is now {}", uri ? uri : "");
                     }),
                     nullptr);
    // If the web content process dies, the same page is reloaded in a new process instead of
    // leaving the window blank.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                       TLOG_ERROR("shell", "The web view's process ended (reason {}); reloading the page",
                                  static_cast<int>(reason));
                       webkit_web_view_reload(view);
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_widget_set_name(GTK_WIDGET(window_), wc.label.c_str());
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_default_size(window_, wc.width, wc.height);
    // Only the minimum-size hint is set, so the other geometry fields are not used.
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icons();
    // A close request ends the program whatever runs in the background.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->request_exit(0);
                       // Returning FALSE lets the default handler close the window as well, while
                       // the quit is queued.
                       return FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    std::string url = fmt::format("{}/{}", ORIGIN, wc.url);
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  // Only embedded PNG assets named in the configuration become icons. Names are looked up with a
  // leading slash, like request paths, and any that fail to decode are skipped.
  void set_icons() {
    GList* icons = nullptr;
    for (const auto& name : options_.config.icons) {
      auto it = assets_.find("/" + name);
      if (it == assets_.end() || !name.ends_with(".png")) continue;
      GInputStream* in = g_memory_input_stream_new_from_data(it->second->data.data(),
                                                             static_cast<gssize>(it->second->data.size()), nullptr);
      // The list holds one reference per pixbuf. set_icon_list takes its own references, and
      // g_list_free_full then drops the list's.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) icons = g_list_append(icons, pixbuf);
      g_object_unref(in);
    }
    if (icons) {
      gtk_window_set_icon_list(window_, icons);
      g_list_free_full(icons, g_object_unref);
    }
  }

  // New-window requests are always refused. Navigations are allowed only when is_app_url() accepts
  // them. Every other decision type is left to WebKit's default by returning FALSE.
  static gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(request);
    TLOG_TRACE("shell", "Navigation to {}", uri);
    if (is_app_url(uri)) return FALSE;
    TLOG_WARN("shell", "Refused navigation away from the application to {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void serve(WebKitURISchemeRequest* request) {
    // Only the path is used, so a query string does not change which asset is returned.
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto it = assets_.find(path);
    // Routes of the single-page front end come back to its entry.
    if (it == assets_.end() && path.find('.') == std::string::npos) it = assets_.find("/index.html");
    if (it == assets_.end()) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const EmbeddedFile& file = *it->second;
    // The stream reads the embedded bytes in place, which stay valid as long as options_ lives.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file.data.data(), static_cast<gssize>(file.data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.data.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string mime(file.mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", options_.config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The bundle's script and style tags ask for CORS mode; same origin only.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", ORIGIN);
    // Headers replace what set_content_type said, so the type goes in both.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The reply and the JS context are referenced at once because the answer comes after this
  // returns. The queued task that answers releases both.
  void on_command(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    std::string command;
    json::Value args = json::Object{};
    std::optional<std::string> malformed;
    // The bridge sends one JSON string, and anything else is rejected. args may be absent or null,
    // which means an empty object; any other non-object rejects the call.
    if (!jsc_value_is_string(message)) {
      malformed = "a command call must be one JSON text";
    } else {
      char* text = jsc_value_to_string(message);
      auto parsed = json::parse(text);
      g_free(text);
      const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
      const json::Value* a = parsed ? parsed->find("args") : nullptr;
      if (!parsed || !parsed->is_object() || !cmd || !cmd->is_string()) {
        malformed = "a command call needs a command name";
      } else {
        command = cmd->as_string();
        if (a && !a->is_null()) {
          if (!a->is_object()) malformed = fmt::format("invalid args for command {}: expected an object", command);
          else args = *a;
        }
      }
    }
    // Whatever thread settles the Reply, the answer is queued through dispatch(), so it reaches
    // WebKit on the main thread in order with events. A resolved value goes back as JSON text,
    // which the bridge parses.
    Reply answer([this, reply, context, command](std::expected<std::string, std::string> outcome) {
      dispatch([reply, context, command, outcome = std::move(outcome)] {
        if (outcome) {
          TLOG_DEBUG("shell", "Command {} resolved", command);
          JSCValue* value = jsc_value_new_string(context, outcome->c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          TLOG_DEBUG("shell", "Command {} rejected: {}", command, outcome.error());
          webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    // A malformed call is rejected through the same answer path, so its promise settles as well.
    if (malformed) {
      answer.reject(*malformed);
      return;
    }
    TLOG_DEBUG("shell", "Command {} invoked", command);
    // Names with the shell prefix are the desktop services. The rest go to the program's handler;
    // if there is no handler, or it returns false, the call is rejected with
    // unknown_command_text().
    if (command.starts_with(SHELL_BINDING_PREFIX)) {
      on_binding(std::string_view(command).substr(SHELL_BINDING_PREFIX.size()), args, answer);
      return;
    }
    Invocation invocation{command, std::move(args), answer, this};
    if (!options_.invoke_handler || !options_.invoke_handler(invocation)) answer.reject(unknown_command_text(command));
  }

  // Passes the name and payload as typed arguments instead of building script text, so event data
  // cannot become page code. Nothing is delivered before the view exists.
  void deliver_event(const std::string& name, const std::string& payload) {
    if (!view_) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(view_, DISPATCH_FUNCTION, -1, g_variant_dict_end(&dict), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  ShellOptions options_;
  // A transparent comparator allows lookups by string_view. Keys are request paths starting with a
  // slash.
  std::map<std::string, const EmbeddedFile*, std::less<>> assets_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // True in the process that created the window; only there does run() return exit_status_.
  bool primary_ = false;
  bool dragging_files_ = false;
  bool drop_pending_ = false;
  // Atomic so that request_exit() can store it from any thread while run() reads it after the
  // loop.
  std::atomic<int> exit_status_{0};
  // argv as given at start, reused unchanged by restart_now().
  std::vector<std::string> args_;
};

}  // namespace

int run_shell(ShellOptions options, int argc, char** argv) {
  // Never destroyed: background work may still reach the shell while the
  // process ends, and the process ends right after the loop.
  auto* shell = new GtkShell(std::move(options));
  return shell->run(argc, argv);
}

}  // namespace tarvex::platform
