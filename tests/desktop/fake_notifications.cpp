// Stands in for a notification server on the session bus: owns org.freedesktop.Notifications,
// answers what libnotify asks before it sends, and appends "<app name>\t<summary>\t<body>" of every
// Notify call as one line to the file named by its argument, so that the test reads exactly what
// the program sent. Prints "ready" once it owns the name. It shows nothing.
#include <gio/gio.h>

#include <cstdio>

namespace {

// main opens the record file, asks for the bus name and then hands everything to callbacks on one
// main loop. The object is registered as soon as the bus is reached, before the name is requested,
// so a client that waits for "ready" finds it answering. After that on_call serves each method
// call, and the record file and the id counter are the state that lasts from one call to the next.
// This XML is what GLib checks incoming calls against, so its argument types must agree with the
// format strings in on_call.
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// Reason 3 of the notification protocol: closed by a call to CloseNotification.
constexpr guint32 kClosedByCall = 3;

// Opened in main before the name is requested, so on_call can write without a null check.
FILE* record = nullptr;
// Counted up before use, so the first id given out is 1; 0 stays free, since a caller passes it to
// mean "replaces nothing".
guint32 last_id = 0;

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // Bodies are markup here, as on most desktops: what the program sends must be escaped.
    const char* capabilities[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@as)", g_variant_new_strv(capabilities, -1)));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(ssss)", "quillfen-fake-notifications", "Quillfen tests", "1.0", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const char* app_name = nullptr;
    guint32 replaces = 0;
    const char* summary = nullptr;
    const char* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, nullptr, &summary,
                  &body, nullptr, nullptr, nullptr);
    std::fprintf(record, "%s\t%s\t%s\n", app_name, summary, body);
    std::fflush(record);
    guint32 id = replaces != 0 ? replaces : ++last_id;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    g_dbus_connection_emit_signal(bus, sender, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, kClosedByCall), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORD_FILE\n", argv[0]);
    return 2;
  }
  record = std::fopen(argv[1], "a");
  if (record == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          info->interfaces[0], &kVTable, nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "cannot own the notification server's name\n");
        // GLib calls this both when the bus can't be reached and when the name already has an
        // owner; ending here keeps a test from waiting for "ready".
        std::_Exit(1);
      },
      node, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
