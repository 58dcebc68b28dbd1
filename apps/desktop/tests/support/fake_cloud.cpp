/*
 * Plays the cloud's side of a test: replies are routed by method and path, and helpers build token
 * replies and the environment that points the program at the server. The sign-in routes depend on
 * one another. An OTP request leaves its code challenge and a WeChat GET its state; the later
 * token or WeChat POST must match one of them before it gets a scripted reply, so the first step
 * has to come first. These routes share one locked record, whose mutex also guards their reply
 * counters.
 */
#include "support/fake_cloud.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace lumenarch::testing {

namespace {

// URL-safe Base64 without padding. "M" (01001101) gives 010011, which is T; the two bits left over
// are filled up to 010000, which is Q, so the result is "TQ".
std::string b64url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Older bits run off the top of the 32-bit accumulator, which does no harm because fewer than
    // six are still pending here.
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

// What the first sign-in steps leave for the second ones. Entries stay after a match, so several
// sign-ins can overlap and an entry can match again.
struct FakeCloud::SignIn {
  std::mutex m;
  std::vector<std::string> challenges;
  std::vector<std::string> wechat_states;
};

FakeCloud::FakeCloud(const TestCa& ca)
    : server_(ca), ca_file_(ca.ca_file().string()), sign_in_(std::make_shared<SignIn>()) {}

std::string FakeCloud::base_url() const {
  std::string u = server_.url("/");
  // The slash is dropped so that paths which start with one, such as those of function_path(), can
  // be appended.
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
  // Held by shared pointer because a mutex cannot be copied, and a lambda holding one directly
  // could not be either.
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

// `user` is inserted as JSON text, not as a string, and the tokens are not escaped. Without
// `expires_at` the member is left out and the reply carries just the relative `expires_in`.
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

// Shaped as a JWT with header, payload and signature. The last part is text built from the tag
// rather than a computed HMAC, so the token suits code that reads `exp` without verifying the
// signature.
std::string FakeCloud::access_token_with_exp(std::int64_t exp, const std::string& tag) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         b64url("{\"sub\":\"" + tag + "\",\"exp\":" + std::to_string(exp) + "}") + "." + b64url("sig-" + tag);
}

std::vector<std::string> FakeCloud::env() const {
  return {"LUMENARCH_CLOUD_BASE_URL=" + base_url(), std::string("LUMENARCH_CLOUD_PUBLISHABLE_KEY=") + kPublishableKey,
          "LUMENARCH_TEST_CA_FILE=" + ca_file_, "LUMENARCH_TEST=1"};
}

// ---- Sign-in routes --------------------------------------------------------

namespace {

// The string member `key` of a compact JSON body (escapes kept as sent);
// empty when there is none.
std::string body_text(const std::string& body, std::string_view key) {
  const std::string opening = "\"" + std::string(key) + "\":\"";
  const auto at = body.find(opening);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + opening.size(); i < body.size() && body[i] != '"'; ++i) {
    // The backslash is dropped and the character after it taken as is, so an escaped quote does
    // not end the value.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

// Gives the raw value, so an encoded & inside it does not split the pair; redirect_state() decodes
// afterwards.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(key + "=")) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow: "%2F" becomes "/", while a cut-off "%2" at the end stays as it
    // is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

HttpResponse json_reply(unsigned status, std::string body) {
  return HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Replies given in turn, the last repeating.
struct Turns {
  std::vector<HttpResponse> replies;
  std::size_t next = 0;
  // The caller must hold the lock of SignIn, as `next` has none of its own.
  HttpResponse take() {
    if (replies.empty()) return HttpResponse{.status = 500, .body = "no scripted reply"};
    return replies[std::min(next++, replies.size() - 1)];
  }
};

}  // namespace

void FakeCloud::serve_otp(std::vector<HttpResponse> replies) {
  // An empty list means success here, whereas serve_pkce() and serve_wechat_login() then answer a
  // matching request with 500.
  if (replies.empty()) replies.push_back(json_reply(200, "{}"));
  auto turns = std::make_shared<Turns>(Turns{std::move(replies)});
  server_.route("POST", kOtpPath, [s = sign_in_, turns](const HttpRequest& req) {
    std::lock_guard lock(s->m);
    // Recorded whatever the reply will be, so even a scripted error leaves a challenge that
    // serve_pkce() accepts.
    s->challenges.push_back(body_text(req.body, "code_challenge"));
    return turns->take();
  });
}

void FakeCloud::serve_pkce(std::vector<HttpResponse> replies) {
  auto turns = std::make_shared<Turns>(Turns{std::move(replies)});
  server_.route("POST", kTokenPath, [s = sign_in_, turns](const HttpRequest& req) {
    // The whole target is compared, so an added query parameter is turned down as well.
    if (req.target != std::string(kTokenPath) + "?grant_type=pkce")
      return json_reply(400, R"({"error_code":"unsupported_grant_type","msg":"only pkce is served"})");
    const std::string verifier = body_text(req.body, "code_verifier");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // PKCE's S256 method: the 32-byte digest becomes 43 characters, which must equal a challenge
    // sent to the OTP route. Refusals return before take() and so use up no scripted reply.
    const std::string challenge = b64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    std::lock_guard lock(s->m);
    const bool known = std::find(s->challenges.begin(), s->challenges.end(), challenge) != s->challenges.end();
    if (!known || body_text(req.body, "auth_code").empty())
      return json_reply(400, R"({"error_code":"bad_code_verifier","msg":"code challenge does not match"})");
    return turns->take();
  });
}

void FakeCloud::serve_wechat_login(std::vector<HttpResponse> replies) {
  auto turns = std::make_shared<Turns>(Turns{std::move(replies)});
  const std::string path = function_path(kWechatFunction);
  server_.route("GET", path, [s = sign_in_](const HttpRequest& req) {
    const std::string state = query_value(req.target, "state");
    std::lock_guard lock(s->m);
    s->wechat_states.push_back(state);
    return json_reply(200, R"({"qrconnect_url":"https://open.weixin.qq.com/connect/qrconnect?state=)" + state + "\"}");
  });
  server_.route("POST", path, [s = sign_in_, turns](const HttpRequest& req) {
    const std::string state = body_text(req.body, "state");
    std::lock_guard lock(s->m);
    // The state must be the same text that an earlier GET carried, undecoded, in its query. The
    // code has to be present, but its value is not compared with anything.
    const bool known = std::find(s->wechat_states.begin(), s->wechat_states.end(), state) != s->wechat_states.end();
    if (!known || body_text(req.body, "code").empty())
      return json_reply(400, R"({"error":{"message":"state 无效"}})");
    return turns->take();
  });
}

std::vector<std::string> FakeCloud::challenges() const {
  std::lock_guard lock(sign_in_->m);
  return sign_in_->challenges;
}

std::string FakeCloud::redirect_state(const HttpRequest& otp) {
  const std::string redirect = percent_decode(query_value(otp.target, "redirect_to"));
  const auto at = redirect.find("?state=");
  return at == std::string::npos ? std::string() : redirect.substr(at + 7);
}

}  // namespace lumenarch::testing
