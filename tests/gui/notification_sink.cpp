// A desktop notification server for the GUI tests: owns
// org.freedesktop.Notifications on the session bus, answers the questions a
// client asks before it notifies, and prints every notification it receives
// as "NOTIFY <summary>|<body>" on standard output. Usage: notification_sink
#include <gio/gio.h>

#include <cstdio>

namespace {

// Describes the one interface registered below. Notify's eight arguments arrive as a tuple whose
// children 3 and 4 hold the summary and body that get printed.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)xml";

// Ids handed back by Notify count up from 1 and are never reused; CloseNotification does not look
// at them.
guint next_id = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "notification-sink", "tests", "1", "1.2"));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    // The ^as format takes a NULL-terminated array of C strings; body is the only capability
    // offered.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The &s format borrows pointers into params instead of copying, which holds because they are
    // printed before the call returns.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::printf("NOTIFY %s|%s\n", summary, body);
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else {
    // CloseNotification and any other method get an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static so that the captureless callback below can name it without a capture.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The three callbacks run when the bus is acquired, when the name is acquired and when the name
  // is lost. They register the object, announce READY and exit, in that order.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* connection, const gchar*, gpointer data) {
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        // READY is printed only once the name is owned, so a reader of stdout can wait for it
        // before notifying.
        std::printf("READY\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "notification_sink: could not own the name\n");
        // _Exit ends the process at once, without atexit handlers or flushing stdio.
        std::_Exit(1);
      },
      info, nullptr);
  // Nothing here quits the loop, so the process runs until it is stopped from outside or loses the
  // name.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
