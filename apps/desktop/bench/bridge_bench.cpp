// Round trips of `ping` over the command bridge of a running lumenarch-desktop:
// 10,000 calls from one client, then 10,000 from 8 clients at once. Each
// client waits for a reply before it sends its next call. Every reply is
// checked: its id must be the pending one and its text the echo of that call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;

int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct ClientResult {
  std::vector<double> micros;
  int lost = 0;
  int wrong = 0;
};

// `calls` pings, one at a time; ids are unique across all clients.
ClientResult run_client(const fs::path& socket, int client, int calls) {
  ClientResult res;
  int fd = connect_to(socket);
  if (fd < 0) {
    res.lost = calls;
    return res;
  }
  std::string buf;
  char chunk[4096];
  for (int i = 0; i < calls; ++i) {
    long id = static_cast<long>(client) * 1000000 + i;
    std::string name = "c";
    name += std::to_string(client);
    name += '-';
    name += std::to_string(i);
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\",\"args\":{\"name\":\"" + name + "\"}}\n";
    auto t0 = Clock::now();
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      res.lost += calls - i;
      break;
    }
    size_t nl;
    bool eof = false;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) { eof = true; break; }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (eof) {
      res.lost += calls - i;
      break;
    }
    auto t1 = Clock::now();
    std::string reply = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    std::string expect = "{\"id\":" + std::to_string(id) + ",\"ok\":\"pong, " + name + "\"}";
    if (reply != expect) ++res.wrong;
    res.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Nothing may arrive after the last reply: a second answer would show here.
  pollfd p{fd, POLLIN, 0};
  if (buf.size() > 0 || ::poll(&p, 1, 200) > 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (!buf.empty() || n > 0) ++res.wrong;
  }
  ::close(fd);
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
  fs::path home = fs::temp_directory_path() / ("lumenarch-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  fs::path socket = home / "b.sock";

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LUMENARCH_BRIDGE_SOCKET", socket.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(LUMENARCH_DESKTOP_BIN, LUMENARCH_DESKTOP_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int fd = -1;
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = connect_to(socket);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 1;
  if (fd < 0) {
    std::fprintf(stderr, "lumenarch-desktop did not open its bridge\n");
  } else {
    ::close(fd);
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
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(home);
  return status;
}
