// The collector in the launched program: its listening line, the extension's
// status and folder through the bridge, and a port another process holds.
#include <regex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/library_app.hpp"
#include "support/processes.hpp"

namespace lumenarch::e2e {
namespace {

using namespace std::chrono_literals;
using namespace lumenarch::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
  ASSERT_TRUE(eventually([&] { out = app.output(); return std::regex_search(out, m, listening); }));
  const std::string port = m[1];

  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  tcp::resolver r(io);
  asio::connect(ws.next_layer(), r.resolve("127.0.0.1", port));
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
    req.set(beast::http::field::origin, "chrome-extension://abcdefghijklmnop");
  }));
  ws.handshake("localhost:" + port, "/ws");
  ws.write(asio::buffer(std::string(R"({"type":"ping"})")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"ok":true,"pong":true})");
  EXPECT_TRUE(app.wait_events("collect://extension-connected", 2));
  EXPECT_EQ(app.call("extension_status").json, "true");
}

TEST(CollectorE2E, AHeldPortStopsOnlyTheCollector) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  LibraryApp app({"LUMENARCH_TEST_COLLECT_PORT=" + std::to_string(holder.local_endpoint().port())});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(eventually([&] { return app.output().find("collect ws server stopped: ") != std::string::npos; }));
  Answer pong = app.call("ping", R"({"name":"x"})");
  EXPECT_TRUE(pong.ok) << pong.error;
  EXPECT_EQ(app.call("extension_status").json, "false");
  EXPECT_EQ(occurrences(app.output(), "collect ws server stopped: "), 1u);
  EXPECT_EQ(occurrences(app.output(), "collect ws server listening"), 0u);
}

}  // namespace
}  // namespace lumenarch::e2e
