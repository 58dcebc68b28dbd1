#pragma once
// The cloud service as tests see it: routes on a loopback HTTPS server that
// record every request and answer from a script per route. The token
// endpoint and the functions come with helpers; other routes are added with
// script() or on() by the tests that need them.
//
//   TestCa ca;
//   FakeCloud cloud(ca);
//   cloud.script_token({FakeCloud::token_reply("at", "rt", 3600)});
//   cloud.script_function("generate-proxy", {{.status = 200, .body = "{}"}});
//   ... cloud.base_url(), FakeCloud::kPublishableKey ...
//   EXPECT_EQ(cloud.requests_to("/auth/v1/token").size(), 1u);
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace lumenarch::testing {

class FakeCloud {
 public:
  static constexpr const char* kPublishableKey = "sb_publishable_test";
  static constexpr const char* kTokenPath = "/auth/v1/token";

  explicit FakeCloud(const TestCa& ca);
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  // The path of a function: "/functions/v1/<name>".
  static std::string function_path(const std::string& name);

  // Replies given in turn; the last one repeats. Replaces the route's script.
  void script(const std::string& method, const std::string& path, std::vector<HttpResponse> replies);
  // A route answered by `handler` (the request is recorded all the same).
  void on(const std::string& method, const std::string& path, HttpHandler handler);
  void script_token(std::vector<HttpResponse> replies) { script("POST", kTokenPath, std::move(replies)); }
  void script_function(const std::string& name, std::vector<HttpResponse> replies) {
    script("POST", function_path(name), std::move(replies));
  }

  // Every request received, in arrival order; those of one path.
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests_to(const std::string& path) const;

  LoopbackServer& server() { return server_; }

  // A token endpoint reply. `user` is the JSON text of the "user" member
  // (none leaves it out).
  static HttpResponse token_reply(const std::string& access_token, const std::string& refresh_token,
                                  std::int64_t expires_in, std::optional<std::string> user = std::nullopt,
                                  std::optional<std::int64_t> expires_at = std::nullopt);
  // A token of three base64url segments whose payload carries this "exp".
  static std::string access_token_with_exp(std::int64_t exp, const std::string& tag = "t");
  // The environment entries ("KEY=value") that point a launched program at
  // this cloud and make it trust the test CA.
  std::vector<std::string> env() const;

  // ---- Sign-in routes ------------------------------------------------------
  static constexpr const char* kOtpPath = "/auth/v1/otp";
  static constexpr const char* kWechatFunction = "wechat-login";
  // The OTP route: records the code challenge of every request and answers
  // `replies` in turn (200 "{}" when none are given).
  void serve_otp(std::vector<HttpResponse> replies = {});
  // The PKCE grant of the token route (it replaces the route's script):
  // `replies` in turn when b64url(sha256(code_verifier)) is a recorded
  // challenge and auth_code is not empty, else 400 "bad_code_verifier".
  // Other grants get 400.
  void serve_pkce(std::vector<HttpResponse> replies);
  // The two wechat-login routes: the GET records its state and answers a
  // QR page address holding it; the POST answers `replies` in turn when its
  // state was handed out and its code is not empty, else 400.
  void serve_wechat_login(std::vector<HttpResponse> replies);
  std::vector<std::string> challenges() const;
  // The state inside the decoded redirect_to of an OTP request.
  static std::string redirect_state(const HttpRequest& otp);

 private:
  struct SignIn;
  LoopbackServer server_;
  std::string ca_file_;
  std::shared_ptr<SignIn> sign_in_;
};

}  // namespace lumenarch::testing
