// Round trips of `ping` over the command bridge of a running lumenarch-desktop,
// beside the same traffic to a bare line echo on a Unix socket (one thread,
// epoll), the least any line protocol over such a socket can cost here. Both
// get 10,000 calls from one client, then 10,000 from 8 clients at once, in
// alternating rounds, so that the machine's load weighs on both alike. Each
// client waits for a reply before it sends its next call, and every reply is
// checked: the program's must be the pong of that call, the echo's the line.
//
// Pin it to a few cores for steadier figures: taskset -c 0-3 bench/bridge_bench
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumenarch::testing::BridgeClient;

namespace {

constexpr int kCalls = 10000;
constexpr int kRounds = 3;

// The anchor: every complete line read is written back at once.
[[noreturn]] void run_echo_server(const fs::path& socket) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) _exit(1);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, std::string> pending;
  char buf[65536];
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      std::string& in = pending[fd];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      in.append(buf, static_cast<size_t>(got));
      size_t end = in.rfind('\n');
      if (end == std::string::npos) continue;
      for (size_t off = 0; off <= end;) {
        ssize_t w = ::write(fd, in.data() + off, end + 1 - off);
        if (w <= 0) break;  // a client of this benchmark always reads
        off += static_cast<size_t>(w);
      }
      in.erase(0, end + 1);
    }
  }
}

struct ClientResult {
  std::vector<double> micros;
  int lost = 0;
  int wrong = 0;
};

using Expect = std::function<std::string(long id, const std::string& line, const std::string& name)>;

// `calls` pings, one at a time; ids are unique across all clients.
ClientResult run_client(const fs::path& socket, int client, int calls, const Expect& expect) {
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
    if (*reply != expect(id, line, name)) ++res.wrong;
    res.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Nothing may arrive after the last reply: a second answer would show here.
  if (c.read_line(std::chrono::milliseconds(200))) ++res.wrong;
  return res;
}

// CPU time (user + system) the process has used so far, in µs.
double cpu_micros(pid_t pid) {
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

struct Figures {
  std::vector<double> micros;
  double cpu = 0;
  int lost = 0, wrong = 0;

  double pct(double q) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  }
  double cpu_per_call() const { return micros.empty() ? 0.0 : cpu / static_cast<double>(micros.size()); }
};

// One round of `clients` clients against one server; adds to `into`.
void round(const fs::path& socket, pid_t server, int clients, const Expect& expect, Figures& into) {
  const double cpu0 = cpu_micros(server);
  std::vector<ClientResult> results(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] { results[c] = run_client(socket, c + 1, kCalls / clients, expect); });
  for (auto& t : threads) t.join();
  into.cpu += cpu_micros(server) - cpu0;
  for (auto& r : results) {
    into.micros.insert(into.micros.end(), r.micros.begin(), r.micros.end());
    into.lost += r.lost;
    into.wrong += r.wrong;
  }
}

void report(const char* label, Figures& f) {
  std::printf("%-26s calls=%zu  median=%.1f us  p99=%.1f us  lost=%d  wrong-or-duplicate=%d  server-cpu/call=%.1f us\n",
              label, f.micros.size(), f.pct(0.5), f.pct(0.99), f.lost, f.wrong, f.cpu_per_call());
}

void print_load(const char* when) {
  std::printf("load average %s: ", when);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
    std::fclose(f);
  }
}

}  // namespace

int main() {
  lumenarch::testing::TempDir home;
  const fs::path echo_socket = home / "echo.sock";
  // Forked before any thread exists.
  const pid_t echo = ::fork();
  if (echo == 0) run_echo_server(echo_socket);

  const fs::path socket = home / "b.sock";
  int status = 1;
  {
    lumenarch::testing::DesktopInstance app(home.path(), socket);
    if (!lumenarch::testing::wait_until_connectable(socket, std::chrono::seconds(10)) ||
        !lumenarch::testing::wait_until_connectable(echo_socket, std::chrono::seconds(10))) {
      std::fprintf(stderr, "a server did not open its socket\n%s", app.output().c_str());
    } else {
      cpu_set_t cpus;
      if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        std::printf("cores usable: %d of %u\n", CPU_COUNT(&cpus), std::thread::hardware_concurrency());
      print_load("at the start");
      const Expect pong = [](long id, const std::string&, const std::string& name) {
        return "{\"id\":" + std::to_string(id) + ",\"ok\":\"pong, " + name + "\"}";
      };
      const Expect same = [](long, const std::string& line, const std::string&) { return line; };
      // Warm-up.
      run_client(socket, 99, 500, pong);
      run_client(echo_socket, 99, 500, same);

      Figures echo1, app1, echo8, app8;
      for (int r = 0; r < kRounds; ++r) {
        round(echo_socket, echo, 1, same, echo1);
        round(socket, app.pid(), 1, pong, app1);
        round(echo_socket, echo, 8, same, echo8);
        round(socket, app.pid(), 8, pong, app8);
      }
      report("echo     1 client", echo1);
      report("program  1 client", app1);
      report("echo     8 clients", echo8);
      report("program  8 clients", app8);
      const double p50 = app8.pct(0.5) / echo8.pct(0.5);
      const double cpu = app8.cpu_per_call() / echo8.cpu_per_call();
      std::printf("8 clients, program against echo: p50 %.2fx (at most 3x), cpu/call %.2fx (at most 2x)\n", p50, cpu);
      print_load("at the end");
      status = app1.lost + app8.lost + app1.wrong + app8.wrong + echo1.lost + echo8.lost == 0 ? 0 : 1;
    }
  }
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  return status;
}
