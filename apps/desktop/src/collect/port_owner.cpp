/*
 * Finds who holds a listening TCP port by reading /proc. It looks the port up in the IPv4 table
 * and then the IPv6 one to get a socket inode, and walks the descriptors of the numbered process
 * directories for a link to that inode. When no process shows it, the answer falls back to the uid
 * from the table row.
 */
#include "collect/port_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace lumenarch::collect {
namespace fs = std::filesystem;

namespace {

// The state column is hex text, and 0A is the kernel's LISTEN state.
constexpr std::string_view kListen = "0A";

struct Listener {
  unsigned long inode = 0;
  unsigned long uid = 0;
};

// The first listening row of a /proc/net/tcp{,6} table on `port`.
std::optional<Listener> find_listener(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    // The port is the hex part after the last colon: a column ending in ":1F90" is port 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), p, 16).ec != std::errc() || p != port) continue;
    Listener l;
    std::from_chars(uid.data(), uid.data() + uid.size(), l.uid);
    std::from_chars(inode.data(), inode.data() + inode.size(), l.inode);
    // Inode 0 could not be matched to a descriptor, so the search goes on to later rows.
    if (l.inode != 0) return l;
  }
  return std::nullopt;
}

std::string process_name(const fs::path& pid_dir) {
  std::ifstream in(pid_dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string port_owner(std::uint16_t port) {
  std::optional<Listener> l = find_listener("/proc/net/tcp", port);
  if (!l) l = find_listener("/proc/net/tcp6", port);
  if (!l) return {};
  const std::string want = fmt::format("socket:[{}]", l->inode);
  std::error_code ec;
  for (fs::directory_iterator pids("/proc", ec), end; !ec && pids != end; pids.increment(ec)) {
    const std::string pid = pids->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // The descriptors of another user's process usually cannot be listed. That error ends this
    // inner loop alone, because fd_ec is separate from the ec that drives the walk over /proc.
    for (fs::directory_iterator fds(pids->path() / "fd", fd_ec), fd_end; !fd_ec && fds != fd_end; fds.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fds->path(), link_ec) == want) {
        return fmt::format("{} (pid {})", process_name(pids->path()), pid);
      }
    }
  }
  return fmt::format("用户 uid {} 的程序", l->uid);
}

}  // namespace lumenarch::collect
