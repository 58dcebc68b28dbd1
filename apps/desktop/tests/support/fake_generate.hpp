#pragma once
// The cloud's "generate-proxy" as tests see it, on a FakeCloud: the create
// request and the actions "get", "artifact_received" and
// "abandon_video_upload" each answered from a script of their own, result
// files and upload addresses on the same HTTPS server, and a plain-HTTP twin
// for the addresses the client must refuse.
//
//   FakeGenerateProxy gen(cloud);
//   gen.script("create", {FakeGenerateProxy::reply(R"({"status":"queued","remote_task_id":"t1"})")});
//   gen.script("get", {FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
//                                               gen.artifact("/files/a.png", png, "image/png") + "}")});
//   EXPECT_EQ(gen.requests("artifact_received").size(), 1u);
#include <string>
#include <vector>

#include "support/fake_cloud_function.hpp"

namespace lumenarch::testing {

class FakeGenerateProxy : public FakeCloudFunction {
 public:
  static constexpr const char* kFunction = "generate-proxy";

  explicit FakeGenerateProxy(FakeCloud& cloud);

  // Serves `bytes` at `path` of the HTTPS server (GET) and gives the JSON
  // text of its artifact. The declared size and digest can be overridden.
  std::string artifact(const std::string& path, const std::string& bytes, const std::string& mime,
                       const std::string& sha256 = "", long long declared = -1);
  // An address on the HTTPS server or on its plain-HTTP twin.
  std::string https_url(const std::string& path) const { return cloud_.server().url(path); }
  std::string http_url(const std::string& path) const { return plain_.url(path); }
  LoopbackServer& plain() { return plain_; }
  // PUT `path` of the HTTPS server answered with `reply`.
  void upload_route(const std::string& path, HttpResponse reply);
  std::vector<HttpRequest> uploads() const;

  static std::string sha256_hex(const std::string& bytes);

 private:
  LoopbackServer plain_;
};

}  // namespace lumenarch::testing
