/*
 * Registers one POST handler on the fake cloud and answers each request by the action found in its
 * body, from replies a test has set beforehand. Replies, positions, arrival times and hooks sit in
 * one block under one mutex, shared by the handler and the methods a test calls. Past requests are
 * read back from the cloud itself; only their arrival times are kept here.
 */
#include "support/fake_visual_profile.hpp"

#include <map>
#include <mutex>

#include "support/fake_generate.hpp"

namespace lumenarch::testing {

struct FakeVisualProfile::Scripts {
  std::mutex m;
  std::map<std::string, std::vector<HttpResponse>> replies;
  std::map<std::string, std::size_t> next;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
  std::map<std::string, std::function<void()>> hooks;
};

FakeVisualProfile::FakeVisualProfile(FakeCloud& cloud) : cloud_(cloud), scripts_(std::make_shared<Scripts>()) {
  // The handler holds its own share of the scripts, so they stay valid if the cloud calls it after
  // this object is gone.
  auto s = scripts_;
  cloud_.on("POST", FakeCloud::function_path(kFunction), [s](const HttpRequest& req) {
    const std::string action = FakeGenerateProxy::action_of(req.body);
    std::function<void()> hook;
    {
      std::lock_guard lock(s->m);
      s->arrivals[action].push_back(std::chrono::steady_clock::now());
      if (auto h = s->hooks.find(action); h != s->hooks.end()) hook = h->second;
    }
    // Run without the lock, so a hook may block or call script(); a reply it sets there already
    // answers this request.
    if (hook) hook();
    std::lock_guard lock(s->m);
    auto it = s->replies.find(action);
    if (it == s->replies.end() || it->second.empty())
      return HttpResponse{.status = 500, .body = "no scripted reply for " + action};
    std::size_t& n = s->next[action];
    // The last reply repeats: with two scripted, requests get 0, 1, 1, 1.
    const std::size_t i = std::min(n, it->second.size() - 1);
    ++n;
    return it->second[i];
  });
}

void FakeVisualProfile::script(const std::string& action, std::vector<HttpResponse> replies) {
  std::lock_guard lock(scripts_->m);
  scripts_->replies[action] = std::move(replies);
  scripts_->next[action] = 0;
}

void FakeVisualProfile::before(const std::string& action, std::function<void()> hook) {
  std::lock_guard lock(scripts_->m);
  scripts_->hooks[action] = std::move(hook);
}

std::vector<HttpRequest> FakeVisualProfile::all() const {
  return cloud_.requests_to(FakeCloud::function_path(kFunction));
}

std::vector<HttpRequest> FakeVisualProfile::requests(const std::string& action) const {
  std::vector<HttpRequest> out;
  for (auto& r : all())
    if (FakeGenerateProxy::action_of(r.body) == action) out.push_back(r);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeVisualProfile::arrivals(const std::string& action) const {
  std::lock_guard lock(scripts_->m);
  auto it = scripts_->arrivals.find(action);
  return it == scripts_->arrivals.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

HttpResponse FakeVisualProfile::reply(std::string body, unsigned status) {
  return FakeGenerateProxy::reply(std::move(body), status);
}

}  // namespace lumenarch::testing
