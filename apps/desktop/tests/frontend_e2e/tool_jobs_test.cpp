// Jobs of the image tool through the window, the fake dreamina standing in
// for it: a remote task that no job knows, found at start and fetched from
// the job list with its cost; a finished job's cost on its card; the
// composer's engine and options kept across a restart; a refusal told in
// the tool's words.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_tool.hpp"
#include "support/frontend_page.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

// Runs every test in a desktop session of its own, with a scripted command-line tool behind it
// that is steered through files. The fixture's state directory is the shared channel: a test
// writes a marker there, the script tests for it on its next call, and the tool's log of calls is
// read back through dreamina.calls(). Each test lays down its markers before the step that depends
// on them, then drives the page with a script whose returned value comes back as JSON text. What
// the page shows is checked there; what was stored or asked is checked through call() and the log.
class ToolJobsTest : public ScreenTest {
 protected:
  // Left empty because the session is started in SetUp instead, once for each test, after that
  // test's state directory has been filled.
  static void SetUpTestSuite() {}
  // The order matters: the sign-in mark and the script must be on disk before start(), since the
  // application may run the tool as soon as it is up. The base SetUp comes last, once there is a
  // session for it to work with.
  void SetUp() override {
    // Signed in, so the tool reports itself ready. The task list answers
    // once the test lets it (the page is listening by then) with what
    // "tasks" holds, and any one task cost 6 credits; a picture is
    // delivered at once, unless "refuse" says the service turned the
    // request down; with "video" a video is still being made until
    // "deliver" is there.
    write_file(dreamina.state.path() / "signed-in", "100\n");
    // The subcommand picks the branch. A list_task with a task id answers with that task's cost at
    // once; without one it blocks until "go" exists, then prints "tasks", or nothing if that file
    // is missing. For query_result the marks are tested in order, so "refuse" wins over "video",
    // and a picture is the answer when neither is there. Any subcommand not named here counts as a
    // submission.
    write_file(dreamina.state.path() / "each",
               "case \"$1\" in\n"
               "  list_task) if [ -n \"$sid\" ]; then printf '{\"submit_id\":\"%s\",\"commerce_info\":{\"credit_count\":6}}' \"$sid\";"
               " else while [ ! -f \"$FAKE_DREAMINA_STATE/go\" ]; do sleep 0.05; done;"
               " [ -f \"$FAKE_DREAMINA_STATE/tasks\" ] && cat \"$FAKE_DREAMINA_STATE/tasks\"; fi ;;\n"
               "  query_result) if [ -f \"$FAKE_DREAMINA_STATE/refuse\" ]; then status fail 内容审核未通过;"
               " elif [ -f \"$FAKE_DREAMINA_STATE/video\" ]; then"
               " if [ -f \"$FAKE_DREAMINA_STATE/deliver\" ]; then mp4 a.mp4; status success; else status querying; fi;"
               " else png a.png; status success; fi ;;\n"
               "  version|user_credit|login|logout) account_call \"$@\" ;;\n"
               "  *) submit sid-$n ;;\n"
               "esac\n");
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 1000;
    const fs::path bin = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin";
    // The same state path goes to the tool that the tests write to, so a file made in the middle
    // of a test is seen by the tool's next call without a restart.
    o.env = {"LUMENARCH_DREAMINA_BINARY=" + (bin / "dreamina").string(), "FAKE_DREAMINA_STATE=" + dreamina.state.path().string(),
             "FAKE_DREAMINA_LOG=" + (dreamina.state.path() / "log").string(), "TMPDIR=" + tmp.path().string(),
             "LUMENARCH_CODEX_BINARY="};
    start(ScreenSetup().with_fakes({}).with_options(std::move(o)));
    ScreenTest::SetUp();
  }
  // The reverse of SetUp: the base finishes while the session still runs, and only then is the
  // session stopped.
  void TearDown() override {
    ScreenTest::TearDown();
    stop();
  }
  // Lets the start-up scan's task list answer.
  void let_scan_answer() { write_file(dreamina.state.path() / "go", ""); }

  // GoogleTest builds a new fixture object for each test, so marks such as "refuse" or "go" do not
  // leak from one test into the next. Both members also outlive the session, which TearDown stops
  // before they are destroyed.
  FakeToolState dreamina;
  TempDir tmp;
};

// The scan is held back until the project is open, so the row must appear on a page that is
// already listening. Its job id is the task's id with a prefix: "sid-lost" is shown as
// "orphan-sid-lost".
TEST_F(ToolJobsTest, AnOrphanTaskFoundAtStartIsFetchedFromTheJobListWithItsCost) {
  // One picture task no job knows, and a video task the scan leaves alone.
  write_file(dreamina.state.path() / "tasks",
             R"({"tasks":[{"submit_id":"sid-lost","prompt":"月光下的猫","gen_task_type":"text2image","gen_status":"success"},)"
             R"({"submit_id":"sid-clip","prompt":"海浪","gen_task_type":"text2video","gen_status":"success"}]})");
  const std::string project = call("create_blank_project", R"({"name":"找回的图"})")["project"]["id"].as_string();
  ASSERT_EQ(page(fmt::format(R"(await openProject({project}); return true;)", fmt::arg("project", quoted(project)))), "true");
  let_scan_answer();

  const std::string found = page(R"(
    const row = await until("the task found", () => $(`.gen-job[data-job="orphan-sid-lost"]`));
    await frames();
    return { text: row.textContent, rows: $$(".gen-job").length, fetch: !!row.querySelector("[data-action=retrieve]") };)");
  auto v = json::parse(found);
  ASSERT_TRUE(v && v->is_object()) << found;
  EXPECT_NE((*v)["text"].as_string().find("任务中断，结果未取回"), std::string::npos) << (*v)["text"].as_string();
  EXPECT_NE((*v)["text"].as_string().find("月光下的猫"), std::string::npos);
  EXPECT_EQ((*v)["rows"].as_unsigned(), 1u) << "the video task is not offered";
  EXPECT_TRUE((*v)["fetch"].as_bool());
  EXPECT_TRUE(screenshot("orphan-found"));

  // The row is looked up afresh on each use, so the script keeps working if the page replaces the
  // element while the job changes state. The cost is awaited separately from the success, as it
  // comes from a second call to the tool.
  const std::string fetched = page(R"(
    const row = () => $(`.gen-job[data-job="orphan-sid-lost"]`);
    row().querySelector("[data-action=retrieve]").click();
    await until("the job done", () => row()?.dataset.jobStatus === "succeeded");
    const cost = await until("its cost", () => row().querySelector("[data-credit]"));
    await frames();
    return { cost: cost.textContent, fetch: !!row().querySelector("[data-action=retrieve]") };)");
  auto f = json::parse(fetched);
  ASSERT_TRUE(f && f->is_object()) << fetched;
  EXPECT_EQ((*f)["cost"].as_string(), "消耗 6 积分");
  EXPECT_FALSE((*f)["fetch"].as_bool());
  EXPECT_TRUE(screenshot("orphan-fetched"));

  // The library starts empty in this session, so a count of 1 means the picture was filed exactly
  // once.
  EXPECT_EQ(call("count_assets", "{}").as_unsigned(), 1u);
  // The two checks differ in strictness: the query is matched as part of the argument list, so
  // further options may follow the id, while the cost request must match the whole list. The |=
  // keeps a match found earlier in the log.
  bool queried = false, costed = false;
  for (const json::Value& c : dreamina.calls()) {
    const std::string argv = json::to_string(c["argv"]);
    queried |= argv.find(R"("query_result","--submit_id","sid-lost")") != std::string::npos;
    costed |= argv == R"(["list_task","--submit_id","sid-lost","--limit","1"])";
  }
  EXPECT_TRUE(queried) << "the picture is fetched by its task";
  EXPECT_TRUE(costed) << "the cost is asked of the tool for that task";
}

// Two projects are used on purpose: the options must carry over to a canvas that never had them,
// while the prompt must not.
TEST_F(ToolJobsTest, TheComposerOpensWithTheLastEngineAndOptionsAfterARestart) {
  let_scan_answer();
  const std::string first = call("create_blank_project", R"({"name":"第一张"})")["project"]["id"].as_string();
  // The ratio's select is found by its having a "3:4" option. The cost is expected to read 6, one
  // task's charge, even though the count is set to 2. The page's string comes back as JSON, hence
  // the quotes inside the expected text.
  ASSERT_EQ(page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    type([...panel.querySelectorAll("select")].find((s) => [...s.options].some((o) => o.value === "3:4")), "3:4");
    type(panel.querySelector("input[type=number]"), "2");
    type($(".gen-prompt"), "雨后的街道");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    await until("the job done", () => $(".gen-job[data-job-status=succeeded]"));
    return (await until("the cost on its prompt card", () => $(".cnode-prompt [data-credit]"))).textContent;)",
                             fmt::arg("project", quoted(first)))),
            R"("消耗 6 积分")");

  // The state directory is untouched by the restart, so "go" is still there and the new start's
  // scan is answered without waiting.
  ASSERT_TRUE(s().restart()) << s().why();
  const std::string second = call("create_blank_project", R"({"name":"第二张"})")["project"]["id"].as_string();
  // This script returns an object, so its braces are doubled to come through fmt::format as single
  // ones. The count is compared as "2" because an input's value is text.
  const std::string shown = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    await frames();
    const ratio = [...panel.querySelectorAll("select")].find((s) => [...s.options].some((o) => o.value === "3:4"));
    return {{ provider: $("select[data-provider]").value, ratio: ratio.value, count: panel.querySelector("input[type=number]").value,
             prompt: $(".gen-prompt").value }};)",
                                           fmt::arg("project", quoted(second))));
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  EXPECT_EQ((*v)["provider"].as_string(), "jimeng");
  EXPECT_EQ((*v)["ratio"].as_string(), "3:4");
  EXPECT_EQ((*v)["count"].as_string(), "2");
  EXPECT_EQ((*v)["prompt"].as_string(), "") << "the prompt stays with its canvas";
}

// The person stopped following a video the tool was still making; once it
// is made, the card fetches it by its task into the same job, and it lands
// on the canvas.
TEST_F(ToolJobsTest, AVideoWhoseQueryWasStoppedIsFetchedByItsTaskIntoTheSameJob) {
  let_scan_answer();
  // Written before the request, so that each query answers "querying" and the job stays running
  // long enough to be stopped.
  write_file(dreamina.state.path() / "video", "");
  const std::string project = call("create_blank_project", R"({"name":"即梦视频"})")["project"]["id"].as_string();
  // The cancel waits for the stage that says the task was submitted; stopped any earlier, there
  // might be no task id to fetch the video by. The script returns the job's id, which the rest of
  // the test follows.
  const std::string stopped = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    (await until("the video switch", () => $("[data-media=video]"))).click();
    await until("the video options", () => $("[data-video-options]"));
    type($(".gen-prompt"), "海浪拍打礁石");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    const row = await until("the job querying", () => $(".gen-job[data-job-status=running]"));
    await until("its task submitted", () => row.querySelector("[data-stage]")?.textContent === "已提交到服务，等待结果" || null);
    button("取消", row).click();
    await until("the card offering the video", () => $(".cnode-prompt .job-state[data-job-status=cancelled] [data-action=retrieve]"));
    return row.dataset.job;)",
                                             fmt::arg("project", quoted(project))));
  // A failed script gives text starting with "err:" rather than JSON, so this must stop the test
  // before the parse result below is dereferenced.
  ASSERT_FALSE(stopped.starts_with("err:")) << stopped;
  const std::string job = json::parse(stopped)->as_string();
  // Each comparison adds 0 or 1, giving the number of video submissions so far. It is taken before
  // the fetch so that the same count afterwards shows whether the fetch submitted anything.
  std::size_t submits = 0;
  for (const json::Value& c : dreamina.calls()) submits += c["argv"][0].as_string() == "text2video";

  // From here on a query answers success with a video file, so the fetch clicked next can finish.
  write_file(dreamina.state.path() / "deliver", "");
  // The braces pass through two stages: fmt::format turns ${{{job}}} into ${"id"}, with the quoted
  // job id inside, and the JavaScript template literal then reduces that to the bare id in the
  // selector.
  const std::string fetched = page(fmt::format(R"(
    const row = () => $(`.gen-job[data-job="${{{job}}}"]`);
    $(".cnode-prompt [data-action=retrieve]").click();
    await until("the video on the canvas", () => $(".cnode-asset.role-output"));
    await until("the job done", () => row()?.dataset.jobStatus === "succeeded");
    return !!$("[data-action=retrieve]");)",
                                               fmt::arg("job", quoted(job))));
  EXPECT_EQ(fetched, "false") << fetched;

  std::size_t resubmits = 0;
  for (const json::Value& c : dreamina.calls()) resubmits += c["argv"][0].as_string() == "text2video";
  EXPECT_EQ(resubmits, submits) << "nothing is made again";
  // The row is closed just after the outputs reach the canvas, which the
  // page may show first.
  json::Value recent;
  // A row that is found but not yet done returns false and is asked for again, for up to 20
  // seconds. The last answer is kept outside the lambda so that a failure can print it.
  const bool filed = eventually([&] {
    recent = call("recent_gen_sessions", "{}");
    for (const json::Value& r : recent.as_array())
      if (r["id"].as_string() == job) return r["status"].as_string() == "done";
    return false;
  }, std::chrono::seconds(20));
  EXPECT_TRUE(filed) << "the stopped job itself is done, no new job in its place: " << job << " " << json::to_string(recent);
}

// The tool's answer carries its reason inside the back end's text: the row
// leads with the reason, the whole text below it.
TEST_F(ToolJobsTest, AFailedRequestLeadsWithTheToolsOwnReason) {
  let_scan_answer();
  // Only the query is refused, not the submission: the request is accepted with a task id first,
  // and the job fails when its result is asked for.
  write_file(dreamina.state.path() / "refuse", "");
  const std::string project = call("create_blank_project", R"({"name":"被拒的图"})")["project"]["id"].as_string();
  // The first child node of each error is read on its own, so the reason must stand alone at the
  // front and not merely occur somewhere in the text.
  const std::string shown = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雨后的街道");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    const error = await until("the job failed", () => $(".gen-job[data-job-status=failed] .error"));
    const card = await until("the card's error", () => $(".cnode-prompt .job-state .error"));
    await frames();
    return {{ lead: error.firstChild.textContent, detail: error.querySelector("[data-error-detail]").textContent, card: card.firstChild.textContent }};)",
                                           fmt::arg("project", quoted(project))));
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  EXPECT_EQ((*v)["lead"].as_string(), "内容审核未通过");
  EXPECT_EQ((*v)["card"].as_string(), "内容审核未通过");
  // The detail is matched by parts: the back end's own wording, and the tool's raw answer with its
  // fail_reason field, must both survive in it.
  const std::string detail = (*v)["detail"].as_string();
  EXPECT_NE(detail.find("未下载到图片"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("fail_reason":"内容审核未通过")"), std::string::npos) << detail;
  EXPECT_TRUE(screenshot("tool-job-refused"));
}

}  // namespace
}  // namespace lumenarch::testing
