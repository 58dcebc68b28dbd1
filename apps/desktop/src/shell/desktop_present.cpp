// Kept apart from the other desktop files: the X11 headers' macros (Bool,
// Status, None) would clash with the program's own names.
// The program's headers come first, before the macros are defined.
#include "shell/desktop_present.hpp"

#include <atomic>

#include "shell/desktop_internal.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace lumenarch::shell {
namespace {

std::atomic<bool> present_as_new_request{false};

}  // namespace

void desktop_present_next_as_new_request() { present_as_new_request.store(true); }

// A window manager that guards against focus stealing judges a request to
// activate a window by its time. The toolkit's default is the window's last
// user input, which may be long ago, or never; the X server's time now makes
// the request as new as it is.
void desktop_present(GtkWindow* w) {
  const bool now = present_as_new_request.exchange(false);
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (now && gw && GDK_IS_X11_WINDOW(gw)) {
    gtk_window_present_with_time(w, gdk_x11_get_server_time(gw));
    return;
  }
#endif
  (void)now;
  gtk_window_present(w);
}

}  // namespace lumenarch::shell
