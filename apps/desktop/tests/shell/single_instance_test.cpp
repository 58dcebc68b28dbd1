/*
 * Checks how launches settle which one is the running instance, using one Unix socket path. The
 * first claim gets a listening descriptor; a later claim finds the listener, sends it one line and
 * reports a handover. A socket file that nobody listens on is taken over, while any other kind of
 * file, or too long a path, is an error. The tests close the descriptors they receive, as a claim
 * leaves them to the caller.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

using lumenarch::testing::TempDir;

// Returns only once the peer has closed its end or a read fails.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ClaimBridgeSocket, FirstClaimListensWithOwnerOnlyMode) {
  TempDir dir;
  // The sub folder does not exist yet, so the claim has to create it.
  auto path = dir / "sub/bridge.sock";
  auto claim = claim_bridge_socket(path, "{}\n");
  ASSERT_TRUE(claim) << claim.error().display();
  ASSERT_FALSE(claim->handed_over());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(claim->listen_fd);
}

TEST(ClaimBridgeSocket, LiveInstanceReceivesTheHandoverLine) {
  TempDir dir;
  auto path = dir / "bridge.sock";
  auto first = claim_bridge_socket(path, "unused\n");
  ASSERT_TRUE(first && !first->handed_over());

  const std::string line = "{\"second_instance\":[\"/bin/prog\",\"x\"],\"cwd\":\"/\"}\n";
  auto second = claim_bridge_socket(path, line);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->handed_over());

  // The second claim has already returned. Its connection waits in the listen queue with the line
  // buffered, so one thread can play both sides.
  int peer = ::accept(first->listen_fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(read_all(peer), line);
  ::close(peer);
  ::close(first->listen_fd);
}

TEST(ClaimBridgeSocket, StaleSocketFileIsReplaced) {
  TempDir dir;
  auto path = dir / "bridge.sock";
  auto first = claim_bridge_socket(path, "\n");
  ASSERT_TRUE(first);
  ::close(first->listen_fd);  // the old instance died; its file stays
  // Closing a Unix socket does not remove its file.
  ASSERT_TRUE(std::filesystem::exists(path));

  auto again = claim_bridge_socket(path, "\n");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->handed_over());
  // A successful connect shows that the new socket listens and is not just a file left at the
  // path.
  auto c = connect_bridge_socket(path);
  ASSERT_TRUE(c) << c.error().display();
  ::close(*c);
  ::close(again->listen_fd);
}

TEST(ClaimBridgeSocket, SomethingElseAtThePathIsLeftAlone) {
  TempDir dir;
  auto path = dir / "bridge.sock";
  lumenarch::testing::write_file(path, "not a socket");
  auto claim = claim_bridge_socket(path, "\n");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().display().find("is not a socket"), std::string::npos);
  EXPECT_EQ(lumenarch::testing::read_file(path), "not a socket");
}

TEST(ClaimBridgeSocket, OverlongPathIsAClearError) {
  // 217 characters, well past the roughly 108 bytes a Unix socket address can hold.
  auto claim = claim_bridge_socket("/tmp/" + std::string(200, 'x') + "/bridge.sock", "\n");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().display().find("longer than"), std::string::npos);
}

}  // namespace
}  // namespace lumenarch::shell
