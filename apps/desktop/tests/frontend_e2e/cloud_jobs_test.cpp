// Cloud generation jobs through the window: the real program signed in to
// the loopback cloud, a job started from a canvas's generation panel whose
// polls keep failing, what its card, its task row and the job list say of
// it, and stopping the wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/credential_store.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::HttpResponse;

// The JSON form of a string, with its quotes and escapes. The same text also reads as a JavaScript
// string literal, so it can be dropped both into a bridge call's arguments and into a page script.
// An id `abc` arrives as `"abc"`, which is why the templates put no quotes of their own around it.
std::string quoted(const std::string& s) { return json::to_string(json::Value(s)); }

// A cloud, a generate proxy and a desktop program of its own for each test. Tests script the
// proxy's replies first, then drive the window through `page` and check the result through `call`
// or the requests the cloud recorded.
class CloudJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  // The token reply is scripted in either case; with `signed_in` false it stays queued for the
  // test to use. The assertions and the skip leave only this function, so `SetUp` must do nothing
  // after calling it.
  void start(bool signed_in) {
    // Leaves before the program is started, so `session` is still null when `TearDown` runs.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
    // Queued before the program starts, so the answer is there whenever the stored refresh token
    // is traded in. The reply hands out `rt-jobs-next`, a different token from the `rt-jobs-first`
    // that the restart begins with.
    cloud.script_token({FakeCloud::token_reply(FakeCloud::access_token_with_exp(2'000'000'000, "jobs"), "rt-jobs-next", 3600,
                                               R"({"id":"user-1","email":"lin@example.com"})")});
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 1000;
    o.env = cloud.env();
    o.env.push_back("LUMENARCH_CODEX_BINARY=");
    o.env.push_back("TMPDIR=" + tmp.path().string());
    session = std::make_unique<DesktopSession>(o);
    ASSERT_TRUE(session->ready()) << session->why();
    if (!signed_in) return;
    // Signed in as after an earlier start.
    const std::string why = sign_in_across_restart(*session, "rt-jobs-first");
    // An empty string means success; otherwise the text says what went wrong.
    ASSERT_TRUE(why.empty()) << "the stored session was not taken up: " << why;
  }
  // Runs while the program is still up, since `session` is destroyed only with the fixture. The
  // null check covers a skipped test.
  void TearDown() override {
    if (session && HasFailure()) keep_failure(*session);
  }
  // Runs a script in the main window and gives back its result as JSON text. A returned `true`
  // compares equal to `"true"`, while a returned string keeps its quotes, as in `R"("ready")"`.
  // The limit covers the whole script with all its waits.
  std::string page(std::string_view body) { return run_page(*session, "main", "", body, 180s); }
  json::Value call(std::string_view cmd, const std::string& args = "{}") { return bridge_call(*session, cmd, args); }

  // The order of these members matters: the cloud is built from the certificate authority and the
  // proxy from the cloud. Destruction runs backwards, so the program stops before the servers it
  // talks to and the temporary directory it was given go away.
  TestCa ca;
  FakeCloud cloud{ca};
  FakeGenerateProxy gen{cloud};
  TempDir tmp;
  // A pointer because the program can start only after the token reply and the options are ready.
  std::unique_ptr<DesktopSession> session;
};

// The job is accepted, then every poll is refused, which keeps it waiting. The same retry is read
// in three places, the task row, the canvas card and the job list, before the wait is stopped from
// the row.
TEST_F(CloudJobsTest, AJobWhosePollsFailSaysSoUntilThePersonStopsWaiting) {
  gen.script("create", {FakeGenerateProxy::reply(R"({"status":"queued","remote_task_id":"rt-404"})")});
  // This one scripted reply has to serve every poll, as the test waits for at least two failures.
  // Its message becomes the retry's reason, and the status its detail, `HTTP 404`.
  gen.script("get", {FakeGenerateProxy::reply(R"({"error":{"message":"任务暂不可查询"}})", 404)});
  const std::string project = call("create_blank_project", R"({"name":"云端任务"})")["project"]["id"].as_string();

  // Doubled braces come out of `fmt::format` as single ones; only `{project}` is filled in.
  // Waiting for a retry count of 2 or more shows that the count moves on, not just that a first
  // failure was noticed.
  const std::string shown = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "lumenarch-cloud");
    await until("the cloud ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雪山下的小木屋");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    const row = await until("the task row retrying", () => {{
      const r = $(".gen-job [data-retry]");
      return r && Number(r.dataset.retry) >= 2 && r;
    }});
    const card = await until("the card retrying", () => $(".cnode-prompt .job-state [data-retry]"));
    await frames();
    return {{ row: row.textContent, card: card.textContent, stop: !!button("停止等待", $(".gen-job")) }};)",
                                             fmt::arg("project", quoted(project))));
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  for (const char* where : {"row", "card"}) {
    const std::string text = (*v)[where].as_string();
    // Only the fixed part of the text is matched, since the attempt number before it may have gone
    // up by the time it is read.
    EXPECT_NE(text.find("次重试：任务暂不可查询"), std::string::npos) << where << ": " << text;
    EXPECT_NE(text.find("下次尝试"), std::string::npos) << where << ": " << text;
  }
  EXPECT_TRUE((*v)["stop"].as_bool());
  if (auto main = session->window_titled("Lumenarch")) session->screenshot(main->id, artefact("cloud-job-retrying.png"));

  const json::Value jobs = call("list_gen_jobs");
  ASSERT_EQ(jobs.as_array().size(), 1u) << json::to_string(jobs);
  const json::Value& retry = jobs[0]["poll_retry"];
  ASSERT_TRUE(retry.is_object()) << json::to_string(jobs);
  // A lower bound, because polling goes on between the page's answer and this call.
  EXPECT_GE(retry["attempt"].as_unsigned(), 2u);
  EXPECT_EQ(retry["reason"].as_string(), "任务暂不可查询");
  EXPECT_EQ(retry["detail"].as_string(), "HTTP 404");
  EXPECT_GT(retry["next_at"].as_double(), 0.0);

  // `retrying` looks through the whole document, so a retry note left on either the row or the
  // card would fail the check.
  const std::string stopped = page(R"(
    button("停止等待", $(".gen-job")).click();
    const row = await until("the job no longer waiting", () => $(".gen-job[data-job-status=cancelled]"));
    return { retrying: !!$("[data-retry]"), status: row.dataset.jobStatus };)");
  auto s = json::parse(stopped);
  ASSERT_TRUE(s && s->is_object()) << stopped;
  EXPECT_FALSE((*s)["retrying"].as_bool());
  // A cancelled job leaves this list, though its row is still on the page with the cancelled
  // status.
  EXPECT_TRUE(call("list_gen_jobs").as_array().empty());
  // The wait is over: no further poll goes out once the stop has landed.
  // An absence takes a span to see; this one spans several of the
  // shortened back-offs (400 ms each).
  const std::size_t polls = gen.requests("get").size();
  // At 400 ms a back-off, 1500 ms has room for three more polls (1500 / 400 = 3.75), so a wait
  // that was still running would change the count.
  const std::string later = page(R"(await new Promise((r) => setTimeout(r, 1500)); return 1;)");
  EXPECT_EQ(later, "1");
  EXPECT_EQ(gen.requests("get").size(), polls);
}

// The person stopped waiting for a video; the cloud finished it meanwhile.
// Its card offers to fetch it, and the video lands on the canvas where the
// job's prompt card is, with nothing generated again.
TEST_F(CloudJobsTest, AVideoThatStoppedWaitingIsFetchedWithItsButtonAndLandsOnTheCanvas) {
  gen.script("create", {FakeGenerateProxy::reply(R"({"status":"queued","remote_task_id":"rt-video"})")});
  // A refused poll keeps the job waiting, so it can be stopped before there is a result.
  gen.script("get", {FakeGenerateProxy::reply(R"({"error":{"message":"视频生成中"}})", 404)});
  gen.script("get_by_key", {FakeGenerateProxy::reply(R"({"status":"running","remote_task_id":"rt-video"})")});
  gen.script("artifact_received", {FakeGenerateProxy::reply(R"({"status":"succeeded"})")});
  const std::string project = call("create_blank_project", R"({"name":"云端视频"})")["project"]["id"].as_string();

  // Stops the wait at the first retry, then needs both the card and the row to offer the fetch.
  // The row's job id is returned so that the next script can follow the same job.
  const std::string stopped = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "lumenarch-cloud");
    await until("the cloud ready", () => $("[data-readiness=ready]"));
    (await until("the video switch", () => $("[data-media=video]"))).click();
    await until("the video options", () => $("[data-video-options]"));
    type($(".gen-prompt"), "雪山下的小木屋，镜头缓慢推进");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    await until("the job retrying", () => $(".gen-job [data-retry]"));
    button("停止等待", $(".gen-job")).click();
    const card = await until("the card offering the result", () => $(".cnode-prompt .job-state[data-job-status=cancelled] [data-action=retrieve]")?.closest(".cnode-prompt"));
    const row = await until("the row offering it", () => $(".gen-job[data-job-status=cancelled] [data-action=retrieve]")?.closest(".gen-job"));
    await frames();
    return {{ card: card.querySelector("[data-action=retrieve]").textContent, row: row.dataset.job }};)",
                                               fmt::arg("project", quoted(project))));
  auto v = json::parse(stopped);
  ASSERT_TRUE(v && v->is_object()) << stopped << json::to_string(call("recent_gen_sessions", "{}"));
  EXPECT_EQ((*v)["card"].as_string(), "取回结果");
  const std::string job = (*v)["row"].as_string();
  if (auto main = session->window_titled("Lumenarch")) session->screenshot(main->id, artefact("cloud-video-stopped.png"));
  // Taken before the fetch, so that any further create request shows up as a difference.
  const std::size_t creates = gen.requests("create").size();

  const fs::path clip = images::make_clip(tmp.path() / "result.mp4", "64x48", 1.0);
  // Must be in place before the fetch button is pressed: from here on the cloud reports success
  // and names the clip as the artifact. The object is closed by hand after the artifact's JSON.
  gen.script("get", {FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
                                              gen.artifact("/files/result.mp4", read_file(clip), "video/mp4") + "}")});
  // The braces around `job` leave a JavaScript template: for the id `j1` the selector holds
  // `${"j1"}`. `row` is a function so that each check finds the row afresh, even if the page has
  // redrawn it.
  const std::string fetched = page(fmt::format(R"(
    const row = () => $(`.gen-job[data-job="${{{job}}}"]`);
    $(".cnode-prompt [data-action=retrieve]").click();
    const seen = await until("the fetch under way or over", () => row()?.dataset.jobStatus !== "cancelled" && row()?.dataset.jobStatus);
    await until("the video on the canvas", () => $(".cnode-asset.role-output"));
    await until("the job done", () => row()?.dataset.jobStatus === "succeeded");
    await frames();
    return {{ seen, retrieve: !!$("[data-action=retrieve]") }};)",
                                               fmt::arg("job", quoted(job))));
  auto f = json::parse(fetched);
  ASSERT_TRUE(f && f->is_object()) << fetched;
  // The first status after `cancelled` may be a passing one or already `succeeded`, depending on
  // timing, so only failure is ruled out.
  EXPECT_NE((*f)["seen"].as_string(), "failed") << fetched;
  EXPECT_FALSE((*f)["retrieve"].as_bool()) << "nothing is left to fetch";
  if (auto main = session->window_titled("Lumenarch")) session->screenshot(main->id, artefact("cloud-video-fetched.png"));

  EXPECT_EQ(gen.requests("create").size(), creates) << "nothing is generated again";
  const json::Value snap = call("project_canvas_get", fmt::format(R"({{"projectId":{}}})", quoted(project)));
  std::vector<std::string> outputs;
  // The role is tested for being a string before it is read, as a node may have none.
  for (const auto& n : snap["nodes"].as_array())
    if (n["kind"].as_string() == "asset" && n["role"].is_string() && n["role"].as_string() == "output") outputs.push_back(n["assetId"].as_string());
  // Exactly one output: the fetch must neither lose the video nor place it twice.
  ASSERT_EQ(outputs.size(), 1u) << json::to_string(snap);
  const std::string output = outputs[0];
  const json::Value assets = call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{}]}})", quoted(output)));
  ASSERT_EQ(assets.as_array().size(), 1u);
  EXPECT_EQ(assets[0]["ext"].as_string(), "mp4");
}

TEST_F(CloudJobsTest, ASessionTheCloudEndsTurnsTheCanvasEngineOffWithoutAReload) {
  // The restore at start-up is over; the refresh after a refused request is
  // refused too.
  cloud.script_token({HttpResponse{.status = 400, .body = R"({"error_code":"refresh_token_not_found"})"}});
  // The refused create makes the program try a refresh, which takes the 400 reply queued above.
  gen.script("create", {HttpResponse{.status = 401, .body = R"({"error":{"message":"jwt expired"}})"}});
  const std::string project = call("create_blank_project", R"({"name":"登录失效"})")["project"]["id"].as_string();
  // Waits first for the job to fail and then for the engine to change state, all in the page that
  // was open from the start.
  const std::string shown = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "lumenarch-cloud");
    await until("the cloud ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雪山下的小木屋");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    await until("the job failed", () => $(".gen-job[data-job-status=failed]"));
    const off = await until("the engine signed out", () => $("[data-readiness=not_signed_in]"));
    await frames();
    return {{ readiness: off.textContent, error: $(".gen-job .error").textContent, start: button("生成", panel).disabled }};)",
                                             fmt::arg("project", quoted(project))));
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  EXPECT_EQ((*v)["readiness"].as_string(), "未登录");
  EXPECT_NE((*v)["error"].as_string().find("登录已失效，请重新登录"), std::string::npos) << (*v)["error"].as_string();
  EXPECT_TRUE((*v)["start"].as_bool()) << "no request goes out for a signed-out engine";
  EXPECT_EQ(gen.requests("create").size(), 1u) << "the refused refresh sends nothing more";
}

// Signed in before a restart: the page takes up the stored session as it
// starts, so the account is signed in and the canvas's cloud engine on
// without a visit to the settings.
class CloudRestoreTest : public CloudJobsTest {
 protected:
  // Signing in is left to the test body, so that it can first see that no token request has gone
  // out.
  void SetUp() override { start(false); }
};

TEST_F(CloudRestoreTest, AfterARestartTheStoredSessionIsSignedInAndTheCloudEngineOn) {
  EXPECT_EQ(cloud.requests_to(FakeCloud::kTokenPath).size(), 0u) << "nothing stored, nothing asked";
  // Uses up the token reply that `start` queued.
  const std::string why = sign_in_across_restart(*session, "rt-jobs-first");
  ASSERT_TRUE(why.empty()) << why;
  const std::string project = call("create_blank_project", R"({"name":"重启之后"})")["project"]["id"].as_string();
  EXPECT_EQ(page(fmt::format(R"(
    await openProject({project});
    await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "lumenarch-cloud");
    return (await until("the cloud ready", () => $("[data-readiness=ready]"), 60000)).textContent;)",
                             fmt::arg("project", quoted(project)))),
            R"("可用")");
  // Counted after the canvas engine is ready, so opening the project and choosing the cloud must
  // not have cost a second refresh.
  EXPECT_EQ(cloud.requests_to(FakeCloud::kTokenPath).size(), 1u) << "one refresh, at the start";
}

// Nobody signed in at start: the canvas's cloud engine says so until the
// person signs in on the settings page.
class CloudSignInTest : public CloudJobsTest {
 protected:
  void SetUp() override { start(false); }
};

// The sign-in is asked for in the settings, and its link is opened by a second start of the
// program, as a desktop does with a clicked link. The first window must then turn its engine on.
TEST_F(CloudSignInTest, SigningInOnTheSettingsPageTurnsTheCanvasEngineOnWithoutAReload) {
  cloud.serve_otp();
  cloud.serve_pkce({FakeCloud::token_reply(FakeCloud::access_token_with_exp(2'000'000'000, "mail"), "rt-mail", 3600,
                                           R"({"id":"user-1","email":"lin@example.com"})")});
  const std::string project = call("create_blank_project", R"({"name":"先登录"})")["project"]["id"].as_string();
  // Shows the engine off first, so that the ready state further down is a real change.
  ASSERT_EQ(page(fmt::format(R"(
    await openProject({project});
    await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "lumenarch-cloud");
    return (await until("the engine signed out", () => $("[data-readiness=not_signed_in]"))).textContent;)",
                             fmt::arg("project", quoted(project)))),
            R"("未登录")");
  ASSERT_EQ(page(R"(
    location.hash = "#/settings/cloud";
    type(await until("the form", () => $("input[name=email]")), "lin@example.com");
    $("[data-action=send-link]").click();
    await until("check your mail", () => $(".check-mail"));
    return true;)"),
            "true");
  const auto otp = cloud.requests_to(FakeCloud::kOtpPath);
  // Stops here unless there is exactly one request, since the link below is built from `otp[0]`.
  ASSERT_EQ(otp.size(), 1u);
  {
    std::vector<std::string> env = cloud.env();
    env.push_back("DISPLAY=" + session->display());
    // Shares the first program's home and display but has its own socket. The state in the link is
    // read from the recorded mail request, so it belongs to the sign-in under way. An exit code of
    // 0 shows that this start ended by itself and did not stay open as another window.
    DesktopInstance second(session->home(), session->home() / "b.sock",
                           {"lumenarch://auth/callback?code=mail-code&state=" + FakeCloud::redirect_state(otp[0])}, env);
    EXPECT_EQ(second.wait_exit(60s), 0);
  }
  // The canvas may have kept the cloud engine chosen from before, so it is selected only if it is
  // not.
  const std::string shown = page(fmt::format(R"(
    await until("signed in", () => $("[data-account=signed-in]"));
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    if ($("select[data-provider]").value !== "lumenarch-cloud") type($("select[data-provider]"), "lumenarch-cloud");
    const ready = await until("the engine ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雪山下的小木屋");
    await until("the button", () => !button("生成", panel).disabled);
    return ready.dataset.readiness;)",
                                             fmt::arg("project", quoted(project))));
  EXPECT_EQ(shown, R"("ready")");
  // Asked through the bridge directly, so that a failed request is reported with its own error
  // before the value is read.
  auto snap = session->bridge().request("cloud_auth_snapshot", "{}", 60s);
  ASSERT_TRUE(snap.ok) << snap.error;
  EXPECT_EQ(snap.value.find("logged_in")->as_bool(), true);
}

}  // namespace
}  // namespace lumenarch::testing
