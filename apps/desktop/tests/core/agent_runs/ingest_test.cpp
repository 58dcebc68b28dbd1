// The local writes beside the refresh: the final asset linked once, and the
// user's feedback stored unless another writer settled the run meanwhile.
#include "core/agent_runs/ingest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/agent_runs/run_fixture.hpp"
#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::agent_runs {
namespace {

using lumenarch::testing::TestLibrary;
using testing::insert_run;

// Run R of project P without a canvas place, so nothing is projected.
CloudAgentRun unplaced(const std::string& status, std::optional<std::string> feedback,
                       const std::string& snapshot = "{}") {
  CloudAgentRun r = testing::run(status, snapshot);
  r.thread_id.reset();
  r.creative_launch_id.reset();
  r.feedback_action = std::move(feedback);
  return r;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own library holding
// project P and assets A1 and A2. The rows of a table share that library, which is why the loops
// delete the runs first.
class AgentIngestRows : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("P");
    lib.add_asset("A1");
    lib.add_asset("A2");
  }
  // Reads one column of run R as text, with SQL NULL coming back as the word "NULL" that the tests
  // compare against. The column name is spliced into the statement, so pass only a literal name.
  std::string stored(const std::string& column) {
    return lib.scalar("SELECT " + column + " FROM cloud_agent_runs WHERE run_id = 'R'");
  }
  TestLibrary lib;
};

// Linking needs a run that has succeeded and whose feedback column says accept; an accept found
// only in the snapshot does not count here. Linking A2 again succeeds, while a run already linked
// to A1 refuses A2.
TEST_F(AgentIngestRows, TheFinalAssetIsLinkedOnce) {
  struct Case {
    const char* name;
    CloudAgentRun row;
    // The final asset the run already has before the call.
    std::optional<std::string> stored_final;
    bool owner_changed;
    std::string error;  // empty: linked to A2
  } cases[] = {
      {"first link", unplaced("succeeded", "accept"), std::nullopt, false, ""},
      {"the same asset again", unplaced("succeeded", "accept"), "A2", false, ""},
      {"a second, different asset", unplaced("succeeded", "accept"), "A1", false,
       "Cloud Agent run R final asset cannot change after ingest"},
      {"sent back for a retry", unplaced("succeeded", "retry"), std::nullopt, false,
       "只有已接受且完成结算的 Agent 会话可以关联最终资产"},
      {"accepted only in the snapshot",
       unplaced("succeeded", std::nullopt, R"({"run":{"result_feedback_action":"accept"}})"), std::nullopt, false,
       "只有已接受且完成结算的 Agent 会话可以关联最终资产"},
      {"not settled", unplaced("running", "accept"), std::nullopt, false,
       "只有已接受且完成结算的 Agent 会话可以关联最终资产"},
      {"owner changed", unplaced("succeeded", "accept"), std::nullopt, true,
       "Cloud Agent run R identity or owner cannot change after checkpoint"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib.exec("DELETE FROM cloud_agent_runs");
    c.row.final_asset_id = c.stored_final;
    insert_run(lib.db(), c.row);
    // The caller's copy is separate from the stored row. Dropping the project from the copy alone
    // makes the two disagree about the owner, which must be refused even though the status and
    // feedback would allow the link.
    CloudAgentRun in_hand = c.row;
    if (c.owner_changed) in_hand.project_id.reset();
    auto linked = link_final_asset(lib.db(), in_hand, "A2");
    if (c.error.empty()) {
      ASSERT_TRUE(linked) << linked.error().display();
      EXPECT_EQ(linked->final_asset_id, "A2");
      EXPECT_EQ(stored("final_asset_id"), "A2");
      // The fixture's run starts at 20. The time of a successful link is not fixed by the test, so
      // only a step backwards would fail.
      EXPECT_GE(std::stoll(stored("updated_at")), 20);
    } else {
      EXPECT_EQ(linked ? std::string("linked") : linked.error().display(), c.error);
      // A refusal must leave the row as it was: the earlier final asset, or none, and the old
      // update time.
      EXPECT_EQ(stored("final_asset_id"), c.stored_final.value_or("NULL"));
      EXPECT_EQ(stored("updated_at"), "20");
    }
  }
}

// The feedback is withheld only if the stored status is terminal and differs from the refreshed
// one. Stored "failed" against refreshed "succeeded" keeps NULL, while stored "running" against
// "succeeded" still takes "retry".
TEST_F(AgentIngestRows, FeedbackIsSkippedOnlyWhenAnotherTerminalStatusWasStored) {
  struct Case {
    const char* name;
    const char* stored_status;
    const char* refreshed_status;
    const char* feedback;  // as stored afterwards
  } cases[] = {
      {"still running", "running", "running", "retry"},
      {"settled as the refresh saw it", "cancelled", "cancelled", "retry"},
      {"settled by the refresh while stored as running", "running", "succeeded", "retry"},
      {"settled elsewhere on another status", "failed", "succeeded", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib.exec("DELETE FROM cloud_agent_runs");
    insert_run(lib.db(), unplaced(c.stored_status, std::nullopt));
    // The run passed in carries the refreshed status, while the table holds the stored one; the
    // call has to compare the two.
    auto written = store_feedback_action(lib.db(), unplaced(c.refreshed_status, std::nullopt), "retry");
    // Skipped feedback is not an error: the call still succeeds and returns the run as stored.
    ASSERT_TRUE(written) << written.error().display();
    // Storing feedback does not carry the refreshed status over, so a run stored as "running"
    // stays so even when the refresh saw "succeeded".
    EXPECT_EQ(written->status, c.stored_status);
    EXPECT_EQ(written->feedback_action.value_or("NULL"), c.feedback);
    EXPECT_EQ(stored("feedback_action"), c.feedback);
  }
}

// The lookup needs both the cache path and the source 'lumenarch-agent', and the latest created_at
// wins when several assets match.
TEST_F(AgentIngestRows, AnImportedArtifactIsFoundByItsCacheFile) {
  // No match is an empty value inside a successful result, not an error.
  EXPECT_FALSE(lumenarch::testing::ok(find_imported_artifact(lib.db(), "/lib/agent-runs/C/a1.png")));
  lib.exec("UPDATE assets SET source = 'lumenarch-agent', origin_path = '/lib/agent-runs/C/a1.png', created_at = 1 "
           "WHERE id = 'A1';"
           "UPDATE assets SET source = 'lumenarch-agent', origin_path = '/lib/agent-runs/C/a1.png', created_at = 2 "
           "WHERE id = 'A2'");
  auto newest = lumenarch::testing::ok(find_imported_artifact(lib.db(), "/lib/agent-runs/C/a1.png"));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "A2");
  // With another source A2 no longer counts, although its path still matches, so the older A1 is
  // found.
  lib.exec("UPDATE assets SET source = 'import' WHERE id = 'A2'");
  EXPECT_EQ(lumenarch::testing::ok(find_imported_artifact(lib.db(), "/lib/agent-runs/C/a1.png"))->id, "A1");
}

// Both threads import the same file through the same database handle. Whichever comes second must
// return the asset of the first instead of adding its own.
TEST_F(AgentIngestRows, TwoImportsOfOneCacheFileAtOnceMakeOneAsset) {
  const std::filesystem::path file = lib.paths().root / "agent-runs" / "C" / "a1.png";
  std::filesystem::create_directories(file.parent_path());
  lumenarch::testing::images::write_png(lumenarch::testing::images::flat(8, 8, 200, 10, 10), file);
  // Each thread fills only its own variable, and both are read after the joins, so the results
  // need no lock.
  std::optional<Result<records::AssetRecord>> first, second;
  std::thread a([&] { first = import_artifact_file(lib.paths(), lib.db(), file.string(), "C"); });
  std::thread b([&] { second = import_artifact_file(lib.paths(), lib.db(), file.string(), "C"); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().display();
  ASSERT_TRUE(*second) << second->error().display();
  EXPECT_EQ((*first)->id, (*second)->id);
  // Equal ids alone would not reveal a surplus row, so the rows are counted too. The condition on
  // generation_session_id also checks that the "C" passed to the import was stored.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE source = 'lumenarch-agent' AND origin_path = '" +
                      file.string() + "' AND generation_session_id = 'C'"),
            1);
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
