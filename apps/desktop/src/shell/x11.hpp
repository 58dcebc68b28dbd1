#pragma once
// Xlib as the program uses it: threads enabled once, and an error handler
// that records a failed request for its connection instead of ending the
// process.
struct _XDisplay;

namespace lumenarch::shell::x11 {

void prepare_xlib();
// When the server of `display` goes away, Xlib ends the process at once.
// After this it calls `lost(display, data)` instead and leaves the
// connection broken; the owner must not wait on it again (Xlib may block).
void outlive_server(_XDisplay* display, void (*lost)(_XDisplay*, void*), void* data);
// The code of the last error reported on `display` since the previous call
// (0: none), cleared. Call XSync first to collect the replies.
int take_error(_XDisplay* display);

}  // namespace lumenarch::shell::x11
