// Round trips of `ping` from a page of the desktop form (window.__LUMENARCH__
// through WebKit's message handler and back) beside the same calls over the
// socket bridge of the same running program, in alternating rounds so the
// machine's load weighs on both alike. Each call waits for its answer before
// the next is made; every answer is checked. The program runs on an Xvfb of
// its own.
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-28s p50 %8.1f us   p99 %8.1f us   (%zu calls)\n", what, percentile(us, 0.50), percentile(us, 0.99),
              us.size());
}

}  // namespace

int main() {
  DesktopSession s;
  if (!s.ready()) {
    std::fprintf(stderr, "the desktop form did not start: %s\n", s.why().c_str());
    return 1;
  }
  std::vector<double> page, socket;
  const std::string script = "const times = []; for (let i = 0; i < " + std::to_string(kCalls) +
                             "; ++i) { const t = performance.now(); const r = await __LUMENARCH__.invoke(\"ping\", "
                             "{name: \"b\" + i}); times.push((performance.now() - t) * 1000); "
                             "if (r !== \"pong, b\" + i) throw \"wrong answer \" + r; } return times;";
  for (int round = 0; round < kRounds; ++round) {
    auto answer = s.evaluate("main", script, std::chrono::minutes(10));
    if (!answer.ok) {
      std::fprintf(stderr, "page round failed: %s\n", answer.error.c_str());
      return 1;
    }
    for (auto& v : answer.value.as_array()) page.push_back(v.as_double());
    for (int i = 0; i < kCalls; ++i) {
      std::string args = "{\"name\":\"b" + std::to_string(i) + "\"}";
      auto t = Clock::now();
      auto r = s.bridge().request("ping", args);
      socket.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      if (!r.ok || r.json != "\"pong, b" + std::to_string(i) + "\"") {
        std::fprintf(stderr, "socket call failed: %s\n", r.error.c_str());
        return 1;
      }
    }
  }
  report("ping, page bridge", page);
  report("ping, socket bridge", socket);
  std::printf("page / socket at p50: %.2f\n", percentile(page, 0.5) / percentile(socket, 0.5));
  return 0;
}
