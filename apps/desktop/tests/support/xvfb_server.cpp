/*
 * Runs Xvfb as a child process and draws on it as an ordinary X client. The constructor forks the
 * server and reads its display number from a pipe; an empty display_ afterwards means that the
 * start failed. Each call that sets monitors or paints opens its own connection, syncs and closes
 * it again, so the calls share nothing on the client side but the display name and the backdrop
 * pixmap's id.
 */
#include "support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace lumenarch::testing {
namespace {

// Lets unique_ptr close the connection on every return path; it is not called for a null Display.
struct Closer {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, Closer>;

}  // namespace

XvfbServer::XvfbServer(unsigned width, unsigned height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // For 1280 by 720 this gives "1280x720x24". The depth of 24 is what the colour packing in the
  // paint methods relies on.
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  // The child leads its own process group, so stop() can kill it with whatever it started. If exec
  // fails, the child exits with 127 and its end of the pipe closes; since the parent closes its
  // copy of the write end too, the read below meets end of file at once instead of waiting for the
  // deadline.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  // One deadline covers all the reads together, so a number arriving in pieces does not extend the
  // limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    // The timeout is at least 1 ms: a negative one, possible if the deadline passes after the
    // loop's check, would make poll wait without limit.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  // A number counts once its line is complete: "99\n" becomes ":99", while "9" without the newline
  // leaves display_ empty.
  if (auto nl = number.find('\n'); nl != std::string::npos) display_ = ":" + number.substr(0, nl);
}

XvfbServer::~XvfbServer() { stop(); }

// Safe to call twice, as the destructor does after an explicit stop: pid_ is -1 by then. waitpid
// reaps the child so no zombie stays. display_ is kept, so started() still tells that the server
// once came up.
void XvfbServer::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool XvfbServer::set_monitors(const std::vector<shell::DisplayArea>& areas) {
  Connection c(XOpenDisplay(display_.c_str()));
  if (!c) return false;
  Display* d = c.get();
  Window root = DefaultRootWindow(d);
  int count = 0;
  XRRMonitorInfo* old = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; i < count; ++i)
    if (!old[i].automatic) XRRDeleteMonitor(d, root, old[i].name);
  if (old) XRRFreeMonitors(old);
  // The first monitor takes the screen's output, so the server lists no
  // automatic monitor of its own beside ours.
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  for (size_t i = 0; i < areas.size(); ++i) {
    // The first monitor gets room for one output if the screen has any; the others are made
    // without outputs, which the check of noutput below relies on.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 && res && res->noutput > 0 ? 1 : 0);
    std::string name = "TEST-" + std::to_string(i);
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = i == 0;
    m->x = areas[i].x;
    m->y = areas[i].y;
    m->width = static_cast<int>(areas[i].width);
    m->height = static_cast<int>(areas[i].height);
    // The physical size in millimetres is set to the pixel size, one millimetre per pixel.
    m->mwidth = static_cast<int>(areas[i].width);
    m->mheight = static_cast<int>(areas[i].height);
    if (m->noutput == 1) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  if (res) XRRFreeScreenResources(res);
  // Waits until the server has handled the requests, so another client that looks next sees the
  // new monitors.
  XSync(d, False);
  return true;
}

bool XvfbServer::paint(const shell::DisplayArea& area, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Connection c(XOpenDisplay(display_.c_str()));
  if (!c) return false;
  Display* d = c.get();
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  // Packs the channels as 0xRRGGBB: r 255, g 128, b 0 gives 0xFF8000.
  XSetForeground(d, gc, (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b);
  // Without this mode the fill would be clipped by child windows of the root; with it, it draws
  // over them too.
  XSetSubwindowMode(d, gc, IncludeInferiors);
  XFillRectangle(d, root, gc, area.x, area.y, area.width, area.height);
  XFreeGC(d, gc);
  XSync(d, False);
  return true;
}

bool XvfbServer::paint_backdrop(const shell::DisplayArea& area, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Connection c(XOpenDisplay(display_.c_str()));
  if (!c) return false;
  Display* d = c.get();
  Window root = DefaultRootWindow(d);
  // The first call makes a pixmap as large as the screen, and later calls add to it, so earlier
  // rectangles stay. RetainPermanent must be set on this connection, as the pixmap would otherwise
  // be freed when it closes. A new pixmap's contents are undefined, hence the black fill.
  if (!backdrop_) {
    XSetCloseDownMode(d, RetainPermanent);
    const int screen = DefaultScreen(d);
    backdrop_ = XCreatePixmap(d, root, static_cast<unsigned>(DisplayWidth(d, screen)),
                              static_cast<unsigned>(DisplayHeight(d, screen)), static_cast<unsigned>(DefaultDepth(d, screen)));
    GC black = XCreateGC(d, backdrop_, 0, nullptr);
    XSetForeground(d, black, 0);
    XFillRectangle(d, backdrop_, black, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                   static_cast<unsigned>(DisplayHeight(d, screen)));
    XFreeGC(d, black);
  }
  GC gc = XCreateGC(d, backdrop_, 0, nullptr);
  XSetForeground(d, gc, (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b);
  XFillRectangle(d, backdrop_, gc, area.x, area.y, area.width, area.height);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, backdrop_);
  // Setting the background does not change what is on the screen; clearing the window repaints it
  // from the pixmap.
  XClearWindow(d, root);
  XSync(d, False);
  return true;
}

}  // namespace lumenarch::testing
