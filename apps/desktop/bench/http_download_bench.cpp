// Download benchmark: a loopback server streams N bytes, the HTTP client
// awaited on the runtime writes them to a file chunk by chunk, and `curl -o`
// fetches the same as the yardstick. Prints the rate of each and the peak
// resident memory the client's download added, which should not grow with N.
//
//   http_download_bench [--mib N]...   (default: 32 and 256)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "net/http_client.hpp"
#include "peak_memory.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/http.hpp"
#include "support/test_support.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Answers GET /bytes/N with N bytes from one small buffer, so the server
// adds nothing to this process's memory that grows with N.
class StreamingServer {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. The socket already listens before the thread starts, so url() works as soon as the
  // constructor returns.
  StreamingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag goes up before shutdown, which on Linux wakes a blocked accept4: the loop then finds
  // stop_ set and leaves instead of retrying. The join keeps the members alive until serve() has
  // finished with them.
  ~StreamingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::size_t n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/bytes/" + std::to_string(n);
  }

 private:
  // Runs on the server's own thread and handles one connection at a time; further ones wait in the
  // listen backlog.
  void serve() {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A request may arrive in several reads, so they are gathered until the blank line that ends
      // the headers. If the peer closes or a read fails first, whatever came is parsed as it is.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const auto at = head.find("/bytes/");
      // The 7 skips "/bytes/" itself. For "GET /bytes/33554432 HTTP/1.1" strtoull stops at the
      // space and yields 33554432; a request without the marker gets an empty body.
      const std::size_t total = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 7, nullptr, 10);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client that hung up into a failed send; without it SIGPIPE would end
      // the whole benchmark.
      bool ok = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
      for (std::size_t sent = 0; ok && sent < total;) {
        // send may take fewer bytes than offered, so progress counts what it returned. Each send
        // starts again at the head of the block, so only the length of the body is exact, not a
        // continuous pattern.
        const std::size_t n = std::min(block.size(), total - sent);
        const ssize_t w = ::send(c, block.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An empty error means the run succeeded. peak_added_mib holds growth over a baseline for the
// client but the whole process peak for curl, so the two don't compare directly.
struct Run {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  double peak_added_mib = 0;
  std::string error;
};

// Takes client and url by value so the coroutine frame owns them while it is suspended. The
// descriptor stays the caller's and must remain open until the promise is set.
boost::asio::awaitable<void> download(net::HttpClient client, std::string url, int fd,
                                      std::promise<net::HttpResult> out) {
  net::HttpRequest req;
  req.url = std::move(url);
  req.timeout = std::chrono::minutes(5);
  // Writes a chunk in full before returning, looping because write may accept only part of it. A
  // status other than 200 or a failed write returns false.
  req.on_chunk = [fd](const net::HttpHead& head, std::string_view chunk) {
    if (head.status != 200) return false;
    while (!chunk.empty()) {
      const ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w <= 0) return false;
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  };
  out.set_value(co_await shell::http::send(std::move(client), std::move(req)));
}

Run ours(shell::Runtime& rt, net::HttpClient& client, const std::string& url, const std::filesystem::path& file) {
  Run r;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The peak is reset before the baseline is read, so the later difference shows what this
  // download added and not an earlier, larger run.
  reset_peak();
  const double before = peak_mib();
  const auto t0 = Clock::now();
  std::promise<net::HttpResult> done;
  // The future has to be taken before the promise is moved into the coroutine.
  auto answer = done.get_future();
  shell::spawn_task(rt, download(client, url, fd, std::move(done)));
  // Blocks this thread until download() sets the promise, after which the descriptor can be closed
  // and the file measured.
  const net::HttpResult res = answer.get();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_added_mib = peak_mib() - before;
  ::close(fd);
  if (!res) r.error = res.error().message;
  else if (res->stopped) r.error = "stopped";
  r.bytes = std::filesystem::file_size(file);
  return r;
}

Run curl(const std::string& url, const std::filesystem::path& file) {
  Run r;
  // The proxy exclusion keeps proxy settings in the environment from diverting the loopback
  // request. With -s -S progress is hidden but errors still reach stderr, which ends up in the
  // error text.
  base::process::Command cmd("curl", {"-s", "-S", "--noproxy", "*", "-o", file.string(), url});
  const auto t0 = Clock::now();
  auto out = base::process::run(cmd, std::chrono::minutes(5));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out) r.error = out.error().display();
  else if (!out->status.success()) r.error = out->status.describe() + " " + out->stderr_data;
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  // Linux reports ru_maxrss in KiB, and for children it is the largest one waited for so far.
  r.peak_added_mib = static_cast<double>(u.ru_maxrss) / 1024.0;  // curl's whole peak
  // A curl that failed early may have left no file, and file_size would throw on a missing one.
  r.bytes = std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
  return r;
}

// The rate uses the bytes found on disk, and a size other than mib << 20 (33554432 for 32) is
// marked as short.
void print(const char* who, std::size_t mib, const Run& r) {
  if (!r.error.empty()) {
    std::printf("%-22s %5zu MiB  failed: %s\n", who, mib, r.error.c_str());
    return;
  }
  std::printf("%-22s %5zu MiB  %7.3f s  %8.1f MiB/s  peak %7.1f MiB%s\n", who, mib, r.seconds,
              static_cast<double>(r.bytes) / (1 << 20) / r.seconds, r.peak_added_mib,
              r.bytes == mib << 20 ? "" : "  (short file)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  // Stopping one short of argc guarantees that --mib has a value after it. The option can be
  // repeated, and giving it at all replaces the default sizes.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {32, 256};
  StreamingServer server;
  lt::TempDir dir;
  shell::Runtime rt(2, 2);
  auto client = net::HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  std::printf("loopback download to a file (client: peak added over the run; curl: its whole peak)\n");
  bool ok = true;
  for (std::size_t mib : sizes) {
    const std::string url = server.url(mib << 20);
    const Run a = ours(rt, *client, url, dir / "ours.bin");
    print("client, streamed", mib, a);
    std::filesystem::remove(dir / "ours.bin");
    const Run b = curl(url, dir / "curl.bin");
    print("curl -o", mib, b);
    std::filesystem::remove(dir / "curl.bin");
    // One failed size makes the exit status 1, but the remaining sizes still run. The client must
    // also have written the exact byte count, while for curl only an error counts.
    ok = ok && a.error.empty() && b.error.empty() && a.bytes == (mib << 20);
  }
  rt.shutdown(std::chrono::seconds(5));
  return ok ? 0 : 1;
}
