// Workflow cards run by the fake Codex tool through the bridge: the command
// line and prompt, the stored sessions, the outcome of each kind of run,
// stopping, the limit and the states the result command answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codex/fake_codex.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// The project half of the session scope sent with every start. The node half comes from node_id(),
// and two starts with the same node share one Codex session unless a run is isolated.
const std::string kProject = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
// The thread id the fake announces. It has to be a UUID, since a run that announces "t-1" is
// refused below.
const std::string kThread = "3b241101-e2bb-4255-8caf-4136c566a962";

// Thirteen digits and a UUID: card_id(1) is 1718000000001-0f8fad5b-d9cb-469f-a165-70867728950e.
// The number is padded to five digits so that the length stays the same.
std::string card_id(int n) { return fmt::format("17180000{:05d}-0f8fad5b-d9cb-469f-a165-70867728950e", n); }
// Pads to the twelve digits of a UUID's last group, so node_id(1) ends in 000000000001.
std::string node_id(int n) { return fmt::format("7c9e6679-7425-40de-944b-{:012d}", n); }

// Shell fragments for the fake: the card's id is its working folder's name.
const std::string kWriteResult =
    R"(id=$(basename "$PWD"); printf '{"schemaVersion":1,"requestId":"%s","text":"好"}' "$id" > "results/$id.json"; )";
// The event a run needs in order to count as complete: a run that exits with 0 but leaves it out
// is reported as unfinished, even with a result file in place.
const std::string kTurn = R"(say '{"type":"turn.completed"}'; )";

// Signal 0 delivers nothing and merely asks whether the process exists. A killed child that nobody
// has waited for still exists, so false means the tool was reaped as well as killed.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A card fixture: a temporary checkout, the fake Codex tool and the app. A test gives the fake a
// shell fragment per run, starts a card through the bridge, waits with ended() and then looks at
// the card's folder and the calls the fake logged. The fake is declared before the app, so it
// outlives it.
struct CodexCards {
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  codex::testing::FakeCodex fake;
  std::unique_ptr<LibraryApp> app;

  // Takes the environment by value because the fixture adds its own entries; a test passes extra
  // ones, such as a missing tool path or a short time limit.
  explicit CodexCards(std::vector<std::string> env = {}) {
    fs::create_directories(src);
    env.push_back("LUMENARCH_BACKEND_SOURCE_DIR=" + src.string());
    // No test server is started for this address, so the runs here get by without a QVM answer.
    env.push_back("LUMENARCH_QVM_WEB_URL=http://127.0.0.1:9");
    app = std::make_unique<LibraryApp>(env);
  }
  // The resolved path, which is the form the tool receives as its working folder. The path in the
  // start command's answer keeps its ../ steps and is therefore built from src in the tests.
  fs::path inbox() const { return fs::canonical(checkout.path()) / ".agent-z/qv-inbox"; }
  fs::path card(const std::string& id) const { return inbox() / "codex" / id; }
  // The last argument is raw JSON placed inside the request object after the session scope, so it
  // must begin with a comma, as in ,"isolatedSession":true.
  Answer start(const std::string& id, int node, const std::string& more = "") {
    return app->call("agent_qv_workflow_start",
                     R"({"requestId":")" + id + R"(","instruction":"画","source":"猫","purpose":"agent-text",)"
                     R"("transport":"codex-cli","imageProvider":"jimeng","sessionScope":{"projectId":")" +
                         kProject + R"(","nodeId":")" + node_id(node) + "\"}" + more + "}");
  }
  Answer result(const std::string& id) {
    return app->call("agent_qv_workflow_result", R"({"requestId":")" + id + R"("})");
  }
  // The result once the watcher has ended (completion.json written and the
  // card gone from the registry).
  json::Value ended(const std::string& id) {
    // A generous bound for slow machines; the loop returns as soon as the card has ended.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < bound) {
      if (fs::exists(card(id) / "completion.json")) {
        Answer r = result(id);
        // Null can mean that completion.json is written but the card still counts as running, so
        // the loop goes round again. A refused call comes back as its error string, which then
        // shows up in the caller's comparison.
        if (!r.ok || !r.value.is_null()) return r.ok ? r.value : json::Value(r.error);
        // With no results folder in the card, null is taken as the final answer instead of waiting
        // for the bound.
        if (!fs::exists(card(id) / "results")) return r.value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A non-fatal failure: the caller goes on with a null value and its own checks fail too.
    ADD_FAILURE() << "card " << id << " did not end";
    return {};
  }
  std::string completion(const std::string& id) { return read_file(card(id) / "completion.json"); }
};

TEST(AgentQvCodexCardE2E, CommandLinePromptAndSessions) {
  CodexCards t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // Every run of this test plays the same script. The line that is not JSON sits between the
  // thread event and the result, so the reader has to pass over it and still see the completed
  // turn.
  t.fake.scenario("each", "thread " + kThread + "; say 'not json'; " + kWriteResult + kTurn);
  const fs::path picture = t.checkout / "ref.png";
  write_file(picture, images::png(images::flat(2, 2, 1, 2, 3)));

  const std::string first = card_id(1);
  const auto r = t.start(first, 1, R"(,"images":[")" + picture.string() + "\"]");
  ASSERT_TRUE(r.ok) << r.error << t.app->output();
  // sessionId is null here although the record holds a targetSessionId: the answer does not expose
  // the key under which the session is stored.
  EXPECT_EQ(r.json, R"({"path":")" + (t.src / "../../../.agent-z/qv-inbox/codex" / first / "request.json").string() +
                        R"(","sessionId":null,"sessionTitle":"Codex CLI","autoDelivered":true,"notice":null})");
  EXPECT_EQ(json::to_string(t.ended(first)),
            R"({"requestId":")" + first + R"(","schemaVersion":1,"text":"好"})");
  EXPECT_EQ(t.completion(first), "{\n  \"done\": true\n}");

  // request.json is the compact record; the session key names the file.
  const json::Value record = *json::parse(read_file(t.card(first) / "request.json"));
  // The key is read from the record rather than computed, so the test does not depend on how it is
  // formed. The file it names holds the thread id as a JSON string.
  const std::string key = record["targetSessionId"].as_string();
  const fs::path sessions = t.inbox() / "codex/sessions" / (key + ".json");
  EXPECT_EQ(read_file(sessions), "\"" + kThread + "\"");
  // The text tells the agent about the program's own wait mode, the switch with which it can wait
  // for a picture it asked for.
  EXPECT_NE(record["text"].as_string().find("--agent-wait-generation"), std::string::npos);

  const auto calls = t.fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string dir = t.card(first).string();
  // The whole command line in order. Options end at "--", and "-" stands for a prompt on standard
  // input, which is why the prompt is checked in the logged stdin and not here.
  EXPECT_EQ(codex::testing::texts(calls[0]["argv"]),
            (std::vector<std::string>{"-a", "never", "-c", "sandbox_mode=\"workspace-write\"", "-C", dir, "exec",
                                      "--skip-git-repo-check", "--json", "--image", picture.string(), "--", "-"}));
  // Standard input is the record's text, one numbered line per picture, and a closing sentence
  // that confines the tool to this card.
  EXPECT_EQ(calls[0]["stdin"].as_string(), record["text"].as_string() + "\n图片 1：" + picture.string() +
                                               "\n本次仅处理本卡要求；不要读取或修改素材库、源代码或其他任务目录。");

  // The same card again resumes its session; an isolated run keeps its own.
  const std::string second = card_id(2);
  // A new request on node 1, so it finds the thread id the first run stored.
  ASSERT_TRUE(t.start(second, 1).ok);
  t.ended(second);
  const std::string third = card_id(3);
  ASSERT_TRUE(t.start(third, 1, R"(,"isolatedSession":true)").ok);
  t.ended(third);
  const auto all = t.fake.calls();
  ASSERT_EQ(all.size(), 3u);
  const auto argv2 = codex::testing::texts(all[1]["argv"]);
  // Nine arguments come before this point: -a, never, -c, the sandbox setting, -C, the folder,
  // exec, --skip-git-repo-check and --json. What follows is the part that differs between a new
  // and a resumed run.
  EXPECT_EQ(std::vector<std::string>(argv2.begin() + 9, argv2.end()),
            (std::vector<std::string>{"resume", kThread, "--", "-"}));
  EXPECT_EQ(all[1]["stdin"].as_string().substr(all[1]["stdin"].as_string().size() - 100).find("图片"),
            std::string::npos);
  const auto argv3 = codex::testing::texts(all[2]["argv"]);
  // Node 1 has a stored session by now, yet the isolated run does not resume it.
  EXPECT_EQ(std::vector<std::string>(argv3.begin() + 9, argv3.end()), (std::vector<std::string>{"--", "-"}));
  // An isolated run keeps its thread id in its own card folder instead of the shared sessions
  // folder.
  EXPECT_EQ(read_file(t.card(third) / "session.json"), "\"" + kThread + "\"");

  // An answered card is not sent again.
  EXPECT_EQ(t.start(first, 1).value["notice"].as_string(), "请求已投递，等待原请求结果；未重复发送");
  // Still three runs, so the notice was given without starting the tool a fourth time.
  EXPECT_EQ(t.fake.calls().size(), 3u);
}

TEST(AgentQvCodexCardE2E, OutcomeOfEachKindOfRun) {
  CodexCards t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  struct Case {
    const char* name;
    std::string fragment;
    std::string error;  // empty: the result is answered
  };
  // The order of the rows matters, because the fake picks its script by the number of the run. The
  // fragments cover a bad thread id, a missing turn event, a failing exit, a failed turn and bad
  // or missing result files. Standard error is trimmed before it is quoted: "  boom  " becomes
  // "boom".
  const Case cases[] = {
      {"lines that are not JSON are skipped", "say 'noise {'; " + kWriteResult + kTurn, ""},
      {"a thread id that is no UUID", "say '{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}'; " + kTurn,
       "Codex CLI 返回会话身份无效"},
      {"a thread id that is no string", "say '{\"type\":\"thread.started\",\"thread_id\":7}'; " + kTurn,
       "Codex CLI 返回会话身份无效"},
      {"exit 0 without a turn", kWriteResult, "Codex CLI 未完成（exit status: 0）：未知错误"},
      {"exit 3 with standard error", "echo '  boom  ' >&2; exit 3",
       "Codex CLI 执行失败：stderr: boom"},
      {"a failed turn", "say '{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota\"}}'",
       "Codex CLI 执行失败：error: quota"},
      {"a schema-2 result",
       R"(id=$(basename "$PWD"); printf '{"schemaVersion":2,"requestId":"%s","error":"x"}' "$id" > "results/$id.json"; )" +
           kTurn,
       "Codex CLI 返回协议版本无效"},
      {"no result file", kTurn, "Codex CLI 未写回结果文件"},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = card_id(n);
    // Cards are numbered from 10 and runs from 1, so the first row is card 10 and script 1, the
    // last card 17 and script 8.
    t.fake.scenario(std::to_string(n - 9), c.fragment);
    // The node changes with the card, so no row resumes the session of an earlier one.
    ASSERT_TRUE(t.start(id, n).ok);
    const json::Value out = t.ended(id);
    if (c.error.empty()) {
      EXPECT_EQ(out["text"].as_string(), "好");
    } else {
      // A failed run is answered in the shape of a result with schemaVersion 1, also when the tool
      // wrote no file or one of schema 2.
      EXPECT_EQ(json::to_string(out), json::to_string(json::Value(json::Object{
                                          {"error", c.error}, {"requestId", id}, {"schemaVersion", std::uint64_t{1}}})));
      // On disk the failure is just the error; the request id and the version are added when the
      // result is asked for.
      EXPECT_EQ(*json::parse(t.completion(id)), json::Value(json::Object{{"error", c.error}}));
    }
    ++n;
  }
}

TEST(AgentQvCodexCardE2E, StoppingACardAndTheSecondOfOneSession) {
  CodexCards t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // Scripts by run number: the first run hangs until it is stopped, the second completes. The
  // refused start in between must not use up a number.
  t.fake.scenario("1", "hang 60");
  t.fake.scenario("2", kWriteResult + kTurn);
  // Cancelling a card that was not started is no error.
  EXPECT_EQ(t.app->call("agent_qv_workflow_cancel", R"({"requestId":")" + card_id(99) + R"("})").json, "null");

  const std::string first = card_id(1), second = card_id(2);
  ASSERT_TRUE(t.start(first, 1).ok);
  EXPECT_EQ(t.result(first).json, "null") << "running";
  // Same node, hence the same session, which takes one run at a time. The refusal comes before
  // request.json is written, so the same id can be started again at the end of this test.
  EXPECT_EQ(t.start(second, 1).error, "此卡片的 Codex CLI 尚未结束，请等待或停止原任务");
  EXPECT_FALSE(fs::exists(t.card(second) / "request.json"));
  // The fake has logged its pid once it hangs.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The start command answers before the tool has necessarily run, so its logged call has to be
  // waited for before the pid can be read.
  while (t.fake.calls().empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(t.fake.calls().size(), 1u);
  const int pid = static_cast<int>(t.fake.calls()[0]["pid"].as_unsigned());

  // Cancel answers after the tool is gone and the outcome is on disk, so the next checks can look
  // at once, without polling.
  EXPECT_EQ(t.app->call("agent_qv_workflow_cancel", R"({"requestId":")" + first + R"("})").json, "null");
  EXPECT_EQ(t.completion(first), "{\n  \"error\": \"Codex CLI 已停止\"\n}") << "written before the answer";
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(t.result(first).value["error"].as_string(), "Codex CLI 已停止");

  // A card with request.json but no result is not started again either.
  EXPECT_EQ(t.start(first, 1).json, R"({"path":")" +
                                        (t.src / "../../../.agent-z/qv-inbox/codex" / first / "request.json").string() +
                                        R"(","sessionId":null,"sessionTitle":"Codex CLI","autoDelivered":true,"notice":null})");
  // The answer above looks like that of a fresh start, but the tool was not run again.
  EXPECT_EQ(t.fake.calls().size(), 1u);
  ASSERT_TRUE(t.start(second, 1).ok) << "accepted once the first ended";
  EXPECT_EQ(t.ended(second)["text"].as_string(), "好");
}

TEST(AgentQvCodexCardE2E, AFailedRunKillsTheToolStillRunning) {
  CodexCards t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // The tool reports a bad thread id and then stays alive by itself, so the run can end early only
  // if the program stops it at that line.
  t.fake.scenario("each", "say '{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}'; hang 60");
  const std::string id = card_id(1);
  ASSERT_TRUE(t.start(id, 1).ok);
  EXPECT_EQ(t.ended(id)["error"].as_string(), "Codex CLI 返回会话身份无效");
  EXPECT_FALSE(alive(static_cast<int>(t.fake.calls().at(0)["pid"].as_unsigned())));
}

TEST(AgentQvCodexCardE2E, AToolThatCannotStartIsReportedThroughTheResult) {
  // A path with no file behind it, so starting the process fails while the start command still
  // succeeds.
  CodexCards t({"LUMENARCH_CODEX_BINARY=/nonexistent/codex"});
  ASSERT_TRUE(t.app->started()) << t.app->output();
  const std::string id = card_id(1);
  const auto r = t.start(id, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sessionTitle"].as_string(), "Codex CLI");
  // Asked directly rather than through ended(): a failed start is already recorded when the start
  // command returns.
  const std::string error = t.result(id).value["error"].as_string();
  // The middle of the message is the reason for the failure, which can differ by platform, so just
  // the fixed beginning and end are compared.
  EXPECT_TRUE(error.starts_with("启动 Codex CLI 失败：")) << error;
  EXPECT_TRUE(error.ends_with("；请检查设置中的安装与登录")) << error;
  EXPECT_TRUE(fs::exists(t.card(id) / "request.json"));
}

TEST(AgentQvCodexCardE2E, TheLimitKillsTheTool) {
  // Shortens the limit to 1.5 seconds. The error text is fixed and still speaks of 30 minutes.
  CodexCards t({"LUMENARCH_TEST_CODEX_CARD_LIMIT_MS=1500"});
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.fake.scenario("each", "hang 60");
  const std::string id = card_id(1);
  ASSERT_TRUE(t.start(id, 1).ok);
  EXPECT_EQ(t.ended(id)["error"].as_string(), "Codex CLI 执行超时（30 分钟）");
  EXPECT_FALSE(alive(static_cast<int>(t.fake.calls().at(0)["pid"].as_unsigned())));
}

TEST(AgentQvCodexCardE2E, ResultStatesOfPlantedCards) {
  CodexCards t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // One id per state. No tool runs in this test: the files are written by hand, and the program
  // has to judge each card from them alone.
  const std::string service = card_id(1), interrupted = card_id(2), failed = card_id(3), gone = card_id(4);
  // A card of the service: the inbox's result, null until there is one.
  EXPECT_EQ(t.result(service).json, "null");
  write_file(t.inbox() / "results" / (service + ".json"),
             R"({"schemaVersion":1,"requestId":")" + service + R"(","text":"t"})");
  // There is no codex folder for this id, so the result comes from the inbox's own results folder.
  EXPECT_EQ(t.result(service).value["text"].as_string(), "t");
  // A card that was running when the program ended.
  write_file(t.card(interrupted) / "request.json", "{}");
  // A request without completion.json, and no run in this program that could still write one.
  // Whether the tool had acted is unknown, which submissionUnknown passes on to the caller.
  EXPECT_EQ(t.result(interrupted).json,
            json::to_string(json::Value(json::Object{
                {"error", "Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行"},
                {"requestId", interrupted},
                {"schemaVersion", std::uint64_t{1}},
                {"submissionUnknown", true}})));
  // A start that failed, and a done card whose result was deleted since.
  write_file(t.card(failed) / "request.json", "{}");
  write_file(t.card(failed) / "completion.json", R"({"error":"启动 Codex CLI 失败：x"})");
  // The stored error is turned into a result, so a failed start can still be read later from the
  // files.
  EXPECT_EQ(t.result(failed).value["error"].as_string(), "启动 Codex CLI 失败：x");
  write_file(t.card(gone) / "request.json", "{}");
  write_file(t.card(gone) / "completion.json", R"({"done":true})");
  // Unlike the interrupted card, this one has completion.json and reports no error, so the missing
  // result is answered with null.
  EXPECT_EQ(t.result(gone).json, "null");
  EXPECT_EQ(t.result("bad").error, "Agent QV 工作流请求标识无效");
}

}  // namespace
}  // namespace lumenarch::e2e
