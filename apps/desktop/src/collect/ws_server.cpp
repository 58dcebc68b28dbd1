#include "collect/ws_server.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "collect/download.hpp"
#include "collect/protocol.hpp"
#include "net/url.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::collect::ws_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMessageMax = 64u << 20;
constexpr std::size_t kFrameMax = 16u << 20;
constexpr auto kWatchPeriod = 5s;
constexpr auto kSilenceLimit = 30s;

// The socket under the WebSocket layer, reading the client's frame headers
// as they pass: the layer caps messages but not single frames.
class MeteredSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit MeteredSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  void start_metering() { metering_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, b](auto handler) {
          sock_.async_read_some(b, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                     std::size_t n) mutable {
            if (!ec && metering_ && !scan(b, n)) ec = websocket::error::message_too_big;
            std::move(h)(ec, n);
          });
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return sock_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  // False when a frame announces more than kFrameMax bytes.
  template <class Buffers>
  bool scan(const Buffers& b, std::size_t n) {
    auto it = asio::buffers_begin(b);
    for (std::size_t i = 0; i < n; ++i, ++it) {
      auto c = static_cast<std::uint8_t>(*it);
      if (skip_ > 0) {
        --skip_;
        continue;
      }
      head_[got_++] = c;
      if (got_ < 2) continue;
      const unsigned len7 = head_[1] & 0x7F;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t need = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
      if (got_ < need) continue;
      std::uint64_t len = len7;
      if (ext) {
        len = 0;
        for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | head_[2 + k];
      }
      if (len > kFrameMax) return false;
      skip_ = len;
      got_ = 0;
    }
    return true;
  }

  tcp::socket sock_;
  bool metering_ = false;
  std::uint8_t head_[14] = {};
  std::size_t got_ = 0;
  std::uint64_t skip_ = 0;
};

void beast_close_socket(MeteredSocket& s) {
  boost::system::error_code ec;
  s.socket().close(ec);
}
template <class Handler>
void async_teardown(beast::role_type role, MeteredSocket& s, Handler&& h) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(h));
}

// Only the extension may connect: a page in the user's browser can open a
// WebSocket to the loopback address too, but sends its own origin.
bool allowed_peer(const http::request<http::string_body>& req, std::uint16_t port) {
  const std::string_view host = req[http::field::host];
  const auto colon = host.rfind(':');
  if (colon == host.npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && !base::ascii::iequal(name, "localhost")) return false;
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  if (req.find(http::field::origin) == req.end()) return true;
  const std::string_view origin = req[http::field::origin];
  auto u = net::url::parse(origin);
  if (!u || !u->host || u->host->kind != net::url::HostKind::opaque) return false;
  return u->scheme == "chrome-extension" || u->scheme == "moz-extension" || u->scheme == "safari-web-extension";
}

asio::awaitable<void> answer_plain(MeteredSocket& s, const http::request<http::string_body>& req, http::status st) {
  http::response<http::empty_body> res{st, req.version()};
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> connection(tcp::socket sock, std::shared_ptr<CollectorState> state, std::uint16_t port) {
  MeteredSocket s(std::move(sock));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  co_await http::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  http::request<http::string_body> req = parser.release();
  std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/ws") co_return co_await answer_plain(s, req, http::status::not_found);
  if (req.method() != http::verb::get) co_return co_await answer_plain(s, req, http::status::method_not_allowed);
  if (!allowed_peer(req, port)) co_return co_await answer_plain(s, req, http::status::forbidden);

  websocket::stream<MeteredSocket> ws(std::move(s));
  ws.read_message_max(kMessageMax);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.next_layer().start_metering();

  log::debug(log_targets::kCollect, "collect ws: connection opened");
  Connection conn(*state);
  for (;;) {
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string data = beast::buffers_to_string(message.data());
    std::optional<std::string> reply;
    if (ws.got_text()) reply = co_await conn.on_text(std::move(data));
    else reply = co_await conn.on_binary(std::move(data));
    if (!reply) continue;
    ws.text(true);
    co_await ws.async_write(asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
  }
  log::debug(log_targets::kCollect, "collect ws: connection closed");
}

asio::awaitable<void> watch_connection(shell::App& app, std::shared_ptr<CollectStatus> status) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = CollectStatus::Clock::now();
  for (;;) {
    if (status->check_silence(CollectStatus::Clock::now(), kSilenceLimit))
      app.emit(events::kExtensionDisconnected, json::Value(nullptr));
    next += kWatchPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::uint16_t configured_port() {
  const char* test = std::getenv("LUMENARCH_TEST");
  const char* port = std::getenv(kTestPortEnv.data());
  if (test && std::string_view(test) == "1" && port) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(port, &end, 10);
    if (end && *end == '\0' && *port != '\0' && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return kPort;
}

asio::awaitable<void> listen(std::shared_ptr<CollectorState> state, std::uint16_t port,
                             std::function<void(std::uint16_t)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  auto fail = [](const boost::system::error_code& e) {
    log::error(log_targets::kApp, "collect ws server stopped: {}", e.message());
  };
  if (acceptor.open(at.protocol(), ec); ec) co_return fail(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail(ec);
  if (acceptor.bind(at, ec); ec) co_return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return fail(ec);
  const std::uint16_t bound = acceptor.local_endpoint().port();
  log::info(log_targets::kCollect, "collect ws server listening on ws://127.0.0.1:{}/ws", bound);
  if (on_listening) on_listening(bound);
  for (;;) {
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A full descriptor table or the like; the listener itself is fine.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) continue;
      co_return fail(ec);
    }
    shell::spawn_task(state->app->runtime(), connection(std::move(sock), state, bound));
  }
}

}  // namespace

void serve(shell::App& app, std::shared_ptr<core::library::LibraryPaths> paths, std::shared_ptr<db::DbState> db,
           std::shared_ptr<CollectStatus> status, std::shared_ptr<core::projects::ActiveProject> active,
           ServeOptions options) {
  shell::spawn_task(app.runtime(), watch_connection(app, status));
  auto state = std::make_shared<CollectorState>();
  state->app = &app;
  state->paths = std::move(paths);
  state->db = std::move(db);
  state->status = std::move(status);
  state->active = std::move(active);
  state->client = std::move(options.client);
  if (!state->client) {
    auto client = make_download_client();
    if (!client) {
      log::error(log_targets::kApp, "collect ws server stopped: {}", client.error().display());
      return;
    }
    state->client = std::make_shared<DownloadClient>(std::move(*client));
  }
  const std::uint16_t port = options.port ? *options.port : configured_port();
  shell::spawn_task(app.runtime(), listen(std::move(state), port, std::move(options.on_listening)));
}

}  // namespace lumenarch::collect::ws_server
