// Large calls through the command bridge of a running lumenarch-desktop:
//   - `layer_export_psd` of a 72 MB document (96 MB of Base64 in the call),
//     from the call's first byte to its answer, beside `base64 -d` of the same
//     text to a file on the same disk and `sync -f` of it (the least that
//     writing the document can cost), in alternating rounds;
//   - a 48 MiB payload that is no PSD, from its last byte to the refusal;
//   - a `ping` whose name is 25 MB and 100 MB, so the time per byte can be
//     compared (a cost that grows faster than the size shows as a ratio well
//     above 4).
// Each round checks its answer; the medians are printed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A bridge connection that times the two ends of one call.
class Caller {
 public:
  explicit Caller(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Caller() { ::close(fd_); }

  struct Timing {
    std::string reply;
    double total = 0;      // first byte sent to the reply's line feed
    double after_end = 0;  // last byte sent to the reply's line feed
  };

  // Sends the line (its line feed added) and reads one reply line.
  Timing call(const std::string& line) {
    Timing t;
    const auto start = Clock::now();
    size_t off = 0;
    const std::string nl = "\n";
    while (off < line.size() + 1) {
      const std::string_view part = off < line.size() ? std::string_view(line).substr(off) : std::string_view(nl);
      ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        std::perror("send");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
    const auto sent = Clock::now();
    std::string buf;
    size_t scanned = 0;
    for (;;) {
      const size_t end = buf.find('\n', scanned);
      if (end != std::string::npos) {
        buf.resize(end);
        break;
      }
      scanned = buf.size();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 300000) <= 0) {
        std::fprintf(stderr, "no reply\n");
        std::exit(1);
      }
      char chunk[1 << 16];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed without a reply\n");
        std::exit(1);
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    t.total = seconds_since(start);
    t.after_end = std::chrono::duration<double>(Clock::now() - sent).count();
    t.reply = std::move(buf);
    return t;
  }

 private:
  int fd_ = -1;
};

std::string random_bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void expect(bool ok, const std::string& what, const std::string& got) {
  if (ok) return;
  std::fprintf(stderr, "unexpected %s: %.200s\n", what.c_str(), got.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  lumenarch::testing::TempDir home;
  const fs::path socket = home / "b.sock";
  lumenarch::testing::DesktopInstance app(home.path(), socket);
  if (!app.wait_for_output("bridge listening on " + socket.string(), 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  const fs::path out_dir = home / "out";
  fs::create_directories(out_dir);

  // A 4000×3000 document of four channels is 72 MB; what follows the header
  // is not read by the export.
  std::string psd = random_bytes(72'000'000, 1);
  std::memcpy(psd.data(), "8BPS\x00\x01", 6);
  const std::string psd_b64 = lumenarch::base::base64::encode(psd);
  psd.clear();
  psd.shrink_to_fit();
  const fs::path b64_file = home / "doc.b64";
  std::ofstream(b64_file, std::ios::binary) << psd_b64;
  const std::string target = (out_dir / "doc.psd").string();
  const std::string psd_line =
      R"({"id":1,"cmd":"layer_export_psd","args":{"path":")" + target + R"(","base64":")" + psd_b64 + "\"}}";

  // No PSD: refused once decoded.
  const std::string junk_b64 = lumenarch::base::base64::encode(random_bytes(48u << 20, 2).substr(0, (48u << 20) / 4 * 3));
  const std::string junk_line =
      R"({"id":2,"cmd":"layer_export_psd","args":{"path":")" + target + R"(","base64":")" + junk_b64 + "\"}}";

  std::vector<double> exports, floors, refusals, ping_small, ping_large;
  Caller c(socket);
  for (int round = 0; round < kRounds; ++round) {
    const auto floor_start = Clock::now();
    const std::string cmd = "timeout 300 sh -c 'base64 -d < " + b64_file.string() + " > " +
                            (out_dir / "floor.psd").string() + " && sync -f " + (out_dir / "floor.psd").string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "the floor failed: %s\n", cmd.c_str());
      return 1;
    }
    floors.push_back(seconds_since(floor_start));
    fs::remove(out_dir / "floor.psd");

    auto t = c.call(psd_line);
    expect(t.reply == R"({"id":1,"ok":null})", "export reply", t.reply);
    expect(fs::file_size(target) == 72'000'000, "export size", std::to_string(fs::file_size(target)));
    exports.push_back(t.total);
    fs::remove(target);

    t = c.call(junk_line);
    expect(t.reply.starts_with(R"({"id":2,"err":")"), "refusal", t.reply);
    refusals.push_back(t.after_end);

    for (auto [size, into] : {std::pair{size_t{25'000'000}, &ping_small}, std::pair{size_t{100'000'000}, &ping_large}}) {
      const std::string name(size, 'n');
      t = c.call(R"({"id":3,"cmd":"ping","args":{"name":")" + name + "\"}}");
      expect(t.reply.size() == size + std::string(R"({"id":3,"ok":"pong, "})").size(), "pong", t.reply.substr(0, 40));
      into->push_back(t.total);
    }
  }

  const double e = median(exports), f = median(floors);
  std::printf("layer_export_psd 72 MB through the bridge: %.2f s median (floor base64 -d + sync -f: %.2f s), %.2fx\n", e,
              f, e / f);
  std::printf("refusal of a 48 MiB payload that is no PSD: %.3f s after its last byte (median)\n", median(refusals));
  std::printf("ping 25 MB: %.3f s, 100 MB: %.3f s (ratio %.2f for 4x the size)\n", median(ping_small),
              median(ping_large), median(ping_large) / median(ping_small));
  return 0;
}
