#pragma once
// Image understanding: one interface for turning an image (or a text) into
// text, the Codex tool and the cloud function "understand-proxy" behind it,
// and the choice of one by provider id.
//
//   TRY_CO(auto u, understander_for(rt, std::nullopt, std::nullopt));
//   auto describing = u->describe(UnderstandOperation::Caption, std::move(run));
//   Result<UnderstandOutput> out = co_await std::move(describing);
//
// Dropping (or cancelling) a describe abandons it: the Codex child is
// killed, the cloud is no longer polled and is told nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "codex/provider.hpp"
#include "json/reader.hpp"

namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::codex::understand {

using provider::GenRequest;
using provider::UnderstandOutput;

inline constexpr std::string_view kCodexId = "codex";
inline constexpr std::string_view kCloudId = "lumenarch-cloud";
inline constexpr std::string_view kFunction = "understand-proxy";

// What the cloud is asked to do; the Codex tool is not told.
enum class UnderstandOperation { Caption, Autoname, Classify };
std::string_view operation_text(UnderstandOperation op);

// The reply of "understand-proxy" to create and get.
struct UnderstandResponse {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::optional<std::string> job_id;

  static const json::RecordInfo& json_record();
};

class Understander {
 public:
  virtual ~Understander() = default;
  // The provider id: "codex" or "lumenarch-cloud".
  virtual std::string name() const = 0;
  // Only the run's prompt and images are read: the Codex tool gets every
  // image, the cloud only the first.
  virtual boost::asio::awaitable<Result<UnderstandOutput>> describe(UnderstandOperation op, GenRequest run) = 0;
};

// The Codex tool's text run, with no model.
class CodexUnderstander final : public Understander {
 public:
  CodexUnderstander(shell::Runtime& rt, std::string program) : rt_(&rt), program_(std::move(program)) {}
  std::string name() const override { return std::string(kCodexId); }
  boost::asio::awaitable<Result<UnderstandOutput>> describe(UnderstandOperation op, GenRequest run) override;
  const std::string& program() const { return program_; }

 private:
  shell::Runtime* rt_;
  std::string program_;
};

// A job on "understand-proxy", polled every 5 s until it ends; transient
// poll failures back off 10, 20, 40 s; a sign-in failure ends it. No limit
// of its own: whoever awaits it ends it.
class CloudUnderstander final : public Understander {
 public:
  CloudUnderstander(shell::Runtime& rt, std::shared_ptr<cloud::client::CloudClient> cloud,
                    std::shared_ptr<cloud::auth::AuthClient> auth)
      : rt_(&rt), cloud_(std::move(cloud)), auth_(std::move(auth)) {}
  std::string name() const override { return std::string(kCloudId); }
  boost::asio::awaitable<Result<UnderstandOutput>> describe(UnderstandOperation op, GenRequest run) override;

 private:
  shell::Runtime* rt_;
  std::shared_ptr<cloud::client::CloudClient> cloud_;
  std::shared_ptr<cloud::auth::AuthClient> auth_;
};

// None, "default" or "codex": the Codex tool (looked up now, missing only
// when it runs); "lumenarch-cloud": the cloud, which needs `cloud`. Ids
// compare exactly.
Result<std::unique_ptr<Understander>> understander_for(shell::Runtime& rt, const std::optional<std::string>& id,
                                                       const std::optional<provider::CloudClients>& cloud);

}  // namespace lumenarch::codex::understand
