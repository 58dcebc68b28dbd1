#include "shell/screen_capture.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "shell/x11.hpp"

namespace lumenarch::shell {
namespace {

constexpr std::string_view kNoDisplay = "没有可截图的屏幕";
constexpr std::string_view kCaptureFailed = "无法截取屏幕，请检查系统的屏幕录制权限：{}";

struct DisplayCloser {
  // unique_ptr runs this only for a non-null pointer, so a failed open closes nothing.
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

Result<Connection> connect() {
  // A failed request here is only a failed capture.
  x11::prepare_xlib();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail(AppError::other(std::string(kNoDisplay)));
  Connection c(XOpenDisplay(name));
  if (!c) return fail(AppError::other(fmt::format("CGGetActiveDisplayList failed: cannot open display \"{}\"", name)));
  return c;
}

Result<std::vector<DisplayArea>> monitors_of(Display* d) {
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  std::vector<DisplayArea> out;
  // A null result leaves nothing to loop over. Monitors past kMaxDisplays are dropped, and
  // negative sizes become 0 before the unsigned cast could turn them huge.
  for (int i = 0; i < count && out.size() < kMaxDisplays; ++i)
    out.push_back({info[i].x, info[i].y, static_cast<std::uint32_t>(std::max(info[i].width, 0)),
                   static_cast<std::uint32_t>(std::max(info[i].height, 0))});
  if (info) XRRFreeMonitors(info);
  if (out.empty()) return fail(AppError::other(std::string(kNoDisplay)));
  return out;
}

// Scales the masked bits to 0..255. With mask 0x7e0 the shift is 5 and max is 63, so a field of 63
// gives 255 and one of 31 gives 125. A zero mask must return first, as it would make max 0 and
// divide by it.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  unsigned shift = std::countr_zero(mask);
  unsigned long v = (pixel & mask) >> shift;
  unsigned long max = mask >> shift;
  return static_cast<unsigned>(v * 255 / max);
}

std::string to_rgba(XImage* img) {
  const auto w = static_cast<std::size_t>(img->width);
  const auto h = static_cast<std::size_t>(img->height);
  std::string out(w * h * 4, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // This layout can be read byte by byte; others go through XGetPixel and the masks, at a call per
  // pixel.
  const bool plain32 = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                       img->blue_mask == 0xff && img->byte_order == LSBFirst;
  for (std::size_t y = 0; y < h; ++y) {
    // Rows step by bytes_per_line, since the image may pad them, while the output has no padding.
    const auto* row = reinterpret_cast<const unsigned char*>(img->data) + y * img->bytes_per_line;
    for (std::size_t x = 0; x < w; ++x, dst += 4) {
      if (plain32) {
        // Stored blue, green, red, pad.
        dst[0] = row[x * 4 + 2];
        dst[1] = row[x * 4 + 1];
        dst[2] = row[x * 4 + 0];
      } else {
        unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        dst[0] = static_cast<unsigned char>(channel(p, img->red_mask));
        dst[1] = static_cast<unsigned char>(channel(p, img->green_mask));
        dst[2] = static_cast<unsigned char>(channel(p, img->blue_mask));
      }
      // The image carries no alpha used here, so every pixel is made opaque.
      dst[3] = 255;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<DisplayArea>> X11ScreenCapture::displays() {
  TRY_ASSIGN(Connection c, connect());
  return monitors_of(c.get());
}

// All or nothing: one area that cannot be read discards the images already taken.
Result<std::vector<CapturedDisplay>> X11ScreenCapture::capture_all() {
  TRY_ASSIGN(Connection c, connect());
  TRY_ASSIGN(std::vector<DisplayArea> areas, monitors_of(c.get()));
  std::vector<CapturedDisplay> out;
  for (const DisplayArea& a : areas) {
    XImage* img = XGetImage(c.get(), DefaultRootWindow(c.get()), a.x, a.y, a.width, a.height, AllPlanes, ZPixmap);
    if (!img || !img->data)
      return fail(AppError::other(fmt::format(fmt::runtime(kCaptureFailed), "Failed to copy data")));
    // to_rgba copies the pixels, so the image can be destroyed right after.
    CapturedDisplay d{a, static_cast<std::uint32_t>(img->width), static_cast<std::uint32_t>(img->height), to_rgba(img)};
    XDestroyImage(img);
    out.push_back(std::move(d));
  }
  return out;
}

void RecordingScreenCapture::set_displays(std::vector<CapturedDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

// A set text wins over any displays; nullopt clears it.
void RecordingScreenCapture::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

int RecordingScreenCapture::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

Result<std::vector<DisplayArea>> RecordingScreenCapture::displays() {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(AppError::other(*failure_));
  if (displays_.empty()) return fail(AppError::other(std::string(kNoDisplay)));
  std::vector<DisplayArea> out;
  for (const auto& d : displays_) out.push_back(d.area);
  return out;
}

Result<std::vector<CapturedDisplay>> RecordingScreenCapture::capture_all() {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so failed attempts count too; displays() leaves the count alone.
  ++captures_;
  if (failure_) return fail(AppError::other(*failure_));
  if (displays_.empty()) return fail(AppError::other(std::string(kNoDisplay)));
  return displays_;
}

}  // namespace lumenarch::shell
