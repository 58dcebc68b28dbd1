// The program asked to end by the desktop (SIGTERM, or SIGINT from a
// terminal) winds down in order: no more calls, children ended, exit 0.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::BridgeClient;
using lumenarch::testing::DesktopInstance;
using lumenarch::testing::TempDir;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using lumenarch::testing::pid_in;
using lumenarch::testing::write_file;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stand-in for xdg-open that never returns and leaves a grandchild
// behind; it writes both process ids into `dir`.
fs::path blocking_opener(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The script sets PATH again because the program is started with a PATH that holds only this
  // folder, where `sleep` would not be found. The ignored TERM is inherited by `sleep`, so a
  // polite request ends neither process. `wait` keeps the shell, and with it the call, from
  // finishing.
  write_file(bin / "xdg-open", "#!/bin/sh\nPATH=/usr/bin:/bin\ntrap '' TERM\nsleep 300 &\necho $! > '" +
                                   (dir / "gc").string() + "'\necho $$ > '" + (dir / "me").string() + "'\nwait\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  return bin;
}

std::string open_call(int id, const fs::path& file) {
  return "{\"id\":" + std::to_string(id) + R"(,"cmd":"open_path_with_system","args":{"path":")" + file.string() + "\"}}";
}

TEST(DesktopShutdown, ATerminationRequestEndsTheProgramAndTheChildrenItStarted) {
  // Each signal gets its own home, so the pid files of the first round cannot be taken for those
  // of the second.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir home;
    const fs::path bin = blocking_opener(home.path()), sock = home / "b.sock", pic = home / "pic.png";
    write_file(pic, "x");

    DesktopInstance inst(home.path(), sock, {}, {"PATH=" + bin.string()});
    ASSERT_TRUE(inst.wait_for_output("bridge listening on " + sock.string())) << inst.output();
    BridgeClient c(sock);
    ASSERT_TRUE(c.connected());
    c.send_line(open_call(1, pic));
    // Both pids show that the opener and its child are running before the signal is sent;
    // otherwise the test could pass with nothing to end.
    const pid_t me = pid_in(home / "me"), gc = pid_in(home / "gc");
    ASSERT_GT(me, 0);
    ASSERT_GT(gc, 0);

    const auto start = Clock::now();
    ASSERT_EQ(::kill(inst.pid(), sig), 0);
    // The wait is longer than the 5s limit checked next, so an exit after 7s is reported as too
    // slow and still shows its status.
    EXPECT_EQ(inst.wait_exit(10s), 0) << sig << "\n" << inst.output();
    EXPECT_LT(Clock::now() - start, 5s) << sig;
    // The call whose child was ended is still answered.
    auto reply = c.read_line(5s);
    ASSERT_TRUE(reply) << sig;
    EXPECT_TRUE(reply->starts_with(R"({"id":1,"err":"task )") && reply->ends_with(R"( was cancelled"})")) << *reply;
    // symlink_status looks at the path itself, so even a dangling link left there would count as a
    // leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << sig;
    // A zombie has already ended and only waits to be reaped by its parent, so it counts as gone.
    EXPECT_TRUE(eventually([&] { return gone_or_zombie(me) && gone_or_zombie(gc); }, 10s))
        << "opener " << me << " or its child " << gc << " survived";
  }
}

TEST(DesktopShutdown, RestartEndsTheChildrenOfTheOldImage) {
  TempDir home;
  const fs::path bin = blocking_opener(home.path()), sock = home / "b.sock", pic = home / "pic.png";
  write_file(pic, "x");
  DesktopInstance inst(home.path(), sock, {}, {"PATH=" + bin.string()});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  // The blocked call has a connection of its own; both calls use id 1, and their replies could not
  // be told apart on a shared one.
  BridgeClient opener(sock);
  opener.send_line(open_call(1, pic));
  const pid_t me = pid_in(home / "me"), gc = pid_in(home / "gc");
  ASSERT_GT(me, 0);
  ASSERT_GT(gc, 0);

  BridgeClient c(sock);
  c.send_line(R"({"id":1,"cmd":"restart_app"})");
  // The first start already printed this text once, so only a second occurrence shows that the
  // restarted program listens.
  ASSERT_TRUE(inst.wait_for_output("bridge listening on", 2)) << inst.output();
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(me) && gone_or_zombie(gc); }, 10s))
      << "opener " << me << " or its child " << gc << " outlived the old image";
  // No exit status means that the process first started is still running: the restart kept its
  // pid.
  EXPECT_EQ(inst.wait_exit(0ms), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::e2e
