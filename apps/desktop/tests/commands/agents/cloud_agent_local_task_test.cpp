// A run's local image task through the dispatcher with the fake cloud and
// the fake Codex and Dreamina tools: the reports and the upload of a
// generated image, the checks that end the command before anything is
// reported, every reported stage failure, the Dreamina lock, and the cache
// that lets a repeat report the same image without generating again.
#include "commands/agents/cloud_agent_local_task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <fmt/format.h>

#include "codex/fake_codex.hpp"
#include "codex/fake_dreamina.hpp"
#include "codex/jimeng.hpp"
#include "commands/agents/cloud_agent_fixture.hpp"
#include "base/utf8.hpp"
#include "core/settings/settings.hpp"
#include "shell/tool_limit.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "workers/generation_run.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using namespace std::chrono_literals;
using core::agent_runs::testing::run;
using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::read_file;
using lumenarch::testing::write_file;

// What follows the head depends on the task. With a ratio comes a line naming it, then an empty
// line and the approved instruction; without one, the empty line and the instruction follow
// directly.
constexpr const char* kCodexPromptHead =
    "$imagegen\n"
    "请使用图像生成能力严格执行下面的已批准图像编辑步骤。只生成并返回一张图片。\n"
    "参考图片按本次命令的附图顺序对应步骤输入；不要带入指令未要求的参考图内容。\n";

// Codex leaves the picture of the state folder as its one result.
constexpr const char* kCodexPicture =
    "agent 好了; mkdir -p \"$CODEX_HOME/generated_images\"; "
    "cp \"$FAKE_CODEX_STATE/pic.png\" \"$CODEX_HOME/generated_images/out-$n.png\"";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class LocalTask : public testing::CloudAgentCommands {
 protected:
  void SetUp() override {
    // The base set-up comes first because it registers the library state and signs in, which the
    // commands called later rely on.
    CloudAgentCommands::SetUp();
    for (const char* id : {"ref1", "ref2"}) {
      const fs::path file = lib.src(std::string(id) + ".png");
      // The fourth character is the digit of the id, so ref1 gets shade 30 and ref2 shade 200, and
      // the two files differ.
      write_file(file, fx::png(fx::flat(16, 16, id[3] == '1' ? 30 : 200, 90, 60)));
      lib.add_asset(id, ", store_path", ", '" + file.string() + "'");
    }
    // This asset has a row with a path, but no file is written there.
    lib.add_asset("lost", ", store_path", ", '" + lib.src("lost.png").string() + "'");
    records::CloudAgentRun r = run("awaiting_local_task");
    // Tasks point into this list by position, counted from 1: `ref-1` and `ref-2` are usable,
    // `ref-3` names an asset the library does not have, and `ref-4` one whose file is missing.
    // `ref-5` is past the end.
    r.reference_asset_ids = {"ref1", "ref2", "gone", "lost"};
    launched(r);
    core::settings::AppSettings s;
    // The spaces are deliberate: the Dreamina test expects the tool to be called with the bare
    // `4.1`.
    s.dreamina_model_version = "  4.1 ";
    app.state().manage(std::make_shared<core::settings::SettingsState>(lib.src("settings.json"), s, nullptr));
    picture = fx::png(fx::flat(12, 10, 250, 20, 20));
    write_file(codex.state.path() / "pic.png", picture);
    codex.scenario("each", kCodexPicture);
  }

  // The cloud shows the run waiting for `task` (JSON text) on every get.
  void waiting_for(const std::string& task, const std::string& status = "awaiting_local_task") {
    // The task text is pasted in unchecked, so a test can also send one that is not an object. A
    // later call replaces the reply, which lets one test go through many tasks.
    agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":")" + status + R"("},"pendingLocalTask":)" + task +
                                             "}")});
  }
  std::string execute() { return call("cloud_agent_execute_local_task", R"({"runId":"R"})"); }
  fs::path cache(const std::string& file) const { return lib.paths().root / "agent-local-results" / file; }
  std::string ref_path(const std::string& id) const { return lib.src(id + ".png").string(); }
  // The function's actions and the PUTs, in arrival order.
  std::vector<std::string> exchange() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method == "PUT") out.push_back("PUT");
      else if (r.method == "GET") out.push_back("GET " + r.target);
      else out.push_back(FakeAgentRun::action_of(r.body));
    }
    return out;
  }
  // Counts the three actions that tell the cloud about a task, so a test can show that a command
  // stopped before any of them.
  std::size_t reports() {
    return agent.requests("local_task_prepare").size() + agent.requests("local_task_complete").size() +
           agent.requests("local_task_fail").size();
  }

  codex::testing::FakeCodex codex;
  codex::testing::FakeDreamina dreamina;
  std::string picture;
};

TEST_F(LocalTask, ACodexTaskIsGeneratedUploadedAndReported) {
  const std::string stage = fx::png(fx::flat(8, 8, 10, 200, 10));
  FakeAgentRun::Run waiting{.status = "awaiting_local_task",
                            .artifacts = {{.id = "s1", .bytes = stage, .role = "stage_result"}},
                            .extra = R"("pendingLocalTask":{"callId":"c1","provider":"codex","prompt":"把猫换成狗",)"
                                     R"("ratio":"3:4","expiresAt":"2999-01-01T00:00:00+08:00","inputs":[)"
                                     R"({"role":"input","stepId":"ref-1"},{"role":"stage","artifactId":"s1"}]})"};
  // Completing the task moves the fake's run to `running`, so the answer shows that status only if
  // the command reads the run again after its report.
  agent.run_script("R", waiting, {{"local_task_complete", {.status = "running"}}});

  const std::string answer = execute();
  EXPECT_TRUE(answer.starts_with(R"("ok":{"runId":"R",)")) << answer;
  EXPECT_NE(answer.find(R"("status":"running")"), std::string::npos) << answer;
  // The order matters: inputs are fetched before the tool runs, and the upload is announced before
  // the PUT, and completed after it. The library reference ref1 costs no request; the stage image
  // s1 needs an address and a download.
  EXPECT_EQ(exchange(), (std::vector<std::string>{"get", "artifact_url", "GET /signed/s1.bin", "local_task_prepare",
                                                  "PUT", "local_task_complete", "get"}));

  const auto calls = codex.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"].as_string(), std::string(kCodexPromptHead) +
                                               "输出画幅比例必须为 3:4。\n\n已批准的步骤指令：\n把猫换成狗");
  const auto argv = codex::testing::texts(calls[0]["argv"]);
  const std::string downloaded = (lib.paths().root / "agent-runs" / "C" / "s1.png").string();
  const std::vector<std::string> images = {"--image", ref_path("ref1"), "--image", downloaded};
  // Searched for as one unbroken run of arguments, because the prompt tells the tool to match the
  // attached images to the inputs by their order. A swapped pair would fail here.
  EXPECT_NE(std::search(argv.begin(), argv.end(), images.begin(), images.end()), argv.end());

  EXPECT_EQ(agent.bodies("local_task_prepare"),
            std::vector<std::string>{R"({"action":"local_task_prepare","callId":"c1","mime":"image/png","runId":"R"})"});
  const auto puts = agent.uploads();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, std::string(FakeAgentRun::kLocalUploadPath) + "?run=R&call=c1");
  EXPECT_EQ(puts[0].header("content-type"), "image/png");
  // The upload goes to the address it was given without the session's credentials; the run and the
  // call are named in its query.
  EXPECT_EQ(puts[0].header("authorization"), std::nullopt);
  EXPECT_EQ(puts[0].header("apikey"), std::nullopt);
  EXPECT_EQ(puts[0].body, picture);
  // The fake answers the completion only when it matches the upload.
  EXPECT_EQ(agent.bodies("local_task_complete"),
            std::vector<std::string>{fmt::format(
                R"({{"action":"local_task_complete","bytes":{},"callId":"c1","mime":"image/png","runId":"R","sha256":"{}"}})",
                picture.size(), FakeAgentRun::sha256_hex(picture))});
  EXPECT_EQ(agent.stages_left("R"), 0u);
  // The cached result is dropped once the completion has been accepted.
  EXPECT_FALSE(fs::exists(cache("c1.png")));
  EXPECT_TRUE(agent.requests("local_task_fail").empty());
}

TEST_F(LocalTask, ADreaminaTaskHoldsTheDreaminaLockForItsWholeGeneration) {
  // A submit returns at once with an id, but the query loops until the file `go` appears. That
  // lets the test look at the lock in the middle of a generation.
  dreamina.scenario("each",
                    "if [ \"$1\" = query_result ]; then "
                    "while [ ! -f \"$FAKE_DREAMINA_STATE/go\" ]; do sleep 0.02; done; png a.png; status success; "
                    "else submit sid-$n; fi");
  // 'tomorrow' is no time, so the task does not expire.
  waiting_for(R"({"callId":"d1","provider":"jimeng","prompt":" 一只猫 ","ratio":"16:9","expiresAt":"tomorrow",)"
              R"("inputs":[{"stepId":"ref-+2"}]})");

  auto job = workers::dreamina_permit().try_acquire();  // a generation job holding it
  ASSERT_TRUE(job);
  // The command blocks while the lock is held, so it runs on another thread and this one watches
  // it.
  auto answer = std::async(std::launch::async, [this] { return execute(); });
  // Waiting for the queue to show one waiter makes the next check meaningful: the command has
  // reached the lock, and still no tool was started.
  ASSERT_TRUE(lumenarch::testing::eventually([] { return workers::dreamina_permit().waiting() == 1; }));
  EXPECT_TRUE(dreamina.calls().empty());
  job->release();

  // The two calls are the submit and the first query, which now hangs until `go` is written. A
  // lock held for the submit alone would already be free at this point.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return dreamina.calls().size() == 2; }, 10s));
  EXPECT_FALSE(workers::dreamina_permit().try_acquire());  // held while the query runs
  write_file(dreamina.state.path() / "go", "");
  const std::string got = answer.get();
  EXPECT_TRUE(got.starts_with(R"("ok":{"runId":"R",)")) << got;
  EXPECT_TRUE(workers::dreamina_permit().try_acquire());

  // The expected arguments are built from the task's own values. `ref-+2` is read as 2 and gives
  // ref2, the input needs no role to count as a reference, and the model version arrives without
  // its spaces.
  codex::provider::GenRequest req;
  req.prompt = " 一只猫 ";
  req.images = {ref_path("ref2")};
  req.ratio = "16:9";
  EXPECT_EQ(dreamina.argv(0), codex::jimeng::image_args(req, "4.1"));
  EXPECT_TRUE(dreamina.left().empty());
  EXPECT_EQ(agent.requests("local_task_complete").size(), 1u);
  EXPECT_TRUE(codex.calls().empty());
}

TEST_F(LocalTask, NothingIsDoneOrReportedWhenTheTaskDoesNotHold) {
  // Two cached files for call x1, the one the expired task uses. Its expiry must win over the
  // valid PNG, which would otherwise be uploaded.
  write_file(cache("x1.png"), picture);
  write_file(cache("x1.webp"), "old");
  struct Case {
    const char* name;
    std::string task;
    std::string answer;  // the error text, or empty for the run as refreshed
    // The row for a running run carries a complete task, so its status alone is what keeps the
    // tool from starting.
    std::string status = "awaiting_local_task";
  } cases[] = {
      {"a run that is running", R"({"callId":"c1","provider":"codex","prompt":"p"})", "", "running"},
      {"a task that is not an object", R"("c1")", "cloud: 本地任务缺少 callId"},
      {"no callId", R"({"provider":"codex","prompt":"p"})", "cloud: 本地任务缺少 callId"},
      {"provider Codex", R"({"callId":"c1","provider":"Codex","prompt":"p"})", "cloud: 本地任务 provider 无效"},
      {"provider dreamina", R"({"callId":"c1","provider":"dreamina","prompt":"p"})", "cloud: 本地任务 provider 无效"},
      {"a blank prompt", R"({"callId":"c1","provider":"codex","prompt":" \n\t "})", "cloud: 本地任务缺少生图指令"},
      {"no prompt", R"({"callId":"c1","provider":"jimeng"})", "cloud: 本地任务缺少生图指令"},
      {"expired a second ago", R"({"callId":"x1","provider":"codex","prompt":"p","expiresAt":")" +
                                   base::time::rfc3339_utc(base::time::now_unix_millis() - 1000) + "\"}",
       "cloud: 本地生图任务已超时"},
      {"ref-0", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref-0"}]})",
       "cloud: 本地任务参考图序号无效"},
      {"ref-", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref-"}]})",
       "cloud: 本地任务参考图序号无效"},
      {"ref--1", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref--1"}]})",
       "cloud: 本地任务参考图序号无效"},
      {"ref-x", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"role":"input","stepId":"ref-x"}]})",
       "cloud: 本地任务参考图序号无效"},
      {"above the reference count", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref-5"}]})",
       "cloud: 本地任务参考图序号无效"},
      {"an input that is not an object", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[7]})",
       "cloud: 本地任务参考图序号无效"},
      {"no artifactId", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"role":"stage","artifactId":3}]})",
       "cloud: 本地任务输入缺少产物 id"},
      {"a reference gone from the library",
       R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref-1"},{"stepId":"ref-3"}]})",
       "参考图不在素材库中"},
      {"a reference without its file", R"({"callId":"c1","provider":"codex","prompt":"p","inputs":[{"stepId":"ref-4"}]})",
       "参考图 lost 的本地文件不存在"},
  };
  // The rows share one application and one set of fakes, so the counts after the loop cover them
  // all. In the row with `ref-1` and `ref-3` the first input is fine, which shows that one bad
  // reference is enough to stop the task.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting_for(c.task, c.status);
    const std::string answer = execute();
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with(R"("ok":{"runId":"R",)")) << answer;
      EXPECT_NE(answer.find(R"("status":"running")"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "\"err\":\"" + c.answer + "\"");
    }
  }
  EXPECT_EQ(reports(), 0u);
  EXPECT_TRUE(agent.uploads().empty());
  EXPECT_TRUE(codex.calls().empty());
  EXPECT_TRUE(dreamina.calls().empty());
  // The expired task took its cache files with it.
  EXPECT_FALSE(fs::exists(cache("x1.png")));
  EXPECT_FALSE(fs::exists(cache("x1.webp")));

  // Without a pending task there is nothing to do either.
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"awaiting_local_task"}})")});
  EXPECT_TRUE(execute().starts_with(R"("ok":{"runId":"R",)"));
  EXPECT_EQ(reports(), 0u);
}

TEST_F(LocalTask, AFailedStageIsReportedAndAnswered) {
  // Longer than both cuts it meets. The error keeps 500 of the 600 characters of stderr, and the
  // report then keeps the first 500 of the whole error: 43 characters of introduction and 457 of
  // the e's. The caller gets the longer text.
  const std::string long_err = repeat("e", 600);
  write_file(codex.state.path() / "text.png", "not an image");
  struct Case {
    const char* name;
    std::string provider;
    std::string codex_scenario;
    std::string dreamina_scenario;
    std::string code;
    std::string answer;  // the command's error; safeMessage is its first 500 characters
    bool report_fails = false;
  } cases[] = {
      {"two Dreamina images", "jimeng", "",
       "if [ \"$1\" = query_result ]; then png a.png; png b.png; status success; else submit sid-$n; fi",
       "dreamina_local_failed", "jimeng 必须返回且只能返回一张图片，实际为 2 张"},
      {"a Codex result that is no image", "codex",
       "agent 好了; mkdir -p \"$CODEX_HOME/generated_images\"; "
       "cp \"$FAKE_CODEX_STATE/text.png\" \"$CODEX_HOME/generated_images/t.png\"",
       "", "codex_local_failed", "codex 结果不是有效的图片文件"},
      {"a long Dreamina failure, its report refused too", "jimeng", "",
       "printf '%s' " + long_err + " >&2; exit 3", "dreamina_local_failed",
       "即梦: dreamina 提交退出 exit status: 3 | stderr: " + repeat("e", 500) + " | stdout: ", true},
      {"a Dreamina generation past its limit", "jimeng", "",
       "[ \"$1\" = query_result ] && hang 30; submit sid-$n", "dreamina_local_timeout", "jimeng 生成超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for the timeout row alone and undone at the end of its pass. Dividing the tool limit by
    // 100 lets the generation run out of time before the hanging query would end.
    std::optional<lumenarch::testing::ScopedEnv> shorter;
    if (c.code == "dreamina_local_timeout") shorter.emplace(shell::kToolLimitDivisorEnv, "100");
    // An empty script leaves that tool as the row before set it, which is harmless because the
    // row's provider does not use it.
    if (!c.codex_scenario.empty()) codex.scenario("each", c.codex_scenario);
    if (!c.dreamina_scenario.empty()) dreamina.scenario("each", c.dreamina_scenario);
    // When the report itself is refused with a 500, the command still answers with the error of
    // the generation, not with that of the report.
    agent.script_for("R", "local_task_fail", {FakeAgentRun::reply("{}", c.report_fails ? 500 : 200)});
    waiting_for(R"({"callId":"f1","provider":")" + c.provider + R"(","prompt":"画"})");
    const std::size_t before = agent.all().size();

    const std::string answer = execute();
    EXPECT_EQ(answer, "\"err\":" + json::to_string(json::Value(c.answer)));
    const auto all = agent.all();
    // Three requests per failure: the refresh, the report and a second refresh. It is an ASSERT
    // because the checks below index into the list.
    ASSERT_EQ(all.size(), before + 3);
    EXPECT_EQ(FakeAgentRun::action_of(all[before].body), "get");
    // The whole body is compared, so an extra field would fail too. Provider `jimeng` is reported
    // under codes starting with `dreamina`, and a timeout has a code of its own.
    EXPECT_EQ(all[before + 1].body,
              json::to_string(json::Value(json::Object{{"action", json::Value("local_task_fail")},
                                                       {"callId", json::Value("f1")},
                                                       {"errorCode", json::Value(c.code)},
                                                       {"runId", json::Value("R")},
                                                       {"safeMessage", json::Value(base::utf8::take_chars(c.answer, 500))}})));
    EXPECT_EQ(FakeAgentRun::action_of(all[before + 2].body), "get");
    EXPECT_FALSE(fs::exists(cache("f1.png")));
  }
  EXPECT_TRUE(agent.requests("local_task_prepare").empty());
  EXPECT_TRUE(agent.uploads().empty());
  // The abandoned generation took its tool processes with it.
  for (const auto& tool_call : dreamina.calls()) {
    const pid_t pid = static_cast<pid_t>(tool_call["pid"].as_unsigned());
    EXPECT_TRUE(lumenarch::testing::eventually([pid] { return lumenarch::testing::gone_or_zombie(pid); }));
  }
}

TEST_F(LocalTask, AValidCachedResultIsReportedWithoutATool) {
  // With no Codex program at this path, the task can succeed only from the cached file.
  lumenarch::testing::ScopedEnv no_tool{"LUMENARCH_CODEX_BINARY", "/nonexistent/codex"};
  const std::string cached = fx::png(fx::flat(9, 9, 1, 2, 3));
  write_file(cache("k1.png"), cached);
  waiting_for(R"({"callId":"k1","provider":"codex","prompt":"p"})");
  EXPECT_TRUE(execute().starts_with(R"("ok":{"runId":"R",)"));
  ASSERT_EQ(agent.uploads().size(), 1u);
  EXPECT_EQ(agent.uploads()[0].body, cached);
  EXPECT_EQ(agent.requests("local_task_complete").size(), 1u);
  EXPECT_FALSE(fs::exists(cache("k1.png")));
}

TEST_F(LocalTask, AnUnusableCacheFileIsRemovedAndTheToolRuns) {
  std::string too_large = fx::png(fx::flat(4, 4, 1, 1, 1));
  // One byte above 20,971,520, which is 20 MiB. The file still starts with a complete PNG, so its
  // size is the reason it is turned down.
  too_large.resize(20'971'521, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte over the limit", too_large},
      {"JPEG bytes in a .png file", fx::jpeg(fx::flat(4, 4, 1, 1, 1), 90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cache("u1.png"), c.bytes);
    waiting_for(R"({"callId":"u1","provider":"codex","prompt":"p"})");
    // The calls add up over both rows, so each row checks for one more than before.
    const std::size_t tool_calls = codex.calls().size();
    EXPECT_TRUE(execute().starts_with(R"("ok":{"runId":"R",)"));
    EXPECT_EQ(codex.calls().size(), tool_calls + 1);
    // The upload carries the newly generated picture, not the bytes that were lying in the cache.
    EXPECT_EQ(agent.uploads().back().body, picture);
    EXPECT_FALSE(fs::exists(cache("u1.png")));
  }
}

TEST_F(LocalTask, AFailedUploadKeepsTheResultForARepeat) {
  waiting_for(R"({"callId":"p1","provider":"codex","prompt":"p"})");
  agent.local_upload_status(503);
  EXPECT_EQ(execute(), R"("err":"cloud: 本机 CLI 生图结果上传失败（HTTP 503）")");
  // A failed upload is not reported as a failed task, unlike a failed generation. The call stays
  // open in the cloud and the picture stays in the cache, which is what makes the repeat below
  // possible.
  EXPECT_TRUE(agent.requests("local_task_fail").empty());
  EXPECT_TRUE(agent.requests("local_task_complete").empty());
  EXPECT_EQ(read_file(cache("p1.png")), picture);
  EXPECT_EQ(codex.calls()[0]["stdin"].as_string(), std::string(kCodexPromptHead) + "\n已批准的步骤指令：\np");

  agent.local_upload_status(200);
  EXPECT_TRUE(execute().starts_with(R"("ok":{"runId":"R",)"));
  // Still the single run from the first attempt, while the uploads rise to two: the repeat sent
  // the cached picture, and its completion then removed the file.
  EXPECT_EQ(codex.calls().size(), 1u);
  EXPECT_EQ(agent.uploads().size(), 2u);
  EXPECT_EQ(agent.requests("local_task_complete").size(), 1u);
  EXPECT_FALSE(fs::exists(cache("p1.png")));
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
