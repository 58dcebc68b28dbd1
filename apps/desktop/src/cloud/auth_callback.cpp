/*
 * Finishes a sign-in from the callback URL passed to the app. complete_callback takes the URL
 * apart with libcurl, checks its address and parameters, and lets check_pending match `state`
 * against the pending login. The authorization code is then exchanged for tokens, which go through
 * store_session into the shared AuthClient. The pending login is used up before the exchange
 * starts, so one callback URL leads to at most one exchange. complete_login_callback runs all this
 * as a task and reports the outcome as an event.
 */
#include "cloud/auth_callback.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth_login.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"

namespace lumenarch::cloud::auth {

namespace asio = boost::asio;

namespace {

// Ties the libcurl handle to a unique_ptr, so each return path of parse_callback_url frees it.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart p) {
  char* out = nullptr;
  // Flags of 0 leave percent-escapes as they are. They must last until add_pairs has split the
  // text: decoding "a=1%262" early would cut the value at the "&".
  if (curl_url_get(u, p, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  // libcurl allocated the text, so it has to go back through curl_free once copied.
  curl_free(out);
  return s;
}

// Adds the pairs of `text`; `replace` says whether a key already there takes
// the new value.
void add_pairs(CallbackParams& params, std::string_view text, bool replace) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Skips the gaps of "a=1&&b=2" or a leading "&", which would otherwise add an empty key.
    if (pair.empty()) continue;
    // Splits at the first "=", so "code=a=b" gives the value "a=b". A pair without one becomes a
    // key with an empty value, which complete_callback treats like a missing one for `code` and
    // `state`.
    const std::size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (replace) params.insert_or_assign(std::move(key), std::move(value));
    else params.try_emplace(std::move(key), std::move(value));
  }
}

// The texts of one branch.
struct Branch {
  std::string_view host;
  std::string_view bad_url;
  std::string_view foreign;
  std::string_view no_code;
  std::string_view no_state;
  std::string_view expired;
};

// `host` is compared with the parsed URL, so a WeChat callback handed to the e-mail branch is
// refused as foreign before the pending login is looked at.
constexpr Branch kEmail{
    "auth",
    "登录回调 URL 无效",
    "拒绝非 Lumenarch 登录回调",
    "登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。请重新发送并在系统浏览器打开最新链接",
    "登录回调缺少 state",
    "登录请求已过期，请重新发起",
};
constexpr Branch kWechat{
    "wechat",
    "微信登录回调 URL 无效",
    "拒绝非 Lumenarch 微信登录回调",
    "微信扫码未完成；请重新发起并完成扫码",
    "微信登录回调缺少 state",
    "微信登录请求已过期，请重新发起",
};

AppError cloud_error(std::string_view m) { return AppError::cloud(std::string(m)); }

// What the pending-login check decided: go on with the exchange (the
// verifier for an e-mail sign-in), or the result already.
struct Checked {
  std::optional<Result<AuthSnapshot>> done;
  std::string code_verifier;
};

Checked check_pending(AuthClient& a, const Branch& b, bool wechat, const std::string& state) {
  // Held over the comparison and the reset, so of two callbacks with the same `state` one takes
  // the pending login and the other finds none. It is released on return, before the caller awaits
  // the exchange. A wrong kind or `state` leaves the pending login in place, so the right link
  // still works afterwards.
  std::lock_guard lock(a.pending_login_mutex());
  std::optional<PendingLogin>& pending = a.pending_login();
  if (!pending) {
    // The link was used already, or the user signed in by other means.
    AuthSnapshot snap = auth_snapshot(a);
    // auth_snapshot takes the session mutex while the pending one is held. Code that needs both at
    // once must keep this order to avoid a deadlock.
    if (snap.logged_in) return {Result<AuthSnapshot>(std::move(snap)), {}};
    return {fail(cloud_error(b.expired)), {}};
  }
  if (auto* email = std::get_if<EmailLogin>(&*pending)) {
    if (wechat) return {fail(cloud_error("当前进行中的是邮箱登录；请先完成邮件验证或重新发起微信登录")), {}};
    if (email->state != state) return {fail(cloud_error("登录回调 state 不匹配")), {}};
    // Moved out before the reset, which destroys the EmailLogin that `email` points to.
    std::string verifier = std::move(email->code_verifier);
    pending.reset();
    return {std::nullopt, std::move(verifier)};
  }
  auto& wx = std::get<WechatLogin>(*pending);
  if (!wechat) return {fail(cloud_error("当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录")), {}};
  if (wx.state != state) return {fail(cloud_error("微信登录回调 state 不匹配")), {}};
  pending.reset();
  return {std::nullopt, {}};
}

}  // namespace

std::optional<CallbackUrl> parse_callback_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string s(text);
  // libcurl refuses schemes it has no support for unless CURLU_NON_SUPPORT_SCHEME is given, and
  // "lumenarch" is one of those.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  CallbackUrl out;
  out.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  out.host = part(u.get(), CURLUPART_HOST).value_or("");
  out.path = part(u.get(), CURLUPART_PATH).value_or("");
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

CallbackParams callback_params(const CallbackUrl& url) {
  CallbackParams params;
  // The query goes first and overwrites, the fragment just fills gaps: "?code=1&code=2#code=3"
  // gives "2".
  if (url.query) add_pairs(params, *url.query, true);
  if (url.fragment) add_pairs(params, *url.fragment, false);
  return params;
}

std::optional<std::string> callback_error_message(const CallbackParams& params) {
  if (params.empty()) return std::nullopt;
  // `error_code` is preferred as the more specific: with error=access_denied and
  // error_code=otp_expired the user reads that the link has expired, not that the sign-in was
  // denied.
  auto it = params.find("error_code");
  if (it == params.end()) it = params.find("error");
  if (it == params.end()) return std::nullopt;
  const std::string code(base::utf8::trim(it->second));
  std::optional<std::string> description;
  if (auto d = params.find("error_description"); d != params.end()) description = std::string(base::utf8::trim(d->second));
  // A description of blanks alone is trimmed to nothing and counts as absent, so no message ends
  // in a bare colon.
  const bool described = description && !description->empty();
  if (code == "otp_expired" || code == "flow_state_expired" || code == "flow_state_not_found")
    return "登录链接已过期或已被使用；请在 Lumenarch 重新发送，并只打开最新一封邮件中的链接";
  if (code == "access_denied") return described ? "登录未完成：" + *description : "登录未完成，请重新发送登录链接";
  if (described) return "登录验证失败：" + *description;
  return "登录验证失败" + base::utf8::parenthesized(code) + "，请重新发送登录链接";
}

asio::awaitable<Result<AuthSnapshot>> complete_callback(AuthClient& a, std::string url, bool wechat) {
  const Branch& b = wechat ? kWechat : kEmail;
  std::optional<CallbackUrl> parsed = parse_callback_url(url);
  if (!parsed) co_return fail(cloud_error(b.bad_url));
  if (parsed->scheme != "lumenarch" || parsed->host != b.host || parsed->path != "/callback")
    co_return fail(cloud_error(b.foreign));
  const CallbackParams params = callback_params(*parsed);
  // Tested before `code`, since a callback that reports an error may carry no code and its own
  // reason tells the user more than the missing-code text.
  if (auto m = callback_error_message(params)) co_return fail(AppError::cloud(std::move(*m)));
  auto code = params.find("code");
  if (code == params.end() || code->second.empty()) co_return fail(cloud_error(b.no_code));
  auto state = params.find("state");
  if (state == params.end() || state->second.empty()) co_return fail(cloud_error(b.no_state));

  // Comes after all the checks of the URL itself, so a malformed or foreign callback cannot use up
  // the pending login.
  Checked checked = check_pending(a, b, wechat, state->second);
  if (checked.done) co_return std::move(*checked.done);

  records::TokenResponse reply;
  if (wechat) {
    auto exchanged = co_await exchange_wechat_code(a, code->second, state->second);
    if (!exchanged) co_return fail(std::move(exchanged).error());
    reply = std::move(*exchanged);
  } else {
    // The verifier kept since the sign-in began goes with the code, as PKCE asks; the WeChat
    // branch sends `state` with its code instead.
    json::Value body(json::Object{{"auth_code", json::Value(code->second)},
                                  {"code_verifier", json::Value(std::move(checked.code_verifier))}});
    auto token = co_await request_token(a.cloud(), "pkce", body);
    if (!token) co_return fail(std::move(token.error().error));
    reply = std::move(*token);
  }
  if (Status s = store_session(a, reply); !s) co_return fail(std::move(s).error());
  co_return auth_snapshot(a);
}

// `url` is taken by value so that the coroutine owns it, while `app` is a reference and must
// outlive the task.
asio::awaitable<void> complete_login_callback(shell::App& app, std::string url, bool wechat) {
  // The shared_ptr stays in the coroutine frame and keeps the client alive while the exchange is
  // suspended.
  std::shared_ptr<AuthClient> auth = app.state().try_get<AuthClient>();
  if (!auth) {
    app.emit(events::kAuthError, json::Value("账号服务尚未初始化"));
    co_return;
  }
  Result<AuthSnapshot> out = co_await complete_callback(*auth, std::move(url), wechat);
  // Nobody waits for this task: a failure to emit has nowhere to go.
  try {
    if (out) app.emit_json(events::kAuthChanged, json::to_json_string(*out));
    else app.emit(events::kAuthError, json::Value(out.error().display()));
  } catch (...) {
  }
}

}  // namespace lumenarch::cloud::auth
