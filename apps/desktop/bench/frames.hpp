#pragma once
// Frame times read in the page, and how a goal is judged on them. This
// WebKit's clocks (animation-frame times, performance.now()) tick in whole
// milliseconds, so a page that never misses a refresh reads 16 and 17 ms
// and a goal of 16.7 ms could never be met to the letter. A goal is judged
// on the clock the page has: rounded up to its next tick, measured, not
// assumed. Beside it stands what a person sees as a stutter: the share of
// frames longer than one and a half refreshes.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumenarch::bench {

// Nearest rank; NaN for no values, so a figure that has none says so.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The smallest step performance.now() makes in the page, in ms: the body
// of an async function, as the benches run their scripts.
inline constexpr std::string_view kClockTickScript = R"js(
let tick = Infinity, last = performance.now();
const end = last + 60;
for (;;) {
  const t = performance.now();
  if (t > last) { tick = Math.min(tick, t - last); last = t; }
  if (t >= end) break;
}
return tick;
)js";

struct FrameClock {
  double tick_ms = 1;      // the clock's resolution
  double refresh_ms = 0;   // the page's refresh period, from frames at rest
};

// The refresh period is the mean of an idle page's whole frames (a mean of
// 16- and 17-ms readings is the true period; their median is not). Left out
// are the frames the machine dropped and the split ones: a rendering update
// between two refreshes (a picture landing) runs the frame callbacks too,
// and reads as 3 + 13 ms.
inline FrameClock frame_clock(double tick_ms, const std::vector<double>& idle) {
  FrameClock c;
  c.tick_ms = tick_ms > 0 && std::isfinite(tick_ms) ? tick_ms : 1;
  const double median = percentile(idle, 0.5);
  double sum = 0;
  size_t n = 0;
  for (double f : idle)
    if (f >= median * 0.75 && f <= median * 1.5) sum += f, ++n;
  c.refresh_ms = n ? sum / static_cast<double>(n) : 1000.0 / 60;
  return c;
}

// The bound a goal has on this clock: the goal rounded up to its next tick.
inline double bound_on_clock(double goal_ms, const FrameClock& c) {
  return std::ceil(goal_ms / c.tick_ms - 1e-9) * c.tick_ms;
}

struct FrameFigure {
  double p50 = NAN, p95 = NAN, worst = NAN;
  double stutter_share = NAN;  // frames over 1.5 refreshes
  double bound_ms = NAN;
  bool met = false;
  std::string text;  // "p50 …, p95 …, … : met"
};

// One figure against its goal, as one line's worth of text.
inline FrameFigure judge_frames(const std::vector<double>& frames, double goal_ms, const FrameClock& c) {
  FrameFigure f;
  f.p50 = percentile(frames, 0.5);
  f.p95 = percentile(frames, 0.95);
  f.worst = percentile(frames, 1);
  size_t long_frames = 0;
  for (double x : frames)
    if (x > c.refresh_ms * 1.5) ++long_frames;
  f.stutter_share = frames.empty() ? NAN : 100.0 * static_cast<double>(long_frames) / static_cast<double>(frames.size());
  f.bound_ms = bound_on_clock(goal_ms, c);
  // The page's times carry float noise (694.0000000000001): a tick's
  // thousandth is within one reading.
  f.met = !frames.empty() && f.p95 <= f.bound_ms + c.tick_ms * 1e-3;
  f.text = fmt::format(
      "p50 {:.1f} ms, p95 {:.1f} ms, worst {:.1f} ms ({} frames, {:.1f} % over 1.5 refreshes of {:.1f} ms); goal p95 <= "
      "{:.1f} ms, on the page's {:g} ms clock <= {:g} ms: {}",
      f.p50, f.p95, f.worst, frames.size(), f.stutter_share, c.refresh_ms, goal_ms, c.tick_ms, f.bound_ms,
      verdict(f.met));
  return f;
}

}  // namespace lumenarch::bench
