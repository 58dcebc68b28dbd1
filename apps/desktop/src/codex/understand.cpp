/*
 * Runs an understanding request through the local Codex tool or as a job of a cloud function, and
 * returns an UnderstandOutput either way. On the cloud path a create request starts the job, and
 * unless its reply already reports success, get requests with the job's id follow until a final
 * status arrives. Both go through call, which sends with the sign-in and reads the reply. The
 * describe methods pass copies of their members to free coroutines, so a started run does not
 * depend on the understander object.
 */
#include "codex/understand.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/cloud_image.hpp"
#include "codex/codex_cli.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/async.hpp"

namespace lumenarch::codex::understand {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCreateLabel = "云理解请求失败";
constexpr std::string_view kPollLabel = "轮询云理解任务失败";

// Statuses that keep the poll loop going. cancel_requested is among them because the job has not
// ended yet; a later get brings the final status.
bool waiting_status(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "uploading" || s == "cancel_requested";
}
bool failure_status(std::string_view s) { return s == "failed" || s == "cancelled" || s == "outcome_unknown"; }

// The server's own message wins; the fixed texts serve only a reply without one, the last of them
// covering "failed".
std::string job_failure_text(const UnderstandResponse& r) {
  if (r.error) return *r.error;
  if (r.status == "cancelled") return "云任务已取消";
  if (r.status == "outcome_unknown") return "请求已提交方舟，但结果状态暂时无法确认";
  return "云理解失败";
}

// The text at "/error/message" of a JSON body.
std::optional<std::string> error_message_of(std::string_view body) {
  // A body that is not JSON or has another shape gives nullopt, and call then reports the HTTP
  // status instead.
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* e = v->find("error");
  const json::Value* m = e && e->is_object() ? e->find("message") : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// One create or get: the authorized POST, then the reply.
asio::awaitable<Result<UnderstandResponse>> call(cloud::auth::AuthClient& auth, std::string url, json::Value body,
                                                 std::string_view label) {
  // auth and label are not owned by this frame: the caller keeps auth alive through its shared_ptr
  // while it awaits, and the labels are constants.
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::to_string(body);
  auto sending = cloud::auth::send_authorized(auth, std::move(req), label);
  Result<net::HttpResponse> r = co_await std::move(sending);
  if (!r) co_return fail(std::move(r).error());
  if (r->status < 200 || r->status > 299) {
    if (auto m = error_message_of(r->body)) co_return fail(AppError::cloud(std::move(*m)));
    co_return fail(AppError::cloud(fmt::format("云理解失败（HTTP {}）", r->status)));
  }
  auto read = json::from_text<UnderstandResponse>(r->body);
  if (!read) co_return fail(AppError::cloud("解析云理解响应失败: " + read.error().display()));
  co_return std::move(*read);
}

// Measured on the steady clock, so a change of the system time cannot make the difference negative
// before the cast.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A job reported as succeeded still fails here when its text is missing or blank, with the
// server's error message if it sent one.
Result<UnderstandOutput> succeeded(const UnderstandResponse& r, Clock::time_point started) {
  if (r.text && !base::utf8::is_blank(*r.text)) {
    UnderstandOutput out;
    out.text = *r.text;
    out.provider = std::string(kCloudId);
    out.elapsed_ms = elapsed_ms(started);
    return out;
  }
  return fail(AppError::cloud(r.error ? *r.error : std::string("云理解未返回文本")));
}

// A coroutine rather than a plain forwarding call, because tool must stay alive in this frame
// until its understand run has finished.
asio::awaitable<Result<UnderstandOutput>> codex_describe(shell::Runtime* rt, std::string program, GenRequest run) {
  codex_cli::CodexCliProvider tool(*rt, std::move(program));
  auto running = tool.understand(std::move(run));
  co_return co_await std::move(running);
}

asio::awaitable<Result<UnderstandOutput>> cloud_describe(shell::Runtime* rt,
                                                        std::shared_ptr<cloud::client::CloudClient> cloud,
                                                        std::shared_ptr<cloud::auth::AuthClient> auth,
                                                        UnderstandOperation op, GenRequest run) {
  // Taken before the image is encoded, so the reported time covers encoding, the create request
  // and all polling.
  const auto started = Clock::now();
  const std::optional<std::string> url = cloud::client::function_url(*cloud, kFunction);
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Lumenarch Cloud"));

  json::Value image;
  // Only the first image is sent; without one the field carries a default-constructed value.
  if (!run.images.empty()) {
    auto encoding = cloud_image::encode_reference_image(*rt, run.images.front(), false);
    Result<records::CloudImage> encoded = co_await std::move(encoding);
    if (!encoded) co_return fail(std::move(encoded).error());
    image = json::Value(json::Object{{"base64", json::Value(encoded->base64)}, {"mime", json::Value(encoded->mime)}});
  }
  // The idempotency key is new for each run, so repeating the same image and instruction later
  // counts as a separate request.
  json::Value create(json::Object{
      {"action", json::Value("create")},
      {"idempotency_key", json::Value(base::ids::new_ulid_string())},
      {"image", std::move(image)},
      {"instruction", json::Value(run.prompt)},
      {"operation", json::Value(operation_text(op))},
  });
  auto creating = call(*auth, *url, std::move(create), kCreateLabel);
  Result<UnderstandResponse> reply = co_await std::move(creating);
  if (!reply) co_return fail(std::move(reply).error());
  // Only success is settled here. Any other status needs a job_id and is judged by the polling
  // loop, whose first get goes out without a pause.
  if (reply->status == "succeeded") co_return succeeded(*reply, started);
  if (!reply->job_id) co_return fail(AppError::cloud("异步云理解任务缺少 job_id"));

  const std::string job_id = *reply->job_id;
  std::uint32_t retry = 0;
  for (;;) {
    json::Value get(json::Object{{"action", json::Value("get")}, {"job_id", json::Value(job_id)}});
    auto asking = call(*auth, *url, std::move(get), kPollLabel);
    Result<UnderstandResponse> polled = co_await std::move(asking);
    std::chrono::milliseconds wait = std::chrono::seconds(5);
    // Failed HTTP statuses and unreadable replies count as temporary, just like failed sends.
    // After two failures in a row retry is 2; the next good reply sets it back to 0 and the wait
    // is 5 seconds again.
    if (!polled) {
      // A sign-in problem is recognised by this word in the error text and ends the run at once.
      // The wording of those errors and this check have to stay in step.
      if (polled.error().display().find("登录") != std::string::npos) co_return fail(std::move(polled).error());
      // Stops at the maximum instead of wrapping round to 0, which would restart the delays.
      if (retry < UINT32_MAX) ++retry;
      log::warn(log_targets::kUnderstand, "云理解任务轮询暂时失败：job={} retry={}", job_id, retry);
      wait = lumenarch_cloud::retry_delay(retry);
    } else {
      retry = 0;
      const std::string& status = polled->status;
      if (status == "succeeded") co_return succeeded(*polled, started);
      if (failure_status(status)) co_return fail(AppError::cloud(job_failure_text(*polled)));
      // A status in neither list ends the run, so a new waiting status has to be added to
      // waiting_status before the loop will accept it.
      if (!waiting_status(status)) co_return fail(AppError::cloud(fmt::format("云理解任务异常状态: {}", status)));
    }
    auto waiting = shell::async::generation_pause(wait);
    co_await std::move(waiting);
  }
}

}  // namespace

std::string_view operation_text(UnderstandOperation op) {
  switch (op) {
    case UnderstandOperation::Caption: return "caption";
    case UnderstandOperation::Autoname: return "autoname";
    case UnderstandOperation::Classify: return "classify";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new enumerator is not handled.
  return "caption";
}

const json::RecordInfo& UnderstandResponse::json_record() {
  using R = UnderstandResponse;
  // Built once, on first use. Only status is required, so the reply for a queued job parses
  // without text or error, and unknown fields are ignored.
  static const auto info = json::record<R>("UnderstandResponse", json::Unknown::Ignore, {
      json::required<&R::status>("status"),
      json::optional<&R::error>("error"),
      json::optional<&R::text>("text"),
      json::optional<&R::job_id>("job_id"),
  });
  return info;
}

// The operation is not used here; the tool receives just the request.
asio::awaitable<Result<UnderstandOutput>> CodexUnderstander::describe(UnderstandOperation, GenRequest run) {
  return codex_describe(rt_, program_, std::move(run));
}

asio::awaitable<Result<UnderstandOutput>> CloudUnderstander::describe(UnderstandOperation op, GenRequest run) {
  return cloud_describe(rt_, cloud_, auth_, op, std::move(run));
}

Result<std::unique_ptr<Understander>> understander_for(shell::Runtime& rt, const std::optional<std::string>& id,
                                                       const std::optional<provider::CloudClients>& cloud) {
  if (!id || *id == "default" || *id == kCodexId)
    return std::make_unique<CodexUnderstander>(rt, core::tools::codex_command().program);
  if (*id == kCloudId) {
    // Both pointers are checked here because cloud_describe dereferences them without testing
    // again.
    if (!cloud || !cloud->cloud || !cloud->auth) return fail(AppError::cloud("账号服务尚未初始化"));
    return std::make_unique<CloudUnderstander>(rt, cloud->cloud, cloud->auth);
  }
  return fail(AppError::cloud(fmt::format("未知理解 provider: {}", *id)));
}

}  // namespace lumenarch::codex::understand
