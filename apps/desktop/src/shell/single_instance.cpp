/*
 * Decides which launch owns a Unix socket path. claim_bridge_socket takes a file lock, probes
 * whatever sits at the path, then either hands its line to the process that answers or clears a
 * dead socket file and binds a new one. Descriptors sit in Fd guards, so early returns close them
 * and only a successful result releases one to the caller. connect_bridge_socket is the plain
 * client side and takes no lock.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fs.hpp"

namespace lumenarch::shell {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  Fd(const Fd&) = delete;
  // Gives up ownership: the field becomes -1, so the destructor leaves the returned descriptor
  // open.
  int release() { int f = fd; fd = -1; return f; }
};

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // A path exactly as long as sun_path is refused too, since the zeroed struct must keep a byte
  // for the ending NUL: with Linux's 108 bytes, 107 pass and 108 fail.
  if (s.empty() || s.size() >= sizeof(addr.sun_path))
    return fail(AppError::io_other(fmt::format(
        "bridge socket path is empty or longer than {} bytes: {}", sizeof(addr.sun_path) - 1, s)));
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

AppError io_at(const char* what, const fs::path& p, int err) {
  return AppError::io_other(fmt::format("{} {}: {} (os error {})", what, p.string(), std::strerror(err), err));
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A stream socket may take only part of the data, hence the offset. MSG_NOSIGNAL turns a peer
    // that has gone into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<int> connect_bridge_socket(const fs::path& path) {
  TRY_ASSIGN(sockaddr_un addr, address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(AppError::io_errno());
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(AppError::io_errno());
  return fd.release();
}

Result<SocketClaim> claim_bridge_socket(const fs::path& path, const std::string& handover_line) {
  TRY_ASSIGN(sockaddr_un addr, address_of(path));
  if (path.has_parent_path()) {
    // Normally the app data folder itself: made private like every folder we make.
    if (auto made = base::fs::create_dir_all(path.parent_path()); !made) {
      const IoError* io = made.error().io_error();
      return fail(io_at("cannot create the folder of", path, io ? io->code : EIO));
    }
  }

  // Two launches at the same moment must not both decide the socket is
  // stale: the probe and the bind happen under an advisory lock.
  fs::path lock_path = path;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return fail(io_at("cannot open", lock_path, errno));
  // Held until return, so past listen() as well: a socket that is bound but not yet listening
  // refuses connections and would look stale to another launch.
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_at("cannot lock", lock_path, errno));
  }

  struct stat st{};
  // lstat does not follow links, so a symbolic link here is refused as a non-socket even when it
  // points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(AppError::io_other(
          fmt::format("{} exists and is not a socket; refusing to replace it", path.string())));
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0) return fail(AppError::io_errno());
    if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (!write_all(probe.fd, handover_line))
        return fail(io_at("cannot hand the launch over through", path, errno));
      ::shutdown(probe.fd, SHUT_WR);
      return SocketClaim{};
    }
    int err = errno;
    // Only a refused connection shows that nobody listens; after any other error the socket file
    // stays.
    if (err != ECONNREFUSED) return fail(io_at("cannot reach the running instance at", path, err));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(io_at("cannot remove the stale socket", path, errno));
  } else if (errno != ENOENT) {
    return fail(io_at("cannot inspect", path, errno));
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(AppError::io_errno());
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(io_at("cannot bind", path, errno));
  // Nobody can connect before listen(), so the mode is set before anyone can.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail(io_at("cannot restrict", path, err));
  }
  if (::listen(fd.fd, 128) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(io_at("cannot listen on", path, err));
  }
  return SocketClaim{fd.release()};
}

}  // namespace lumenarch::shell
