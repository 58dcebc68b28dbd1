// The source browser panel through the bridge, on real headless Chromium
// showing pages of a loopback server. The pages click their own links (a
// query names the link) and report the overlay they carry back to the
// server, so the test sees what happens inside them.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/process_tree.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

const char* kPage = R"(<!doctype html><html><head><title>Page TITLE</title></head><body>
<a id="blank" href="/popup" target="_blank">new window</a>
<a id="mail" href="mailto:someone@example.test">mail</a>
<a id="custom" href="lumenarch-test://somewhere">custom</a>
<a id="dl" href="/file.bin" download>download</a>
<script>
  const which = new URLSearchParams(location.search).get("click");
  if (which) setTimeout(() => {
    document.getElementById(which).click();
    setTimeout(() => fetch("/clicked?" + which), 300);
  }, 0);
  let shades = 0;
  setInterval(() => {
    const n = document.querySelectorAll("#lumenarch-onboarding-shade").length;
    if (n !== shades) { shades = n; fetch("/shade?n=" + n + "&page=" + encodeURIComponent(location.pathname)); }
  }, 50);
</script></body></html>)";

// The browser starts with the first opening and every step waits on it; a
// busy machine takes its time.
constexpr auto kPanelWait = std::chrono::seconds(120);

class SourceBrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto page = [](const HttpRequest& r) {
      std::string body = kPage;
      body.replace(body.find("TITLE"), 5, r.path());
      // Not kept for going back, so history moves load the page again.
      return HttpResponse{.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}}, .body = body};
    };
    for (const char* path : {"/one", "/two", "/three"}) server.route("GET", path, page);
    server.route("GET", "/file.bin",
                 HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = "0123456789"});
    // A body of known length, so the browser can use the connection again.
    for (const char* path : {"/clicked", "/shade", "/popup"})
      server.route("GET", path, HttpResponse{.headers = {{"Content-Type", "text/plain"}}, .body = "ok"});
    ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
    client = std::make_unique<BridgeClient>(home / "b.sock");
  }

  Answer call(std::string_view cmd, const std::string& args = "{}") { return c().request(cmd, args, kPanelWait); }
  Answer open(const std::string& url) {
    return call("open_source_browser", R"({"url":")" + url + R"(","bounds":{"x":0,"y":40,"width":900,"height":700}})");
  }
  Answer resize(const std::string& extra) {
    return call("resize_source_browser", R"({"bounds":[0,40,900,700])" + extra + "}");
  }

  // The source-browser events from now on until `statuses` more status
  // events have come, as "<name> <payload>"; titles go to `titles`.
  std::vector<std::string> events_until(std::size_t statuses) {
    EXPECT_TRUE(c().wait_events("source-browser://status", statuses, kPanelWait));
    std::vector<std::string> out;
    for (const Event& e : c().take_events()) {
      if (!e.name.starts_with("source-browser://")) continue;
      EXPECT_EQ(e.window, "main") << e.name;
      if (e.name == "source-browser://title") titles.push_back(e.payload);
      else out.push_back(e.name + " " + e.payload);
    }
    return out;
  }

  std::string status(const std::string& path, bool loading) {
    return R"(source-browser://status {"url":")" + server.url(path) + R"(","loading":)" + (loading ? "true" : "false") + "}";
  }

  bool requested(const std::string& target) {
    auto reqs = server.requests();
    return std::any_of(reqs.begin(), reqs.end(), [&](const HttpRequest& r) { return r.target == target; });
  }
  bool wait_request(const std::string& target) {
    for (std::size_t n = server.requests().size();; ++n) {
      if (requested(target)) return true;
      if (!server.wait_for_requests(n + 1, kPanelWait)) return requested(target);
    }
  }

  TempDir home;
  LoopbackServer server;
  DesktopInstance inst{home.path(), home / "b.sock"};
  std::unique_ptr<BridgeClient> client;  // once the bridge listens
  BridgeClient& c() { return *client; }
  std::vector<std::string> titles;
};

TEST_F(SourceBrowserE2E, TheSevenCommandsBeforeAndAfterOpening) {
  EXPECT_EQ(call("navigate_source_browser", R"({"url":"https://a.test/"})").error, "素材发现面板尚未打开");
  for (const char* cmd : {"source_browser_back", "source_browser_forward", "reload_source_browser", "hide_source_browser"})
    EXPECT_EQ(call(cmd).json, "null") << cmd;
  EXPECT_EQ(resize(R"(,"dimmed":true)").json, "null");
  EXPECT_EQ(open("ftp://a.test/").error, "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");

  // Stored while no panel existed, the overlay comes with the first load.
  Answer opened = open(" " + server.url("/one") + " ");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(events_until(3), (std::vector<std::string>{status("/one", true), status("/one", true), status("/one", false)}));
  EXPECT_TRUE(wait_request("/shade?n=1&page=%2Fone"));
  if (titles.empty()) {
    ASSERT_TRUE(c().wait_events("source-browser://title", 1, kPanelWait));
    events_until(0);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{R"("Page /one")"}));

  EXPECT_EQ(resize(R"(,"dimmed":false,"visible":false)").json, "null");
  EXPECT_TRUE(wait_request("/shade?n=0&page=%2Fone"));
  EXPECT_EQ(resize(R"(,"dimmed":true,"visible":true)").json, "null");
  EXPECT_TRUE(wait_request("/shade?n=1&page=%2Fone"));

  // A _blank link: its address reported, no window opened.
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url("/two?click=blank") + R"("})").ok);
  ASSERT_TRUE(wait_request("/clicked?blank"));
  auto events = events_until(3);
  EXPECT_NE(std::find(events.begin(), events.end(), "source-browser://new-window \"" + server.url("/popup") + "\""), events.end())
      << ::testing::PrintToString(events);
  EXPECT_TRUE(wait_request("/shade?n=1&page=%2Ftwo"));

  // A history move reaches the navigation handler like any navigation.
  ASSERT_TRUE(call("source_browser_back").ok);
  EXPECT_EQ(events_until(1).at(0), status("/one", true));

  // Mail and custom-scheme links leave the panel where it was, silently.
  for (const char* link : {"mail", "custom"}) {
    std::string page = std::string("/three?click=") + link;
    ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url(page) + R"("})").ok);
    ASSERT_TRUE(wait_request(std::string("/clicked?") + link));
    EXPECT_EQ(events_until(3), (std::vector<std::string>{status(page, true), status(page, true), status(page, false)}));
  }
  ASSERT_TRUE(call("reload_source_browser").ok);
  std::string last = "/three?click=custom";
  EXPECT_EQ(events_until(3), (std::vector<std::string>{status(last, true), status(last, true), status(last, false)}));

  // A download link downloads nothing: the request is let through, the file refused.
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url("/one?click=dl") + R"("})").ok);
  ASSERT_TRUE(wait_request("/clicked?dl"));
  events_until(4);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    EXPECT_NE(entry.path().filename(), "file.bin") << entry.path();

  EXPECT_EQ(call("source_browser_forward").json, "null");

  // Opening again shows the page it has; hiding keeps it.
  ASSERT_TRUE(open(server.url("/two")).ok);
  EXPECT_EQ(call("hide_source_browser").json, "null");
  EXPECT_EQ(resize(R"(,"visible":true)").json, "null");
  EXPECT_FALSE(requested("/popup"));
  EXPECT_FALSE(requested("/two"));
}

// A custom-scheme link followed while the page still loads (an image holds
// its load event back) leaves the page, which still finishes loading.
TEST_F(SourceBrowserE2E, ALinkRefusedDuringTheLoadStillEndsIt) {
  server.route("GET", "/early", HttpResponse{.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                                             .body = R"(<!doctype html><html><head><title>early</title></head><body>
<a id="custom" href="lumenarch-test://somewhere">custom</a><img src="/slow">
<script>document.getElementById("custom").click(); fetch("/clicked?early");</script></body></html>)"});
  server.route("GET", "/slow", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = "x", .delay = 1500ms});
  ASSERT_TRUE(open(server.url("/early")).ok);
  ASSERT_TRUE(wait_request("/clicked?early"));
  EXPECT_EQ(events_until(3), (std::vector<std::string>{status("/early", true), status("/early", true), status("/early", false)}));
}

TEST_F(SourceBrowserE2E, BackFromTheFirstPageStaysOnIt) {
  ASSERT_TRUE(open(server.url("/one")).ok);
  EXPECT_EQ(events_until(3), (std::vector<std::string>{status("/one", true), status("/one", true), status("/one", false)}));
  // Nothing before the user's first page: no error, no move.
  EXPECT_EQ(call("source_browser_back").json, "null");
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url("/two") + R"("})").ok);
  EXPECT_EQ(events_until(1).at(0), status("/two", true));
}

// Pages the browser may keep whole for going back (no no-store): every move
// through the history ends with the page loaded, however it was shown again.
TEST_F(SourceBrowserE2E, BackAndForwardEndLoaded) {
  for (const char* path : {"/kept-a", "/kept-b"})
    server.route("GET", path, HttpResponse{.headers = {{"Content-Type", "text/html"}},
                                           .body = std::string("<!doctype html><title>") + path + "</title><p>" + path});
  // The statuses up to the one that says `path` has loaded.
  auto settles_on = [&](const std::string& path) {
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      auto more = events_until(1);
      if (more.empty()) break;  // nothing more came within the wait
      for (auto& e : more) seen.push_back(e);
      if (seen.back() == status(path, false)) return true;
    }
    ADD_FAILURE() << "never loaded " << path << ": " << ::testing::PrintToString(seen);
    return false;
  };
  ASSERT_TRUE(open(server.url("/kept-a")).ok);
  ASSERT_TRUE(settles_on("/kept-a"));
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url("/kept-b") + R"("})").ok);
  ASSERT_TRUE(settles_on("/kept-b"));
  ASSERT_TRUE(call("source_browser_back").ok);
  EXPECT_TRUE(settles_on("/kept-a"));
  ASSERT_TRUE(call("source_browser_forward").ok);
  EXPECT_TRUE(settles_on("/kept-b"));
}

// A page that cannot be had is shown as an error page at its own address
// (the address bar keeps it), with the reason; a load that never ends can be
// stopped and then counts as loaded.
TEST_F(SourceBrowserE2E, AFailedLoadShowsItsErrorPageAndAStoppedOneEnds) {
  const RefusedPort nobody;  // a port nothing listens on
  const std::uint16_t refused = nobody.port();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(refused) + "/typed/page?q=1";
  ASSERT_TRUE(open(server.url("/one")).ok);
  events_until(3);
  titles.clear();
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + nowhere + R"("})").ok);
  std::vector<std::string> seen;
  const std::string loaded = R"(source-browser://status {"url":")" + nowhere + R"(","loading":false})";
  for (int i = 0; i < 8 && (seen.empty() || seen.back() != loaded); ++i) {
    auto more = events_until(1);
    if (more.empty()) break;
    for (auto& e : more) seen.push_back(e);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), loaded) << ::testing::PrintToString(seen);
  for (const auto& e : seen) EXPECT_EQ(e.find("about:blank"), std::string::npos) << e;
  for (const auto& e : seen) EXPECT_EQ(e.find("chrome-error"), std::string::npos) << e;
  if (titles.empty()) {
    ASSERT_TRUE(c().wait_events("source-browser://title", 1, kPanelWait));
    events_until(0);
  }
  EXPECT_EQ(titles.back(), R"("无法打开网页")");

  server.route("GET", "/never", HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = "late", .delay = std::chrono::minutes(30)});
  ASSERT_TRUE(call("navigate_source_browser", R"({"url":")" + server.url("/never") + R"("})").ok);
  EXPECT_EQ(events_until(1).at(0), status("/never", true));
  ASSERT_TRUE(wait_request("/never"));
  ASSERT_EQ(call("stop_source_browser").json, "null");
  seen.clear();
  for (int i = 0; i < 8 && (seen.empty() || seen.back().find(R"("loading":false)") == std::string::npos); ++i) {
    auto more = events_until(1);
    if (more.empty()) break;
    for (auto& e : more) seen.push_back(e);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find(R"("loading":false)"), std::string::npos) << ::testing::PrintToString(seen);
}

TEST_F(SourceBrowserE2E, TheNextOpenAfterTheBrowserWasKilledStartsANewOne) {
  ASSERT_TRUE(open(server.url("/one")).ok);
  events_until(3);
  const auto browsers = children_named(inst.pid(), "chromium");
  ASSERT_EQ(browsers.size(), 1u);
  ASSERT_EQ(::kill(browsers[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return gone_or_zombie(browsers[0]); }, 20s));

  Answer again = open(server.url("/two"));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(events_until(3), (std::vector<std::string>{status("/two", true), status("/two", true), status("/two", false)}));
  EXPECT_EQ(call("reload_source_browser").json, "null");
  const auto now = children_named(inst.pid(), "chromium");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], browsers[0]);
}

}  // namespace
}  // namespace lumenarch::e2e
