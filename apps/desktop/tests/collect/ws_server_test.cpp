// The collector server as the extension meets it: the handshake and who may
// make it, every reply of the protocol, the upload slot, the events and the
// silence watcher.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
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
#include "support/processes.hpp"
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

// The seed varies the picture, so that a test can store several different images.
std::string png_bytes(int seed) {
  return lumenarch::testing::images::png(lumenarch::testing::images::photo(8, 8, seed));
}

// Each test gets its own app, library, image server and collector, so ports, assets and events do
// not carry over from one test to the next. The limits are a constructor argument because the
// server takes them when it starts; a derived fixture can shorten them there.
class Collector : public ::testing::Test {
 protected:
  // The members declared further down are already built when this body runs, so serve can be
  // handed app_, lib_, status_ and active_. Port 0 lets the system pick a free port, and
  // on_listening passes the real number back through the promise.
  explicit Collector(Limits limits = {}) {
    auto client = make_download_client(test_resolver());
    if (!client) throw std::runtime_error(client.error().display());
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    serve(app_, std::make_shared<core::library::LibraryPaths>(lib_.paths()), lib_.handle(), status_, active_,
          ServeOptions{.port = 0,
                       .client = std::make_shared<DownloadClient>(std::move(*client)),
                       .on_listening = [&bound](std::uint16_t p) { bound.set_value(p); },
                       .limits = limits});
    // The wait is bounded because on_listening is not called when the bind fails; a bare get()
    // would then block for good.
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no listener");
    port_ = port.get();
  }

  // A blocking client: its calls run on the calling thread and nobody has to run the io_context.
  // The context is declared before the stream because the stream is built from it and must be
  // destroyed first.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    std::string send(const std::string& text) {
      ws.text(true);
      ws.write(asio::buffer(text));
      return read();
    }
    // Returns one whole message, however many frames it came in. It blocks until a message arrives
    // and throws if the connection closes instead, so call it only where a reply is due.
    std::string read() {
      beast::flat_buffer b;
      ws.read(b);
      return beast::buffers_to_string(b.data());
    }
  };

  // Opens a connection as a browser extension would. The client is on the heap because an
  // io_context can be neither copied nor moved.
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>();
    tcp::resolver r(c->io);
    asio::connect(c->ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port_)));
    // The decorator adds the Origin header to the upgrade request, so it has to be set before the
    // handshake.
    c->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::origin, "chrome-extension://abcdefghijklmnop");
    }));
    c->ws.read_message_max(64u << 20);
    c->ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
    return c;
  }

  // The status of a plain HTTP request (or of a refused upgrade).
  unsigned plain(http::verb verb, const std::string& target, const std::string& host, const std::string& origin = "",
                 bool upgrade = true, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    // Builds the request by hand so that a test can send a wrong Host, Origin or key, which
    // connect() cannot. An empty origin leaves the header out, and upgrade=false leaves out all
    // the WebSocket headers. The socket closes on return, so even an accepted upgrade does not
    // stay open.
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
      req.set(http::field::sec_websocket_key, key);
    }
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    // This also returns after a 101, since such a response has no body and ends with its header.
    http::read(s, b, res);
    return res.result_int();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string img(const std::string& path) const { return "http://img.test:" + std::to_string(images_.port()) + path; }

  TestApp app_;
  TestLibrary lib_;
  LoopbackServer images_;
  // Shared with the running server: tests read the connected flag here and switch the active
  // project through active_ while connections are open.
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

// Collector is already a Test, so the parameter comes from WithParamInterface; TestWithParam would
// bring in a second Test base.
class CollectorFixed : public Collector, public ::testing::WithParamInterface<Fixed> {};

// Replies are compared as text, so the order of the keys is part of what is checked.
TEST_P(CollectorFixed, Reply) {
  auto c = connect();
  EXPECT_EQ(c->send(GetParam().message), GetParam().reply);
}

// Text that is not JSON gives "bad json", while valid JSON without a known type, even an array,
// gives "unknown type". A url that is not a string counts as empty. Some replies put "ok" first
// and others "error"; both orders are expected as written.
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

// The refusal is a reply rather than a close, so the client gets an ordinary message to read.
TEST_F(Collector, BinaryWithoutMetadataIsRefused) {
  auto c = connect();
  c->ws.binary(true);
  c->ws.write(asio::buffer(std::string("abc")));
  EXPECT_EQ(c->read(), R"({"error":"binary payload without save_blob metadata","ok":false})");
}

TEST_F(Collector, TextBoundIsSixtyFourKiB) {
  auto c = connect();
  std::string at_limit = R"({"type":"ping","pad":")";
  // Pads the message to the exact size: 22 bytes come before the padding and 2 after it, so 65536
  // - 22 - 2 = 65512 x's are added.
  at_limit += std::string(65536 - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(c->send(at_limit), R"({"ok":true,"pong":true})");
  std::string over = R"({"type":"save_batch","pad":")";
  // One byte more than the limit. The message names save_batch but has no items, and the expected
  // error is about size, so the size is checked before the content.
  over += std::string(65537 - over.size() - 2, 'x') + "\"}";
  EXPECT_EQ(c->send(over), R"({"error":"metadata exceeds 64 KiB limit","ok":false})");
}

TEST_F(Collector, BatchLimitIsOneHundred) {
  auto c = connect();
  std::string items;
  // The items have empty URLs, which would each give an error of their own. The expected reply has
  // empty results instead: a batch of 101 is refused as a whole before any item is looked at.
  for (int i = 0; i < 101; ++i) items += std::string(i ? "," : "") + R"({"media_url":""})";
  EXPECT_EQ(c->send(R"({"type":"save_batch","items":[)" + items + "]}"),
            R"({"ok":false,"error":"batch limit is 100","results":[]})");
}

TEST_F(Collector, EventsInOrderAndOnlyTextConnects) {
  auto c = connect();
  c->ws.binary(true);
  c->ws.write(asio::buffer(std::string("x")));
  // Reading the reply first makes sure the server has dealt with the binary message before the
  // flag and the events are checked.
  c->read();
  EXPECT_FALSE(status_->connected.load());
  EXPECT_TRUE(app_.events.empty());
  c->send(R"({"type":"ping"})");
  c->send(R"({"type":"ping"})");
  // Two pings give three events: the first text message on a silent collector accounts for two,
  // and the next one for one more.
  auto events = app_.wait_events(3);
  EXPECT_EQ(events, (std::vector<std::string>{"collect://extension-connected null", "collect://extension-connected null",
                                              "collect://extension-connected null"}));
  EXPECT_TRUE(status_->connected.load());
}

TEST_F(Collector, SaveAndBatchWithResultsAndEvents) {
  // Only these two paths are routed; /nope.png is left out so that its download ends in a 404.
  images_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes(1)});
  images_.route("GET", "/b.png", HttpResponse{.status = 200, .body = png_bytes(2)});
  lib_.add_project("p1");
  core::projects::set_active_project_id(*active_, "p1");
  auto c = connect();
  const std::string saved = c->send(R"({"type":"save","url":")" + img("/a.png") + R"(","source_url":null,"page_url":"https://p.test/"})");
  // This works because the library holds a single asset at this point; the batch below has to
  // exclude this id to find the second one.
  const std::string id = lib_.scalar("SELECT id FROM assets");
  EXPECT_EQ(saved, R"({"asset_id":")" + id + R"(","name":")" + lib_.scalar("SELECT name FROM assets") + R"(","ok":true})");
  EXPECT_EQ(lib_.scalar("SELECT source_url FROM assets"), img("/a.png"));  // source_url null: no source
  EXPECT_EQ(lib_.count("SELECT count(*) FROM project_assets WHERE project_id='p1'"), 1);

  // The three items cover the choice of URL. The first uses media_url. The second has an empty
  // media_url, which is an error although url is usable. The third has no media_url, so url is
  // taken and the download fails. index, source_id and media_kind come back in the results so that
  // the sender can match them to its items.
  const std::string batch = c->send(R"({"type":"save_batch","page_url":"https://p.test/","items":[)"
                                    R"({"media_url":")" + img("/b.png") + R"(","index":0,"source_id":"s0"},)"
                                    R"({"media_url":"","url":")" + img("/b.png") + R"(","index":1,"media_kind":"image"},)"
                                    R"({"url":")" + img("/nope.png") + R"(","index":2}]})");
  const std::string b_id = lib_.scalar("SELECT id FROM assets WHERE id <> '" + id + "'");
  const std::string b_name = lib_.scalar("SELECT name FROM assets WHERE id = '" + b_id + "'");
  // One failed item is enough to make the outer ok false, yet the good item stays saved: saved is
  // 1 of total 3.
  EXPECT_EQ(batch, R"({"ok":false,"results":[)"
                   R"({"asset_id":")" + b_id + R"(","index":0,"name":")" + b_name + R"(","ok":true,"source_id":"s0"},)"
                   R"({"error":"empty media_url","index":1,"media_kind":"image","ok":false},)"
                   R"({"error":"media: download )" + img("/nope.png") + R"( status 404 Not Found","index":2,"ok":false}],)"
                   R"("saved":1,"total":3})");
  // The single save accounts for the first three events and the batch for the last two. The change
  // event of the save carries null, while that of the batch names the one asset it stored.
  auto events = app_.wait_events(5);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "collect://extension-connected null", "collect://extension-connected null",
                        "library://assets-changed null", "collect://extension-connected null",
                        "library://assets-changed {\"asset_id\":\"" + b_id + "\",\"name\":\"" + b_name + "\"}"}));
}

// An upload is two messages: text metadata, then a binary body. The active project changes between
// them, and the asset must still land in the project that was active when the metadata came.
TEST_F(Collector, UploadSlotAndTheProjectOfTheMetadata) {
  lib_.add_project("p1");
  core::projects::set_active_project_id(*active_, "p1");
  auto c = connect();
  const std::string meta = R"({"type":"save_blob","url":"https://cdn.test/i.png?sig=1","page_url":"https://p.test/"})";
  c->ws.text(true);
  c->ws.write(asio::buffer(meta));  // accepted: no reply
  // The reply read here belongs to the second metadata message. It is refused without replacing
  // the first, which the binary body below still uses.
  EXPECT_EQ(c->send(meta), R"({"error":"save_blob metadata already pending","ok":false})");
  core::projects::set_active_project_id(*active_, "other");
  c->ws.binary(true);
  c->ws.write(asio::buffer(png_bytes(3)));
  const std::string reply = c->read();
  EXPECT_TRUE(reply.starts_with(R"({"asset_id":")")) << reply;
  // The stored source is the page address, not the address of the image.
  EXPECT_EQ(lib_.scalar("SELECT source || ' ' || source_url FROM assets"), "extension https://p.test/");
  EXPECT_EQ(lib_.count("SELECT count(*) FROM project_assets WHERE project_id='p1'"), 1);
  c->ws.text(true);
  // requested_url is present but empty, and it wins over the usable url, so the upload is refused.
  c->ws.write(asio::buffer(std::string(R"({"type":"save_blob","requested_url":"","url":"https://cdn.test/x.png"})")));
  c->ws.binary(true);
  c->ws.write(asio::buffer(png_bytes(4)));
  EXPECT_EQ(c->read(), R"({"error":"empty source url","ok":false})");
}

// The body is one byte over the limit and goes out as one message in four pieces. At 50 MiB, the
// first three are 13,107,200 bytes and the last is 13,107,201, each below the 16 MiB at which a
// single frame is refused.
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
    // The first argument is the FIN flag. It is true for the last piece only, so the server sees
    // one message and not four.
    c->ws.write_some(i == 3, asio::buffer(body.data() + from, n));
  }
  EXPECT_EQ(c->read(), R"({"error":"binary payload exceeds 50 MiB limit","ok":false})");
  // The stream is still in binary mode. The refused upload has used up its metadata, so this body
  // finds none, and the connection is still open to say so.
  c->ws.write(asio::buffer(std::string("x")));
  EXPECT_EQ(c->read(), R"({"error":"binary payload without save_blob metadata","ok":false})");
}

// One HTTP request and the status it must get. good_host=false sends a foreign name with the right
// port. key comes last with a default, so only the rows about keys have to give one.
struct Refusal {
  std::string name;
  http::verb verb;
  std::string target;
  bool good_host;
  std::string origin;
  bool upgrade;
  unsigned status;
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class CollectorHttp : public Collector, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CollectorHttp, Status) {
  const auto& r = GetParam();
  const std::string h = r.good_host ? host() : "evil.test:" + std::to_string(port_);
  EXPECT_EQ(plain(r.verb, r.target, h, r.origin, r.upgrade, r.key), r.status);
}

// Each refused row breaks one rule and keeps the others, so its status points at that rule.
// ForeignHost matters because a web page can make its own name resolve to loopback, and its
// requests then still carry that name in Host. FirefoxExtension is the row that must succeed, with
// 101.
INSTANTIATE_TEST_SUITE_P(Refusals, CollectorHttp, ::testing::Values(
    Refusal{"OtherPath", http::verb::get, "/other", true, "", true, 404},
    Refusal{"PostToWs", http::verb::post, "/ws", true, "", true, 405},
    Refusal{"WebPageOrigin", http::verb::get, "/ws", true, "https://evil.test", true, 403},
    Refusal{"NullOrigin", http::verb::get, "/ws", true, "null", true, 403},
    Refusal{"ForeignHost", http::verb::get, "/ws", false, "", true, 403},
    Refusal{"NoUpgrade", http::verb::get, "/ws", true, "", false, 400},
    Refusal{"FirefoxExtension", http::verb::get, "/ws", true, "moz-extension://0a1b2c", true, 101},
    Refusal{"KeyOfFiveBytes", http::verb::get, "/ws", true, "", true, 400, "c2hvcnQ="},
    Refusal{"KeyNotBase64", http::verb::get, "/ws", true, "", true, 400, "not base64 at all!!!!!=="},
    Refusal{"KeyOfSeventeenBytes", http::verb::get, "/ws", true, "", true, 400, "MDEyMzQ1Njc4OWFiY2RlZmc="}),
    [](const auto& info) { return info.param.name; });

// A client frame as it goes on the wire, masked with a zero key (so the
// payload reads as written).
std::string client_frame(unsigned opcode, std::uint64_t announced, const std::string& payload) {
  // The first byte is the FIN bit plus the opcode: 8 is a close frame and 2 is binary.
  std::string f(1, static_cast<char>(0x80 | opcode));
  // The second byte is the mask bit, which client frames must set, plus the length. Lengths under
  // 126 fit there; anything else is written as 127 and eight bytes, highest first. The 16-bit form
  // is not built, so do not announce 126 to 65535: the protocol demands the shortest form.
  // announced may differ from the payload's real size.
  if (announced < 126) {
    f += static_cast<char>(0x80 | announced);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int k = 7; k >= 0; --k) f += static_cast<char>((announced >> (8 * k)) & 0xFF);
  }
  f += std::string(4, '\0');
  return f + payload;
}

// The raw bytes of one client frame and the close code the server must answer with.
struct CloseCase {
  std::string name;
  std::string frame;
  unsigned answer;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CollectorClose : public Collector, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CollectorClose, AnswerCode) {
  auto c = connect();
  // Writes below the WebSocket layer, because the client library would not send such malformed
  // frames itself.
  asio::write(c->ws.next_layer(), asio::buffer(GetParam().frame));
  beast::flat_buffer b;
  boost::system::error_code ec;
  c->ws.read(b, ec);
  // The read ends with closed once the server's close frame arrives, and its code is then in
  // reason().
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(c->ws.reason().code, GetParam().answer);
}

// A close payload starts with its code, high byte first: 03 E8 is 1000, 0F A0 is 4000, 13 88 is
// 5000 and 03 ED is 1005, which must not appear on the wire. C3 28 is broken UTF-8, since 28
// cannot follow C3. "bye" is a separate literal because its b would be read as part of the hex
// escape. The last row announces 16,777,217 bytes but sends three, so the header alone must bring
// the refusal.
INSTANTIATE_TEST_SUITE_P(Codes, CollectorClose, ::testing::Values(
    CloseCase{"NormalIsEchoed", client_frame(8, 5, std::string("\x03\xE8" "bye", 5)), 1000},
    CloseCase{"PrivateUseIsEchoed", client_frame(8, 2, std::string("\x0F\xA0", 2)), 4000},
    CloseCase{"CodeFiveThousand", client_frame(8, 2, std::string("\x13\x88", 2)), 1002},
    CloseCase{"CodeOfNoStatus", client_frame(8, 2, std::string("\x03\xED", 2)), 1002},
    CloseCase{"ReasonNotUtf8", client_frame(8, 4, std::string("\x03\xE8\xC3\x28", 4)), 1007},
    CloseCase{"FrameOverSixteenMiB", client_frame(2, (16u << 20) + 1, "xyz"), 1009}),
    [](const auto& info) { return info.param.name; });

// A socket that gives up on a read after `limit`, so a server that never
// cuts fails the test instead of hanging it.
void read_timeout(tcp::socket& s, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class CollectorShortWaits : public Collector {
 protected:
  // Short limits keep the tests of time-outs quick; the other limits stay at their defaults.
  CollectorShortWaits() : Collector(Limits{.handshake_timeout = std::chrono::seconds(1),
                                           .idle_timeout = std::chrono::seconds(2)}) {}
};

TEST_F(CollectorShortWaits, ASlowHandshakeIsCutAtItsTimeOut) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  read_timeout(s, std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  // Shared by two threads, hence atomic: it tells the sender to stop once the server has cut the
  // connection.
  std::atomic<bool> cut{false};
  // One byte of an endless header every 50 ms: the request never ends.
  std::thread sender([&] {
    const std::string head = "GET /ws HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ";
    boost::system::error_code ec;
    // Bytes keep arriving, so a limit that started again with each read would not fire; the
    // time-out has to cover the whole handshake. The loop also ends on a write error, so the join
    // below returns once the server has closed.
    for (std::size_t i = 0; !cut && !ec; ++i) {
      const char c = i < head.size() ? head[i] : 'a';
      asio::write(s, asio::buffer(&c, 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  cut = true;
  const auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  // Both errors mean the server closed. A reset comes instead of a plain end when it closes with
  // bytes still unread.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Slightly less than the one-second limit, because the clock here starts after the connection is
  // made and the server's may already be running.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(50));
}

TEST_F(CollectorShortWaits, ASilentConnectionIsClosedAndASpeakingOneKept) {
  auto silent = connect();
  auto speaking = connect();
  read_timeout(silent->ws.next_layer(), std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  // Pings every 200 ms, well inside the two-second idle limit, on its own thread because the read
  // of the silent connection blocks this one.
  std::thread talk([&] {
    while (!done) {
      EXPECT_EQ(speaking->send(R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  beast::flat_buffer b;
  boost::system::error_code ec;
  silent->ws.read(b, ec);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  // The thread must be finished before speaking is used again below; a stream must not be used
  // from two threads at once.
  talk.join();
  EXPECT_TRUE(ec) << "the silent connection stayed open";
  EXPECT_NE(ec, asio::error::would_block) << "not closed within 60 s";
  // A little under two seconds, since both handshakes were already done when the clock started.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(speaking->send(R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
}

// The limit holds for connections open at the same time. The one too many is turned away with an
// HTTP 503, before any upgrade, and those already open go on working.
TEST_F(Collector, SixtyFourConnectionsAtOnceAndTheNextRefused) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 64; ++i) open.push_back(connect());
  EXPECT_EQ(plain(http::verb::get, "/ws", host()), 503u);
  EXPECT_EQ(open.back()->send(R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
  // Destroying the client closes its socket without a closing handshake, so the server has to
  // notice by itself; hence the repeated tries below.
  open.pop_back();  // one leaves: a place comes free
  EXPECT_TRUE(lumenarch::testing::eventually([&] { return plain(http::verb::get, "/ws", host()) == 101u; },
                                             std::chrono::seconds(30)));
}

TEST_F(Collector, AConnectionOfAnotherUserIsRefused) {
  // Only root may change to another user id, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Looked up before the fork, like the request and the address below, because the child must not
  // allocate or take locks that another thread may have held.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string request = "GET /ws HTTP/1.1\r\nHost: " + host() +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port_);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls between fork and exit: this process has threads.
    ::close(out[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Each exit code in the child marks the step that failed.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Passes the answer to the parent through the pipe. The odd cast keeps the compiler quiet
    // about the unused result.
    if (n > 0) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  // Reads until end of file, which comes when the last write end is closed. That is why the parent
  // closes its own copy first; otherwise this loop would not end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int ws = 0;
  // Collects the child so that no zombie is left. ws is the wait status here, not a WebSocket.
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  // This user's own connection is still taken.
  EXPECT_EQ(connect()->send(R"({"type":"ping"})"), R"({"ok":true,"pong":true})");
}

// Reads one field of Linux's own process status, such as VmRSS, in KiB. stoul skips the blanks
// before the number and stops at the unit. A missing field gives 0.
std::size_t status_kib(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

TEST_F(Collector, EightLargeMessagesAtOnceStayWithinOneBudget) {
  // One body shared by all eight senders, allocated before the baseline is taken so that it does
  // not count as growth. At 60 MiB it is over the upload limit, so even a message read to its end
  // is answered with an error and stores nothing.
  const std::string body(60u << 20, 'x');
  const std::size_t budget = Limits{}.message_budget;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(connect());
  {
    // Writing 5 to clear_refs resets the peak resident size that VmHWM reports; without this, an
    // earlier and higher peak would hide the growth measured here.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  }
  const std::size_t base_kib = status_kib("VmRSS");
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  std::vector<std::string> outcome(8);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      auto& c = *clients[i];
      boost::system::error_code ec;
      c.ws.text(true);
      c.ws.write(asio::buffer(std::string(R"({"type":"save_blob","url":"https://cdn.test/big.png"})")), ec);
      c.ws.binary(true);
      // An error here is not the outcome yet: the server may close while the body is still being
      // sent, and the read below can then find the close code.
      c.ws.write(asio::buffer(body), ec);
      beast::flat_buffer b;
      c.ws.read(b, ec);
      outcome[i] = ec == websocket::error::closed ? "closed " + std::to_string(c.ws.reason().code)
                   : ec                           ? "failed " + ec.message()
                                                  : beast::buffers_to_string(b.data());
    });
  for (auto& t : senders) t.join();
  // VmHWM keeps the highest value since the reset, so it can be read after the threads have ended.
  const std::size_t peak_kib = status_kib("VmHWM");
  int answered = 0, refused = 0;
  for (const auto& o : outcome) {
    if (o == R"({"error":"binary payload exceeds 50 MiB limit","ok":false})") ++answered;
    // A refusal closes with 1009; a sender still writing when the server
    // closes can see the reset before the close frame.
    else if (o == "closed 1009" || o == "failed Connection reset by peer") ++refused;
    else ADD_FAILURE() << o;
  }
  RecordProperty("peak_growth_mib", std::to_string((peak_kib - base_kib) / 1024));
  // How many get through depends on timing, so the test asks for at least one of each: a message
  // read in full, and one turned away.
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  // The clients run in the same process, so their buffers count too; the 64 MiB on top of the
  // budget leaves room for them.
  EXPECT_LE((peak_kib - base_kib) * 1024, budget + (64u << 20)) << "peak grew by " << (peak_kib - base_kib) / 1024 << " MiB";
}

// Passes the time in as an argument, so 90 seconds of silence are tested without waiting.
TEST(CollectorWatcher, OneDisconnectPerSilence) {
  using Clock = CollectStatus::Clock;
  CollectStatus status;
  const auto t0 = Clock::now();
  // Asks at 0, 5, 10 and so on up to until_s, and returns the seconds at which a disconnect was
  // reported.
  auto ticks_with_disconnect = [&](int until_s) {
    std::vector<int> at;
    for (int s = 0; s <= until_s; s += 5)
      if (status.check_silence(t0 + std::chrono::seconds(s), std::chrono::seconds(30))) at.push_back(s);
    return at;
  };
  EXPECT_TRUE(ticks_with_disconnect(60).empty());  // never connected
  // True because this message turns the state from silent to connected.
  EXPECT_TRUE(status.heard(t0));
  // At 30 seconds the silence equals the limit and is not yet over it, so the first report comes
  // at 35. The later ticks up to 90 report nothing, because the state is already disconnected.
  EXPECT_EQ(ticks_with_disconnect(90), std::vector<int>{35});
  EXPECT_FALSE(status.connected.load());
}

TEST(CollectorPort, AHeldPortLeavesTheWatcherRunning) {
  asio::io_context io;
  // Holds a port the system picked, so the collector's bind to the same number must fail.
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
  // The message above was dated 31 seconds back, so the silence is already long enough and the
  // watcher can report it without the test waiting that long.
  auto events = app.wait_events(1);
  EXPECT_EQ(events, std::vector<std::string>{"collect://extension-disconnected null"});
  EXPECT_FALSE(listened);
}

}  // namespace
}  // namespace lumenarch::collect::ws_server
