/*
 * Builds cloud addresses and authorized requests, and sends requests while following redirects
 * itself. Doing that by hand lets send compare the origin at each hop, drop credentials away from
 * the first one, and hold all hops to a single deadline. Its loop changes the request from hop to
 * hop, so a header or body once dropped does not come back. Addresses are parsed by curl, whose
 * handles and strings are freed here.
 */
#include "cloud/client.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "shell/http.hpp"

namespace lumenarch::cloud::client {

namespace asio = boost::asio;

Result<CloudClient> CloudClient::create(CloudConfig config, std::chrono::milliseconds timeout) {
  auto http = net::HttpClient::create(net::ClientOptions{.timeout = timeout});
  if (!http) return fail(AppError::other("构建云 HTTP client 失败: " + http.error().message));
  return CloudClient(std::move(config), std::move(*http), timeout);
}

namespace {

std::string lower(std::string s) {
  for (char& ch : s) ch = base::ascii::to_lower(ch);
  return s;
}

bool present(const std::optional<std::string>& v) { return v && !base::utf8::trim(*v).empty(); }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies curl's string before freeing it; a part the address does not have gives none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Scheme, host and port of an address, lower-cased where names compare so.
std::optional<std::string> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  char* port = nullptr;
  if (!scheme || !host || curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::string o = lower(*scheme) + "://" + lower(*host) + ":" + port;
  curl_free(port);
  return o;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool credential_header(std::string_view name) {
  return base::ascii::iequal(name, "apikey") || base::ascii::iequal(name, "authorization");
}

net::HttpError fail_http(net::HttpErrorKind kind, std::string message) { return net::HttpError{kind, std::move(message)}; }

// Ten hops are followed, so at most eleven requests go out; a redirect in the eleventh answer is
// an error.
constexpr int kMaxRedirects = 10;

}  // namespace

bool is_configured(const CloudClient& c) { return present(c.base_url()) && present(c.publishable_key()); }

std::optional<std::string> function_url(const CloudClient& c, std::string_view name) {
  if (!is_configured(c) || !c.base_url()) return std::nullopt;
  std::string_view base = base::utf8::trim(*c.base_url());
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  std::string url(base);
  url += "/functions/v1/";
  url += name;
  url += "?forceFunctionRegion=";
  url += kFunctionRegion;
  return url;
}

std::optional<std::string> origin_of(std::string_view url) {
  Url u(curl_url());
  // curl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return origin_of(u.get());
}

// Appends without looking for headers of the same name, so the request should not already carry
// them.
Result<net::HttpRequest> authorize(net::HttpRequest request, const CloudClient& c, std::string_view access_token) {
  if (!present(c.publishable_key())) return fail(AppError::cloud("Supabase publishable key 未配置"));
  request.headers.emplace_back("apikey", *c.publishable_key());
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  return request;
}

asio::awaitable<net::HttpResult> send(const CloudClient& c, net::HttpRequest request) {
  using Clock = std::chrono::steady_clock;
  const auto limit = request.timeout.value_or(c.timeout());
  // One deadline covers all hops: with a limit of 180 s and a first hop of 50 s, the second gets
  // at most 130 s.
  const auto deadline = Clock::now() + limit;
  Url current(curl_url());
  if (!current || curl_url_set(current.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    co_return std::unexpected(fail_http(net::HttpErrorKind::other, "invalid address: " + request.url));
  // Later hops are compared with this first origin, not with the hop before them.
  const std::optional<std::string> home = origin_of(current.get());
  request.redirects = net::Redirects::none;
  // A redirect's own body is not the caller's: it never reaches the chunk sink.
  if (request.on_chunk) {
    request.on_chunk = [sink = std::move(request.on_chunk)](const net::HttpHead& head, std::string_view chunk) {
      // Returning true lets the transfer run on while the chunk is discarded.
      if (is_redirect(head.status) && head.header("location")) return true;
      return sink(head, chunk);
    };
  }
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0))
      co_return std::unexpected(fail_http(net::HttpErrorKind::timeout, "the request timed out"));
    // A copy is sent because the original is needed again if the answer is a redirect.
    net::HttpRequest attempt = request;
    attempt.timeout = left;
    net::HttpResult r = co_await shell::http::send(c.http(), std::move(attempt));
    if (!r || !is_redirect(r->status)) co_return r;
    auto location = r->header("location");
    // A redirect status without a Location goes back to the caller as an ordinary answer.
    if (!location) co_return r;
    if (hop >= kMaxRedirects)
      co_return std::unexpected(fail_http(net::HttpErrorKind::other, "too many redirects"));
    const std::string target(*location);
    // Setting an address on a handle that already holds one resolves it against that one, so a
    // relative Location such as "/b" works.
    if (curl_url_set(current.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      co_return std::unexpected(fail_http(net::HttpErrorKind::other, "a redirect to an invalid address was refused"));
    auto scheme = url_part(current.get(), CURLUPART_SCHEME);
    auto next = url_part(current.get(), CURLUPART_URL);
    if (!scheme || lower(*scheme) != "https" || !next)
      co_return std::unexpected(
          fail_http(net::HttpErrorKind::other, "a redirect to an address that is not https was refused"));
    // Erased from the request itself, so a later hop back to the first origin goes without the
    // credentials too.
    if (origin_of(current.get()) != home)
      std::erase_if(request.headers, [](const auto& h) { return credential_header(h.first); });
    // As browsers do: 303, and 301/302 after a POST, continue as GET.
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.multipart.clear();
      std::erase_if(request.headers, [](const auto& h) { return base::ascii::iequal(h.first, "content-type"); });
    }
    request.url = std::move(*next);
  }
}

}  // namespace lumenarch::cloud::client
