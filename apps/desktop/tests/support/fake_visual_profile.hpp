#pragma once
// The cloud's "visual-profile" as tests see it, on a FakeCloud: each action
// ("capabilities", "create", "get") answered from a script of its own.
//
//   FakeVisualProfile vp(cloud);
//   vp.script("create", {FakeVisualProfile::reply(R"({"status":"queued","job_id":"j1"})")});
//   vp.script("get", {FakeVisualProfile::reply(R"({"status":"succeeded","draft":{"schemaVersion":1}})")});
//   EXPECT_EQ(vp.requests("get").size(), 1u);
#include "support/fake_cloud_function.hpp"

namespace lumenarch::testing {

class FakeVisualProfile : public FakeCloudFunction {
 public:
  static constexpr const char* kFunction = "visual-profile";
  explicit FakeVisualProfile(FakeCloud& cloud) : FakeCloudFunction(cloud, kFunction) {}
};

}  // namespace lumenarch::testing
