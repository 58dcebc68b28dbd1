// The local agent commands through the bridge, with the fake `node` of
// tests/fixtures/bin first on PATH: the first checkpoint handed over, the
// stored rows, resuming, reading runs back and the prompt mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"
#include "support/processes.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// The folder is fixed when the test is built, so the fake is found whatever the working directory
// is.
const std::string kFakeBin = std::string(LUMENARCH_FIXTURES_DIR) + "/bin";

// A checkout with the worker in a temporary folder, the program launched
// with the fake node first on PATH, one asset with a caption.
struct LocalAgent : lumenarch::testing::FakeToolState {
  TempDir checkout;
  // Built from checkout, so it has to stay declared after it.
  fs::path src = checkout / "apps/desktop/src";
  // Declared last and so destroyed first: the program is gone before the checkout and the fake's
  // state folder are.
  std::unique_ptr<LibraryApp> app;

  // The files and variables must be in place before LibraryApp is made, as the program gets its
  // environment at launch. The worker script can be empty because the fake node answers in its
  // place, and the .env file is what the health check looks for later.
  explicit LocalAgent(std::vector<std::string> env = {}) {
    fs::create_directories(src);
    write_file(checkout / "apps/agent-worker/src/local/cli.ts", "");
    write_file(checkout / "apps/cloud/.env", "X=1\n");
    // The fake's folder goes in front so that its node is found first, and the rest of PATH stays
    // for the other tools.
    env.push_back("PATH=" + kFakeBin + ":" + std::getenv("PATH"));
    env.push_back("FAKE_NODE_STATE=" + state.path().string());
    env.push_back("LUMENARCH_BACKEND_SOURCE_DIR=" + src.string());
    app = std::make_unique<LibraryApp>(std::move(env));
    app->add_asset({.id = "a1", .name = "cat"});
    // The blanks around the caption are there on purpose: the start test expects them to reach the
    // worker untouched.
    caption("a1", "c1", R"({"text":" 一只猫 ","sections":[]})", 10);
  }
  // The payload is quoted by sql_text, so it may hold any text, such as JSON with a blank caption.
  void caption(const std::string& asset, const std::string& id, const std::string& payload, int at) {
    app->sql("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) + ", " +
             sql_text(asset) + ", 'caption', " + sql_text(payload) + ", " + std::to_string(at) + ")");
  }
  // The fake keeps the input of each call in a file of its own, counted from 1.
  std::string stdin_of(int call) const { return read_file(state / ("stdin-" + std::to_string(call))); }
  // Counts the runs of every skill, so a row inserted by a test counts as well.
  std::int64_t runs() { return app->count("SELECT COUNT(*) FROM local_agent_runs"); }
};

TEST(LocalAgentE2E, StartHandsTheFirstCheckpointAndStoresTheAnswer) {
  LocalAgent t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // The worker answers with a run id of its own and an unknown key. The checks below show that
  // both are kept in the checkpoint, while the run keeps the id the program gave it.
  t.scenario("1", R"(say '{"status":"waiting_approval","phase":"plan","runId":"from worker","n":1.5}')");
  auto started = t.app->call("local_agent_start", R"({"assetId":"a1","goal":"  更亮一些  ","projectId":"p"})");
  ASSERT_TRUE(started.ok) << started.error;

  const std::string run_id = started.value["id"].as_string();
  // The length is 6 characters for local_ and 26 for the part that makes the id unique.
  ASSERT_TRUE(run_id.starts_with("local_") && run_id.size() == 32) << run_id;
  // The keys go to the worker sorted by name at each level. The goal has lost its outer blanks
  // while the caption has kept them, and the project id from the call does not appear.
  EXPECT_EQ(t.stdin_of(1), R"({"checkpoint":{"generateAttemptCount":0,"input":{"caption":" 一只猫 ","goal":"更亮一些",)"
                           R"("referenceAssetIds":[],"targetAssetId":"a1","visualProfileCapsule":null},)"
                           R"("modelTurnCount":0,"phase":"parse_intent","records":[],"runId":")" +
                               run_id + R"(","schemaVersion":1,"spentCredits":0,"status":"running"}})");
  // The answer as the interface sees it, keys in their order.
  const std::int64_t created = started.value["created_at"].as_unsigned();
  // The id and the two times differ on each run, so they are taken from the answer itself. The
  // checkpoint's keys come back sorted, with n first although the worker wrote it last.
  EXPECT_EQ(started.json, R"({"id":")" + run_id + R"(","skill_id":"smart-refinement","target_asset_id":"a1",)"
                          R"("status":"waiting_approval","phase":"plan","checkpoint":{"n":1.5,"phase":"plan",)"
                          R"("runId":"from worker","status":"waiting_approval"},"created_at":)" +
                              std::to_string(created) + R"(,"updated_at":)" +
                              std::to_string(started.value["updated_at"].as_unsigned()) + "}");
  // The row is joined into one text so that one comparison covers it. The closing 11 is two tests
  // for NULL: neither a project nor a thread is stored, even though the call named a project.
  EXPECT_EQ(column_values(*t.app, "SELECT id || '|' || skill_id || '|' || target_asset_id || '|' || status || '|' || "
                                  "phase || '|' || checkpoint_json || '|' || (project_id IS NULL) || "
                                  "(thread_id IS NULL) FROM local_agent_runs"),
            std::vector<std::string>{run_id + "|smart-refinement|a1|waiting_approval|plan|"
                                              R"({"n":1.5,"phase":"plan","runId":"from worker","status":"waiting_approval"})"
                                              "|11"});
  // Reading the run back gives the same text, byte for byte, as starting it did.
  EXPECT_EQ(t.app->call("local_agent_latest", R"({"assetId":"a1"})").json, started.json);
}

TEST(LocalAgentE2E, RefusalsStoreNothing) {
  LocalAgent t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.app->add_asset({.id = "bare", .name = "no caption"});
  t.app->add_asset({.id = "blank", .name = "blank caption"});
  // This asset does have a caption row, but its text is blank, and it is refused in the same way
  // as an asset without one.
  t.caption("blank", "c2", R"({"text":" \n "})", 5);
  // Scenarios are numbered by worker call, so these three belong to the first three cases below.
  // Those cases have to stay first and in this order, since the other six are refused before a
  // worker starts.
  t.scenario("1", R"(say '{"status":"running"}')");
  t.scenario("2", R"(say '{"phase":"plan"}')");
  t.scenario("3", "printf 'worker broke\\n' >&2; exit 2");
  const std::string goal4000(4000, 'g');
  // The long goal is 4000 letters and one more between blanks, so it still has 4001 after trimming
  // and is one over the limit. For a worker that fails, the message carries what it wrote to its
  // error output.
  const Refusal cases[] = {
      {R"({"assetId":"a1","goal":"x"})", "Agent checkpoint 缺少 phase"},
      {R"({"assetId":"a1","goal":"x"})", "Agent checkpoint 缺少 status"},
      {R"({"assetId":"a1","goal":"x"})", "本机 Agent Worker 执行失败: worker broke"},
      {R"({"assetId":"a1","goal":"   "})", "精修目标须为 1–4000 个字符"},
      {R"({"assetId":"a1","goal":" )" + goal4000 + R"(g "})", "精修目标须为 1–4000 个字符"},
      {R"({"assetId":"nope","goal":"x"})", "目标素材不存在"},
      {R"({"assetId":"bare","goal":"x"})", "请先对这张图执行一次反推，再启动智能精修"},
      {R"({"assetId":"blank","goal":"x"})", "请先对这张图执行一次反推，再启动智能精修"},
      {R"({"assetId":"a1","goal":"x","visualProfileId":"missing"})", "视觉设定不存在"},
  };
  expect_refusals(*t.app, "local_agent_start", cases);
  EXPECT_EQ(t.runs(), 0);
  EXPECT_EQ(t.calls().size(), 3u) << "the refusals before the worker start none";
  // A goal of 4000 characters after trimming passes.
  auto ok = t.app->call("local_agent_start", R"({"assetId":"a1","goal":" )" + goal4000 + R"( "})");
  // The same 4000 letters between two blanks are 4002 characters as sent, which shows that the
  // limit applies after trimming.
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(t.runs(), 1);
}

TEST(LocalAgentE2E, AWorkerPastTheLimitIsKilledAndNothingStored) {
  // The limit is lowered to 1500 ms so that the hanging worker runs into it within the test.
  LocalAgent t({"LUMENARCH_AGENT_WORKER_LIMIT_MS=1500"});
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.scenario("each", "hang 30");
  EXPECT_EQ(t.app->call("local_agent_start", R"({"assetId":"a1","goal":"x"})").error, "DeepSeek 回合超时");
  EXPECT_EQ(t.runs(), 0);
  // The fake notes its process id for each call; at(0) throws if no worker was started.
  const pid_t sleeper = static_cast<pid_t>(t.calls().at(0)["pid"].as_unsigned());
  // The process may still be ending when the error arrives, and a killed one stays a zombie until
  // its parent collects it. So the check polls and accepts either state.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(sleeper); }));
}

TEST(LocalAgentE2E, ResumeLatestAndFind) {
  LocalAgent t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  auto started = t.app->call("local_agent_start", R"({"assetId":"a1","goal":"x"})");
  ASSERT_TRUE(started.ok) << started.error;
  const std::string id = started.value["id"].as_string();
  // The text is read once, and the three resumes below all expect it. This works because the
  // fake's default answer leaves the same checkpoint in the row each time.
  const std::string stored = t.app->scalar("SELECT checkpoint_json FROM local_agent_runs");

  // args is spliced in right after the run id, so it starts with a comma or is empty.
  struct Case {
    std::string name, args, stdin_tail;
  };
  const std::vector<Case> cases = {
      {"neither approval nor tool result", "", ""},
      {"both", R"(,"approval":false,"toolResult":{"ok":[1]})", R"(,"toolResult":{"ok":[1]})"},
      {"null values are none", R"(,"approval":null,"toolResult":null)", ""},
  };
  // The start was worker call 1, so the first resume is call 2 and the loop ends with call at 4.
  int call = 1;
  for (const auto& c : cases) {
    auto r = t.app->call("local_agent_resume", R"({"runId":")" + id + "\"" + c.args + "}");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    ++call;
    // Of the three cases just the second holds false, so just there is an approval expected. It
    // comes before the checkpoint and the tool result after it, as the keys are sorted by name.
    const std::string approval = c.args.find("false,") != std::string::npos ? R"("approval":false,)" : "";
    EXPECT_EQ(t.stdin_of(call), "{" + approval + R"("checkpoint":)" + stored + c.stdin_tail + "}") << c.name;
  }
  // The row keeps its skill, target and creation time.
  t.scenario("each", R"(say '{"status":"succeeded","phase":"done"}')");
  auto resumed = t.app->call("local_agent_resume", R"({"runId":")" + id + R"(","approval":true})");
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_EQ(resumed.value["status"].as_string(), "succeeded");
  EXPECT_EQ(resumed.value["created_at"], started.value["created_at"]);
  // A resume updates the run's row and does not add another.
  EXPECT_EQ(t.runs(), 1);

  // A stored checkpoint that is no JSON reads as null and is resumed as null.
  t.app->sql("UPDATE local_agent_runs SET checkpoint_json = '{broken', updated_at = 99999999999");
  auto latest = t.app->call("local_agent_latest", R"({"assetId":"a1"})");
  ASSERT_TRUE(latest.ok) << latest.error;
  // A default json::Value is null. The broken text does not make the call fail.
  EXPECT_EQ(latest.value["checkpoint"], json::Value());
  ASSERT_TRUE(t.app->call("local_agent_resume", R"({"runId":")" + id + "\"}").ok);
  // call is still 4. The approved resume was worker call 5 and this one is 6, as
  // local_agent_latest starts no worker.
  EXPECT_EQ(t.stdin_of(call + 2), R"({"checkpoint":null})");

  // The newest smart-refinement run of the asset; other skills are not it.
  t.app->sql("INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, "
             "updated_at) VALUES ('old', 'legacy-skill', 'a1', 'running', 'x', '{}', 1, 999999999999)");
  // The row old has the higher update time and would win if the skill were not looked at.
  EXPECT_EQ(t.app->call("local_agent_latest", R"({"assetId":"a1"})").value["id"].as_string(), id);
  EXPECT_EQ(t.app->call("local_agent_latest", R"({"assetId":"other"})").json, "null");
  // The row old exists and is refused for its skill, while an unknown id gives the database's own
  // error.
  const ErrorCase errors[] = {
      {"local_agent_resume", R"({"runId":"old"})", "该旧版 Agent Run 已停止支持继续执行"},
      {"local_agent_resume", R"({"runId":"nope"})", "db: Query returned no rows"},
  };
  expect_errors(*t.app, errors);

  // The path is compared with its case: A1.png does not find a1, and a path not found answers null
  // and not an error.
  EXPECT_EQ(t.app->call("local_agent_find_asset_id", R"({"storePath":"/nowhere/a1.png"})").json, "\"a1\"");
  EXPECT_EQ(t.app->call("local_agent_find_asset_id", R"({"storePath":"/nowhere/A1.png"})").json, "null");
}

TEST(LocalAgentE2E, CompilePromptAndHealth) {
  LocalAgent t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.scenario("each", R"(say '{"prompt":"a cat, bright","notes":[]}')");
  // Eight references are the most that pass; nine are refused below. Plain numbers will do, so
  // what a reference holds is not checked here.
  const std::string refs8 = R"([1,2,3,4,5,6,7,8])";
  const std::string input = R"({"originalPrompt":" 猫 ","references":)" + refs8 + R"(,"extra":true})";
  auto compiled = t.app->call("local_agent_compile_prompt", R"({"input":)" + input + "}");
  ASSERT_TRUE(compiled.ok) << compiled.error;
  EXPECT_EQ(compiled.json, R"({"notes":[],"prompt":"a cat, bright"})");
  // The input goes to the worker whole, with its unknown key and the blanks around the prompt, and
  // just the order of the keys changes.
  EXPECT_EQ(t.stdin_of(1), R"({"extra":true,"originalPrompt":" 猫 ","references":[1,2,3,4,5,6,7,8]})");
  EXPECT_EQ(t.calls().at(0)["argv"][1].as_string(), "src/local/prompt-agent-cli.ts");

  // A prompt of 12000 characters passes further down, and the same one with an x added is refused.
  const std::string p12000(12000, 'p');
  // Missing references get the same message as too many, and an input that is no object gets the
  // one for a bad prompt.
  const Refusal cases[] = {
      {R"({"input":{"originalPrompt":"  ","references":[]}})", "Agent 模式需要有效的原始 prompt"},
      {R"({"input":{"originalPrompt":")" + p12000 + R"(x","references":[]}})", "Agent 模式需要有效的原始 prompt"},
      {R"({"input":{"originalPrompt":7,"references":[]}})", "Agent 模式需要有效的原始 prompt"},
      {R"({"input":["originalPrompt"]})", "Agent 模式需要有效的原始 prompt"},
      {R"({"input":{"originalPrompt":"p","references":[1,2,3,4,5,6,7,8,9]}})", "Agent 模式最多处理 8 张参考图"},
      {R"({"input":{"originalPrompt":"p"}})", "Agent 模式最多处理 8 张参考图"},
  };
  expect_refusals(*t.app, "local_agent_compile_prompt", cases);
  // The single call is the successful one above, so none of the refusals reached a worker.
  EXPECT_EQ(t.calls().size(), 1u);
  ASSERT_TRUE(t.app->call("local_agent_compile_prompt",
                          R"({"input":{"originalPrompt":")" + p12000 + R"(","references":[]}})")
                  .ok);
  // The worker itself succeeds here, but a prompt of blanks counts as no prompt.
  t.scenario("each", R"(say '{"prompt":"  "}')");
  EXPECT_EQ(t.app->call("local_agent_compile_prompt", R"({"input":{"originalPrompt":"p","references":[]}})").error,
            "Agent 没有返回可用 prompt");

  // The three health checks build on each other. Without the .env file the answer is false; with
  // the worker folder gone as well it is an error, so the missing worker is reported ahead of the
  // missing file.
  EXPECT_EQ(t.app->call("local_agent_health").json, "true");
  fs::remove(t.checkout / "apps/cloud/.env");
  EXPECT_EQ(t.app->call("local_agent_health").json, "false");
  fs::remove_all(t.checkout / "apps/agent-worker");
  EXPECT_EQ(t.app->call("local_agent_health").error, "未找到 apps/agent-worker；可设置 LUMENARCH_AGENT_WORKER_DIR");
}

}  // namespace
}  // namespace lumenarch::e2e
