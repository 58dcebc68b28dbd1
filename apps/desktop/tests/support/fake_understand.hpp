#pragma once
// The cloud's "understand-proxy" as tests see it, on a FakeCloud: the
// actions "create" and "get" each answered from a script of their own, with
// every request and its arrival time kept.
//
//   FakeUnderstandProxy und(cloud);
//   und.script("create", {FakeUnderstandProxy::reply(R"({"status":"queued","job_id":"j1"})")});
//   und.script("get", {FakeUnderstandProxy::reply(R"({"status":"succeeded","text":"猫"})")});
//   EXPECT_EQ(und.requests("get").size(), 1u);
#include "support/fake_cloud_function.hpp"

namespace lumenarch::testing {

class FakeUnderstandProxy : public FakeCloudFunction {
 public:
  static constexpr const char* kFunction = "understand-proxy";
  explicit FakeUnderstandProxy(FakeCloud& cloud) : FakeCloudFunction(cloud, kFunction) {}
};

}  // namespace lumenarch::testing
