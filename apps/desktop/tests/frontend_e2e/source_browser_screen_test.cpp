// The source browser end to end: the real program in its desktop form, its
// web page screen driving the back end's view over a loopback site, the
// view's place read from the window's pixels, its cookies from its data
// folder, and a dropped image from the library through the socket bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/screen_test.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// Kept apart from the cookie's name because the search on disk looks for the value alone; a cookie
// store need not write name and value side by side.
constexpr std::string_view kCookieValue = "panel-cookie-5f3a";
// The name and value as one pair, used both in the header that sets the cookie and in the check
// for the picture.
const std::string kCookie = fmt::format("sid={}", kCookieValue);
// Scripts wait for this title to tell that the garden page is the one on show, so it has to differ
// from the titles of the links page and the error page.
constexpr std::string_view kTitle = "花园 · 图片";

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const bounds = () => {
  const r = $("[data-browse-view]").getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
};
)";

struct Box {
  // The corners start the wrong way round, so the first matching pixel sets all four. If none
  // matches, the width comes out as -1 - 2^30 + 1, a negative number that equals no real
  // rectangle.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  // Written just as the page's bounds() comes back in JSON, so the two can be compared as text.
  // The far corner is part of the box, hence the + 1: columns 10 to 19 are 10 wide.
  std::string text() const { return fmt::format("[{},{},{},{}]", x0, y0, x1 - x0 + 1, y1 - y0 + 1); }
};

// Where the window shows the page's magenta background: the view's rectangle.
Box magenta_in(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  Box b;
  // A file that could not be read or decoded gives the empty box, and the caller's comparison then
  // fails on its odd numbers.
  if (!img) return b;
  const int ch = img->channels();
  for (std::uint32_t y = 0; y < img->height; ++y)
    for (std::uint32_t x = 0; x < img->width; ++x) {
      // Row by row, with ch bytes to a pixel. For a width of 1280 and 4 channels, the pixel at x =
      // 5, y = 2 starts at (2560 + 5) * 4 = 10260. The cast makes the product 64 bits wide on a
      // 64-bit platform.
      const std::uint8_t* p = &img->pixels[(static_cast<std::size_t>(y) * img->width + x) * ch];
      // The page's colour is 255, 0, 255, and the limits leave room for small differences. Only
      // the outermost matches count, so the pictures lying on the background do not shrink the
      // box, but one such pixel elsewhere in the window would widen it.
      if (p[0] > 240 && p[1] < 16 && p[2] > 240) {
        b.x0 = std::min<int>(b.x0, x), b.y0 = std::min<int>(b.y0, y);
        b.x1 = std::max<int>(b.x1, x), b.y1 = std::max<int>(b.y1, y);
      }
    }
  return b;
}

// Whether a file under `dir` (and not under `skip`) holds `needle`.
bool held_under(const fs::path& dir, std::string_view needle, const fs::path& skip = {}) {
  // The program is running while its folders are searched, so files can vanish midway. The error
  // code forms report that without throwing, and a folder that does not exist yet simply gives no
  // entries.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Moving on would still descend into this folder, because the iterator enters it on its next
    // step; the recursion has to be called off first.
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // Files are read whole into memory, so anything above 64 MiB is passed over. If the size
    // cannot be had, the call returns the largest possible number, and the file is passed over
    // too.
    if (!it->is_regular_file(ec) || it->file_size(ec) > (64u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

class SourceBrowserScreenTest : public ScreenTest {
 protected:
  // The site gets its routes before the program starts. A suite derived from this class runs this
  // set-up again for itself, with a new site and a new session, so nothing imported in one suite
  // is seen in another.
  static void SetUpTestSuite() {
    site_ = std::make_unique<LoopbackServer>();
    // Max-Age makes the cookie a lasting one, good for a day. Without it the cookie would belong
    // to the session only, and the view would have no need to write it to its data folder. The
    // doubled braces are for the formatter, which would read single ones as fields.
    site_->route("GET", "/garden", HttpResponse{
        .status = 200,
        .headers = {{"Content-Type", "text/html; charset=utf-8"},
                    {"Set-Cookie", kCookie + "; Max-Age=86400; Path=/; HttpOnly"}},
        .body = fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>{}</title>
<style>html,body{{margin:0;height:100%;background:#ff00ff}}img{{position:absolute;left:40px;top:40px}}</style></head>
<body><img id="pic" src="/pic.png" width="160" height="120" alt="">
<img id="pic2" src="/pic2.png" width="160" height="120" alt="" style="left:260px"></body></html>)", kTitle)});
    // The picture is only for the session that got the cookie.
    const std::string picture = fx::png(fx::photo(160, 120, 7));
    // The picture is captured by copy, since the handler is called long after this function and
    // its local string are gone.
    site_->route("GET", "/pic.png", [picture](const HttpRequest& r) {
      auto cookie = r.header("cookie");
      if (!cookie || cookie->find(kCookie) == std::string::npos) return HttpResponse{.status = 403, .body = "no"};
      return HttpResponse{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = picture};
    });
    // A second picture, different from the first and free of the cookie check, for the drag with
    // the mouse.
    site_->route("GET", "/pic2.png", HttpResponse{.status = 200, .headers = {{"Content-Type", "image/png"}},
                                                  .body = fx::png(fx::photo(160, 120, 8))});
    // This route and the next two serve the refused imports: a web page sent with status 200 under
    // an image's name, a missing image, and a redirect that leads away from the web.
    site_->route("GET", "/login.png", HttpResponse{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<p>login</p>"});
    site_->route("GET", "/gone.png", HttpResponse{.status = 404, .body = "gone"});
    site_->route("GET", "/to-data.png", HttpResponse{.status = 302, .headers = {{"Location", "data:image/png;base64,iVBORw0KGgo="}}});
    // Each element has the id that the tests click it by. The html delimiter is needed because the
    // onclick attributes contain a closing bracket followed by a quote, which would end a plain
    // raw string.
    site_->route("GET", "/links", HttpResponse{.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                               .body = R"html(<!doctype html><html><head><title>links</title></head><body>
<a id="mail" href="mailto:someone@site.test">mail</a> <a id="custom" href="lumenarch://x">custom</a>
<a id="next" href="/garden#top">next</a> <a id="blank" href="/garden?from=blank" target="_blank">blank</a>
<a id="zip" href="/file.zip">zip</a>
<button id="open" onclick="window.open('/garden?from=script')">open</button>
<button id="js" onclick="window.open('javascript:1')">js</button></body></html>)html"});
    // The attachment header asks for a download instead of a page, which is the case the download
    // test clicks.
    site_->route("GET", "/file.zip", HttpResponse{.status = 200,
                                                  .headers = {{"Content-Type", "application/zip"},
                                                              {"Content-Disposition", "attachment; filename=file.zip"}},
                                                  .body = "PK\x03\x04"});
    start(ScreenSetup().with_fakes({}).with_helpers(kHelpers));
  }
  static void TearDownTestSuite() {
    ScreenTest::TearDownTestSuite();
    site_.reset();
  }

  // Runs a script inside the view's own page, whereas page() runs one in the main page around it.
  // A failure comes back as text starting with "err:", which matches none of the JSON the tests
  // expect.
  static std::string panel(std::string_view body) {
    Answer a = s().evaluate("source-discovery", body, 60s);
    return a.ok ? a.json : "err:" + a.error;
  }
  static std::string garden() { return site_->url("/garden"); }

  // The screen open on the garden page, loaded.
  static void open_garden() {
    // The screen as it first shows, before any page.
    if (page(R"((await until("the rail", () => $("[data-screen=browse]"))).click();
                await until("the screen", () => $(".browse-address input"));
                return !!$(".browse-empty");)") == "true")
      if (auto main = s().window_titled("Lumenarch")) {
        // Photographed once drawn: the rail, the bar and the hint are on screen.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // The body is empty because the condition does the work: each turn asks the window again
        // how much is painted. After a minute the picture is taken of whatever is there.
        while (s().painted_pixels(main->id) < 5000 && std::chrono::steady_clock::now() < end) {
        }
        s().screenshot(main->id, artefact("source-browser-empty.png"));
      }
    // Only navigates when another page is on show, so a test can call this without caring what ran
    // before it. The address and the title go in as quoted script literals. A title alone is not
    // enough to go on, since it can arrive while the page is still loading.
    ASSERT_EQ(page(fmt::format(R"(
      (await until("the rail", () => $("[data-screen=browse]"))).click();
      const input = await until("the address bar", () => $(".browse-address input"));
      if ($("[data-title]")?.textContent !== {1}) {{
        type(input, {0});
        input.form.requestSubmit();
      }}
      await until("the title", () => $("[data-title]")?.textContent === {1} && !$("[data-state=loading]"));
      return $("[data-title]").textContent;)",
                           json::to_string(json::Value(garden())), json::to_string(json::Value(std::string(kTitle))))),
              json::to_string(json::Value(std::string(kTitle))));
  }

  static std::unique_ptr<LoopbackServer> site_;
};

std::unique_ptr<LoopbackServer> SourceBrowserScreenTest::site_;

TEST_F(SourceBrowserScreenTest, ThePageShowsInsideTheMainWindowAtTheScreensRectangleAndFollowsIt) {
  // A fatal failure inside a helper only returns from that helper; this wrapper is what ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(open_garden());
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // Kept as JSON text, because it is used twice: compared with the box found in the screenshot,
  // and later spliced into a script as an array literal.
  const std::string rect = page("return bounds();");
  // First the view's own idea of its size, then its pixels. A view of the right size in the wrong
  // place passes here and is caught by the screenshot.
  ASSERT_EQ(panel("return [innerWidth, innerHeight];"),
            page("const b = bounds(); return [b[2], b[3]];"));
  // The view's pixels sit exactly on the rectangle the screen keeps free.
  const fs::path shot = artefact("source-browser.png");
  ASSERT_TRUE(s().screenshot(main->id, shot));
  EXPECT_EQ(magenta_in(shot).text(), rect);

  // A smaller window: the screen's rectangle shrinks and the view with it.
  ASSERT_EQ(s().xdotool({"windowsize", std::to_string(main->id), "1100", "700"}), 0);
  // The resize command returns before the page has laid itself out again, so the script waits
  // until the width differs from the one before.
  const std::string smaller = page(R"(
    const before = )" + rect + R"(;
    await until("a new rectangle", () => bounds()[2] !== before[2]);
    return bounds();)");
  ASSERT_NE(smaller.substr(0, 4), "err:") << smaller;
  const std::string size = page("const b = bounds(); return [b[2], b[3]];");
  // The view follows the main page with some delay, so it watches its own size until it matches.
  // The size is already JSON text and is encoded once more, which turns it into a string that
  // JSON.stringify's result can be compared with.
  EXPECT_EQ(panel(fmt::format(R"(
    const end = Date.now() + 90000;
    while (JSON.stringify([innerWidth, innerHeight]) !== {0} && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    return [innerWidth, innerHeight];)", json::to_string(json::Value(size)))),
            size);
  const fs::path after = artefact("source-browser-resized.png");
  ASSERT_TRUE(s().screenshot(main->id, after));
  // Compared with the new rectangle. A view that had kept its old size or place would still show
  // the first one.
  EXPECT_EQ(magenta_in(after).text(), smaller);
}

TEST_F(SourceBrowserScreenTest, ItsCookiesLiveInItsOwnDataFolder) {
  ASSERT_NO_FATAL_FAILURE(open_garden());
  const fs::path own = s().app_data() / "source-browser";
  const auto end = std::chrono::steady_clock::now() + 90s;
  // The pause inside the panel's script sets the pace of this loop, and its answer also shows that
  // the view is still alive. A view that stops answering ends the test at once and does not use up
  // the whole time.
  while (!held_under(own, kCookieValue) && std::chrono::steady_clock::now() < end) {
    // The cookie store writes on its own schedule; look again when the page has asked.
    ASSERT_EQ(panel("await new Promise((r) => setTimeout(r, 200)); return 1;"), "1");
  }
  std::string files;
  std::error_code ec;
  // Gathered only for the failure message, to show what the view did write.
  for (const auto& e : fs::recursive_directory_iterator(own, ec)) files += "\n  " + e.path().string();
  // Searched afresh because the loop above also ends when its time is up.
  EXPECT_TRUE(held_under(own, kCookieValue)) << "no file under " << own << " holds the cookie:" << files;
  // The view's own folder is left out of this second search, so a hit means that some other part
  // of the program's home holds the value.
  EXPECT_FALSE(held_under(s().home(), kCookieValue, own)) << "the cookie is kept outside " << own;
}

TEST_F(SourceBrowserScreenTest, AnImageDraggedFromThePageImportsWithThePageAsItsSource) {
  ASSERT_NO_FATAL_FAILURE(open_garden());
  // What the page's drag script puts on a drag of the picture.
  const std::string text = panel(R"(
    const img = document.getElementById("pic");
    const r = img.getBoundingClientRect();
    const dt = new DataTransfer();
    img.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true, composed: true, dataTransfer: dt,
                                                   clientX: r.left + 10, clientY: r.top + 10 }));
    return dt.getData("text/plain");)");
  // The script's result is JSON for a string, and that string holds JSON of its own behind a
  // prefix, so it is parsed in two steps.
  const json::Value payload = json::parse(text).value();
  ASSERT_TRUE(payload.as_string().starts_with("lumenarch-explorer:")) << text;
  // 19 is the length of the prefix "lumenarch-explorer:", the colon included.
  const json::Value inner = json::parse(payload.as_string().substr(19)).value();
  // The page names its picture by a relative path, so the payload has to carry the full address;
  // the main page could not resolve the short one.
  EXPECT_EQ(inner.find("imageUrl")->as_string(), site_->url("/pic.png"));
  EXPECT_EQ(inner.find("pageUrl")->as_string(), garden());

  // The payload text is still in its JSON form and goes into the script as a ready string literal.
  // The notice names the import in its middle, so only its beginning and end are compared.
  ASSERT_EQ(page(fmt::format(R"(
    drop($("[data-drop=library]"), {{ "text/plain": {0} }});
    const n = await until("the import", () => $("[data-notice]"));
    return [n.dataset.notice, n.textContent.startsWith("已导入「") && n.textContent.endsWith("」到素材库")];)", text)),
            R"(["done",true])");
  Answer listed = s().bridge().request("list_assets", "{}", 60s);
  ASSERT_TRUE(listed.ok) << listed.error;
  // Exactly one asset, as no earlier test in this suite imports anything. A test that adds to the
  // library has to come after this one or count from its own starting number, as the mouse drag
  // does.
  ASSERT_EQ(listed.value.as_array().size(), 1u);
  const json::Value& asset = listed.value.as_array()[0];
  EXPECT_EQ(asset.find("source")->as_string(), "extension");
  // The source is the page the picture was on, not the picture's own address.
  EXPECT_EQ(asset.find("source_url")->as_string(), garden());
  EXPECT_EQ(asset.find("width")->as_unsigned(), 160u);
  // Fetched by the view itself: its engine's agent, with its cookie.
  bool by_view = false;
  for (const HttpRequest& r : site_->requests())
    if (r.path() == "/pic.png" && r.header("cookie") && r.header("user-agent")->find("AppleWebKit") != std::string::npos)
      by_view = true;
  EXPECT_TRUE(by_view);
  ASSERT_TRUE(s().screenshot(s().window_titled("Lumenarch")->id, artefact("source-browser-imported.png")));
}

// The page's events as the main window hears them, while the panel acts.
class PanelEventsTest : public SourceBrowserScreenTest {
 protected:
  void SetUp() override {
    SourceBrowserScreenTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_garden());
    ASSERT_EQ(page(fmt::format(R"(
      const input = $(".browse-address input");
      type(input, {0});
      input.form.requestSubmit();
      await until("the links", () => $("[data-title]")?.textContent === "links" && !$("[data-state=loading]"));
      window.heard = [];
      if (!window.listening)
        for (const e of ["source-browser://status", "source-browser://new-window", "source-browser://title"])
          __LUMENARCH__.listen(e, (p) => heard.push(e.slice(17) + " " + (typeof p === "string" ? p : p.url + " " + p.loading)));
      window.listening = true;
      return 1;)", json::to_string(json::Value(site_->url("/links"))))), "1");
  }
  // Clicks the elements of the panel's page, one after the other.
  static void click(std::initializer_list<std::string_view> ids) {
    // Each click is a script of its own, so the ids after a link that navigates would be looked up
    // on the next page. Such a link has to come last.
    for (std::string_view id : ids)
      ASSERT_EQ(panel(fmt::format(R"(document.getElementById("{}").click(); return 1;)", id)), "1") << id;
  }
  // The events of `kind` heard once `last` came ("status <url> <loading>",
  // "title <text>", "new-window <url>"), as JSON.
  static std::string heard_until(const std::string& last, std::string_view kind) {
    // Waiting for the last event first means that the list is complete up to that point; the
    // filter then keeps one kind, in the order heard.
    return page(fmt::format(R"(
      await until("the last event", () => heard.includes({0}));
      return heard.filter((h) => h.startsWith({1} + " "));)", json::to_string(json::Value(last)),
                            json::to_string(json::Value(std::string(kind)))));
  }
};

TEST_F(PanelEventsTest, ANavigationIsReportedInOrderAndOtherSchemesAreRefusedSilently) {
  // The link that does navigate comes last, and its end is awaited. Had one of the two before it
  // started a load, its status would stand in the same list and break the exact comparison.
  click({"mail", "custom", "next"});
  const std::string next = site_->url("/garden#top");
  EXPECT_EQ(heard_until("status " + next + " false", "status"),
            fmt::format(R"(["status {0} true","status {0} true","status {0} false"])", next));
  // Only the end of the list is compared, so titles heard on the way do not matter.
  EXPECT_TRUE(heard_until(fmt::format("title {}", kTitle), "title").ends_with(fmt::format(R"("title {}"])", kTitle)));
}

TEST_F(PanelEventsTest, NewWindowsAreNeverOpenedButReported) {
  const auto before = s().windows().size();
  // All on the one page, before the screen takes the panel anywhere.
  ASSERT_EQ(panel(R"(for (const id of ["js", "open", "blank"]) document.getElementById(id).click(); return 1;)"), "1");
  // The script below sorts what it heard, so the result does not depend on which request came
  // first: "from=blank" sorts before "from=script". The exact list leaves no place for the
  // javascript: address.
  const std::string blank = site_->url("/garden?from=blank"), script = site_->url("/garden?from=script");
  EXPECT_EQ(page(R"(
    await until("both requests", () => heard.filter((h) => h.startsWith("new-window ")).length >= 2);
    return heard.filter((h) => h.startsWith("new-window ")).sort();)"),
            fmt::format(R"(["new-window {}","new-window {}"])", blank, script));
  // The count of the program's windows shows that the requests were reported and no window was
  // opened for them.
  EXPECT_EQ(s().windows().size(), before);
}

TEST_F(PanelEventsTest, ADownloadLinkDownloadsNothing) {
  // Taken before the click, so that one request more means the link has really been followed.
  // Without that wait, finding no file could just mean that nothing had been asked for yet.
  const std::size_t asked = site_->requests().size();
  click({"zip"});
  ASSERT_TRUE(site_->wait_for_requests(asked + 1, 90s));
  // A later navigation shows the panel settled, still on its page until then.
  click({"next"});
  // Called for its wait alone; the list it returns is not needed.
  heard_until("status " + site_->url("/garden#top") + " false", "status");
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(s().home(), ec))
    EXPECT_NE(entry.path().filename(), "file.zip") << entry.path();
}

// Root coordinates of the middle of the main page's element `selector`.
std::pair<int, int> on_screen(const XWindowInfo& main, const std::string& rect_json) {
  // Takes a pair of numbers measured inside the window and adds the window's own place. With the
  // window at 100, 50, the pair [24, 16.5] becomes 124, 66, as the cast drops the fraction.
  const json::Value r = json::parse(rect_json).value();
  return {main.area.x + static_cast<int>(r.as_array()[0].as_double()), main.area.y + static_cast<int>(r.as_array()[1].as_double())};
}

// An address typed and sent with the Enter key that cannot be had: the panel
// shows why in its own error page, the address bar keeps what was typed, and
// a page that never answers can be stopped; back and forward end loaded.
TEST_F(SourceBrowserScreenTest, AFailedAddressShowsItsErrorPageAndKeepsTheAddress) {
  ASSERT_NO_FATAL_FAILURE(open_garden());
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // Kept as a named object until the test ends, because the retry further down goes to the same
  // port again.
  const RefusedPort nobody;
  const std::uint16_t refused = nobody.port();
  // The path and the query are there to show that the address bar keeps the whole address and not
  // just its host.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/typed?q=1", refused);
  // Returns nothing, as the assertions inside require, so each call is wrapped to stop the test on
  // a failure. The order matters: click, wait for the focus, fill in the text, then press the key.
  // A key sent before the focus has moved would go to the view.
  auto type_and_enter = [&](const std::string& address) {
    // Clicked with the pointer, so the keys go to the main page, not the panel.
    const auto [x, y] = on_screen(*main, page(R"(const r = $(".browse-address input").getBoundingClientRect();
                                                 return [r.left + 20, r.top + r.height / 2];)"));
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
    ASSERT_EQ(page(fmt::format(R"(await until("the focus", () => document.activeElement === $(".browse-address input"));
                                  type($(".browse-address input"), {}); return 1;)",
                               json::to_string(json::Value(address)))),
              "1");
    ASSERT_EQ(s().xdotool({"key", "Return"}), 0);
  };
  ASSERT_NO_FATAL_FAILURE(type_and_enter(nowhere));
  EXPECT_EQ(page(R"(await until("the error page", () => $("[data-title]")?.textContent === "无法打开网页" && !$("[data-state=loading]"));
                    return $(".browse-address input").value;)"),
            json::to_string(json::Value(nowhere)));
  const std::string reason = panel(R"(return [document.querySelector("#lumenarch-load-error .url")?.textContent ?? "",
                                             document.getElementById("lumenarch-load-reason")?.textContent ?? ""];)");
  // Only the start of the reason is compared, up to the refusal itself; what the message says
  // after that is left open.
  EXPECT_TRUE(reason.starts_with("[" + json::to_string(json::Value(nowhere)) + ",\"服务器拒绝了连接")) << reason;

  // Retrying there goes to the same address again.
  const std::string again = panel(R"(document.getElementById("lumenarch-retry").click(); return 1;)");
  EXPECT_EQ(again, "1");
  EXPECT_EQ(page(R"(await until("the retry", () => !$("[data-state=loading]") && $("[data-title]")?.textContent === "无法打开网页");
                    return $(".browse-address input").value;)"),
            json::to_string(json::Value(nowhere)));

  // Half an hour is far longer than the waits in this test, so in effect the page never answers.
  // The route is added while the site is already running.
  site_->route("GET", "/never", HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = "late", .delay = std::chrono::minutes(30)});
  const std::size_t asked = site_->requests().size();
  ASSERT_NO_FATAL_FAILURE(type_and_enter(site_->url("/never")));
  // Stopping makes sense only once the load is under way, and the request's arrival at the site is
  // the proof of that.
  ASSERT_TRUE(site_->wait_for_requests(asked + 1, 90s));
  // The load has ended when the loading state is gone and the reload button is there to be found.
  EXPECT_EQ(page(R"((await until("the stop button", () => $("[data-action=stop]"))).click();
                    await until("the load's end", () => !$("[data-state=loading]") && $("[data-action=reload]"));
                    return 1;)"),
            "1");

  // Two loopback pages, then back and forward through them.
  ASSERT_NO_FATAL_FAILURE(type_and_enter(site_->url("/links")));
  ASSERT_EQ(page(R"(await until("the links", () => $("[data-title]")?.textContent === "links" && !$("[data-state=loading]")); return 1;)"), "1");
  // Going to the garden after the links page leaves the links one step back in the history, which
  // is the step the next checks take and then undo.
  ASSERT_NO_FATAL_FAILURE(type_and_enter(garden()));
  const std::string title = json::to_string(json::Value(std::string(kTitle)));
  ASSERT_EQ(page(fmt::format(R"(await until("the garden", () => $("[data-title]")?.textContent === {} && !$("[data-state=loading]")); return 1;)", title)), "1");
  // Title and loading state are awaited together, and the address bar has to follow the history
  // although nothing was typed.
  EXPECT_EQ(page(R"($("[aria-label=后退]").click();
                    await until("back, loaded", () => $("[data-title]")?.textContent === "links" && !$("[data-state=loading]"));
                    return $(".browse-address input").value;)"),
            json::to_string(json::Value(site_->url("/links"))));
  EXPECT_EQ(page(fmt::format(R"($("[aria-label=前进]").click();
                    await until("forward, loaded", () => $("[data-title]")?.textContent === {} && !$("[data-state=loading]"));
                    return $(".browse-address input").value;)", title)),
            json::to_string(json::Value(garden())));
}

TEST_F(SourceBrowserScreenTest, AnImageDraggedWithTheMouseOntoTheLibraryImports) {
  ASSERT_NO_FATAL_FAILURE(open_garden());
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // A starting count and not a fixed number, since an earlier test in this suite has already
  // imported a picture.
  const std::size_t before = s().bridge().request("count_assets", "{}", 60s).value.as_unsigned();
  // Root coordinates of the picture in the view and of the library's target.
  const json::Value from = json::parse(panel(R"(
    const r = document.getElementById("pic2").getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)")).value();
  // The listener runs in the capture phase, so a handler further down that stops the event cannot
  // hide it. The script returns four numbers: the view's left and top, then the middle of the drop
  // target.
  const json::Value at = json::parse(page(R"(
    window.over = false;
    document.addEventListener("dragover", () => (window.over = true), { capture: true });
    const v = bounds();
    const t = $("[data-drop=library]").getBoundingClientRect();
    return [v[0], v[1], t.left + t.width / 2, t.top + t.height / 2];)")).value();
  auto n = [](const json::Value& v, std::size_t i) { return static_cast<int>(v.as_array()[i].as_double()); };
  // The picture is measured inside the view, so the view's offset is added, then the window's.
  // With the window at 10, 20 and the view at 60, 48, the picture's middle at 340, 100 lands on
  // 410, 168.
  const int x0 = main->area.x + n(at, 0) + n(from, 0), y0 = main->area.y + n(at, 1) + n(from, 1);
  // The target belongs to the main page, so the view's offset plays no part here.
  const int x1 = main->area.x + n(at, 2), y1 = main->area.y + n(at, 3);
  // The drag reaches the main page: it is over the target before the button goes up.
  ASSERT_TRUE(pointer_drag(s(), x0, y0, 6, 4, x1, y1, [&] { return page("return window.over;") == "true"; }))
      << "the drag never reached the main page";
  // The wait's condition cannot itself wait for an answer, so each look sends a new count request
  // and judges by the latest answer that has come in.
  EXPECT_EQ(page(fmt::format(R"(
    let count = {0};
    await until("the import", () => {{
      __LUMENARCH__.invoke("count_assets", {{}}).then((n) => (count = n));
      return count > {0};
    }});
    // The asset is stored before the answer reaches the page and its notice shows.
    const notice = await until("the import's notice", () => $("[data-notice]"));
    return [count, notice.dataset.notice];)", before)),
            fmt::format(R"([{},"done"])", before + 1));
}

struct RefusedCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string path;
  std::string notice;
};

class RefusedImageTest : public SourceBrowserScreenTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImageTest, ShowsWhyAndImportsNothing) {
  ASSERT_NO_FATAL_FAILURE(open_garden());
  // The cases share one session, so each takes its own starting count.
  const std::size_t before = s().bridge().request("count_assets", "{}", 60s).value.as_unsigned();
  // Built by hand in the form the page's drag script gives: the prefix, then an object with both
  // addresses. The outer encoding turns the whole into a string literal for the script below.
  const std::string payload = json::to_string(json::Value(
      "lumenarch-explorer:" + fmt::format(R"({{"version":1,"imageUrl":{},"pageUrl":{}}})",
                                          json::to_string(json::Value(site_->url(GetParam().path))),
                                          json::to_string(json::Value(garden())))));
  // A notice from the case before may still be on show, so the script waits for the kind and text
  // to differ from what was there at the start. This works because the three cases expect three
  // different texts.
  EXPECT_EQ(page(fmt::format(R"(
    const seen = () => $("[data-notice]") ? $("[data-notice]").dataset.notice + $("[data-notice]").textContent : "";
    const old = seen();
    drop($("[data-drop=library]"), {{ "text/plain": {0} }});
    const n = await until("the answer", () => seen() !== old && $("[data-notice]"));
    return [n.dataset.notice, n.textContent];)", payload)),
            json::to_string(json::Value(json::Array{json::Value("error"), json::Value(GetParam().notice)})));
  // The notice alone would not show that nothing was stored, so the back end is asked as well.
  EXPECT_EQ(s().bridge().request("count_assets", "{}", 60s).value.as_unsigned(), before);
}

// Each case fails at a different point: an answer of the wrong type, an error status, and a
// redirect. The function at the end names each test after its case instead of giving it a number.
INSTANTIATE_TEST_SUITE_P(
    Downloads, RefusedImageTest,
    ::testing::Values(RefusedCase{"AWebPageInsteadOfAnImage", "/login.png", "网站返回了网页，请确认已登录或刷新网页"},
                      RefusedCase{"AMissingImage", "/gone.png", "网站未允许读取图片（HTTP 404），请确认已登录或刷新网页"},
                      // The view's own network stack refuses to follow it.
                      RefusedCase{"ARedirectToADataAddress", "/to-data.png", "浏览器无法读取这张图片，请刷新网页后重试"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumenarch::testing
