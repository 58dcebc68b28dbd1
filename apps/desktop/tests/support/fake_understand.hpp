#pragma once
// The cloud's "understand-proxy" as tests see it, on a FakeCloud: the
// actions "create" and "get" each answered from a script of their own, with
// every request and its arrival time kept.
//
//   FakeUnderstandProxy und(cloud);
//   und.script("create", {FakeUnderstandProxy::reply(R"({"status":"queued","job_id":"j1"})")});
//   und.script("get", {FakeUnderstandProxy::reply(R"({"status":"succeeded","text":"猫"})")});
//   EXPECT_EQ(und.requests("get").size(), 1u);
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/http_server.hpp"

namespace lumenarch::testing {

class FakeUnderstandProxy {
 public:
  static constexpr const char* kFunction = "understand-proxy";

  explicit FakeUnderstandProxy(FakeCloud& cloud);
  FakeUnderstandProxy(const FakeUnderstandProxy&) = delete;
  FakeUnderstandProxy& operator=(const FakeUnderstandProxy&) = delete;

  // Replies of one action in turn; the last repeats. An action without a
  // script gets 500.
  void script(const std::string& action, std::vector<HttpResponse> replies);
  std::vector<HttpRequest> requests(const std::string& action) const;
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& action) const;

  static HttpResponse reply(std::string body, unsigned status = 200);

 private:
  struct Scripts;
  FakeCloud& cloud_;
  std::shared_ptr<Scripts> scripts_;
};

}  // namespace lumenarch::testing
