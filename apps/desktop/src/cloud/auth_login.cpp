/*
 * Builds and sends the requests that start an e-mail or WeChat sign-in, exchanges a WeChat code
 * for tokens, and turns failures into user-facing texts. Requests pass through client::send after
 * a plain function has checked the input and configuration, and another plain function or the tail
 * of the coroutine reads the reply. Both starts put a fresh state into the AuthClient's pending
 * login, under its mutex and before the request goes out, so a later start replaces an earlier
 * one. The exchange leaves the pending login alone. The coroutines hold the AuthClient by
 * reference, so it must outlive them.
 */
#include "cloud/auth_login.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <charconv>
#include <limits>
#include <memory>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/status.hpp"

namespace lumenarch::cloud::auth {

namespace asio = boost::asio;

namespace {

// Counted in bytes, not characters, on the address after trimming.
constexpr std::size_t kMaxEmailBytes = 320;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Absent and white-space-only settings are treated alike, as not configured.
bool blank(const std::optional<std::string>& v) { return !v || base::utf8::is_blank(*v); }

// A value of base 10 digits with an optional leading "+" that fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no plus sign itself, so one is removed here; "++5" still fails on the second.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: ec reports overflow or a missing digit, while end short of the text's
  // end reports trailing characters, as in "60s".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first run of ASCII digits in `text` whose value fits in 64 bits.
std::optional<std::uint64_t> first_number(std::string_view text) {
  // With "after 60 seconds", i stops at the 6, j runs past the 0 and the result is 60.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (auto v = parse_u64(text.substr(i, j - i))) return v;
    // A run too long for 64 bits is skipped whole, so the search resumes after it and not inside
    // it.
    i = j;
  }
  return std::nullopt;
}

bool visible_header(std::string_view v) {
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and pass for
  // control characters instead of exceeding 0x7E.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The separator belongs to the suffix, so a text without a message ends cleanly after the status.
std::string message_suffix(const std::optional<std::string>& m) { return m ? "：" + *m : std::string(); }

// Returns `holder` so that the call can stand inside an expression; the caller's string must live
// as long as the result is used.
const std::string& body_text(const net::HttpResponse& r, std::string& holder) {
  holder = base::utf8::from_lossy(r.body);
  return holder;
}

}  // namespace

const json::RecordInfo& WechatQrconnect::json_record() {
  using R = WechatQrconnect;
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const auto info =
      json::record<R>("WechatQrconnect", json::Unknown::Ignore, {json::required<&R::qrconnect_url>("qrconnect_url")});
  return info;
}

// Hashes the verifier's characters as they stand, not the bits its ULIDs encode. The 32 digest
// bytes become 43 characters.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkcePair new_pkce_pair() {
  // Fresh random bits for each part: ids of the monotonic kind made in the
  // same millisecond follow from one another.
  std::string verifier = base::ids::new_secret_ulid_string() + base::ids::new_secret_ulid_string();
  // The challenge has to be computed before the next line moves the verifier away.
  std::string challenge = code_challenge(verifier);
  return PkcePair{std::move(verifier), std::move(challenge)};
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives "%C3%A9",
// and ":" (0x3A) gives "%3A".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 below stays within 0 to 15 as an index into kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Makes a single pass and does not look at decoded bytes again: "%2B" gives a plus sign, not a
// blank, and "%2541" gives "%41".
std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Replacement waits until all bytes are collected, since one character may be spread over
  // several escapes.
  return base::utf8::from_lossy(bytes);
}

std::string http_status_words(unsigned status) {
  // A status without a known phrase is shown by this fixed text alone, without its number.
  if (!net::reason_phrase(status)) return "<unknown status code>";
  return net::status_text(status);
}

// ---- E-mail link ----------------------------------------------------------

AppError email_login_failure(unsigned status, std::optional<std::string_view> retry_after, std::string_view body) {
  // A header with control or non-ASCII characters is treated as if it had not been sent.
  if (retry_after && !visible_header(*retry_after)) retry_after.reset();
  const std::optional<std::string> message = error_message(body);
  if (status == 429) {
    std::optional<std::uint64_t> seconds;
    // Only a plain number of seconds parses. The date form of Retry-After yields nothing, and the
    // error message is searched next.
    if (retry_after) seconds = parse_u64(base::utf8::trim(*retry_after));
    // The header wins when it gives a number; otherwise the first number in the service's message
    // is taken as the wait.
    if (!seconds && message) seconds = first_number(*message);
    if (seconds) return AppError::cloud(fmt::format("登录邮件发送过于频繁，请 {} 秒后重试", *seconds));
    return AppError::cloud(
        "登录邮件发送已触发 Supabase 限流；内置邮件服务最多 2 封/小时，请等待额度恢复或配置自定义 SMTP");
  }
  return AppError::cloud("发送登录邮件失败（HTTP " + http_status_words(status) + message_suffix(message) + "）");
}

namespace {

// The checks and the request of an e-mail start; the new login is pending
// once the address and the configuration passed.
Result<net::HttpRequest> email_request(AuthClient& a, std::string_view email) {
  const std::string address(base::utf8::trim(email));
  // Only a coarse check, for an "@" anywhere and the length; an empty address fails it too.
  if (address.find('@') == std::string::npos || address.size() > kMaxEmailBytes)
    return fail(AppError::cloud("请输入有效邮箱"));
  const client::CloudClient& cloud = a.cloud();
  // These two checks come before anything is stored, and the code below dereferences both values
  // relying on them.
  if (blank(cloud.base_url())) return fail(AppError::cloud("Supabase URL 未配置"));
  if (blank(cloud.publishable_key())) return fail(AppError::cloud("Supabase publishable key 未配置"));

  PkcePair pkce = new_pkce_pair();
  std::string state = base::ids::new_secret_ulid_string();
  {
    // Held for the assignment alone, so the lock is released before the caller suspends on the
    // network.
    std::lock_guard lock(a.pending_login_mutex());
    // Only the verifier is moved out of the pair; the challenge stays for the request body. The
    // verifier itself is not sent in this request.
    a.pending_login() = EmailLogin{state, std::move(pkce.code_verifier)};
  }
  // The state travels inside the redirect address, so the link that comes back can be matched to
  // this login.
  const std::string redirect = fmt::format("{}?state={}", kEmailCallback, state);

  const std::string endpoint = fmt::format("{}/auth/v1/otp", without_trailing_slashes(*cloud.base_url()));
  // Parsed to be checked; the query is joined by hand, as curl would write
  // its escapes in lower case.
  Url url(curl_url());
  char* full = nullptr;
  // With no flags curl refuses an address without a scheme. The text read back is curl's own form
  // of it, which is used from here on.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
    return fail(AppError::cloud("Supabase URL 无效"));
  std::string address_text(full);
  curl_free(full);
  char* query = nullptr;
  // Reading an absent query is an error code in curl, not an empty string, so both the code and
  // the pointer are tested.
  const bool has_query = curl_url_get(url.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query;
  if (query) curl_free(query);
  // Any fragment stays last.
  std::string fragment;
  // The fragment is cut off first, because a parameter appended after "#" would belong to the
  // fragment and not reach the server.
  if (const auto hash = address_text.find('#'); hash != std::string::npos) {
    fragment = address_text.substr(hash);
    address_text.resize(hash);
  }
  address_text += has_query ? "&" : "?";
  // The redirect has its own "?" and "="; encoding turns them into "%3F" and "%3D", so its state
  // is not read as a parameter of this request.
  address_text += "redirect_to=" + form_encode(redirect) + fragment;
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(address_text);
  req.headers = {{"Content-Type", "application/json"}, {"apikey", *cloud.publishable_key()}};
  req.body = json::to_string(json::Value(json::Object{{"code_challenge", json::Value(std::move(pkce.code_challenge))},
                                                      {"code_challenge_method", json::Value("s256")},
                                                      {"create_user", json::Value(true)},
                                                      {"email", json::Value(address)}}));
  return req;
}

// Separates a request that got no answer from one that was refused. On a 2xx the body is not read.
Status email_outcome(const net::HttpResult& r) {
  if (!r) return fail(AppError::cloud("发送登录邮件失败: " + r.error().message));
  if (r->status >= 200 && r->status <= 299) return {};
  std::string text;
  return fail(email_login_failure(r->status, r->header("retry-after"), body_text(*r, text)));
}

}  // namespace

// A failed check returns before anything is sent. `email` is taken by value because the coroutine
// may run after the caller's string is gone.
asio::awaitable<Status> start_email_login(AuthClient& a, std::string email) {
  Result<net::HttpRequest> req = email_request(a, email);
  if (!req) co_return fail(std::move(req).error());
  net::HttpResult r = co_await client::send(a.cloud(), std::move(*req));
  co_return email_outcome(r);
}

// ---- WeChat ---------------------------------------------------------------

std::optional<std::string> wechat_error_message(std::string_view body) {
  // A body that is not JSON has no message. For JSON, error.message is tried first, then the
  // general error_message for other shapes.
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  if (v->is_object()) {
    const json::Value* error = v->as_object().find("error");
    if (error && error->is_object()) {
      const json::Value* m = error->as_object().find("message");
      if (m && m->is_string()) {
        std::string_view t = base::utf8::trim(m->as_string());
        // A blank error.message ends the search here; the general reading is not tried.
        if (t.empty()) return std::nullopt;
        return std::string(t);
      }
    }
  }
  return error_message(body);
}

namespace {

// Dereferences the key, so callers must first get an address from client::function_url, which
// gives none unless the key is present.
net::HttpRequest wechat_request(const client::CloudClient& cloud, std::string method, std::string url) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"apikey", *cloud.publishable_key()}};
  return req;
}

}  // namespace

asio::awaitable<Result<std::string>> start_wechat_login(AuthClient& a) {
  const client::CloudClient& cloud = a.cloud();
  std::optional<std::string> function = client::function_url(cloud, kWechatFunction);
  if (!function) co_return fail(AppError::cloud("Supabase URL 未配置"));
  // The prefix and the ULID's letters and digits need no escaping, so the state goes into the
  // address as it is.
  std::string state = fmt::format("dt_{}", base::ids::new_secret_ulid_string());
  {
    std::lock_guard lock(a.pending_login_mutex());
    a.pending_login() = WechatLogin{state};
  }
  // function_url already ends in a query parameter, which is why the state is joined with "&" and
  // not "?".
  net::HttpResult r =
      co_await client::send(cloud, wechat_request(cloud, "GET", fmt::format("{}&state={}", *function, state)));
  if (!r) co_return fail(AppError::cloud("连接微信登录服务失败: " + r.error().message));
  std::string text;
  body_text(*r, text);
  if (r->status >= 200 && r->status <= 299) {
    auto reply = json::from_text<WechatQrconnect>(text);
    if (!reply) co_return fail(AppError::cloud("解析微信登录响应失败: " + reply.error().display()));
    // A 2xx reply can parse and still hold a blank address, which would leave nothing to show.
    if (base::utf8::is_blank(reply->qrconnect_url)) co_return fail(AppError::cloud("微信登录二维码地址无效"));
    co_return std::move(reply->qrconnect_url);
  }
  // 503 gets its own wording, for a service that is not open yet; other statuses read as a
  // temporary failure.
  const char* label = r->status == 503 ? "微信登录暂未开放" : "微信登录暂时不可用";
  co_return fail(AppError::cloud(fmt::format("{}（HTTP {}{}）", label, http_status_words(r->status),
                                             message_suffix(wechat_error_message(text)))));
}

namespace {

// Tokens are parsed from the raw body; only the error branch uses the text with invalid UTF-8
// replaced.
Result<records::TokenResponse> exchange_outcome(const net::HttpResult& r) {
  if (!r) return fail(AppError::cloud("连接微信登录服务失败: " + r.error().message));
  if (r->status >= 200 && r->status <= 299) {
    auto reply = records::TokenResponse::from_slice(r->body);
    if (!reply) return fail(AppError::cloud("解析微信登录响应失败: " + reply.error().display()));
    return std::move(*reply);
  }
  std::string text;
  return fail(AppError::cloud(fmt::format("微信登录失败（HTTP {}{}）", http_status_words(r->status),
                                          message_suffix(wechat_error_message(body_text(*r, text))))));
}

// Obtaining the function address doubles as the configuration check that wechat_request depends
// on.
Result<net::HttpRequest> exchange_request(const client::CloudClient& cloud, std::string code, std::string state) {
  std::optional<std::string> function = client::function_url(cloud, kWechatFunction);
  if (!function) return fail(AppError::cloud("Supabase URL 未配置"));
  net::HttpRequest req = wechat_request(cloud, "POST", std::move(*function));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::to_string(
      json::Value(json::Object{{"code", json::Value(std::move(code))}, {"state", json::Value(std::move(state))}}));
  return req;
}

}  // namespace

// Returns the tokens without storing them; establishing the session is left to the caller.
asio::awaitable<Result<records::TokenResponse>> exchange_wechat_code(AuthClient& a, std::string code,
                                                                     std::string state) {
  Result<net::HttpRequest> req = exchange_request(a.cloud(), std::move(code), std::move(state));
  if (!req) co_return fail(std::move(req).error());
  net::HttpResult r = co_await client::send(a.cloud(), std::move(*req));
  co_return exchange_outcome(r);
}

}  // namespace lumenarch::cloud::auth
