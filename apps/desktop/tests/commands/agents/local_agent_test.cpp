// One turn of the local agent worker with the fake `node` of
// tests/fixtures/bin first on PATH: how it is found and started, what it is
// given, and every way its answer is refused.
#include "commands/agents/local_agent.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lumenarch::testing::read_file;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// The folder comes from the build as a string literal, so it is made a std::string before the
// suffix is joined on.
const std::string kFakeBin = std::string(LUMENARCH_FIXTURES_DIR) + "/bin";

// A checkout with the worker and its configuration, the fake node first on
// PATH and a runtime to run turns on.
struct Worker : lumenarch::testing::FakeToolState {
  // Members are built in the order they are declared, and the order matters: src and worker need
  // checkout, and each environment entry needs the string it points to.
  TempDir checkout;
  // The worker is reached from here as src/../../agent-worker, which leads from apps/desktop/src
  // to apps/agent-worker.
  fs::path src = checkout / "apps/desktop/src";
  fs::path worker = checkout / "apps/agent-worker";
  ScopedEnv source_env{"LUMENARCH_BACKEND_SOURCE_DIR", src.c_str()};
  // Given no value, so the worker is found through the checkout and not through a setting of the
  // machine running the tests.
  ScopedEnv dir_env{"LUMENARCH_AGENT_WORKER_DIR", nullptr};
  // The old PATH stays behind the fake's folder, since the scripted fragments call tools such as
  // head and tr. PATH must be set when the tests start.
  std::string path_value = kFakeBin + ":" + std::getenv("PATH");
  ScopedEnv path_env{"PATH", path_value.c_str()};
  ScopedEnv state_env{"FAKE_NODE_STATE", state.path().c_str()};
  // Declared last and so destroyed first, while the folders and variables are still in place.
  shell::Runtime rt{2, 2};

  Worker() {
    // This folder has to exist although it stays empty: the system cannot resolve
    // src/../../agent-worker through a missing src.
    fs::create_directories(src);
    // An empty file is enough, as its presence is what marks the folder as a worker.
    write_file(worker / "src/local/cli.ts", "");
    // Without this file a turn is refused before node is started.
    write_file(checkout / "apps/cloud/.env", "DEEPSEEK_API_KEY=x\n");
  }

  // Runs one turn on the runtime and blocks until its result is there, which also keeps input
  // alive for the whole turn.
  Result<json::Value> turn(const json::Value& input, std::string entry = std::string(kRunEntry)) {
    auto p = std::make_shared<std::promise<Result<json::Value>>>();
    auto f = p->get_future();
    // The lambda captures nothing. The operation and the promise are passed as parameters, which
    // the coroutine frame keeps, whereas captures would die with the temporary lambda at the end
    // of this statement.
    shell::spawn_task(rt, [](asio::awaitable<Result<json::Value>> op,
                             std::shared_ptr<std::promise<Result<json::Value>>> p) -> asio::awaitable<void> {
      p->set_value(co_await std::move(op));
    }(run_worker(rt, input, std::move(entry)), p));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // Calls are counted from 1 here but from 0 in calls(), so stdin_of(1) belongs to calls()[0].
  std::string stdin_of(int call) const { return read_file(state / ("stdin-" + std::to_string(call))); }
};

TEST(LocalAgentWorker, StartsNodeInTheWorkerFolderWithItsInputAndNoLineFeed) {
  Worker w;
  // The keys are given as b then a. The worker receives them sorted, in compact form, with the
  // text unescaped and no line feed at the end.
  const json::Value input = *json::parse(R"({"checkpoint":{"b":[1,2],"a":"文字"}})");
  auto r = w.turn(input);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json::to_string(*r), R"({"phase":"next","status":"running"})");
  EXPECT_EQ(w.stdin_of(1), R"({"checkpoint":{"a":"文字","b":[1,2]}})");
  const auto calls = w.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Left with its ".." parts, because the argument is compared as text and is passed on
  // unresolved.
  const std::string worker_dir = (w.src / "../../agent-worker").string();
  EXPECT_EQ(json::to_string(calls[0]["argv"]),
            "[\"--env-file=" + worker_dir + "/../cloud/.env\",\"src/local/cli.ts\"]");
  // The process reports a resolved folder, so the expected path is made canonical. The entry in
  // argv is relative and only works from this folder.
  EXPECT_EQ(calls[0]["cwd"].as_string(), fs::canonical(w.worker).string());

  ASSERT_TRUE(w.turn(json::Value("p"), std::string(kPromptEntry)));
  EXPECT_EQ(w.calls()[1]["argv"][1].as_string(), "src/local/prompt-agent-cli.ts");
}

TEST(LocalAgentWorker, AnswersThatAreRefused) {
  struct Case {
    std::string name, fragment, error;
  };
  // The two size cases need care. 262144 letters and two quotes make 262146 bytes, just over the
  // limit. The mebibyte has no quotes and is not JSON, yet the size error is expected, so size is
  // judged before parsing.
  const std::vector<Case> cases = {
      {"a failing exit with its standard error", "printf '  DeepSeek 401\\n' >&2; exit 3",
       "本机 Agent Worker 执行失败: DeepSeek 401"},
      {"a failing exit without standard error", "exit 1", "本机 Agent Worker 执行失败"},
      {"log lines beside the answer", "echo 'starting'; say '{\"status\":\"a\",\"phase\":\"b\"}'",
       "解析 Agent Worker 响应失败: expected value at line 1 column 1"},
      {"an answer over the preview limit",
       "printf '\"'; head -c 262144 /dev/zero | tr '\\0' x; printf '\"'", "Agent checkpoint 超过本机预览上限"},
      {"a mebibyte of output is read to the end", "head -c 1048576 /dev/zero | tr '\\0' x",
       "Agent checkpoint 超过本机预览上限"},
  };
  for (const auto& c : cases) {
    // A new worker for each case keeps scripts and recorded calls from carrying over.
    Worker w;
    // "each" applies to every call, whereas the keys "1" and "2" below apply to the call of that
    // number.
    w.scenario("each", c.fragment);
    auto r = w.turn(json::Value(nullptr));
    ASSERT_FALSE(r) << c.name;
    // In the first case the two leading spaces and the line feed of standard error are gone from
    // the message.
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // Log lines on standard error do not matter while the exit is clean; an
  // answer of exactly the limit fits.
  Worker w;
  // The answer also has a blank on either side, which the parser must accept.
  w.scenario("1", "echo 'debug: thinking' >&2; say ' {\"status\":\"s\",\"phase\":\"p\"} '");
  w.scenario("2", "printf '\"'; head -c 262142 /dev/zero | tr '\\0' x; printf '\"'");
  auto logged = w.turn(json::Value(nullptr));
  ASSERT_TRUE(logged) << logged.error().display();
  EXPECT_EQ((*logged)["phase"].as_string(), "p");
  auto full = w.turn(json::Value(nullptr));
  ASSERT_TRUE(full) << full.error().display();
  // The two quotes count towards the limit of 262144 bytes but are not part of the string.
  EXPECT_EQ(full->as_string().size(), 262142u);
}

TEST(LocalAgentWorker, AHangingWorkerIsKilledAtTheLimit) {
  Worker w;
  // In milliseconds, and set before the turn starts. The check on elapsed time allows 10 seconds,
  // well above this limit and well below the hang.
  ScopedEnv limit("LUMENARCH_AGENT_WORKER_LIMIT_MS", "1500");
  w.scenario("each", "hang 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = w.turn(json::Value(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "DeepSeek 回合超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t sleeper = static_cast<pid_t>(w.calls().at(0)["pid"].as_unsigned());
  // A kill takes effect a little later, so the check is repeated. A zombie counts as gone, since
  // it no longer runs.
  EXPECT_TRUE(lumenarch::testing::eventually([&] { return lumenarch::testing::gone_or_zombie(sleeper); }));
}

TEST(LocalAgentWorker, FindingTheWorker) {
  {
    Worker w;
    // A variable naming a folder without the run entry falls back to the checkout.
    TempDir other;
    const fs::path elsewhere = other / "worker";
    fs::create_directories(elsewhere);
    ScopedEnv dir("LUMENARCH_AGENT_WORKER_DIR", elsewhere.c_str());
    // The folder exists, but without the run entry it does not count.
    EXPECT_EQ(*worker_dir(), w.src / "../../agent-worker");
    write_file(elsewhere / "src/local/cli.ts", "");
    // The configuration is looked for beside the worker folder, so a worker elsewhere needs its
    // own cloud/.env next to it.
    write_file(other / "cloud/.env", "");
    EXPECT_EQ(*worker_dir(), elsewhere);
    auto r = w.turn(json::Value(1));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(w.calls()[0]["cwd"].as_string(), fs::canonical(elsewhere).string());
  }
  struct Case {
    std::string name;
    // Breaks one thing in an otherwise complete checkout, so the error can only come from that.
    std::function<void(Worker&)> change;
    std::string entry, error;
  };
  const std::vector<Case> cases = {
      {"no worker folder", [](Worker& w) { fs::remove_all(w.worker); }, std::string(kRunEntry),
       "未找到 apps/agent-worker；可设置 LUMENARCH_AGENT_WORKER_DIR"},
      {"no configuration beside it", [](Worker& w) { fs::remove(w.checkout / "apps/cloud/.env"); },
       std::string(kRunEntry), "缺少 apps/cloud/.env，无法读取本机 DeepSeek 配置"},
      {"another entry", [](Worker&) {}, "src/other.ts", "未知的本机 Agent 入口"},
      {"no node on PATH", [](Worker&) { ::setenv("PATH", "/nonexistent-bin", 1); }, std::string(kRunEntry),
       "启动本机 Agent Worker 失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Worker w;
    c.change(w);
    auto r = w.turn(json::Value(1), c.entry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    // All four cases fail before the fake node runs, so it has recorded nothing.
    EXPECT_TRUE(w.calls().empty()) << c.name;
  }
}

TEST(LocalAgentWorker, RunFromReply) {
  struct Case {
    std::string name, answer, error;
  };
  // Status is checked before phase: the array has neither and is reported for status. A status of
  // the wrong type counts as missing.
  const std::vector<Case> cases = {
      {"status and phase", R"({"status":"waiting_approval","phase":"plan","extra":[1]})", ""},
      {"no phase", R"({"status":"running"})", "Agent checkpoint 缺少 phase"},
      {"a number status", R"({"status":1,"phase":"p"})", "Agent checkpoint 缺少 status"},
      {"not an object", R"(["status","phase"])", "Agent checkpoint 缺少 status"},
  };
  for (const auto& c : cases) {
    auto r = run_from_reply("local_x", "asset-1", *json::parse(c.answer), 100);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      // Fixed by the function; the answer holds no such key.
      EXPECT_EQ(r->skill_id, "smart-refinement");
      EXPECT_EQ(r->status, "waiting_approval");
      EXPECT_EQ(r->phase, "plan");
      // The whole answer is kept, including the key extra that nothing else reads.
      EXPECT_EQ(r->checkpoint, *json::parse(c.answer));
      EXPECT_EQ(r->created_at, 100);
      // created_at is the 100 passed in, while updated_at may be later.
      EXPECT_GE(r->updated_at, 100);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumenarch::commands::agent
