// Round trips of `ping` over the command bridge of a running lumenarch-desktop:
// 10,000 calls from one client, then 10,000 from 8 clients at once. Each
// client waits for a reply before it sends its next call. Every reply is
// checked: its id must be the pending one and its text the echo of that call.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumenarch::testing::BridgeClient;

namespace {

constexpr int kCalls = 10000;

struct ClientResult {
  std::vector<double> micros;
  int lost = 0;
  int wrong = 0;
};

// `calls` pings, one at a time; ids are unique across all clients.
ClientResult run_client(const fs::path& socket, int client, int calls) {
  ClientResult res;
  BridgeClient c(socket);
  if (!c.connected()) {
    res.lost = calls;
    return res;
  }
  for (int i = 0; i < calls; ++i) {
    long id = static_cast<long>(client) * 1000000 + i;
    std::string name = "c";
    name += std::to_string(client);
    name += '-';
    name += std::to_string(i);
    const std::string line =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\",\"args\":{\"name\":\"" + name + "\"}}";
    auto t0 = Clock::now();
    c.send_line(line);
    auto reply = c.read_line(std::chrono::seconds(30));
    if (!reply) {
      res.lost += calls - i;
      break;
    }
    auto t1 = Clock::now();
    std::string expect = "{\"id\":" + std::to_string(id) + ",\"ok\":\"pong, " + name + "\"}";
    if (*reply != expect) ++res.wrong;
    res.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Nothing may arrive after the last reply: a second answer would show here.
  if (c.read_line(std::chrono::milliseconds(200))) ++res.wrong;
  return res;
}

// CPU time (user + system) the application has used so far, in µs.
double server_cpu_micros(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void report(const char* label, std::vector<ClientResult> results, double server_cpu) {
  std::vector<double> all;
  int lost = 0, wrong = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.micros.begin(), r.micros.end());
    lost += r.lost;
    wrong += r.wrong;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf("%-18s calls=%zu  median=%.1f us  p99=%.1f us  max=%.1f us  lost=%d  wrong-or-duplicate=%d"
              "  server-cpu/call=%.1f us\n",
              label, all.size(), pct(0.5), pct(0.99), all.empty() ? 0.0 : all.back(), lost, wrong,
              all.empty() ? 0.0 : server_cpu / static_cast<double>(all.size()));
}

}  // namespace

int main() {
  lumenarch::testing::TempDir home;
  const fs::path socket = home / "b.sock";
  lumenarch::testing::DesktopInstance app(home.path(), socket);
  int status = 1;
  if (!lumenarch::testing::wait_until_connectable(socket, std::chrono::seconds(10))) {
    std::fprintf(stderr, "lumenarch-desktop did not open its bridge\n%s", app.output().c_str());
  } else {
    const pid_t pid = app.pid();
    // Warm-up.
    run_client(socket, 99, 500);
    double cpu0 = server_cpu_micros(pid);
    auto single = run_client(socket, 0, kCalls);
    report("1 client x 10000", {std::move(single)}, server_cpu_micros(pid) - cpu0);

    cpu0 = server_cpu_micros(pid);
    std::vector<ClientResult> results(8);
    std::vector<std::thread> threads;
    for (int c = 0; c < 8; ++c)
      threads.emplace_back([&, c] { results[c] = run_client(socket, c + 1, kCalls / 8); });
    for (auto& t : threads) t.join();
    report("8 clients x 1250", std::move(results), server_cpu_micros(pid) - cpu0);
    std::printf("load average at the end: ");
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
      std::fclose(f);
    }
    status = 0;
  }
  return status;
}
