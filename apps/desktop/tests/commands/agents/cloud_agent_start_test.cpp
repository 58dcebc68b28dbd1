// Starting a unified run through the command dispatcher against the fake
// cloud: the checks before anything is sent, the happy start with its
// requests, uploads, rows and events, and every failure after the create.
#include "commands/agents/cloud_agent_start.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "commands/generation/call_support.hpp"
#include "core/agent_runs/unified_inputs.hpp"
#include "core/projects/active_project.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unified_run.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeUnifiedRuns;
namespace fx = lumenarch::testing::images;

// Judges each start by three records: the requests that reached the fake cloud, the rows and
// prompt card in the library, and the events sent. Refused arguments must leave all three empty.
// After the create, a failure leaves the card behind, and also a run row once the cloud has named
// both run and conversation. Two tests look into the middle of a start with a hook on a cloud
// action, because the closing refresh replaces part of what was stored before it.
constexpr const char* kHtml =
    R"("htmlOptions":{"viewportWidth":900,"viewportHeight":700,"deviceScaleFactor":1,"captureMode":"full_page","background":"opaque"})";

// The extra text is one or more JSON members without the leading comma, and refs is a whole JSON
// array. For example, "ratio":"1:1" ends up after the HTML options as ,"ratio":"1:1"}. Doubled
// braces are how fmt writes a literal brace.
std::string start_args(const std::string& extra, const std::string& refs = "[]") {
  return fmt::format(R"({{"intentPrompt":"画海报","references":{},"projectId":"P","threadId":"T",{}{}}})", refs, kHtml,
                     extra.empty() ? "" : "," + extra);
}

// Text that doesn't parse fails the test with the text shown, and the caller goes on with a null
// value.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Each fake takes the one declared before it, so the order of the members is also the order in
// which they can be built. The library precedes the app and therefore outlives it.
class CloudAgentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.exec("UPDATE projects SET updated_at = 1, last_opened_at = 1");  // as a created project has it
    for (int i = 1; i <= 2; ++i) {
      const std::string id = "ref" + std::to_string(i);
      const auto file = lib.src(id + ".png");
      // The two scenes differ, so the uploaded images differ too and an image sent under the wrong
      // ordinal would not match its hash in the manifest.
      lumenarch::testing::write_file(file, fx::png(fx::scene(64, 48, float(i))));
      lib.add_asset(id, ", store_path", ", '" + file.string() + "'");
    }
    app.state().manage(lib.handle());
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(std::make_shared<core::projects::ActiveProject>());
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
  }
  std::string start(const std::string& args) { return commands::testing::call(app, "cloud_agent_start", args); }
  std::string two_refs() const {
    // One token is the beginning of the other, so replacing 猫 first would spoil 猫咪. The null
    // nodeId has to pass like one that is left out.
    return R"([{"assetId":"ref1","promptToken":"猫"},{"assetId":"ref2","promptToken":"猫咪","nodeId":null}])";
  }
  std::int64_t rows() { return lib.count("SELECT COUNT(*) FROM cloud_agent_runs"); }
  std::string card() {
    return lib.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes WHERE kind = 'prompt' AND id "
                      "LIKE 'agent-prompt:%'");
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    // Turns the traffic into short labels in order of arrival. An upload is named by what follows
    // "part=", five characters long, so ...&part=manifest becomes "PUT manifest"; any other
    // request is named by the action in its body.
    for (const auto& r : fake.requests())
      out.push_back(r.method == "PUT" ? "PUT " + r.target.substr(r.target.find("part=") + 5)
                                      : FakeAgentRun::action_of(r.body));
    return out;
  }

  lumenarch::testing::TestCa ca;
  lumenarch::testing::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeAgentRun agent{fake};
  FakeUnifiedRuns cloud_runs{fake, agent};
  shell::RecordingCredentialStore store;
  lumenarch::testing::TestLibrary lib;
  lumenarch::testing::TestApp app;
};

TEST_F(CloudAgentStart, ChecksComeFirstAndLeaveNothingBehind) {
  // One more than the eight allowed. Repeating a single asset is enough, because the references
  // are counted before they are looked up.
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"assetId":"ref1"})";
  nine += "]";
  const std::string placement = "新 Agent Run 必须归属于项目画板中的创作线";
  // Several cases carry two faults, and the expected text fixes which check comes first. No
  // project together with nine references must report the placement, and a bad viewport must be
  // reported before a blank rewrite source.
  struct Case {
    const char* name;
    std::string args;
    std::string expected;  // the error text, or its start for argument errors
  } cases[] = {
      {"references missing", R"({"intentPrompt":"x","projectId":"P","threadId":"T"})",
       "invalid args `references`"},
      {"scale factor 1.5",
       R"({"intentPrompt":"x","references":[],"htmlOptions":{"viewportWidth":900,"viewportHeight":700,"deviceScaleFactor":1.5,"captureMode":"full_page","background":"opaque"}})",
       "invalid args `htmlOptions`"},
      {"rewrite with another key", R"({"intentPrompt":"x","references":[],"textRewrite":{"source":"s","x":1}})",
       "invalid args `textRewrite`"},
      {"capsule without a key", R"({"intentPrompt":"x","references":[],"preferenceCapsule":{"schemaVersion":1}})",
       "invalid args `preferenceCapsule`"},
      {"old skill and wrong runtime", start_args(R"("skillId":"legacy_kernel","agentRuntime":"local")"),
       "旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理"},
      {"empty skill", start_args(R"("skillId":"")"), "旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理"},
      {"runtime in capitals", start_args(R"("agentRuntime":"QVM")"), "新 Agent 任务必须使用 QVM runtime"},
      {"no project and nine references", R"({"intentPrompt":"x","threadId":"T","references":)" + nine + "}", placement},
      {"no thread", R"({"intentPrompt":"x","projectId":"P","references":[]})", placement},
      {"nine references", start_args("", nine), "Agent 最多处理 8 张参考图"},
      {"no HTML options", R"({"intentPrompt":"x","projectId":"P","threadId":"T","references":[]})",
       "统一 Agent HTML 输出参数缺失"},
      {"bad HTML before bad rewrite",
       R"({"intentPrompt":"x","references":[],"projectId":"P","threadId":"T","textRewrite":{"source":" "},"htmlOptions":{"viewportWidth":1,"viewportHeight":700,"deviceScaleFactor":1,"captureMode":"full_page","background":"opaque"}})",
       "HTML 排版视口或背景参数无效"},
      {"rewrite with a reference", start_args(R"("textRewrite":{"source":"原文"})", R"([{"assetId":"ref1"}])"),
       "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"},
      {"unknown project", R"({"intentPrompt":"x","references":[],"projectId":"","threadId":"T",)" + std::string(kHtml) + "}",
       "当前项目不存在"},
      {"ratio outside the list", start_args(R"("ratio":"21:9")"), "Agent 画面比例无效"},
      {"blank intent", R"({"intentPrompt":"  ","references":[],"projectId":"P","threadId":"T",)" + std::string(kHtml) + "}",
       "Agent 意图须为 1–4000 个字符"},
      {"asset not in the library", start_args("", R"([{"assetId":"nope"}])"), "参考图不在素材库中，请先入库再启动 Agent"},
  };
  for (const Case& c : cases) {
    const std::string answer = start(c.args);
    // The closing quote is left off on purpose: argument errors go on with details after the name,
    // so only the start of the text is compared.
    EXPECT_TRUE(answer.starts_with("\"err\":\"" + c.expected)) << c.name << ": " << answer;
  }
  // The asset row stays while its file goes. The table above never uses ref2, and ref1 is intact,
  // so the error has to name the second reference.
  std::filesystem::remove(lib.src("ref2.png"));
  EXPECT_EQ(start(start_args("", R"([{"assetId":"ref1"},{"assetId":"ref2"}])")),
            R"("err":"参考图 ref2 的本地文件不存在")");
  // None of the refused starts above was cleaned up after, so these checks cover them all
  // together.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind = 'prompt'"), 0);
  EXPECT_TRUE(app.events_snapshot().empty());
}

TEST_F(CloudAgentStart, AHappyStart) {
  // Swaps the opening member of the arguments for an intent with blanks and tokens. The length is
  // taken from the same literal that start_args writes first, so both must change together.
  const std::string answer = start(start_args(R"("ratio":" 16:9 ","imageProvider":"codex")", two_refs()).replace(
      0, std::string(R"({"intentPrompt":"画海报")").size(), R"({"intentPrompt":" 画@猫咪和@猫 ")"));
  ASSERT_TRUE(answer.starts_with(R"("ok":)")) << answer;
  // The manifest goes up before the images, the run is enqueued only after every upload, and one
  // get refreshes it at the end.
  EXPECT_EQ(actions(), (std::vector<std::string>{"create", "PUT manifest", "PUT 1", "PUT 2", "enqueue", "get"}));

  const auto creates = agent.requests("create");
  ASSERT_EQ(creates.size(), 1u);
  json::Value body = parse(creates[0].body);
  // The launch id is made anew for each start, so it is read back from the row and then used to
  // check the idempotency key.
  const std::string launch = lib.scalar("SELECT creative_launch_id FROM cloud_agent_runs");
  EXPECT_EQ(launch.size(), 26u);
  EXPECT_EQ(body["idempotencyKey"].as_string(), "desktop-unified-agent-" + launch);
  const auto runs = cloud_runs.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].manifest);
  const std::string manifest = *runs[0].manifest;
  // The create is sent before the upload but already carries the hash, so the manifest's bytes
  // must be final before the first request.
  EXPECT_EQ(body["inputManifestHash"].as_string(), FakeAgentRun::sha256_hex(manifest));
  // These two change with every start; without them the rest of the body can be compared as one
  // exact text.
  body.as_object().erase("idempotencyKey");
  body.as_object().erase("inputManifestHash");
  // The trimmed goal shows the tokens replaced by position: 猫咪 belongs to the second reference and
  // becomes 图2, 猫 to the first and becomes 图1. The body says "cloud" as image provider although
  // the arguments asked for "codex".
  EXPECT_EQ(json::to_string(body),
            R"({"action":"create","agentRuntime":"qvm","goal":"画@图2和@图1","imageProvider":"cloud","inputCount":2,)"
            R"("ratio":"16:9","skillId":"lumenarch-unified-agent"})");

  // The manifest names the JPEGs that were uploaded.
  const json::Value m = parse(manifest);
  EXPECT_EQ(m["goal"].as_string(), "画@图2和@图1");
  EXPECT_EQ(m["ratio"].as_string(), "16:9");
  // Compared as a whole, so a full-page capture may carry nothing besides its mode.
  EXPECT_EQ(json::to_string(m["htmlOutput"]["capture"]), R"({"mode":"full_page"})");
  ASSERT_EQ(m["references"].as_array().size(), 2u);
  // Ordinals and tokens count from 1, the array from 0.
  for (std::size_t k = 1; k <= 2; ++k) {
    const json::Value& entry = m["references"][k - 1];
    const std::string& jpeg = runs[0].images.at(k);
    // FF D8 opens a JPEG. The library files are PNGs, so the images were converted, and the hash
    // and size below must be those of the converted bytes.
    EXPECT_TRUE(jpeg.starts_with("\xFF\xD8")) << k;
    EXPECT_EQ(entry["sha256"].as_string(), FakeAgentRun::sha256_hex(jpeg)) << k;
    EXPECT_EQ(entry["bytes"].as_unsigned(), jpeg.size()) << k;
    EXPECT_EQ(entry["token"].as_string(), "@图" + std::to_string(k)) << k;
  }
  // The upload address has to be enough by itself; the session's authorization header must not
  // travel with it.
  for (const auto& put : agent.uploads()) {
    EXPECT_EQ(put.header("x-upsert"), "true");
    EXPECT_FALSE(put.header("authorization"));
  }

  // Only the launch id, the snapshot and the times are left open. The intent that comes back is
  // the rewritten goal, not the text as typed.
  const std::regex record(
      R"re("ok":\{"runId":"run-1","conversationId":"conv-run-1","skillId":"lumenarch-unified-agent","status":"queued",)re"
      R"re("intentPrompt":"画@图2和@图1","referenceAssetIds":\["ref1","ref2"\],"projectId":"P","threadId":"T",)re"
      R"re("creativeLaunchId":"[0-9A-Z]{26}","snapshot":\{.*\},"feedbackAction":null,"finalAssetId":null,)re"
      R"re("createdAt":[0-9]+,"updatedAt":[0-9]+\})re");
  EXPECT_TRUE(std::regex_match(answer, record)) << answer;
  EXPECT_EQ(lib.scalar("SELECT json_extract(snapshot_json, '$._lumenarchProjectAgentLaunchV1.input.launchId') FROM "
                       "cloud_agent_runs"),
            launch);
  EXPECT_EQ(lib.scalar("SELECT json_extract(snapshot_json, '$._lumenarchProjectAgentLaunchV1.input.prompt') FROM "
                       "cloud_agent_runs"),
            "画@图2和@图1");
  EXPECT_EQ(card(), "queued");
  const std::string changed = R"(creative://changed {"projectId":"P","runId":"run-1","status":")";
  // One event for the uploading registration, one for the queued one and one for the refresh,
  // which speaks up even though the status is unchanged.
  EXPECT_EQ(app.events_snapshot(), (std::vector<std::string>{changed + R"(uploading","threadId":"T"})",
                                                              changed + R"(queued","threadId":"T"})",
                                                              changed + R"(queued","threadId":"T"})"}));
}

TEST_F(CloudAgentStart, TheQueuedRegistration) {
  // Caught between the two registrations: the enqueue sees the "uploading" row.
  std::string uploading;
  // The hook runs while the start waits for its enqueue answer, so it reads the row of the first
  // registration. json_type gives the word "null" for a JSON null but SQL NULL for a missing key,
  // which would blank the whole joined text; "uploading null" thus shows that the key is there.
  agent.before("enqueue", [&](const lumenarch::testing::HttpRequest&) {
    uploading = lib.scalar("SELECT status || ' ' || json_type(snapshot_json, '$.run.budget_credits') FROM "
                           "cloud_agent_runs");
  });
  cloud_runs.fault("budgetCredits", "null");
  // With the refresh failing, the snapshot of the second registration stays in the table and can
  // be checked below. The start must still succeed, as the run is already queued.
  cloud_runs.fail("get", FakeAgentRun::reply("{}", 500));
  const std::string answer = start(start_args(""));
  ASSERT_TRUE(answer.starts_with(R"("ok":)")) << answer;
  EXPECT_EQ(uploading, "uploading null");
  EXPECT_NE(answer.find(R"("status":"queued")"), std::string::npos) << answer;
  const json::Value snapshot = parse(lib.scalar("SELECT snapshot_json FROM cloud_agent_runs"));
  EXPECT_TRUE(snapshot["run"]["budget_credits"].is_null());
  EXPECT_TRUE(snapshot["run"]["visual_profile_id"].is_null());
  EXPECT_EQ(snapshot["run"]["skill_version"].as_string(), "0.1.0");
  EXPECT_EQ(snapshot["run"]["status"].as_string(), "queued");
  EXPECT_EQ(app.events_snapshot().size(), 2u);  // the failed refresh tells nothing
}

TEST_F(CloudAgentStart, FailuresAfterTheCreate) {
  // The expected values follow one rule. Without a run id or conversation id there is no row and
  // no cancel, and the card stays at creating. Once both are known, any later failure cancels the
  // run, and row and card end with the same status.
  struct Case {
    const char* name;
    std::function<void(FakeUnifiedRuns&)> arrange;
    std::string expected;  // the answer
    std::string row;       // the stored status, "" for no row
    std::size_t cancels;
    std::size_t image_puts;
    std::string card;
  } cases[] = {
      {"no run id", [](auto& f) { f.fault("runId", std::nullopt); }, R"("err":"cloud: 创建统一 Agent Run 未返回 runId")",
       "", 0, 0, "creating"},
      {"no conversation id", [](auto& f) { f.fault("conversationId", "7"); },
       R"("err":"cloud: 创建统一 Agent Run 未返回 conversationId")", "", 0, 0, "creating"},
      {"runtime in capitals", [](auto& f) { f.fault("agentRuntime", R"("QVM")"); },
       R"("err":"cloud: 统一 Agent Run 未锁定为 QVM runtime")", "cancelled", 1, 0, "cancelled"},
      {"runtime missing, cancel requested",
       [](auto& f) {
         // The cancel is answered with cancel_requested, and the row must take that status over
         // instead of assuming the run is already cancelled.
         f.fault("agentRuntime", std::nullopt);
         f.cancel_status("cancel_requested");
       },
       R"("err":"cloud: 统一 Agent Run 未锁定为 QVM runtime")", "cancel_requested", 1, 0, "cancel_requested"},
      {"http upload address",
       [this](auto& f) { f.fault("uploadUrl", "\"" + agent.http_url("/unified-upload?run=run-1&part=manifest") + "\""); },
       R"("err":"cloud: 统一 Agent 输入上传地址不安全")", "cancelled", 1, 0, "cancelled"},
      {"no upload list", [](auto& f) { f.fault("inputUploads", std::nullopt); },
       R"("err":"cloud: 创建统一 Agent Run 未返回参考图上传清单")", "cancelled", 1, 0, "cancelled"},
      {"short upload list",
       [](auto& f) { f.fault("inputUploads", R"([{"ordinal":1,"uploadUrl":")" + f.input_url("run-1", 1) + "\"}]"); },
       R"("err":"cloud: 统一 Agent 参考图上传清单数量不一致")", "cancelled", 1, 0, "cancelled"},
      {"no entry for ordinal 2",
       [](auto& f) {
         // Two entries for two references pass the count check, so the gap shows only when ordinal
         // 2 is looked up. By then image 1 has been sent, hence one image upload; the address "x"
         // is never reached.
         f.fault("inputUploads", R"([{"ordinal":3,"uploadUrl":"x"},{"ordinal":1,"uploadUrl":")" +
                                     f.input_url("run-1", 1) + "\"}]");
       },
       R"("err":"cloud: 第 2 张统一 Agent 参考图缺少上传地址")", "cancelled", 1, 1, "cancelled"},
      {"unordered upload list",
       [](auto& f) {
         // The same two addresses in reverse order must work, since uploads are matched by ordinal
         // and not by position.
         f.fault("inputUploads", R"([{"ordinal":2,"uploadUrl":")" + f.input_url("run-1", 2) +
                                     R"("},{"ordinal":1,"uploadUrl":")" + f.input_url("run-1", 1) + "\"}]");
       },
       R"("ok":)", "queued", 0, 2, "queued"},
      {"enqueue 500", [](auto& f) { f.fail("enqueue", FakeAgentRun::reply("<html>", 500)); },
       R"("err":"cloud: 统一 Agent Run 入队失败（HTTP 500）")", "cancelled", 1, 2, "cancelled"},
      {"enqueue 500, cancel fails",
       [](auto& f) {
         // When the cancel fails as well, the row is left at cancel_requested, and the answer
         // still gives the enqueue error, not that of the cancel.
         f.fail("enqueue", FakeAgentRun::reply("<html>", 500));
         f.fail("cancel", FakeAgentRun::reply("<html>", 502));
       },
       R"("err":"cloud: 统一 Agent Run 入队失败（HTTP 500）")", "cancel_requested", 1, 2, "cancel_requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These replace the fixture's own cloud, app and library for the case, so counts start at zero
    // and no fault carries over. Only the CA, the credential store and the image files are shared.
    FakeCloud case_fake{ca};
    FakeAgentRun case_agent{case_fake};
    FakeUnifiedRuns case_runs{case_fake, case_agent};
    lumenarch::testing::TestApp case_app;
    lumenarch::testing::TestLibrary case_lib;
    // A fresh cloud and library per case; the images are those of the fixture.
    case_lib.add_project_with_thread("P", "T");
    case_lib.exec("UPDATE projects SET updated_at = 1, last_opened_at = 1");
    for (const char* id : {"ref1", "ref2"})
      case_lib.add_asset(id, ", store_path", ", '" + lib.src(std::string(id) + ".png").string() + "'");
    case_app.state().manage(case_lib.handle());
    ASSERT_NO_FATAL_FAILURE(
        lumenarch::testing::sign_in(case_app, {case_fake.base_url(), FakeCloud::kPublishableKey}, store));
    c.arrange(case_runs);
    const std::string answer =
        commands::testing::call(case_app, "cloud_agent_start", start_args("", R"([{"assetId":"ref1"},{"assetId":"ref2"}])"));
    EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
    EXPECT_EQ(case_lib.count("SELECT COUNT(*) FROM cloud_agent_runs"), c.row.empty() ? 0 : 1);
    if (!c.row.empty()) { EXPECT_EQ(case_lib.scalar("SELECT status FROM cloud_agent_runs"), c.row); }
    EXPECT_EQ(case_agent.requests("cancel").size(), c.cancels);
    std::size_t image_puts = 0;
    // Adds one for each upload that is not the manifest; the comparison counts as 0 or 1.
    for (const auto& put : case_agent.uploads()) image_puts += put.target.find("part=manifest") == std::string::npos;
    EXPECT_EQ(image_puts, c.image_puts);
    EXPECT_EQ(case_lib.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes WHERE kind = 'prompt'"),
              c.card);
    // Where no run was stored, no change may be announced either, although the card remains on the
    // canvas.
    if (c.row.empty()) { EXPECT_TRUE(case_app.events_snapshot().empty()); }
  }
}

// Unlike a create that answers without its ids, a refused create marks the card as failed and
// announces it. The event has no run id, as there is no run, and for the same reason no cancel
// follows.
TEST_F(CloudAgentStart, AFailedCreateFailsThePromptCard) {
  cloud_runs.fail("create", FakeAgentRun::reply("oops", 500));
  EXPECT_EQ(start(start_args("")), R"("err":"cloud: 创建 QVM 统一 Agent Run 失败（HTTP 500）")");
  EXPECT_EQ(card(), "failed");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(app.events_snapshot(), std::vector<std::string>{R"(creative://changed {"status":"failed","threadId":"T"})"});
  EXPECT_EQ(actions(), std::vector<std::string>{"create"});
}

TEST_F(CloudAgentStart, TwoIdenticalStartsAreTwoRuns) {
  const std::string args = start_args("", R"([{"assetId":"ref1"}])");
  ASSERT_TRUE(start(args).starts_with(R"("ok":)"));
  ASSERT_TRUE(start(args).starts_with(R"("ok":)"));
  const auto runs = cloud_runs.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The arguments are equal, but each start has its own launch id and so its own key; the cloud
  // cannot take the second for a repeat of the first. The artifact ids differ as well, even for
  // the same asset.
  EXPECT_NE(runs[0].idempotency_key, runs[1].idempotency_key);
  EXPECT_NE(parse(*runs[0].manifest)["references"][0]["artifactId"].as_string(),
            parse(*runs[1].manifest)["references"][0]["artifactId"].as_string());
  EXPECT_EQ(rows(), 2);
}

TEST_F(CloudAgentStart, ManifestSizeLimit) {
  // A rewrite source of escaped control characters fills the manifest byte by byte.
  core::agent_runs::UnifiedInputManifest frame{.goal = "画海报", .text_rewrite = records::AgentTextRewrite{""},
                                               .html_output = {900, 700, 1, "full_page", {}, {}, "opaque"}};
  // The size of everything around the rewrite source. The frame has to match what the start builds
  // from start_args, or the totals below would be off.
  const std::size_t empty = core::agent_runs::write_unified_manifest(frame)->size();
  auto source_for = [&](std::size_t total) {
    // With 20 bytes to fill, this gives three control characters, 18 bytes, and two "x". Escapes
    // keep the source short: 65536 bytes need fewer than 11000 characters, while plain text would
    // break the 16000-character limit first.
    const std::size_t fill = total - empty;  // six bytes per \u0001, one per "x"
    return std::string(fill / 6, '\x01') + std::string(fill % 6, 'x');
  };
  auto args_for = [&](std::size_t total) {
    // Written through the JSON writer, so that the control characters reach the command as valid
    // escapes.
    return start_args(R"("textRewrite":{"source":)" + json::to_string(json::Value(source_for(total))) + "}");
  };
  // One byte over the limit is refused before a request is sent or a card drawn.
  EXPECT_EQ(start(args_for(65537)), R"("err":"统一 Agent 输入清单过大")");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind = 'prompt'"), 0);

  const std::string answer = start(args_for(65536));
  ASSERT_TRUE(answer.starts_with(R"("ok":)")) << answer;
  ASSERT_TRUE(cloud_runs.runs().at(0).manifest);
  // Confirms that the computed size was met exactly, so the two starts really stand on either side
  // of the limit.
  EXPECT_EQ(cloud_runs.runs()[0].manifest->size(), 65536u);
}

TEST_F(CloudAgentStart, AConfirmedProfileTravelsWithTheRun) {
  // Two profiles that differ in status: p1 is confirmed at version 3, p2 is a draft and must be
  // refused before anything is sent.
  lib.exec("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
           "source_scope_hash, source_payload, content_themes, created_at) VALUES "
           "('p1', 'f1', 'n', 3, 'confirmed', 's', 'h', '[]', '[]', 1), "
           "('p2', 'f2', 'n', 1, 'draft', 's', 'h', '[]', '[]', 1)");
  EXPECT_EQ(start(start_args(R"("visualProfileId":"p2")")), R"("err":"只有已确认的视觉设定可以用于生成")");
  EXPECT_TRUE(fake.requests().empty());

  std::string queued;  // the second registration, before the refresh replaces its snapshot
  // Read just before the refresh is answered. If either value were missing, the joined text would
  // be NULL and not "p1 3".
  agent.before("get", [&](const lumenarch::testing::HttpRequest&) {
    queued = lib.scalar("SELECT json_extract(snapshot_json, '$.run.visual_profile_id') || ' ' || "
                        "json_extract(snapshot_json, '$.run.visual_profile_version') FROM cloud_agent_runs");
  });
  ASSERT_TRUE(start(start_args(R"("visualProfileId":"p1")")).starts_with(R"("ok":)"));
  const json::Value body = parse(agent.requests("create").at(0).body);
  const json::Value manifest = parse(*cloud_runs.runs().at(0).manifest);
  // The create body and the manifest must name the same hash, so it is taken from one and expected
  // in the other.
  const std::string hash = manifest["visualProfileCapsule"]["hash"].as_string();
  EXPECT_EQ(json::to_string(body["visualProfile"]), R"({"hash":")" + hash + R"(","profileId":"p1","version":3})");
  // No ratio was given, so the key must be absent and not null.
  EXPECT_FALSE(body.find("ratio"));
  EXPECT_EQ(queued, "p1 3");
  // Read after the refresh, so the launch marker has kept the profile. It spells the key
  // profile_id, while the create body uses profileId.
  EXPECT_EQ(lib.scalar("SELECT json_extract(snapshot_json, '$._lumenarchProjectAgentLaunchV1.input.visualProfile."
                       "profile_id') FROM cloud_agent_runs"),
            "p1");
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
