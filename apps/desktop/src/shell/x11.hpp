#pragma once
// Xlib as the program uses it: threads enabled once, and an error handler
// that records a failed request for its connection instead of ending the
// process.
struct _XDisplay;

namespace lumenarch::shell::x11 {

void prepare_xlib();
// The code of the last error reported on `display` since the previous call
// (0: none), cleared. Call XSync first to collect the replies.
int take_error(_XDisplay* display);

}  // namespace lumenarch::shell::x11
