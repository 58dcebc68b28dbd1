#pragma once
// Still images of the active displays. The system form talks X11 in
// process: one connection per call, opened from DISPLAY, the active
// monitors of XRandR in the server's order, each area read from the root
// window. X11 pixels are logical units here. Calls block; run them on the
// blocking pool. Failures are the texts the capture flow shows.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

// One display's area in the global display space, in logical units.
struct DisplayArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayArea&) const = default;
};

struct CapturedDisplay {
  DisplayArea area;
  // Tightly packed 8-bit RGBA rows, top to bottom.
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::string rgba;
};

inline constexpr std::size_t kMaxDisplays = 16;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The active displays, in order; none is "没有可截图的屏幕".
  virtual Result<std::vector<DisplayArea>> displays() = 0;
  // Every active display captured, in the same order.
  virtual Result<std::vector<CapturedDisplay>> capture_all() = 0;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<DisplayArea>> displays() override;
  Result<std::vector<CapturedDisplay>> capture_all() override;
};

// Answers the displays it is given, or the failure it is told.
class RecordingScreenCapture final : public ScreenCapture {
 public:
  void set_displays(std::vector<CapturedDisplay> displays);
  void set_failure(std::optional<std::string> text);
  int captures() const;

  Result<std::vector<DisplayArea>> displays() override;
  Result<std::vector<CapturedDisplay>> capture_all() override;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedDisplay> displays_;
  std::optional<std::string> failure_;
  int captures_ = 0;
};

}  // namespace lumenarch::shell
