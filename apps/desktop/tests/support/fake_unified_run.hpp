#pragma once
// The cloud's side of new unified runs on a FakeAgentRun: "create" makes one
// run per idempotency key and hands out upload addresses on the HTTPS
// server; the PUTs must match the digest and the image count the create
// announced; "enqueue" refuses a run whose inputs are not all there;
// "cancel" answers the status the test chose; "get" reads the run back.
// Any member of the create reply can be replaced or removed, and any
// action can be made to fail.
//
//   FakeUnifiedRuns cloud_runs(fake, agent);
//   cloud_runs.fault("agentRuntime", R"("QVM")");
//   cloud_runs.fail("enqueue", FakeAgentRun::reply("{}", 500));
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_agent_run.hpp"

namespace lumenarch::testing {

class FakeUnifiedRuns {
 public:
  static constexpr const char* kUploadPath = "/unified-upload";

  FakeUnifiedRuns(FakeCloud& cloud, FakeAgentRun& agent);

  struct Run {
    std::string run_id;
    std::string idempotency_key;
    std::string manifest_hash;
    std::size_t input_count = 0;
    std::optional<std::string> manifest;
    std::map<std::size_t, std::string> images;  // by ordinal
    bool queued = false;
    bool cancelled = false;
  };
  std::vector<Run> runs() const;

  // The create reply's `member` as this JSON text, or left out (none).
  void fault(const std::string& member, std::optional<std::string> json);
  // Every request of `action` answered with `reply`.
  void fail(const std::string& action, HttpResponse reply);
  // The top-level "status" of cancel replies ("cancelled" unless set).
  void cancel_status(const std::string& status);

  std::string manifest_url(const std::string& run_id) const;
  std::string input_url(const std::string& run_id, std::size_t ordinal) const;

 private:
  struct State;
  FakeCloud& cloud_;
  std::shared_ptr<State> state_;
};

}  // namespace lumenarch::testing
