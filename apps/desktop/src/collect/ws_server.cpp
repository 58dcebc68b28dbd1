#include "collect/ws_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "collect/download.hpp"
#include "collect/port_owner.hpp"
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
// A refused connection is kept only long enough to read the refusal.
constexpr auto kRefusalLinger = 2s;
// How long a full descriptor table pauses the accept loop.
constexpr auto kAcceptRest = 500ms;
// Bytes a held message costs: its buffer, and the copy handed on (or the
// buffer's own growth).
constexpr std::size_t kHeldFactor = 2;

// The bytes all connections hold; a message is charged frame by frame as its
// header announces it, before its bytes arrive.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::size_t cur = held_.load();
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void give(std::size_t n) { held_.fetch_sub(n); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

struct Server {
  std::shared_ptr<CollectorState> state;
  Limits limits;
  Budget budget{limits.message_budget};
  std::atomic<std::size_t> open{0};
  std::uint16_t port = 0;
  uid_t owner = ::geteuid();

  explicit Server(Limits l) : limits(l), budget(l.message_budget) {}
};

// One connection's charges: the messages read whole and not handled yet, and
// the one arriving. Whatever is left goes back when the connection ends.
struct Charges {
  Budget& budget;
  std::deque<std::size_t> whole;
  std::size_t arriving = 0;

  explicit Charges(Budget& b) : budget(b) {}
  ~Charges() { give_back(); }
  void give_back() {
    for (std::size_t n : whole) budget.give(n);
    budget.give(arriving);
    whole.clear();
    arriving = 0;
  }
  void handled() {
    if (whole.empty()) return;
    budget.give(whole.front());
    whole.pop_front();
  }
};

// Closes the connection when the peer keeps it past a deadline: the
// handshake's, the silence between messages, a reply the peer will not read.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, tcp::socket& sock)
      : timer_(ex), live_(std::make_shared<Live>(Live{&sock})) {}
  ~Deadline() { live_->sock = nullptr; }
  void arm(std::chrono::milliseconds after) {
    const std::uint64_t gen = ++live_->gen;
    timer_.expires_after(after);
    timer_.async_wait([live = live_, gen](boost::system::error_code ec) {
      if (ec || live->gen != gen || !live->sock) return;
      boost::system::error_code ignored;
      live->sock->close(ignored);
    });
  }
  void disarm() {
    ++live_->gen;
    timer_.cancel();
  }

 private:
  struct Live {
    tcp::socket* sock;
    std::uint64_t gen = 0;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Live> live_;
};

bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The socket under the WebSocket layer, reading the client's frame headers
// as they pass: the layer caps messages but not single frames, takes any close
// code and answers a close reason that is not UTF-8 with the wrong code. A
// frame it refuses ends the read with `refusal()` set to the close code to
// send.
class MeteredSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit MeteredSocket(tcp::socket& s) : sock_(&s) {}
  executor_type get_executor() { return sock_->get_executor(); }
  tcp::socket& socket() { return *sock_; }
  void start_metering(Charges& charges) { charges_ = &charges; }
  unsigned refusal() const { return refusal_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, b](auto handler) {
          sock_->async_read_some(b, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                      std::size_t n) mutable {
            if (!ec && charges_ && !scan(b, n)) ec = websocket::error::message_too_big;
            std::move(h)(ec, n);
          });
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return sock_->async_write_some(b, std::forward<Token>(token));
  }

 private:
  bool refuse(unsigned code) {
    refusal_ = code;
    return false;
  }

  // False when a frame is refused.
  template <class Buffers>
  bool scan(const Buffers& b, std::size_t n) {
    if (refusal_) return false;
    auto it = asio::buffers_begin(b);
    for (std::size_t i = 0; i < n; ++i, ++it) {
      auto c = static_cast<std::uint8_t>(*it);
      if (skip_ > 0) {
        if (closing_) {
          close_body_.push_back(static_cast<char>(c ^ mask_[close_body_.size() % 4]));
          if (skip_ == 1 && !check_close()) return false;
        }
        --skip_;
        continue;
      }
      head_[got_++] = c;
      if (got_ < 2) continue;
      const unsigned len7 = head_[1] & 0x7F;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const bool masked = head_[1] & 0x80;
      const std::size_t need = 2 + ext + (masked ? 4 : 0);
      if (got_ < need) continue;
      std::uint64_t len = len7;
      if (ext) {
        len = 0;
        for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | head_[2 + k];
      }
      got_ = 0;
      const unsigned opcode = head_[0] & 0x0F;
      if (opcode >= 8) {
        // A control frame; one too long for that is the layer's protocol error.
        closing_ = opcode == 8 && masked && len >= 2 && len <= 125;
        if (closing_) {
          std::copy(head_ + 2 + ext, head_ + 6 + ext, mask_);
          close_body_.clear();
        }
        skip_ = len;
        continue;
      }
      closing_ = false;
      if (len > kFrameMax) return refuse(1009);
      const std::size_t cost = static_cast<std::size_t>(len) * kHeldFactor;
      if (!charges_->budget.take(cost)) return refuse(1009);
      charges_->arriving += cost;
      if (head_[0] & 0x80) {
        charges_->whole.push_back(charges_->arriving);
        charges_->arriving = 0;
      }
      skip_ = len;
    }
    return true;
  }

  bool check_close() {
    const unsigned code = (static_cast<std::uint8_t>(close_body_[0]) << 8) | static_cast<std::uint8_t>(close_body_[1]);
    if (!valid_close_code(code)) return refuse(1002);
    if (!base::utf8::is_valid(std::string_view(close_body_).substr(2))) return refuse(1007);
    return true;
  }

  tcp::socket* sock_;
  Charges* charges_ = nullptr;
  unsigned refusal_ = 0;
  std::uint8_t head_[14] = {};
  std::size_t got_ = 0;
  std::uint64_t skip_ = 0;
  bool closing_ = false;
  std::uint8_t mask_[4] = {};
  std::string close_body_;
};

void beast_close_socket(MeteredSocket& s) {
  // A refused frame is answered with its close code before the socket goes.
  if (s.refusal()) return;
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

// The kernel's socket tables print an address as the words it is stored in.
std::string table_address(const asio::ip::address& a, std::uint16_t port) {
  std::string out;
  auto words = [&out](const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
      std::uint32_t w;
      std::memcpy(&w, bytes + i, 4);
      out += fmt::format("{:08X}", w);
    }
  };
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    words(b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    words(b.data(), b.size());
  }
  return out + fmt::format(":{:04X}", port);
}

// The owner of the socket at the other end of a loopback connection: the
// entry of the kernel's tables whose local end is our peer and whose remote
// end is us. A connection from an IPv6 socket shows the IPv4 ends mapped.
std::optional<uid_t> loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& self) {
  struct Table {
    const char* path;
    bool v6;
  };
  for (const Table& t : {Table{"/proc/net/tcp", false}, Table{"/proc/net/tcp6", true}}) {
    auto in_table = [&](const asio::ip::address& a) -> asio::ip::address {
      if (t.v6 && a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
      return a;
    };
    if (!t.v6 && !peer.address().is_v4()) continue;
    const std::string local = table_address(in_table(peer.address()), peer.port());
    const std::string remote = table_address(in_table(self.address()), self.port());
    // Read whole through a descriptor of our own: a stream's would be
    // inherited by a child started meanwhile.
    std::istringstream f(base::fs::read_file(t.path).value_or(std::string()));
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream words(line);
      std::string slot, l, r, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(words >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (l == local && r == remote) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

bool key_is_sixteen_bytes(std::string_view key) {
  auto raw = base::base64::decode(key);
  return raw && raw->size() == 16;
}

// The peer reads what we sent before the close; what it still sends is
// thrown away, until it closes too or `bound` passes (with `quiet`: passes
// without a byte from it, so a peer still sending a message refused gets to
// read why).
asio::awaitable<void> linger_and_close(tcp::socket& sock, Deadline& deadline, std::chrono::milliseconds bound,
                                       bool quiet = false) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  deadline.arm(bound);
  char sink[16384];
  while (sock.is_open()) {
    co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (quiet) deadline.arm(bound);
  }
  deadline.disarm();
  sock.close(ec);
}

asio::awaitable<void> answer_plain(tcp::socket& sock, Deadline& deadline, unsigned version, http::status st,
                                   std::chrono::milliseconds bound) {
  http::response<http::empty_body> res{st, version};
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  deadline.arm(bound);
  co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await linger_and_close(sock, deadline, bound);
}

asio::awaitable<void> send_close(tcp::socket& sock, Deadline& deadline, unsigned code, std::chrono::milliseconds bound) {
  const unsigned char frame[4] = {0x88, 2, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  boost::system::error_code ec;
  deadline.arm(bound);
  co_await asio::async_write(sock, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await linger_and_close(sock, deadline, bound, true);
}

struct Admitted {
  Server& server;
  ~Admitted() { server.open.fetch_sub(1); }
};

asio::awaitable<void> connection(tcp::socket sock, std::shared_ptr<Server> server) {
  Deadline deadline(co_await asio::this_coro::executor, sock);
  const Limits& limits = server->limits;
  if (server->open.fetch_add(1) >= limits.max_connections) {
    server->open.fetch_sub(1);
    co_return co_await answer_plain(sock, deadline, 11, http::status::service_unavailable, kRefusalLinger);
  }
  Admitted admitted{*server};

  MeteredSocket s(sock);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  deadline.arm(limits.handshake_timeout);
  co_await http::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  http::request<http::string_body> req = parser.release();
  auto refuse = [&](http::status st) { return answer_plain(sock, deadline, req.version(), st, kRefusalLinger); };
  // A socket of another user of this machine is never the extension in
  // this user's browser.
  boost::system::error_code e1, e2;
  const auto peer = sock.remote_endpoint(e1);
  const auto self = sock.local_endpoint(e2);
  const auto owner = e1 || e2 ? std::nullopt : loopback_peer_owner(peer, self);
  if (!owner || *owner != server->owner) {
    log::warn(log_targets::kCollect, "collect ws: refused a connection of another user (uid {})",
              owner ? std::to_string(*owner) : std::string("unknown"));
    co_return co_await refuse(http::status::forbidden);
  }
  std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/ws") co_return co_await refuse(http::status::not_found);
  if (req.method() != http::verb::get) co_return co_await refuse(http::status::method_not_allowed);
  if (!allowed_peer(req, server->port)) co_return co_await refuse(http::status::forbidden);
  if (websocket::is_upgrade(req) && !key_is_sixteen_bytes(req[http::field::sec_websocket_key]))
    co_return co_await refuse(http::status::bad_request);

  websocket::stream<MeteredSocket> ws(s);
  ws.read_message_max(kMessageMax);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  Charges charges(server->budget);
  ws.next_layer().start_metering(charges);

  log::debug(log_targets::kCollect, "collect ws: connection opened");
  // The browser closing its end is the surest sign it is gone; the silence
  // watcher is for a peer that vanished without a word.
  struct Link {
    CollectorState& state;
    explicit Link(CollectorState& s) : state(s) { state.status->link_opened(); }
    ~Link() {
      if (state.status->link_closed()) state.app->emit(events::kExtensionDisconnected, json::Value(nullptr));
    }
  } link(*server->state);
  Connection conn(*server->state);
  for (;;) {
    beast::flat_buffer message;
    deadline.arm(limits.idle_timeout);
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (ec) {
      if (const unsigned code = ws.next_layer().refusal()) {
        // What this connection held is free for the others at once, not
        // after the peer has read why.
        charges.give_back();
        co_await send_close(sock, deadline, code, limits.handshake_timeout);
      }
      break;
    }
    std::string data = beast::buffers_to_string(message.data());
    message = beast::flat_buffer();
    // Not in a conditional expression: g++ 12 destroys what such an await
    // yields twice.
    std::optional<std::string> reply;
    if (ws.got_text()) reply = co_await conn.on_text(std::move(data));
    else reply = co_await conn.on_binary(std::move(data));
    charges.handled();
    if (!reply) continue;
    ws.text(true);
    deadline.arm(limits.idle_timeout);
    co_await ws.async_write(asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (ec) break;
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
  const char* port = std::getenv(kTestPortEnv.data());
  if (base::build_kind::test_run() && port) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(port, &end, 10);
    if (end && *end == '\0' && *port != '\0' && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return kPort;
}

void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

asio::awaitable<void> listen(std::shared_ptr<Server> server, std::uint16_t port,
                             std::function<void(std::uint16_t)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  CollectStatus& status = *server->state->status;
  auto fail = [&](const boost::system::error_code& e) {
    ServerState st{.phase = ServerState::Phase::Stopped, .port = port, .owner = {}, .error = e.message()};
    if (e == asio::error::address_in_use) {
      st.phase = ServerState::Phase::PortTaken;
      st.owner = port_owner(port);
    }
    const bool taken = st.phase == ServerState::Phase::PortTaken;
    const std::string owner = st.owner.empty() ? "another program" : st.owner;
    status.set_server(std::move(st));
    log::error(log_targets::kApp, "collect ws server stopped: {}", e.message());
    if (taken) log::error(log_targets::kApp, "collect ws port {} is held by {}", port, owner);
  };
  if (acceptor.open(at.protocol(), ec); ec) co_return fail(ec);
  keep_from_children(acceptor.native_handle());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail(ec);
  if (acceptor.bind(at, ec); ec) co_return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return fail(ec);
  const std::uint16_t bound = acceptor.local_endpoint().port();
  server->port = bound;
  status.set_server(ServerState{.phase = ServerState::Phase::Listening, .port = bound, .owner = {}, .error = {}});
  log::info(log_targets::kCollect, "collect ws server listening on ws://127.0.0.1:{}/ws", bound);
  if (on_listening) on_listening(bound);
  asio::steady_timer rest(ex);
  bool paused = false;
  for (;;) {
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Nothing to accept with: rest a while instead of trying again at
      // once; the connections already open are still served.
      if (!paused) log::warn(log_targets::kCollect, "collect ws accept paused: {}", ec.message());
      paused = true;
      rest.expires_after(kAcceptRest);
      co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) co_return fail(ec);
    if (paused) log::info(log_targets::kCollect, "collect ws accepting again");
    paused = false;
    keep_from_children(sock.native_handle());
    shell::spawn_task(server->state->app->runtime(), connection(std::move(sock), server));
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
      state->status->set_server(ServerState{.phase = ServerState::Phase::Stopped, .port = 0, .owner = {},
                                            .error = client.error().display()});
      return;
    }
    state->client = std::make_shared<DownloadClient>(std::move(*client));
  }
  auto server = std::make_shared<Server>(options.limits);
  server->state = std::move(state);
  const std::uint16_t port = options.port ? *options.port : configured_port();
  shell::spawn_task(app.runtime(), listen(std::move(server), port, std::move(options.on_listening)));
}

}  // namespace lumenarch::collect::ws_server
