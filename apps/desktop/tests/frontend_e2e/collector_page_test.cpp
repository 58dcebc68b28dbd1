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

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The settings screen's extension page, opened from the rail.
::testing::AssertionResult open_extension_page(DesktopSession& s) {
  if (auto r = click_in_main(s, ".rail-item[data-screen=settings]"); !r) return r;
  return click_in_main(s, ".settings-item[data-page=extension]");
}

// After a failed test: the window's picture and the program's output.
struct KeptOnFailure {
  DesktopSession& s;
  ~KeptOnFailure() {
    if (::testing::Test::HasFailure()) keep_failure(s);
  }
};

std::string own_comm() {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  return comm;
}

TEST(CollectorPage, APortHeldBeforeTheStartIsShownTakenWithItsPortAndHolder) {
  // This process holds the collector's port, as another program would.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned port = holder.local_endpoint().port();
  DesktopSessionOptions o;
  o.env = {fmt::format("LUMENARCH_TEST_COLLECT_PORT={}", port)};
  DesktopSession s(o);
  KeptOnFailure kept{s};
  ASSERT_TRUE(s.ready()) << s.why();
  ASSERT_TRUE(open_extension_page(s));
  const std::string shown = run_page(s, "main", "", R"(
    const st = await until("the taken port", () => $(".ext-status[data-state=port-taken]"));
    await frames();
    return [$(".settings-item.active").textContent, st.querySelector(".ext-state").textContent, st.querySelector(".ext-hint").textContent];)",
                                     120s);
  auto main = s.window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s.screenshot(main->id, artefact("collector-port-taken.png")));
  const std::string owner = fmt::format("{} (pid {})", own_comm(), ::getpid());
  EXPECT_EQ(shown, fmt::format(R"(["浏览器扩展","端口被占用",{}])",
                               json::to_string(json::Value(fmt::format(
                                   "端口 {} 已被“{}”占用，扩展连不上 Lumenarch，保存的图片也可能交给了那个程序。请关闭它后重新启动 Lumenarch。",
                                   port, owner)))));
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

TEST(CollectorPage, APeerThatClosesIsShownDisconnectedWithinTwoSeconds) {
  DesktopSessionOptions o;
  o.env = {"LUMENARCH_TEST_COLLECT_PORT=0"};
  DesktopSession s(o);
  KeptOnFailure kept{s};
  ASSERT_TRUE(s.ready()) << s.why();
  const std::regex listening(R"(collect ws server listening on ws://127\.0\.0\.1:(\d+)/ws)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] { out = s.program().output(); return std::regex_search(out, m, listening); }));
  const std::string port = m[1];
  ASSERT_TRUE(open_extension_page(s));
  EXPECT_EQ(run_page(s, "main", "", R"(
    await until("the listening state", () => $(".ext-port[data-collector=listening]"));
    return $(".ext-port").textContent;)",
                     120s),
            json::to_string(json::Value("采集服务正在监听 127.0.0.1:" + port)));

  asio::io_context io;
  auto peer = connect_peer(io, port);
  // The page notes on its own clock when it shows the peer gone.
  ASSERT_EQ(run_page(s, "main", "", R"(
    await until("connected", () => $(".ext-status[data-state=connected]"));
    window.__goneAt = null;
    new MutationObserver((_, obs) => {
      if (!$(".ext-status[data-state=disconnected]")) return;
      window.__goneAt = Date.now();
      obs.disconnect();
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
    return true;)",
                     120s),
            "true");
  auto main = s.window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s.screenshot(main->id, artefact("collector-connected.png")));

  const auto closed_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  peer->close(beast::websocket::close_code::going_away);
  const std::string gone = run_page(s, "main", "", R"(
    await until("disconnected", () => window.__goneAt);
    return window.__goneAt;)",
                                    120s);
  auto at = json::parse(gone);
  ASSERT_TRUE(at && at->is_number()) << gone;
  EXPECT_LT(static_cast<long long>(at->as_double()) - closed_at, 2000) << "shown disconnected only after that many ms";
  EXPECT_EQ(run_page(s, "main", "", R"(return $(".ext-state").textContent;)", 60s), R"("未连接")");
}

}  // namespace
}  // namespace lumenarch::testing
