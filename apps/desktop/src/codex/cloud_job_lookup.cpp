// Finding a cloud video job by the key it was submitted under, for jobs
// whose remote id was never recorded locally.
#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::codex::lumenarch_cloud {

namespace asio = boost::asio;

// Asks the cloud function for the job stored under a key rebuilt from job_id and turn_key, and
// returns its remote task id. An empty optional on 404 says that the service knows no such job.
// Other statuses outside 200–299 and unreadable replies are failures, so an unclear answer is not
// mistaken for a missing job.
asio::awaitable<Result<std::optional<std::string>>> query_cloud_job_by_key(const cloud::client::CloudClient& cloud,
                                                                          cloud::auth::AuthClient& auth,
                                                                          std::string job_id, std::string turn_key) {
  const std::optional<std::string> url = cloud::client::function_url(cloud, kFunction);
  if (!url) co_return fail(AppError::cloud("Cloud 未配置"));
  json::Object body;
  body.insert_or_assign("action", std::string("get_by_key"));
  // Has to match the key used at submission character for character; job "7" with turn "a" asks
  // for "video-7-a".
  body.insert_or_assign("idempotency_key", fmt::format("video-{}-{}", job_id, turn_key));
  net::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_string(json::Value(std::move(body)));

  auto sending = cloud::auth::send_authorized(auth, std::move(request), "查询原视频任务失败");
  Result<net::HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  // Must precede the range test below, which would turn this answer into an error.
  if (answer->status == 404) co_return std::optional<std::string>();
  if (answer->status < 200 || answer->status > 299)
    co_return fail(AppError::cloud("原视频任务状态尚无法确认，不会重新生成"));
  auto reply = GenerateResponse::from_slice(answer->body);
  if (!reply) co_return fail(AppError::cloud("原视频任务响应无效"));
  co_return std::move(reply->remote_task_id);
}

}  // namespace lumenarch::codex::lumenarch_cloud
