/*
 * Carries decisions about a run to the cloud: approving or rejecting a plan, answering a
 * clarification, cancelling, and giving feedback. Each command builds a request body and hands it
 * to one shared path, which sends it, refreshes the run and answers the run with its change event.
 * A failed send ends that path before the refresh. Feedback has one more step, in which its action
 * is stored locally against the refreshed run.
 */
#include "commands/agents/cloud_agent_steering.hpp"

#include <memory>
#include <utility>

#include "base/utf8.hpp"
#include "cloud/agent_run.hpp"
#include "cloud/agent_run_refresh.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "commands/agents/cloud_agent_runs.hpp"
#include "commands/frame_async.hpp"
#include "core/agent_runs/ingest.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::cloud_agent {

namespace asio = boost::asio;
using records::CloudAgentRun;

namespace {

// Both limits count characters, not bytes, and apply after trimming. An answer of 240 Chinese
// characters at three bytes each takes 720 bytes and still passes.
constexpr std::size_t kMaxAnswerChars = 240;
constexpr std::size_t kMaxFeedbackChars = 2000;

struct EmitRunChanged {
  void operator()(shell::App& app, const CloudAgentRun& run) const { emit_run_changed(app, run); }
};

// One decision: the body sent, its failure label, the run refreshed after it
// and, for a feedback, the action kept locally.
struct Decision {
  // Not owned, so the runtime must outlive the decision; the states below are shared.
  shell::Runtime* rt;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  std::string run_id;
  json::Value body;
  std::string label;
  std::optional<std::string> feedback;
};

// Holding the shared decision in the coroutine keeps the body, the label and the states alive
// across each wait.
asio::awaitable<Result<CloudAgentRun>> decide(std::shared_ptr<const Decision> d) {
  auto sending = cloud::agent_run::call_agent_run(*d->cloud, *d->auth, d->body, d->label);
  Result<json::Value> sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error());
  auto refreshing = cloud::agent_run::refresh_run(*d->rt, d->db, *d->cloud, *d->auth, d->run_id);
  Result<CloudAgentRun> refreshed = co_await std::move(refreshing);
  // A failed refresh is answered as an error although the decision has already been sent, and a
  // feedback action is then not stored. Without feedback the refreshed run is the final answer.
  if (!refreshed || !d->feedback) co_return refreshed;
  // The task holds the decision too, so the feedback text and the database stay valid while it
  // runs. The answer is what the storing returns, not the run refreshed above.
  auto storing = shell::on_blocking(*d->rt, [d, run = std::move(*refreshed)] {
    return core::agent_runs::store_feedback_action(*d->db, run, *d->feedback);
  });
  co_return co_await std::move(storing);
}

// Sends the decision and answers the refreshed run with its change event.
void run_decision(Frame& f, std::string run_id, json::Value body, std::string label,
                  std::optional<std::string> feedback = std::nullopt) {
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  auto d = std::make_shared<const Decision>(Decision{&f.app().runtime(), std::move(db), std::move(cloud),
                                                     std::move(auth), std::move(run_id), std::move(body),
                                                     std::move(label), std::move(feedback)});
  // The lambda only passes the pointer on; decide keeps its own copy and does not depend on the
  // lambda's lifetime.
  std::move(f).run_async([d]() { return decide(d); }, write_json, EmitRunChanged{});
}

// Makes an owning copy, so a body can be built from views and from strings that are moved away
// afterwards.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

const ArgsInfo& DecideApprovalArgs::args() {
  using A = DecideApprovalArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::run_id>("runId"), required<&A::approval_id>("approvalId"), required<&A::approve>("approve")});
  return info;
}

const ArgsInfo& AnswerClarificationArgs::args() {
  using A = AnswerClarificationArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::run_id>("runId"), required<&A::clarification_id>("clarificationId"),
                    required<&A::context_hash>("contextHash"), required<&A::answer>("answer")});
  return info;
}

const ArgsInfo& FeedbackArgs::args() {
  using A = FeedbackArgs;
  static const ArgsInfo info = args_info<A>({required<&A::run_id>("runId"),
                                             required<&A::feedback_action>("feedbackAction"),
                                             optional<&A::text>("text")});
  return info;
}

void cloud_agent_decide_approval(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<DecideApprovalArgs>());
  const char* action = a.approve ? "approve" : "reject";
  std::string label = a.approve ? "批准 Agent 计划失败" : "拒绝 Agent 计划失败";
  // The cloud finds the run from the approval; runId only names the refresh.
  json::Value body(json::Object{{"action", text(action)}, {"approvalId", text(a.approval_id)}});
  run_decision(f, std::move(a.run_id), std::move(body), std::move(label));
}

void cloud_agent_answer_clarification(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<AnswerClarificationArgs>());
  // A view into a.answer, which must stay unchanged until the body is built. An answer of nothing
  // but whitespace trims to zero characters and is refused.
  const std::string_view answer = base::utf8::trim(a.answer);
  const std::size_t chars = base::utf8::char_count(answer);
  if (chars < 1 || chars > kMaxAnswerChars) return f.fail(AppError::other("Agent 澄清答案无效").display());
  json::Value body(json::Object{{"action", text("answer_clarification")},
                                {"answer", text(answer)},
                                {"clarificationId", text(a.clarification_id)},
                                {"contextHash", text(a.context_hash)}});
  run_decision(f, std::move(a.run_id), std::move(body), "提交 Agent 澄清答案失败");
}

void cloud_agent_cancel(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunIdArgs>());
  // The body copies the run id before the next line moves it away.
  json::Value body(json::Object{{"action", text("cancel")}, {"runId", text(a.run_id)}});
  run_decision(f, std::move(a.run_id), std::move(body), "取消 Agent Run 失败");
}

void cloud_agent_feedback(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<FeedbackArgs>());
  if (a.feedback_action != "accept" && a.feedback_action != "retry")
    return f.fail(AppError::other("Agent 反馈动作无效").display());
  // Needs a name because the trimmed remark is a view into it; a temporary would be gone by the
  // next line.
  const std::string given = a.text.value_or("");
  const std::string_view remark = base::utf8::trim(given);
  // Only the upper limit is checked, so an empty remark is allowed, unlike an empty clarification
  // answer. A missing text is sent as an empty string.
  if (base::utf8::char_count(remark) > kMaxFeedbackChars)
    return f.fail(AppError::other("Agent 反馈最多 2000 个字符").display());
  json::Value body(json::Object{{"action", text("result_feedback")},
                                {"feedbackAction", text(a.feedback_action)},
                                {"runId", text(a.run_id)},
                                {"text", text(remark)}});
  // Copied because the body needs the action as well. Passing it on is what makes decide store the
  // feedback; the other commands leave it out.
  std::string action = a.feedback_action;
  run_decision(f, std::move(a.run_id), std::move(body), "提交 Agent 结果反馈失败", std::move(action));
}

}  // namespace lumenarch::commands::cloud_agent
