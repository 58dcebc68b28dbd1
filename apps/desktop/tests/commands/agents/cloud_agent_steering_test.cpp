// The user's decisions on a run through the dispatcher: the checks that
// keep a decision from leaving, the body and label of each action, and the
// feedback kept over what the refresh brought.
#include "commands/agents/cloud_agent_steering.hpp"

#include <gtest/gtest.h>

#include "commands/agents/cloud_agent_fixture.hpp"

namespace lumenarch::commands::cloud_agent {
namespace {

using core::agent_runs::testing::run;
using lumenarch::testing::FakeAgentRun;

// Counts copies of s, not bytes. The tests pass "字", which takes three bytes in UTF-8, so 240
// copies make 720 bytes and a limit counted in bytes would refuse them. A count of zero or below
// gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each test begins with the run R stored as running and an agent that accepts decisions. A test
// that wants a refusal, a failed refresh or another stored status sets that up itself.
class Steering : public testing::CloudAgentCommands {
 protected:
  void SetUp() override {
    // Comes first, because the calls below work on what the base fixture holds.
    CloudAgentCommands::SetUp();
    launched(run("running"));
    // Replies that a test scripts later for one action take precedence over this, which is how the
    // failing decisions below are made.
    agent.accept_decisions();
  }
};

// One table covers both outcomes. A refused case has an empty action and holds the whole error in
// body; any other case holds the exact JSON that must go out. The expected bodies list their keys
// alphabetically, whatever order the arguments came in, and those for approvals and clarifications
// carry no runId.
TEST_F(Steering, EachDecisionSendsItsBodyOrIsRefusedBeforeSending) {
  // Every decision that goes out is followed by a get, so its reply has to be ready before the
  // loop. It keeps the status at running, so one case does not close the run for the next.
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"running"}})")});
  // The longest answer allowed. With one more "字" it has 241 characters and is refused, while
  // blanks and line feeds around the 240 are trimmed before counting.
  const std::string c240 = repeat("字", 240);
  // The longest feedback allowed, 6000 bytes of UTF-8; the case of 2001 adds one character to it.
  const std::string c2000 = repeat("字", 2000);
  struct Case {
    const char* name;
    std::string cmd;
    std::string args;
    std::string action;  // the action sent; empty when refused
    std::string body;    // the body sent, or the refusal
  } cases[] = {
      {"approve", "cloud_agent_decide_approval", R"({"runId":"R","approvalId":"ap1","approve":true})", "approve",
       R"({"action":"approve","approvalId":"ap1"})"},
      {"reject", "cloud_agent_decide_approval", R"({"runId":"R","approvalId":"ap1","approve":false})", "reject",
       R"({"action":"reject","approvalId":"ap1"})"},
      {"answer of 240 characters, trimmed", "cloud_agent_answer_clarification",
       R"({"runId":"R","clarificationId":"c1","contextHash":"h1","answer":" \n)" + c240 + R"(\t "})",
       "answer_clarification",
       R"({"action":"answer_clarification","answer":")" + c240 + R"(","clarificationId":"c1","contextHash":"h1"})"},
      {"answer of 241 characters", "cloud_agent_answer_clarification",
       R"({"runId":"R","clarificationId":"c1","contextHash":"h1","answer":")" + c240 + R"(字"})", "",
       R"("err":"Agent 澄清答案无效")"},
      {"answer of blanks", "cloud_agent_answer_clarification",
       R"({"runId":"R","clarificationId":"c1","contextHash":"h1","answer":"  \n\u3000\t"})", "",
       R"("err":"Agent 澄清答案无效")"},
      {"cancel", "cloud_agent_cancel", R"({"runId":"R"})", "cancel", R"({"action":"cancel","runId":"R"})"},
      {"feedback without text", "cloud_agent_feedback", R"({"runId":"R","feedbackAction":"accept"})",
       "result_feedback", R"({"action":"result_feedback","feedbackAction":"accept","runId":"R","text":""})"},
      {"feedback of 2000 characters, trimmed", "cloud_agent_feedback",
       R"({"runId":"R","feedbackAction":"retry","text":"  )" + c2000 + R"(\n"})", "result_feedback",
       R"({"action":"result_feedback","feedbackAction":"retry","runId":"R","text":")" + c2000 + R"("})"},
      {"feedback of 2001 characters", "cloud_agent_feedback",
       R"({"runId":"R","feedbackAction":"retry","text":")" + c2000 + R"(字"})", "",
       R"("err":"Agent 反馈最多 2000 个字符")"},
      {"feedback action in capitals", "cloud_agent_feedback", R"({"runId":"R","feedbackAction":"Accept"})", "",
       R"("err":"Agent 反馈动作无效")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent and the app serve the whole table, so requests and events pile up. Both counts are
    // taken anew before each call and only the difference is checked.
    const std::size_t before = agent.all().size();
    const std::size_t events = app.events_snapshot().size();
    const std::string answer = call(c.cmd, c.args);
    // A refusal is compared in full. The unchanged counts show that neither a decision nor a
    // refresh was sent and that no event was raised.
    if (c.action.empty()) {
      EXPECT_EQ(answer, c.body);
      EXPECT_EQ(agent.all().size(), before);
      EXPECT_EQ(app.events_snapshot().size(), events);
      continue;
    }
    // Only the opening is compared, as the rest describes the refreshed run. The message is cut to
    // 200 bytes to keep a failure readable.
    EXPECT_TRUE(answer.starts_with(R"("ok":{"runId":"R",)")) << answer.substr(0, 200);
    const auto sent = agent.bodies(c.action);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a body of over 6000 bytes
    // twice.
    EXPECT_TRUE(sent.back() == c.body) << sent.back().substr(0, 200);
    // The decision, then the refresh.
    const auto all = agent.all();
    // Exactly two requests per decision; with the get in last place, the decision must have been
    // the first.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(FakeAgentRun::action_of(all.back().body), "get");
    EXPECT_EQ(app.events_snapshot().size(), events + 1);
  }
}

// Each action has its own label in the error, even approve and reject, which share one command and
// differ only in a flag.
TEST_F(Steering, AFailedDecisionNamesItsLabelAndRefreshesNothing) {
  struct Case {
    const char* cmd;
    const char* action;
    const char* args;
    const char* label;
  } cases[] = {
      {"cloud_agent_decide_approval", "approve", R"({"runId":"R","approvalId":"ap1","approve":true})",
       "批准 Agent 计划失败"},
      {"cloud_agent_decide_approval", "reject", R"({"runId":"R","approvalId":"ap1","approve":false})",
       "拒绝 Agent 计划失败"},
      {"cloud_agent_answer_clarification", "answer_clarification",
       R"({"runId":"R","clarificationId":"c1","contextHash":"h1","answer":"红色"})", "提交 Agent 澄清答案失败"},
      {"cloud_agent_cancel", "cancel", R"({"runId":"R"})", "取消 Agent Run 失败"},
      {"cloud_agent_feedback", "result_feedback", R"({"runId":"R","feedbackAction":"retry","text":"更亮"})",
       "提交 Agent 结果反馈失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The body is HTML, and nothing of it may show up in the error.
    agent.script(c.action, {{.status = 500, .body = "<html>Internal Server Error</html>"}});
    // For the cancel case this expects "err":"cloud: 取消 Agent Run 失败（HTTP 500）".
    EXPECT_EQ(call(c.cmd, c.args), std::string(R"("err":"cloud: )") + c.label + R"(（HTTP 500）")");
  }
  // Checked once after the loop, so it holds for all five failures together: no refresh, no change
  // to the row and no event.
  EXPECT_TRUE(agent.requests("get").empty());
  EXPECT_EQ(column("status"), "running");
  EXPECT_EQ(column("feedback_action"), "NULL");
  EXPECT_TRUE(app.events_snapshot().empty());
}

// The status is taken from the refresh, but the feedback is what the user just sent, both in the
// answer and in the row.
TEST_F(Steering, TheUsersFeedbackReplacesTheOneTheRefreshBrought) {
  // The cloud says accept while the user sends retry below, so the two sources can be told apart.
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"succeeded","result_feedback_action":"accept"}})")});
  const std::string answer = call("cloud_agent_feedback", R"({"runId":"R","feedbackAction":"retry"})");
  EXPECT_NE(answer.find(R"("status":"succeeded")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("feedbackAction":"retry")"), std::string::npos) << answer;
  EXPECT_EQ(column("feedback_action"), "retry");
  // A single event covers the change of status and the feedback, and it carries the refreshed
  // status.
  EXPECT_EQ(app.events_snapshot(), std::vector<std::string>{
                                       R"(creative://changed {"projectId":"P","runId":"R","status":"succeeded","threadId":"T"})"});
}

TEST_F(Steering, FeedbackOnACancelledRunIsKeptWhileTheStatusStays) {
  // Sets the stored status directly, without the cancel command, so no cancel request or event
  // precedes the feedback.
  lib.exec("UPDATE cloud_agent_runs SET status = 'cancelled'");
  // The cloud reports succeeded, which must not replace a stored cancelled.
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"succeeded"}})")});
  const std::string answer = call("cloud_agent_feedback", R"({"runId":"R","feedbackAction":"accept"})");
  EXPECT_NE(answer.find(R"("status":"cancelled")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("feedbackAction":"accept")"), std::string::npos) << answer;
  EXPECT_EQ(column("status"), "cancelled");
  EXPECT_EQ(column("feedback_action"), "accept");
}

// The decision and the refresh are separate requests: the cancel has already reached the cloud
// when the get fails, and the row then keeps its old status.
TEST_F(Steering, ACancelWhoseRefreshFailsLeavesTheOldStatus) {
  agent.script("get", {{.status = 503, .body = "busy"}});
  // The error names the reading of the run, not the cancelling, because the get is what failed.
  EXPECT_EQ(call("cloud_agent_cancel", R"({"runId":"R"})"), R"("err":"cloud: 读取 Agent Run 失败（HTTP 503）")");
  EXPECT_EQ(agent.bodies("cancel"), std::vector<std::string>{R"({"action":"cancel","runId":"R"})"});
  EXPECT_EQ(column("status"), "running");
  EXPECT_TRUE(app.events_snapshot().empty());

  // Once the cloud answers again, an ordinary get brings the cancelled status that the failed
  // refresh missed.
  agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"cancelled"}})")});
  EXPECT_NE(call("cloud_agent_get", R"({"runId":"R"})").find(R"("status":"cancelled")"), std::string::npos);
}

}  // namespace
}  // namespace lumenarch::commands::cloud_agent
