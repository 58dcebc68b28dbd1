#pragma once
// The main thread's loop of the desktop form: GLib's default main context
// iterated by hand, its waits made through the shell's io_context, so that
// both are served on this thread and neither polls the other.
namespace boost::asio {
class io_context;
}

namespace lumenarch::shell {

// Until `io` is stopped. Call on the thread that initialised GTK.
void run_glib_with(boost::asio::io_context& io);

}  // namespace lumenarch::shell
