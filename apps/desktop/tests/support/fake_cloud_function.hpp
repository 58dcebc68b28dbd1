#pragma once
// One function of the cloud as tests see it, on a FakeCloud: POSTs to it are
// told apart by their "action" ("create" for a body without one), each
// action answered from a script of its own, with every request and its
// arrival time kept. The fakes of single functions build on it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/http_server.hpp"

namespace lumenarch::testing {

class FakeCloudFunction {
 public:
  FakeCloudFunction(FakeCloud& cloud, std::string function);
  FakeCloudFunction(const FakeCloudFunction&) = delete;
  FakeCloudFunction& operator=(const FakeCloudFunction&) = delete;

  // Replies of one action in turn; the last repeats. An action without a
  // script gets 500.
  void script(const std::string& action, std::vector<HttpResponse> replies);
  // Runs (on the server's thread) before each reply of `action` is chosen.
  void before(const std::string& action, std::function<void()> hook);
  // The requests of one action, in arrival order.
  std::vector<HttpRequest> requests(const std::string& action) const;
  std::vector<HttpRequest> all() const;
  // When each request of `action` arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& action) const;

  static HttpResponse reply(std::string body, unsigned status = 200);
  // The value of "action" in a request body, "create" when it has none.
  static std::string action_of(const std::string& body);

 protected:
  FakeCloud& cloud_;

 private:
  struct Scripts;
  std::string path_;
  std::shared_ptr<Scripts> scripts_;
};

}  // namespace lumenarch::testing
