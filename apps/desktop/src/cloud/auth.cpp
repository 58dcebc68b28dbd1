/*
 * Keeps one signed-in session usable: grants are traded for tokens at the token endpoint, replies
 * become the session, and requests go out with an access token that is renewed when it runs short
 * or is refused. send_authorized asks valid_access_token, which answers from memory or runs
 * restore_session; that posts the refresh token and hands the reply to store_session. The session
 * and the cached refresh token have separate mutexes, held just for a copy or a swap, while
 * refresh_lock spans a whole refresh. A rejected refresh token or a second 401 ends in
 * invalidate_session.
 */
#include "cloud/auth.hpp"

#include <limits>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth_reset.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "net/status.hpp"
#include "shell/credential_store.hpp"

namespace lumenarch::cloud::auth {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSignedOut = "登录已失效，请重新登录";
constexpr std::string_view kNotSignedIn = "请先登录 Lumenarch 账号";
// Serves twice: as the shortest lifetime token_expiry assumes for `expires_in`, and as the time a
// cached token must still have left to be handed out.
constexpr auto kFloor = 60s;

// The string under the first of `keys` that holds one, trimmed; none when
// that string is blank or no key holds a string.
std::optional<std::string> first_text(const json::Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return std::nullopt;
  for (std::string_view k : keys) {
    const json::Value* x = v.as_object().find(k);
    // A key holding another type is passed over, so {"code": 400, "error": "x"} searched for
    // "code" then "error" gives "x".
    if (!x || !x->is_string()) continue;
    std::string_view t = base::utf8::trim(x->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

// Seconds since the epoch as an instant, when the nanosecond clock holds it.
std::optional<Instant> from_unix_seconds(std::int64_t s) {
  // 9223372036 s. The nanosecond clock multiplies by 1e9, so a larger count would overflow the
  // signed 64-bit value.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s > kMax || s < -kMax) return std::nullopt;
  return Instant(std::chrono::seconds(s));
}

// Reads `exp` from the second dot-separated segment of a JWT. Whatever cannot be read that way
// gives none instead of an error, and token_expiry then turns to the other fields of the reply.
std::optional<std::int64_t> claim_exp(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  // With no second dot, find gives npos and the segment runs to the end of the token.
  std::string_view segment = rest.substr(0, rest.find('.'));
  auto bytes = base::base64::decode_url(segment);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* exp = v->as_object().find("exp");
  if (!exp) return std::nullopt;
  if (exp->is_negative()) return exp->as_negative();
  // A value above the int64 maximum would not fit the signed result, so it counts as no claim at
  // all.
  if (exp->is_unsigned() && exp->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(exp->as_unsigned());
  return std::nullopt;
}

// The tick of system_clock differs between platforms; the cast brings it to the nanoseconds of
// Instant.
Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

bool has_file_part(const net::HttpRequest& r) {
  for (const auto& p : r.multipart)
    if (p.file) return true;
  return false;
}

}  // namespace

// ---- Token endpoint -------------------------------------------------------

AppError send_error(std::string_view label, const net::HttpError& e) {
  // The timeout test comes first, so an error that answers to both tests reads as a timeout.
  // Anything else carries the transport's own message.
  const std::string l(label);
  if (e.is_timeout()) return AppError::cloud(l + ": 等待云端响应超时，请稍后重试");
  if (e.is_connect()) return AppError::cloud(l + ": 无法连接 Lumenarch Cloud，请检查网络后重试");
  return AppError::cloud(l + ": " + e.message);
}

std::optional<std::string> error_message(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  return first_text(*v, {"message", "msg", "error_description"});
}

TokenError token_failure(std::string_view grant, unsigned status, std::string_view body) {
  // Under a refresh grant these four statuses mean the refresh token is finished, and the flag
  // makes restore_session drop the session. A 429 or 500 does not set it, so the user stays signed
  // in and a later call can try again. A 400 on another grant, such as "pkce", goes on to the
  // texts below.
  const bool rejected =
      grant == "refresh_token" && (status == 400 || status == 401 || status == 403 || status == 422);
  if (rejected) return TokenError{AppError::cloud(std::string(kSignedOut)), true};
  std::optional<std::string> code;
  if (auto v = json::parse(body)) code = first_text(*v, {"error_code", "code", "error"});
  // An empty `code` equals none of the literals, so a body that is not JSON falls through to the
  // last return and shows just the HTTP status.
  if (code == "otp_expired" || code == "flow_state_expired" || code == "flow_state_not_found")
    return TokenError{AppError::cloud("登录链接已过期或已被使用，请重新发送登录链接"), false};
  if (code == "bad_code_verifier")
    return TokenError{AppError::cloud("登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接"), false};
  if (auto m = error_message(body)) return TokenError{AppError::cloud("登录验证失败：" + *m), false};
  return TokenError{AppError::cloud("登录验证失败（HTTP " + net::status_text(status) + "）"), false};
}

namespace {

using TokenOutcome = std::expected<records::TokenResponse, TokenError>;

// The request of one grant, or why there is none.
std::expected<net::HttpRequest, TokenError> token_request(const client::CloudClient& cloud, std::string_view grant,
                                                          const json::Value& body) {
  if (!cloud.base_url()) return std::unexpected(TokenError{AppError::cloud("Supabase URL 未配置")});
  if (!cloud.publishable_key()) return std::unexpected(TokenError{AppError::cloud("Supabase publishable key 未配置")});
  // Without the trim, a base URL ending in a slash would give "//auth/v1/token".
  std::string_view base = *cloud.base_url();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(base) + "/auth/v1/token?grant_type=" + std::string(grant);
  req.headers = {{"Content-Type", "application/json"}, {"apikey", *cloud.publishable_key()}};
  req.body = json::to_string(body);
  return req;
}

// Sorts a send into three failures: no reply, a status outside 2xx, and a 2xx body that does not
// decode. The middle one alone can set refresh_rejected, so a lost connection does not sign the
// user out.
TokenOutcome token_outcome(std::string_view grant, const net::HttpResult& r) {
  if (!r) return std::unexpected(TokenError{AppError::cloud("连接登录服务失败: " + r.error().message)});
  if (r->status < 200 || r->status > 299) return std::unexpected(token_failure(grant, r->status, r->body));
  auto decoded = records::TokenResponse::from_slice(r->body);
  if (!decoded) return std::unexpected(TokenError{AppError::cloud("解析登录响应失败: " + decoded.error().display())});
  return std::move(*decoded);
}

}  // namespace

// An awaitable starts when it is awaited, and `cloud` and `body` are references, so both must live
// until then and `cloud` through the send. Callers keep `body` in their own frame.
asio::awaitable<TokenOutcome> request_token(const client::CloudClient& cloud, std::string_view grant,
                                            const json::Value& body) {
  auto req = token_request(cloud, grant, body);
  if (!req) co_return std::unexpected(std::move(req).error());
  // The coroutine frame holds just the view, not its characters; the copy is what token_outcome
  // reads after the suspension.
  const std::string g(grant);
  net::HttpResult r = co_await client::send(cloud, std::move(*req));
  co_return token_outcome(g, r);
}

// ---- Session --------------------------------------------------------------

std::optional<Instant> token_expiry(const records::TokenResponse& reply, Instant at) {
  // A source that is present but outside the clock's range is skipped like a missing one, so an
  // absurd `exp` still lets `expires_at` decide.
  if (auto exp = claim_exp(reply.access_token))
    if (auto t = from_unix_seconds(*exp)) return t;
  if (reply.expires_at)
    if (auto t = from_unix_seconds(*reply.expires_at)) return t;
  // An `expires_in` of 10, 0 or below becomes 60.
  const std::int64_t secs = std::max<std::int64_t>(reply.expires_in, kFloor.count());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Compares by subtraction so that the check itself cannot overflow. The extra 1 covers the part
  // of a second that the cast to `now_s` cut off: with now_s = 2000000000 the largest lifetime
  // accepted is 7223372035 s.
  if (secs > kMax - now_s - 1) return std::nullopt;
  return at + std::chrono::seconds(secs);
}

Result<KeychainEntry> keychain_entry(shell::CredentialStore& store) {
  // The store is reached per call: there is nothing to open that could fail
  // ahead of the operation itself.
  return KeychainEntry{&store, std::string(kRefreshTokenAccount)};
}

Status delete_refresh_token(shell::CredentialStore& store) {
  TRY_ASSIGN(KeychainEntry entry, keychain_entry(store));
  if (Status s = entry.store->remove(entry.account); !s)
    return fail(AppError::cloud("清除系统凭据失败: " + s.error().display()));
  return {};
}

// Hands out a copy made under the lock, so callers can keep using it across a co_await while
// another task replaces the session.
std::optional<AuthSession> AuthClient::session() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}
void AuthClient::set_session(std::optional<AuthSession> s) {
  std::unique_lock lock(session_mutex_);
  session_ = std::move(s);
}
std::optional<std::string> AuthClient::cached_refresh_token() const {
  std::shared_lock lock(refresh_mutex_);
  return cached_refresh_token_;
}
void AuthClient::set_cached_refresh_token(std::optional<std::string> t) {
  std::unique_lock lock(refresh_mutex_);
  cached_refresh_token_ = std::move(t);
}

std::optional<std::string> cached_access_token(const AuthClient& a) {
  auto s = a.session();
  // The comparison is strict: a token with exactly 60 s left is already treated as used up, one
  // with 61 s is returned.
  if (s && now() + kFloor < s->expires_at) return s->access_token;
  return std::nullopt;
}

// Used right after a refresh, where the expiry must not count: a new token that lives 60 s or less
// would fail cached_access_token although nothing newer can be had. It also turns the "nothing
// stored" outcome of restore_session into the not-signed-in error.
Result<std::string> session_access_token(const AuthClient& a) {
  auto s = a.session();
  if (!s) return fail(AppError::cloud(std::string(kNotSignedIn)));
  return s->access_token;
}

Status store_session(AuthClient& a, const records::TokenResponse& reply) {
  auto expires = token_expiry(reply, now());
  if (!expires) return fail(AppError::cloud("解析登录响应失败: expires_in is out of range"));
  TRY_ASSIGN(KeychainEntry entry, keychain_entry(a.store()));
  // The expiry check and this write are the steps that can fail, so both precede any change in
  // memory. Setting the session first would leave a sign-in that the credential store knows
  // nothing of.
  if (Status s = entry.store->set(entry.account, reply.refresh_token); !s)
    return fail(AppError::cloud("写入系统凭据失败: " + s.error().display()));
  a.set_cached_refresh_token(reply.refresh_token);
  // Built from this reply alone: when it has no `user`, the user fields are empty and nothing is
  // carried over from the session before.
  AuthSession session{.access_token = reply.access_token, .expires_at = *expires};
  if (reply.user) {
    session.user_id = reply.user->id;
    session.email = reply.user->email;
    if (reply.user->user_metadata) {
      session.display_name = reply.user->user_metadata->nickname;
      session.avatar_url = reply.user->user_metadata->avatar_url;
    }
  }
  a.set_session(std::move(session));
  return {};
}

asio::awaitable<Result<bool>> restore_session(AuthClient& a) {
  // The memory copy spares a read of the credential store; after a restart it is empty and the
  // store is asked.
  std::optional<std::string> token = a.cached_refresh_token();
  if (!token) {
    auto entry = keychain_entry(a.store());
    if (!entry) co_return std::unexpected(std::move(entry).error());
    auto got = entry->store->get(entry->account);
    if (!got) co_return std::unexpected(AppError::cloud("读取系统凭据失败: " + got.error().display()));
    // A read that works but finds no entry is the plain signed-out state, not an error. The
    // session is cleared too, so session_access_token then reports that nobody is signed in.
    if (!*got) {
      a.set_session(std::nullopt);
      co_return false;
    }
    token = std::move(**got);
  }
  json::Value body(json::Object{{"refresh_token", json::Value(*token)}});
  auto reply = co_await request_token(a.cloud(), "refresh_token", body);
  if (!reply) {
    // Other failures, such as a timeout or a 500, leave the session and the refresh token in place
    // for the next attempt.
    if (reply.error().refresh_rejected) invalidate_session(a);
    co_return std::unexpected(std::move(reply.error().error));
  }
  if (Status s = store_session(a, *reply); !s) co_return std::unexpected(std::move(s).error());
  co_return true;
}

void invalidate_session(AuthClient& a) {
  // Taken before the clearing, so a call that finds no session does not report a loss.
  const bool was_signed_in = a.session().has_value();
  a.set_session(std::nullopt);
  a.set_cached_refresh_token(std::nullopt);
  if (auto entry = keychain_entry(a.store())) (void)entry->store->remove(entry->account);
  // Comes last so that a listener that asks for auth_snapshot already sees the signed-out state.
  if (was_signed_in) a.session_lost();
}

asio::awaitable<Result<std::string>> valid_access_token(AuthClient& a) {
  if (auto t = cached_access_token(a)) co_return std::move(*t);
  shell::async::Permit::Guard guard = co_await a.refresh_lock().acquire();
  // Another task may have refreshed while this one waited. Of two tasks that meet an expired token
  // together, the first refreshes and the second finds the new token here instead of spending the
  // refresh token again.
  if (auto t = cached_access_token(a)) co_return std::move(*t);
  auto restored = co_await restore_session(a);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  co_return session_access_token(a);
}

namespace {

// After a 401 for `used`: the token another task refreshed meanwhile, else
// a refresh of our own.
asio::awaitable<Result<std::string>> token_after_refusal(AuthClient& a, std::string used) {
  shell::async::Permit::Guard guard = co_await a.refresh_lock().acquire();
  // Compares with the refused token rather than the expiry, because a token the cloud refuses can
  // still look unexpired here. A different one means a refresh has already happened.
  if (auto s = a.session(); s && s->access_token != used) co_return s->access_token;
  auto restored = co_await restore_session(a);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  co_return session_access_token(a);
}

// The two attempts; `duplicate` is the untouched copy for the second.
asio::awaitable<Result<net::HttpResponse>> attempts(AuthClient& a, net::HttpRequest request,
                                                    net::HttpRequest duplicate, std::string label) {

  auto token = co_await valid_access_token(a);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto first = client::authorize(std::move(request), a.cloud(), *token);
  if (!first) co_return std::unexpected(std::move(first).error());
  net::HttpResult reply = co_await client::send(a.cloud(), std::move(*first));
  if (!reply) co_return std::unexpected(send_error(label, reply.error()));
  // Only a 401 leads to the second attempt; a 403 or 500 goes back to the caller as a reply.
  if (reply->status != 401) co_return std::move(*reply);

  // The permit is released when this returns, so the second send does not hold up other tasks that
  // need a token.
  auto fresh = co_await token_after_refusal(a, *token);
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  auto second = client::authorize(std::move(duplicate), a.cloud(), *fresh);
  if (!second) co_return std::unexpected(std::move(second).error());
  net::HttpResult again = co_await client::send(a.cloud(), std::move(*second));
  if (!again) co_return std::unexpected(send_error(label, again.error()));
  // The replacement token was refused as well, so another refresh is not tried and the user has to
  // sign in again.
  if (again->status == 401) {
    invalidate_session(a);
    co_return std::unexpected(AppError::cloud(std::string(kSignedOut)));
  }
  co_return std::move(*again);
}

}  // namespace

asio::awaitable<Result<net::HttpResponse>> send_authorized(AuthClient& a, net::HttpRequest request,
                                                           std::string_view label) {
  // A body not held whole in memory cannot be sent twice.
  if (has_file_part(request))
    co_return std::unexpected(AppError::cloud(std::string(label) + ": 请求体不可重试"));
  // Copied up front because the first attempt moves `request` into authorize and nothing of it is
  // left for a second.
  net::HttpRequest duplicate = request;
  co_return co_await attempts(a, std::move(request), std::move(duplicate), std::string(label));
}

// ---- Account snapshot -----------------------------------------------------

void AuthSnapshot::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("cloud_available", cloud_available);
  w.field("logged_in", logged_in);
  w.field("user_id", user_id);
  w.field("email", email);
  w.field("display_name", display_name);
  w.field("avatar_url", avatar_url);
  w.field("access_expires_at", access_expires_at);
  w.field("reason", reason);
  w.end_object();
}

std::string rfc3339(Instant t) {
  // Floor, not truncation, keeps the fraction positive before 1970: half a second before the epoch
  // becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::int64_t nanos = (t - secs).count();
  std::string whole = base::time::rfc3339_utc(secs.time_since_epoch().count() * 1000);
  whole.pop_back();  // the "Z"
  if (nanos != 0) {
    // Padded to nine digits so that leading zeros survive: 5000000 ns gives "005000000", cut to
    // "005", while 1500 ns gives "000001500", cut to "000001".
    std::string digits = fmt::format("{:09d}", nanos);
    if (nanos % 1'000'000 == 0) digits.resize(3);
    else if (nanos % 1'000 == 0) digits.resize(6);
    whole += "." + digits;
  }
  return whole + "Z";
}

AuthSnapshot auth_snapshot(const AuthClient& a) {
  AuthSnapshot snap;
  snap.cloud_available = client::is_configured(a.cloud());
  // One copy of the session feeds all the fields, so they belong to the same sign-in even if it is
  // replaced meanwhile.
  if (auto s = a.session()) {
    snap.logged_in = true;
    snap.user_id = s->user_id;
    snap.email = s->email;
    snap.display_name = s->display_name;
    snap.avatar_url = s->avatar_url;
    snap.access_expires_at = rfc3339(s->expires_at);
  } else {
    snap.reason = snap.cloud_available ? "未登录 Lumenarch 账号" : "当前版本未配置 Lumenarch Cloud";
  }
  return snap;
}

Result<AuthSnapshot> logout(AuthClient& a) {
  // Memory is cleared before the credential store, whose failure is returned: even then the app is
  // signed out for this run. session_lost is not called, since the user asked for this.
  a.set_session(std::nullopt);
  {
    std::lock_guard lock(a.pending_login_mutex());
    // A callback that arrives after the sign-out finds no pending login and cannot sign the user
    // back in.
    a.pending_login().reset();
  }
  a.set_cached_refresh_token(std::nullopt);
  TRY(delete_refresh_token(a.store()));
  return auth_snapshot(a);
}

asio::awaitable<Result<AuthSnapshot>> restore(AuthClient& a) {
  shell::async::Permit::Guard guard = co_await a.refresh_lock().acquire();
  // Refreshes even when the cached token is still good. A false result is no error: the snapshot
  // then says logged out and gives the reason.
  auto restored = co_await restore_session(a);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  co_return auth_snapshot(a);
}

}  // namespace lumenarch::cloud::auth
