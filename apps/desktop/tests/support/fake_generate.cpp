#include "support/fake_generate.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/sha256.hpp"

namespace lumenarch::testing {

struct FakeGenerateProxy::Scripts {
  std::mutex m;
  std::map<std::string, std::vector<HttpResponse>> replies;
  std::map<std::string, std::size_t> next;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
  std::map<std::string, std::function<void()>> hooks;
};

FakeGenerateProxy::FakeGenerateProxy(FakeCloud& cloud) : cloud_(cloud), scripts_(std::make_shared<Scripts>()) {
  auto s = scripts_;
  cloud_.on("POST", FakeCloud::function_path(kFunction), [s](const HttpRequest& req) {
    const std::string action = action_of(req.body);
    std::lock_guard lock(s->m);
    s->arrivals[action].push_back(std::chrono::steady_clock::now());
    if (auto h = s->hooks.find(action); h != s->hooks.end() && h->second) h->second();
    auto it = s->replies.find(action);
    if (it == s->replies.end() || it->second.empty())
      return HttpResponse{.status = 500, .body = "no scripted reply for " + action};
    std::size_t& n = s->next[action];
    const std::size_t i = std::min(n, it->second.size() - 1);
    ++n;
    return it->second[i];
  });
}

void FakeGenerateProxy::script(const std::string& action, std::vector<HttpResponse> replies) {
  auto& s = scripts_;
  std::lock_guard lock(s->m);
  s->replies[action] = std::move(replies);
  s->next[action] = 0;
}

std::vector<std::chrono::steady_clock::time_point> FakeGenerateProxy::arrivals(const std::string& action) const {
  std::lock_guard lock(scripts_->m);
  auto it = scripts_->arrivals.find(action);
  return it == scripts_->arrivals.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

void FakeGenerateProxy::before(const std::string& action, std::function<void()> hook) {
  std::lock_guard lock(scripts_->m);
  scripts_->hooks[action] = std::move(hook);
}

std::string FakeGenerateProxy::action_of(const std::string& body) {
  const std::string key = "\"action\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return "create";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

std::vector<HttpRequest> FakeGenerateProxy::all() const {
  return cloud_.requests_to(FakeCloud::function_path(kFunction));
}

std::vector<HttpRequest> FakeGenerateProxy::requests(const std::string& action) const {
  std::vector<HttpRequest> out;
  for (auto& r : all())
    if (action_of(r.body) == action) out.push_back(r);
  return out;
}

std::string FakeGenerateProxy::artifact(const std::string& path, const std::string& bytes, const std::string& mime,
                                        const std::string& sha256, long long declared) {
  cloud_.server().route("GET", path, HttpResponse{.status = 200, .body = bytes});
  const std::string digest = sha256.empty() ? sha256_hex(bytes) : sha256;
  const long long size = declared >= 0 ? declared : static_cast<long long>(bytes.size());
  return "{\"url\":\"" + https_url(path) + "\",\"mime\":\"" + mime + "\",\"bytes\":" + std::to_string(size) +
         ",\"sha256\":\"" + digest + "\"}";
}

void FakeGenerateProxy::upload_route(const std::string& path, HttpResponse reply) {
  cloud_.server().route("PUT", path, std::move(reply));
}

std::vector<HttpRequest> FakeGenerateProxy::uploads() const {
  std::vector<HttpRequest> out;
  for (auto& r : cloud_.requests())
    if (r.method == "PUT") out.push_back(r);
  return out;
}

HttpResponse FakeGenerateProxy::reply(std::string body, unsigned status) {
  return HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string FakeGenerateProxy::sha256_hex(const std::string& bytes) { return base::sha256_hex(bytes); }

}  // namespace lumenarch::testing
