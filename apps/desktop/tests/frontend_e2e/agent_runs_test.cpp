// A cloud agent run end to end: the real program signed in to the loopback
// cloud, a picture of the library handed to the agent from the inspector,
// the run started from the form, its question answered in the run panel,
// its image previewed, accepted and ingested onto the project's canvas.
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
#include "support/frontend_page.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unified_run.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// Serialises the text as a JSON value, so the result brings its own quotes and escapes. Call
// arguments and page scripts therefore splice it in bare, as in {"projectId":{}}; quotes written
// around it would double up. The same text also serves as a JavaScript string literal.
std::string quoted(const std::string& s) { return json::to_string(json::Value(s)); }

// What the agent screen's steps add to the shared helpers.
constexpr std::string_view kHelpers = R"(
const painted = frames;
)";

// A bare key and value without braces or a trailing comma: the format strings that splice it into
// a run's extra fields supply the comma after it.
constexpr const char* kConversation = R"("conversationId":"conv-run-1")";

class AgentRunTest : public ::testing::Test {
 protected:
  // The skip returns from here with the session still null, and the test body does not run. The
  // fakes get their replies before the program is started, so these are in place by its first
  // request.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
    agent.accept_decisions();
    // The expiry is in seconds since 1970 and falls in 2033, so the token does not run out during
    // a run. The refresh token handed out here differs from the one the session is first stored
    // with below.
    cloud.script_token({FakeCloud::token_reply(FakeCloud::access_token_with_exp(2'000'000'000, "agent"), "rt-agent-next", 3600,
                                               R"({"id":"user-1","email":"lin@example.com","user_metadata":{"nickname":"小林"}})")});
    DesktopSessionOptions o;
    o.screen_width = 1400;
    o.screen_height = 960;
    o.env = cloud.env();
    o.env.push_back("LUMENARCH_CODEX_BINARY=");
    session = std::make_unique<DesktopSession>(o);
    ASSERT_TRUE(session->ready()) << session->why();
    // Signed in as after an earlier start.
    const std::string why = sign_in_across_restart(*session, "rt-agent-first");
    // The helper gives back an empty text on success and the reason otherwise, which is why
    // emptiness is the pass condition.
    ASSERT_TRUE(why.empty()) << "the stored session was not taken up: " << why;
  }
  // This runs after a skipped or failed set-up too, so the session may be null and is checked
  // before its state is kept.
  void TearDown() override {
    if (session && HasFailure()) keep_failure(*session);
  }
  std::string page(std::string_view body) { return run_page(*session, "main", kHelpers, body, 240s); }
  json::Value call(std::string_view cmd, const std::string& args = "{}") { return bridge_call(*session, cmd, args); }
  // Gives false when the window is not found or the capture fails, instead of asserting itself;
  // callers use EXPECT, so a lost picture marks the test failed but lets the remaining steps run.
  bool shoot(const std::string& name) {
    auto main = session->window_titled("Lumenarch");
    return main && session->screenshot(main->id, artefact(name));
  }

  // The order of these members matters: each fake takes a reference to those above it, so they
  // must be built in this order. Destruction goes the other way, so the session ends first, while
  // the cloud it talks to still stands.
  TestCa ca;
  FakeCloud cloud{ca};
  FakeAgentRun agent{cloud};
  FakeUnifiedRuns cloud_runs{cloud, agent};
  std::unique_ptr<DesktopSession> session;
};

TEST_F(AgentRunTest, AQuestionAnsweredInThePanelLeadsToAnImageOnTheProjectCanvas) {
  const fs::path pic = session->home() / "咖啡杯.png";
  write_file(pic, fx::png(fx::photo(320, 240, 5)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", quoted(pic.string())));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string ref = imported[0]["id"].as_string();
  const std::string project = call("create_blank_project", R"({"name":"秋季新品"})")["project"]["id"].as_string();
  // The thread is made before the form opens, which waits for it among its options. Its fixed id
  // is what the form selects and what the canvas node is checked against at the end.
  call("project_thread_create", fmt::format(R"({{"value":{{"id":"agent-t","projectId":{},"title":"海报","origin":"direct"}}}})", quoted(project)));

  // 300 by 400 matches the 3:4 ratio picked in the form, and the width comes back as the 300 read
  // from the shown image after the answer.
  const std::string poster = fx::png(fx::scene(300, 400, 2.0f));
  const std::vector<FakeAgentRun::Artifact> images = {{.id = "art-1", .bytes = poster, .role = "final_result"}};
  const std::string events =
      R"("events":[{"seq":1,"type":"run.started","step":"plan","display_payload":{"summary":"读取需求和参考图"}},)"
      R"({"seq":2,"type":"clarification.requested","step":"ask","display_payload":{"summary":"需要确认主色调"}}])";
  // Repeats the first two events with the same seq and adds the third: a later state carries the
  // whole list, not just what is new.
  const std::string done_events =
      R"("events":[{"seq":1,"type":"run.started","step":"plan","display_payload":{"summary":"读取需求和参考图"}},)"
      R"({"seq":2,"type":"clarification.requested","step":"ask","display_payload":{"summary":"需要确认主色调"}},)"
      R"({"seq":3,"type":"render.done","step":"render","progress":100,"display_payload":{"summary":"海报已生成"}}])";
  // The run opens waiting for an answer to q1; each named action then leads to the state beside
  // it. Answering brings success with the poster, and feedback keeps that state and adds the
  // accept verdict. Artifacts and events are written out again for each.
  agent.run_script(
      "run-1",
      {.status = "awaiting_clarification",
       .extra = fmt::format(R"({},{},"clarifications":[{{"id":"q1","status":"pending","contextHash":"h-q1",)"
                            R"("question":{{"question":"海报的主色调用什么？","recommendedAnswer":"暖橙色"}}}}])",
                            kConversation, events)},
      {{"answer_clarification", {.status = "succeeded", .artifacts = images, .extra = fmt::format("{},{}", kConversation, done_events)}},
       {"result_feedback",
        {.status = "succeeded", .feedback = "accept", .artifacts = images, .extra = fmt::format("{},{}", kConversation, done_events)}}});

  // From the library's inspector to the form, with the picture as reference.
  ASSERT_EQ(page(fmt::format(R"JS(
    location.hash = "#/library";
    const tile = () => $(`.tile[data-id="{}"]`);
    await until("the thumbnail", () => tile()?.querySelector("img")?.naturalWidth > 0);
    (await until("the inspector's hand-off", () => {{
      const t = tile();
      if (t && !t.classList.contains("selected")) t.dispatchEvent(new MouseEvent("mousedown", {{ bubbles: true, button: 0 }}));
      return $(".inspector [data-action=agent-from-selection]");
    }})).click();
    await until("the form", () => $("[data-start-form] [data-ref] img"));
    setValue($("[data-field=intent]"), "为秋季新品咖啡做一张竖版海报，沿用 ");
    $("[data-ref] .ag-link").click();
    await until("the project", () => [...($("[data-field=project]")?.options ?? [])].some((o) => o.value === {}));
    setValue($("[data-field=project]"), {});
    await until("the thread", () => [...$("[data-field=thread]").options].some((o) => o.value === "agent-t"));
    setValue($("[data-field=thread]"), "agent-t");
    setValue($("[data-field=ratio]"), "3:4");
    await until("the start button", () => $("[data-action=start]:not(:disabled)"));
    await painted();
    return $("[data-field=intent]").value;)JS",
                             ref, quoted(project), quoted(project))),
            R"("为秋季新品咖啡做一张竖版海报，沿用 @咖啡杯 ")");
  EXPECT_TRUE(shoot("agent-start-form.png"));
  // The two timeline entries are the two scripted events. The answer field is expected to hold the
  // question's recommendedAnswer before anything is typed. The script's return value arrives as
  // JSON text, hence the comparison with a literal array.
  ASSERT_EQ(page(R"JS(
    $("[data-action=start]").click();
    await until("the question", () => $("[data-run-panel][data-status=awaiting_clarification] [data-clarification=q1]"));
    await until("the timeline", () => $$("[data-timeline] li").length === 2);
    await painted();
    return [$("[data-clarification=q1] .ag-question").textContent, $("[data-field=answer]").value];)JS"),
            R"(["海报的主色调用什么？","暖橙色"])");
  EXPECT_TRUE(shoot("agent-run-clarification.png"));

  // The start carried the form's choices; the mention became the reference's token.
  const auto created = agent.bodies("create");
  // Exactly one create request, asserted because the next lines index the first body.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find(R"("ratio":"3:4")"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("@图1"), std::string::npos) << created[0];

  // Each click waits for its control: the verdict comes before the ingest, whose button must first
  // be enabled. In the result, "1" is quoted because dataset values are strings, while 300 is a
  // number.
  ASSERT_EQ(page(R"JS(
    setValue($("[data-field=answer]"), "  暖橙色配深蓝  ");
    $("[data-action=answer]").click();
    await until("the result", () => $("[data-run-panel][data-status=succeeded] [data-artifact=art-1] img")?.naturalWidth > 0);
    (await until("the verdict", () => $("[data-action=accept]"))).click();
    (await until("the ingest", () => $("[data-action=ingest]:not(:disabled)"))).click();
    await until("the ingested note", () => $("[data-ingested]"));
    await painted();
    return [$("[data-ingested]").dataset.ingested, $("[data-run-panel]").dataset.status, $("[data-artifact=art-1] img").naturalWidth];)JS"),
            R"(["1","succeeded",300])");
  EXPECT_TRUE(shoot("agent-run-ingested.png"));
  // The same panel in the dark theme, as the appearance setting applies it.
  ASSERT_EQ(page(R"JS(document.documentElement.dataset.theme = "dark"; await painted(); await painted(); return true;)JS"), "true");
  EXPECT_TRUE(shoot("agent-run-ingested-dark.png"));

  const auto answers = agent.bodies("answer_clarification");
  ASSERT_EQ(answers.size(), 1u);
  // The answer was typed with two spaces on either side; the request must carry it without them.
  EXPECT_EQ(FakeAgentRun::member(answers[0], "answer"), "暖橙色配深蓝");
  // The hash is the one scripted with q1, so the answer is tied to the question that was shown.
  EXPECT_EQ(FakeAgentRun::member(answers[0], "contextHash"), "h-q1");
  // Unlike the indexing above, at() throws on an empty list, so a missing feedback request fails
  // the test without a size check.
  EXPECT_EQ(FakeAgentRun::member(agent.bodies("result_feedback").at(0), "feedbackAction"), "accept");

  // The image is a library asset of the project, placed on the run's thread.
  const json::Value runs = call("cloud_agent_list");
  ASSERT_EQ(runs.as_array().size(), 1u);
  ASSERT_TRUE(runs[0]["finalAssetId"].is_string()) << json::to_string(runs[0]);
  const std::string asset = runs[0]["finalAssetId"].as_string();
  const json::Value canvas = call("project_canvas_get", fmt::format(R"({{"projectId":{}}})", quoted(project)));
  // The thread is checked only for nodes that hold the asset, so without this flag a canvas
  // lacking the image would pass unnoticed.
  bool placed = false;
  for (const auto& n : canvas["nodes"].as_array())
    if (n["assetId"].is_string() && n["assetId"].as_string() == asset) {
      placed = true;
      EXPECT_EQ(n["threadId"].as_string(), "agent-t");
    }
  EXPECT_TRUE(placed) << json::to_string(canvas["nodes"]);
  // Asks for the project's own assets, a separate check from the canvas: a node could refer to the
  // image without the project listing it.
  const json::Value members = call("list_assets", fmt::format(R"({{"projectId":{},"limit":50}})", quoted(project)));
  bool member = false;
  for (const auto& a : members.as_array()) member = member || a["id"].as_string() == asset;
  EXPECT_TRUE(member);
  EXPECT_EQ(agent.received("art-1"), 1u);
}

}  // namespace
}  // namespace lumenarch::testing
