/*
 * Generates images and videos through a cloud function that takes JSON POST requests, and writes
 * each finished artifact into a new private folder once its size and hash have been checked.
 * generate_image and generate_video copy what they need into a RunSpec, so image_run and video_run
 * do not lean on the provider object. Both runs build an idempotency key and create a job; unless
 * an image job finishes at once, its id is reported and poll_generation_job repeats poll_step
 * until the job ends. A video run must upload its reference clips and repeat the create call
 * before it starts to poll.
 */
#include "codex/lumenarch_cloud.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/time.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "codex/cloud_image.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "shell/http.hpp"

namespace lumenarch::codex::lumenarch_cloud {

namespace asio = boost::asio;
using cloud::auth::AuthClient;
using cloud::client::CloudClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = log_targets::kCloudGeneration;

// ---- Reply record ---------------------------------------------------------

const json::RecordInfo& GenerateResponse::json_record() {
  using R = GenerateResponse;
  // Only status has to be present. Unknown keys are ignored, so a reply with added fields still
  // reads, and missing lists fall back to their defaults.
  static const auto info = json::record<R>("GenerateResponse", json::Unknown::Ignore, {
      json::required<&R::status>("status"),
      json::defaulted<&R::images>("images"),
      json::optional<&R::remote_task_id>("remote_task_id"),
      json::optional<&R::artifact>("artifact"),
      json::optional<&R::error>("error"),
      json::defaulted<&R::reference_uploads>("reference_uploads"),
  });
  return info;
}

json::ReadResult<GenerateResponse> GenerateResponse::from_slice(std::string_view bytes) {
  return json::from_text<GenerateResponse>(bytes);
}

json::ReadResult<GenerateResponse> GenerateResponse::from_value(const json::Value& v) {
  return json::from_value<GenerateResponse>(v);
}

namespace {

bool success(unsigned status) { return status >= 200 && status <= 299; }

// The text at "/error/message" of a JSON body.
std::optional<std::string> error_message_of(const json::Value& v) {
  const json::Value* e = v.is_object() ? v.find("error") : nullptr;
  const json::Value* m = e && e->is_object() ? e->find("message") : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

using Wording = ReplyWording;
// The HTTP wording ends inside an open bracket; read_reply_bytes appends the status and closes it,
// giving for example 云任务轮询失败（HTTP 502）.
constexpr Wording kPollWording{"轮询云任务失败", "解析云任务响应失败: ", "云任务轮询失败（HTTP "};
constexpr Wording kCreateWording{"云生成请求失败", "解析云生成响应失败: ", "云生成失败（HTTP "};
constexpr std::string_view kVideoLabel = "云视频请求失败；不会自动重新生成";

// Only a 2xx body is read as a reply. For other statuses the cloud's own error message is
// preferred, and the wording with the status is the fallback when the body is not JSON or holds no
// such text.
Result<GenerateResponse> read_reply_bytes(const net::HttpResponse& r, const Wording& w) {
  if (success(r.status)) {
    auto g = GenerateResponse::from_slice(r.body);
    // The reader's text is for whoever looks closer: it goes on a line of its own.
    if (!g) return fail(AppError::cloud(fmt::format("{}\n{}{}", kUnreadableReply, w.parse, g.error().display())));
    return std::move(*g);
  }
  if (auto v = json::parse(r.body))
    if (auto m = error_message_of(*v)) return fail(AppError::cloud(std::move(*m)));
  return fail(AppError::cloud(fmt::format("{}{}）", w.http, r.status)));
}

net::HttpRequest post_json(const std::string& url, const json::Value& body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::to_string(body);
  return r;
}

json::Value action_body(std::string_view action, const std::string& job_id) {
  return json::Value(json::Object{{"action", json::Value(action)}, {"job_id", json::Value(job_id)}});
}

// The coroutine owns its URL, body and wording, so they survive the suspension; auth is only
// borrowed and must outlive the call.
asio::awaitable<Result<GenerateResponse>> send_reading_bytes(AuthClient& auth, std::string url, json::Value body,
                                                             Wording w) {
  auto sending = cloud::auth::send_authorized(auth, post_json(url, body), w.label);
  Result<net::HttpResponse> r = co_await std::move(sending);
  if (!r) co_return fail(std::move(r).error());
  co_return read_reply_bytes(*r, w);
}


// Both letter cases are accepted, matching the comparison in download_artifact, which ignores
// case.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The declared type decides the extension, not the URL. A type outside this list gives nothing,
// and the download is then refused.
std::optional<std::string_view> artifact_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "video/mp4") return "mp4";
  return std::nullopt;
}

// A new folder of our own in the temporary folder: made here (never one
// that already exists) and private.
Result<stdfs::path> fresh_result_dir() {
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  TRY(base::fs::create_dir_all(tmp));
  stdfs::path dir = tmp / (std::string(kResultDirPrefix) + base::ids::new_ulid_string());
  // mkdir fails when the name already exists, where the standard library's create_directory would
  // accept an existing folder. It also applies the mode in the same call, so the folder is never
  // open to others for a moment.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(base::fs::io_error());
  return dir;
}

// The stem comes from a job id or key, and a separator in it would point into another folder: a/b
// becomes a_b.
std::string stem_in_one_name(std::string stem) {
  std::replace(stem.begin(), stem.end(), '/', '_');
  std::replace(stem.begin(), stem.end(), '\\', '_');
  return stem;
}

// uploading is not listed because poll_step has to act on it instead of waiting. cancel_requested
// still waits, as the job has not reached its end yet.
bool waiting_status(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "cancel_requested";
}

// The body of a streamed download, filled on the HTTP client's thread.
struct Sink {
  // Guards the fields while the transfer runs; declared is set before the send. body_started tells
  // a transfer that broke midway from one that never delivered, and over records that the body
  // outgrew its declared size.
  std::mutex m;
  std::string data;
  std::uint64_t declared = 0;
  bool body_started = false;
  bool over = false;
};

}  // namespace

Result<records::CloudArtifact> require_artifact(const GenerateResponse& reply) {
  if (!reply.artifact) return fail(AppError::cloud("云任务成功但缺少下载产物"));
  return *reply.artifact;
}

// The cloud's own message wins over the fixed texts. Statuses without a text of their own, such as
// artifact_expired, end in the general one.
std::string job_failure_message(const GenerateResponse& reply) {
  if (reply.error) return reply.error->message;
  if (reply.status == "cancelled") return "云任务已取消";
  if (reply.status == "outcome_unknown") return "请求已提交方舟，但结果状态暂时无法确认";
  return "云生成失败";
}

// Doubles from 5 seconds: retry 0, 1, 2 and 3 give 5, 10, 20 and 40 seconds, and later ones stay
// at 40. Capping the exponent first keeps the shift in range for huge counts. poll_step raises the
// count before asking, so the first failure waits 10 seconds.
std::chrono::milliseconds retry_delay(std::uint32_t retry) {
  const std::uint32_t e = std::min<std::uint32_t>(retry, 3);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(5) * (1u << e), std::chrono::seconds(40));
}

// The key is the request id itself, so sending the same request again carries the same key.
// Without an id the run stops, since a made-up key would make each attempt look new.
Result<std::string> video_idempotency_key(const GenRequest& req) {
  if (!req.request_id) return fail(AppError::cloud("缺少视频轮次幂等键"));
  return *req.request_id;
}

// With request J and turn t2 the base is J-t2, and without a turn key it is just J. resumed is
// tested first, so a resumed turn gets a fresh ULID even when it has a turn key.
std::string image_key_base(const std::string& request_id, const std::optional<std::string>& turn_key, bool resumed) {
  // Resumed turns get new cloud jobs every time; a plain turn is named by
  // its turn so that a later turn of the job is not answered with an
  // earlier turn's image.
  if (resumed) return fmt::format("{}-{}", request_id, base::ids::new_ulid_string());
  if (turn_key) return fmt::format("{}-{}", request_id, *turn_key);
  return request_id;
}

// The first image uses the base unchanged, whether or not more follow; with base J-t2 the second
// image gets J-t2-n2.
std::string image_key(const std::string& base, std::uint32_t k) {
  return k <= 1 ? base : fmt::format("{}-n{}", base, k);
}

// ---- Actions --------------------------------------------------------------

asio::awaitable<Result<GenerateResponse>> send_generate_request(const CloudClient&, AuthClient& auth, std::string url,
                                                                json::Value body) {
  auto sending = cloud::auth::send_authorized(auth, post_json(url, body), kVideoLabel);
  Result<net::HttpResponse> r = co_await std::move(sending);
  if (!r) co_return fail(std::move(r).error());
  // The body is parsed before the status is looked at, so an error page that is not JSON gives the
  // recovery wording whatever its HTTP status. The parser's own text is not passed on here, unlike
  // in read_reply_bytes.
  auto v = json::parse(r->body);
  if (!v) co_return fail(AppError::cloud("云视频响应无法解析；请通过原任务恢复"));
  if (success(r->status)) {
    auto g = GenerateResponse::from_value(*v);
    if (!g) co_return fail(AppError::cloud("云视频响应格式无效"));
    co_return std::move(*g);
  }
  if (auto m = error_message_of(*v)) co_return fail(AppError::cloud(std::move(*m)));
  co_return fail(AppError::cloud("云视频请求失败"));
}

asio::awaitable<Result<GenerateResponse>> send_generate_request(const CloudClient&, AuthClient& auth, std::string url,
                                                                json::Value body, ReplyWording wording) {
  auto sending = send_reading_bytes(auth, std::move(url), std::move(body), wording);
  co_return co_await std::move(sending);
}

asio::awaitable<void> confirm_artifact_received(const CloudClient&, AuthClient& auth, std::string url,
                                                std::string job_id) {
  // A lost receipt must not turn a finished download into a failure, so the outcome is dropped.
  auto sending = cloud::auth::send_authorized(auth, post_json(url, action_body("artifact_received", job_id)),
                                              "确认云图片接收失败");
  Result<net::HttpResponse> ignored = co_await std::move(sending);
  (void)ignored;
}

// Works in three stages: the artifact record is checked before any request, the body is collected
// in memory, and only a body with the declared length and SHA-256 and a known type reaches the
// disk. The folder is made last, so a refusal by one of these checks leaves nothing behind.
asio::awaitable<Result<Download>> download_artifact(const CloudClient& cloud, records::CloudArtifact artifact,
                                                    std::string stem) {
  if (!artifact.url.starts_with("https://")) co_return fail(AppError::cloud("云图片下载地址不安全"));
  // The limit follows the declared type. Refusing a declared size of 0 or above the limit also
  // bounds what the sink may hold in memory.
  const std::uint64_t limit = artifact.mime == "video/mp4" ? kVideoArtifactLimit : kImageArtifactLimit;
  if (artifact.bytes < 1 || artifact.bytes > limit) co_return fail(AppError::cloud("云图片大小无效"));
  if (!is_sha256_text(artifact.sha256)) co_return fail(AppError::cloud("云图片校验信息无效"));

  // Shared with the callback, which holds its own copy of the pointer and so keeps the buffer
  // alive for as long as the client keeps the callback.
  auto sink = std::make_shared<Sink>();
  sink->declared = artifact.bytes;
  net::HttpRequest get;
  get.url = artifact.url;
  // The running total is checked before a piece is kept, so memory stays
  // within the declared size.
  get.on_chunk = [sink](const net::HttpHead& head, std::string_view chunk) {
    // The body of an error reply is not collected; its status is reported after the send.
    if (!success(head.status)) return false;
    std::lock_guard lock(sink->m);
    sink->body_started = true;
    // With 1000 bytes declared and 900 held, a piece of 200 is refused whole and the 900 stay as
    // they are.
    if (sink->data.size() + chunk.size() > sink->declared) {
      sink->over = true;
      return false;
    }
    sink->data.append(chunk);
    return true;
  };
  auto sending = cloud::client::send(cloud, std::move(get));
  net::HttpResult r = co_await std::move(sending);
  // Held until the coroutine returns. Nothing below suspends, and no co_await may be added under
  // this lock: the coroutine could resume on another thread than the one that locked the mutex.
  std::lock_guard lock(sink->m);
  if (!r) {
    if (sink->body_started) co_return fail(AppError::cloud("读取云产物失败"));
    co_return fail(AppError::cloud("下载云图片失败: " + r.error().message));
  }
  if (!success(r->status)) co_return fail(AppError::cloud(fmt::format("下载云图片失败（HTTP {}）", r->status)));
  if (sink->over) co_return fail(AppError::cloud("云产物超出声明大小"));
  // The callback stops only a body that is too long; a short one is caught here.
  if (sink->data.size() != artifact.bytes) co_return fail(AppError::cloud("云图片大小校验失败"));
  if (!base::ascii::iequal(base::sha256_hex(sink->data), artifact.sha256))
    co_return fail(AppError::cloud("云图片完整性校验失败"));
  auto ext = artifact_extension(artifact.mime);
  if (!ext) co_return fail(AppError::cloud("云图片格式无效"));
  auto dir = fresh_result_dir();
  if (!dir) co_return fail(std::move(dir).error());
  stdfs::path file = *dir / fmt::format("result-{}.{}", stem_in_one_name(std::move(stem)), *ext);
  if (Status s = base::fs::write_new_file(file, sink->data); !s) co_return fail(std::move(s).error());
  co_return Download{{file}, *dir};
}

namespace {

// Abandons a job still waiting for its uploads: true to poll again.
asio::awaitable<Status> abandon_upload(const CloudClient& cloud, AuthClient& auth, const std::string& url,
                                       const std::string& job_id) {
  // Only the status failed ends the run, with the wording for an interrupted upload. Any other
  // readable answer leads to another poll, which then acts on whatever state the job has reached.
  auto abandoning = send_generate_request(cloud, auth, url, action_body("abandon_video_upload", job_id));
  Result<GenerateResponse> abandoned = co_await std::move(abandoning);
  if (!abandoned) co_return fail(std::move(abandoned).error());
  if (abandoned->status == "failed")
    co_return fail(AppError::cloud("视频参考上传中断，原任务已结束并释放预留积分；请重新发起生成"));
  co_return Status{};
}

// The download of a finished job, then the receipt unless it is a video:
// the job system confirms a video once it has filed it.
asio::awaitable<Result<Download>> finish_job(const CloudClient& cloud, AuthClient& auth, const std::string& url,
                                             const std::string& job_id, records::CloudArtifact artifact) {
  // Read before the artifact is moved into the download call.
  const bool video = artifact.mime == "video/mp4";
  auto fetching = download_artifact(cloud, std::move(artifact), job_id);
  Result<Download> got = co_await std::move(fetching);
  if (!got) co_return fail(std::move(got).error());
  if (!video) {
    auto confirming = confirm_artifact_received(cloud, auth, url, job_id);
    co_await std::move(confirming);
  }
  co_return std::move(*got);
}

// What one poll request decided: the next wait, or the end.
struct Step {
  // Exactly one of the two is set when poll_step returns; poll_generation_job reads wait without a
  // test whenever end is empty.
  std::optional<std::chrono::milliseconds> wait;
  std::optional<Result<Download>> end;
};

// A failed poll in the person's words: the cloud's own message when it gave
// one, the technical text as a detail.
PollRetry retry_words(const Result<net::HttpResponse>& sent, const AppError& e) {
  // Three cases are told apart: no HTTP answer, a 2xx answer that could not be read, and an HTTP
  // error. Only the last one looks in the body for a message from the cloud.
  PollRetry out;
  if (!sent) {
    // The send's text is "{label}: {what happened}"; the label says nothing here.
    const std::string& text = e.message();
    const std::string prefix = std::string(kPollWording.label) + ": ";
    out.reason = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    if (out.reason.empty()) out.reason = "暂时连不上云端";
    return out;
  }
  if (success(sent->status)) {
    const std::string& text = e.message();
    // read_reply_bytes puts the person's wording on the first line and the parse error on the
    // second; this split depends on that newline.
    const std::size_t line = text.find('\n');
    out.reason = std::string(kUnreadableReply);
    out.detail = line == std::string::npos ? text : text.substr(line + 1);
    return out;
  }
  out.detail = fmt::format("HTTP {}", sent->status);
  if (auto v = json::parse(sent->body))
    if (auto m = error_message_of(*v)) {
      out.reason = std::move(*m);
      return out;
    }
  out.reason = sent->status == 404 ? "云端暂时找不到这个任务" : "云端暂时没有给出结果";
  return out;
}

// Makes one request and acts on the answer. retry belongs to the caller and counts failures in a
// row: it goes up with a failed poll that will be repeated and back to 0 on a readable reply, so
// the delay starts over after a recovery.
asio::awaitable<Step> poll_step(const CloudClient& cloud, AuthClient& auth, const std::string& url,
                                const std::string& job_id, std::uint32_t& retry, const PollObserver& observer) {
  auto asking = cloud::auth::send_authorized(auth, post_json(url, action_body("get", job_id)), kPollWording.label);
  Result<net::HttpResponse> sent = co_await std::move(asking);
  Result<GenerateResponse> reply = sent ? read_reply_bytes(*sent, kPollWording) : Result<GenerateResponse>(fail(sent.error()));
  Step step;
  if (!reply) {
    // Waiting cannot sign the person in, so an error whose text mentions login ends the poll,
    // while every other failure is retried without a limit. The test is on the wording, so
    // changing the text of those errors changes this behaviour.
    if (reply.error().display().find("登录") != std::string::npos) {
      step.end = fail(std::move(reply).error());
      co_return step;
    }
    // Stays at the maximum instead of wrapping to 0, which would read as no failure and restart
    // the short delays.
    if (retry < UINT32_MAX) ++retry;
    log::warn(kTarget, "云任务轮询暂时失败：job={} retry={}", job_id, retry);
    step.wait = retry_delay(retry);
    if (observer) {
      PollRetry told = retry_words(sent, reply.error());
      told.attempt = retry;
      // The announced time is built from the adjusted generation wait and not from the raw delay,
      // so a shortened wait is announced as shortened.
      told.next_at_ms = base::time::now_unix_millis() + shell::async::generation_wait(*step.wait).count();
      observer(told);
    }
    co_return step;
  }
  // A default PollRetry tells the observer that polling works again. It is sent only after a
  // failure, so a healthy poll stays silent.
  if (retry > 0 && observer) observer(PollRetry{});
  retry = 0;
  const std::string& status = reply->status;
  if (waiting_status(status)) {
    step.wait = std::chrono::seconds(5);
  } else if (status == "uploading") {
    // video_run polls only after its own uploads are done, so a job found in this state is not
    // being filled by that run. A successful abandon call is followed by a quick new poll after 1
    // second.
    auto abandoning = abandon_upload(cloud, auth, url, job_id);
    Status s = co_await std::move(abandoning);
    if (s) step.wait = std::chrono::seconds(1);
    else step.end = fail(std::move(s).error());
  } else if (status == "succeeded" || status == "settlement_pending") {
    // settlement_pending is handled like succeeded, since the artifact is all that is needed here;
    // a reply without one ends the run with an error.
    auto artifact = require_artifact(*reply);
    if (!artifact) {
      step.end = fail(std::move(artifact).error());
    } else {
      auto finishing = finish_job(cloud, auth, url, job_id, std::move(*artifact));
      step.end = co_await std::move(finishing);
    }
  } else if (status == "failed" || status == "cancelled" || status == "outcome_unknown" ||
             status == "artifact_expired") {
    step.end = fail(AppError::cloud(job_failure_message(*reply)));
  } else {
    // An unknown status ends the run, because waiting on it might never finish.
    step.end = fail(AppError::cloud(fmt::format("云任务异常状态: {}", status)));
  }
  co_return step;
}

}  // namespace

asio::awaitable<Result<Download>> poll_generation_job(const CloudClient& cloud, AuthClient& auth, std::string url,
                                                      std::string job_id, PollObserver observer) {
  // Kept outside the loop so that the delay grows over failures in a row. The loop has no deadline
  // of its own and runs until a step sets end.
  std::uint32_t retry = 0;
  for (;;) {
    auto stepping = poll_step(cloud, auth, url, job_id, retry, observer);
    Step step = co_await std::move(stepping);
    if (step.end) co_return std::move(*step.end);
    auto waiting = shell::async::generation_pause(*step.wait);
    co_await std::move(waiting);
  }
}

// ---- Provider -------------------------------------------------------------

CloudGenerator::CloudGenerator(std::string provider_name, std::string service_name, CloudClient cloud,
                               std::shared_ptr<AuthClient> auth, shell::Runtime& rt, VideoCheck video_check)
    : provider_name_(std::move(provider_name)), service_name_(std::move(service_name)), cloud_(std::move(cloud)),
      auth_(std::move(auth)), rt_(&rt), video_check_(std::move(video_check)) {}

asio::awaitable<Result<provider::UnderstandOutput>> CloudGenerator::understand(GenRequest) {
  co_return fail(AppError::cloud("理解能力请使用 CloudUnderstandProvider"));
}

namespace {

// What a run needs of its provider, held by the run itself.
struct RunSpec {
  std::string service;
  CloudClient cloud;
  std::shared_ptr<AuthClient> auth;
  // Borrowed, unlike the shared auth above: the runtime must outlive the run.
  shell::Runtime* rt;
  VideoCheck video_check;
};

// Whole seconds and the remaining nanoseconds are converted apart and cut down to milliseconds:
// 2.3456789 seconds give 2000 + 345 = 2345.
std::uint64_t elapsed_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

json::Value image_value(const records::CloudImage& img) {
  return json::Value(json::Object{{"base64", json::Value(img.base64)}, {"mime", json::Value(img.mime)}});
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The job hears of failing polls; a full channel drops one, the next
// failure tells it again.
PollObserver retries_to(provider::ChunkSender& progress) {
  // The channel is captured by reference, so the observer must not outlive it; both runs keep the
  // channel in their own frame while they poll. try_send fits here because a plain callback cannot
  // co_await.
  return [&progress](const PollRetry& r) { (void)progress.try_send(r); };
}

asio::awaitable<void> report_submit(provider::ChunkSender& progress, const std::string& id) {
  // A job that stopped listening does not stop the run.
  auto sending = progress.send(provider::Submit{id});
  (void)co_await std::move(sending);
}

// The images a reply carried inline, written into a fresh folder.
Result<Download> write_inline_images(const GenerateResponse& reply) {
  TRY_ASSIGN(stdfs::path dir, fresh_result_dir());
  Download out{{}, dir};
  std::size_t i = 0;
  for (const records::CloudImage& img : reply.images) {
    ++i;
    auto bytes = base::base64::decode(img.base64);
    if (!bytes) return fail(AppError::cloud("云图片 base64 无效: " + bytes.error()));
    // A type that is neither JPEG nor WebP is named png, so the second image of such a reply
    // becomes result-2.png.
    const std::string_view ext = img.mime == "image/jpeg" ? "jpg" : img.mime == "image/webp" ? "webp" : "png";
    stdfs::path file = dir / fmt::format("result-{}.{}", i, ext);
    TRY(base::fs::write_new_file(file, *bytes));
    out.paths.push_back(std::move(file));
  }
  // Also the end of the road for a reply that image_run could not place: with neither an artifact
  // nor inline images, it fails here.
  if (out.paths.empty()) return fail(AppError::cloud("云生成未返回图片"));
  return out;
}

// Moves one image's files into the collection folder as "{k}-{name}".
Status collect_into(const Download& image, std::uint32_t k, const stdfs::path& collection,
                    std::vector<stdfs::path>& paths) {
  for (const stdfs::path& p : image.paths) {
    const stdfs::path name = p.filename();
    if (name.empty()) return fail(AppError::cloud("云图片路径无效"));
    // result-1.png of the second image becomes 2-result-1.png. The number is needed because inline
    // images from different replies carry the same names, and the rename fails on a clash instead
    // of overwriting.
    stdfs::path target = collection / fmt::format("{}-{}", k, name.string());
    if (Status s = base::fs::rename_noreplace(p, target); !s)
      return fail(AppError::cloud("汇拢云图片失败: " + s.error().display()));
    paths.push_back(std::move(target));
  }
  // Tidying only: a folder that still holds something or cannot be read is left alone, and the
  // collected result stands.
  std::error_code ignored;
  if (stdfs::is_empty(image.folder, ignored) && !ignored) stdfs::remove(image.folder, ignored);
  return {};
}

// Makes the images one after another, each through its own create call with its own key. The first
// failure ends the whole run with that error, even when earlier images have already been fetched.
asio::awaitable<Result<ImageRunOutput>> image_run(RunSpec spec, GenRequest req, provider::ChunkSender progress,
                                                  std::optional<std::string> resume) {
  const Clock::time_point start = Clock::now();
  const std::optional<std::string> url = cloud::client::function_url(spec.cloud, kFunction);
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Lumenarch Cloud"));
  if (!req.request_id) co_return fail(AppError::cloud("云生成缺少 job id"));
  const std::string request_id = *req.request_id;
  // A missing count and 0 both mean one image; larger counts are cut to kMaxImages, not refused.
  const std::uint32_t count = std::clamp<std::uint32_t>(req.count.value_or(1), 1, kMaxImages);

  // Encoded once before the loop; every create call then gets a copy of the same references.
  json::Array references;
  for (const stdfs::path& p : req.images) {
    auto encoding = cloud_image::encode_reference_image(*spec.rt, p, true);
    Result<records::CloudImage> img = co_await std::move(encoding);
    if (!img) co_return fail(std::move(img).error());
    references.push_back(image_value(*img));
  }
  const std::string base = image_key_base(request_id, req.turn_key, resume.has_value());

  std::vector<stdfs::path> paths;
  std::optional<stdfs::path> folder;
  std::optional<std::string> task_id;
  for (std::uint32_t k = 1; k <= count; ++k) {
    const std::string key = image_key(base, k);
    json::Value body(json::Object{
        {"idempotency_key", json::Value(key)},
        {"media", json::Value("image")},
        {"prompt", json::Value(req.prompt)},
        {"ratio", optional_text(req.ratio)},
        {"reference_images", json::Value(references)},
        {"service", json::Value(spec.service)},
        {"transparent", json::Value(req.transparent.value_or(false))},
    });
    auto creating = send_reading_bytes(*spec.auth, *url, std::move(body), kCreateWording);
    Result<GenerateResponse> reply = co_await std::move(creating);
    if (!reply) co_return fail(std::move(reply).error());

    std::optional<Download> image;
    std::optional<std::string> image_task;
    const std::string& status = reply->status;
    // Includes uploading, unlike waiting_status, since the poller deals with that state itself.
    if (status == "queued" || status == "leased" || status == "running" || status == "uploading" ||
        status == "cancel_requested") {
      if (!reply->remote_task_id) co_return fail(AppError::cloud("异步云任务缺少 remote_task_id"));
      const std::string id = *reply->remote_task_id;
      // The id goes out before the long poll, so a listener knows the job even if this run ends
      // early.
      auto reporting = report_submit(progress, id);
      co_await std::move(reporting);
      auto polling = poll_generation_job(spec.cloud, *spec.auth, *url, id, retries_to(progress));
      Result<Download> got = co_await std::move(polling);
      if (!got) co_return fail(std::move(got).error());
      image = std::move(*got);
      image_task = id;
    } else if (status == "succeeded" && reply->artifact) {
      // A job that finished within the create call may carry no id; the key then takes its place
      // in the file name and the receipt.
      const std::string id = reply->remote_task_id.value_or(key);
      auto fetching = download_artifact(spec.cloud, *reply->artifact, id);
      Result<Download> got = co_await std::move(fetching);
      if (!got) co_return fail(std::move(got).error());
      auto confirming = confirm_artifact_received(spec.cloud, *spec.auth, *url, id);
      co_await std::move(confirming);
      image = std::move(*got);
      image_task = id;
    } else {
      // What arrives here is a success without an artifact or a status outside the list above. A
      // status other than succeeded that brings its own error stops at once; the rest are judged
      // by whether the reply holds inline images.
      if (status != "succeeded" && reply->error) co_return fail(AppError::cloud(reply->error->message));
      auto written = write_inline_images(*reply);
      if (!written) co_return fail(std::move(written).error());
      image = std::move(*written);
    }

    // A single image keeps the folder it was written to. With more, the first round makes a
    // collection folder and each image is moved into it, so the output names one folder for all of
    // them.
    if (count == 1) {
      paths = image->paths;
      folder = image->folder;
    } else {
      if (!folder) {
        auto made = fresh_result_dir();
        if (!made) co_return fail(std::move(made).error());
        folder = std::move(*made);
      }
      if (Status s = collect_into(*image, k, *folder, paths); !s) co_return fail(std::move(s).error());
    }
    // The last job with an id names the run, and an inline image leaves an earlier id in place.
    // With no id at all, the request id is used below.
    if (image_task) task_id = std::move(image_task);
  }

  ImageRunOutput out;
  out.images = std::move(paths);
  out.session_id = task_id.value_or(request_id);
  out.submit_id = out.session_id;
  out.download_dir = std::move(folder);
  out.elapsed_ms = elapsed_since(start);
  co_return out;
}

bool is_mov(const stdfs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = base::ascii::to_lower(c);
  return ext == ".mov";
}

// Judges by name alone. The answer decides whether a reference is uploaded on its own or encoded
// into the request body as an image.
bool is_video_reference(const stdfs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = base::ascii::to_lower(c);
  return ext == ".mp4" || ext == ".mov" || ext == ".webm" || ext == ".mkv" || ext == ".avi" || ext == ".m4v";
}

// The position in the list matters: upload slots refer to clips by index, in the order of
// reference_videos. bytes is the size announced when the job is created.
struct VideoRef {
  stdfs::path path;
  std::uint64_t bytes = 0;
  std::string mime;
};

// A whole reference video read on the blocking pool; the outcome comes back
// through the slot (nothing non-trivial crosses the completion).
struct FileSlot {
  std::optional<Result<std::string>> result;
};

// Posts the read to the blocking pool and resumes the coroutine through its own executor; without
// the second post the code after co_await would run on a pool thread. The slot is filled before
// that post, so the result is there when the waiter goes on.
asio::awaitable<void> read_on_pool(shell::Runtime& rt, stdfs::path path, std::shared_ptr<FileSlot> slot) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&rt, path = std::move(path), slot](auto handler) mutable {
        asio::post(shell::blocking_pool(rt), [path = std::move(path), slot, handler = std::move(handler)]() mutable {
          slot->result = base::fs::read_file(path);
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable);
}

// Uploads one reference video to the address the cloud gave, without the
// key or a token.
asio::awaitable<Status> upload_reference(const RunSpec& spec, const records::ReferenceUpload& slot,
                                         const std::vector<VideoRef>& videos) {
  // The index comes from the reply, so it is tested before it is used on the list.
  if (slot.index >= videos.size()) co_return fail(AppError::cloud("参考视频上传序号无效"));
  if (!slot.upload_url.starts_with("https://")) co_return fail(AppError::cloud("参考视频上传地址无效"));
  const VideoRef& ref = videos[slot.index];
  auto file = std::make_shared<FileSlot>();
  auto reading = read_on_pool(*spec.rt, ref.path, file);
  co_await std::move(reading);
  if (!file->result) co_return fail(AppError::io_other("reading the reference video ended without a result"));
  if (!*file->result) co_return fail(std::move(file->result->error()));
  // The size was announced at creation, so a clip whose length has changed since then no longer
  // fits the job and is not sent.
  if ((*file->result)->size() != ref.bytes) co_return fail(AppError::cloud("参考视频在上传前已变化，请重新选择"));
  net::HttpRequest put;
  put.method = "PUT";
  put.url = slot.upload_url;
  put.headers = {{"content-type", ref.mime}};
  // The bytes are moved, not copied, so a large clip is not held twice.
  put.body = std::move(**file->result);
  file.reset();
  auto sending = cloud::client::send(spec.cloud, std::move(put));
  net::HttpResult r = co_await std::move(sending);
  if (!r || !success(r->status)) co_return fail(AppError::cloud("参考视频上传失败；原任务保留待恢复"));
  co_return Status{};
}

// The order is fixed: check the request, create the job, report its id, upload the clips, send the
// same create body again, then poll. Nothing goes to the cloud until the check and the service
// name have passed.
asio::awaitable<Result<ImageRunOutput>> video_run(RunSpec spec, GenRequest req, records::VideoOptions options,
                                                  provider::ChunkSender progress) {
  // A provider built without a check refuses videos outright instead of sending them unchecked;
  // image runs do not need one.
  if (!spec.video_check) co_return fail(AppError::cloud("云视频请求检查不可用"));
  if (Status s = spec.video_check(req, options); !s) co_return fail(std::move(s).error());
  // The service name carries the resolution: 720p needs video_seedance25_720p, so a provider set
  // up for one resolution cannot run a job for another.
  if (spec.service != "video_seedance25_" + options.video_resolution)
    co_return fail(AppError::cloud("视频服务与分辨率不匹配"));
  const Clock::time_point start = Clock::now();
  const std::optional<std::string> url = cloud::client::function_url(spec.cloud, kFunction);
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Lumenarch Cloud"));
  auto key = video_idempotency_key(req);
  if (!key) co_return fail(std::move(key).error());

  json::Array images;
  json::Array video_entries;
  std::vector<VideoRef> videos;
  for (const stdfs::path& p : req.images) {
    if (is_video_reference(p)) {
      // Only the size is taken here. The content is read at upload time, one clip at a time, and
      // must still have this size.
      std::error_code ec;
      const std::uintmax_t size = stdfs::file_size(p, ec);
      if (ec) co_return fail(AppError::io_errno(ec.value()));
      VideoRef ref{p, static_cast<std::uint64_t>(size), is_mov(p) ? "video/quicktime" : "video/mp4"};
      video_entries.push_back(json::Value(json::Object{{"bytes", json::Value(ref.bytes)},
                                                       {"mime", json::Value(ref.mime)},
                                                       {"object_key", json::Value("")}}));
      videos.push_back(std::move(ref));
    } else {
      auto encoding = cloud_image::encode_reference_image(*spec.rt, p, true);
      Result<records::CloudImage> img = co_await std::move(encoding);
      if (!img) co_return fail(std::move(img).error());
      images.push_back(image_value(*img));
    }
  }
  // Written to text and parsed back, which gives the options as a Value with the same keys as
  // their JSON form.
  auto options_value = json::parse(json::to_json_string(options));
  if (!options_value) co_return fail(AppError::other("json: " + options_value.error().display()));
  // Kept const and passed by copy, because the identical body, idempotency key included, is sent a
  // second time after the uploads.
  const json::Value body(json::Object{
      {"idempotency_key", json::Value(*key)},
      {"media", json::Value("video")},
      {"prompt", json::Value(req.prompt)},
      {"ratio", optional_text(req.ratio)},
      {"reference_images", json::Value(std::move(images))},
      {"reference_videos", json::Value(std::move(video_entries))},
      {"service", json::Value(spec.service)},
      {"video_options", std::move(*options_value)},
  });

  auto creating = send_generate_request(spec.cloud, *spec.auth, *url, body);
  Result<GenerateResponse> created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error());
  if (!created->remote_task_id) co_return fail(AppError::cloud("云视频任务缺少任务 ID；不会自动重新生成"));
  const std::string task_id = *created->remote_task_id;
  // From here on a failure can leave a cloud job behind, so its id is reported before the uploads
  // start.
  auto reporting = report_submit(progress, task_id);
  co_await std::move(reporting);

  if (!created->reference_uploads.empty()) {
    for (const records::ReferenceUpload& slot : created->reference_uploads) {
      auto uploading = upload_reference(spec, slot, videos);
      Status s = co_await std::move(uploading);
      if (!s) co_return fail(std::move(s).error());
    }
    // The same create body is sent again to confirm the uploads. A slot left in the second reply
    // means a clip is still missing; polling at that point could meet the uploading state and
    // abandon the job.
    auto confirming = send_generate_request(spec.cloud, *spec.auth, *url, body);
    Result<GenerateResponse> again = co_await std::move(confirming);
    if (!again) co_return fail(std::move(again).error());
    if (!again->reference_uploads.empty()) co_return fail(AppError::cloud("参考视频尚未上传完整"));
  }

  auto polling = poll_generation_job(spec.cloud, *spec.auth, *url, task_id, retries_to(progress));
  Result<Download> got = co_await std::move(polling);
  if (!got) co_return fail(std::move(got).error());
  ImageRunOutput out;
  out.images = std::move(got->paths);
  out.session_id = task_id;
  out.submit_id = task_id;
  out.download_dir = std::move(got->folder);
  out.elapsed_ms = elapsed_since(start);
  co_return out;
}

}  // namespace

asio::awaitable<Result<ImageRunOutput>> CloudGenerator::generate_image(GenRequest req, provider::ChunkSender progress,
                                                                       std::optional<std::string> resume) {
  RunSpec spec{service_name_, cloud_, auth_, rt_, video_check_};
  // The awaitable outlives this call, and the copies in spec let it run without the provider.
  return image_run(std::move(spec), std::move(req), std::move(progress), std::move(resume));
}

asio::awaitable<Result<ImageRunOutput>> CloudGenerator::generate_video(GenRequest req, records::VideoOptions options,
                                                                       provider::ChunkSender progress,
                                                                       std::optional<std::string>) {
  // The resume value is left unnamed: a video's key depends on the request id alone, so the same
  // request keeps its key.
  RunSpec spec{service_name_, cloud_, auth_, rt_, video_check_};
  return video_run(std::move(spec), std::move(req), std::move(options), std::move(progress));
}

}  // namespace lumenarch::codex::lumenarch_cloud
