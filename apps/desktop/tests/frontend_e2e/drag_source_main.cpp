// A window of another program that offers files to a drag, as a file
// manager does, so a test can drag them onto the program's windows over
// XDND with the pointer alone.
//
// usage: desktop_drag_source X Y PATH...
// The window is placed at X,Y; once it is on screen it prints
// "ready X Y WIDTH HEIGHT" (its inner area in root coordinates), and
// "dropped ACTION" or "cancelled" when a drag of it ends. It quits by itself
// after five minutes, so a failed test never leaves it behind.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void on_drag_end(GtkWidget*, GdkDragContext* ctx, gpointer) {
  const GdkDragAction action = gdk_drag_context_get_selected_action(ctx);
  say(action == 0 ? "cancelled" : "dropped " + std::to_string(static_cast<int>(action)));
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  say("cancelled");
  return TRUE;
}

gboolean on_mapped(GtkWidget* win, GdkEvent*, gpointer) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(win), &x, &y);
  say("ready " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(gtk_widget_get_allocated_width(win)) +
      " " + std::to_string(gtk_widget_get_allocated_height(win)));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fputs("usage: desktop_drag_source X Y PATH...\n", stderr);
    return 2;
  }
  // As a file manager offers them: file:// addresses, percent-encoded.
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "desktop_drag_source: not an absolute path: %s\n", argv[i]);
      return 2;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 120);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), area);

  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(
      300, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
