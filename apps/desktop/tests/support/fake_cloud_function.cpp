/*
 * Tells the POSTs of one function path apart by the action in their body and answers each action
 * from its own list of replies. The constructor registers one handler on the FakeCloud, which
 * notes the arrival time, runs the action's hook and then picks the reply. Tests fill the scripts
 * and hooks through the same mutex-guarded state, while the requests themselves are read back from
 * the FakeCloud's record and filtered by action.
 */
#include "support/fake_cloud_function.hpp"

#include <map>
#include <mutex>

namespace lumenarch::testing {

// Shared with the route handler, which keeps its own shared_ptr and so doesn't depend on this
// object's lifetime. Each map is keyed by action and touched only with m held.
struct FakeCloudFunction::Scripts {
  std::mutex m;
  std::map<std::string, std::vector<HttpResponse>> replies;
  std::map<std::string, std::size_t> next;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
  std::map<std::string, std::function<void()>> hooks;
};

FakeCloudFunction::FakeCloudFunction(FakeCloud& cloud, std::string function)
    : cloud_(cloud), path_(FakeCloud::function_path(function)), scripts_(std::make_shared<Scripts>()) {
  auto s = scripts_;
  cloud_.on("POST", path_, [s](const HttpRequest& req) {
    const std::string action = action_of(req.body);
    std::function<void()> hook;
    {
      std::lock_guard lock(s->m);
      s->arrivals[action].push_back(std::chrono::steady_clock::now());
      // Copied out, so the call below needs no lock and isn't disturbed when before() replaces the
      // hook meanwhile.
      if (auto h = s->hooks.find(action); h != s->hooks.end()) hook = h->second;
    }
    // Outside the lock: a hook may script the next replies.
    if (hook) hook();
    // The lookup comes after the hook, so a script set by the hook already answers this request.
    std::lock_guard lock(s->m);
    auto it = s->replies.find(action);
    if (it == s->replies.end() || it->second.empty())
      return HttpResponse{.status = 500, .body = "no scripted reply for " + action};
    std::size_t& n = s->next[action];
    // With two replies, n goes 0, 1, 2 and i goes 0, 1, 1. The empty check above keeps size() - 1
    // from wrapping.
    const std::size_t i = std::min(n, it->second.size() - 1);
    ++n;
    return it->second[i];
  });
}

void FakeCloudFunction::script(const std::string& action, std::vector<HttpResponse> replies) {
  std::lock_guard lock(scripts_->m);
  scripts_->replies[action] = std::move(replies);
  scripts_->next[action] = 0;
}

void FakeCloudFunction::before(const std::string& action, std::function<void()> hook) {
  std::lock_guard lock(scripts_->m);
  scripts_->hooks[action] = std::move(hook);
}

std::vector<HttpRequest> FakeCloudFunction::all() const { return cloud_.requests_to(path_); }

std::vector<HttpRequest> FakeCloudFunction::requests(const std::string& action) const {
  std::vector<HttpRequest> out;
  for (auto& r : all())
    if (action_of(r.body) == action) out.push_back(r);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeCloudFunction::arrivals(const std::string& action) const {
  std::lock_guard lock(scripts_->m);
  auto it = scripts_->arrivals.find(action);
  return it == scripts_->arrivals.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

HttpResponse FakeCloudFunction::reply(std::string body, unsigned status) {
  return HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string FakeCloudFunction::action_of(const std::string& body) {
  // Matches compact JSON text only: {"action":"get"} gives "get", but with a space after the colon
  // the body counts as "create".
  const std::string key = "\"action\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return "create";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

}  // namespace lumenarch::testing
