#pragma once
// The client of the cloud function "visual-profile": whether the service
// takes written requirements, one extraction job from evidence cards to its
// draft, and the reply every action of it returns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cloud/client.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::cloud::auth {
class AuthClient;
}

namespace lumenarch::cloud::visual_profile {

inline constexpr std::string_view kFunction = "visual-profile";
inline constexpr std::string_view kCapabilityLabel = "视觉规范卡片需要新版云服务";
inline constexpr std::string_view kCreateLabel = "云端提炼请求失败";
inline constexpr std::string_view kPollLabel = "轮询云端提炼任务失败";
inline constexpr std::string_view kNotConfiguredMessage = "当前构建未配置 Lumenarch Cloud";
inline constexpr std::uint32_t kRequirementsSchemaVersion = 2;

struct VisualProfileJobResponse {
  std::string status;
  std::optional<std::uint32_t> input_schema_version;
  std::optional<std::string> job_id;
  std::optional<json::Value> draft;
  std::optional<records::CloudJobError> error;

  static const json::RecordInfo& json_record();
  // From the reply's bytes: a key given twice is refused, with positions.
  static json::ReadResult<VisualProfileJobResponse> from_slice(std::string_view bytes);
};

// Posts one action and reads its reply; the status is not looked at.
boost::asio::awaitable<Result<VisualProfileJobResponse>> read_job_response(const client::CloudClient& cloud,
                                                                           auth::AuthClient& auth, std::string url,
                                                                           json::Value body, std::string label);

// Succeeds only when the service declares that it reads written
// requirements.
boost::asio::awaitable<Status> check_capabilities(const client::CloudClient& cloud, auth::AuthClient& auth);

// Creates one job from the cards (and the requirements when they are not
// blank) and follows it to its end: the draft as compact JSON text. No
// limit of its own: the task that runs it ends it.
boost::asio::awaitable<Result<std::string>> run_extraction(const client::CloudClient& cloud, auth::AuthClient& auth,
                                                           json::Value cards,
                                                           std::optional<std::string> requirements);

// The message of a job that ended without a result.
std::string job_failure_message(const std::optional<std::string>& error_message, std::string_view status);

}  // namespace lumenarch::cloud::visual_profile
