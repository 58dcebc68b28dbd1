// The collector server as the extension meets it: the handshake and who may
// make it, every reply of the protocol, the upload slot, the events and the
// silence watcher.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "collect/download.hpp"
#include "collect/ws_server.hpp"
#include "core/projects/active_project.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::collect::ws_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;

Resolver test_resolver() {
  return [](std::string host) -> asio::awaitable<std::expected<std::string, std::string>> {
    if (host == "img.test") co_return std::string("127.0.0.1");
    co_return std::unexpected("unknown test host " + host);
  };
}

std::string png_bytes(int seed) {
  return lumenarch::testing::images::png(lumenarch::testing::images::photo(8, 8, seed));
}

class Collector : public ::testing::Test {
 protected:
  Collector() {
    auto client = make_download_client(test_resolver());
    if (!client) throw std::runtime_error(client.error().display());
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    serve(app_, std::make_shared<core::library::LibraryPaths>(lib_.paths()), lib_.handle(), status_, active_,
          ServeOptions{.port = 0,
                       .client = std::make_shared<DownloadClient>(std::move(*client)),
                       .on_listening = [&bound](std::uint16_t p) { bound.set_value(p); }});
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no listener");
    port_ = port.get();
  }

  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    std::string send(const std::string& text) {
      ws.text(true);
      ws.write(asio::buffer(text));
      return read();
    }
    std::string read() {
      beast::flat_buffer b;
      ws.read(b);
      return beast::buffers_to_string(b.data());
    }
  };

  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>();
    tcp::resolver r(c->io);
    asio::connect(c->ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port_)));
    c->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::origin, "chrome-extension://abcdefghijklmnop");
    }));
    c->ws.read_message_max(64u << 20);
    c->ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
    return c;
  }

  // The status of a plain HTTP request (or of a refused upgrade).
  unsigned plain(http::verb verb, const std::string& target, const std::string& host, const std::string& origin = "",
                 bool upgrade = true) {
    asio::io_context io;
    tcp::socket s(io);
    tcp::resolver r(io);
    asio::connect(s, r.resolve("127.0.0.1", std::to_string(port_)));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host);
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (upgrade) {
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res.result_int();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string img(const std::string& path) const { return "http://img.test:" + std::to_string(images_.port()) + path; }

  TestApp app_;
  TestLibrary lib_;
  LoopbackServer images_;
  std::shared_ptr<CollectStatus> status_ = std::make_shared<CollectStatus>();
  std::shared_ptr<core::projects::ActiveProject> active_ = std::make_shared<core::projects::ActiveProject>();
  std::uint16_t port_ = 0;
};

struct Fixed {
  std::string name;
  std::string message;
  std::string reply;
};
void PrintTo(const Fixed& c, std::ostream* os) { *os << c.name; }

class CollectorFixed : public Collector, public ::testing::WithParamInterface<Fixed> {};

TEST_P(CollectorFixed, Reply) {
  auto c = connect();
  EXPECT_EQ(c->send(GetParam().message), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Replies, CollectorFixed, ::testing::Values(
    Fixed{"Ping", R"({"type":"ping"})", R"({"ok":true,"pong":true})"},
    Fixed{"PingWithMore", R"({"type":"ping","x":[1]})", R"({"ok":true,"pong":true})"},
    Fixed{"BareWord", "ping", R"({"ok":false,"error":"bad json"})"},
    Fixed{"CapitalKind", R"({"type":"Ping"})", R"({"ok":false,"error":"unknown type"})"},
    Fixed{"EmptyObject", "{}", R"({"ok":false,"error":"unknown type"})"},
    Fixed{"EmptyArray", "[]", R"({"ok":false,"error":"unknown type"})"},
    Fixed{"SaveEmptyUrl", R"({"type":"save","url":""})", R"({"ok":false,"error":"empty url"})"},
    Fixed{"SaveNumberUrl", R"({"type":"save","url":7})", R"({"ok":false,"error":"empty url"})"},
    Fixed{"ItemsObject", R"({"type":"save_batch","items":{}})",
          R"({"ok":false,"error":"items must be an array","results":[]})"},
    Fixed{"ItemsEmpty", R"({"type":"save_batch","items":[]})", R"({"ok":false,"error":"empty items","results":[]})"},
    Fixed{"UnsafeSave", R"({"type":"save","url":"http://10.0.0.1/a.png"})",
          R"({"error":"media: unsafe or invalid download url","ok":false})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Collector, BinaryWithoutMetadataIsRefused) {
  auto c = connect();
  c->ws.binary(true);
  c->ws.write(asio::buffer(std::string("abc")));
  EXPECT_EQ(c->read(), R"({"error":"binary payload without save_blob metadata","ok":false})");
}

TEST_F(Collector, TextBoundIsSixtyFourKiB) {
  auto c = connect();
  std::string at_limit = R"({"type":"ping","pad":")";
  at_limit += std::string(65536 - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(c->send(at_limit), R"({"ok":true,"pong":true})");
  std::string over = R"({"type":"save_batch","pad":")";
  over += std::string(65537 - over.size() - 2, 'x') + "\"}";
  EXPECT_EQ(c->send(over), R"({"error":"metadata exceeds 64 KiB limit","ok":false})");
}

TEST_F(Collector, BatchLimitIsOneHundred) {
  auto c = connect();
  std::string items;
  for (int i = 0; i < 101; ++i) items += std::string(i ? "," : "") + R"({"media_url":""})";
  EXPECT_EQ(c->send(R"({"type":"save_batch","items":[)" + items + "]}"),
            R"({"ok":false,"error":"batch limit is 100","results":[]})");
}

TEST_F(Collector, EventsInOrderAndOnlyTextConnects) {
  auto c = connect();
  c->ws.binary(true);
  c->ws.write(asio::buffer(std::string("x")));
  c->read();
  EXPECT_FALSE(status_->connected.load());
  EXPECT_TRUE(app_.events.empty());
  c->send(R"({"type":"ping"})");
  c->send(R"({"type":"ping"})");
  auto events = app_.wait_events(3);
  EXPECT_EQ(events, (std::vector<std::string>{"collect://extension-connected null", "collect://extension-connected null",
                                              "collect://extension-connected null"}));
  EXPECT_TRUE(status_->connected.load());
}

TEST_F(Collector, SaveAndBatchWithResultsAndEvents) {
  images_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes(1)});
  images_.route("GET", "/b.png", HttpResponse{.status = 200, .body = png_bytes(2)});
  lib_.add_project("p1");
  core::projects::set_active_project_id(*active_, "p1");
  auto c = connect();
  const std::string saved = c->send(R"({"type":"save","url":")" + img("/a.png") + R"(","source_url":null,"page_url":"https://p.test/"})");
  const std::string id = lib_.scalar("SELECT id FROM assets");
  EXPECT_EQ(saved, R"({"asset_id":")" + id + R"(","name":")" + lib_.scalar("SELECT name FROM assets") + R"(","ok":true})");
  EXPECT_EQ(lib_.scalar("SELECT source_url FROM assets"), img("/a.png"));  // source_url null: no source
  EXPECT_EQ(lib_.count("SELECT count(*) FROM project_assets WHERE project_id='p1'"), 1);

  const std::string batch = c->send(R"({"type":"save_batch","page_url":"https://p.test/","items":[)"
                                    R"({"media_url":")" + img("/b.png") + R"(","index":0,"source_id":"s0"},)"
                                    R"({"media_url":"","url":")" + img("/b.png") + R"(","index":1,"media_kind":"image"},)"
                                    R"({"url":")" + img("/nope.png") + R"(","index":2}]})");
  const std::string b_id = lib_.scalar("SELECT id FROM assets WHERE id <> '" + id + "'");
  const std::string b_name = lib_.scalar("SELECT name FROM assets WHERE id = '" + b_id + "'");
  EXPECT_EQ(batch, R"({"ok":false,"results":[)"
                   R"({"asset_id":")" + b_id + R"(","index":0,"name":")" + b_name + R"(","ok":true,"source_id":"s0"},)"
                   R"({"error":"empty media_url","index":1,"media_kind":"image","ok":false},)"
                   R"({"error":"media: download )" + img("/nope.png") + R"( status 404 Not Found","index":2,"ok":false}],)"
                   R"("saved":1,"total":3})");
  auto events = app_.wait_events(5);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "collect://extension-connected null", "collect://extension-connected null",
                        "library://assets-changed null", "collect://extension-connected null",
                        "library://assets-changed {\"asset_id\":\"" + b_id + "\",\"name\":\"" + b_name + "\"}"}));
}

TEST_F(Collector, UploadSlotAndTheProjectOfTheMetadata) {
  lib_.add_project("p1");
  core::projects::set_active_project_id(*active_, "p1");
  auto c = connect();
  const std::string meta = R"({"type":"save_blob","url":"https://cdn.test/i.png?sig=1","page_url":"https://p.test/"})";
  c->ws.text(true);
  c->ws.write(asio::buffer(meta));  // accepted: no reply
  EXPECT_EQ(c->send(meta), R"({"error":"save_blob metadata already pending","ok":false})");
  core::projects::set_active_project_id(*active_, "other");
  c->ws.binary(true);
  c->ws.write(asio::buffer(png_bytes(3)));
  const std::string reply = c->read();
  EXPECT_TRUE(reply.starts_with(R"({"asset_id":")")) << reply;
  EXPECT_EQ(lib_.scalar("SELECT source || ' ' || source_url FROM assets"), "extension https://p.test/");
  EXPECT_EQ(lib_.count("SELECT count(*) FROM project_assets WHERE project_id='p1'"), 1);
  c->ws.text(true);
  c->ws.write(asio::buffer(std::string(R"({"type":"save_blob","requested_url":"","url":"https://cdn.test/x.png"})")));
  c->ws.binary(true);
  c->ws.write(asio::buffer(png_bytes(4)));
  EXPECT_EQ(c->read(), R"({"error":"empty source url","ok":false})");
}

TEST_F(Collector, OversizedUploadInFourFragmentsUsesUpTheMetadata) {
  auto c = connect();
  c->ws.text(true);
  c->ws.write(asio::buffer(std::string(R"({"type":"save_blob","url":"https://cdn.test/big.png"})")));
  const std::string body(kDownloadLimit + 1, 'x');
  const std::size_t quarter = body.size() / 4;
  c->ws.binary(true);
  for (int i = 0; i < 4; ++i) {
    const std::size_t from = i * quarter;
    const std::size_t n = i == 3 ? body.size() - from : quarter;
    c->ws.write_some(i == 3, asio::buffer(body.data() + from, n));
  }
  EXPECT_EQ(c->read(), R"({"error":"binary payload exceeds 50 MiB limit","ok":false})");
  c->ws.write(asio::buffer(std::string("x")));
  EXPECT_EQ(c->read(), R"({"error":"binary payload without save_blob metadata","ok":false})");
}

TEST_F(Collector, AFrameOverSixteenMiBEndsTheConnection) {
  auto c = connect();
  c->ws.binary(true);
  c->ws.auto_fragment(false);
  boost::system::error_code ec;
  c->ws.write(asio::buffer(std::string((16u << 20) + 1, 'x')), ec);
  beast::flat_buffer b;
  c->ws.read(b, ec);
  EXPECT_TRUE(ec);
}

struct Refusal {
  std::string name;
  http::verb verb;
  std::string target;
  bool good_host;
  std::string origin;
  bool upgrade;
  unsigned status;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class CollectorHttp : public Collector, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CollectorHttp, Status) {
  const auto& r = GetParam();
  const std::string h = r.good_host ? host() : "evil.test:" + std::to_string(port_);
  EXPECT_EQ(plain(r.verb, r.target, h, r.origin, r.upgrade), r.status);
}

INSTANTIATE_TEST_SUITE_P(Refusals, CollectorHttp, ::testing::Values(
    Refusal{"OtherPath", http::verb::get, "/other", true, "", true, 404},
    Refusal{"PostToWs", http::verb::post, "/ws", true, "", true, 405},
    Refusal{"WebPageOrigin", http::verb::get, "/ws", true, "https://evil.test", true, 403},
    Refusal{"NullOrigin", http::verb::get, "/ws", true, "null", true, 403},
    Refusal{"ForeignHost", http::verb::get, "/ws", false, "", true, 403},
    Refusal{"NoUpgrade", http::verb::get, "/ws", true, "", false, 400},
    Refusal{"FirefoxExtension", http::verb::get, "/ws", true, "moz-extension://0a1b2c", true, 101}),
    [](const auto& info) { return info.param.name; });

TEST(CollectorWatcher, OneDisconnectPerSilence) {
  using Clock = CollectStatus::Clock;
  CollectStatus status;
  const auto t0 = Clock::now();
  auto ticks_with_disconnect = [&](int until_s) {
    std::vector<int> at;
    for (int s = 0; s <= until_s; s += 5)
      if (status.check_silence(t0 + std::chrono::seconds(s), std::chrono::seconds(30))) at.push_back(s);
    return at;
  };
  EXPECT_TRUE(ticks_with_disconnect(60).empty());  // never connected
  EXPECT_TRUE(status.heard(t0));
  EXPECT_EQ(ticks_with_disconnect(90), std::vector<int>{35});
  EXPECT_FALSE(status.connected.load());
}

TEST(CollectorPort, AHeldPortLeavesTheWatcherRunning) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  TestApp app;
  TestLibrary lib;
  auto status = std::make_shared<CollectStatus>();
  bool listened = false;
  serve(app, std::make_shared<core::library::LibraryPaths>(lib.paths()), lib.handle(), status,
        std::make_shared<core::projects::ActiveProject>(),
        ServeOptions{.port = holder.local_endpoint().port(), .on_listening = [&](std::uint16_t) { listened = true; }});
  // The watcher still runs on the same runtime after the failed bind.
  EXPECT_TRUE(status->heard(CollectStatus::Clock::now() - std::chrono::seconds(31)));
  auto events = app.wait_events(1);
  EXPECT_EQ(events, std::vector<std::string>{"collect://extension-disconnected null"});
  EXPECT_FALSE(listened);
}

}  // namespace
}  // namespace lumenarch::collect::ws_server
