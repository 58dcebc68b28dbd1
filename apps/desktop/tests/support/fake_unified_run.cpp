/*
 * Plays the server side of a run's life, from create through uploads and enqueue to get or cancel.
 * The constructor installs the action handlers on the FakeAgentRun and one PUT route on the
 * FakeCloud, all working on one shared State under its mutex. Create hands out addresses that
 * carry the run id and part in their query, and the PUT route uses these to file each body under
 * its run. Enqueue then checks that everything announced has arrived. Faults and failures set by a
 * test are looked up on each request, so they can change between calls.
 */
#include "support/fake_unified_run.hpp"

#include <mutex>

namespace lumenarch::testing {

namespace {

// The whole-number member `key` of a compact body.
std::size_t number_member(const std::string& body, const std::string& key) {
  // In {"inputCount":3,"x":1} the text after the needle is 3,"x":1} and stoul stops at the comma,
  // giving 3. A missing member counts as 0.
  const std::string needle = "\"" + key + "\":";
  auto at = body.find(needle);
  if (at == std::string::npos) return 0;
  return std::stoul(body.substr(at + needle.size()));
}

// Compares the key only at the start of each parameter: for ?run=run-1&part=2 and "part" it skips
// run=run-1, then returns "2". Values are not percent-decoded, and a missing key gives an empty
// string.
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

HttpResponse refuse(const std::string& message, unsigned status = 409) {
  return FakeAgentRun::reply(R"({"error":{"message":")" + message + R"("}})", status);
}

}  // namespace

// Owned jointly by the FakeUnifiedRuns and its handlers, which capture the shared_ptr rather than
// this.
struct FakeUnifiedRuns::State {
  mutable std::mutex m;
  std::vector<Run> runs;
  std::map<std::string, std::optional<std::string>> faults;
  std::map<std::string, HttpResponse> failures;
  std::string cancel_status = "cancelled";
  std::string upload_base;  // https address of the upload path

  // The pointer leads into the vector, so it is good only while the caller holds m and no run is
  // added.
  Run* find(const std::string& run_id) {
    for (Run& r : runs)
      if (r.run_id == run_id) return &r;
    return nullptr;
  }
  std::string upload(const std::string& run_id, const std::string& part) const {
    return upload_base + "?run=" + run_id + "&part=" + part;
  }
};

FakeUnifiedRuns::FakeUnifiedRuns(FakeCloud& cloud, FakeAgentRun& agent)
    : cloud_(cloud), state_(std::make_shared<State>()) {
  auto s = state_;
  s->upload_base = agent.https_url(kUploadPath);
  // Takes no lock itself: the handlers call it with m already held, and locking a std::mutex again
  // on the same thread is not allowed.
  auto failure = [s](const std::string& action) -> std::optional<HttpResponse> {
    auto it = s->failures.find(action);
    if (it == s->failures.end()) return std::nullopt;
    return it->second;
  };
  agent.answer("create", [s, failure](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    // Checked before any state changes, so a create that is made to fail leaves no run behind.
    if (auto f = failure("create")) return *f;
    const std::string key = FakeAgentRun::member(req.body, "idempotencyKey").value_or("");
    Run* run = nullptr;
    for (Run& r : s->runs)
      if (r.idempotency_key == key) run = &r;
    // A repeated key finds the earlier run and gets the same run id and addresses; the hash and
    // count of the first request stay in force. Ids follow creation order: run-1, run-2 and so on.
    if (!run) {
      Run fresh;
      fresh.run_id = "run-" + std::to_string(s->runs.size() + 1);
      fresh.idempotency_key = key;
      fresh.manifest_hash = FakeAgentRun::member(req.body, "inputManifestHash").value_or("");
      fresh.input_count = number_member(req.body, "inputCount");
      s->runs.push_back(std::move(fresh));
      run = &s->runs.back();
    }
    std::string uploads = "[";
    // Ordinals start at 1, matching the range the PUT route accepts.
    for (std::size_t k = 1; k <= run->input_count; ++k)
      uploads += (k > 1 ? "," : "") + std::string(R"({"ordinal":)") + std::to_string(k) + R"(,"uploadUrl":")" +
                 s->upload(run->run_id, std::to_string(k)) + "\"}";
    uploads += "]";
    std::vector<std::pair<std::string, std::optional<std::string>>> members = {
        {"runId", "\"" + run->run_id + "\""},
        {"conversationId", "\"conv-" + run->run_id + "\""},
        {"agentRuntime", R"("qvm")"},
        {"uploadUrl", "\"" + s->upload(run->run_id, "manifest") + "\""},
        {"inputUploads", uploads}};
    // A fault replaces a member of the same name or adds a new one. Its value is inserted as raw
    // JSON, so a string has to bring its own quotes.
    for (const auto& [member, value] : s->faults) {
      bool replaced = false;
      for (auto& m : members)
        if (m.first == member) m.second = value, replaced = true;
      if (!replaced) members.emplace_back(member, value);
    }
    std::string body = "{";
    for (const auto& [member, value] : members)
      if (value) body += (body.size() > 1 ? "," : "") + ("\"" + member + "\":") + *value;
    return FakeAgentRun::reply(body + "}");
  });
  cloud.on("PUT", kUploadPath, [s](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    Run* run = s->find(query_value(req.target, "run"));
    if (!run) return refuse("unknown run", 404);
    const std::string part = query_value(req.target, "part");
    if (part == "manifest") {
      // The digest covers the exact bytes received, and a manifest that differs is refused without
      // being stored.
      if (FakeAgentRun::sha256_hex(req.body) != run->manifest_hash) return refuse("manifest digest differs", 400);
      run->manifest = req.body;
      return HttpResponse{.status = 200};
    }
    const std::size_t ordinal = std::stoul(part);
    if (ordinal < 1 || ordinal > run->input_count) return refuse("no such input", 400);
    // Keyed by ordinal, so sending the same image again replaces it instead of raising the count.
    run->images[ordinal] = req.body;
    return HttpResponse{.status = 200};
  });
  agent.answer("enqueue", [s, failure](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    if (auto f = failure("enqueue")) return *f;
    Run* run = s->find(FakeAgentRun::member(req.body, "runId").value_or(""));
    if (!run) return refuse("unknown run", 404);
    // Stored ordinals all lie in 1..input_count, so equal sizes mean that none is missing. A run
    // with input_count 0 needs only its manifest.
    if (!run->manifest || run->images.size() != run->input_count) return refuse("inputs missing");
    run->queued = true;
    return FakeAgentRun::reply(R"({"status":"queued"})");
  });
  agent.answer("cancel", [s, failure](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    if (auto f = failure("cancel")) return *f;
    // The run is marked whatever cancel_status says, so a later get reports "cancelled" even when
    // this reply carried another status. An unknown run gets the same reply.
    if (Run* run = s->find(FakeAgentRun::member(req.body, "runId").value_or(""))) run->cancelled = true;
    return FakeAgentRun::reply(R"({"status":")" + s->cancel_status + "\"}");
  });
  agent.answer("get", [s, failure](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    if (auto f = failure("get")) return *f;
    Run* run = s->find(FakeAgentRun::member(req.body, "runId").value_or(""));
    if (!run) return refuse("unknown run", 404);
    // Cancelled wins over queued, since cancelling leaves the queued flag set.
    const std::string status = run->cancelled ? "cancelled" : run->queued ? "queued" : "uploading";
    return FakeAgentRun::reply(R"({"conversationId":"conv-)" + run->run_id + R"(","run":{"id":")" + run->run_id +
                               R"(","status":")" + status + R"(","agent_runtime":"qvm"},"events":[],"artifacts":[]})");
  });
}

std::vector<FakeUnifiedRuns::Run> FakeUnifiedRuns::runs() const {
  std::lock_guard lock(state_->m);
  return state_->runs;
}

void FakeUnifiedRuns::fault(const std::string& member, std::optional<std::string> json) {
  std::lock_guard lock(state_->m);
  state_->faults[member] = std::move(json);
}

void FakeUnifiedRuns::fail(const std::string& action, HttpResponse reply) {
  std::lock_guard lock(state_->m);
  state_->failures[action] = std::move(reply);
}

void FakeUnifiedRuns::cancel_status(const std::string& status) {
  std::lock_guard lock(state_->m);
  state_->cancel_status = status;
}

std::string FakeUnifiedRuns::manifest_url(const std::string& run_id) const {
  // Read without the lock, as upload_base is written only in the constructor.
  return state_->upload(run_id, "manifest");
}

std::string FakeUnifiedRuns::input_url(const std::string& run_id, std::size_t ordinal) const {
  return state_->upload(run_id, std::to_string(ordinal));
}

}  // namespace lumenarch::testing
