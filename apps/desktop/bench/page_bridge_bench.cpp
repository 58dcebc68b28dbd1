// Round trips of `ping` from a page of the desktop form (window.__LUMENARCH__
// through WebKit's message handler and back) beside the same calls over the
// socket bridge of the same running program, in alternating rounds so the
// machine's load weighs on both alike. Each call waits for its answer before
// the next is made; every answer is checked. The program runs on an Xvfb of
// its own. Each call is timed on its own where the page's clock is fine
// enough (a tick of 20 us or less); where it is coarser the page's calls are
// timed in batches, and the printout says so. The socket's calls are always
// timed one by one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "support/desktop_session.hpp"

using Clock = std::chrono::steady_clock;
using lumenarch::testing::DesktopSession;

namespace {

constexpr int kCalls = 2000;
constexpr int kRounds = 3;
constexpr int kBatch = 20;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

constexpr double kFineTickUs = 20;

void report(const char* what, const std::vector<double>& us, int batch) {
  if (batch == 1) {
    std::printf("%-22s per call: p50 %8.1f us   p95 %8.1f us   p99 %8.1f us   (%zu calls)\n", what,
                percentile(us, 0.50), percentile(us, 0.95), percentile(us, 0.99), us.size());
  } else {
    std::printf("%-22s per call, means of batches of %d (the page's clock is too coarse for one call): p50 %8.1f us"
                "   p99 %8.1f us   (%zu batches)\n",
                what, batch, percentile(us, 0.50), percentile(us, 0.99), us.size());
  }
}

}  // namespace

int main() {
  DesktopSession s;
  if (!s.ready()) {
    std::fprintf(stderr, "the desktop form did not start: %s\n", s.why().c_str());
    return 1;
  }
  std::vector<double> page, socket;
  // The page clock's tick: the smallest step seen between readings.
  auto tick = s.evaluate("main",
                         "let best = Infinity; let last = performance.now(); for (let i = 0; i < 200000 && best > 0.001; "
                         "++i) { const t = performance.now(); if (t > last) { best = Math.min(best, t - last); last = t; } } "
                         "return [best * 1000, self.crossOriginIsolated === true];",
                         std::chrono::minutes(1));
  if (!tick.ok) {
    std::fprintf(stderr, "page clock: %s\n", tick.error.c_str());
    return 1;
  }
  const double tick_us = tick.value.as_array()[0].as_double();
  const int batch = tick_us <= kFineTickUs ? 1 : kBatch;
  std::printf("page clock: a tick of %.1f us (cross-origin isolated: %s); page calls timed %s\n", tick_us,
              tick.value.as_array()[1].as_bool() ? "yes" : "no", batch == 1 ? "one by one" : "in batches");
  const std::string script = "const times = []; for (let b = 0; b < " + std::to_string(kCalls / batch) +
                             "; ++b) { const t = performance.now(); for (let j = 0; j < " + std::to_string(batch) +
                             "; ++j) { const i = b * " + std::to_string(batch) +
                             " + j; const r = await __LUMENARCH__.invoke(\"ping\", {name: \"b\" + i}); "
                             "if (r !== \"pong, b\" + i) throw \"wrong answer \" + r; } "
                             "times.push((performance.now() - t) * 1000 / " + std::to_string(batch) + "); } return times;";
  for (int round = 0; round < kRounds; ++round) {
    auto answer = s.evaluate("main", script, std::chrono::minutes(10));
    if (!answer.ok) {
      std::fprintf(stderr, "page round failed: %s\n", answer.error.c_str());
      return 1;
    }
    for (auto& v : answer.value.as_array()) page.push_back(v.as_double());
    // The same calls over the socket bridge, each timed.
    for (int i = 0; i < kCalls; ++i) {
      auto t = Clock::now();
      auto r = s.bridge().request("ping", "{\"name\":\"b" + std::to_string(i) + "\"}");
      if (!r.ok || r.json != "\"pong, b" + std::to_string(i) + "\"") {
        std::fprintf(stderr, "socket call failed: %s\n", r.error.c_str());
        return 1;
      }
      socket.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
  }
  report("ping, page bridge", page, batch);
  report("ping, socket bridge", socket, 1);
  if (batch == 1) {
    std::printf("page / socket at p50: %.2f\n", percentile(page, 0.5) / percentile(socket, 0.5));
  } else {
    // Batch means against the socket's mean: the same kind of figure.
    double sum = 0;
    for (double v : socket) sum += v;
    std::printf("page / socket, mean per call: %.2f (page p50 of batch means against the socket's mean %.1f us)\n",
                percentile(page, 0.5) / (sum / static_cast<double>(socket.size())), sum / static_cast<double>(socket.size()));
  }
  return 0;
}
