#pragma once
// The sign-in callback: a URL of the application's own scheme, opened by the
// browser or by WeChat, checked against the one sign-in under way and
// completed into a session. The outcome goes out only as an event.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cloud/auth.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::cloud::auth {

// The parts of a callback URL as the URL parser gives them; query and
// fragment without their "?" and "#".
struct CallbackUrl {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<CallbackUrl> parse_callback_url(std::string_view text);

using CallbackParams = std::map<std::string, std::string>;
// The query's pairs (a repeated key keeps its last value), then those of
// the fragment whose key the query did not give.
CallbackParams callback_params(const CallbackUrl& url);
// The message for an error the callback reports, if it reports one.
std::optional<std::string> callback_error_message(const CallbackParams& params);

// The branch of one callback: the account afterwards, or why not.
boost::asio::awaitable<Result<AuthSnapshot>> complete_callback(AuthClient& a, std::string url, bool wechat);
// Completes a callback and emits "cloud://auth-changed" with the snapshot
// or "cloud://auth-error" with the error's text.
boost::asio::awaitable<void> complete_login_callback(shell::App& app, std::string url, bool wechat);

}  // namespace lumenarch::cloud::auth
