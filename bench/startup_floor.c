/* The floor under the program's start on this machine: the least any WebKitGTK window takes to
 * show a page. A window titled TITLE, 1280 x 720, whose web view (made and loading before the
 * window is shown, with the same web process settings as the program) shows a page that is one
 * dark colour and nothing else: no script, no style sheet, no call. bench/startup.sh measures it
 * with the same probe when FLOOR=1; "usable" is then the dark page's first paint.
 *
 *   startup_floor TITLE */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Quillfen");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html style=\"background:#123\"><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
