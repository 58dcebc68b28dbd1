// Following cloud agent runs through the command dispatcher: the refreshed
// run and its change event, the listings with their canvas repairs, and the
// projects that runs keep from being deleted.
#include "commands/agents/cloud_agent_runs.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "commands/generation/call_support.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/run_fixture.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "core/projects/active_project.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

using core::agent_runs::testing::final_artifact;
using core::agent_runs::testing::insert_run;
using core::agent_runs::testing::marker;
using core::agent_runs::testing::run;
using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::FakeCloud;

// Checks how stored runs are refreshed, listed and protected, with most rows written straight into
// the library instead of being started through the cloud. Where the canvas matters, a helper first
// draws the prompt card from the run's launch marker and then stores the row. A get asks the cloud
// and announces the change, while the plain listing works from local rows alone and stays silent.
// The last test tries to delete a project both through the command and with bare SQL, since the
// database has to refuse on its own.
constexpr const char* kPromptCard = "agent-prompt:L:0:0";

// The library is declared before the app that is given its handle, so the app is destroyed first.
// The asset "ref" has no image file, as nothing here uploads it; the runs only name it as their
// reference.
class CloudAgentRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.add_asset("ref");
    app.state().manage(lib.handle());
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(std::make_shared<core::projects::ActiveProject>());
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
  }
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    return commands::testing::call(app, cmd, args);
  }
  // Run R of launch L with its marker and its prompt card on the canvas.
  records::CloudAgentRun launched(records::CloudAgentRun r) {
    // The snapshot must carry a launch marker, because the card is drawn from the marker and not
    // from the run's columns. A missing marker fails the test, but the row is still stored.
    auto launch = core::agent_runs::read_launch_marker(r.snapshot);
    EXPECT_TRUE(launch);
    // EXPECT does not stop the helper, so this guard keeps an empty result from being
    // dereferenced.
    if (launch) {
      EXPECT_TRUE(core::project_canvas::project_agent_launch(lib.db(), *launch));
    }
    insert_run(lib.db(), r);
    return r;
  }

  lumenarch::testing::TestCa ca;
  lumenarch::testing::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeAgentRun agent{fake};
  shell::RecordingCredentialStore store;
  lumenarch::testing::TestLibrary lib;
  lumenarch::testing::TestApp app;
};

TEST_F(CloudAgentRuns, GetAnswersTheRefreshedRecordAndTellsTheCanvas) {
  // Stored as queued while the cloud will say running, so the new status in the answer, the event
  // and the card can only come from the refresh.
  launched(run("queued", "{" + marker() + "}"));
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"running"}})")});
  const std::string answer = call("cloud_agent_get", R"({"runId":"R"})");
  // The snapshot must hold the launch marker next to the cloud's run, so a refresh adds to it and
  // does not replace the marker. createdAt keeps the stored 10, while updatedAt is the time of the
  // refresh and is matched as digits only.
  const std::regex record(
      R"re("ok":\{"runId":"R","conversationId":"C","skillId":"S","status":"running","intentPrompt":"make a poster",)re"
      R"re("referenceAssetIds":\["ref"\],"projectId":"P","threadId":"T","creativeLaunchId":"L","snapshot":\{"_lumenarchProjectAgentLaunchV1":.*,"run":\{"status":"running"\}\},)re"
      R"re("feedbackAction":null,"finalAssetId":null,"createdAt":10,"updatedAt":[0-9]+\})re");
  EXPECT_TRUE(std::regex_match(answer, record)) << answer;
  EXPECT_EQ(app.wait_events(1), std::vector<std::string>{
                                    R"(creative://changed {"projectId":"P","runId":"R","status":"running","threadId":"T"})"});
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes WHERE id = 'agent-prompt:L:0:0'"),
            "running");

  // An unknown run already fails at the database lookup, so the request and event counts below are
  // still those of the first get.
  EXPECT_EQ(call("cloud_agent_get", R"({"runId":"none"})"), R"("err":"db: Query returned no rows")");
  EXPECT_EQ(agent.requests("get").size(), 1u);
  EXPECT_EQ(app.events_snapshot().size(), 1u);
}

TEST_F(CloudAgentRuns, ListAndLatest) {
  EXPECT_EQ(call("cloud_agent_list"), R"("ok":[])");
  EXPECT_EQ(call("cloud_agent_latest"), R"("ok":null)");
  records::CloudAgentRun first = run("running");
  // Without a thread and a launch the runs have no place on the canvas, so the listing finds no
  // card to repair.
  first.thread_id.reset();
  first.creative_launch_id.reset();
  insert_run(lib.db(), first);
  // The copy keeps the same createdAt and updatedAt. Expecting R2 before R therefore pins the
  // order of a tie, and the latest run has to agree with the head of the list.
  records::CloudAgentRun second = first;
  second.run_id = "R2";
  insert_run(lib.db(), second);
  const std::string r2 =
      R"({"runId":"R2","conversationId":"C","skillId":"S","status":"running","intentPrompt":"make a poster",)"
      R"("referenceAssetIds":["ref"],"projectId":"P","threadId":null,"creativeLaunchId":null,"snapshot":{},)"
      R"("feedbackAction":null,"finalAssetId":null,"createdAt":10,"updatedAt":20})";
  const std::string list = call("cloud_agent_list");
  EXPECT_TRUE(list.starts_with(R"("ok":[)" + r2 + R"(,{"runId":"R",)")) << list;
  EXPECT_EQ(call("cloud_agent_latest"), R"("ok":)" + r2);
  // Neither listing command may announce anything or ask the cloud, even though both runs are
  // still unfinished.
  EXPECT_TRUE(app.events_snapshot().empty());
  EXPECT_TRUE(agent.all().empty());
}

TEST_F(CloudAgentRuns, AListingPutsBackADeletedPromptCardAndWritesADueCheckpoint) {
  lib.add_asset("F");
  records::CloudAgentRun r =
      run("succeeded", "{" + marker() + R"(,"artifacts":[)" + final_artifact() + "]}");
  // Succeeded, accepted and with its final asset known, but with no checkpoint in the snapshot:
  // this is the state in which a listing has to write one.
  r.feedback_action = "accept";
  r.final_asset_id = "F";
  launched(r);
  // Edges on either side of the card go before the card itself, so no edge is left pointing at a
  // missing node.
  lib.exec("DELETE FROM canvas_edges WHERE from_node_id = 'agent-prompt:L:0:0' OR to_node_id = 'agent-prompt:L:0:0';"
           "DELETE FROM canvas_nodes WHERE id = 'agent-prompt:L:0:0'");

  // This single call has to do both repairs; the checks below read the answer first and then the
  // tables.
  const std::string list = call("cloud_agent_list");
  EXPECT_NE(list.find(R"("_lumenarchAgentIngestV1":{"completedAt":)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("fingerprint":"R:a1:ab","schemaVersion":1})"), std::string::npos) << list;
  EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM canvas_nodes WHERE id = '") + kPromptCard + "'"), 1);
  // The artifact is tied to the asset F that the run already named as its final one.
  EXPECT_EQ(lib.scalar("SELECT asset_id FROM cloud_agent_artifact_assets WHERE artifact_id = 'a1'"), "F");
  // Read from the table, since the answer alone would not show that the checkpoint was saved.
  EXPECT_EQ(lib.scalar("SELECT json_extract(snapshot_json, '$._lumenarchAgentIngestV1.fingerprint') FROM "
                       "cloud_agent_runs"),
            "R:a1:ab");
}

TEST_F(CloudAgentRuns, AnUnfinishedRunKeepsItsProject) {
  // Only succeeded, failed and cancelled release the project. The empty status stands for an
  // unrecognised one and must block the deletion like a running one.
  struct Case {
    const char* status;
    bool deletable;
  } cases[] = {{"uploading", false}, {"queued", false},   {"running", false},   {"cancel_requested", false},
               {"awaiting_local_task", false}, {"", false}, {"succeeded", true}, {"failed", true},
               {"cancelled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    lib.exec("DELETE FROM cloud_agent_runs");
    // The cases share one library. After "succeeded" has deleted the project, "failed" and
    // "cancelled" each need it again, and it comes back without its thread, which is why the run's
    // thread is cleared below.
    if (lib.count("SELECT COUNT(*) FROM projects WHERE id = 'P'") == 0) lib.add_project("P");
    records::CloudAgentRun r = run(c.status);
    r.thread_id.reset();
    r.creative_launch_id.reset();
    insert_run(lib.db(), r);
    // The deletion command refuses on its own; the trigger holds for every writer.
    if (!c.deletable) {
      EXPECT_TRUE(call("delete_project", R"({"projectId":"P","mode":"keep"})").starts_with(R"("err":)"));
    }
    // Bare SQL goes past the command, so only the trigger can stop it. The lock is a temporary
    // that ends with this statement, before the count below uses the library again.
    auto deleted = lib.db().lock()->execute("DELETE FROM projects WHERE id = 'P'");
    if (c.deletable) {
      EXPECT_TRUE(deleted) << deleted.error().display();
    } else {
      // A deletion that wrongly succeeds has no error to read, so it is compared as the word
      // "deleted" and gives a readable mismatch.
      EXPECT_EQ(deleted ? std::string("deleted") : deleted.error().display(),
                "db: project has running generation or Agent work");
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id = 'P'"), c.deletable ? 0 : 1);
  }
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
