// The GTK shell's tray: the icon and its menu on a StatusNotifier host (libayatana-appindicator)
// or, while none runs, in an XEmbed tray, and the clicks and menu items delivered as tray events.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "core/app.hpp"
#include "desktop/gtk_shell_impl.hpp"

namespace quillfen {

namespace {

constexpr const char* kTrayIconName = "quillfen-tray";
constexpr const char* kTrayIconFolder = "tray-icons";

// A StatusNotifier host is there when its watcher owns its name on the session bus.
bool has_status_notifier_watcher(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// An XEmbed tray is there when someone owns the screen's system-tray selection.
bool has_xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

// The folder of the tray icon shipped beside the program; the indicator's host reads it from
// there, whatever the working folder.
std::string tray_icon_folder() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / kTrayIconFolder).string();
}

}  // namespace

void GtkShell::Impl::deliver(TrayEvent event) {
  if (tray_handler) tray_handler(event);
}

GtkWidget* GtkShell::Impl::build_menu(const std::vector<TrayMenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    std::string label(entry.label);
    switch (entry.kind) {
      case TrayMenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayMenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children));
        break;
      case TrayMenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(label.c_str());
        g_object_set_data_full(G_OBJECT(item), "quillfen-id",
                               g_strdup(std::string(entry.id).c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                           const char* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(item), "quillfen-id"));
                           static_cast<Impl*>(self)->deliver({TrayEvent::Kind::MenuItem, id});
                         }),
                         this);
        if (entry.id == kGameItem) game_item = item;
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

GDBusMessage* GtkShell::Impl::on_bus_message(GDBusConnection*, GDBusMessage* message,
                                             gboolean incoming, gpointer self) {
  // Runs on the bus's own thread; the message goes on to the indicator unchanged.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0) {
    const char* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "SecondaryActivate") == 0 ||
        g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
      auto* impl = static_cast<Impl*>(self);
      run_on_main([impl] { impl->deliver({TrayEvent::Kind::LeftClick, {}}); });
    }
  }
  return message;
}

// The icon goes to a StatusNotifier host whenever one is running, now or later (a panel often
// starts after the programs of a session), and to an XEmbed tray, now or later, while none is.
void GtkShell::Impl::start_tray() {
  tray_menu = build_menu(quillfen::tray_menu());
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    create_status_icon();
  } else {
    // Exactly one of the two is called first, from the event loop; the indicator, once created,
    // follows the watcher by itself.
    g_bus_watch_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          if (impl->indicator == nullptr) impl->create_indicator();
        },
        [](GDBusConnection*, const char*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          if (impl->indicator == nullptr && impl->status_icon == nullptr)
            impl->create_status_icon();
        },
        this, nullptr);
  }
  if (!has_xembed_tray() && (bus == nullptr || !has_status_notifier_watcher(bus))) {
    std::cerr << "Cannot get tray handle: no system tray is running; until one starts, closing "
                 "the window ends Quillfen\n";
    said_no_tray = true;
  }
}

void GtkShell::Impl::create_indicator() {
  std::string id = "quillfen-" + std::to_string(getpid());
  indicator = app_indicator_new_with_path(id.c_str(), kTrayIconName,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          tray_icon_folder().c_str());
  app_indicator_set_title(indicator, std::string(kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
  // The host's secondary activation (a middle click) can only activate a visible menu item,
  // and the menu must stay as it is; so the toggle watches for the request itself on the bus
  // connection the indicator shares.
  g_dbus_connection_add_filter(bus, on_bus_message, this, nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon != nullptr) gtk_status_icon_set_visible(status_icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkShell::Impl::create_status_icon() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kWindowIconResource, nullptr);
  status_icon = gtk_status_icon_new_from_pixbuf(icon);
  if (icon != nullptr) g_object_unref(icon);
  gtk_status_icon_set_title(status_icon, std::string(kProductName).c_str());
  g_signal_connect(status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     static_cast<Impl*>(self)->deliver({TrayEvent::Kind::LeftClick, {}});
                   }),
                   this);
  g_signal_connect(status_icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     impl->deliver({TrayEvent::Kind::RightClick, {}});
                     GdkEvent* click = gtk_get_current_event();
                     gtk_menu_popup_at_pointer(GTK_MENU(impl->tray_menu), click);
                     if (click != nullptr) gdk_event_free(click);
                   }),
                   this);
  // Docks as soon as an XEmbed tray runs, even one that starts later.
  gtk_status_icon_set_visible(status_icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Whether the user can reach the process through its icon: the indicator registered with a
// running StatusNotifier watcher, or the status icon docked in an XEmbed tray. The icon that
// libayatana-appindicator itself shows when its watcher goes away is not counted.
bool GtkShell::Impl::tray_shows_icon() const {
  if (indicator != nullptr) {
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    if (connected) return true;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return status_icon != nullptr && gtk_status_icon_get_visible(status_icon) &&
         gtk_status_icon_is_embedded(status_icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkShell::retitle_tray_item(std::string_view id, std::string_view label) {
  if (id != kGameItem) return;
  Impl* impl = impl_.get();
  run_on_main([impl, label = std::string(label)] {
    if (impl->game_item != nullptr)
      gtk_menu_item_set_label(GTK_MENU_ITEM(impl->game_item), label.c_str());
  });
}

void GtkShell::set_tray_handler(TrayHandler handler) {
  impl_->tray_handler = std::move(handler);
}

}  // namespace quillfen
