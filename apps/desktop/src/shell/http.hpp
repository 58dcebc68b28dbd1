#pragma once
// HTTP transfers awaited by coroutines on the runtime. The transfer runs on
// the client's own thread; the coroutine is parked meanwhile, holding no
// runtime or pool thread. Cancelling the awaiting task aborts the transfer.
#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"

namespace lumenarch::shell::http {

// The reply, or the failure classed timeout, connect or other. Cancelled,
// it aborts the transfer and throws operation_aborted.
boost::asio::awaitable<net::HttpResult> send(net::HttpClient client, net::HttpRequest request);

}  // namespace lumenarch::shell::http
