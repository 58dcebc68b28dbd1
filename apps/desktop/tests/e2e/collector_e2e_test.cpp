// The collector in the launched program: its listening line, the extension's
// status and folder through the bridge, and a port another process holds.
#include <sys/resource.h>
#include <sys/socket.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/library_app.hpp"
#include "support/processes.hpp"

namespace lumenarch::e2e {
namespace {

using namespace std::chrono_literals;
using namespace lumenarch::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the flag through a whole connection: false before a client connects, true once one has been
// answered, false again after it leaves. The port comes from the program's own log line, because
// the test does not set one.
TEST(CollectorE2E, StatusAndFolderThroughTheBridge) {
  TempDir resources;
  LibraryApp app({"LUMENARCH_RESOURCE_DIR=" + resources.path().string()});
  ASSERT_TRUE(app.started());
  Answer folder = app.call("extension_folder_path");
  ASSERT_TRUE(folder.ok) << folder.error;
  EXPECT_EQ(folder.value.as_string(), (resources.path() / "extension").string());
  EXPECT_EQ(app.call("extension_status").json, "false");

  const std::regex listening(R"(collect ws server listening on ws://127\.0\.0\.1:(\d+)/ws)");
  std::smatch m;
  std::string out;
  // The match object keeps iterators into the searched string, so the output is copied into a
  // variable that outlives the lambda. Matching on a temporary would leave the capture dangling
  // when it is read below.
  ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, m, listening); }));
  const std::string port = m[1];

  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  tcp::resolver r(io);
  asio::connect(ws.next_layer(), r.resolve("127.0.0.1", port));
  // The decorator edits the upgrade request, so it has to be set before the handshake; the origin
  // header gives the connection the look of a browser extension's.
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
    req.set(beast::http::field::origin, "chrome-extension://abcdefghijklmnop");
  }));
  ws.handshake("localhost:" + port, "/ws");
  ws.write(asio::buffer(std::string(R"({"type":"ping"})")));
  beast::flat_buffer b;
  // Blocks until the pong arrives, so the status checks below run against a connection the
  // collector has already served.
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"ok":true,"pong":true})");
  EXPECT_TRUE(app.wait_events("collect://extension-connected", 2));
  EXPECT_EQ(app.call("extension_status").json, "true");
  // The answer is compared as text, which fixes the key order too, and the port must be a bare
  // number while the absent owner and error are null.
  EXPECT_EQ(app.call("collector_status").json,
            R"({"state":"listening","port":)" + port + R"(,"owner":null,"error":null,"connected":true})");

  // The browser going away is told at once, not after the silence limit.
  const auto closed_at = std::chrono::steady_clock::now();
  // The clock was read before this call, so the two seconds checked below cover the closing
  // handshake as well as the event.
  ws.close(beast::websocket::close_code::going_away);
  EXPECT_TRUE(app.wait_events("collect://extension-disconnected", 1, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
  EXPECT_EQ(app.call("extension_status").json, "false");
}

// One connection of two going away leaves the extension connected; a peer
// that drops the socket without a closing handshake counts as gone too.
TEST(CollectorE2E, TheExtensionIsGoneWhenItsLastConnectionCloses) {
  // Port 0 lets the system pick a free port, so this test cannot collide with another listener;
  // the real number is read from the log below.
  LibraryApp app({"LUMENARCH_TEST_COLLECT_PORT=0"});
  ASSERT_TRUE(app.started());
  const std::regex listening(R"(collect ws server listening on ws://127\.0\.0\.1:(\d+)/ws)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, m, listening); }));
  const std::string port = m[1];
  asio::io_context io;
  // Returns only after the ping is answered, so each connection is known to be served before the
  // test goes on. Without that, the first could be closed before the collector had counted the
  // second.
  auto open = [&] {
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io);
    tcp::resolver r(io);
    asio::connect(ws->next_layer(), r.resolve("127.0.0.1", port));
    ws->set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "chrome-extension://abcdefghijklmnop");
    }));
    ws->handshake("localhost:" + port, "/ws");
    ws->write(asio::buffer(std::string(R"({"type":"ping"})")));
    beast::flat_buffer b;
    ws->read(b);
    return ws;
  };
  auto first = open();
  auto second = open();
  // A synchronous close sends the close frame and waits for the peer's, so the server has answered
  // the closing handshake when this returns.
  first->close(beast::websocket::close_code::normal);
  // The next ping on the other one is answered while the flag still holds.
  second->write(asio::buffer(std::string(R"({"type":"ping"})")));
  beast::flat_buffer b;
  second->read(b);
  EXPECT_EQ(app.call("extension_status").json, "true");
  // Checked after the second connection's pong, which gives a wrong disconnect event from the
  // first close time to show up.
  for (const auto& e : app.take_events()) EXPECT_NE(e.name, "collect://extension-disconnected");

  // Closes the TCP socket underneath the WebSocket stream, so no close frame is sent and the
  // server sees only the end of the connection.
  second->next_layer().close();
  EXPECT_TRUE(app.wait_events("collect://extension-disconnected", 1, 2s));
  EXPECT_EQ(app.call("extension_status").json, "false");
}

// The rest of the program must keep working when the collector cannot bind: the bridge still
// answers, and the status names the process in the way.
TEST(CollectorE2E, AHeldPortStopsOnlyTheCollector) {
  asio::io_context io;
  // This constructor binds and listens at once, and port 0 becomes a real number that
  // local_endpoint reports. The acceptor has to live to the end of the test, since destroying it
  // would free the port.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  LibraryApp app({"LUMENARCH_TEST_COLLECT_PORT=" + std::to_string(holder.local_endpoint().port())});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(eventually([&] { return app.output().find("collect ws server stopped: ") != std::string::npos; }));
  Answer pong = app.call("ping", R"({"name":"x"})");
  EXPECT_TRUE(pong.ok) << pong.error;
  EXPECT_EQ(app.call("extension_status").json, "false");
  // One stop line and no listening line show that the collector neither logged the failure
  // repeatedly nor got the port some other way.
  EXPECT_EQ(occurrences(app.output(), "collect ws server stopped: "), 1u);
  EXPECT_EQ(occurrences(app.output(), "collect ws server listening"), 0u);
  // Who holds the port is told: this test's own process.
  const Answer status = app.call("collector_status");
  ASSERT_TRUE(status.ok) << status.error;
  const std::string port = std::to_string(holder.local_endpoint().port());
  std::string comm;
  // The kernel's name for this process can be a shortened form of the program's file name, so it
  // is read from the same system rather than written out here. Reading a line also drops the
  // trailing newline.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  // The owner is built as name and pid, for example "tests (pid 42)", and passed through json_text
  // so that a name with special characters is still quoted properly.
  EXPECT_EQ(status.json, R"({"state":"port_taken","port":)" + port + R"(,"owner":)" +
                             json_text(fmt::format("{} (pid {})", comm, ::getpid())) +
                             R"(,"error":"Address already in use","connected":false})");
}

// Fills the collector with connections that never send a byte and checks that a new bridge client
// still gets its answer.
TEST(CollectorE2E, IdleConnectionsUnderADescriptorLimitLeaveTheBridgeServed) {
  TempDir home;
  DesktopInstance app(home.path(), home / "b.sock", {}, {"LUMENARCH_TEST_COLLECT_PORT=0"});
  ASSERT_TRUE(app.wait_for_output("bridge listening on")) << app.output();
  const std::regex listening(R"(collect ws server listening on ws://127\.0\.0\.1:(\d+)/ws)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, m, listening); }));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const rlimit limit{256, 256};
  // The limit is set on the running program from outside, after both listeners are up. It leaves
  // this process's own limit alone, which must be high enough to hold the idle sockets.
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // More silent connections than the program has descriptors.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 400; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    // A connect that fails is dropped, so the loops below touch open sockets only. Success here
    // means the kernel completed the connection, not that the program has accepted it.
    if (!ec) idle.push_back(std::move(s));
  }
  // A new bridge client is still answered, while every connection stays open here.
  BridgeClient late(home / "b.sock");
  ASSERT_TRUE(late.connected());
  const Answer pong = late.request("ping", R"({"name":"x"})");
  EXPECT_TRUE(pong.ok) << pong.error;
  // None is kept past the handshake's time-out; those beyond 64 at once are
  // refused at once.
  for (auto& s : idle) {
    timeval tv{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::size_t refused = 0;
  for (auto& s : idle) {
    char buf[64];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ADD_FAILURE() << "a silent connection was kept for a minute";
      break;
    }
    // The refusal arrives although this side never sent a request. The buffer of 64 bytes is
    // ample, because only the first 12 characters of the status line are compared.
    if (n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 503")) ++refused;
  }
  // Asks for at least one refusal rather than an exact number, which the test does not pin down.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace lumenarch::e2e
