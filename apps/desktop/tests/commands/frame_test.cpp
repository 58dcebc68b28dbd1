// The command frame: decoding order, blocking work, the outcome mapping, the
// success hook before the answer and the join-error texts.
#include "commands/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/test_app.hpp"

namespace lumenarch::commands {
namespace {

using Answer = lumenarch::testing::ReplyRecorder;
using lumenarch::testing::TestApp;
using namespace std::chrono_literals;

// The call is moved into the frame under test, so the recorder is shared and kept beside it for
// reading the answer afterwards.
struct Pending {
  shell::CommandCall call;
  std::shared_ptr<Answer> answer;
};

struct ProbeArgs {
  std::string a;
  std::optional<std::int64_t> b;
  static const ArgsInfo& args() {
    // The list order is the decoding order, so a bad `a` is reported before a bad `b`. The table
    // is a function-local static, built once, which keeps the returned reference valid.
    static const ArgsInfo info = args_info<ProbeArgs>({required<&ProbeArgs::a>("a"), optional<&ProbeArgs::b>("b")});
    return info;
  }
};

// `args` must be valid JSON, because the parse result is dereferenced unchecked. The call keeps a
// plain pointer to `app`.
Pending make_call(shell::App& app, std::string args = "{}") {
  Pending p;
  p.answer = std::make_shared<Answer>();
  p.call.cmd = "frame_probe";
  p.call.args = *json::parse(args);
  p.call.reply = shell::Reply(p.answer);
  p.call.app = &app;
  return p;
}

TEST(Frame, DecodesInDeclaredOrderAndStopsAtTheFirstFailure) {
  TestApp app;
  struct Case {
    const char* args;
    const char* body;
  };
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
    // The lambda stands in for a command body: when a FRAME_TRY fails it leaves the lambda, not
    // the test, and the answer is still checked below.
    [&](shell::CommandCall call) {
      Frame f(std::move(call));
      FRAME_TRY(f, auto args, f.args<ProbeArgs>());
      // `a` and `b` are copied into the work because it runs on another thread and can outlast the
      // decoded `args`.
      std::move(f).run([&ran, a = args.a, b = args.b]() -> Result<std::string> {
        ran = true;
        return a + "/" + (b ? std::to_string(*b) : "none");
      });
    }(std::move(p.call));
    EXPECT_EQ(p.answer->wait(), std::string(c.body)) << c.args;
  }
}

// The text of an answer body: "err: {text}" or "ok: {compact value}".
std::string outcome_of(const std::optional<std::string>& body) {
  if (!body) return "no answer";
  // An answer body is a bare member such as `"ok":null`, so braces are put around it to make it a
  // parseable object; that example comes out as `ok: null`.
  auto v = json::parse("{" + *body + "}");
  if (!v) return "unreadable: " + *body;
  if (const json::Value* e = v->find("err")) return "err: " + e->as_string();
  return "ok: " + json::to_string(*v->find("ok"));
}

// Empty on purpose: the tests only need it to be registered or not.
struct ProbeState {};

// Covers the three kinds of field. `limit` keeps its initial 500 when the key is absent or null,
// while the initial value of `flag` never stands in for a missing key, since that field is
// required.
struct OrderArgs {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  std::int64_t limit = 500;
  bool flag = false;
  static const ArgsInfo& args() {
    using A = OrderArgs;
    static const ArgsInfo info = args_info<A>({required<&A::name>("name"), optional<&A::tags>("tags"),
                                               defaulted<&A::limit>("limit"), required<&A::flag>("flag")});
    return info;
  }
};

// A body taking one state and OrderArgs, in either order.
void order_probe(shell::CommandCall call, bool args_first) {
  Frame f(std::move(call));
  // Holds the arguments when they are decoded ahead of the state, so a bad argument is answered
  // before the state is looked up.
  std::optional<OrderArgs> early;
  if (args_first) {
    FRAME_TRY(f, early, f.args<OrderArgs>());
  }
  FRAME_TRY(f, auto state, f.state<ProbeState>("probe"));
  // Arguments decoded earlier are wrapped as a successful result, so both orders share this line;
  // otherwise decoding happens only here, after the state was found.
  FRAME_TRY(f, OrderArgs a, early ? json::ArgResult<OrderArgs>(std::move(*early)) : f.args<OrderArgs>());
  std::move(f).run([a = std::move(a)]() -> Result<std::string> {
    return a.name + "/" + std::to_string(a.tags ? a.tags->size() : 0) + "/" + std::to_string(a.limit) + "/" +
           (a.flag ? "on" : "off");
  });
}

TEST(Frame, TheFirstFailingParameterInTheBodysOrderIsTheAnswer) {
  const std::string invalid = "err: invalid args `";
  const std::string cmd = "` for command `frame_probe`: ";
  struct Case {
    bool args_first;
    bool state_registered;
    std::optional<std::string> args;  // none: a raw-bytes payload
    std::string outcome;
  };
  // Each failing row shows which check comes first. With `{"name":"x","limit":null}` the null
  // limit is accepted, so the error moves on to the missing `flag`; with
  // `{"name":"x","limit":1.5}` the bad limit is reported although `flag` is missing as well.
  const Case cases[] = {
      // States before arguments: a missing state wins over any argument.
      {false, false, "{}", "err: state `probe` of command `frame_probe` is not registered"},
      {true, false, "{}", invalid + "name" + cmd + "command frame_probe missing required key name"},
      {true, false, R"({"name":"x","flag":true})", "err: state `probe` of command `frame_probe` is not registered"},
      // Arguments in declared order.
      {false, true, "{}", invalid + "name" + cmd + "command frame_probe missing required key name"},
      {false, true, R"({"flag":1})", invalid + "name" + cmd + "command frame_probe missing required key name"},
      {false, true, R"({"name":1,"flag":"x"})", invalid + "name" + cmd + "invalid type: integer `1`, expected a string"},
      {false, true, R"({"name":"x","tags":"t","flag":1})",
       invalid + "tags" + cmd + "invalid type: string \"t\", expected a sequence"},
      {false, true, R"({"name":"x","tags":[1]})", invalid + "tags" + cmd + "invalid type: integer `1`, expected a string"},
      {false, true, R"({"name":"x","limit":1.5})",
       invalid + "limit" + cmd + "invalid type: floating point `1.5`, expected i64"},
      {false, true, R"({"name":"x","limit":null})", invalid + "flag" + cmd + "command frame_probe missing required key flag"},
      {false, true, R"({"name":"x","flag":null})", invalid + "flag" + cmd + "invalid type: null, expected a boolean"},
      {false, true, "[1]", invalid + "name" + cmd + "command frame_probe missing required key name"},
      {false, true, std::nullopt,
       invalid + "name" + cmd + "command frame_probe expected a value for key name but the IPC call used a bytes payload"},
      // Optional and defaulted fields: absent or null is none or the initial value.
      {false, true, R"({"name":"x","flag":true})", "ok: \"x/0/500/on\""},
      {false, true, R"({"name":"x","tags":null,"limit":null,"flag":false})", "ok: \"x/0/500/off\""},
      {true, true, R"({"name":"x","tags":["a","b"],"limit":-3,"flag":true,"other":1})", "ok: \"x/2/-3/on\""},
  };
  for (const auto& c : cases) {
    // A new app for each row, so a state registered for one row cannot satisfy the lookup in the
    // next.
    TestApp app;
    if (c.state_registered) app.state().manage(std::make_shared<ProbeState>());
    // A bytes row still needs parseable text here; setting `bytes` on the next line is what makes
    // it a raw payload.
    auto p = make_call(app, c.args.value_or("null"));
    if (!c.args) p.call.bytes = "AAAA";
    order_probe(std::move(p.call), c.args_first);
    EXPECT_EQ(outcome_of(p.answer->wait()), c.outcome) << c.args.value_or("(bytes)") << " args_first=" << c.args_first;
  }
}

TEST(Frame, WorkRunsOnTheBlockingPoolAndTheHookRunsBeforeTheAnswer) {
  TestApp app;
  auto p = make_call(app);
  auto caller = std::this_thread::get_id();
  std::atomic<bool> off_caller = false;
  // Starts at a value other than 0, so the check for 0 below fails if the hook never ran.
  std::atomic<std::size_t> answers_at_hook = 99;
  auto answer = p.answer;
  Frame f(std::move(p.call));
  std::move(f).run(
      [&]() -> Result<std::vector<std::string>> {
        off_caller = std::this_thread::get_id() != caller;
        return std::vector<std::string>{"a", "b"};
      },
      write_json,
      [&](shell::App& a, const std::vector<std::string>& v) {
        // Counts the answers recorded so far; 0 proves that the hook ran before the reply was
        // sent.
        answers_at_hook = answer->count();
        a.emit("test://done", json::Value(static_cast<unsigned long long>(v.size())));
      });
  // Waiting for the answer also keeps the locals captured by reference alive until the work and
  // the hook have used them.
  EXPECT_EQ(p.answer->wait(), std::string(R"("ok":["a","b"])"));
  EXPECT_TRUE(off_caller);
  EXPECT_EQ(answers_at_hook, 0u);
  EXPECT_EQ(app.events, (std::vector<std::string>{"test://done 2"}));
}

TEST(Frame, FailuresAnswerTheirTextsAndSkipTheHook) {
  TestApp app;
  int hooks = 0;
  auto count_hook = [&hooks](shell::App&, const auto&) { ++hooks; };
  // The task id in a join error varies, so only the text before and after it is compared.
  struct Case {
    std::function<Status()> work;
    std::string body_prefix;
    std::string body_suffix;
  };
  // The exception message is escaped twice, once inside the task text and once as JSON: a quote
  // becomes `\"` and then `\\\"`. Throwing 42 carries no message, so that text ends at "panicked".
  const Case cases[] = {
      {[]() -> Status { return fail(AppError::other("plain message")); }, R"("err":"plain message")", ""},
      {[]() -> Status { throw std::runtime_error("boom \"quoted\"\nline"); },
       R"("err":"task )", R"( panicked with message \"boom \\\"quoted\\\"\\nline\"")"},
      {[]() -> Status { throw 42; }, R"("err":"task )", R"( panicked")"},
      {[]() -> Status { return {}; }, R"("ok":null)", ""},
  };
  for (const auto& c : cases) {
    auto p = make_call(app);
    Frame f(std::move(p.call));
    std::move(f).run(c.work, write_json, count_hook);
    auto body = p.answer->wait();
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with(c.body_prefix) && body->ends_with(c.body_suffix)) << *body;
  }
  // Of the four cases only the last one succeeds, so the hook must have run exactly once.
  EXPECT_EQ(hooks, 1);
}

TEST(Frame, AJoinErrorPrefixGoesBeforeTheJoinTextOnly) {
  TestApp app;
  struct Case {
    std::function<Status()> work;
    std::string body_prefix;
    std::string body_suffix;
  };
  // A thrown exception becomes a join error and gets the prefix; an error the work returns itself
  // is answered unchanged.
  const Case cases[] = {
      {[]() -> Status { throw std::runtime_error("boom"); }, R"("err":"读取失败: task )",
       R"( panicked with message \"boom\"")"},
      {[]() -> Status { return fail(AppError::other("plain message")); }, R"("err":"plain message")", ""},
  };
  for (const auto& c : cases) {
    auto p = make_call(app);
    Frame f(std::move(p.call));
    // Has to be set before `run`, which consumes the frame.
    f.prefix_join_errors("读取失败");
    std::move(f).run(c.work);
    auto body = p.answer->wait();
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with(c.body_prefix) && body->ends_with(c.body_suffix)) << *body;
  }
}

TEST(Frame, JoinTexts) {
  // The tab comes out as the two characters `\t`, so the text stays on one line.
  EXPECT_EQ(join_panicked_text(7, std::string_view("a\tb")), "task 7 panicked with message \"a\\tb\"");
  EXPECT_EQ(join_panicked_text(8, std::nullopt), "task 8 panicked");
  EXPECT_EQ(join_cancelled_text(9), "task 9 was cancelled");
  EXPECT_NE(next_task_id(), next_task_id());
}

TEST(Frame, AJobDroppedUnrunAnswersCancelled) {
  auto app = std::make_unique<TestApp>();
  // Occupy both blocking threads so the probe's job stays queued while the
  // runtime shuts down.
  std::atomic<bool> release = false;
  for (int i = 0; i < 2; ++i)
    app->runtime().spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(5ms);
    });
  auto p = make_call(*app);
  Frame f(std::move(p.call));
  // Queued behind the two blockers, so it has not started when the app goes down.
  std::move(f).run([]() -> Status { return {}; });
  // This thread will be busy tearing down the app, so the blockers have to be released from
  // another one. The delay of 1s keeps both pool threads occupied while the shutdown begins.
  std::thread releaser([&] {
    std::this_thread::sleep_for(1s);
    release = true;
  });
  // Destroys the app in the middle of the test; the recorder has its own shared owner and can
  // still be read afterwards.
  app.reset();
  releaser.join();
  // The wait is bounded, so a dropped job that never answers fails the test instead of hanging it.
  auto body = p.answer->wait(1s);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with(R"("err":"task )") && body->ends_with(R"( was cancelled")")) << *body;
}

}  // namespace
}  // namespace lumenarch::commands
