#pragma once
// The interface a generation turn runs through, the records that cross it,
// and the choice of the provider object from a request's provider id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/generation/poll_retries.hpp"
#include "records/command_inputs.hpp"

namespace lumenarch::shell {
class Runtime;
namespace async {
template <class T>
class Sender;
}
}  // namespace lumenarch::shell

namespace lumenarch::cloud {
namespace client {
class CloudClient;
}
namespace auth {
class AuthClient;
}
}  // namespace lumenarch::cloud

namespace lumenarch::codex::provider {

namespace stdfs = std::filesystem;

// The request of one generation turn.
struct GenRequest {
  std::string prompt;
  std::vector<stdfs::path> images;       // references (for video also reference videos), in order
  std::vector<stdfs::path> extra_paths;  // never filled by the job body
  std::optional<std::string> ratio;
  std::optional<std::string> request_id;
  std::optional<std::uint32_t> count;    // only above 1
  std::optional<bool> transparent;       // only when wanted
  std::optional<std::string> turn_key;   // the job turn this request runs
};

// What an image or video operation gives back.
struct ImageRunOutput {
  std::string text;
  std::vector<stdfs::path> images;
  std::optional<std::string> session_id;
  std::optional<std::string> submit_id;
  std::optional<stdfs::path> download_dir;
  std::uint64_t elapsed_ms = 0;
};

// What a text (understanding) run gives back.
struct UnderstandOutput {
  std::string text;
  std::string provider;
  std::vector<std::string> extras{};  // left empty by the runs built so far
  std::optional<std::string> session_id{};
  std::uint64_t elapsed_ms = 0;
};

// Progress of an operation, sent to the job over its bounded channel.
struct Delta {
  std::string text;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct Submit {
  std::string submit_id;
  friend bool operator==(const Submit&, const Submit&) = default;
};
struct Done {
  std::string text;
  std::string provider;
  std::vector<stdfs::path> images;
  std::optional<std::string> session_id;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// A poll that failed and will be tried again; attempt 0 when a reply was
// read again after failures.
using PollRetry = core::generation::PollRetry;
using GenChunk = std::variant<Delta, Submit, Done, Error, PollRetry>;

using ChunkSender = shell::async::Sender<GenChunk>;

// Fixed per provider; nothing decides on them yet.
struct Capabilities {
  bool understand = false;
  bool extended = false;
  bool generate = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Each operation is a lazy coroutine owned by the job's task: destroying it
// (or cancelling the task awaiting it) abandons the run.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string name() const = 0;
  virtual Capabilities capabilities() const = 0;
  virtual boost::asio::awaitable<Result<UnderstandOutput>> understand(GenRequest req) = 0;
  virtual boost::asio::awaitable<Result<ImageRunOutput>> generate_image(GenRequest req, ChunkSender progress,
                                                                        std::optional<std::string> resume) = 0;
  virtual boost::asio::awaitable<Result<ImageRunOutput>> generate_video(GenRequest req, records::VideoOptions options,
                                                                        ChunkSender progress,
                                                                        std::optional<std::string> resume) = 0;
};

inline constexpr std::string_view kCloudPrefix = "lumenarch-cloud";

bool is_cloud_id(std::string_view id);

// The cloud provider an id beginning with kCloudPrefix names: its provider
// name (the whole id) and the cloud service that runs it.
struct CloudRoute {
  std::string provider_name;
  std::string service_name;
  friend bool operator==(const CloudRoute&, const CloudRoute&) = default;
};

// Without cloud clients the cloud refuses ("账号服务尚未初始化", cloud
// kind) before the id is looked at.
Result<CloudRoute> cloud_route(std::string_view id, bool have_cloud_clients);

// The cloud's client and sign-in state, passed for cloud ids.
struct CloudClients {
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
};

// The provider object for a request's provider id (none means "codex").
// Ids compare exactly. Children of the providers are awaited on `rt`.
// `dreamina_model` is the setting dreamina_model_version; `cloud` is given
// for cloud ids.
Result<std::unique_ptr<Provider>> resolve_provider(const std::optional<std::string>& id, shell::Runtime& rt,
                                                   const std::optional<std::string>& dreamina_model = std::nullopt,
                                                   const std::optional<CloudClients>& cloud = std::nullopt);

}  // namespace lumenarch::codex::provider
