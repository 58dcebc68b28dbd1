// From the capture shortcut to the snip window on screen with the frozen
// display in it: the key is pressed through the X server (xdotool), the
// clock stops when the window over the 1920 × 1080 display is mapped, which
// its page asks for only once the image is drawn. Each capture is ended
// over the socket bridge before the next; the first capture, which starts
// the page, is not counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/desktop_session.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lumenarch::testing::DesktopSession;
using lumenarch::testing::XWindowInfo;

namespace {

constexpr int kCaptures = 20;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

bool snip_shown(const std::vector<XWindowInfo>& ws, bool want) {
  for (const auto& w : ws)
    if (w.title == "Lumenarch截图" && w.mapped && w.area.width == 1920 && w.area.height == 1080) return want;
  return !want;
}

}  // namespace

int main() {
  DesktopSession s;
  if (!s.ready()) {
    std::fprintf(stderr, "the desktop form did not start: %s\n", s.why().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i <= kCaptures; ++i) {
    auto t = Clock::now();
    if (s.xdotool({"key", "F1"}) != 0) {
      std::fprintf(stderr, "xdotool failed\n");
      return 1;
    }
    if (!s.wait_windows([](const auto& ws) { return snip_shown(ws, true); }, 120s)) {
      std::fprintf(stderr, "capture %d: no snip window\n%s\n", i, s.program().output().c_str());
      return 1;
    }
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (i > 0) ms.push_back(took);
    auto end = s.bridge().request("screenshot_cancel", "{}", 60s);
    if (!end.ok || !s.wait_windows([](const auto& ws) { return snip_shown(ws, false); }, 120s)) {
      std::fprintf(stderr, "capture %d did not end: %s\n", i, end.error.c_str());
      return 1;
    }
  }
  std::printf("capture shortcut to snip window shown (1920x1080, %d captures): p50 %.1f ms   p90 %.1f ms   max %.1f ms\n",
              kCaptures, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0));
  return 0;
}
