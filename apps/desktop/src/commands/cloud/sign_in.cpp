/*
 * Starts a sign-in by mail or WeChat through the shared AuthClient. Mail answers null on success,
 * WeChat a string.
 */
#include "commands/cloud/sign_in.hpp"

#include "cloud/auth_login.hpp"
#include "commands/frame_async.hpp"

namespace lumenarch::commands::cloud_commands {

namespace asio = boost::asio;
using cloud::auth::AuthClient;

const ArgsInfo& EmailLoginArgs::args() {
  using A = EmailLoginArgs;
  static const ArgsInfo info = args_info<A>({required<&A::email>("email")});
  return info;
}

void cloud_start_email_login(shell::CommandCall call) {
  Frame f(std::move(call));
  // Arguments are read before the state, so a malformed call gets the argument error even if both
  // would fail.
  FRAME_TRY(f, auto a, f.args<EmailLoginArgs>());
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  // The lambda owns the email, which therefore outlasts this body and the wait.
  std::move(f).run_async([auth, email = std::move(a.email)]() -> asio::awaitable<Status> {
    co_return co_await cloud::auth::start_email_login(*auth, email);
  });
}

void cloud_start_wechat_login(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  std::move(f).run_async([auth]() -> asio::awaitable<Result<std::string>> {
    co_return co_await cloud::auth::start_wechat_login(*auth);
  });
}

}  // namespace lumenarch::commands::cloud_commands
