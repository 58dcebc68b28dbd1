#pragma once
// The cloud's "visual-profile" as tests see it, on a FakeCloud: each action
// ("capabilities", "create", "get") answered from a script of its own.
//
//   FakeVisualProfile vp(cloud);
//   vp.script("create", {FakeVisualProfile::reply(R"({"status":"queued","job_id":"j1"})")});
//   vp.script("get", {FakeVisualProfile::reply(R"({"status":"succeeded","draft":{"schemaVersion":1}})")});
//   EXPECT_EQ(vp.requests("get").size(), 1u);
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/http_server.hpp"

namespace lumenarch::testing {

class FakeVisualProfile {
 public:
  static constexpr const char* kFunction = "visual-profile";

  explicit FakeVisualProfile(FakeCloud& cloud);
  FakeVisualProfile(const FakeVisualProfile&) = delete;
  FakeVisualProfile& operator=(const FakeVisualProfile&) = delete;

  // Replies of one action in turn; the last repeats. An action without a
  // script gets 500.
  void script(const std::string& action, std::vector<HttpResponse> replies);
  // Runs (on the server's thread) before each reply of `action` is chosen.
  void before(const std::string& action, std::function<void()> hook);
  std::vector<HttpRequest> requests(const std::string& action) const;
  std::vector<HttpRequest> all() const;
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& action) const;

  static HttpResponse reply(std::string body, unsigned status = 200);

 private:
  struct Scripts;
  FakeCloud& cloud_;
  std::shared_ptr<Scripts> scripts_;
};

}  // namespace lumenarch::testing
