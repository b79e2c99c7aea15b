// The GTK shell's desktop services: notifications through libnotify, the system's file pickers and
// the one running instance per working folder.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "core/app.hpp"
#include "desktop/gtk_shell_impl.hpp"

namespace quillfen {

namespace {

// Whether the notification server reads bodies as markup: then every body is escaped, since
// bodies carry game names and servers' texts, which are never markup of ours.
bool bodies_are_markup = false;

}  // namespace

void GtkShell::Impl::start_notifications() {
  if (notify_is_initted()) return;
  if (!notify_init(std::string(kBundleIdentifier).c_str())) {
    std::cerr << "Cannot show notification: the notification service is not available\n";
    return;
  }
  GList* capabilities = notify_get_server_caps();
  for (GList* item = capabilities; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) {
      bodies_are_markup = true;
    }
  }
  g_list_free_full(capabilities, g_free);
}

void GtkShell::notify_now(std::string_view source, std::string_view title, std::string_view body) {
  Impl::start_notifications();
  std::string text(body);
  gchar* shown =
      bodies_are_markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  NotifyNotification* notification =
      notify_notification_new(std::string(title).c_str(), shown, nullptr);
  g_free(shown);
  notify_notification_set_app_name(notification, std::string(source).c_str());
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::cerr << "Cannot show notification: " << (error ? error->message : "refused") << "\n";
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

void GtkShell::notify(std::string_view source, std::string_view title, std::string_view body) {
  run_on_main([source = std::string(source), title = std::string(title), body = std::string(body)] {
    notify_now(source, title, body);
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

void GtkShell::set_command_line_handler(CommandLineHandler handler) {
  impl_->command_line_handler = std::move(handler);
}

namespace {

// A command line handed over by another start: answered on the event loop once the handler is
// done. The other start waits until the command line object is released.
gint on_command_line(GApplication* application, GApplicationCommandLine* line, gpointer data) {
  auto* handler = static_cast<GtkShell::CommandLineHandler*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_strfreev(argv);
  // The separator hand_over_command_line puts first.
  if (!arguments.empty() && arguments.front() == "--") arguments.erase(arguments.begin());
  if (arguments.empty() || !*handler) {
    g_application_activate(application);
    return 0;
  }
  g_object_ref(line);
  (*handler)(std::move(arguments), [line](int status, std::string out, std::string err) {
    run_on_main([line, status, out = std::move(out), err = std::move(err)] {
      if (!out.empty()) g_application_command_line_print(line, "%s", out.c_str());
      if (!err.empty()) g_application_command_line_printerr(line, "%s", err.c_str());
      g_application_command_line_set_exit_status(line, status);
      g_object_unref(line);
    });
  });
  return 0;
}

}  // namespace

bool GtkShell::hand_over_to_running_instance() {
  std::string id = instance_id();
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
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
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line),
                   &impl_->command_line_handler);
  return false;
}

std::optional<int> GtkShell::hand_over_command_line(int argc, char** argv) {
  // A launcher never becomes the first instance: when no window runs here, registering fails
  // (or, without a session bus, registers nothing remote) and the caller carries the command out
  // itself.
  GApplication* application = g_application_new(
      instance_id().c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                            G_APPLICATION_IS_LAUNCHER));
  GError* error = nullptr;
  std::optional<int> status;
  if (!g_application_register(application, nullptr, &error)) {
    g_error_free(error);
  } else if (g_application_get_is_remote(application)) {
    // The window's output is written as it came, in UTF-8, whatever this process's locale: by
    // default GLib converts it to the locale's character set, "?" for all else under "C".
    g_set_print_handler([](const gchar* text) { std::fputs(text, stdout); });
    g_set_printerr_handler([](const gchar* text) { std::fputs(text, stderr); });
    // GLib's hand-over drops the first "--" of a command line, unless it comes first: one put
    // first, which the window takes away again, carries the command line over as it was typed.
    std::vector<char*> arguments(argv, argv + argc);
    char separator[] = "--";
    arguments.insert(arguments.begin() + 1, separator);
    status = g_application_run(application, static_cast<int>(arguments.size()), arguments.data());
    std::fflush(stdout);
    std::fflush(stderr);
  }
  g_object_unref(application);
  return status;
}

}  // namespace quillfen
