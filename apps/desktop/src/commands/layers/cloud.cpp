/*
 * Forwards two kinds of layer request to the cloud layer functions. Both commands take the same
 * single argument, pick up the shared client and sign-in state, and hand a coroutine to the frame;
 * they differ only in the function awaited. The request is passed on as a JSON value without a
 * look inside.
 */
#include "commands/layers/cloud.hpp"

#include <utility>

#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/layers.hpp"
#include "commands/frame_async.hpp"

namespace lumenarch::commands::layers {

namespace asio = boost::asio;
using cloud::auth::AuthClient;
using cloud::client::CloudClient;

const ArgsInfo& CloudRequestArgs::args() {
  using A = CloudRequestArgs;
  static const ArgsInfo info = args_info<A>({required<&A::request>("request")});
  return info;
}

void layer_text_request(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CloudRequestArgs>());
  FRAME_TRY(f, auto client, f.state<CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  // A coroutine lambda's captures live in the closure, not in the coroutine's own frame, so the
  // closure must outlive the awaited call that refers to them.
  std::move(f).run_async([client, auth, request = std::move(a.request)]() -> asio::awaitable<Result<json::Value>> {
    co_return co_await cloud::layers::text_request(*client, *auth, request);
  });
}

void layer_cloud_request(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CloudRequestArgs>());
  FRAME_TRY(f, auto client, f.state<CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  std::move(f).run_async([client, auth, request = std::move(a.request)]() -> asio::awaitable<Result<json::Value>> {
    co_return co_await cloud::layers::layer_request(*client, *auth, request);
  });
}

}  // namespace lumenarch::commands::layers
