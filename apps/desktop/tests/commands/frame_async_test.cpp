// The coroutine form of the command frame: outcomes answered like blocking
// work, and a cancelled or shut-down command that ends its child's whole
// process group and answers exactly once.
#include "commands/frame_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "shell/child_wait.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands {
namespace frame_async_test {  // named: the work types reach coroutine frames defined in a header

namespace asio = boost::asio;
namespace process = base::process;
using Answer = lumenarch::testing::ReplyRecorder;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using lumenarch::testing::pid_in;
using lumenarch::testing::reaped;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using namespace std::chrono_literals;

struct Pending {
  shell::CommandCall call;
  std::shared_ptr<Answer> answer;
};

Pending make_call(shell::App& app) {
  Pending p;
  p.answer = std::make_shared<Answer>();
  p.call.cmd = "frame_async_probe";
  p.call.args = *json::parse("{}");
  p.call.reply = shell::Reply(p.answer);
  p.call.app = &app;
  return p;
}

// A command whose work waits on a child that leaves a grandchild in its
// group; both write their process ids into `dir`.
// Work handed to run_async is a named type, not a lambda: the coroutine frame
// that holds it is defined in a header, and GCC warns of a member of a type
// without linkage there.
struct RunTool {
  shell::Runtime* rt;
  process::Command cmd;
  asio::awaitable<Result<std::string>> operator()() const {
    auto out = co_await shell::run_child(*rt, cmd, 60s);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return out->stdout_data;
  }
};

shell::TaskHandle start_tool(Pending& p, const TempDir& dir) {
  process::Command cmd("/bin/sh", {"-c", "trap '' TERM; sleep 300 & echo $! > gc; echo $$ > me; wait"});
  cmd.in_dir(dir.path());
  RunTool work{&p.call.app->runtime(), std::move(cmd)};
  Frame f(std::move(p.call));
  return std::move(f).run_async(std::move(work));
}

void expect_group_ended(pid_t me, pid_t gc) {
  EXPECT_TRUE(eventually([&] { return reaped(me); })) << "child " << me << " survived";
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(gc); })) << "grandchild " << gc << " survived";
}

TEST(FrameAsync, ACancelledCommandEndsItsChildsGroupAndAnswersOnce) {
  TestApp app;
  TempDir dir;
  auto p = make_call(app);
  auto answer = p.answer;
  shell::TaskHandle task = start_tool(p, dir);
  const pid_t me = pid_in(dir / "me"), gc = pid_in(dir / "gc");
  ASSERT_GT(me, 0);
  ASSERT_GT(gc, 0);
  EXPECT_EQ(answer->count(), 0u);

  task.cancel();
  task.cancel();  // a second cancel changes nothing
  ASSERT_EQ(answer->wait(), R"("err":"the child process run was cancelled")");
  expect_group_ended(me, gc);
  EXPECT_TRUE(eventually([&] { return task.done(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answer->count(), 1u);
}

TEST(FrameAsync, ShutdownEndsARunningCommandsChildAndAnswersOnce) {
  TestApp app;
  TempDir dir;
  auto p = make_call(app);
  auto answer = p.answer;
  start_tool(p, dir);
  const pid_t me = pid_in(dir / "me"), gc = pid_in(dir / "gc");
  ASSERT_GT(me, 0);
  ASSERT_GT(gc, 0);

  EXPECT_TRUE(app.runtime().shutdown(5s));
  ASSERT_TRUE(answer->wait(1s));
  EXPECT_EQ(*answer->wait(), R"("err":"the child process run was cancelled")");
  expect_group_ended(me, gc);
  EXPECT_EQ(answer->count(), 1u);
}

enum class Ends { Value, Error, Aborted, Throws };

struct EndAs {
  Ends ends;
  asio::awaitable<Result<json::Value>> operator()() const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(ends == Ends::Aborted ? 60s : 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    if (ends == Ends::Error) co_return fail(AppError::not_found("x"));
    if (ends == Ends::Throws) throw std::runtime_error("boom");
    co_return json::Value(json::Object{{"n", json::Value(std::uint64_t{7})}});
  }
};

TEST(FrameAsync, OutcomesAreAnsweredLikeBlockingWork) {
  struct Case {
    Ends ends;
    std::string answer_prefix;
    bool event;
  };
  const Case cases[] = {
      {Ends::Value, R"("ok":{"n":7})", true},
      {Ends::Error, R"("err":"not found: x")", false},
      {Ends::Aborted, R"("err":"task )", false},
      {Ends::Throws, R"("err":"task )", false},
  };
  for (const auto& c : cases) {
    TestApp app;
    auto p = make_call(app);
    auto answer = p.answer;
    Frame f(std::move(p.call));
    shell::TaskHandle task = std::move(f).run_async(EndAs{c.ends}, write_json, emit_after("probe://done"));
    if (c.ends == Ends::Aborted) {
      std::this_thread::sleep_for(20ms);
      task.cancel();
    }
    auto got = answer->wait();
    ASSERT_TRUE(got) << static_cast<int>(c.ends);
    EXPECT_TRUE(got->starts_with(c.answer_prefix)) << *got;
    if (c.ends == Ends::Aborted) {
      EXPECT_TRUE(got->ends_with(R"( was cancelled")")) << *got;
    }
    if (c.ends == Ends::Throws) {
      EXPECT_TRUE(got->ends_with(R"( panicked with message \"boom\"")")) << *got;
    }
    EXPECT_EQ(app.events.size(), c.event ? 1u : 0u) << *got;
    EXPECT_EQ(answer->count(), 1u);
  }
}

}  // namespace frame_async_test
}  // namespace lumenarch::commands
