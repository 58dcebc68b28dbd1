/*
 * Talks to the cloud's agent function and moves bytes to and from signed addresses.
 * download_artifact runs the longest path: plan, look in the cache, ask call_agent_run for an
 * address, check it, fetch with a size cap, verify, then store. The first step that fails ends the
 * coroutine with its error. Cache lookups and writes run on the runtime's blocking pool, while the
 * network calls are awaited. A fetch shares its Sink between the chunk callback and the waiting
 * coroutine.
 */
#include "cloud/agent_run.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "collect/url_checks.hpp"
#include "core/library/paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/url.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::cloud::agent_run {

namespace asio = boost::asio;
using core::agent_runs::ArtifactDownloadPlan;
using core::agent_runs::DownloadedArtifact;

namespace {

bool success(unsigned status) { return status >= 200 && status <= 299; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part before releasing curl's buffer, which the caller owns and must give back through
// curl_free. A part the URL lacks gives none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// None when any step of /error/message is missing or the message is not text, so that the caller
// can fall back to its label and the status.
std::optional<std::string> cloud_message(const json::Value& v) {
  const json::Value* e = v.find("error");
  const json::Value* m = e ? e->find("message") : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// The body of a signed download, filled on the HTTP client's thread. The
// transfer stops as soon as it cannot match the declared size, so a host
// cannot make us hold more than that.
struct Sink {
  // Guards the data and the two flags, which the chunk callback writes and fetch_signed reads
  // after the transfer.
  std::mutex m;
  std::string data;
  std::uint64_t declared = 0;
  bool body_started = false;
  bool mismatch = false;
};

// An absent header is no mismatch, as the bytes are counted anyway. The comparison is textual, so
// "0100" differs from a declared 100.
bool content_length_differs(const net::HttpHead& head, std::uint64_t declared) {
  auto length = head.header("content-length");
  return length && base::utf8::trim(*length) != std::to_string(declared);
}

// The body at a signed address, stopped as soon as it cannot be `declared`
// bytes long.
asio::awaitable<Result<std::string>> fetch_signed(const client::CloudClient& cloud, std::string address,
                                                  std::uint64_t declared) {
  // The callback owns a share, so the sink exists as long as the request may call it.
  auto sink = std::make_shared<Sink>();
  sink->declared = declared;
  net::HttpRequest get;
  get.url = std::move(address);
  get.on_chunk = [sink](const net::HttpHead& head, std::string_view chunk) {
    if (!success(head.status)) return false;
    std::lock_guard lock(sink->m);
    // The header is judged before the first byte is stored and not again for later chunks.
    if (!sink->body_started && content_length_differs(head, sink->declared)) {
      sink->mismatch = true;
      return false;
    }
    sink->body_started = true;
    // With 1000 declared and 900 held, a chunk of 200 would make 1100 and is refused unstored. A
    // body that ends short passes here and is left to size_and_digest_match in download.
    if (sink->data.size() + chunk.size() > sink->declared) {
      sink->mismatch = true;
      return false;
    }
    sink->data.append(chunk);
    return true;
  };
  auto sending = client::send(cloud, std::move(get));
  net::HttpResult r = co_await std::move(sending);
  std::lock_guard lock(sink->m);
  if (!r) {
    // body_started separates a transfer that broke while reading from one that failed before any
    // body was accepted.
    if (sink->body_started) co_return fail(AppError::cloud("读取 Agent 图片失败: " + r.error().message));
    co_return fail(AppError::cloud("下载 Agent 图片失败: " + r.error().message));
  }
  if (!success(r->status)) co_return fail(AppError::cloud(fmt::format("下载 Agent 图片失败（HTTP {}）", r->status)));
  if (sink->mismatch) co_return fail(AppError::cloud("Agent 图片完整性校验失败"));
  co_return std::move(sink->data);
}

}  // namespace

bool is_safe_download_url(std::string_view url, const std::optional<std::string>& cloud_base) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  // c_str() would end at an embedded NUL, and curl would judge a shorter address than the one
  // passed in. The flag lets schemes curl does not support parse, so they are refused by the https
  // comparison below.
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (scheme != "https" || !host || host->empty()) return false;
  // The collector's address rule, judged on the host curl will connect to;
  // the cloud's own origin is trusted wherever it is (a development cloud on
  // this machine).
  if (collect::ws_server::is_safe_download_url("https://" + *host + "/")) return true;
  if (!cloud_base) return false;
  auto address = net::url::parse(url);
  auto base = net::url::parse(*cloud_base);
  // Compares origins, not host names alone, and only for an https base, so an http cloud base
  // grants no exception.
  return address && base && base->scheme == "https" && address->origin() == base->origin();
}

asio::awaitable<Result<json::Value>> call_agent_run(const client::CloudClient& cloud, auth::AuthClient& auth,
                                                    json::Value body, std::string label) {
  auto url = client::function_url(cloud, kFunction);
  if (!url) co_return fail(AppError::cloud("Lumenarch Cloud 未配置"));
  net::HttpRequest post;
  post.method = "POST";
  post.url = std::move(*url);
  post.headers = {{"Content-Type", "application/json"}};
  post.body = json::to_string(body);
  auto sending = auth::send_authorized(auth, std::move(post), label);
  Result<net::HttpResponse> r = co_await std::move(sending);
  if (!r) co_return fail(std::move(r).error());
  const std::string text = base::utf8::from_lossy(r->body);
  // Parsed before the status is looked at, because an error reply can carry a JSON message as
  // well. A failed parse is an error of its own only for a 2xx status; otherwise the label and
  // status are reported.
  auto parsed = json::parse(text);
  if (success(r->status)) {
    if (!parsed) co_return fail(AppError::cloud("解析 Agent 响应失败: " + parsed.error().display()));
    co_return std::move(*parsed);
  }
  if (parsed)
    if (auto m = cloud_message(*parsed)) co_return fail(AppError::cloud(std::move(*m)));
  co_return fail(AppError::cloud(fmt::format("{}（HTTP {}）", label, r->status)));
}

asio::awaitable<Status> put_signed_upload(const client::CloudClient& cloud, std::string url, std::string content_type,
                                          std::string bytes, std::string label) {
  // Checked before any bytes leave, under the same rule as downloads.
  if (!is_safe_download_url(url, cloud.base_url())) co_return fail(AppError::cloud(label + "上传地址不安全"));
  net::HttpRequest put;
  put.method = "PUT";
  put.url = std::move(url);
  put.headers = {{"Content-Type", std::move(content_type)}, {"x-upsert", "true"}};
  put.body = std::move(bytes);
  // The reply's body is of no use: it is dropped as it arrives.
  put.on_chunk = [](const net::HttpHead&, std::string_view) { return true; };
  auto sending = client::send(cloud, std::move(put));
  net::HttpResult r = co_await std::move(sending);
  if (!r) co_return fail(AppError::cloud(fmt::format("{}上传失败: {}", label, r.error().message)));
  if (!success(r->status)) co_return fail(AppError::cloud(fmt::format("{}上传失败（HTTP {}）", label, r->status)));
  co_return Status{};
}

namespace {

// What one download works from, shared so that its coroutine frame stays small.
struct DownloadCall {
  // The three pointers are borrowed and must outlive the coroutine; the run, id and paths are held
  // by value.
  shell::Runtime* rt;
  records::CloudAgentRun run;
  std::string artifact_id;
  core::library::LibraryPaths paths;
  const client::CloudClient* cloud;
  auth::AuthClient* auth;
};

asio::awaitable<Result<DownloadedArtifact>> download(std::shared_ptr<const DownloadCall> c) {
  auto planned = core::agent_runs::plan_artifact_download(c->run, c->artifact_id, c->paths.root);
  if (!planned) co_return fail(std::move(planned).error());
  auto plan = std::make_shared<const ArtifactDownloadPlan>(std::move(*planned));

  auto looking = shell::on_blocking(*c->rt, [plan, c] { return core::agent_runs::reuse_cached_artifact(c->run, *plan); });
  std::optional<DownloadedArtifact> cached = co_await std::move(looking);
  if (cached) co_return std::move(*cached);

  json::Value ask(json::Object{{"action", json::Value("artifact_url")}, {"artifactId", json::Value(c->artifact_id)}});
  auto asking = call_agent_run(*c->cloud, *c->auth, std::move(ask), "签发 Agent 图片下载地址失败");
  Result<json::Value> reply = co_await std::move(asking);
  if (!reply) co_return fail(std::move(reply).error());
  const json::Value* url = reply->find("url");
  std::string address = url && url->is_string() ? url->as_string() : std::string();
  // A reply without a text url ends here too, with the same message.
  if (!is_safe_download_url(address, c->cloud->base_url())) co_return fail(AppError::cloud("Agent 图片下载地址不安全"));

  auto fetching = fetch_signed(*c->cloud, std::move(address), plan->bytes);
  Result<std::string> fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(std::move(fetched).error());
  std::string body = std::move(*fetched);
  // Both checks come before storing, so a body that fails the size and digest check or the image
  // type check is not written to the cache.
  if (!plan->size_and_digest_match(body)) co_return fail(AppError::cloud("Agent 图片完整性校验失败"));
  if (!core::agent_runs::image_matches_type(plan->mime, body, plan->expected_size()))
    co_return fail(AppError::cloud("Agent 图片实际格式不匹配"));

  auto storing = shell::on_blocking(*c->rt, [plan, body = std::move(body)] {
    return core::agent_runs::store_cached_artifact(*plan, body);
  });
  Status stored = co_await std::move(storing);
  if (!stored) co_return fail(std::move(stored).error());
  co_return plan->result(c->run);
}

}  // namespace

asio::awaitable<Result<DownloadedArtifact>> download_artifact(shell::Runtime& rt, records::CloudAgentRun run,
                                                              std::string artifact_id, core::library::LibraryPaths paths,
                                                              const client::CloudClient& cloud, auth::AuthClient& auth) {
  // This function is not a coroutine itself: the arguments move into the shared call before the
  // body of download starts, so the caller has to keep only rt, cloud and auth alive until it
  // finishes.
  return download(std::make_shared<const DownloadCall>(
      DownloadCall{&rt, std::move(run), std::move(artifact_id), std::move(paths), &cloud, &auth}));
}

}  // namespace lumenarch::cloud::agent_run
