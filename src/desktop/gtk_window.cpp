// The GTK shell's window: the web view showing the embedded page on its own scheme, the page's
// command calls and their answers, events, and the window's life.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "core/app.hpp"
#include "desktop/gtk_shell_impl.hpp"
#include "desktop/web_page.hpp"

// Generated from ui/dist and icons/ at build time (glib-compile-resources --manual-register).
extern "C" void quillfen_page_register_resource(void);
extern "C" void quillfen_icons_register_resource(void);

namespace quillfen {

namespace {

constexpr const char* kPageResourcePrefix = "/app/quillfen/page/";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

#ifdef QUILLFEN_DEV_SERVER
// A development build shows the page from the Vite dev server instead of the embedded copy.
constexpr std::string_view kShownOrigin = QUILLFEN_DEV_SERVER;
#else
constexpr std::string_view kShownOrigin = kPageOrigin;
#endif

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

  hand_over_start_answers();

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, nullptr));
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

void GtkShell::Impl::hand_over_start_answers() {
  if (!start_answers) return;
  std::optional<nlohmann::ordered_json> answers = start_answers();
  if (!answers) return;
  // Only the page's own documents get them, in the top frame.
  std::string page_documents = std::string(kShownOrigin) + "/*";
  const char* allowed[] = {page_documents.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      start_answers_script(*answers).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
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
  auto* impl = static_cast<Impl*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) ++impl->page_generation;
  // The answers were true when the window was made; a page loaded again later asks for its own.
  if (event == WEBKIT_LOAD_FINISHED && impl->content != nullptr) {
    webkit_user_content_manager_remove_all_scripts(impl->content);
  }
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

namespace {

// WebKit's default folders for a program named "quillfen" are the installed data folder itself
// and the installed cache, whatever folder the program runs in; ours are web_storage_folders'.
WebKitWebContext* make_web_context() {
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  const char* home = g_get_home_dir();
  std::filesystem::path installed = installed_data_folder(g_getenv("XDG_DATA_HOME"), home);
  // Resolved as the working directory is, so a link on the way does not make it another folder.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(installed, error);
  WebStorageFolders folders = web_storage_folders(
      here, error ? installed : resolved, installed_cache_folder(g_getenv("XDG_CACHE_HOME"), home));
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                      "base-cache-directory", folders.cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context holds it
  return context;
}

}  // namespace

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
}

void GtkShell::set_start_answers(StartAnswers answers) {
  impl_->start_answers = std::move(answers);
}

Result<void, std::string> GtkShell::build(WindowLifetime lifetime) {
  impl_->lifetime = lifetime;
  impl_->loop_thread = std::this_thread::get_id();
  g_set_prgname("quillfen");
  g_set_application_name(std::string(kProductName).c_str());
  // The command line is the program's own (command_line.hpp); the toolkit gets none of it.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  quillfen_page_register_resource();
  quillfen_icons_register_resource();
  Impl::start_notifications();
  if (impl_->tray_handler) impl_->start_tray();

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

  impl_->web_context = make_web_context();
  WebKitWebContext* context = impl_->web_context;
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

void GtkShell::quit() {
  run_on_main([] { gtk_main_quit(); });
}

}  // namespace quillfen
