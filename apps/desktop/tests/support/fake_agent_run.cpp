/*
 * Answers the POST requests of one cloud function in a test and keeps enough state for later
 * answers to reflect earlier requests. A request first runs its action's hook, then gets a reply:
 * from a staged run for "get", a handler, a kept run or artifact, the local-task exchange, or
 * lastly the scripted replies, with 500 when none fits. The finished answer may then move staged
 * runs on. Uploads arrive by PUT on a second route and are checked when the task reports
 * completion. The state sits behind one mutex in a shared block, while served files and request
 * logs live in the two servers.
 */
#include "support/fake_agent_run.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/sha256.hpp"

namespace lumenarch::testing {

namespace {

// The value comes back as sent, without percent-decoding, and empty when the key is missing. For
// "/local-task-upload?run=R1&call=C2" and the key "call", the first pass skips "run=R1" and the
// second returns "C2".
std::string query_value(const std::string& target, const std::string& key) {
  const std::string needle = key + "=";
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  for (std::size_t at = q + 1; at < target.size();) {
    auto end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    if (target.compare(at, needle.size(), needle) == 0) return target.substr(at + needle.size(), end - at - needle.size());
    at = end + 1;
  }
  return "";
}

// The whole-number member `key` of a compact body, none without one.
std::optional<std::size_t> number_member(const std::string& body, const std::string& key) {
  // A digit must follow the colon directly: "bytes":12} gives 12, since stoul stops at the brace,
  // while a quoted or negative number gives none.
  const std::string needle = "\"" + key + "\":";
  auto at = body.find(needle);
  if (at == std::string::npos || at + needle.size() >= body.size()) return std::nullopt;
  const char first = body[at + needle.size()];
  if (first < '0' || first > '9') return std::nullopt;
  return std::stoul(body.substr(at + needle.size()));
}

}  // namespace

// The state behind the routes. Its methods take no lock themselves, so the caller must hold `m`;
// that is a plain std::mutex, and locking it again inside them would deadlock.
struct FakeAgentRun::Scripts {
  struct Script {
    std::vector<HttpResponse> replies;
    // Goes on counting past the end of `replies`; take() caps it.
    std::size_t next = 0;
  };
  std::mutex m;
  // (subject, action); the subject "" holds the action's own script.
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::map<std::string, std::function<void(const HttpRequest&)>> hooks;
  std::map<std::string, Run> runs;
  std::map<std::string, std::string> artifact_urls;  // artifact id -> signed address
  std::map<std::string, std::string> artifact_run;   // artifact id -> run id
  // Requests counted per artifact id; the mere presence of an entry makes get_reply() report the
  // artifact as downloaded.
  std::map<std::string, std::size_t> received;
  std::map<std::string, std::deque<Stage>> stages;  // run id -> stages to come
  struct Upload {
    std::string content_type;
    std::string body;
  };
  std::map<std::pair<std::string, std::string>, std::string> prepared;  // (run, call) -> mime
  std::map<std::pair<std::string, std::string>, Upload> local_uploads;
  unsigned local_upload_status = 200;
  std::string local_upload_url;

  // An empty subject is ruled out because that key holds the action-wide script, which must not
  // displace kept runs or local tasks.
  bool scripted_for(const std::string& subject, const std::string& action) const {
    return !subject.empty() && scripts.count({subject, action}) > 0;
  }

  // The run must exist, since at() throws otherwise. Texts go in unescaped, so ids, statuses and
  // `extra` must already be fit for JSON. Size and hash are computed from the artifact's bytes and
  // so agree with what keep_run() serves.
  std::string get_reply(const std::string& run_id) const {
    const Run& r = runs.at(run_id);
    std::string out = "{\"run\":{\"status\":\"" + r.status + "\"";
    if (!r.feedback.empty()) out += ",\"result_feedback_action\":\"" + r.feedback + "\"";
    out += "},\"artifacts\":[";
    for (std::size_t i = 0; i < r.artifacts.size(); ++i) {
      const Artifact& a = r.artifacts[i];
      if (i) out += ",";
      const bool marked = received.count(a.id) > 0;
      out += "{\"id\":\"" + a.id + "\",\"role\":\"" + a.role + "\",\"mime\":\"" + a.mime +
             "\",\"bytes\":" + std::to_string(a.bytes.size()) + ",\"sha256\":\"" + sha256_hex(a.bytes) +
             "\",\"downloaded_at\":" + (marked ? "\"2026-01-01T00:00:00Z\"" : "null") + "}";
    }
    out += "]";
    if (!r.extra.empty()) out += "," + r.extra;
    return out + "}";
  }

  // The kept runs' answer, when the request is theirs.
  std::optional<HttpResponse> kept(const std::string& subject, const std::string& action) {
    // A subject's own script takes precedence; returning none lets the request travel on to
    // take().
    if (scripted_for(subject, action)) return std::nullopt;
    if (action == "get" && runs.count(subject)) return reply(get_reply(subject));
    if (action == "artifact_url" && artifact_urls.count(subject))
      return reply("{\"url\":\"" + artifact_urls[subject] + "\"}");
    if (action == "artifact_received" && artifact_run.count(subject)) {
      ++received[subject];
      return reply("{}");
    }
    return std::nullopt;
  }

  // An upload goes through prepare, PUT and complete, tied together by the (run, call) pair;
  // completion compares what the client claims with what arrived.
  std::optional<HttpResponse> local_task(const std::string& action, const std::string& body) {
    const std::string run = member(body, "runId").value_or("");
    const std::string call = member(body, "callId").value_or("");
    if (scripted_for(run, action)) return std::nullopt;
    if (action == "local_task_prepare") {
      prepared[{run, call}] = member(body, "mime").value_or("");
      return reply("{\"uploadUrl\":\"" + local_upload_url + "?run=" + run + "&call=" + call + "\"}");
    }
    if (action == "local_task_complete") {
      auto up = local_uploads.find({run, call});
      auto mime = prepared.find({run, call});
      // Types must match as exact text, so a content type with a charset added differs from the
      // bare one. A member missing from the body is an empty optional, which equals no text or
      // number, and leads to 409.
      const bool same = up != local_uploads.end() && mime != prepared.end() &&
                        member(body, "mime") == mime->second && up->second.content_type == mime->second &&
                        member(body, "sha256") == sha256_hex(up->second.body) &&
                        number_member(body, "bytes") == up->second.body.size();
      if (!same) return reply(R"({"error":{"message":"local task result differs from its upload"}})", 409);
      return reply("{}");
    }
    if (action == "local_task_fail") return reply("{}");
    return std::nullopt;
  }

  // A scripted run moves on after its next stage's action succeeded.
  void advance(const std::string& action, const HttpResponse& answer) {
    if (answer.status < 200 || answer.status > 299) return;
    // All staged runs are looked at, not just the request's subject, and each moves at most one
    // stage per answer. With two stages that both wait for "approve", the first approval reaches
    // the first and the second approval the other.
    for (auto& [run_id, left] : stages) {
      if (left.empty() || left.front().on != action) continue;
      // The state is moved out before pop_front() destroys the stage that holds it.
      runs[run_id] = std::move(left.front().then);
      left.pop_front();
    }
  }
  std::map<std::string, HttpHandler> handlers;

  // A subject's script shadows the action's one even when its list is empty, which gives none and
  // so a 500. With replies A and B, a `next` of 0, 1 and 2 picks index 0, 1 and 1: A, B, B.
  std::optional<HttpResponse> take(const std::string& subject, const std::string& action) {
    auto it = scripts.find({subject, action});
    if (it == scripts.end()) it = scripts.find({"", action});
    if (it == scripts.end() || it->second.replies.empty()) return std::nullopt;
    Script& s = it->second;
    const std::size_t i = std::min(s.next, s.replies.size() - 1);
    ++s.next;
    return s.replies[i];
  }
};

// The routes hold the shared state and not `this`, so the state stays valid if the cloud's server
// answers after this object is gone.
FakeAgentRun::FakeAgentRun(FakeCloud& cloud) : cloud_(cloud), scripts_(std::make_shared<Scripts>()) {
  auto s = scripts_;
  s->local_upload_url = cloud_.server().url(kLocalUploadPath);
  auto choose = [s](const HttpRequest& req, const std::string& action) -> HttpResponse {
    const std::string subject = subject_of(req.body);
    {
      std::lock_guard lock(s->m);
      // Checked ahead of the handlers, so a staged run's "get" does not reach one unless
      // script_for() names the run. The entry in `stages` remains after the last stage is reached,
      // and the run goes on being answered here.
      if (action == "get" && s->stages.count(subject) && !s->scripted_for(subject, action))
        return reply(s->get_reply(subject));
    }
    // Copied under the lock but called without it, as a handler may block or call methods of this
    // class that lock the same mutex.
    HttpHandler handler;
    {
      std::lock_guard lock(s->m);
      if (auto h = s->handlers.find(action); h != s->handlers.end()) handler = h->second;
    }
    if (handler) return handler(req);
    std::lock_guard lock(s->m);
    // Kept runs come before take(), so an action-wide "get" script leaves them alone and serves
    // the other subjects.
    if (auto answer = s->kept(subject, action)) return *answer;
    if (auto answer = s->local_task(action, req.body)) return *answer;
    auto answer = s->take(subject, action);
    if (!answer) return HttpResponse{.status = 500, .body = "no scripted reply for " + action};
    return *answer;
  };
  cloud_.on("POST", FakeCloud::function_path(kFunction), [s, choose](const HttpRequest& req) {
    const std::string action = action_of(req.body);
    std::function<void(const HttpRequest&)> hook;
    {
      std::lock_guard lock(s->m);
      if (auto h = s->hooks.find(action); h != s->hooks.end()) hook = h->second;
    }
    // Outside the lock: a hook may hold its request while others go on.
    if (hook) hook(req);
    HttpResponse answer = choose(req, action);
    // Locked just now because choose() locks for itself. Advancing after the answer means that a
    // "get" which triggers a stage still reports the state before it.
    std::lock_guard lock(s->m);
    s->advance(action, answer);
    return answer;
  });
  cloud_.on("PUT", kLocalUploadPath, [s](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    // A refused upload is not stored, so a later "local_task_complete" for it ends in 409 unless
    // an earlier PUT was kept.
    if (s->local_upload_status != 200) return HttpResponse{.status = s->local_upload_status};
    s->local_uploads[{query_value(req.target, "run"), query_value(req.target, "call")}] =
        Scripts::Upload{req.header("content-type").value_or(""), req.body};
    return HttpResponse{.status = 200};
  });
}

void FakeAgentRun::script(const std::string& action, std::vector<HttpResponse> replies) {
  script_for("", action, std::move(replies));
}

void FakeAgentRun::script_for(const std::string& subject, const std::string& action,
                              std::vector<HttpResponse> replies) {
  std::lock_guard lock(scripts_->m);
  // Replaces an earlier script of the same pair and starts at the first reply again.
  scripts_->scripts[{subject, action}] = Scripts::Script{std::move(replies), 0};
}

void FakeAgentRun::before(const std::string& action, std::function<void(const HttpRequest&)> hook) {
  std::lock_guard lock(scripts_->m);
  scripts_->hooks[action] = std::move(hook);
}

void FakeAgentRun::answer(const std::string& action, HttpHandler handler) {
  std::lock_guard lock(scripts_->m);
  scripts_->handlers[action] = std::move(handler);
}

std::vector<HttpRequest> FakeAgentRun::all() const { return cloud_.requests_to(FakeCloud::function_path(kFunction)); }

std::vector<HttpRequest> FakeAgentRun::requests(const std::string& action) const {
  std::vector<HttpRequest> out;
  for (auto& r : all())
    if (action_of(r.body) == action) out.push_back(r);
  return out;
}

std::vector<std::string> FakeAgentRun::bodies(const std::string& action) const {
  std::vector<std::string> out;
  for (auto& r : requests(action)) out.push_back(r.body);
  return out;
}

// These are action-wide scripts, so script_for() still wins. Their 200 counts as success for
// advance(), so an approval can also move a staged run on.
void FakeAgentRun::accept_decisions() {
  for (const char* action : {"approve", "reject", "answer_clarification", "result_feedback", "cancel"})
    script(action, {reply("{}")});
}

void FakeAgentRun::keep_run(const std::string& run_id, Run run) {
  // The files are routed before the ids are published under the lock, so an address handed out by
  // "artifact_url" already has its file. An artifact id belongs to one run; using it again binds
  // it to the later one.
  std::vector<std::pair<std::string, std::string>> served;
  for (const Artifact& a : run.artifacts) served.emplace_back(a.id, serve("/signed/" + a.id + ".bin", a.bytes));
  std::lock_guard lock(scripts_->m);
  for (auto& [id, url] : served) {
    scripts_->artifact_urls[id] = url;
    scripts_->artifact_run[id] = run_id;
  }
  scripts_->runs[run_id] = std::move(run);
}

void FakeAgentRun::run_script(const std::string& run_id, Run first, std::vector<Stage> stages) {
  // Every stage's artifacts are served now, so moving on only swaps state.
  std::vector<std::pair<std::string, std::string>> served;
  for (const Artifact& a : first.artifacts) served.emplace_back(a.id, serve("/signed/" + a.id + ".bin", a.bytes));
  for (const Stage& st : stages)
    for (const Artifact& a : st.then.artifacts) served.emplace_back(a.id, serve("/signed/" + a.id + ".bin", a.bytes));
  std::lock_guard lock(scripts_->m);
  for (auto& [id, url] : served) {
    scripts_->artifact_urls[id] = url;
    scripts_->artifact_run[id] = run_id;
  }
  scripts_->runs[run_id] = std::move(first);
  scripts_->stages[run_id] = std::deque<Stage>(std::make_move_iterator(stages.begin()),
                                               std::make_move_iterator(stages.end()));
}

std::size_t FakeAgentRun::stages_left(const std::string& run_id) const {
  std::lock_guard lock(scripts_->m);
  auto it = scripts_->stages.find(run_id);
  // Zero stands both for a run at its last stage and for an id without stages.
  return it == scripts_->stages.end() ? 0 : it->second.size();
}

void FakeAgentRun::local_upload_status(unsigned status) {
  std::lock_guard lock(scripts_->m);
  scripts_->local_upload_status = status;
}

std::size_t FakeAgentRun::received(const std::string& artifact_id) const {
  std::lock_guard lock(scripts_->m);
  auto it = scripts_->received.find(artifact_id);
  return it == scripts_->received.end() ? 0 : it->second;
}

std::string FakeAgentRun::serve(const std::string& path, const std::string& bytes) {
  return serve(path, HttpResponse{.status = 200, .body = bytes});
}

// Both servers answer the path, so a client that follows the plain address gets a real answer and
// the request shows up in downloads(). The address returned is the HTTPS one.
std::string FakeAgentRun::serve(const std::string& path, HttpResponse answer) {
  plain_.route("GET", path, answer);
  cloud_.server().route("GET", path, std::move(answer));
  return https_url(path);
}

void FakeAgentRun::artifact_url(const std::string& artifact_id, const std::string& url) {
  // Stored under the artifact's id, this script makes kept() step aside and so replaces the signed
  // address of a kept artifact.
  script_for(artifact_id, "artifact_url", {reply("{\"url\":\"" + url + "\"}")});
}

void FakeAgentRun::upload_route(const std::string& path, HttpResponse reply) {
  plain_.route("PUT", path, reply);
  cloud_.server().route("PUT", path, std::move(reply));
}

// The HTTPS server's requests come first and the twin's after them, so the order across the two is
// not that of arrival.
std::vector<HttpRequest> FakeAgentRun::uploads() const {
  std::vector<HttpRequest> out;
  for (auto& r : cloud_.requests())
    if (r.method == "PUT") out.push_back(r);
  for (auto& r : plain_.requests())
    if (r.method == "PUT") out.push_back(r);
  return out;
}

// Selects by method alone, not by path.
std::vector<HttpRequest> FakeAgentRun::downloads() const {
  std::vector<HttpRequest> out;
  for (auto& r : cloud_.requests())
    if (r.method == "GET") out.push_back(r);
  for (auto& r : plain_.requests())
    if (r.method == "GET") out.push_back(r);
  return out;
}

HttpResponse FakeAgentRun::reply(std::string body, unsigned status) {
  return HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string FakeAgentRun::sha256_hex(const std::string& bytes) { return base::sha256_hex(bytes); }

// Takes the first occurrence at any depth and ends at the next quote, without decoding escapes. A
// space after the colon or a value that is not text gives none.
std::optional<std::string> FakeAgentRun::member(const std::string& body, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  auto at = body.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at += needle.size();
  return body.substr(at, body.find('"', at) - at);
}

// The order matters when a body names several: with both runId and approvalId the run is the
// subject, and a script_for() under the approval's id does not apply.
std::string FakeAgentRun::subject_of(const std::string& body) {
  for (const char* key : {"runId", "artifactId", "approvalId", "clarificationId"})
    if (auto v = member(body, key)) return *v;
  return "";
}

}  // namespace lumenarch::testing
