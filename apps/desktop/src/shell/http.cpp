#include "shell/http.hpp"

#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lumenarch::shell::http {

namespace asio = boost::asio;

namespace {

using IoExecutor = asio::io_context::executor_type;

// The io_context executor under a handler's executor (a task strand or the
// context itself): a pointer, with nothing to release when a copy ends.
template <class Executor>
std::optional<IoExecutor> plain_executor(const Executor& ex) {
  if (const auto* strand = ex.template target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* io = ex.template target<IoExecutor>()) return *io;
  return std::nullopt;
}

}  // namespace

asio::awaitable<net::HttpResult> send(net::HttpClient client, net::HttpRequest request) {
  net::HttpResult r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(net::HttpResult)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        const auto plain = plain_executor(asio::get_associated_executor(handler));
        // Called on the client's thread: the coroutine resumes on its own
        // executor, where its cancellation is emitted too, so the slot is
        // cleared there before the handler runs.
        //
        // The work guard travels with the posted handler and ends on the
        // runtime: once posted, the coroutine may finish and the runtime be
        // torn down at once, so this thread must not touch it again (a tracked
        // executor copy ending here afterwards did, now and then). The post
        // goes through the plain executor of the handler's io_context, which
        // holds no reference (a strand's copy would release one here); the
        // handler's own executor then takes it on the runtime.
        auto done = [h = std::move(handler), work = std::move(work), plain](net::HttpResult res) mutable {
          auto finish = [h = std::move(h), res = std::move(res), work = std::move(work)]() mutable {
            const auto ex = work.get_executor();
            asio::dispatch(ex, [h = std::move(h), res = std::move(res), work = std::move(work)]() mutable {
              asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(std::move(res));
              work.reset();
            });
          };
          if (plain) {
            asio::post(*plain, std::move(finish));
          } else {
            asio::post(std::move(finish));  // on the system executor; not a runtime of ours
          }
        };
        const auto id = client.start(std::move(request), std::move(done));
        if (slot.is_connected()) {
          slot.assign([client, id](asio::cancellation_type t) mutable {
            if (t != asio::cancellation_type::none) client.cancel(id);
          });
        }
      },
      asio::use_awaitable);
  if (!r && r.error().kind == net::HttpErrorKind::cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return r;
}

}  // namespace lumenarch::shell::http
