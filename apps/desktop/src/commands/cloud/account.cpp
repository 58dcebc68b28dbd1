/*
 * Answers the account calls with an AuthSnapshot. All three handlers share the AuthClient state
 * and run as coroutines, though only restoring a session actually waits.
 */
#include "commands/cloud/account.hpp"

#include "cloud/auth.hpp"
#include "commands/frame_async.hpp"

namespace lumenarch::commands::cloud_commands {

namespace asio = boost::asio;
using cloud::auth::AuthClient;
using cloud::auth::AuthSnapshot;

void cloud_auth_snapshot(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  std::move(f).run_async([auth]() -> asio::awaitable<Result<AuthSnapshot>> {
    co_return cloud::auth::auth_snapshot(*auth);
  });
}

void cloud_restore_session(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  std::move(f).run_async([auth]() -> asio::awaitable<Result<AuthSnapshot>> {
    // The client is passed by reference across the wait. It stays alive because the frame's
    // driving coroutine owns this lambda and its shared pointer.
    co_return co_await cloud::auth::restore(*auth);
  });
}

void cloud_logout(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  std::move(f).run_async([auth]() -> asio::awaitable<Result<AuthSnapshot>> {
    co_return cloud::auth::logout(*auth);
  });
}

}  // namespace lumenarch::commands::cloud_commands
