/*
 * Keeps the latest X error code of each connection in a locked map: Xlib's error handler writes it
 * and take_error reads and erases it, so a caller sends requests, syncs, then asks.
 */
#include "shell/x11.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace lumenarch::shell::x11 {
namespace {

std::mutex& errors_mutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, int>& errors() {
  static std::map<Display*, int> e;
  return e;
}

int record_error(Display* d, XErrorEvent* e) {
  std::lock_guard lock(errors_mutex());
  errors()[d] = e->error_code;
  return 0;
}

// The exit handler that follows says what a lost connection means.
int on_io_error(Display*) { return 0; }

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&record_error);
  });
}

void outlive_server(Display* display, void (*lost)(Display*, void*), void* data) {
  static std::once_flag once;
  // The I/O error handler is one for the whole process, so it is set once; the exit handler
  // belongs to a single display and is set on each call.
  std::call_once(once, [] { XSetIOErrorHandler(&on_io_error); });
  XSetIOErrorExitHandler(display, lost, data);
}

int take_error(Display* display) {
  std::lock_guard lock(errors_mutex());
  auto it = errors().find(display);
  if (it == errors().end()) return 0;
  int code = it->second;
  errors().erase(it);
  return code;
}

}  // namespace lumenarch::shell::x11
