// Stands in for a StatusNotifier host's watcher on the session bus: owns its name, accepts every
// item that registers and prints "<bus name> <object path>" of each, after a first line "ready".
// It draws nothing; the test talks to the registered item itself.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Once main has requested the name, the program lives in GLib callbacks: the object is registered
// first, "ready" follows when the name is owned, and from then on on_call and on_get answer
// clients. No item is remembered; a registration leaves its trace only on standard output. The
// signals declared here are not emitted, so a client learns that a host is present by reading the
// property.
constexpr const char* kInterface =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Both methods have no output arguments, so one empty reply serves them; a host's registration is
// acknowledged and otherwise ignored.
void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    std::printf("%s %s\n", sender, item);
    // Standard output is usually fully buffered when it goes to a pipe or file, so without the
    // flush a waiting reader would not see the line.
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Says a host is registered from the start, even if none has called. GLib takes over the returned
// value.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(TRUE);
  }
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Of the declared properties only RegisteredStatusNotifierItems gets here; its list stays empty
  // even after items have registered.
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                          &kVTable, nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "cannot own the watcher's name\n");
        std::_Exit(1);
      },
      node, nullptr);
  // Nothing quits this loop, so the process runs until it is killed or loses the name.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
