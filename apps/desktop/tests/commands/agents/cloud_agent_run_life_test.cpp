// One run's whole life on one fake cloud, command after command: started
// with a reference, its plan approved, a question answered, its local image
// made here, finished, accepted, its images imported with the checkpoint,
// and the listing that shows it so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codex/fake_codex.hpp"
#include "commands/generation/call_support.hpp"
#include "core/projects/active_project.hpp"
#include "core/settings/settings.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unified_run.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeUnifiedRuns;

constexpr const char* kConversation = R"("conversationId":"conv-run-1")";

// Member order matters: the environment variable and the cloud need the CA, and the run fakes need
// the cloud. The app comes after the library and the fakes, so it is destroyed before them.
class RunLife : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.exec("UPDATE projects SET updated_at = 1, last_opened_at = 1");
    const auto file = lib.src("ref1.png");
    lumenarch::testing::write_file(file, fx::png(fx::scene(64, 48, 1.0f)));
    // The extra column and its value go in as pieces of SQL text, each with its own leading comma,
    // so the path must bring its own single quotes.
    lib.add_asset("ref1", ", store_path", ", '" + file.string() + "'");
    app.state().manage(lib.handle());
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(std::make_shared<core::projects::ActiveProject>());
    app.state().manage(std::make_shared<core::settings::SettingsState>(lib.src("settings.json"),
                                                                       core::settings::AppSettings{}, nullptr));
    // A fatal failure inside a helper only leaves the helper. The macro makes SetUp return as
    // well, and the test body is then skipped instead of running signed out.
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
    lumenarch::testing::write_file(codex.state.path() / "pic.png", picture);
    // The shell line copies the prepared picture to where generated images are looked for, so the
    // tool's output is byte for byte the picture that the upload is compared with.
    codex.scenario("each",
                   "agent 好了; mkdir -p \"$CODEX_HOME/generated_images\"; "
                   "cp \"$FAKE_CODEX_STATE/pic.png\" \"$CODEX_HOME/generated_images/out.png\"");
    agent.accept_decisions();
  }
  // The record of an "ok" answer.
  json::Value record(const std::string& answer) {
    // The answer is a bare key and value, not a whole JSON object, so everything after the first
    // colon is parsed: "ok":[] gives []. A wrong answer is reported but still parsed, and text
    // that doesn't parse becomes a null value, so callers check the kind before they index.
    EXPECT_TRUE(answer.starts_with(R"("ok":)")) << answer.substr(0, 300);
    auto v = json::parse(answer.substr(answer.find(':') + 1));
    return v ? *v : json::Value();
  }
  std::string status_after(const std::string& cmd, const std::string& args) {
    json::Value r = record(commands::testing::call(app, cmd, args));
    // Anything but an object becomes an empty status, so a failed command shows up as a plain
    // mismatch in the caller's comparison.
    return r.is_object() ? r["status"].as_string() : "";
  }

  lumenarch::testing::TestCa ca;
  lumenarch::testing::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeAgentRun agent{fake};
  FakeUnifiedRuns cloud_runs{fake, agent};
  codex::testing::FakeCodex codex;
  shell::RecordingCredentialStore store;
  lumenarch::testing::TestLibrary lib;
  lumenarch::testing::TestApp app;
  const std::string picture = fx::png(fx::flat(12, 10, 250, 20, 20));
};

TEST_F(RunLife, FromStartToTheIngestedListing) {
  // Differs from the final picture in size and colour, so the two artifacts have different hashes
  // and a mix-up would show in the fingerprint.
  const std::string stage = fx::png(fx::flat(8, 8, 10, 200, 10));
  // The order counts: the import answers in this order, which makes index 1 the final result, and
  // the fingerprint lists a1 before a2.
  const std::vector<FakeAgentRun::Artifact> images = {{.id = "a1", .bytes = stage, .role = "stage_result"},
                                                      {.id = "a2", .bytes = picture, .role = "final_result"}};
  // The first state is what the start already reports. Each later pair names the action that the
  // cloud must receive and the state it then answers with, so "approve" turns awaiting_approval
  // into awaiting_clarification.
  agent.run_script(
      "run-1",
      {.status = "awaiting_approval",
       .extra = std::string(kConversation) + R"(,"approvals":[{"id":"ap1","status":"pending"}])"},
      {{"approve",
        {.status = "awaiting_clarification",
         .extra = std::string(kConversation) +
                  R"(,"clarifications":[{"id":"q1","contextHash":"h1","question":"什么颜色？"}])"}},
       {"answer_clarification",
        {.status = "awaiting_local_task",
         .extra = std::string(kConversation) +
                  R"(,"pendingLocalTask":{"callId":"call-1","provider":"codex","prompt":"画红色海报",)"
                  R"("inputs":[{"role":"input","stepId":"ref-1"}]})"}},
       {"local_task_complete", {.status = "succeeded", .artifacts = images, .extra = kConversation}},
       {"result_feedback",
        {.status = "succeeded", .feedback = "accept", .artifacts = images, .extra = kConversation}}});

  const std::string start =
      R"({"intentPrompt":"画海报","references":[{"assetId":"ref1","promptToken":"猫"}],"projectId":"P",)"
      R"("threadId":"T","htmlOptions":{"viewportWidth":900,"viewportHeight":700,"deviceScaleFactor":1,)"
      R"("captureMode":"full_page","background":"opaque"}})";
  EXPECT_EQ(status_after("cloud_agent_start", start), "awaiting_approval");
  EXPECT_EQ(status_after("cloud_agent_decide_approval", R"({"runId":"run-1","approvalId":"ap1","approve":true})"),
            "awaiting_clarification");
  // The clarification id and context hash repeat those of the scripted question, q1 and h1.
  EXPECT_EQ(status_after("cloud_agent_answer_clarification",
                         R"({"runId":"run-1","clarificationId":"q1","contextHash":"h1","answer":"红色"})"),
            "awaiting_local_task");
  // One command covers the whole local step: it runs the tool, uploads the image and reports
  // local_task_complete, so the status goes straight from awaiting_local_task to succeeded.
  EXPECT_EQ(status_after("cloud_agent_execute_local_task", R"({"runId":"run-1"})"), "succeeded");
  json::Value accepted = record(
      commands::testing::call(app, "cloud_agent_feedback", R"({"runId":"run-1","feedbackAction":"accept"})"));
  EXPECT_EQ(accepted["feedbackAction"].as_string(), "accept");
  // With no stage left over, all four scripted actions reached the cloud; a status kept only
  // locally would leave some behind.
  EXPECT_EQ(agent.stages_left("run-1"), 0u);

  // The local task used the run's reference and sent the tool's image.
  const auto calls = codex.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto argv = codex::testing::texts(calls[0]["argv"]);
  // The pending task names its input only as step ref-1. Finding the library file's own path among
  // the arguments shows that the step was traced back to the asset ref1.
  EXPECT_NE(std::find(argv.begin(), argv.end(), lib.src("ref1.png").string()), argv.end());
  std::vector<std::string> local;
  // The start has already uploaded a manifest and a reference, so only bodies sent to the local
  // task's path count here.
  for (const auto& put : agent.uploads())
    if (put.target.starts_with(FakeAgentRun::kLocalUploadPath)) local.push_back(put.body);
  EXPECT_EQ(local, std::vector<std::string>{picture});

  json::Value ingested = record(commands::testing::call(app, "cloud_agent_ingest_artifacts", R"({"runId":"run-1"})"));
  ASSERT_TRUE(ingested.is_array());
  ASSERT_EQ(ingested.as_array().size(), 2u);
  const std::string final_asset = ingested[1]["id"].as_string();

  json::Value listed = record(commands::testing::call(app, "cloud_agent_list"));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  const json::Value& row = listed[0];
  EXPECT_EQ(row["runId"].as_string(), "run-1");
  EXPECT_EQ(row["status"].as_string(), "succeeded");
  EXPECT_EQ(row["feedbackAction"].as_string(), "accept");
  EXPECT_EQ(row["finalAssetId"].as_string(), final_asset);
  EXPECT_EQ(row["referenceAssetIds"][0].as_string(), "ref1");
  // The pointer is null when the key is missing, so it must be asserted before the fingerprint is
  // read through it.
  const json::Value* checkpoint = row["snapshot"].find("_lumenarchAgentIngestV1");
  ASSERT_NE(checkpoint, nullptr);
  // The fingerprint is the run id, then id and SHA-256 of each artifact, joined by "|":
  // run-1:a1:<hash>|a2:<hash>.
  EXPECT_EQ((*checkpoint)["fingerprint"].as_string(), "run-1:a1:" + FakeAgentRun::sha256_hex(stage) + "|a2:" +
                                                          FakeAgentRun::sha256_hex(picture));
  // Counted after both the import and the listing, so neither artifact was fetched a second time.
  EXPECT_EQ(agent.received("a1"), 1u);
  EXPECT_EQ(agent.received("a2"), 1u);
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
