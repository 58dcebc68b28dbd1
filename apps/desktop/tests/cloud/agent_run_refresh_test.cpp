// The refresh of a mirrored run on a real library against the fake
// function: sticky terminal statuses, the feedback it takes, the stored text
// it compares, and a second writer forcing the retry.
#include "cloud/agent_run_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/agent_run_fixture.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/run_fixture.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "support/test_library.hpp"

namespace lumenarch::cloud::agent_run {
namespace {

using core::agent_runs::testing::insert_run;
using core::agent_runs::testing::run;
using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::HttpRequest;
using lumenarch::testing::TestLibrary;

// Adds a library to the signed-in client. The two string helpers put a returned run and a stored
// row in the same form, so a test can compare what refresh_run() answers with what it wrote.
struct Refresh : testing::AgentRunFixture, ::testing::Test {
  Refresh() { lib.add_project_with_thread("P", "T"); }

  // The refreshed run as "status feedback snapshot", or the error.
  std::string refresh(const std::string& id = "R") {
    // Qualified because plain `run` in this namespace is the record builder from
    // core::agent_runs::testing, not the function that drives a coroutine on `rt`.
    auto r = cloud::testing::run(rt, refresh_run(rt, lib.handle(), *client, *auth, id));
    if (!r) return r.error().display();
    // Members are written in key order, so expected texts may list them in another order than the
    // scripted reply does.
    return r->status + " " + r->feedback_action.value_or("-") + " " + json::to_string(r->snapshot);
  }
  // The stored row the same way, and its update time.
  std::string row() {
    // In SQL, joining text with NULL gives NULL, so without ifnull a run with no feedback would
    // blank the whole row.
    return lib.scalar("SELECT status || ' ' || ifnull(feedback_action, '-') || ' ' || snapshot_json || ' ' || "
                      "updated_at FROM cloud_agent_runs WHERE run_id = 'R'");
  }
  // One scripted reply also answers a second get; the retry tests below count on that.
  void script_get(const std::string& body) { agent.script("get", {FakeAgentRun::reply(body)}); }

  TestLibrary lib;
};

// A run without launch ids: the projection leaves the canvas alone.
records::CloudAgentRun plain(const std::string& status, const std::string& snapshot = "{}") {
  records::CloudAgentRun r = run(status, snapshot);
  r.thread_id.reset();
  r.creative_launch_id.reset();
  return r;
}

TEST_F(Refresh, TheReplyBecomesTheStoredSnapshot) {
  // The row holds text that does not parse, and the refresh must still replace it instead of
  // failing on the old snapshot.
  insert_run(lib.db(), plain("queued"), "{not json");
  script_get(R"({"run":{"status":"running","progress":5}})");
  EXPECT_EQ(refresh(), R"(running - {"run":{"progress":5,"status":"running"}})");
  // The space after the closing brace marks the end of the snapshot column, so the stored text
  // must match in full while the update time stays open.
  EXPECT_TRUE(row().starts_with(R"(running - {"run":{"progress":5,"status":"running"}} )")) << row();
  EXPECT_EQ(agent.requests("get").at(0).body, R"({"action":"get","runId":"R"})");
}

// The first two replies are errors because the status must be a string inside `run`. The third is
// no error: the caller gets the stored run back, still "succeeded", although the cloud said
// "failed".
TEST_F(Refresh, RepliesThatChangeNothing) {
  struct Case {
    const char* name;
    std::string stored_status;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"a status that is a number", "running", R"({"run":{"status":3}})", "cloud: Agent 响应缺少 Run 状态"},
      {"no run object", "running", R"({"status":"running"})", "cloud: Agent 响应缺少 Run 状态"},
      {"a terminal status is not replaced", "succeeded", R"({"run":{"status":"failed"}})",
       R"(succeeded retry {"v":1})"},
  };
  for (const Case& c : cases) {
    // Each case inserts the same run id again, so the row of the case before has to go.
    lib.exec("DELETE FROM cloud_agent_runs");
    records::CloudAgentRun stored = plain(c.stored_status, R"({"v":1})");
    stored.feedback_action = "retry";
    insert_run(lib.db(), stored);
    // Includes updated_at, so a write that put back equal values under a new time would show up
    // too.
    const std::string before = row();
    script_get(c.reply);
    EXPECT_EQ(refresh(), c.expected) << c.name;
    EXPECT_EQ(row(), before) << c.name;
  }
}

// Each case starts from a stored "retry". Only the exact text "accept" replaces it; an unknown
// word, another letter case and null all leave it, so null does not clear an answer already given.
TEST_F(Refresh, OnlyTheTwoKnownFeedbackAnswersAreTaken) {
  struct Case {
    const char* feedback;
    const char* stored;
  } cases[] = {{"\"reject\"", "retry"}, {"\"Accept\"", "retry"}, {"null", "retry"}, {"\"accept\"", "accept"}};
  for (const Case& c : cases) {
    lib.exec("DELETE FROM cloud_agent_runs");
    records::CloudAgentRun stored = plain("running");
    stored.feedback_action = "retry";
    insert_run(lib.db(), stored);
    script_get(std::string(R"({"run":{"status":"running","result_feedback_action":)") + c.feedback + "}}");
    // A failed refresh would also leave "retry" in the row and let the first three cases pass for
    // the wrong reason.
    ASSERT_FALSE(refresh().starts_with("cloud:"));
    EXPECT_EQ(lib.scalar("SELECT feedback_action FROM cloud_agent_runs"), c.stored) << c.feedback;
  }
}

// The launch marker and the download time exist only in the stored snapshot. The reply has no
// marker and sends downloaded_at as null, so a plain overwrite would lose both; the result must
// keep them and still take the new "v":2.
TEST_F(Refresh, ASameTerminalStatusKeepsTheMarkerAndTheDownloadMarks) {
  const std::string marker = core::agent_runs::testing::marker();
  records::CloudAgentRun stored =
      run("succeeded", "{" + marker + R"(,"artifacts":[{"id":"a1","downloaded_at":"t1"}],"run":{"status":"succeeded"}})");
  insert_run(lib.db(), stored);
  lib.add_asset("ref");
  // This run keeps its launch ids, unlike those from plain(), so its launch is read from the
  // marker and projected on the canvas before the refresh.
  auto launch = core::agent_runs::read_launch_marker(stored.snapshot);
  ASSERT_TRUE(launch);
  ASSERT_TRUE(core::project_canvas::project_agent_launch(lib.db(), *launch));
  script_get(R"({"run":{"status":"succeeded","v":2},"artifacts":[{"id":"a1","downloaded_at":null}]})");
  const std::string got = refresh();
  EXPECT_NE(got.find(R"("artifacts":[{"downloaded_at":"t1","id":"a1"}])"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("_lumenarchProjectAgentLaunchV1":{"input":{"launchId":"L")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("v":2)"), std::string::npos) << got;
}

// The first get ends with writer 1 in the row, the second with writer 2, so both attempts find a
// row other than the one they read. The refresh then stops and returns the other writer's run, not
// an error and not the cloud's reply.
TEST_F(Refresh, AnotherWriterTwiceInARowWins) {
  insert_run(lib.db(), plain("running", R"({"v":0})"));
  std::atomic<int> writes = 0;
  // Each get is held until the other writer has changed the row.
  agent.before("get", [&](const HttpRequest&) {
    const int n = ++writes;
    lib.exec("UPDATE cloud_agent_runs SET snapshot_json = '{\"writer\":" + std::to_string(n) +
             "}', updated_at = updated_at + 1");
  });
  script_get(R"({"run":{"status":"running"},"v":"cloud"})");
  EXPECT_EQ(refresh(), R"(running - {"writer":2})");
  EXPECT_EQ(agent.requests("get").size(), 2u);
  // 22 is the time after the two increments made by the hook; the refresh itself wrote nothing.
  EXPECT_TRUE(row().starts_with(R"(running - {"writer":2} 22)")) << row();
}

TEST_F(Refresh, AWriterOnceIsOvercomeByTheRetry) {
  insert_run(lib.db(), plain("running", R"({"v":0})"));
  agent.before("get", [&](const HttpRequest&) {
    // The hook removes itself on its first call, so the second get meets an undisturbed row.
    agent.before("get", nullptr);
    // The snapshot text stays the same here; a change of status and time alone must be enough to
    // force the second attempt.
    lib.exec("UPDATE cloud_agent_runs SET status = 'queued', updated_at = updated_at + 1");
  });
  script_get(R"({"run":{"status":"running"},"v":"cloud"})");
  EXPECT_EQ(refresh(), R"(running - {"run":{"status":"running"},"v":"cloud"})");
  EXPECT_EQ(agent.requests("get").size(), 2u);
}

// The row is looked up before the request is made, so a missing run ends in the database error
// with no call to the cloud.
TEST_F(Refresh, AnUnknownRunIsNeverAsked) {
  EXPECT_EQ(refresh("missing"), "db: Query returned no rows");
  EXPECT_TRUE(agent.all().empty());
}

}  // namespace
}  // namespace lumenarch::cloud::agent_run
