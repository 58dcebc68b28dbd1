// One image dragged out of the source browser, downloaded on the panel's
// session in real headless Chromium: the page sets a cookie, and the image
// request carries it.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// The browser starts with the first opening; a busy machine takes its time.
constexpr auto kBrowserWait = std::chrono::seconds(120);

TEST(SourceBrowserCaptureE2E, TheImageRequestCarriesThePagesCookie) {
  TempDir home;
  LoopbackServer server;
  const std::string png = images::png(images::photo(40, 30, 3));
  server.route("GET", "/gallery",
               HttpResponse{.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=signed-in; Path=/"}},
                            .body = "<!doctype html><title>gallery</title><img src=\"/thumb.png\">"});
  server.route("GET", "/thumb.png", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = png});
  server.route("GET", "/full.png", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = png});
  DesktopInstance inst{home.path(), home / "b.sock"};
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  ASSERT_TRUE(c.request("open_source_browser", R"({"url":")" + server.url("/gallery") +
                                                   R"(","bounds":{"x":0,"y":40,"width":900,"height":700}})",
                        kBrowserWait)
                  .ok);
  // The page's own image is fetched once the page (and its cookie) is there.
  auto seen = [&](std::string_view path) {
    for (const HttpRequest& r : server.requests())
      if (r.path() == path) return true;
    return false;
  };
  for (std::size_t n = server.requests().size(); !seen("/thumb.png"); ++n)
    ASSERT_TRUE(server.wait_for_requests(n + 1, kBrowserWait));
  // The panel counts as showing the page once it has loaded: an image of the
  // page may be asked for before the browser names the page as its own.
  ASSERT_TRUE(c.wait_events("source-browser://status", 3, kBrowserWait));

  Answer a = c.request("capture_source_browser_image", R"({"imageUrl":")" + server.url("/full.png") +
                                                           R"(","pageUrl":")" + server.url("/gallery") + R"("})",
                       kBrowserWait);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_NE(a.json.find("\"source\":\"extension\""), std::string::npos) << a.json;
  std::optional<HttpRequest> image;
  for (const HttpRequest& r : server.requests())
    if (r.path() == "/full.png") image = r;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->header("cookie"), "sid=signed-in");
  EXPECT_NE(image->header("user-agent").value_or("").find("Mozilla/5.0"), std::string::npos);
  EXPECT_TRUE(c.wait_events("library://assets-changed", 1, kBrowserWait));
}

}  // namespace
}  // namespace lumenarch::e2e
