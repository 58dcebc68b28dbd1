// The shell in this process: bridge calls, events, second launches.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "json/value.hpp"
#include "support/bridge_client.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

using lumenarch::testing::BridgeClient;
using lumenarch::testing::TempDir;
using namespace std::chrono_literals;

// Runs a real shell on a thread of its own, so that the test thread can act as its clients over
// the socket. A test fills in its handlers, calls start once and then connects; TearDown stops the
// loop and checks for an orderly end.
class ShellInProcess : public ::testing::Test {
 protected:
  void start(ShellHandlers handlers) {
    ShellConfig config;
    config.identity.identifier = "app.lumenarch.test";
    config.args = {"/bin/prog", "--flag"};
    config.socket_path = dir_ / "s.sock";
    config.platform = std::move(platform_.platform);
    auto built = Shell::build(std::move(config), std::move(handlers));
    ASSERT_TRUE(built) << built.error().display();
    // A build can succeed and still hold null, which means the launch was handed to a running
    // instance. Here it must be the first.
    ASSERT_TRUE(*built);
    shell_ = std::move(*built);
    // status_ is written on this thread and read only after the join in TearDown, so it needs no
    // lock.
    loop_ = std::thread([this] { status_ = shell_->run(); });
    // Clients may connect as soon as start returns, so it waits here for the socket to accept.
    ASSERT_TRUE(lumenarch::testing::wait_until_connectable(dir_ / "s.sock"));
  }
  void TearDown() override {
    // Null when the build failed. The loop thread was then never started, and there is nothing to
    // quit or join.
    if (shell_) {
      // Comes before the join, which would otherwise wait for a loop that nobody has told to end.
      shell_->quit();
      loop_.join();
      EXPECT_EQ(status_, 0);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "s.sock"));  // removed at the end
    }
  }

  TempDir dir_;
  // Its platform goes to the shell at start; the views stay for the test.
  RecordingPlatform platform_ = Platform::recording();
  std::unique_ptr<Shell> shell_;
  std::thread loop_;
  // Stays at -1 until run returns, so the 0 expected in TearDown cannot come from a loop that
  // never finished.
  int status_ = -1;
};

TEST_F(ShellInProcess, EventsReachEveryClientInOrderAndBeforeTheAnswerThatFollows) {
  ShellHandlers h;
  h.invoke = [](CommandCall&& call) {
    // False means the command is not this handler's; the shell then answers with the "not found"
    // error that client b reads below.
    if (call.cmd != "burst") return false;
    // The call moves into the task, so its reply outlives this handler. Returning true claims the
    // command although the answer comes later, from a runtime thread.
    call.app->runtime().spawn([call = std::move(call)]() mutable {
      for (int i = 0; i < 3; ++i) call.app->emit("test://tick", json::Value(static_cast<std::uint64_t>(i)));
      call.reply.ok_json("\"done\"");
    });
    return true;
  };
  start(std::move(h));
  BridgeClient a(dir_ / "s.sock"), b(dir_ / "s.sock");
  // The second client is registered once it has made a call of its own.
  EXPECT_EQ(b.call("nothing"), std::string(R"({"id":1,"err":"Command nothing not found"})"));
  // Sent as a raw line so that the test can read the events itself, ahead of the answer that must
  // come after them.
  a.send_line(R"({"id":1,"cmd":"burst"})");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(a.read_line(), "{\"event\":\"test://tick\",\"payload\":" + std::to_string(i) + "}");
  EXPECT_EQ(a.read_line(), std::string(R"({"id":1,"ok":"done"})"));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b.read_line(), "{\"event\":\"test://tick\",\"payload\":" + std::to_string(i) + "}");
}

TEST_F(ShellInProcess, TheBridgeToolPrintsEventsWhenAsked) {
  ShellHandlers h;
  h.invoke = [](CommandCall&& call) {
    if (call.cmd != "burst") return false;
    // Emits and answers on the handler's own thread, where the test before does so from a runtime
    // task.
    for (int i = 0; i < 2; ++i) call.app->emit("test://tick", json::Value(static_cast<std::uint64_t>(i)));
    call.reply.ok_json("[1,{\"a\":null}]");
    return true;
  };
  start(std::move(h));
  // The same command twice: with --events the tool prints both event lines and then the answer,
  // without it the answer alone.
  for (bool events : {true, false}) {
    std::vector<std::string> args{"--socket", (dir_ / "s.sock").string()};
    if (events) args.push_back("--events");
    args.push_back("burst");
    // The 20 second limit keeps a tool that never gets its answer from hanging the test.
    auto r = base::process::run(base::process::Command(LUMENARCH_BRIDGE_BIN, args), 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 0);
    EXPECT_EQ(r->stdout_data, std::string(events ? "{\"event\":\"test://tick\",\"payload\":0}\n"
                                                   "{\"event\":\"test://tick\",\"payload\":1}\n"
                                                 : "") +
                                  "[1,{\"a\":null}]\n");
  }
}

TEST_F(ShellInProcess, CallsReachTheHandlerOnTheMainThreadWithTheirFields) {
  // Both are written before ok_null and read only after the answer has arrived, so the handler is
  // through with them by then.
  std::thread::id handler_thread;
  std::string seen;
  ShellHandlers h;
  h.invoke = [&](CommandCall&& call) {
    handler_thread = std::this_thread::get_id();
    // A dash stands for a call without bytes. The request carries aGk=, base64 for "hi", and the
    // expected x|snip|hi shows that the shell decodes it before the handler runs.
    seen = call.cmd + "|" + call.window + "|" + (call.bytes ? *call.bytes : "-");
    call.reply.ok_null();
    return true;
  };
  start(std::move(h));
  BridgeClient c(dir_ / "s.sock");
  c.send_line(R"({"id":1,"cmd":"x","window":"snip","bytes":"aGk="})");
  EXPECT_EQ(c.read_line(), std::string(R"({"id":1,"ok":null})"));
  EXPECT_EQ(seen, "x|snip|hi");
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  // The main thread, for the shell, is the one that called run: here the fixture's loop thread.
  EXPECT_EQ(handler_thread, loop_.get_id());
}

TEST_F(ShellInProcess, CommandsReachThePlatformTheConfigGave) {
  ShellHandlers h;
  h.invoke = [](CommandCall&& call) {
    Platform& platform = call.app->platform();
    bool stored = platform.credentials().set("vexo_api_key", "sk-recorded").has_value();
    bool shown = platform.opener().reveal("/lib/a.png").has_value();
    // Folds both results into one answer, so a true tells the client that neither platform call
    // failed.
    call.reply.ok_json(stored && shown ? "true" : "false");
    return true;
  };
  start(std::move(h));
  BridgeClient c(dir_ / "s.sock");
  EXPECT_EQ(c.call("use_platform"), std::string(R"({"id":1,"ok":true})"));
  // start moved the platform into the shell, but the recorders in the fixture still see what was
  // done through it.
  EXPECT_EQ(platform_.credentials.entries(), (std::map<std::string, std::string>{{"vexo_api_key", "sk-recorded"}}));
  EXPECT_EQ(platform_.opener.requests(), (std::vector<RecordingOpener::Request>{{true, "/lib/a.png"}}));
}

TEST_F(ShellInProcess, AClientThatStopsSendingStillGetsItsAnswers) {
  ShellHandlers h;
  h.invoke = [](CommandCall&& call) {
    call.app->runtime().spawn([call = std::move(call)]() mutable {
      // Holds the answers back until the client has closed its sending side, so both have to be
      // written to a half-closed connection.
      std::this_thread::sleep_for(100ms);
      call.reply.ok_json("1");
    });
    return true;
  };
  start(std::move(h));
  BridgeClient c(dir_ / "s.sock");
  c.send_line(R"({"id":1,"cmd":"slow"})");
  c.send_line(R"({"id":2,"cmd":"slow"})");
  c.shutdown_send();
  auto first = c.read_line(), second = c.read_line();
  ASSERT_TRUE(first && second);
  // The two tasks run side by side and may finish in either order. The expected text is built from
  // whichever came first: if that was id 1, id 2 must follow, and the other way round. A repeated
  // answer fails in both cases.
  EXPECT_EQ(*first + *second, std::string(*first == R"({"id":1,"ok":1})" ? R"({"id":1,"ok":1}{"id":2,"ok":1})"
                                                                          : R"({"id":2,"ok":1}{"id":1,"ok":1})"));
  EXPECT_EQ(c.read_line(2s), std::nullopt);  // then the connection ends
}

TEST_F(ShellInProcess, ASecondLaunchIsHandedToTheCallback) {
  // Guards both strings, which the callback writes on another thread while the test polls.
  std::mutex m;
  std::vector<std::string> got_args;
  std::string got_cwd;
  ShellHandlers h;
  h.second_instance = [&](App&, std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(m);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
  };
  start(std::move(h));

  ShellConfig second;
  second.identity.identifier = "app.lumenarch.test";
  second.args = {"/bin/prog", "lumenarch://auth/callback?code=1", "ünïcode"};
  second.cwd = "/some/where";
  // The shared socket path is what makes this a second launch: the first shell is already
  // listening there.
  second.socket_path = dir_ / "s.sock";
  second.platform = Platform::recording().platform;
  // Needs no handlers, as this build ends in a handover and no shell comes of it.
  auto r = Shell::build(std::move(second), {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, nullptr);  // handed over

  auto received = [&] {
    std::lock_guard lock(m);
    // Arguments and folder are stored under one lock, so once the arguments are there the folder
    // is too.
    return !got_args.empty();
  };
  // The build can return before the first shell has run its callback, so this polls up to 200
  // times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !received(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(m);
  EXPECT_EQ(got_args, (std::vector<std::string>{"/bin/prog", "lumenarch://auth/callback?code=1", "ünïcode"}));
  EXPECT_EQ(got_cwd, "/some/where");
}

}  // namespace
}  // namespace lumenarch::shell

namespace lumenarch::shell {
namespace {

// Builds the shell without running it. The scope names the app data folder, yet every path is
// refused at this stage, inside that folder or out of it.
TEST(ShellConfiguration, TheAssetScopeAdmitsNothingOfTheAppDataFolderBeforeSetup) {
  TempDir home;
  // Set before the build so that the home folder is the temporary one; the paths tried below are
  // put together from the same root.
  lumenarch::testing::ScopedEnv h("HOME", home.path().c_str());
  ShellConfig config;
  config.identity.identifier = "app.lumenarch.test";
  config.identity.product_name = "Lumenarch";
  config.windows.push_back(WindowConfig{.title = "Lumenarch"});
  config.asset_scope = {"$APPDATA/**"};
  config.socket_path = home / "s.sock";
  config.platform = Platform::recording().platform;
  auto built = Shell::build(std::move(config), {});
  // The message tells the two failures apart: an error prints its text, a null shell prints
  // nothing.
  ASSERT_TRUE(built && *built) << (built ? "" : built.error().display());
  Shell& s = **built;
  std::filesystem::path data = home.path() / "Library" / "Application Support" / "app.lumenarch.test";
  EXPECT_FALSE(s.asset_scope().is_allowed(data / "a.png"));
  EXPECT_FALSE(s.asset_scope().is_allowed(data / "library.db"));
  EXPECT_FALSE(s.asset_scope().is_allowed(data / "x" / "y" / "z.png"));
  EXPECT_FALSE(s.asset_scope().is_allowed(home.path() / "Pictures" / "a.png"));
  // Climbs out of the data folder: the path resolves to Application Support/other/a.png.
  EXPECT_FALSE(s.asset_scope().is_allowed(data / ".." / "other" / "a.png"));
  EXPECT_EQ(s.identity().product_name, "Lumenarch");
  ASSERT_EQ(s.windows().size(), 1u);
  // The window was configured with a title only, so this label is the default.
  EXPECT_EQ(s.windows()[0].label, "main");

  ShellConfig odd;
  odd.identity.identifier = "app.lumenarch.test";
  odd.asset_scope = {"$HOME/**"};
  // A path of its own, because the first shell still holds s.sock and this build must not turn
  // into a handover.
  odd.socket_path = home / "t.sock";
  odd.platform = Platform::recording().platform;
  auto refused = Shell::build(std::move(odd), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported asset scope pattern: $HOME/**");
  EXPECT_FALSE(std::filesystem::exists(home / "t.sock"));  // refused before the socket is claimed
}

}  // namespace
}  // namespace lumenarch::shell
