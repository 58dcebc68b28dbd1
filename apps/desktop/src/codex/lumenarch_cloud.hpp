#pragma once
// The cloud as a generation provider: image and video jobs on the function
// "generate-proxy", the reply every action of it returns, following a job
// to its end, fetching and checking its result file, and the receipt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cloud/client.hpp"
#include "codex/provider.hpp"
#include "json/reader.hpp"
#include "records/cloud_wire.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::cloud::auth {
class AuthClient;
}

namespace lumenarch::codex::lumenarch_cloud {

namespace stdfs = std::filesystem;
using provider::GenRequest;
using provider::ImageRunOutput;

inline constexpr std::string_view kFunction = "generate-proxy";
inline constexpr std::string_view kResultDirPrefix = "lumenarch-cloud-";
inline constexpr std::uint64_t kImageArtifactLimit = 20'971'520;
inline constexpr std::uint64_t kVideoArtifactLimit = 524'288'000;
inline constexpr std::uint32_t kMaxImages = 4;

// The reply of every action of the function.
struct GenerateResponse {
  std::string status;
  std::vector<records::CloudImage> images;
  std::optional<std::string> remote_task_id;
  std::optional<records::CloudArtifact> artifact;
  std::optional<records::CloudJobError> error;
  std::vector<records::ReferenceUpload> reference_uploads;

  static const json::RecordInfo& json_record();
  // From the reply's bytes: a key given twice is refused, with positions.
  static json::ReadResult<GenerateResponse> from_slice(std::string_view bytes);
  static json::ReadResult<GenerateResponse> from_value(const json::Value& v);
};

// The result file of a job and the fresh folder that holds it.
struct Download {
  std::vector<stdfs::path> paths;
  stdfs::path folder;
};

// Sends one action with the video wording of its failures.
boost::asio::awaitable<Result<GenerateResponse>> send_generate_request(const cloud::client::CloudClient& cloud,
                                                                       cloud::auth::AuthClient& auth,
                                                                       std::string url, json::Value body);

// How a caller words the failures of its own request: the send's label, the
// prefix of an unreadable reply ("…: ") and of a failure status ("…（HTTP ").
struct ReplyWording {
  std::string_view label;
  std::string_view parse;
  std::string_view http;
};
// Sends one action and reads its reply from the bytes, with that wording.
boost::asio::awaitable<Result<GenerateResponse>> send_generate_request(const cloud::client::CloudClient& cloud,
                                                                       cloud::auth::AuthClient& auth,
                                                                       std::string url, json::Value body,
                                                                       ReplyWording wording);

using provider::PollRetry;
// Told of every transient failure, and once (attempt 0) when a reply is
// read again after failures.
using PollObserver = std::function<void(const PollRetry&)>;
// What a reply that does not read says to the person; the reader's text
// goes in the details.
inline constexpr std::string_view kUnreadableReply = "云端返回了无法识别的结果";

// Polls the job until it ends: waiting statuses every 5 s, transient
// failures with the back-off of retry_delay, a job still waiting for
// uploads abandoned. No limit of its own: the task that runs it ends it.
boost::asio::awaitable<Result<Download>> poll_generation_job(const cloud::client::CloudClient& cloud,
                                                             cloud::auth::AuthClient& auth, std::string url,
                                                             std::string job_id, PollObserver observer = {});

// Fetches the artifact (no key, no token, redirects only to https), checks
// its size and digest and writes it as "result-{stem}.{ext}" in a fresh
// private folder.
boost::asio::awaitable<Result<Download>> download_artifact(const cloud::client::CloudClient& cloud,
                                                           records::CloudArtifact artifact, std::string stem);

// Tells the cloud the result arrived; whatever happens is dropped.
boost::asio::awaitable<void> confirm_artifact_received(const cloud::client::CloudClient& cloud,
                                                       cloud::auth::AuthClient& auth, std::string url,
                                                       std::string job_id);

// The remote job submitted under the video key "video-{job_id}-{turn_key}":
// its id, or none when the cloud knows no such submission (404) or names
// no remote task.
boost::asio::awaitable<Result<std::optional<std::string>>> query_cloud_job_by_key(
    const cloud::client::CloudClient& cloud, cloud::auth::AuthClient& auth, std::string job_id, std::string turn_key);

Result<records::CloudArtifact> require_artifact(const GenerateResponse& reply);
std::string job_failure_message(const GenerateResponse& reply);

// The product wait after `retry` consecutive transient failures:
// min(5 s × 2^min(retry, 3), 40 s).
std::chrono::milliseconds retry_delay(std::uint32_t retry);

// The idempotency key of a video turn: the request id.
Result<std::string> video_idempotency_key(const GenRequest& req);
// The base of the image keys: "{request_id}-{ULID}" with a resume session,
// else "{request_id}-{turn_key}" (the request id alone without a turn key).
std::string image_key_base(const std::string& request_id, const std::optional<std::string>& turn_key, bool resumed);
// The key of image k (1-based): the base, then "{base}-n{k}".
std::string image_key(const std::string& base, std::uint32_t k);

// Holds a video request to the limits of the cloud's video service before
// anything is sent.
using VideoCheck = std::function<Status(const GenRequest&, const records::VideoOptions&)>;

class CloudGenerator final : public provider::Provider {
 public:
  CloudGenerator(std::string provider_name, std::string service_name, cloud::client::CloudClient cloud,
                 std::shared_ptr<cloud::auth::AuthClient> auth, shell::Runtime& rt, VideoCheck video_check);

  std::string name() const override { return provider_name_; }
  provider::Capabilities capabilities() const override { return {false, true, true}; }
  boost::asio::awaitable<Result<provider::UnderstandOutput>> understand(GenRequest req) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_image(GenRequest req, provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;
  boost::asio::awaitable<Result<ImageRunOutput>> generate_video(GenRequest req, records::VideoOptions options,
                                                                provider::ChunkSender progress,
                                                                std::optional<std::string> resume) override;

  const std::string& service_name() const { return service_name_; }
  const cloud::client::CloudClient& cloud() const { return cloud_; }
  const std::shared_ptr<cloud::auth::AuthClient>& auth() const { return auth_; }

 private:
  std::string provider_name_;
  std::string service_name_;
  cloud::client::CloudClient cloud_;
  std::shared_ptr<cloud::auth::AuthClient> auth_;
  shell::Runtime* rt_;
  VideoCheck video_check_;
};

}  // namespace lumenarch::codex::lumenarch_cloud
