// The local registrations of a new run on a real library: the launch on the
// canvas, the failed prompt card, the "uploading" and "queued" rows with
// their snapshots, and the marks left by a clean-up cancel.
#include "core/agent_runs/registration.hpp"

#include <gtest/gtest.h>

#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/run_fixture.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::agent_runs {
namespace {

using records::CloudAgentReferenceRequest;
using testing::json_of;

// Each test gets its own library with project P, thread T and assets a and b. launch() projects a
// prompt onto the canvas, reg() turns that launch into the registration of run R, and the code
// under test then writes the run row, moves the prompt card and calls the change callback. The
// tests compare these three traces: the row through stored(), the card through card_status(), and
// the calls through told.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.add_asset("a");
    lib.add_asset("b");
  }
  // The result is an optional inside an expected, so both layers are tested. A failure is recorded
  // and an empty input returned, because a fatal assertion cannot be used in a function that
  // returns a value.
  ProjectAgentLaunchInput launch() {
    LaunchRequest r{.project_id = "P", .thread_id = "T", .prompt = "画@图1", .provider = "cloud",
                    .reference_asset_ids = {"a"}, .references = {{std::nullopt, "a", std::nullopt}}};
    auto in = project_run_launch(lib.db(), r);
    EXPECT_TRUE(in && *in) << (in ? "none" : in.error().display());
    return in && *in ? **in : ProjectAgentLaunchInput{};
  }
  // Owner, prompt and references are copied from the same input that becomes the launch marker, so
  // row and marker agree by default. A test that wants them to disagree has to change one side
  // afterwards.
  RunRegistration reg(const ProjectAgentLaunchInput& in, const std::string& reply = "{}") {
    return RunRegistration{.reply = json_of(reply), .run_id = "R", .conversation_id = "C",
                           .skill_id = "lumenarch-unified-agent", .skill_version = "0.1.0", .agent_runtime = "qvm",
                           .intent_prompt = in.prompt, .reference_asset_ids = in.reference_asset_ids,
                           .project_id = in.project_id, .thread_id = in.thread_id,
                           .creative_launch_id = in.launch_id, .launch = in};
  }
  // The card's id is computed from the launch id, so the card is found without searching the
  // canvas. It needs the same parts, with both trailing "0", that were used when the card was
  // placed.
  std::string card_status(const std::string& launch_id) {
    return lib.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes WHERE id = '" +
                      project_canvas::stable_id("agent-prompt", launch_id, "0", "0") + "'");
  }
  // Reads one member of the stored snapshot, for run R only; a test that registers another run id
  // must query for itself.
  std::string stored(const std::string& path) {
    return lib.scalar("SELECT json_extract(snapshot_json, '" + path + "') FROM cloud_agent_runs WHERE run_id = 'R'");
  }

  lumenarch::testing::TestLibrary lib;
  std::vector<std::string> told;
  // Run id and status are copied at the moment of the call, so told keeps the order and number of
  // the calls even if the run changes later.
  RunChanged tell = [this](const CloudAgentRun& r) { told.push_back(r.run_id + " " + r.status); };
};

// The result has one entry per asset position, matched by asset id and not by index. The second
// "a" therefore gets "n1" again and not "n2"; "b" has an entry without a node and "c" has no
// entry, and both give an empty value.
TEST(LaunchReferenceNodeIds, FirstEntryOfAnAssetWins) {
  const std::vector<std::string> assets = {"a", "b", "a", "c"};
  const std::vector<CloudAgentReferenceRequest> refs = {
      {"n1", "a", std::nullopt}, {std::nullopt, "b", std::nullopt}, {"n2", "a", std::nullopt}};
  EXPECT_EQ(launch_reference_node_ids(assets, refs),
            (std::vector<std::optional<std::string>>{"n1", std::nullopt, "n1", std::nullopt}));
}

TEST_F(Registration, LaunchPlacesACreatingPromptCard) {
  // A request without a thread is no error: the outer result succeeds and the inner optional is
  // empty.
  auto none = project_run_launch(lib.db(), LaunchRequest{.project_id = "P", .prompt = "p", .provider = "cloud"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const ProjectAgentLaunchInput in = launch();
  EXPECT_EQ(in.launch_id.size(), 26u);
  EXPECT_EQ(card_status(in.launch_id), "creating");
  // The same request launched twice gets a new launch id, and with it a card of its own, since the
  // card's id is derived from the launch id.
  EXPECT_NE(launch().launch_id, in.launch_id);

  // A thread that is named but unknown is an error, unlike a thread that is left out.
  auto elsewhere = project_run_launch(lib.db(), LaunchRequest{.project_id = "P", .thread_id = "X", .prompt = "p",
                                                              .provider = "cloud"});
  ASSERT_FALSE(elsewhere);
}

TEST_F(Registration, AFailedCreateMarksThePromptCard) {
  const ProjectAgentLaunchInput in = launch();
  auto marked = mark_launch_prompt_failed(lib.db(), "T", in.launch_id);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_TRUE(*marked);
  EXPECT_EQ(card_status(in.launch_id), "failed");
  // An unknown launch in a known thread is a success that returns false, as no card was changed.
  // An unknown thread, below, is an error.
  EXPECT_FALSE(*mark_launch_prompt_failed(lib.db(), "T", "other-launch"));
  auto gone = mark_launch_prompt_failed(lib.db(), "X", in.launch_id);
  EXPECT_EQ(gone ? "changed" : gone.error().display(), "not found: creative thread X");
}

TEST_F(Registration, BudgetOfTheSnapshots) {
  // The three replies must stay distinct: a missing key gives the default of 30, an explicit null
  // stays null, and an object is copied unchanged.
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  } cases[] = {{"no key", "{}", "30"}, {"null", R"({"budgetCredits":null})", "null"},
               {"copied", R"({"budgetCredits":{"max":7}})", R"({"max":7})"}};
  for (const Case& c : cases) {
    auto up = registered_run(reg(ProjectAgentLaunchInput{}, c.reply), "uploading");
    const std::optional<records::VisualProfileRefV1> none;
    // The pointer leads to an empty optional, so this snapshot is built with the profile argument
    // given but no profile in it. The budget must come out the same as without the argument.
    auto queued = registered_run(reg(ProjectAgentLaunchInput{}, c.reply), "queued", &none);
    ASSERT_TRUE(up && queued);
    EXPECT_EQ(json::to_string(up->snapshot["run"]["budget_credits"]), c.expected) << c.name;
    EXPECT_EQ(json::to_string(queued->snapshot["run"]["budget_credits"]), c.expected) << c.name;
  }
}

TEST_F(Registration, UploadingThenQueued) {
  const ProjectAgentLaunchInput in = launch();
  // One call stores the row, moves the card and tells the change once.
  auto up = register_uploading_run(lib.db(), tell, reg(in, R"({"budgetCredits":12})"));
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(told, std::vector<std::string>{"R uploading"});
  EXPECT_EQ(lib.scalar("SELECT status || ' ' || intent_prompt || ' ' || reference_asset_ids || ' ' || "
                       "creative_launch_id FROM cloud_agent_runs"),
            "uploading 画@图1 [\"a\"] " + in.launch_id);
  auto snapshot = json_of(lib.scalar("SELECT snapshot_json FROM cloud_agent_runs"));
  // The marker carries a launch id that differs on every run of the test, so it is taken out
  // before the fixed text is compared, and its launch id is checked separately below.
  snapshot.as_object().erase(kLaunchMarkerKey);
  EXPECT_EQ(json::to_string(snapshot),
            R"({"approvals":[],"artifacts":[],"clarifications":[],"conversationId":"C","events":[],"run":{)"
            R"("agent_runtime":"qvm","budget_credits":12,"conversation_id":"C","id":"R","progress":0,)"
            R"("skill_id":"lumenarch-unified-agent","skill_version":"0.1.0","status":"uploading"}})");
  EXPECT_EQ(stored("$._lumenarchProjectAgentLaunchV1.input.launchId"), in.launch_id);
  // Storing the run also moves the card: it stood at "creating" after launch().
  EXPECT_EQ(card_status(in.launch_id), "uploading");

  const std::optional<records::VisualProfileRefV1> profile = records::VisualProfileRefV1{"vp", 3, "h"};
  auto queued = registered_run(reg(in, R"({"budgetCredits":12})"), "queued", &profile);
  ASSERT_TRUE(queued);
  // A value that differs from the stored one on purpose; otherwise the check below could not tell
  // a kept creation time from an overwritten one.
  queued->created_at = 1;
  // The upsert returns the run as it stands in the row, which may differ from the run passed in.
  auto written = upsert_run(lib.db(), *queued);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->status, "queued");
  EXPECT_EQ(written->created_at, up->created_at);  // the stored creation stays
  EXPECT_EQ(stored("$.run.visual_profile_id") + " " + stored("$.run.visual_profile_version") + " " +
                stored("$.run.visual_profile_hash"),
            "vp 3 h");
  EXPECT_EQ(card_status(in.launch_id), "queued");
}

TEST_F(Registration, TheWritePathGuardsTheRow) {
  const ProjectAgentLaunchInput in = launch();
  // The row has to exist first, since the next step changes its status directly in the table.
  ASSERT_TRUE(register_uploading_run(lib.db(), tell, reg(in)));

  // A stored terminal status outlives a later registration.
  lib.exec("UPDATE cloud_agent_runs SET status = 'failed'");
  auto again = registered_run(reg(in), "queued");
  // The call succeeds although the new status is not taken; a caller learns this only from the
  // returned run.
  auto kept = upsert_run(lib.db(), *again);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->status, "failed");

  // A marker of another thread is refused before anything is written.
  ProjectAgentLaunchInput other = in;
  // Only the marker's thread changes. The registration itself still names T, so the two owners
  // disagree.
  other.thread_id = "T2";
  RunRegistration foreign = reg(in);
  // A new run id keeps the stored row R out of the comparison, so that the refusal comes from the
  // marker alone.
  foreign.run_id = "R2";
  foreign.launch = other;
  auto refused = register_uploading_run(lib.db(), tell, foreign);
  EXPECT_EQ(refused ? "stored" : refused.error().display(),
            "Cloud Agent run R2 creative launch checkpoint does not match its owner");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_runs WHERE run_id = 'R2'"), 0);
  // Still the one call from the first registration: a refused run is not told.
  EXPECT_EQ(told, std::vector<std::string>{"R uploading"});
}

TEST_F(Registration, CleanUpMarks) {
  struct Case {
    const char* name;
    // Empty stands for a cancel call that failed and so brought no reply.
    std::optional<std::string> reply;
    std::string expected;
  } cases[] = {{"cloud says cancelled", R"({"status":"cancelled"})", "cancelled"},
               {"cloud says something else", R"({"status":"cancelling"})", "cancel_requested"},
               {"status not a text", R"({"status":1})", "cancel_requested"},
               {"cancel failed", std::nullopt, "cancel_requested"}};
  for (const Case& c : cases) {
    // Leaves one row per case, so the query without a WHERE below reads the right run.
    lib.exec("DELETE FROM cloud_agent_runs");
    told.clear();
    const ProjectAgentLaunchInput in = launch();
    RunRegistration g = reg(in);
    g.run_id = c.name;  // a run belongs to one thread link for good
    auto up = register_uploading_run(lib.db(), tell, g);
    ASSERT_TRUE(up) << c.name << ": " << up.error().display();
    // A copy, because the marking changes the run it is given.
    CloudAgentRun r = *up;
    const json::Value reply = c.reply ? json_of(*c.reply) : json::Value();
    // A null pointer means no reply. Of the four cases only the text "cancelled" gives the final
    // status; the others leave the request mark.
    mark_run_cancelled(lib.db(), tell, r, c.reply ? &reply : nullptr);
    EXPECT_EQ(r.status, c.expected) << c.name;
    // The status is held twice, in the column and inside the snapshot, and both must change
    // together.
    EXPECT_EQ(lib.scalar("SELECT status || ' ' || json_extract(snapshot_json, '$.run.status') FROM cloud_agent_runs"),
              c.expected + " " + c.expected)
        << c.name;
    // The last entry is read because the registration has already told "uploading".
    EXPECT_EQ(told.back(), std::string(c.name) + " " + c.expected) << c.name;
  }
}

TEST_F(Registration, ACancelMarkIsToldWhenItsWriteFails) {
  const ProjectAgentLaunchInput in = launch();
  auto r = registered_run(reg(in), "uploading");  // never stored, and its card's launch ...
  r->thread_id = "T9";                             // ... names another thread: the write is refused
  // The refused write does not stop the marking: the run in memory still changes and the callback
  // still fires, while the table stays empty.
  mark_run_cancelled(lib.db(), tell, *r, nullptr);
  EXPECT_EQ(r->status, "cancel_requested");
  EXPECT_EQ(told, std::vector<std::string>{"R cancel_requested"});
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_runs"), 0);
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
