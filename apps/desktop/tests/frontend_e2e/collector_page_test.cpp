// The collector's state as the extension page shows it in the real window:
// a port another program holds before the start, and a peer that connects
// and goes away. Pages are reached with real clicks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "json/parse.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"

namespace lumenarch::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A program per test, its collector on the port the test gives.
class CollectorPage : public FreshScreenTest {
 protected:
  void begin_on(const std::string& port) {
    DesktopSessionOptions o;
    o.env = {"LUMENARCH_TEST_COLLECT_PORT=" + port};
    begin(ScreenSetup().with_options(std::move(o)));
  }

  // The settings screen's extension page, opened from the rail.
  static ::testing::AssertionResult open_extension_page() {
    if (auto r = click(".rail-item[data-screen=settings]"); !r) return r;
    return click(".settings-item[data-page=extension]");
  }
};

std::string own_comm() {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  return comm;
}

TEST_F(CollectorPage, APortHeldBeforeTheStartIsShownTakenWithItsPortAndHolder) {
  // This process holds the collector's port, as another program would.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned port = holder.local_endpoint().port();
  ASSERT_NO_FATAL_FAILURE(begin_on(std::to_string(port)));
  ASSERT_TRUE(open_extension_page());
  const std::string shown = page(R"(
    const st = await until("the taken port", () => $(".ext-status[data-state=port-taken]"));
    await frames();
    return [$(".settings-item.active").textContent, st.querySelector(".ext-state").textContent, st.querySelector(".ext-hint").textContent];)");
  EXPECT_TRUE(screenshot("collector-port-taken"));
  const std::string owner = fmt::format("{} (pid {})", own_comm(), ::getpid());
  EXPECT_EQ(shown, fmt::format(R"(["浏览器扩展","端口被占用",{}])",
                               quoted(fmt::format(
                                   "端口 {} 已被“{}”占用，扩展连不上 Lumenarch，保存的图片也可能交给了那个程序。请关闭它后重新启动 Lumenarch。",
                                   port, owner))));
}

// A WebSocket peer of the collector, as the extension connects.
std::unique_ptr<beast::websocket::stream<tcp::socket>> connect_peer(asio::io_context& io, const std::string& port) {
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
}

TEST_F(CollectorPage, APeerThatClosesIsShownDisconnectedWithinTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(begin_on("0"));
  const std::regex listening(R"(collect ws server listening on ws://127\.0\.0\.1:(\d+)/ws)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] { out = s().program().output(); return std::regex_search(out, m, listening); }));
  const std::string port = m[1];
  ASSERT_TRUE(open_extension_page());
  EXPECT_EQ(page(R"(
    await until("the listening state", () => $(".ext-port[data-collector=listening]"));
    return $(".ext-port").textContent;)"),
            quoted("采集服务正在监听 127.0.0.1:" + port));

  asio::io_context io;
  auto peer = connect_peer(io, port);
  // The page notes on its own clock when it shows the peer gone.
  ASSERT_EQ(page(R"(
    await until("connected", () => $(".ext-status[data-state=connected]"));
    window.__goneAt = null;
    new MutationObserver((_, obs) => {
      if (!$(".ext-status[data-state=disconnected]")) return;
      window.__goneAt = Date.now();
      obs.disconnect();
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
    return true;)"),
            "true");
  EXPECT_TRUE(screenshot("collector-connected"));

  const auto closed_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  peer->close(beast::websocket::close_code::going_away);
  const std::string gone = page(R"(
    await until("disconnected", () => window.__goneAt);
    return window.__goneAt;)");
  auto at = json::parse(gone);
  ASSERT_TRUE(at && at->is_number()) << gone;
  EXPECT_LT(static_cast<long long>(at->as_double()) - closed_at, 2000) << "shown disconnected only after that many ms";
  EXPECT_EQ(page(R"(return $(".ext-state").textContent;)", 60s), R"("未连接")");
}

}  // namespace
}  // namespace lumenarch::testing
