// Whether the display can show what a GPU composites. Apart from the other
// desktop files: Xlib's macros clash with the program's names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>

namespace lumenarch::shell {

bool desktop_gpu_usable();

// The X server speaks DRI3 and a render node is ours to open. Xvfb and most
// virtual machines cannot, and a view that composites there stays blank.
bool desktop_gpu_usable() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  int opcode = 0, event = 0, error = 0;
  bool dri3 = XQueryExtension(x, "DRI3", &opcode, &event, &error);
  XCloseDisplay(x);
  if (!dri3) return false;
  for (int i = 128; i < 136; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/dri/renderD%d", i);
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

}  // namespace lumenarch::shell
