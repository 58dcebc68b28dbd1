#pragma once
// The cloud's "agent-run" function as tests see it, on a FakeCloud: every
// action answered from a script of its own, optionally per subject (the
// run, artifact, approval or clarification id the body names), a hook per
// action that runs before the reply is chosen (it may block to hold the
// request), served artifact files and upload addresses on the same HTTPS
// server, and a plain-HTTP twin for addresses the client must refuse.
//
//   FakeAgentRun agent(cloud);
//   agent.script("get", {FakeAgentRun::reply(R"({"run":{"status":"running"}})")});
//   agent.script_for("R2", "get", {FakeAgentRun::reply(R"({"run":{"status":"failed"}})")});
//   agent.before("get", [&](const HttpRequest&) { writer.write_row(); });
//   EXPECT_EQ(agent.requests("get").size(), 2u);
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/http_server.hpp"

namespace lumenarch::testing {

class FakeAgentRun {
 public:
  static constexpr const char* kFunction = "agent-run";

  explicit FakeAgentRun(FakeCloud& cloud);
  FakeAgentRun(const FakeAgentRun&) = delete;
  FakeAgentRun& operator=(const FakeAgentRun&) = delete;

  // Replies of one action in turn; the last repeats. An action without a
  // script gets 500.
  void script(const std::string& action, std::vector<HttpResponse> replies);
  // The same for the requests of one subject only; it wins over script().
  void script_for(const std::string& subject, const std::string& action, std::vector<HttpResponse> replies);
  // Runs on the server's thread before each reply of `action` is chosen.
  void before(const std::string& action, std::function<void(const HttpRequest&)> hook);
  // Answers every request of `action` itself; it wins over the scripts.
  void answer(const std::string& action, HttpHandler handler);

  std::vector<HttpRequest> all() const;
  std::vector<HttpRequest> requests(const std::string& action) const;
  // The bodies of one action's requests, in arrival order.
  std::vector<std::string> bodies(const std::string& action) const;

  // The user's decisions (approve, reject, answer_clarification,
  // result_feedback, cancel) answered 200 "{}".
  void accept_decisions();

  // A run the fake keeps, for the runs' own requests that have no
  // script_for: "get" answers {"run":{…},"artifacts":[…], extra}; every
  // artifact is served at a signed address that "artifact_url" hands out,
  // and "artifact_received" (answered "{}") sets its downloaded_at in later
  // gets.
  struct Artifact {
    std::string id;
    std::string bytes;  // the file at its signed address
    std::string role = "final_result";
    std::string mime = "image/png";
  };
  struct Run {
    std::string status = "succeeded";
    std::string feedback = {};  // result_feedback_action; empty leaves it out
    std::vector<Artifact> artifacts = {};
    std::string extra = {};  // more top-level members as JSON text, without braces
  };
  void keep_run(const std::string& run_id, Run run);
  // The "artifact_received" requests of one artifact so far.
  std::size_t received(const std::string& artifact_id) const;

  // A kept run that moves on as the actions arrive: once a request of the
  // next stage's `on` is answered with a 2xx status, the kept run becomes
  // that stage's `then`. A scripted run's "get" is answered from it before
  // any handler of answer().
  struct Stage {
    std::string on;
    Run then;
  };
  void run_script(const std::string& run_id, Run first, std::vector<Stage> stages);
  // The stages the run has not reached yet.
  std::size_t stages_left(const std::string& run_id) const;

  // Local tasks, unless script_for the run says otherwise:
  // "local_task_prepare" hands out an address of kLocalUploadPath for the
  // run and call; a PUT there is kept (or answered `local_upload_status`);
  // "local_task_complete" answers "{}" when its mime, sha256 and bytes match
  // the kept upload, its content type and the prepared type, else 409;
  // "local_task_fail" answers "{}".
  static constexpr const char* kLocalUploadPath = "/local-task-upload";
  void local_upload_status(unsigned status);

  // Serves `bytes` (or a whole answer) at `path` of the HTTPS server and
  // gives its address.
  std::string serve(const std::string& path, const std::string& bytes);
  std::string serve(const std::string& path, HttpResponse answer);
  // Scripts "artifact_url" of `artifact_id` to answer `url`.
  void artifact_url(const std::string& artifact_id, const std::string& url);
  std::string https_url(const std::string& path) const { return cloud_.server().url(path); }
  std::string http_url(const std::string& path) const { return plain_.url(path); }
  LoopbackServer& plain() { return plain_; }
  // PUT `path` of the HTTPS server answered with `reply`.
  void upload_route(const std::string& path, HttpResponse reply);
  // Every PUT the HTTPS server and its twin received.
  std::vector<HttpRequest> uploads() const;
  // Every request for a served path (GET on either server).
  std::vector<HttpRequest> downloads() const;

  static HttpResponse reply(std::string body, unsigned status = 200);
  static std::string sha256_hex(const std::string& bytes);
  // The text member `key` of a compact request body, none without it.
  static std::optional<std::string> member(const std::string& body, const std::string& key);
  static std::string action_of(const std::string& body) { return member(body, "action").value_or(""); }
  // The first of runId, artifactId, approvalId, clarificationId the body names.
  static std::string subject_of(const std::string& body);

 private:
  struct Scripts;
  FakeCloud& cloud_;
  std::shared_ptr<Scripts> scripts_;
  LoopbackServer plain_;
};

}  // namespace lumenarch::testing
