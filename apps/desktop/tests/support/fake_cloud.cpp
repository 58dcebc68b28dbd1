#include "support/fake_cloud.hpp"

#include <memory>

namespace lumenarch::testing {

namespace {

std::string b64url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

FakeCloud::FakeCloud(const TestCa& ca) : server_(ca), ca_file_(ca.ca_file().string()) {}

std::string FakeCloud::base_url() const {
  std::string u = server_.url("/");
  u.pop_back();
  return u;
}

std::string FakeCloud::function_path(const std::string& name) { return "/functions/v1/" + name; }

void FakeCloud::script(const std::string& method, const std::string& path, std::vector<HttpResponse> replies) {
  struct Script {
    std::mutex m;
    std::vector<HttpResponse> replies;
    std::size_t next = 0;
  };
  auto s = std::make_shared<Script>();
  s->replies = std::move(replies);
  server_.route(method, path, [s](const HttpRequest&) {
    std::lock_guard lock(s->m);
    if (s->replies.empty()) return HttpResponse{.status = 500, .body = "no scripted reply"};
    const std::size_t i = std::min(s->next, s->replies.size() - 1);
    ++s->next;
    return s->replies[i];
  });
}

void FakeCloud::on(const std::string& method, const std::string& path, HttpHandler handler) {
  server_.route(method, path, std::move(handler));
}

std::vector<HttpRequest> FakeCloud::requests_to(const std::string& path) const {
  std::vector<HttpRequest> out;
  for (auto& r : server_.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

HttpResponse FakeCloud::token_reply(const std::string& access_token, const std::string& refresh_token,
                                    std::int64_t expires_in, std::optional<std::string> user,
                                    std::optional<std::int64_t> expires_at) {
  std::string body = "{\"access_token\":\"" + access_token + "\",\"refresh_token\":\"" + refresh_token +
                     "\",\"token_type\":\"bearer\",\"expires_in\":" + std::to_string(expires_in);
  if (expires_at) body += ",\"expires_at\":" + std::to_string(*expires_at);
  if (user) body += ",\"user\":" + *user;
  body += "}";
  return HttpResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

std::string FakeCloud::access_token_with_exp(std::int64_t exp, const std::string& tag) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         b64url("{\"sub\":\"" + tag + "\",\"exp\":" + std::to_string(exp) + "}") + "." + b64url("sig-" + tag);
}

std::vector<std::string> FakeCloud::env() const {
  return {"LUMENARCH_CLOUD_BASE_URL=" + base_url(), std::string("LUMENARCH_CLOUD_PUBLISHABLE_KEY=") + kPublishableKey,
          "LUMENARCH_TEST_CA_FILE=" + ca_file_, "LUMENARCH_TEST=1"};
}

}  // namespace lumenarch::testing
