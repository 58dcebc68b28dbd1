#include "shell/desktop_loop.hpp"

#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <glib.h>

#include "base/log.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::shell {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log_targets::kShell;

// Fills in which of GLib's descriptors are ready now; true when any is.
bool poll_now(std::vector<GPollFD>& fds, int n) {
  for (int i = 0; i < n; ++i) fds[i].revents = 0;
  if (n == 0) return false;
  static_assert(sizeof(GPollFD) == sizeof(pollfd));
  int r;
  do r = ::poll(reinterpret_cast<pollfd*>(fds.data()), n, 0);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Serves `io` until one of GLib's descriptors is ready, GLib's time-out has
// passed, a handler of `io` has run or `io` is stopped. The descriptors are registered afresh for each
// wait: a descriptor that is ready already reports at once.
void wait_for_glib(asio::io_context& io, const std::vector<GPollFD>& fds, int n, int timeout_ms) {
  auto fired = std::make_shared<bool>(false);
  std::map<int, gushort> wanted;
  for (int i = 0; i < n; ++i)
    if (fds[i].fd >= 0) wanted[fds[i].fd] |= fds[i].events;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watches;
  watches.reserve(wanted.size());
  for (auto [fd, events] : wanted) {
    auto d = std::make_unique<asio::posix::stream_descriptor>(io);
    boost::system::error_code ec;
    d->assign(fd, ec);
    if (ec) {
      // Not a descriptor epoll can watch: no blocking wait this round.
      log::debug(kTarget, "main loop cannot watch descriptor {}: {}", fd, ec.message());
      *fired = true;
      continue;
    }
    auto done = [fired](boost::system::error_code e) {
      if (e != asio::error::operation_aborted) *fired = true;
    };
    if (events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR))
      d->async_wait(asio::posix::stream_descriptor::wait_read, done);
    if (events & G_IO_OUT) d->async_wait(asio::posix::stream_descriptor::wait_write, done);
    watches.push_back(std::move(d));
  }
  // Any handler that ran ends the wait: it may have added a GLib source, and
  // GLib wakes no one for a source its owner thread adds, so the time-out
  // and descriptors computed before it are stale.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!*fired && !io.stopped()) {
    if (timeout_ms < 0) io.run_one();
    else io.run_one_until(deadline);
  }
  // The descriptors stay GLib's; their cancelled waits finish later.
  for (auto& d : watches) (void)d->release();
}

}  // namespace

void run_glib_with(asio::io_context& io) {
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) {
    log::error(kTarget, "the main context belongs to another thread; windows will not respond");
    io.run();
    return;
  }
  std::vector<GPollFD> fds(32);
  while (!io.stopped()) {
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    gint timeout = -1;
    gint n;
    while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size()))
      fds.resize(static_cast<size_t>(n));
    if (timeout != 0 && !poll_now(fds, n)) {
      wait_for_glib(io, fds, n, timeout);
      poll_now(fds, n);
    }
    if (g_main_context_check(ctx, priority, fds.data(), n)) g_main_context_dispatch(ctx);
    // Work that became ready meanwhile, so a busy GLib cannot starve it.
    io.poll();
  }
  g_main_context_release(ctx);
}

}  // namespace lumenarch::shell
