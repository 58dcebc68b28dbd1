/*
 * Starts an extraction job on the cloud function and polls it until it ends. run_extraction drives
 * the sequence: resolve the URL, ask for the service's capabilities when there are written
 * requirements, create the job, then poll with its job_id. Each request goes through
 * read_job_response, which reports transport, HTTP and parsing failures, while job states are
 * judged by its callers. The coroutines hold cloud and auth by reference, so both must outlive the
 * awaited work.
 */
#include "cloud/visual_profile.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/async.hpp"

namespace lumenarch::cloud::visual_profile {

namespace asio = boost::asio;
using auth::AuthClient;
using client::CloudClient;

constexpr std::string_view kTarget = log_targets::kCloudVisualProfile;

const json::RecordInfo& VisualProfileJobResponse::json_record() {
  using R = VisualProfileJobResponse;
  // The table is built once, on the first call. Only status is required: a reply without it fails
  // to parse, while the other four fields may be missing and unlisted keys are ignored.
  static const auto info = json::record<R>("VisualProfileJobResponse", json::Unknown::Ignore, {
      json::required<&R::status>("status"),
      json::optional<&R::input_schema_version>("input_schema_version"),
      json::optional<&R::job_id>("job_id"),
      json::optional<&R::draft>("draft"),
      json::optional<&R::error>("error"),
  });
  return info;
}

json::ReadResult<VisualProfileJobResponse> VisualProfileJobResponse::from_slice(std::string_view bytes) {
  return json::from_text<VisualProfileJobResponse>(bytes);
}

namespace {

bool success(unsigned status) { return status >= 200 && status <= 299; }

AppError cloud_error(std::string message) { return AppError::cloud(std::move(message)); }

std::optional<std::string> error_message_of(const json::Value& v) {
  const json::Value* e = v.is_object() ? v.find("error") : nullptr;
  const json::Value* m = e && e->is_object() ? e->find("message") : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::optional<std::string> reply_error(const VisualProfileJobResponse& r) {
  if (!r.error) return std::nullopt;
  return r.error->message;
}

// These states keep poll waiting. cancel_requested belongs here because the job has not ended yet;
// a state that is neither listed here nor handled as an ending in poll becomes an abnormal-status
// error.
bool pending(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "uploading" || s == "cancel_requested";
}

// The Chinese wording is matched as sent, the English one in any ASCII letter case, so "Unknown
// Action" matches too.
bool unknown_action(const std::string& message) {
  if (message.find("未知 action") != std::string::npos) return true;
  std::string lower = message;
  for (char& c : lower) c = base::ascii::to_lower(c);
  return lower.find("unknown action") != std::string::npos;
}

// A succeeded job without a draft is still a failure: it takes the service's message if there is
// one, else a fixed text.
Result<std::string> finish(const VisualProfileJobResponse& r) {
  if (r.status == "succeeded" && r.draft) return json::to_string(*r.draft);
  if (auto m = reply_error(r)) return fail(cloud_error(std::move(*m)));
  return fail(cloud_error("云端提炼未返回结果"));
}

// Takes url and job_id by reference, so the caller has to keep both alive until the loop ends;
// run_extraction does so by awaiting it from the frame that owns them.
asio::awaitable<Result<std::string>> poll(const CloudClient& cloud, AuthClient& auth, const std::string& url,
                                          const std::string& job_id) {
  std::uint32_t failed = 0;
  for (;;) {
    json::Value body(json::Object{{"action", json::Value("get")}, {"job_id", json::Value(job_id)}});
    auto asking = read_job_response(cloud, auth, url, std::move(body), std::string(kPollLabel));
    Result<VisualProfileJobResponse> reply = co_await std::move(asking);
    if (!reply) {
      // A sign-in problem will not mend itself by waiting.
      if (reply.error().display().find("登录") != std::string::npos) co_return fail(std::move(reply).error());
      // Saturates so that the counter cannot wrap to 0. It counts failures in a row: failed,
      // failed, pending, failed passes 1, 2 and then 1 to retry_delay.
      if (failed < UINT32_MAX) ++failed;
      log::warn(kTarget, "云端提炼轮询暂时失败：job={} retry={}", job_id, failed);
      auto waiting = shell::async::generation_pause(codex::lumenarch_cloud::retry_delay(failed));
      co_await std::move(waiting);
      continue;
    }
    failed = 0;
    const std::string& status = reply->status;
    if (pending(status)) {
      auto waiting = shell::async::generation_pause(std::chrono::seconds(5));
      co_await std::move(waiting);
      continue;
    }
    if (status == "succeeded") co_return finish(*reply);
    if (status == "failed" || status == "cancelled" || status == "outcome_unknown")
      co_return fail(cloud_error(job_failure_message(reply_error(*reply), status)));
    co_return fail(cloud_error(fmt::format("云端提炼任务异常状态: {}", status)));
  }
}

}  // namespace

asio::awaitable<Result<VisualProfileJobResponse>> read_job_response(const CloudClient&, AuthClient& auth,
                                                                    std::string url, json::Value body,
                                                                    std::string label) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_string(body);
  // The body arrives within the transfer, so a reply that cannot be read is
  // the send's own failure.
  auto sending = auth::send_authorized(auth, std::move(request), label);
  Result<net::HttpResponse> r = co_await std::move(sending);
  if (!r) co_return fail(std::move(r).error());
  if (!success(r->status)) {
    // A body that is not JSON, such as a gateway's HTML page on 502, drops through to the generic
    // text with the HTTP status.
    if (auto v = json::parse(r->body))
      if (auto m = error_message_of(*v)) co_return fail(cloud_error(std::move(*m)));
    co_return fail(cloud_error(fmt::format("云端提炼失败（HTTP {}）", r->status)));
  }
  auto reply = VisualProfileJobResponse::from_slice(r->body);
  if (!reply) co_return fail(cloud_error("解析云端提炼响应失败: " + reply.error().display()));
  co_return std::move(*reply);
}

asio::awaitable<Status> check_capabilities(const CloudClient& cloud, AuthClient& auth) {
  auto url = client::function_url(cloud, kFunction);
  if (!url) co_return fail(cloud_error(std::string(kNotConfiguredMessage)));
  json::Value body(json::Object{{"action", json::Value("capabilities")}});
  auto asking = read_job_response(cloud, auth, *url, std::move(body), std::string(kCapabilityLabel));
  Result<VisualProfileJobResponse> reply = co_await std::move(asking);
  if (!reply) {
    // A refusal of the action itself means the service does not know this check, so it gets its
    // own advice; other errors pass through unchanged.
    if (reply.error().is(AppError::Kind::Cloud) && unknown_action(reply.error().message()))
      co_return fail(cloud_error("当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，文字提炼需更新云服务后使用"));
    co_return fail(std::move(reply).error());
  }
  // An absent version compares unequal to 2, so a reply that omits the field is refused just like
  // one with another number.
  if (reply->input_schema_version != kRequirementsSchemaVersion)
    co_return fail(cloud_error("视觉规范卡片需要新版云服务，请更新服务后重试"));
  co_return Status{};
}

asio::awaitable<Result<std::string>> run_extraction(const CloudClient& cloud, AuthClient& auth, json::Value cards,
                                                    std::optional<std::string> requirements) {
  auto url = client::function_url(cloud, kFunction);
  if (!url) co_return fail(cloud_error(std::string(kNotConfiguredMessage)));
  // The key is made once per call, so two calls with the same cards carry different keys.
  json::Object body{{"action", json::Value("create")},
                    {"cards", std::move(cards)},
                    {"idempotencyKey", json::Value(base::ids::new_ulid_string())}};
  const std::string trimmed = requirements ? std::string(base::utf8::trim(*requirements)) : std::string();
  // Checked before the create, so no job is started when the service cannot take the requirements.
  // Blank text counts as none: the check is skipped and neither field is sent.
  if (!trimmed.empty()) {
    auto checking = check_capabilities(cloud, auth);
    Status ok = co_await std::move(checking);
    if (!ok) co_return fail(std::move(ok).error());
    body.insert_or_assign("inputSchemaVersion", json::Value(kRequirementsSchemaVersion));
    body.insert_or_assign("requirements", json::Value(trimmed));
  }

  auto creating = read_job_response(cloud, auth, *url, json::Value(std::move(body)), std::string(kCreateLabel));
  Result<VisualProfileJobResponse> created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error());
  // A create can answer with the finished job; finish then needs no job_id.
  if (created->status == "succeeded") co_return finish(*created);
  // Whatever else the create reply says, the first poll decides.
  if (!created->job_id) co_return fail(cloud_error("云端提炼任务缺少 job_id"));
  auto polling = poll(cloud, auth, *url, *created->job_id);
  co_return co_await std::move(polling);
}

// The service's own message wins over the fixed texts, which are chosen by status.
std::string job_failure_message(const std::optional<std::string>& error_message, std::string_view status) {
  if (error_message) return *error_message;
  if (status == "cancelled") return "提炼任务已取消";
  if (status == "outcome_unknown") return "请求已提交模型，但结果状态暂时无法确认";
  return "云端提炼失败";
}

}  // namespace lumenarch::cloud::visual_profile
