/*
 * Runs an HTTP or HTTPS server on one background thread, with a coroutine for each connection. A
 * connection reads a request, records it, finds a handler by method and path, waits out the
 * answer's delay and writes the answer, then starts again while the client keeps the connection
 * alive. The test's thread and the server's thread share the route table and the list of received
 * requests, both under one mutex. Routes may change while the server runs, but the TLS context
 * must be ready before it starts. A separate class holds a port that refuses connections.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <stdexcept>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lumenarch::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a client that hangs
// up just ends its coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Uploads in tests stay far below this.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Suspends only the calling coroutine, so other connections go on being served meanwhile. Zero or
// a negative time returns at once.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d <= 0ms) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUse);
}

}  // namespace

// "/a?x=1" gives "/a"; without a '?' find() returns npos and substr() keeps the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

struct LoopbackServer::Impl {
  // Declared before the io_context: connections still open when it goes
  // away use the TLS context until then.
  std::optional<asio::ssl::context> tls;
  // Must come before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<HttpRequest> received;

  // Returns a copy, so the handler runs outside the lock: it may call route() or requests()
  // itself, and replacing its route meanwhile does not destroy it.
  HttpHandler handler_for(const HttpRequest& r) {
    std::lock_guard lock(mutex);
    auto it = routes.find({r.method, r.path()});
    if (it != routes.end()) return it->second;
    return [](const HttpRequest& req) {
      return HttpResponse{.status = 404, .body = "no route for " + req.method + " " + req.path()};
    };
  }

  // Called before the handler runs and before any delay, so wait_for_requests() can return while
  // the answer is still pending.
  HttpRequest record(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    {
      std::lock_guard lock(mutex);
      received.push_back(r);
    }
    arrived.notify_all();
    return r;
  }

  // Answers requests on one connection until it closes or asks to.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives as long as the connection: bytes read past the end of one request stay here for the
    // next. The parser takes a single message, hence a new one each round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kUse);
      if (read_error) co_return;
      const auto& req = parser.get();
      const HttpRequest request = record(req);
      // The handler runs on the only server thread, so one that blocks holds up every connection;
      // the answer's `delay` does not.
      const HttpResponse answer = handler_for(request)(request);
      co_await pause(answer.delay);
      const bool keep_alive = req.keep_alive();
      if (answer.chunks.empty() && !answer.next_chunk) {
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(answer.status);
        for (const auto& [k, v] : answer.headers) res.insert(k, v);
        res.body() = answer.body;
        res.keep_alive(keep_alive);
        // Sets Content-Length from the body, so it has to follow the assignment of the body.
        res.prepare_payload();
        auto [write_error, m] = co_await http::async_write(stream, res, kUse);
        if (write_error) co_return;
      } else {
        http::response<http::empty_body> res;
        res.version(req.version());
        res.result(answer.status);
        res.keep_alive(keep_alive);
        res.chunked(true);
        // After chunked(true), which drops a Content-Length: a test may
        // announce a length the chunks do not keep to.
        for (const auto& [k, v] : answer.headers) res.insert(k, v);
        // Only the header goes through the serializer; the pieces are framed and written one by
        // one below, so each leaves on its own.
        http::response_serializer<http::empty_body> head(res);
        if (auto [e, m] = co_await http::async_write_header(stream, head, kUse); e) co_return;
        // With three chunks, pieces 0, 1 and 2 are written, with a pause before 1 and 2, and i ==
        // 3 ends the loop. A generator is asked before the pause, so its end is noticed without
        // waiting once more.
        for (std::size_t i = 0;; ++i) {
          std::optional<std::string> generated;
          if (answer.next_chunk) {
            generated = answer.next_chunk(i);
            if (!generated) break;
          } else if (i == answer.chunks.size()) {
            break;
          }
          if (i) co_await pause(answer.chunk_delay);
          const std::string& piece = generated ? *generated : answer.chunks[i];
          auto [e, m] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), kUse);
          if (e) co_return;
          if (answer.chunk_sent) answer.chunk_sent(i + 1);
        }
        // The empty last chunk marks the end of the body; without it the client would go on
        // waiting for more.
        if (auto [e, m] = co_await asio::async_write(stream, http::make_chunk_last(), kUse); e) co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // A client that does not trust the CA ends the handshake.
    if (auto [e] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse); e) co_return;
    co_await serve(stream);
    co_await stream.async_shutdown(kUse);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // A failed accept ends the loop for good; connections already open carry on.
      auto [e, socket] = co_await acceptor.async_accept(kUse);
      if (e) co_return;
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  // Port 0 lets the system choose, so the real number is read back after bind(). Each step up to
  // listen() throws on failure, before the thread exists. The accept loop is spawned before
  // io.run(), which would return at once if it found no work. Clients may connect as soon as this
  // returns, since the socket is already listening.
  void start(std::uint16_t at_port = 0) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), at_port);
    acceptor.open(at.protocol());
    // Lets a fixed port be bound again while closed connections of an earlier server still linger
    // on it.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

LoopbackServer::LoopbackServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) { impl_->start(port); }

LoopbackServer::LoopbackServer(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  // Filled before start(), because connection() reads `tls` on the server's thread to choose
  // between HTTP and HTTPS.
  auto& tls = impl_->tls.emplace(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(ca.server_chain_file().string());
  tls.use_private_key_file(ca.server_key_file().string(), asio::ssl::context::pem);
  impl_->start();
}

LoopbackServer::~LoopbackServer() {
  // Pending waits, reads and writes are dropped with the io_context.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void LoopbackServer::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void LoopbackServer::route(std::string method, std::string path, HttpResponse response) {
  route(std::move(method), std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket for a refused port failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 for bind(), so the system picks one and getsockname() reads it
  // back. The destructor does not run when a constructor throws, so the descriptor is closed here
  // on failure.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind for a refused port failed");
  }
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusedPort::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}


std::string LoopbackServer::url(std::string_view target) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// `count` is the total since the server started, so requests that came before the call count too.
// False means the time ran out.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace lumenarch::testing
