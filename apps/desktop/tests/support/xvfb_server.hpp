#pragma once
// A real X server for the capture tests: Xvfb on a display number it picks
// itself (-displayfd), its monitors set through XRandR and its root window
// painted with known colours. Stopped (its process group killed) when the
// object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/screen_capture.hpp"

namespace lumenarch::testing {

class XvfbServer {
 public:
  // A screen of width × height; started() is false when Xvfb is missing or
  // did not report its display within the limit.
  XvfbServer(unsigned width, unsigned height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool started() const { return !display_.empty(); }
  // Ends the server now, as a display that goes away; its clients see
  // their connections break.
  void stop();
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

  // Replaces the server's monitors by these areas, in order.
  bool set_monitors(const std::vector<shell::DisplayArea>& areas);
  // Fills `area` of the root window with one opaque colour.
  bool paint(const shell::DisplayArea& area, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // The same, into the root window's background, so that the colours come
  // back wherever a window that covered them goes away.
  bool paint_backdrop(const shell::DisplayArea& area, std::uint8_t r, std::uint8_t g, std::uint8_t b);

 private:
  pid_t pid_ = -1;
  std::string display_;
  unsigned long backdrop_ = 0;  // a pixmap the server keeps after we disconnect
};

}  // namespace lumenarch::testing
