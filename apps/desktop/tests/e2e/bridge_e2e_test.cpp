// The built program driven through its command bridge.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace fs = std::filesystem;

// home_ is declared before instance_, so the program is destroyed before the folder it runs in.
// Each test gets a new home and a new process.
class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = std::make_unique<DesktopInstance>(home_.path(), socket());
    // The socket can be used only once this line is printed. A failed assertion in SetUp also
    // keeps the test body from running against a dead program.
    ASSERT_TRUE(instance_->wait_for_output("bridge listening on " + socket().string()))
        << instance_->output();
  }
  fs::path socket() const { return home_ / "b.sock"; }

  TempDir home_;
  std::unique_ptr<DesktopInstance> instance_;
};

TEST_F(BridgeE2E, PingAnswersAndRefusesBadArguments) {
  BridgeClient c(socket());
  ASSERT_TRUE(c.connected());
  struct Case { const char* args; const char* reply; };
  // The client numbers its calls from 1, so the ids in the replies tie the rows to this order. An
  // unknown member is ignored, spaces are kept, and an array is answered like an object without
  // the name.
  const Case cases[] = {
      {R"({"name":"x"})", R"({"id":1,"ok":"pong, x"})"},
      {R"({"name":""})", R"({"id":2,"ok":"pong, "})"},
      {R"({"name":" two  words ","extra":true})", R"({"id":3,"ok":"pong,  two  words "})"},
      {R"({})", R"({"id":4,"err":"invalid args `name` for command `ping`: command ping missing required key name"})"},
      {R"([1,2])", R"({"id":5,"err":"invalid args `name` for command `ping`: command ping missing required key name"})"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.call("ping", k.args), std::string(k.reply)) << k.args;

  auto numeric = c.call("ping", R"({"name":42})");
  ASSERT_TRUE(numeric);
  // Only the opening is fixed; the rest is the decoder's description of the wrong type.
  EXPECT_EQ(numeric->rfind(R"({"id":6,"err":"invalid args `name` for command `ping`: )", 0), 0u) << *numeric;

  // args absent means {}; window absent means "main".
  c.send_line(R"({"id":"seven","cmd":"ping"})");
  EXPECT_EQ(c.read_line(), std::string(R"({"id":"seven","err":"invalid args `name` for command `ping`: command ping missing required key name"})"));
}

TEST_F(BridgeE2E, OnlyExactCommandNamesAreServed) {
  BridgeClient c(socket());
  // Wrong case, a missing letter, a trailing space and a trailing underscore each miss a real
  // command. The empty name leaves two spaces in a row in the message.
  const char* names[] = {"Ping", "PING", "pin", "ping ", "", "db_health_", "no_such_command"};
  int id = 0;
  for (const char* n : names) {
    auto r = c.call(n, R"({"name":"x"})");
    EXPECT_EQ(r, "{\"id\":" + std::to_string(++id) + ",\"err\":\"Command " + n + " not found\"}");
  }
}

TEST_F(BridgeE2E, DbHealthOnAFreshLibrary) {
  // Both lines use id 1 on separate connections, so ids need to be unique only within one
  // connection, and the two replies can be compared whole.
  BridgeClient a(socket()), b(socket());
  // Two overlapping calls are both answered.
  a.send_line(R"({"id":1,"cmd":"db_health"})");
  b.send_line(R"({"id":1,"cmd":"db_health"})");
  auto ra = a.read_line(), rb = b.read_line();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  // The migrations' tables, the full-text index's among them; none of the
  // structures kept for speed.
  EXPECT_EQ(*ra, R"({"id":1,"ok":"tables=47 | fts5=true | queued_tasks=0"})");
  EXPECT_TRUE(fs::exists(app_data(home_.path()) / "library.db"));
  EXPECT_TRUE(fs::is_directory(app_data(home_.path()) / "images"));
  EXPECT_TRUE(fs::is_directory(app_data(home_.path()) / "thumbnails"));
  EXPECT_TRUE(instance_->wait_for_output("library at " + app_data(home_.path()).string() + " ; fts5_enabled=true"));
}

TEST_F(BridgeE2E, MalformedLinesGetAnErrorAndTheConnectionGoesOn) {
  BridgeClient c(socket());
  c.send_line("not json");
  auto r = c.read_line();
  ASSERT_TRUE(r);
  // A line that cannot be parsed has no id to return, hence null; the next one parses but lacks
  // cmd and gets its id 3 back.
  EXPECT_TRUE(r->starts_with(R"({"id":null,"err":"invalid bridge message: )")) << *r;
  c.send_line(R"({"id":3,"args":{}})");
  EXPECT_EQ(c.read_line(), std::string(R"({"id":3,"err":"invalid bridge message: missing cmd"})"));
  // The id is 1 because lines sent raw do not advance the client's counter.
  EXPECT_EQ(c.call("ping", R"({"name":"still here"})"), std::string(R"({"id":1,"ok":"pong, still here"})"));
}

TEST_F(BridgeE2E, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Past the socket's mode, as a user who loosened it would leave it.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = socket().string();
  // Strictly less, because the copy below includes the terminating zero.
  ASSERT_LT(path.size(), sizeof at.sun_path);
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  // Built before the fork, since the child must not allocate memory.
  const std::string line = "{\"id\":1,\"cmd\":\"ping\",\"args\":{\"name\":\"x\"}}\n";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls between fork and exit: this process has threads.
    ::close(out[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit codes 2 and 3 tell a failed identity change from a failed connection.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    (void)!::write(fd, line.data(), line.size());
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Passes on whatever the bridge replied; a closed connection yields nothing, so the pipe stays
    // empty.
    if (n > 0) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own writing end by now; otherwise the loop below would never reach
  // end of file.
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  // Zero means the child changed user and connected, so the empty answer is a refusal and not a
  // failed attempt.
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(instance_->wait_for_output("refused a bridge client of another user (uid " +
                                         std::to_string(nobody->pw_uid) + ")"))
      << instance_->output();
  // The refusal must not stop the bridge: a client of the program's own user is still served.
  BridgeClient c(socket());
  EXPECT_EQ(c.call("ping", R"({"name":"x"})"), std::string(R"({"id":1,"ok":"pong, x"})"));
}

TEST(BridgeStartup, SecondLaunchHandsItsArgumentsOverAndExitsZero) {
  TempDir home;
  fs::path sock = home / "b.sock";
  DesktopInstance first(home.path(), sock);
  ASSERT_TRUE(first.wait_for_output("bridge listening on")) << first.output();

  DesktopInstance second(home.path(), sock, {"lumenarch://auth/callback?code=abc", "/some/file"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.count_output("bridge listening on"), 0);
  // The running instance received all three arguments (program path first)
  // and never logs their text.
  EXPECT_TRUE(first.wait_for_output("second launch handed over 3 arguments")) << first.output();
  // Looked for only after the hand-over line has arrived, when any logging of the arguments' text
  // would be expected.
  EXPECT_EQ(first.output().find("code=abc"), std::string::npos);
  BridgeClient c(sock);
  EXPECT_EQ(c.call("ping", R"({"name":"x"})"), std::string(R"({"id":1,"ok":"pong, x"})"));
}

TEST(BridgeStartup, StaleSocketIsReplacedAndTheSocketIsOwnerOnly) {
  TempDir home;
  fs::path sock = home / "b.sock";
  {
    // SIGKILL gives the program no chance to remove its socket, so the file stays behind with
    // nobody listening. The assertion after this block confirms that before the next launch.
    DesktopInstance killed(home.path(), sock);
    ASSERT_TRUE(killed.wait_for_output("bridge listening on"));
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.wait_exit());
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
  DesktopInstance next(home.path(), sock);
  ASSERT_TRUE(next.wait_for_output("bridge listening on")) << next.output();
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  BridgeClient c(sock);
  EXPECT_EQ(c.call("ping", R"({"name":"x"})"), std::string(R"({"id":1,"ok":"pong, x"})"));
}

TEST(BridgeStartup, RestartAnswersNothingAndANewImageServesTheSameSocket) {
  TempDir home;
  fs::path sock = home / "b.sock";
  DesktopInstance inst(home.path(), sock, {"--some-launch-arg"});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  {
    BridgeClient c(sock);
    c.send_line(R"({"id":1,"cmd":"restart_app"})");
    // No answer: the connection ends with the old program image.
    EXPECT_EQ(c.read_line(10s), std::nullopt);
  }
  // The output still holds the first start's line, so the wait is for a second occurrence.
  ASSERT_TRUE(inst.wait_for_output("bridge listening on", 2)) << inst.output();
  // A zero wait only polls. The original process has not exited, so the new image runs under the
  // same process id.
  EXPECT_EQ(inst.wait_exit(0ms), std::nullopt);  // still running
  BridgeClient c(sock);
  EXPECT_EQ(c.call("ping", R"({"name":"again"})"), std::string(R"({"id":1,"ok":"pong, again"})"));
}

TEST(BridgeStartup, FailingSetupEndsStartUp) {
  TempDir home;
  // A file where the library's images folder must be created.
  fs::path data = app_data(home.path());
  fs::create_directories(data);
  // A regular file under that name keeps the directory from being created, which gives an I/O
  // error during setup.
  lumenarch::testing::write_file(data / "images", "in the way");
  DesktopInstance inst(home.path(), home / "b.sock");
  EXPECT_EQ(inst.wait_exit(), 1);
  EXPECT_TRUE(inst.wait_for_output("Failed to setup app: io: ")) << inst.output();
  EXPECT_EQ(inst.count_output("bridge listening on"), 0);
  // The socket is absent as well as unannounced, so a failed setup leaves nothing for a client to
  // find.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "b.sock")));
}

}  // namespace
}  // namespace lumenarch::e2e
