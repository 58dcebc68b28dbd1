// The library command frame: decoding order, blocking work, the outcome
// mapping, the success hook before the answer and the join-error texts.
#include "commands/library_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "json/parse.hpp"
#include "support/test_app.hpp"

namespace lumenarch::commands {
namespace {

using Answer = lumenarch::testing::ReplyRecorder;
using lumenarch::testing::TestApp;
using namespace std::chrono_literals;

// Whole calls are driven through LibraryFrame and judged by the reply they leave behind. make_call
// builds a call whose reply goes to a recorder, the test moves that call into a frame, run_default
// hands the work to the blocking pool, and wait() blocks until a body arrives. Since the call is
// moved away, the shared recorder is what the test keeps to see the outcome.
struct Pending {
  shell::CommandCall call;
  std::shared_ptr<Answer> answer;
};

// The args text has to be valid JSON, because the parse result is dereferenced directly. The call
// stores only the address of app.
Pending make_call(shell::App& app, std::string args = "{}") {
  Pending p;
  p.answer = std::make_shared<Answer>();
  p.call.cmd = "frame_probe";
  p.call.args = *json::parse(args);
  p.call.reply = shell::Reply(p.answer);
  p.call.app = &app;
  return p;
}

TEST(LibraryFrame, DecodesInDeclaredOrderAndStopsAtTheFirstFailure) {
  TestApp app;
  struct Case {
    const char* args;
    const char* body;
  };
  // A null b counts as absent and gives x/none, while 1.5 is refused rather than cut down to 1.
  const Case cases[] = {
      {R"({"b":1})", R"("err":"invalid args `a` for command `frame_probe`: command frame_probe missing required key a")"},
      {R"({"a":"x","b":1.5})",
       R"("err":"invalid args `b` for command `frame_probe`: invalid type: floating point `1.5`, expected i64")"},
      {R"({"a":"x","b":null})", R"("ok":"x/none")"},
      {R"({"a":"x","b":-7})", R"("ok":"x/-7")"},
  };
  for (const auto& c : cases) {
    auto p = make_call(app, c.args);
    std::atomic<bool> ran = false;
    // The frame sits in a lambda of its own, so leaving it early ends only this row's call and the
    // check below still runs.
    [&](shell::CommandCall call) {
      LibraryFrame f(std::move(call));
      FRAME_TRY(f, auto a, f.args().required<std::string>("a"));
      FRAME_TRY(f, auto b, f.args().optional<std::int64_t>("b"));
      // a and b are copied into the work, which may run after the enclosing lambda has returned.
      std::move(f).run_default([&ran, a, b]() -> Result<std::string> {
        ran = true;
        return a + "/" + (b ? std::to_string(*b) : "none");
      });
    }(std::move(p.call));
    EXPECT_EQ(p.answer->wait(), std::string(c.body)) << c.args;
  }
}

TEST(LibraryFrame, WorkRunsOnTheBlockingPoolAndTheHookRunsBeforeTheAnswer) {
  TestApp app;
  auto p = make_call(app);
  auto caller = std::this_thread::get_id();
  std::atomic<bool> off_caller = false;
  // The start value 99 tells a hook that never ran apart from one that ran before any answer and
  // stored 0.
  std::atomic<std::size_t> answers_at_hook = 99;
  auto answer = p.answer;
  LibraryFrame f(std::move(p.call));
  std::move(f).run_default(
      [&]() -> Result<std::vector<std::string>> {
        off_caller = std::this_thread::get_id() != caller;
        return std::vector<std::string>{"a", "b"};
      },
      [&](shell::App& a, const std::vector<std::string>& v) {
        answers_at_hook = answer->count();
        a.emit("test://done", json::Value(static_cast<unsigned long long>(v.size())));
      });
  // Waiting comes first: the work and the hook write to locals of this test, and the answer
  // follows both, so the values below are settled once it arrives.
  EXPECT_EQ(p.answer->wait(), std::string(R"("ok":["a","b"])"));
  EXPECT_TRUE(off_caller);
  EXPECT_EQ(answers_at_hook, 0u);
  EXPECT_EQ(app.events, (std::vector<std::string>{"test://done 2"}));
}

TEST(LibraryFrame, FailuresAnswerTheirTextsAndSkipTheHook) {
  TestApp app;
  int hooks = 0;
  // The value parameter is generic so that one hook fits whatever success type run_default passes.
  auto count_hook = [&hooks](shell::App&, const auto&) { ++hooks; };
  struct Case {
    std::function<Status()> work;
    std::string body_prefix;
    std::string body_suffix;
  };
  // Prefix and suffix are compared separately because the task number between them varies. The
  // thrown message is escaped twice, once as quoted text and once as JSON, so a single quote mark
  // ends up as three backslashes and a quote. A thrown int carries no message, so its text stops
  // at "panicked".
  const Case cases[] = {
      {[]() -> Status { return fail(AppError::other("plain message")); }, R"("err":"plain message")", ""},
      {[]() -> Status { throw std::runtime_error("boom \"quoted\"\nline"); },
       R"("err":"task )", R"( panicked with message \"boom \\\"quoted\\\"\\nline\"")"},
      {[]() -> Status { throw 42; }, R"("err":"task )", R"( panicked")"},
      {[]() -> Status { return {}; }, R"("ok":null)", ""},
  };
  for (const auto& c : cases) {
    auto p = make_call(app);
    LibraryFrame f(std::move(p.call));
    std::move(f).run_default(c.work, count_hook);
    auto body = p.answer->wait();
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with(c.body_prefix) && body->ends_with(c.body_suffix)) << *body;
  }
  // Only the last row succeeds, so four calls leave the count at 1.
  EXPECT_EQ(hooks, 1);
}

TEST(LibraryFrame, JoinTexts) {
  EXPECT_EQ(join_panicked_text(7, std::string_view("a\tb")), "task 7 panicked with message \"a\\tb\"");
  EXPECT_EQ(join_panicked_text(8, std::nullopt), "task 8 panicked");
  EXPECT_EQ(join_cancelled_text(9), "task 9 was cancelled");
  // Two successive calls must differ, or two tasks could answer with the same number.
  EXPECT_NE(next_task_id(), next_task_id());
}

TEST(LibraryFrame, AJobDroppedUnrunAnswersCancelled) {
  auto app = std::make_unique<TestApp>();
  // Occupy both blocking threads so the probe's job stays queued while the
  // runtime shuts down.
  std::atomic<bool> release = false;
  // With either thread free the probe would run and answer "ok":null instead of being dropped.
  for (int i = 0; i < 2; ++i)
    app->runtime().spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(5ms);
    });
  auto p = make_call(*app);
  LibraryFrame f(std::move(p.call));
  std::move(f).run_default([]() -> Status { return {}; });
  // The blockers are let go after a second, by which time the shutdown below should have begun
  // with the probe still queued. Without the release they would loop for good.
  std::thread releaser([&] {
    std::this_thread::sleep_for(1s);
    release = true;
  });
  // Destroying the app drops the queued job, and that drop must itself produce the answer. The
  // recorder is held by p, so it can still be read afterwards.
  app.reset();
  releaser.join();
  auto body = p.answer->wait(1s);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with(R"("err":"task )") && body->ends_with(R"( was cancelled")")) << *body;
}

TEST(LibraryFrame, DropRepeatedSessionsKeepsTheFirstOfEachAndAllWithout) {
  auto asset = [](std::string id, std::optional<std::string> session) {
    records::AssetRecord a;
    a.id = std::move(id);
    a.generation_session_id = std::move(session);
    return a;
  };
  // s1 occurs three times, so g must go as well as c: a session stays known after its first repeat
  // is dropped.
  std::vector<records::AssetRecord> page = {asset("a", "s1"), asset("b", std::nullopt), asset("c", "s1"),
                                            asset("d", "s2"),  asset("e", std::nullopt), asset("f", "s2"),
                                            asset("g", "s1")};
  drop_repeated_sessions(page);
  std::vector<std::string> ids;
  for (auto& a : page) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "e"}));
}

}  // namespace
}  // namespace lumenarch::commands
