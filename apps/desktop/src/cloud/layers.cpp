/*
 * Runs the text recognition and layer splitting jobs of the cloud service and returns their
 * answers as JSON values. A text request first looks its idempotency key up in the jobs table and
 * creates a job only when no row exists. A layer request goes to the function as it came, and a
 * succeeded answer is completed with the layer package, which is downloaded and verified first.
 * Refused new jobs come back as values with the status "rejected", while transport failures and
 * unclear answers are errors.
 */
#include "cloud/layers.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "cloud/auth_login.hpp"
#include "core/layers/workspace_check.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/http.hpp"

namespace lumenarch::cloud::layers {

namespace asio = boost::asio;
using json::Value;

namespace {

constexpr std::size_t kMaxKeyBytes = 200;

bool success(unsigned status) { return status >= 200 && status <= 299; }

// The refusals the service gives a job it will not run.
bool refusal(unsigned status) {
  return status == 400 || status == 401 || status == 402 || status == 403 || status == 413 || status == 422;
}

// Null for a missing member as well as for one that is not a string. The pointer leads into `v`
// and lasts only while `v` is unchanged.
const std::string* text_at(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The base address without white space and trailing "/"; none when blank.
std::optional<std::string> base_address(const client::CloudClient& cloud) {
  // Unlike client::function_url, this asks only for the address and not for the key.
  if (!cloud.base_url()) return std::nullopt;
  std::string_view base = base::utf8::trim(*cloud.base_url());
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

// Sets no credentials; both callers pass the result to auth::send_authorized.
net::HttpRequest post_json(std::string url, const Value& body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::to_string(body);
  return r;
}

// The body with its status replaced by "rejected". The service answers
// objects; anything else is answered as the bare status.
Value rejected(Value body) {
  if (!body.is_object()) body = Value::object();
  // Replaces a status the service sent, and keeps the other members, such as its error.
  body.as_object().insert_or_assign("status", Value("rejected"));
  return body;
}

Value status_only(std::string_view status) { return Value(json::Object{{"status", Value(status)}}); }

// ---- Text recognition -------------------------------------------------------

Value stored_job(const Value& row) {
  // A column missing from the row becomes null, so the reply has the same members for every job.
  // "error" is there even for a job that did not fail, with the row's values or nulls inside.
  auto column = [&](std::string_view name) {
    const Value* v = row.find(name);
    return v ? *v : Value(nullptr);
  };
  return Value(json::Object{
      {"status", column("status")},
      {"text", column("result_text")},
      {"error", Value(json::Object{{"code", column("error_code")}, {"message", column("safe_message")}})},
  });
}

// The key is encoded together with its "eq." operator, so a key "a b" is sent as "eq.a+b" and
// characters such as "&" cannot end the parameter.
std::string lookup_address(const std::string& base, const std::string& key) {
  return base + std::string(kTextJobsPath) + "?select=" + auth::form_encode("status,result_text,error_code,safe_message") +
         "&idempotency_key=" + auth::form_encode("eq." + key) + "&limit=1";
}

// The image of a new job, checked as the editor's own text layer images are.
Status check_text_image(const Value& request) {
  const Value* image = request.find("image");
  const std::string* base64 = image ? text_at(*image, "base64") : nullptr;
  // The length of the base64 text is checked before it is decoded, which bounds the work below.
  if (!base64 || base64->size() > kMaxTextImageBase64) return fail(AppError::other("文字识别图片超过 1 MB"));
  // `image` is not null here, since `base64` could only be found through it.
  const std::string* mime = text_at(*image, "mime");
  if (!mime || *mime != "image/jpeg") return fail(AppError::other("文字识别图片格式无效"));
  // Decoded only to see that it is a valid image; the result is dropped and the base64 text is
  // what gets sent.
  TRY(core::layers::decode_image_data_url("data:image/jpeg;base64," + *base64));
  return {};
}

// ---- Layer splitting --------------------------------------------------------

bool follow_up(const Value& request) {
  const std::string* action = text_at(request, "action");
  return action && (*action == "get_by_key" || *action == "cancel" || *action == "layer_quote");
}

bool new_job(const Value& request) {
  const Value* action = request.find("action");
  // A string action, even an unknown one, rules out a new job, so no request is both a new job and
  // a follow-up.
  if (action && action->is_string()) return false;
  const std::string* service = text_at(request, "service");
  return service && (*service == "image_layer_edit" || *service == "image_layer_decompose");
}

// What the service announced about the package; download compares the received data with it.
struct Package {
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The artifact of a succeeded job, when it may be fetched: a JSON package
// of a size within the cap, on the function's own origin.
Result<Package> package_of(const Value& answer, const std::string& function) {
  const Value* artifact = answer.find("artifact");
  if (!artifact || !artifact->is_object()) return fail(core::layers::invalid_layer_data());
  const std::string* url = text_at(*artifact, "url");
  const Value* bytes = artifact->find("bytes");
  const std::string* mime = text_at(*artifact, "mime");
  // The type is tested before the value is read, and an announced size of zero is refused.
  if (!url || !bytes || !bytes->is_unsigned() || bytes->as_unsigned() < 1 || bytes->as_unsigned() > kMaxPackageBytes ||
      !mime || *mime != "application/json")
    return fail(core::layers::invalid_layer_data());
  const std::optional<std::string> origin = client::origin_of(*url);
  // The test of `origin` itself is needed because two absent origins would compare equal. A port
  // written out as the default still matches.
  if (!origin || origin != client::origin_of(function)) return fail(core::layers::invalid_layer_data());
  const std::string* sha = text_at(*artifact, "sha256");
  // A missing digest is not refused here; the comparison in download then fails.
  return Package{*url, bytes->as_unsigned(), sha ? *sha : std::string()};
}

// Filled on the HTTP client's thread.
struct Sink {
  std::mutex m;
  std::string data;
  // Set by the first piece of a 2xx answer; tells a transfer that broke off midway from one that
  // never began.
  bool started = false;
  // Set when the next piece would have passed the cap, whatever size was announced.
  bool over = false;
};

asio::awaitable<Result<Value>> download(const client::CloudClient& cloud, const Package& package) {
  auto sink = std::make_shared<Sink>();
  // package_of has limited the announced size to kMaxPackageBytes, so this reservation is bounded.
  sink->data.reserve(package.bytes);
  net::HttpRequest get;
  // The request gets no headers here, so neither the key nor a bearer token goes with it.
  get.url = package.url;
  get.redirects = net::Redirects::https_only;
  // The cap is checked before a piece is kept, so an answer longer than
  // announced never grows past it.
  get.on_chunk = [sink](const net::HttpHead& head, std::string_view chunk) {
    if (!success(head.status)) return false;
    std::lock_guard lock(sink->m);
    sink->started = true;
    if (sink->data.size() + chunk.size() > kMaxPackageBytes) {
      sink->over = true;
      return false;
    }
    sink->data.append(chunk);
    return true;
  };
  auto sending = shell::http::send(cloud.http(), std::move(get));
  net::HttpResult r = co_await std::move(sending);
  // Taken again because the data was written on another thread.
  std::lock_guard lock(sink->m);
  // An answer that was too long, or broke off after data had arrived, counts as invalid data and
  // not as a failed download.
  if (sink->over || (!r && sink->started)) co_return fail(core::layers::invalid_layer_data());
  // Tested before `stopped`, because the sink also stops an answer whose status is not 2xx.
  if (!r || !success(r->status)) co_return fail(AppError::cloud("图层包下载失败，可继续取回原任务"));
  if (r->stopped) co_return fail(core::layers::invalid_layer_data());
  // The size is compared first, so the digest is computed only for data of the announced length.
  if (sink->data.size() != package.bytes || base::sha256_hex(sink->data) != package.sha256)
    co_return fail(AppError::cloud("图层包完整性校验失败，可重试下载"));
  auto parsed = json::parse(sink->data);
  if (!parsed) co_return fail(json::app_error(parsed.error()));
  co_return std::move(*parsed);
}

}  // namespace

asio::awaitable<Result<Value>> text_request(const client::CloudClient& cloud, auth::AuthClient& auth, Value request) {
  // `key` and `action` point into `request`, which the coroutine owns, so they stay valid across
  // the awaits below.
  const std::string* key = text_at(request, "idempotency_key");
  if (!key || key->empty() || key->size() > kMaxKeyBytes) co_return fail(AppError::other("文字识别缺少原任务标识"));
  const std::string* action = text_at(request, "action");
  if (!action || (*action != "get_by_key" && *action != "create")) co_return fail(AppError::other("未知文字识别操作"));
  const std::optional<std::string> base = base_address(cloud);
  if (!base) co_return fail(AppError::cloud(std::string(kNoCloudMessage)));

  net::HttpRequest lookup;
  lookup.url = lookup_address(*base, *key);
  auto looking = auth::send_authorized(auth, std::move(lookup), "查询原文字识别任务失败");
  Result<net::HttpResponse> found = co_await std::move(looking);
  if (!found) co_return fail(std::move(found).error());
  // Without a clear lookup nothing is created, since the job might already exist.
  if (!success(found->status)) co_return fail(AppError::cloud("查询原文字识别任务失败，请稍后重试"));
  auto rows = json::parse(found->body);
  if (!rows || !rows->is_array()) co_return fail(AppError::cloud("文字识别查询响应无效"));
  // A known key answers its job whatever was asked: a repeated create never
  // starts a second one.
  if (!rows->as_array().empty()) co_return stored_job(rows->as_array().front());
  if (*action == "get_by_key") co_return status_only("not_found");

  // Checked only now, because neither a get_by_key nor a create with a known key needs an image.
  if (Status checked = check_text_image(request); !checked) co_return fail(std::move(checked).error());
  const std::optional<std::string> url = client::function_url(cloud, kTextFunction);
  if (!url) co_return fail(AppError::cloud(std::string(kNoCloudMessage)));
  // Built afresh: only the key and the image come from the caller, the operation and instruction
  // are fixed here.
  const Value body(json::Object{
      {"action", Value("create")},
      {"idempotency_key", Value(*key)},
      {"operation", Value("caption")},
      {"image", request["image"]},
      {"instruction", Value(kTextInstruction)},
  });
  auto creating = auth::send_authorized(auth, post_json(*url, body), "文字识别请求失败");
  Result<net::HttpResponse> created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error());
  // Parsed before the status is looked at, so an unreadable body is reported the same way for any
  // status.
  auto answer = json::parse(created->body);
  if (!answer) co_return fail(AppError::cloud("文字识别响应无效，请继续取回原任务"));
  if (refusal(created->status)) co_return rejected(std::move(*answer));
  // For other statuses it is unknown whether the job was started, so the message points back to
  // the original job instead of reporting a refusal.
  if (!success(created->status)) co_return fail(AppError::cloud("文字识别暂时无法确认，请继续取回原任务"));
  co_return std::move(*answer);
}

asio::awaitable<Result<Value>> layer_request(const client::CloudClient& cloud, auth::AuthClient& auth, Value request) {
  const bool is_new_job = new_job(request);
  // Anything that is neither a known follow-up nor a new job is turned away before a request is
  // sent.
  if (!is_new_job && !follow_up(request)) co_return fail(core::layers::invalid_layer_data());
  const std::optional<std::string> url = client::function_url(cloud, kSplitFunction);
  if (!url) co_return fail(AppError::cloud(std::string(kNoCloudMessage)));

  auto sending = auth::send_authorized(auth, post_json(*url, request), "分层任务请求失败");
  Result<net::HttpResponse> sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error());
  auto answer = json::parse(sent->body);
  if (!answer) co_return fail(AppError::cloud("云端分层响应无效"));

  if (success(sent->status)) {
    const std::string* status = text_at(*answer, "status");
    // Answers of jobs not yet finished, or finished otherwise, go back as they are, without a
    // download.
    if (!status || *status != "succeeded") co_return std::move(*answer);
    Result<Package> package = package_of(*answer, *url);
    if (!package) co_return fail(std::move(package).error());
    auto fetching = download(cloud, *package);
    Result<Value> layers = co_await std::move(fetching);
    // A failed download fails the whole call even though the job succeeded; get_by_key can ask for
    // that job again.
    if (!layers) co_return fail(std::move(layers).error());
    // The package joins the service's own answer as an extra member, so the caller gets the job
    // and its layers in one value.
    answer->as_object().insert_or_assign("layer_result", std::move(*layers));
    co_return std::move(*answer);
  }
  const std::string* action = text_at(request, "action");
  // For a lookup by key, 404 is an answer and not an error; with other requests it falls through
  // to the failure below.
  if (sent->status == 404 && action && *action == "get_by_key") co_return status_only("not_found");
  // The same statuses on a follow-up are not a rejected job, so they end as an error with the
  // service's message.
  if (is_new_job && refusal(sent->status)) co_return rejected(std::move(*answer));
  const Value* error = answer->find("error");
  const std::string* message = error && error->is_object() ? text_at(*error, "message") : nullptr;
  co_return fail(AppError::cloud(message ? *message : "分层服务暂不可用，请检查登录、积分与服务配置"));
}

}  // namespace lumenarch::cloud::layers
