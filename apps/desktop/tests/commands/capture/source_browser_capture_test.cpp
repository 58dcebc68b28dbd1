/*
 * Drives the dropping of an image from the source panel end to end: the command checks the caller,
 * the addresses, the open panel and the project, has the panel download the image from a loopback
 * server and imports it into a test library. The later tests take the download apart: the callback
 * that turns an outcome into one message, the channel that carries it, and the wait that may end
 * before it arrives. The download's time limit is shortened through an environment variable, which
 * is shared by the whole process and must be removed again.
 */
#include "commands/capture/source_browser_capture.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "../../../native/browser_capture.h"
#include "json/parse.hpp"
#include "shell/asio_runtime.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::source_browser_capture {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ReplyRecorder;
using testing::TestApp;
using testing::TestLibrary;
namespace fx = testing::images;

constexpr std::string_view kPage = "https://shop.test/list?page=2";

std::string jstr(std::string_view s) { return "\"" + std::string(s) + "\""; }

class CaptureCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state shares the library's database without owning it: the empty deleter leaves that to
    // `lib_`, which is declared before `app_` and so destroyed after it.
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    ASSERT_TRUE(app_.platform().windows().create(shell::WindowConfig{}));
    server_.route("GET", "/a.png", {.headers = {{"Content-Type", "image/png"}}, .body = png_});
  }

  // TearDown also runs after a failed assertion, so a test that stops halfway does not pass its
  // shortened limit on to the next.
  void TearDown() override { ::unsetenv("LUMENARCH_TEST_CAPTURE_DIVISOR"); }

  // Creates the panel straight through the webviews, without the command that opens it. The label
  // is the one under which the capture looks for its panel.
  void open_panel(std::string url = std::string(kPage)) {
    shell::WebviewConfig config;
    config.label = "source-discovery";
    config.url = std::move(url);
    ASSERT_TRUE(app_.platform().webviews().create(app_, "main", std::move(config), {0, 0}, {400, 300}));
  }

  std::string args(const std::string& image, std::string_view page = kPage, std::string project = "null") {
    // `project` goes in as raw JSON, so a caller passes null or an id with its own quotes. `jstr`
    // adds quotes but escapes nothing.
    return "{\"imageUrl\":" + jstr(image) + ",\"pageUrl\":" + jstr(page) + ",\"projectId\":" + project + "}";
  }

  std::string call(const std::string& args_json, std::string window = "main",
                   std::optional<std::string> webview = std::nullopt) {
    // With `webview` unset the call comes from the window's own page. The 20 s limit turns a
    // hanging download into "<no answer>".
    auto rec = send_call(app_, "capture_source_browser_image", *json::parse(args_json), std::move(window),
                         std::move(webview));
    return rec ? rec->wait(20s).value_or("<no answer>") : "<not found>";
  }

  void add_project(const std::string& id) {
    lib_.exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at, last_opened_at) "
              "VALUES ('" + id + "', '" + id + "', '/tmp/" + id + "', '" + id + "', 1, 1, 1)");
  }

  TestLibrary lib_;
  TestApp app_;
  LoopbackServer server_;
  std::string png_ = fx::png(fx::photo(32, 24, 7));
};

struct Caller {
  std::string name;
  std::string window;
  std::optional<std::string> webview;
};

TEST_F(CaptureCommand, OnlyTheMainPageMayDrop) {
  open_panel();
  const Caller cases[] = {
      {"snip window", "snip-0", std::nullopt},
      {"pin window", "pin-01J", std::nullopt},
      {"the panel's page", "main", "source-discovery"},
  };
  // These arguments have a bad address and no page at all, yet the answer is the refusal of the
  // caller, so the caller is judged first. The panel's page sits in the main window and is told
  // apart by its webview label.
  for (const Caller& c : cases)
    EXPECT_EQ(call("{\"imageUrl\":\"bad\"}", c.window, c.webview), "\"err\":\"只允许从素材库接收拖入图片\"") << c.name;
  EXPECT_TRUE(server_.requests().empty());
}

struct Refusal {
  std::string name;
  std::string args;
  std::string answer;
};

TEST_F(CaptureCommand, ChecksAddressesPanelAndProject) {
  const std::string image = server_.url("/a.png");
  const std::string base = server_.url("/");
  // The helpers pad an address to an exact byte count, so that 8192 and 8193 fall on either side
  // of the limit.
  auto padded = [&](std::size_t size) { return base + std::string(size - base.size(), 'p'); };
  const std::string closed_base = "http://127.0.0.1:1/";
  auto closed = [&](std::size_t size) { return closed_base + std::string(size - closed_base.size(), 'p'); };
  const std::string page_base = "https://shop.test/";
  auto padded_page = [&](std::size_t size) { return page_base + std::string(size - page_base.size(), 'p'); };
  // No panel is open yet, and a wrong address still gets its own answer, so the address checks
  // come before the search for the panel.
  const Refusal before_panel[] = {
      {"image address not parsed", args("not a url"), "\"err\":\"来源网址无效，无法在应用内打开\""},
      {"image address with password", args("http://u:p@127.0.0.1/a.png"),
       "\"err\":\"素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页\""},
      {"image address of 8193 bytes", args(padded(8193)), "\"err\":\"图片地址过长\""},
      {"page address of 8193 bytes", args(image, padded_page(8193)), "\"err\":\"图片地址过长\""},
      {"no panel", args(image), "\"err\":\"探索浏览器尚未打开\""},
  };
  for (const Refusal& c : before_panel) EXPECT_EQ(call(c.args), c.answer) << c.name;

  open_panel();
  add_project("p1");
  // The dropped page is compared with the panel by origin, in which the port counts. The image may
  // come from another host, as the loopback address does throughout.
  const Refusal with_panel[] = {
      {"another origin", args(image, "https://other.test/list?page=2"), "\"err\":\"来源页面已切换，请重新拖入图片\""},
      {"another port", args(image, "https://shop.test:8443/list"), "\"err\":\"来源页面已切换，请重新拖入图片\""},
      {"missing project", args(image, kPage, "\"gone\""), "\"err\":\"采集目标项目已不存在\""},
      // Accepted: what answers is the download (nothing listens on port 1).
      {"addresses of 8192 bytes", args(closed(8192), padded_page(8192)),
       "\"err\":\"浏览器无法读取这张图片，请刷新网页后重试\""},
      {"missing image", args(base + "nothing"), "\"err\":\"网站未允许读取图片（HTTP 404），请确认已登录或刷新网页\""},
  };
  for (const Refusal& c : with_panel) EXPECT_EQ(call(c.args), c.answer) << c.name;
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

// TIFF is recognised as an image and then refused as a format, so its message differs from the one
// for SVG. The login page is known as a web page even with a charset after its type.
TEST_F(CaptureCommand, RefusesWhatIsNoImportableImage) {
  open_panel();
  testing::TempDir tmp;
  server_.route("GET", "/a.svg", {.headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg xmlns='x'/>"});
  server_.route("GET", "/a.tif", {.headers = {{"Content-Type", "image/tiff"}}, .body = fx::tiff(fx::photo(8, 8, 1), tmp / "a.tif")});
  server_.route("GET", "/login", {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<html>"});
  EXPECT_EQ(call(args(server_.url("/a.svg"))), "\"err\":\"网站返回的内容不是可识别图片\"");
  EXPECT_EQ(call(args(server_.url("/a.tif"))), "\"err\":\"media: browser returned unsupported image format: Tiff\"");
  EXPECT_EQ(call(args(server_.url("/login"))), "\"err\":\"网站返回了网页，请确认已登录或刷新网页\"");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(CaptureCommand, ImportsIntoTheProjectWithThePageAsSource) {
  open_panel("https://shop.test/other-page");  // the same site, another page
  add_project("p1");
  const std::string answer = call(args(server_.url("/a.png"), kPage, "\"p1\""));
  ASSERT_TRUE(answer.starts_with("\"ok\":{")) << answer;
  const std::string id = lib_.scalar("SELECT id FROM assets");
  EXPECT_NE(answer.find("\"id\":\"" + id + "\""), std::string::npos);
  // `source_url` holds the page named in the drop, not the address the panel is on, which here is
  // another page of the same site.
  EXPECT_EQ(lib_.scalar("SELECT source || ' ' || source_url FROM assets"), "extension " + std::string(kPage));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1' AND asset_id='" + id + "'"), 1);
  const auto events = app_.wait_events(1);
  EXPECT_NE(std::find(events.begin(), events.end(), "library://assets-changed null"), events.end());
}

TEST_F(CaptureCommand, AProjectDeletedDuringTheDownloadGetsNothing) {
  open_panel();
  add_project("p1");
  // The route's handler runs while the download is under way, so the project passes the first
  // check and is gone at the second. That second check has its own message, and the downloaded
  // image must not end up as an asset without its project.
  server_.route("GET", "/late.png", [&](const testing::HttpRequest&) {
    lib_.exec("DELETE FROM projects WHERE id='p1'");
    return testing::HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = png_};
  });
  EXPECT_EQ(call(args(server_.url("/late.png"), kPage, "\"p1\"")), "\"err\":\"采集目标项目已被删除，未导入图片\"");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

// ---- the callback and the channel -----------------------------------------

struct Delivered {
  std::string name;
  const char* error;
  std::size_t length;
  std::string outcome;
};

std::string shown(const std::optional<Captured>& got) {
  // An empty optional means that the channel closed without a message, which is not the same as a
  // delivered error.
  if (!got) return "<closed>";
  return *got ? "bytes " + std::to_string((*got)->size()) : "error " + got->error();
}

// `rx` is a reference held across the suspension, so the caller's receiver must live until the
// promise is set.
boost::asio::awaitable<void> drain(shell::async::Receiver<Captured>& rx, std::promise<std::optional<Captured>> p) {
  auto got = rx.recv();
  p.set_value(co_await std::move(got));
}

// What the receiving end gets, waited for on the runtime.
std::string received(shell::Runtime& rt, shell::async::Receiver<Captured>& rx) {
  std::promise<std::optional<Captured>> p;
  // The future is taken before the promise moves into the coroutine. `get` then blocks this thread
  // until `drain` has its result, which also keeps `rx` in scope for as long as it is used.
  auto f = p.get_future();
  shell::co_spawn_detached(rt, drain(rx, std::move(p)));
  return shown(f.get());
}

// An invalid UTF-8 byte becomes U+FFFD, the bytes EF BF BD, so the text stays valid. The limit is
// 50 × 1024 × 1024 = 52428800 bytes, and the row with one byte more must fail.
TEST(CaptureDone, TurnsTheCallbackIntoOneOutcome) {
  shell::Runtime rt(1, 1);
  const std::string one = "x";
  const Delivered cases[] = {
      {"error with invalid UTF-8", "bad \xff end", 0, "error bad \xef\xbf\xbd end"},
      {"error wins over bytes", "网站返回了空图片", 1, "error 网站返回了空图片"},
      {"no bytes", nullptr, 0, "error 浏览器图片为空或超过 50 MiB 上限"},
      {"over the limit", nullptr, 52428801, "error 浏览器图片为空或超过 50 MiB 上限"},
      {"one byte", nullptr, 1, "bytes 1"},
  };
  for (const Delivered& c : cases) {
    auto [tx, rx] = shell::async::make_channel<Captured>(1);
    // The box passes to `on_capture_done` as a plain pointer, and ownership goes with it: the test
    // does not delete it.
    auto* box = new SenderBox{std::move(tx)};
    // The length is judged before any byte is read.
    const auto* bytes = c.length == 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(one.data());
    on_capture_done(box, bytes, c.length, c.error);
    EXPECT_EQ(received(rt, rx), c.outcome) << c.name;
  }
}

TEST(CaptureDone, ADroppedSenderClosesAndALateOutcomeIsDropped) {
  shell::Runtime rt(1, 1);
  {
    auto [tx, rx] = shell::async::make_channel<Captured>(1);
    { SenderBox discarded{std::move(tx)}; }
    // A box dropped unused closes the channel, so a waiter wakes up instead of hanging for good.
    EXPECT_EQ(received(rt, rx), "<closed>");
  }
  auto [tx, rx] = shell::async::make_channel<Captured>(1);
  auto* box = new SenderBox{std::move(tx)};
  { auto gone = std::move(rx); }
  on_capture_done(box, reinterpret_cast<const std::uint8_t*>("GIF89a"), 6, nullptr);  // no one waits: dropped
}

boost::asio::awaitable<void> fetch(shell::App& app, std::string url, std::chrono::milliseconds wait,
                                   std::promise<Result<std::string>> p) {
  auto got = fetch_via_panel(app, std::move(url), wait);
  p.set_value(co_await std::move(got));
}

std::string fetched(shell::App& app, std::string url, std::chrono::milliseconds wait) {
  std::promise<Result<std::string>> p;
  auto f = p.get_future();
  shell::co_spawn_detached(app.runtime(), fetch(app, std::move(url), wait, std::move(p)));
  auto r = f.get();
  return r ? "bytes " + std::to_string(r->size()) : "error " + r.error().display();
}

TEST_F(CaptureCommand, TheWaitEndsOnItsOwnAndTheLateOutcomeGoes) {
  // Without a panel the download cannot begin, and the webview layer's text is appended to the
  // message.
  EXPECT_EQ(fetched(app_, server_.url("/a.png"), 5s), "error 浏览器取图初始化失败：webview not found: source-discovery");
  open_panel();
  ::setenv("LUMENARCH_TEST_CAPTURE_DIVISOR", "45", 1);  // the download gives up after 1 s
  server_.route("GET", "/slow", {.chunks = {"GIF89a", "more"}, .chunk_delay = 30s});
  // The chunks are 30 s apart, the download gives up after 1 s and the wait after 100 ms. The wait
  // therefore ends first, and the download's own outcome finds no receiver.
  EXPECT_EQ(fetched(app_, server_.url("/slow"), 100ms), "error 浏览器读取图片超时，请重试");
  // The count returns to 0 once the late outcome has come and gone; the 20 s bound keeps the loop
  // from running for ever if it does not.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (native::browser_captures_pending() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(native::browser_captures_pending(), 0u);
  ::unsetenv("LUMENARCH_TEST_CAPTURE_DIVISOR");  // a whole download again
  // A complete fetch through the same panel shows that the abandoned one left nothing in its way.
  EXPECT_EQ(fetched(app_, server_.url("/a.png"), 5s), "bytes " + std::to_string(png_.size()));
}
}  // namespace
}  // namespace lumenarch::commands::source_browser_capture
