// The X display going away under the desktop form. Xlib's default ends the
// process at once, with no word and nothing cleaned up; here the loss is
// said and the program ends the ordered way.
#include <atomic>
#include <functional>
#include <string>

#include "shell/desktop_internal.hpp"
#include "shell/x11.hpp"

// Xlib's macros (Status, None, …) after every header of ours.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace lumenarch::shell {

namespace {

std::function<void(std::string)>* lost_handler = nullptr;
std::atomic<bool> lost{false};

void on_lost(Display* display, void*) {
  if (lost.exchange(true)) return;
  std::string why = "the connection to X server " + std::string(DisplayString(display)) + " broke";
  if (lost_handler && *lost_handler) (*lost_handler)(std::move(why));
}

}  // namespace

void watch_display_loss(std::function<void(std::string)> on_lost_display) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  delete lost_handler;
  lost_handler = new std::function<void(std::string)>(std::move(on_lost_display));
  x11::outlive_server(gdk_x11_display_get_xdisplay(display), &on_lost, nullptr);
}

}  // namespace lumenarch::shell
