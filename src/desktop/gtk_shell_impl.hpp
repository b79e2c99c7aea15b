// The state the GTK shell's three parts share: the window with its web view (gtk_window.cpp),
// the tray icon and menu (gtk_tray.cpp), and notifications, pickers and the single instance
// (gtk_services.cpp). Everything here lives on the event-loop thread.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/tray.hpp"
#include "desktop/gtk_shell.hpp"

namespace quillfen {

// The window icon, embedded from icons/ at build time; the XEmbed tray icon uses it too.
inline constexpr const char* kWindowIconResource = "/app/quillfen/icons/128x128.png";

// Runs `work` on the event-loop thread, after the work queued before it.
void run_on_main(std::function<void()> work);

struct GtkShell::Impl {
  CommandHandler handler;
  CommandLineHandler command_line_handler;
  StartAnswers start_answers;
  WindowLifetime lifetime = WindowLifetime::EndsProcess;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The web view's storage and cache folders; kept for the life of the process.
  WebKitWebContext* web_context = nullptr;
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

  // The window (gtk_window.cpp).
  void create_window(bool titled);
  void hand_over_start_answers();
  void evaluate(unsigned generation, const std::string& script);
  void receive_call(WebKitJavascriptResult* message);
  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* message,
                         gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget* window, gpointer self);

  // The tray (gtk_tray.cpp). start_tray() says on standard error when no tray host runs yet.
  void start_tray();
  void create_indicator();
  void create_status_icon();
  bool tray_shows_icon() const;
  GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries);
  void deliver(TrayEvent event);
  static GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message,
                                      gboolean incoming, gpointer self);

  // Notifications (gtk_services.cpp): registers the notification identity, saying on standard
  // error when the service is not there.
  static void start_notifications();
};

}  // namespace quillfen
