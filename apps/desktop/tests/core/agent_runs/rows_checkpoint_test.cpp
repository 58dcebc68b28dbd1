// The mirror's rows and the ingest checkpoint on a real migrated library.
#include <gtest/gtest.h>

#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "core/agent_runs/run_fixture.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::agent_runs {
namespace {

using lumenarch::testing::ok;
using lumenarch::testing::TestLibrary;
using testing::final_artifact;
using testing::insert_run;
using testing::run;

// The tests store runs built by the shared fixture and then read, list or checkpoint them.
// accepted() prepares a run whose final artifact is downloaded, with or without the rows that map
// it to a canvas card. write_ingest_checkpoint() then has to decide from the stored rows whether
// the snapshot may carry a checkpoint, and stored_checkpoint() shows what the row holds
// afterwards.
class MirrorRows : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.add_asset("F");
  }
  // Run R accepted with final asset F and its one visible artifact a1
  // downloaded; `mapped` adds the artifact's asset card in T.
  CloudAgentRun accepted(bool mapped) {
    CloudAgentRun r = run("succeeded", R"({"artifacts":[)" + final_artifact() + "]}");
    r.feedback_action = "accept";
    r.final_asset_id = "F";
    insert_run(lib.db(), r);
    if (mapped) {
      // The mapping needs the asset as a member of P, its card n1 in T, and the row that ties
      // artifact a1 to both.
      lib.add_member("P", "F");
      lib.exec("INSERT INTO canvas_nodes (id, project_id, thread_id, kind, role, asset_id, payload_json, x, y, width, "
               "height, created_at, updated_at) VALUES ('n1', 'P', 'T', 'asset', 'final', 'F', "
               "'{\"schema_version\":1,\"snapshot\":{\"name\":\"F\"}}', 0, 0, 10, 10, 1, 1);"
               "INSERT INTO cloud_agent_artifact_assets VALUES ('R', 'a1', 'F', 'n1', 1)");
    }
    return r;
  }
  // Gives "fingerprint|flag", with "-" for no checkpoint. The flag is 1 while updated_at has not
  // fallen below the 20 it was inserted with, so "-|1" means an unmarked row whose time did not go
  // back.
  std::string stored_checkpoint() {
    return lib.scalar("SELECT ifnull(json_extract(snapshot_json, '$._lumenarchAgentIngestV1.fingerprint'), '-') || "
                      "'|' || (updated_at >= 20) FROM cloud_agent_runs WHERE run_id = 'R'");
  }
  TestLibrary lib;
};

TEST_F(MirrorRows, ReadKeepsTheStoredTextAndListsNewestInsertFirst) {
  insert_run(lib.db(), run("running"), "{not json");
  CloudAgentRun second = run("queued");
  second.run_id = "R2";
  second.creative_launch_id = "L2";
  insert_run(lib.db(), second);
  {
    // The inner scope releases the connection before list_runs() is handed the library.
    auto conn = lib.db().lock();
    StoredCloudAgentRun r = ok(read_run(conn.conn(), "R"));
    EXPECT_EQ(r.snapshot_text, "{not json");
    // Text that cannot be parsed gives a null snapshot and no error, and the raw text stays
    // available beside it.
    EXPECT_TRUE(r.run.snapshot.is_null());
    EXPECT_EQ(read_run(conn.conn(), "none").error().display(), "db: Query returned no rows");
  }
  std::vector<CloudAgentRun> listed = ok(list_runs(lib.db(), 100));
  ASSERT_EQ(listed.size(), 2u);
  // Both runs carry the same created_at and updated_at, so only the order of insertion can put R2
  // first.
  EXPECT_EQ(listed[0].run_id, "R2");
  EXPECT_EQ(ok(list_runs(lib.db(), 1)).size(), 1u);
}

TEST_F(MirrorRows, IdentityChecks) {
  struct Case {
    const char* name;
    // Changes a fresh copy of the same run, so each case differs from the other side in nothing
    // but the named field.
    void (*change)(CloudAgentRun&);
    bool same;
  } cases[] = {
      {"equal", [](CloudAgentRun&) {}, true},
      {"status and snapshot do not count", [](CloudAgentRun& r) { r.status = "x"; r.snapshot = json::Value(1); }, true},
      {"conversation", [](CloudAgentRun& r) { r.conversation_id = "C2"; }, false},
      {"skill", [](CloudAgentRun& r) { r.skill_id = "S2"; }, false},
      {"thread absent on one side", [](CloudAgentRun& r) { r.thread_id.reset(); }, false},
      {"launch", [](CloudAgentRun& r) { r.creative_launch_id = "L2"; }, false},
  };
  for (const Case& c : cases) {
    CloudAgentRun b = run("running");
    c.change(b);
    Status s = check_run_identity(run("running"), b);
    EXPECT_EQ(s.has_value(), c.same) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().display(), "Cloud Agent run R identity or owner cannot change after checkpoint");
    }
  }
}

TEST_F(MirrorRows, CheckpointWrittenOnlyOnceEverythingIsMapped) {
  CloudAgentRun unmapped = accepted(false);
  // A missing mapping is not an error: the call succeeds and returns a snapshot without the
  // checkpoint key.
  EXPECT_EQ(ok(write_ingest_checkpoint(lib.db(), unmapped)).snapshot.find(kIngestCheckpointKey), nullptr);
  EXPECT_EQ(stored_checkpoint(), "-|1");

  // accepted() inserts run R again, so the first row has to go.
  lib.exec("DELETE FROM cloud_agent_runs");
  CloudAgentRun r = accepted(true);
  CloudAgentRun written = ok(write_ingest_checkpoint(lib.db(), r));
  // The fingerprint joins run id, artifact id and digest: "R", "a1" and "ab" give "R:a1:ab".
  EXPECT_EQ(written.snapshot[kIngestCheckpointKey]["fingerprint"].as_string(), "R:a1:ab");
  EXPECT_EQ(stored_checkpoint(), "R:a1:ab|1");
  // Kept as text so that the second write can be compared with it character by character.
  const std::string text = lib.scalar("SELECT snapshot_json FROM cloud_agent_runs");
  // A valid checkpoint is left as it is.
  EXPECT_EQ(json::to_string(ok(write_ingest_checkpoint(lib.db(), r)).snapshot), text);

  CloudAgentRun moved = r;
  // The stored row still names T, so the identity check refuses the write.
  moved.thread_id = "U";
  EXPECT_EQ(write_ingest_checkpoint(lib.db(), moved).error().display(),
            "Cloud Agent run R identity or owner cannot change after checkpoint");
}

TEST_F(MirrorRows, NoCheckpointWithoutAThreadOrWithAnEmptyDigest) {
  CloudAgentRun r = run("succeeded", R"({"artifacts":[)" + final_artifact("a1", "") + "]}");
  r.feedback_action = "accept";
  r.final_asset_id = "F";
  // Without a thread there is no canvas on which the artifact could be mapped; the call still
  // succeeds and just leaves the checkpoint out.
  r.thread_id.reset();
  insert_run(lib.db(), r);
  EXPECT_EQ(ok(write_ingest_checkpoint(lib.db(), r)).snapshot.find(kIngestCheckpointKey), nullptr);
  {
    auto conn = lib.db().lock();
    EXPECT_FALSE(ok(visible_artifacts_mapped(conn.conn(), r)));
  }
  EXPECT_EQ(stored_checkpoint(), "-|1");
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
