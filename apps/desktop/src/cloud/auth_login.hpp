#pragma once
// Starting a sign-in: the e-mail link (PKCE, the verifier kept as the
// pending login) and the WeChat QR page, and the WeChat code exchange that
// the callback runs once its checks have passed.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cloud/auth.hpp"
#include "json/reader.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::cloud::auth {

inline constexpr std::string_view kEmailCallback = "lumenarch://auth/callback";
inline constexpr std::string_view kWechatCallback = "lumenarch://wechat/callback";
inline constexpr std::string_view kWechatFunction = "wechat-login";

// The reply of the WeChat start: the QR-connect page to show.
struct WechatQrconnect {
  std::string qrconnect_url;
  static const json::RecordInfo& json_record();
};

// Verifier, challenge and state of one e-mail sign-in, each from fresh
// random bits.
struct PkcePair {
  std::string code_verifier;  // two ULIDs, 52 characters
  std::string code_challenge;  // b64url(sha256(verifier)) without padding
};
PkcePair new_pkce_pair();
std::string code_challenge(std::string_view verifier);

// application/x-www-form-urlencoded, as a form would send one value.
std::string form_encode(std::string_view text);
// The inverse: "+" is a blank, percent escapes decoded (a broken escape is
// kept as written), the bytes read as UTF-8 with replacement.
std::string form_decode(std::string_view text);

// "发送登录邮件失败（HTTP …）" and the WeChat texts put the status this way.
std::string http_status_words(unsigned status);

// Asks the cloud to mail a sign-in link to `email`; the new e-mail login is
// pending from before the request is sent.
boost::asio::awaitable<Status> start_email_login(AuthClient& a, std::string email);
// The message of a refused OTP request (status outside 2xx).
AppError email_login_failure(unsigned status, std::optional<std::string_view> retry_after, std::string_view body);

// The QR-connect page of a new WeChat sign-in, exactly as received.
boost::asio::awaitable<Result<std::string>> start_wechat_login(AuthClient& a);
// The session tokens for a WeChat callback's code and state.
boost::asio::awaitable<Result<records::TokenResponse>> exchange_wechat_code(AuthClient& a, std::string code,
                                                                             std::string state);
// The message of an error body of the WeChat function.
std::optional<std::string> wechat_error_message(std::string_view body);

}  // namespace lumenarch::cloud::auth
