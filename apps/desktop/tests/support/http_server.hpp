#pragma once
// A loopback HTTP or HTTPS server for tests: it listens on 127.0.0.1 at a
// port the system picks, answers from routes (method + path) on a background
// thread, and keeps every request it received for the test to look at.
// Destroying it stops it at once, also in the middle of a delayed answer.
//
//   TestCa ca;
//   LoopbackServer server(ca);                       // or LoopbackServer() for HTTP
//   server.route("GET", "/v1/item", {.status = 200, .body = "{}"});
//   fetch(server.url("/v1/item"), ca.ca_file());
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t");
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace lumenarch::testing {

using namespace std::chrono_literals;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;

  std::string path() const;  // the target without its query
  // The first header of that name (names compare without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers = {};
  std::string body = {};
  // Waited before anything of the answer is sent.
  std::chrono::milliseconds delay = 0ms;
  // When not empty the body is sent chunked as these pieces (and `body` is
  // ignored), `chunk_delay` passing before each piece after the first.
  std::vector<std::string> chunks = {};
  std::chrono::milliseconds chunk_delay = 0ms;
  // Told the number of pieces written so far, after each piece.
  std::function<void(std::size_t)> chunk_sent = {};
  // When set the body is sent chunked as the pieces this gives (asked with
  // the number sent so far) until it gives none or the client hangs up: a
  // body without end. `chunks` is then ignored.
  std::function<std::optional<std::string>(std::size_t)> next_chunk = {};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A port of 127.0.0.1 bound but never listened on, held while it lives:
// a connection to it is refused, and no server started meanwhile (by this
// test or another one running beside it) can be handed it, as it could a
// port a server let go.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><target>".
  std::string url(std::string_view target = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class LoopbackServer {
 public:
  LoopbackServer();                           // HTTP
  // HTTP on this port of 127.0.0.1 (a stand-in for a program told its
  // port); throws when the port cannot be bound.
  explicit LoopbackServer(std::uint16_t port);
  explicit LoopbackServer(const TestCa& ca);  // HTTPS with the CA's server certificate
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Requests without a route get 404. A route can be set or replaced at any
  // time; handlers run on the server's thread.
  void route(std::string method, std::string path, HttpHandler handler);
  void route(std::string method, std::string path, HttpResponse response);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><target>", or https.
  std::string url(std::string_view target = "/") const;

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenarch::testing
