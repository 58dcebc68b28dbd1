#pragma once
// Who listens on a loopback TCP port, as /proc tells it.
#include <cstdint>
#include <string>

namespace lumenarch::collect {

// "name (pid N)" for a process of this user that holds the listening socket,
// "用户 uid N 的程序" when only its owner can be seen (another user's process),
// empty when nothing is known.
std::string port_owner(std::uint16_t port);

}  // namespace lumenarch::collect
