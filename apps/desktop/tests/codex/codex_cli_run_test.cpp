// The image and text runs against the fake `codex` as a real child.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "codex/codex_cli.hpp"
#include "codex/fake_codex.hpp"
#include "shell/async.hpp"
#include "shell/tool_limit.hpp"
#include "support/processes.hpp"

namespace lumenarch::codex::codex_cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = shell::async;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using provider::GenChunk;
using provider::GenRequest;
using testing::FakeCodex;
using testing::kFakeBin;
using testing::kFakeCodex;
using testing::texts;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using lumenarch::testing::ScopedEnv;

// The variables a user's shell might carry; no child may see them.
struct KeyVariables {
  // The first four must be gone in the child. CODEX_HOME is different: the child does get it, but
  // with the private profile in place of this value.
  ScopedEnv a{"OPENAI_API_KEY", "sk-test"}, b{"CODEX_API_KEY", "ck-test"}, c{"OPENAI_BASE_URL", "http://127.0.0.1:9"},
      d{"CODEX_AUTH_JSON", "{}"}, e{"CODEX_HOME", "/elsewhere"};
};

// Collects what the run sends until every sender is gone.
struct Chunks {
  // Guards got, which the runtime's threads fill while the test's own thread reads it.
  std::mutex m;
  std::vector<GenChunk> got;
  // Set after the last chunk is stored, so waiting on its future means that got is complete.
  std::promise<void> ended;
};

// The receiver and the shared pointer are taken by value, so they live in the coroutine for as
// long as it runs. The lock covers only the push and is released before the next wait; held across
// it, the lock could block the test or be released on another thread.
asio::awaitable<void> collect(async::Receiver<GenChunk> rx, std::shared_ptr<Chunks> out) {
  while (auto c = co_await rx.recv()) {
    std::lock_guard lock(out->m);
    out->got.push_back(std::move(*c));
  }
  out->ended.set_value();
}

GenRequest request(std::string prompt, std::vector<fs::path> images = {}) {
  GenRequest r;
  r.prompt = std::move(prompt);
  r.images = std::move(images);
  return r;
}

// The provider takes the runtime, so the runtime is declared first and destroyed after it. Tests
// that need another model, program or switch build their own provider on the same runtime.
struct Fixture {
  KeyVariables keys;
  FakeCodex fake;
  shell::Runtime rt{2, 2};
  CodexCliProvider codex{rt, kFakeCodex};

  // An image run whose progress nobody reads.
  testing::Started<ImageRunOutput> image_run(GenRequest r, std::optional<std::string> resume = {},
                                             CodexCliProvider* p = nullptr) {
    // The receiver is a local and is gone when this returns, often while the run is still going.
    // Runs started here therefore also check that a closed channel does not stop them.
    auto [tx, rx] = async::make_channel<GenChunk>();
    return testing::start(rt, (p ? *p : codex).generate_image(std::move(r), std::move(tx), std::move(resume)));
  }
  // Puts success and failure into one string, so a table needs a single column for both.
  std::string error_of(testing::Started<ImageRunOutput> s) {
    auto r = testing::answer(s);
    return r ? std::string("(succeeded)") : r.error().display();
  }
};

// Reads HOME and PATH when called, so it must be called while the values the child inherited are
// still set. The fake's folder leads because the provider was given the program with its folder.
std::string expected_path() {
  const std::string home = std::getenv("HOME");
  return kFakeBin.string() + ":/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin:" + home + "/.volta/bin:" + home +
         "/.local/share/pnpm:" + std::getenv("PATH");
}

TEST(CodexImageRun, ArgumentsPromptAndEnvironmentAsTheToolSeesThem) {
  Fixture f;
  // Two thread events are sent to show that the last id wins, even over the one being resumed. The
  // image name holds the call count, so each run has a file that the earlier runs did not leave
  // behind.
  f.fake.scenario("each", "thread th-old; thread th-new; agent done; image \"out-$(cat \"$FAKE_CODEX_STATE/.calls\").png\"");
  CodexCliProvider with_model(f.rt, kFakeCodex, "gpt-x");
  const std::string prompt = "画一只猫\n  with \"quotes\" and a trailing line\n";
  struct Case {
    std::string name;
    std::vector<fs::path> images;
    std::optional<std::string> resume;
    CodexCliProvider* provider;
    std::vector<std::string> argv;
  };
  // A resumed run puts "resume" before the images and ends with the session id and "-", while a
  // new run has none of these. The prompt is never an argument; it arrives on stdin with its
  // quotes and last line feed unchanged.
  const std::vector<Case> cases = {
      {"new", {"/refs/a.png", "/refs/b c.jpg"}, std::nullopt, &f.codex,
       {"exec", "--skip-git-repo-check", "--json", "--image", "/refs/a.png", "--image", "/refs/b c.jpg"}},
      {"resumed", {"/refs/a.png"}, "th-123", &f.codex,
       {"exec", "--skip-git-repo-check", "--json", "resume", "--image", "/refs/a.png", "th-123", "-"}},
      {"model", {}, std::nullopt, &with_model, {"exec", "--skip-git-repo-check", "--json", "-m", "gpt-x"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto run = f.image_run(request(prompt, c.images), c.resume, c.provider);
    auto out = testing::answer(run);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(out->text, "done") << c.name;
    EXPECT_EQ(out->session_id, "th-new") << c.name;
    EXPECT_EQ(out->images, std::vector<fs::path>{f.fake.images() / ("out-" + std::to_string(i + 1) + ".png")}) << c.name;
    EXPECT_FALSE(out->submit_id || out->download_dir) << c.name;

    const auto calls = f.fake.calls();
    // One new record per run, which makes calls[i] the record of this row.
    ASSERT_EQ(calls.size(), i + 1);
    const json::Value& call = calls[i];
    EXPECT_EQ(texts(call["argv"]), c.argv) << c.name;
    EXPECT_EQ(call["stdin"].as_string(), prompt) << c.name;
    EXPECT_EQ(call["env"]["CODEX_HOME"].as_string(), f.fake.codex_home().string()) << c.name;
    EXPECT_EQ(call["env"]["PATH"].as_string(), expected_path()) << c.name;
    for (const char* key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"})
      EXPECT_TRUE(call["env"][key].is_null()) << c.name << " " << key;
  }
}

TEST(CodexImageRun, AgentMessagesGoOutAsDeltasInOrderAndNoiseIsIgnored) {
  Fixture f;
  // Plain text, blank lines, broken JSON, an array and a reasoning item must all be skipped.
  // Spaces around a JSON line do no harm, but spaces inside a message are part of it, so "  three
  // " arrives whole.
  f.fake.scenario("each",
                  "say 'Reading prompt from stdin...'; say ''; say '   '; say '{broken json'; say '[1,2]';"
                  "say '{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"hidden\"}}';"
                  "agent one; say '  {\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"two\"}}  ';"
                  "agent '  three  '; image \"a-$n.png\"");
  auto [tx, rx] = async::make_channel<GenChunk>(2);  // smaller than the messages: sends wait for room
  auto chunks = std::make_shared<Chunks>();
  auto ended = chunks->ended.get_future();
  shell::spawn_task(f.rt, collect(std::move(rx), chunks));
  auto run = testing::start(f.rt, f.codex.generate_image(request("p"), std::move(tx), std::nullopt));
  auto out = testing::answer(run);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "one\ntwo\n  three  ");
  // The run's answer may come before the collector has taken the last chunk from the channel. The
  // comparison has to wait until the collector is finished.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(chunks->m);
  const std::vector<GenChunk> want = {provider::Delta{"one"}, provider::Delta{"two"}, provider::Delta{"  three  "}};
  EXPECT_EQ(chunks->got, want);

  // Nobody listening: the run goes on and succeeds.
  auto closed = f.image_run(request("p"));
  auto again = testing::answer(closed);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->text, "one\ntwo\n  three  ");
}

TEST(CodexImageRun, OnlyFilesNewToTheImagesFolderAreReported) {
  Fixture f;
  // These files are there before the run starts and so are not new. old.png is even rewritten
  // during the run, but its path was already known.
  lumenarch::testing::write_file(f.fake.images() / "old.png", "before");
  lumenarch::testing::write_file(f.fake.images() / "older/kept.jpg", "before");
  lumenarch::testing::write_file(f.fake.home / "elsewhere.png", "private");
  // The scenario links a private file and the whole home folder into the images folder. Neither
  // link may lead to a reported image.
  f.fake.scenario("each",
                  "image old.png rewritten; image z.webp; image sub/New.PNG; image notes.txt;"
                  "ln -s \"$HOME/elsewhere.png\" \"$CODEX_HOME/generated_images/planted.png\";"
                  "ln -s \"$HOME\" \"$CODEX_HOME/generated_images/home_link\"");
  auto run = f.image_run(request("p"));
  auto out = testing::answer(run);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "");  // images without any agent message still succeed
  // The result is sorted by path, not by time: z.webp was written first but comes second.
  const std::vector<fs::path> want = {f.fake.images() / "sub/New.PNG", f.fake.images() / "z.webp"};
  EXPECT_EQ(out->images, want);
}

TEST(CodexImageRun, EveryOutcomeHasItsMessage) {
  Fixture f;
  struct Case {
    std::string name;
    std::string scenario;
    std::string want;  // the error, or "(succeeded)"
  };
  // The image run adds a rule of its own to the failure check: a good exit with a reply but no
  // image is still an error, and it quotes the trimmed reply. A bad exit with both a message and
  // an image succeeds.
  const std::vector<Case> cases = {
      {"failed turn despite success", "agent hi; say '{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota gone\"}}'; image a.png",
       "codex: codex 执行失败（exit status: 0） | error: quota gone"},
      {"bad exit without messages", "echo '  it broke  ' >&2; exit 3", "codex: codex 执行失败（exit status: 3） | stderr: it broke"},
      {"bad exit with a kept error", "say '{\"type\":\"error\",\"message\":\"reconnecting\"}'; exit 2",
       "codex: codex 执行失败（exit status: 2） | error: reconnecting"},
      {"killed by a signal", "kill -TERM $$", "codex: codex 执行失败（signal: 15 (SIGTERM)） | stderr: "},
      {"success with a kept error", "say '{\"type\":\"error\",\"message\":\"stream lost\"}'",
       "codex: codex 执行失败（exit status: 0） | error: stream lost"},
      {"error cleared by the turn's end", "say '{\"type\":\"error\",\"message\":\"x\"}'; say '{\"type\":\"turn.completed\"}'; image b.png",
       "(succeeded)"},
      {"bad exit with a message and an image", "agent partial; image c.png; exit 1", "(succeeded)"},
      {"a reply but no image", "agent '  没画出来，抱歉  '", "codex: codex 未生成图片 | codex 回复：没画出来，抱歉"},
      {"neither reply nor image", "exit 0",
       "codex: codex 未生成图片 | codex 没有返回文字，也没有在 generated_images 中写入图片"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Scenarios are bound to the call number, which starts at 1. Runs that start no child do not
    // use up a number, so they can follow the table without shifting it.
    f.fake.scenario(std::to_string(i + 1), cases[i].scenario);
    EXPECT_EQ(f.error_of(f.image_run(request("p"))), cases[i].want) << cases[i].name;
  }

  // The last argument switches the provider off, and the run must be refused before a child
  // starts.
  CodexCliProvider off(f.rt, kFakeCodex, "", false);
  EXPECT_EQ(f.error_of(f.image_run(request("p"), {}, &off)), "codex: CodexCliProvider 未启用");
  CodexCliProvider missing(f.rt, (f.fake.home / "no-such-codex").string());
  EXPECT_EQ(f.error_of(f.image_run(request("p"), {}, &missing)),
            "codex: 启动 codex 失败: No such file or directory (os error 2)（未安装/未登录？运行 `codex login`）");
  {
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(f.error_of(f.image_run(request("p"))), "codex: Lumenarch app data directory unavailable");
  }
  EXPECT_EQ(f.fake.calls().size(), cases.size());  // the refused runs started nothing
}

// The tests of a limit shorten it a hundredfold: 600 s is 6 s, 180 s 1.8 s.
// The grace after a kill stays 2 s.
constexpr const char* kShorter = "100";
// The time a run may still wait for stderr after the kill. The divisor does not shorten it, so the
// upper bound of the case that needs it has to include it in full.
constexpr auto kGrace = 2s;

struct TimeOutCase {
  std::string name;
  std::string scenario;
  std::string want;
  std::chrono::milliseconds past_limit;  // how long after the limit the run has ended at the latest
};
// GoogleTest finds this by its name and signature and prints the case name; without it the
// parameter would appear as raw bytes.
void PrintTo(const TimeOutCase& c, std::ostream* os) { *os << c.name; }

class CodexImageTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(CodexImageTimeOut, KillsTheSleeperAndSaysWhatStderrHeld) {
  const TimeOutCase& c = GetParam();
  Fixture f;
  // Must be set before the limit is read below and before the run starts, so that both use 6 s.
  // The messages still name the unshortened 600 s.
  ScopedEnv shorter(shell::kToolLimitDivisorEnv, kShorter);
  const auto limit = shell::tool_limit(kImageRunLimit);
  f.fake.scenario("each", c.scenario);
  // Taken before the run is started, so the measured time includes the start of the child and
  // can't fall short of a limit that was kept.
  const auto t0 = Clock::now();
  auto run = f.image_run(request("p"));
  EXPECT_EQ(f.error_of(std::move(run)), c.want);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + c.past_limit);
  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const pid_t sleeper = static_cast<pid_t>(calls[0]["pid"].as_unsigned());
  // A killed process stays a zombie until its parent collects it, so that state counts as dead
  // too.
  EXPECT_TRUE(gone_or_zombie(sleeper));
  const fs::path held = f.fake.state / "holder";
  // The holder was started in its own session and outlives the kill of the group. The test ends it
  // here, or it would sleep on for up to 60 s.
  if (fs::exists(held)) ::kill(std::atoi(lumenarch::testing::read_file(held).c_str()), SIGKILL);
}

// Takes the place of the stderr part whenever a run that timed out has no stderr text to show.
const std::string kNoStderr = "codex 未输出 stderr；请在命令提示符运行 codex --version 和 codex login";

// Each case name becomes part of a test name, where GoogleTest accepts only letters, digits and
// underscores. In the third case the run may end up to 13 s after its start: the 6 s limit, 2 s of
// grace and 5 s to spare.
INSTANTIATE_TEST_SUITE_P(
    Limits, CodexImageTimeOut,
    ::testing::Values(
        TimeOutCase{"with_stderr", "agent working; echo '  still thinking  ' >&2; hang",
                    "codex: codex 生成超时（600s） | stderr: still thinking", 5s},
        TimeOutCase{"without_stderr", "hang", "codex: codex 生成超时（600s） | " + kNoStderr, 5s},
        // A process outside the group keeps stderr open: the run waits only the grace, and
        // what it wrote counts as nothing.
        TimeOutCase{"grandchild_holds_stderr",
                    "echo partial >&2; setsid sleep 60 >/dev/null </dev/null & echo $! > \"$FAKE_CODEX_STATE/holder\"; hang",
                    "codex: codex 生成超时（600s） | " + kNoStderr, kGrace + 5s}),
    [](const auto& info) { return info.param.name; });

TEST(CodexImageRun, DroppingARunKillsTheSleeperAndFreesThePermit) {
  Fixture f;
  // The first call sleeps until it is killed. The second succeeds at once, but only if the first
  // has given back the permit.
  f.fake.scenario("1", "hang");
  f.fake.scenario("2", "image after.png");
  auto run = f.image_run(request("p"));
  ASSERT_TRUE(eventually([&] { return f.fake.calls().size() == 1; }));
  const pid_t sleeper = static_cast<pid_t>(f.fake.calls()[0]["pid"].as_unsigned());
  // The fake replaced itself with the sleeper.
  ASSERT_TRUE(eventually([&] {
    // The process name changes once the shell has become the sleeper. Reading it can throw if the
    // entry is not there, which counts as not yet and is tried again. Cancelling earlier could hit
    // the shell instead of the sleeper.
    try {
      return lumenarch::testing::read_file(fs::path("/proc") / std::to_string(sleeper) / "comm").starts_with("sleep");
    } catch (...) {
      return false;
    }
  }));
  const auto t0 = Clock::now();
  run.task.cancel();
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(sleeper); }, 2s));
  EXPECT_LT(Clock::now() - t0, 2s);
  // The child's death is not enough; the cancelled task itself has to finish as well.
  EXPECT_TRUE(eventually([&] { return run.task.done(); }, 2s));

  auto next = f.image_run(request("p"));
  // The limit is not shortened in this test, so a permit that was never returned shows up as no
  // answer within 5 s, long before any timeout.
  auto out = testing::answer(next, 5s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(codex_image_permit().waiting(), 0u);
}

TEST(CodexImageRun, RunsStartedTogetherTakeTurnsAndEachLimitStartsWithItsChild) {
  Fixture f;
  ScopedEnv shorter(shell::kToolLimitDivisorEnv, kShorter);
  // Each run takes most of the limit; both together take more than one limit.
  const double seconds = std::chrono::duration<double>(shell::tool_limit(kImageRunLimit)).count() * 0.6;
  f.fake.scenario("each", "sleep " + std::to_string(seconds) + "; image \"$$.png\"");
  auto first = f.image_run(request("first"));
  auto second = f.image_run(request("second"));
  auto a = testing::answer(first, 30s);
  auto b = testing::answer(second, 30s);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second child started only after the first had finished.
  const auto gap = std::chrono::nanoseconds(calls[1]["t_ns"].as_unsigned() - calls[0]["t_ns"].as_unsigned());
  // The records hold the start time of each child. Starts less than one sleep apart would mean
  // that the two runs overlapped.
  EXPECT_GE(gap, std::chrono::duration<double>(seconds));
  // Each image is named after the process id of its shell. The second run must not report the
  // first one's image as its own.
  EXPECT_NE(a->images, b->images);
}

TEST(CodexImageRun, TheVideoOperationFailsAndStartsNothing) {
  Fixture f;
  auto [tx, rx] = async::make_channel<GenChunk>();
  auto run = testing::start(f.rt, f.codex.generate_video(request("v"), records::VideoOptions{}, std::move(tx), std::nullopt));
  auto r = testing::answer(run);
  ASSERT_FALSE(r);
  // The message comes without the "codex: " prefix that the failures of image runs carry.
  EXPECT_EQ(r.error().display(), "此引擎不支持视频生成；请选择即梦 Seedance 2.5");
  EXPECT_TRUE(f.fake.calls().empty());
}

// ---- Text runs ----------------------------------------------------------

TEST(CodexTextRun, ReadsTheJsonAndThePlainLayouts) {
  Fixture f;
  CodexCliProvider with_model(f.rt, kFakeCodex, "gpt-x");
  struct Case {
    std::string name;
    std::string scenario;
    CodexCliProvider* provider;
    std::string want;  // the answer, or the error
    std::optional<std::string> session;
  };
  // JSON events give the reply as its messages joined by line feeds, with the last thread id as
  // the session. Output without events is read as the plain layout and has no session. Unlike an
  // image run, a text run with a good exit and no output succeeds with an empty text.
  const std::vector<Case> cases = {
      {"json", "thread a; say 'noise'; agent 'A cat.'; printf '\\r\\n'; agent 'On a mat.'; thread b", &f.codex,
       "A cat.\nOn a mat.", "b"},
      {"json with crlf", "printf '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"x\"}}\\r\\n'",
       &with_model, "x", std::nullopt},
      {"plain", "say '[2025] OpenAI Codex'; say 'user'; say 'describe'; say codex; say '  A red fox.  '; say 'tokens used: 12'",
       &f.codex, "A red fox.", std::nullopt},
      {"plain without marker", "say '  only this  '", &f.codex, "only this", std::nullopt},
      {"empty", "exit 0", &f.codex, "", std::nullopt},
      {"failed turn despite success", "agent 'fine'; say '{\"type\":\"turn.failed\",\"error\":{\"message\":\"denied\"}}'",
       &f.codex, "codex: codex 执行失败（exit status: 0） | error: denied", std::nullopt},
      {"bad exit without text", "echo 'not logged in' >&2; exit 1", &f.codex,
       "codex: codex 执行失败（exit status: 1） | stderr: not logged in", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The rows run one after another, so row i is call i + 1 and its scenario can be set just
    // before it starts.
    f.fake.scenario(std::to_string(i + 1), c.scenario);
    auto run = testing::start(f.rt, c.provider->understand(request("what is this?", {"/i/1.png", "/i/2.png"})));
    auto r = testing::answer(run);
    // A row that ends the wrong way still fails, because its error or its text then differs from
    // the one expected string.
    if (!r) {
      EXPECT_EQ(r.error().display(), c.want) << c.name;
      continue;
    }
    EXPECT_EQ(r->text, c.want) << c.name;
    EXPECT_EQ(r->provider, "codex-cli") << c.name;
    EXPECT_EQ(r->session_id, c.session) << c.name;
    EXPECT_TRUE(r->extras.empty()) << c.name;
  }
  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(texts(calls[0]["argv"]), (std::vector<std::string>{"exec", "--skip-git-repo-check", "--json", "--image",
                                                                "/i/1.png", "--image", "/i/2.png"}));
  // The model option comes after the images; an order with -m first would fail here.
  EXPECT_EQ(texts(calls[1]["argv"]), (std::vector<std::string>{"exec", "--skip-git-repo-check", "--json", "--image",
                                                                "/i/1.png", "--image", "/i/2.png", "-m", "gpt-x"}));
  EXPECT_EQ(calls[0]["stdin"].as_string(), "what is this?");
  EXPECT_EQ(calls[0]["env"]["CODEX_HOME"].as_string(), f.fake.codex_home().string());
  EXPECT_TRUE(calls[0]["env"]["OPENAI_API_KEY"].is_null());
}

TEST(CodexTextRun, TimesOutWithoutQuotingStderr) {
  Fixture f;
  // 180 s become 1.8 s, while the message keeps the full figure. Unlike the image run, this one
  // leaves out what the child wrote to stderr.
  ScopedEnv shorter(shell::kToolLimitDivisorEnv, kShorter);
  f.fake.scenario("each", "echo 'some stderr' >&2; hang");
  const auto t0 = Clock::now();
  auto run = testing::start(f.rt, f.codex.understand(request("q")));
  auto r = testing::answer(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "codex: codex 执行超时（180s）");
  EXPECT_GE(Clock::now() - t0, shell::tool_limit(kTextRunLimit));
  EXPECT_TRUE(gone_or_zombie(static_cast<pid_t>(f.fake.calls()[0]["pid"].as_unsigned())));
}

TEST(CodexTextRun, TextRunsGoBesideARunningImageRun) {
  Fixture f;
  // The image run lasts until the text runs are done.
  f.fake.scenario("1", "while [ ! -f \"$FAKE_CODEX_STATE/go\" ]; do sleep 0.02; done; image slow.png");
  f.fake.scenario("each", "agent quick");
  auto image = f.image_run(request("draw"));
  // Calls are numbered as they arrive. The image run must be call 1 before the text runs start, or
  // one of them would get the waiting scenario.
  ASSERT_TRUE(eventually([&] { return f.fake.calls().size() == 1; }));
  auto t1 = testing::start(f.rt, f.codex.understand(request("a")));
  auto t2 = testing::start(f.rt, f.codex.understand(request("b")));
  for (auto* t : {&t1, &t2}) {
    auto r = testing::answer(*t, 30s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, "quick");
  }
  // A wait of zero only looks at the state, and a timeout here proves that the text runs finished
  // beside the image run and not after it.
  EXPECT_EQ(image.answer.wait_for(0ms), std::future_status::timeout);  // still running
  lumenarch::testing::write_file(f.fake.state / "go", "");
  auto done = testing::answer(image);
  ASSERT_TRUE(done) << done.error().display();
}

}  // namespace
}  // namespace lumenarch::codex::codex_cli
