#include "desktop/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "core/app.hpp"
#include "desktop/web_page.hpp"

// Generated from ui/dist and icons/ at build time (glib-compile-resources --manual-register).
extern "C" void quillfen_page_register_resource(void);
extern "C" void quillfen_icons_register_resource(void);

namespace quillfen {

namespace {

constexpr const char* kPageResourcePrefix = "/app/quillfen/page/";
constexpr const char* kWindowIconResource = "/app/quillfen/icons/128x128.png";
constexpr const char* kTrayIconName = "quillfen-tray";
constexpr const char* kTrayIconFolder = "tray-icons";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

#ifdef QUILLFEN_DEV_SERVER
// A development build shows the page from the Vite dev server instead of the embedded copy.
constexpr std::string_view kShownOrigin = QUILLFEN_DEV_SERVER;
#else
constexpr std::string_view kShownOrigin = kPageOrigin;
#endif

// Runs `work` on the event-loop thread, after the work queued before it.
void run_on_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string entry_uri() {
  return std::string(kShownOrigin) + "/" + std::string(kPageEntry);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the embedded page's files on quillfen://app/.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = is_page_uri(uri, kPageOrigin)
                  ? page_file_for_path(webkit_uri_scheme_request_get_path(request))
                  : std::nullopt;
  GBytes* bytes = nullptr;
  if (file) {
    std::string resource = kPageResourcePrefix + *file;
    bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    finish_not_found(request);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  std::string type(mime_type_for(*file));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_script(GObject* view, GAsyncResult* result, gpointer) {
  // A page without listeners throws; that is not an error of the shell.
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

struct GtkShell::Impl {
  CommandHandler handler;
  WindowLifetime lifetime = WindowLifetime::EndsProcess;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Changes whenever the page shown is replaced, so that late answers of an earlier page are
  // dropped instead of resolving the ids of a new one.
  unsigned page_generation = 0;
  std::thread::id loop_thread;

  TrayHandler tray_handler;
  // Kept for the life of the process, so that the indicator's bus connection exists before it.
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* tray_menu = nullptr;
  GtkWidget* game_item = nullptr;
  GApplication* application = nullptr;
  // Whether standard error already says that no tray shows the icon.
  bool said_no_tray = false;

  void create_window(bool titled);
  void start_tray();
  void create_indicator();
  void create_status_icon();
  bool tray_shows_icon() const;
  GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries);
  void deliver(TrayEvent event);
  static GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message,
                                      gboolean incoming, gpointer self);
  void evaluate(unsigned generation, const std::string& script);
  void receive_call(WebKitJavascriptResult* message);

  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* message,
                         gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget* window, gpointer self);
};

void GtkShell::Impl::create_window(bool titled) {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (titled) gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(window), std::string(kMainWindow).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);

  content = webkit_user_content_manager_new();
  // Connected before registering, so that no early call is lost.
  std::string signal = "script-message-received::" + std::string(kMessageChannel);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content,
                                                              std::string(kMessageChannel).c_str());

  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
#ifdef QUILLFEN_DEV_SERVER
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  ++page_generation;
  webkit_web_view_load_uri(view, entry_uri().c_str());
  gtk_widget_show_all(window);
}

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

namespace {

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
    return;
  }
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
        if (impl->indicator == nullptr && impl->status_icon == nullptr) impl->create_status_icon();
      },
      this, nullptr);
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

void GtkShell::Impl::evaluate(unsigned generation, const std::string& script) {
  if (view == nullptr || generation != page_generation) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, finish_script, nullptr);
}

void GtkShell::Impl::receive_call(WebKitJavascriptResult* message) {
  // Only the page itself may call commands; anything else showing in the view is ignored.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_page_uri(uri, kShownOrigin)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string posted(text);
  g_free(text);

  unsigned generation = page_generation;
  std::optional<nlohmann::json> id;
  auto call = parse_page_call(posted, &id);
  auto reply = [this, generation, id](const Answer& answer) {
    run_on_main(
        [this, generation, script = resolve_script(*id, answer)] { evaluate(generation, script); });
  };
  if (!call) {
    if (id) reply(std::unexpected("invalid call: " + call.error()));
    return;
  }
  if (!handler) {
    reply(std::unexpected(std::string("no command handler")));
    return;
  }
  handler(std::move(call->name), std::move(call->args_json), std::string(kMainWindow), reply);
}

void GtkShell::Impl::on_message(WebKitUserContentManager* content, WebKitJavascriptResult* message,
                                gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (content != impl->content || impl->view == nullptr) return;
  impl->receive_call(message);
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The page opens addresses through the command open_url, never in a window of its own.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && may_navigate_to(uri, kShownOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Impl*>(self)->page_generation;
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->content = nullptr;
  ++impl->page_generation;
  if (impl->lifetime == WindowLifetime::EndsProcess) {
    gtk_main_quit();
  } else if (impl->tray_handler && !impl->tray_shows_icon()) {
    // A process whose window is gone and that shows no icon could only be ended by a signal.
    if (!impl->said_no_tray) {
      std::cerr << "Cannot get tray handle: no system tray shows the icon, so Quillfen ends with "
                   "its window\n";
    }
    gtk_main_quit();
  }
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
}

Result<void, std::string> GtkShell::build(WindowLifetime lifetime) {
  impl_->lifetime = lifetime;
  impl_->loop_thread = std::this_thread::get_id();
  g_set_prgname("quillfen");
  g_set_application_name(std::string(kProductName).c_str());
  // The program takes no command-line arguments, so the toolkit gets none either.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  quillfen_page_register_resource();
  quillfen_icons_register_resource();
  if (!notify_init(std::string(kBundleIdentifier).c_str())) {
    std::cerr << "Cannot show notification: the notification service is not available\n";
  }
  if (impl_->tray_handler) {
    impl_->start_tray();
    if (!has_xembed_tray() && (impl_->bus == nullptr || !has_status_notifier_watcher(impl_->bus))) {
      std::cerr << "Cannot get tray handle: no system tray is running; until one starts, closing "
                   "the window ends Quillfen\n";
      impl_->said_no_tray = true;
    }
  }

  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kWindowIconResource, &error);
  if (icon == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected("cannot load the window icon: " + message);
  }
  // The default icon also serves windows created again later.
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, nullptr,
                                         nullptr);
  // A secure context, like the page's own origin in other shells.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());

  impl_->create_window(true);
  return {};
}

void GtkShell::run() {
  gtk_main();
}

Result<void, std::string> GtkShell::emit(std::string_view window, std::string_view event,
                                         const nlohmann::json& payload) {
  if (window != kMainWindow) return std::unexpected("no window labelled " + std::string(window));
  Impl* impl = impl_.get();
  run_on_main([impl, script = emit_script(event, payload)] {
    impl->evaluate(impl->page_generation, script);
  });
  return {};
}

void GtkShell::notify(std::string_view source, std::string_view title, std::string_view body) {
  run_on_main([source = std::string(source), title = std::string(title), body = std::string(body)] {
    NotifyNotification* notification =
        notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(notification, source.c_str());
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      std::cerr << "Cannot show notification: " << (error ? error->message : "refused") << "\n";
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(notification);
  });
}

namespace {

struct PendingPick {
  std::promise<std::optional<std::string>> answer;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingPick*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Non-local entries have no path and count as no choice.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  pending->answer.set_value(std::move(path));
  delete pending;
  g_object_unref(dialog);
}

}  // namespace

std::optional<std::string> GtkShell::pick(PickKind kind) {
  if (std::this_thread::get_id() == impl_->loop_thread) return std::nullopt;
  auto* pending = new PendingPick;
  auto answer = pending->answer.get_future();
  run_on_main([pending, kind] {
    GtkFileChooserAction action = kind == PickKind::File ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                         : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

void GtkShell::show_main_window() {
  Impl* impl = impl_.get();
  run_on_main([impl] {
    if (impl->window == nullptr) impl->create_window(false);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::toggle_main_window() {
  Impl* impl = impl_.get();
  run_on_main([impl] {
    if (impl->window != nullptr) {
      gtk_widget_destroy(impl->window);
      return;
    }
    impl->create_window(false);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::retitle_tray_item(std::string_view id, std::string_view label) {
  if (id != kGameItem) return;
  Impl* impl = impl_.get();
  run_on_main([impl, label = std::string(label)] {
    if (impl->game_item != nullptr)
      gtk_menu_item_set_label(GTK_MENU_ITEM(impl->game_item), label.c_str());
  });
}

namespace {

// One application identity per working folder, so that starts in other folders stay apart.
std::string instance_id() {
  std::error_code error;
  std::string folder = std::filesystem::canonical(std::filesystem::current_path(), error).string();
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same on every build
  for (unsigned char byte : folder) hash = (hash ^ byte) * 1099511628211ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".w%016llx", static_cast<unsigned long long>(hash));
  return std::string(kBundleIdentifier) + suffix;
}

}  // namespace

bool GtkShell::hand_over_to_running_instance() {
  std::string id = instance_id();
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::cerr << "Quillfen cannot tell whether it already runs in this folder: " << error->message
              << "\n";
    g_error_free(error);
    g_object_unref(application);
    return false;
  }
  if (g_application_get_is_remote(application)) {
    // The running one shows its window. The request is only queued: send it before this
    // process ends at once.
    g_application_activate(application);
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(application), nullptr, nullptr);
    g_object_unref(application);
    return true;
  }
  // The first instance keeps the application for its whole life and answers later starts.
  impl_->application = application;
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkShell*>(self)->show_main_window();
                   }),
                   this);
  return false;
}

void GtkShell::set_tray_handler(TrayHandler handler) {
  impl_->tray_handler = std::move(handler);
}

void GtkShell::quit() {
  run_on_main([] { gtk_main_quit(); });
}

}  // namespace quillfen
