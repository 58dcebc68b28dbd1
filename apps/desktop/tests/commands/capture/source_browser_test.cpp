/*
 * Sends the source panel's commands through the app's dispatch to recorded webviews and compares
 * answers, operations, scripts and events. An address is trimmed and normalised or refused, and
 * bounds are checked, before the panel is created, moved or sent anywhere. What happens inside the
 * panel comes back through handlers, which the tests call themselves in place of a browser engine,
 * and goes on to the main window as events. The dimmed flag lives apart from the panel and reaches
 * a page when it finishes loading.
 */
#include "commands/capture/source_browser.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::source_browser {
namespace {

using shell::WebviewOp;
using testing::ReplyRecorder;
using testing::TestApp;

// A JSON fragment pasted into the arguments, in the object form; the commands also take bounds as
// an array of four numbers.
constexpr const char* kBounds = R"({"x":10,"y":20,"width":800,"height":600})";
// Two refusals are kept apart: this one is for an address that parses but has another scheme or a
// login in it, the next for text that does not parse as an absolute address.
const std::string kAdmissionText = "\"err\":\"素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页\"";
const std::string kUnparsableText = "\"err\":\"来源网址无效，无法在应用内打开\"";

class SourceBrowser : public ::testing::Test {
 protected:
  // No panel exists at this point, so the resize stores the flag and leaves no webview operation
  // behind. Tests can therefore compare the whole list of operations.
  void SetUp() override {
    shell::WindowConfig main;
    ASSERT_TRUE(app.platform_.windows.create(main));
    app.set_app_data_dir("/data");
    // The flag is process-wide; every test starts from the program's start.
    call("resize_source_browser", std::string(R"({"dimmed":false,"bounds":)") + kBounds + "}");
  }

  shell::RecordingWebviews& views() { return app.platform_.webviews; }

  std::string call(std::string cmd, std::string args = "{}") {
    auto rec = send_call(app, std::move(cmd), *json::parse(args));
    return rec ? rec->wait().value_or("<no answer>") : "<not found>";
  }

  std::string open(std::string url = "https://a.test/") {
    // The address is pasted in without escaping, so it may not contain quotes or backslashes.
    return call("open_source_browser", R"({"url":")" + url + R"(","bounds":)" + kBounds + "}");
  }

  // Gives the callbacks the panel was created with, so a test can report loads, titles and
  // failures. `value()` throws without a panel, so the panel must be opened first.
  shell::WebviewHandlers handlers() { return views().config(kPanelLabel).value().handlers; }

  TestApp app;
};

struct AdmissionCase {
  std::string name;
  std::string input;
  std::string want;  // the normalised text, or the error text
};
// GoogleTest finds PrintTo through the namespace of the type, so a failure shows the row's name
// instead of the raw bytes of the struct.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << testing::case_label(c.name); }

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, AdmitsOnlyPlainWebAddresses) {
  auto got = check_source_url(GetParam().input);
  EXPECT_EQ(got ? got->href() : got.error().display(), GetParam().want);
}

// The same two texts as above without the JSON around them, since `check_source_url` is called
// directly here.
const std::string kOnlyWeb = "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页";
const std::string kInvalid = "来源网址无效，无法在应用内打开";

// Trimming covers the wide blank U+3000 as well as ASCII blanks. Scheme and host go to lower case
// while path, query and fragment keep their case; port 80 is dropped for http, and an empty path
// becomes "/". A user name or a password alone is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        AdmissionCase{"blanks, upper-case scheme and host", " \u3000HTTPS://Shop.EXAMPLE.com/A?q=1#Top\n",
                      "https://shop.example.com/A?q=1#Top"},
        AdmissionCase{"default port dropped", "http://a.test:80/x", "http://a.test/x"},
        AdmissionCase{"another port kept", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        AdmissionCase{"ftp", "ftp://a.test/file", kOnlyWeb},
        AdmissionCase{"file", "file:///etc/passwd", kOnlyWeb},
        AdmissionCase{"about", "about:blank", kOnlyWeb},
        AdmissionCase{"a user name", "https://user@a.test/", kOnlyWeb},
        AdmissionCase{"a password", "https://:secret@a.test/", kOnlyWeb},
        AdmissionCase{"no absolute address", "a.test/page", kInvalid},
        AdmissionCase{"nothing", "   ", kInvalid}));

struct BoundsCase {
  std::string name;
  records::SourceBrowserBounds bounds;
  bool ok;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << testing::case_label(c.name); }

class Bounds : public ::testing::TestWithParam<BoundsCase> {};

// Both ends of the range are allowed: 240 to 10000 for the width and 180 to 10000 for the height,
// while a negative position is refused.
TEST_P(Bounds, KeepsThePanelWithinItsRange) {
  Status st = check_bounds(GetParam().bounds);
  EXPECT_EQ(st.has_value(), GetParam().ok);
  if (!st) { EXPECT_EQ(st.error().display(), "素材发现面板尺寸无效"); }
}

// An ordered comparison with NaN is false, so a check that only asked whether `y < 0` would let it
// through. Infinity in the same way passes a check that has only a lower limit.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, Bounds,
                         ::testing::Values(BoundsCase{"smallest", {0, 0, 240, 180}, true},
                                           BoundsCase{"largest", {5, 5, 10000, 10000}, true},
                                           BoundsCase{"width 239.9", {0, 0, 239.9, 180}, false},
                                           BoundsCase{"height 179", {0, 0, 240, 179}, false},
                                           BoundsCase{"height above 10000", {0, 0, 240, 10000.5}, false},
                                           BoundsCase{"negative x", {-1, 0, 240, 180}, false},
                                           BoundsCase{"NaN y", {0, kNan, 240, 180}, false},
                                           BoundsCase{"infinite width", {0, 0, kInf, 180}, false}));

TEST_F(SourceBrowser, OpensThePanelInTheMainWindowWithItsScriptsAndData) {
  // The blanks and the upper case show that the webview gets the normalised address and not the
  // text as it was sent.
  EXPECT_EQ(open(" HTTPS://A.test/page#f "), "\"ok\":null");
  auto config = views().config(kPanelLabel);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->url, "https://a.test/page#f");
  EXPECT_EQ(config->data_dir, "/data/source-browser");
  EXPECT_EQ(config->init_scripts, (std::vector<std::string>{std::string(candidate_finder_script()),
                                                            std::string(drag_out_script())}));
  auto state = views().get(kPanelLabel);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->window, "main");
  EXPECT_EQ(state->position, (shell::LogicalPosition{10, 20}));
  EXPECT_EQ(state->size, (shell::LogicalSize{800, 600}));
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
  // Created visible: not shown again, and no overlay before the first load.
  EXPECT_EQ(views().operations(),
            (std::vector<std::string>{"create source-discovery main https://a.test/page#f", "set_focus source-discovery"}));
  EXPECT_TRUE(views().scripts(kPanelLabel).empty());
}

// A panel that exists keeps its page: the new address must still pass the check but is otherwise
// ignored, so hiding and reopening does not load anything.
TEST_F(SourceBrowser, OpeningAgainPlacesShowsAndFocusesWithoutLoading) {
  ASSERT_EQ(open(), "\"ok\":null");
  ASSERT_EQ(call("hide_source_browser"), "\"ok\":null");
  EXPECT_EQ(open("ftp://b.test/"), kAdmissionText);
  EXPECT_EQ(call("open_source_browser", R"({"url":"https://b.test/","bounds":[1,2,300,200]})"), "\"ok\":null");
  // Place and size are set before the panel is shown, so it does not appear at its old bounds
  // first.
  auto ops = views().operations();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
            (std::vector<std::string>{"set_position source-discovery 1 2", "set_size source-discovery 300 200",
                                      "show source-discovery", "set_focus source-discovery"}));
  EXPECT_EQ(views().url(kPanelLabel).value(), "https://a.test/");
}

// Back, forward, reload and hide have nothing to do without a panel and answer ok, while
// navigating is an error. The address is judged before the panel is looked for, so a bad one gets
// its own message here, and a resize checks its bounds even with nothing to resize.
TEST_F(SourceBrowser, CommandsBeforeThePanelExists) {
  EXPECT_EQ(call("navigate_source_browser", R"({"url":"https://a.test/"})"), "\"err\":\"素材发现面板尚未打开\"");
  EXPECT_EQ(call("navigate_source_browser", R"({"url":"mailto:a@b.test"})"), kAdmissionText);
  EXPECT_EQ(call("navigate_source_browser", R"({"url":"nope"})"), kUnparsableText);
  for (const char* cmd : {"source_browser_back", "source_browser_forward", "reload_source_browser", "hide_source_browser"})
    EXPECT_EQ(call(cmd), "\"ok\":null") << cmd;
  EXPECT_EQ(call("resize_source_browser", R"({"bounds":{"x":0,"y":0,"width":100,"height":100}})"),
            "\"err\":\"素材发现面板尺寸无效\"");
  EXPECT_TRUE(views().operations().empty());
}

TEST_F(SourceBrowser, NoMainWindowNoPanel) {
  // The panel is placed inside the main window, so without that window opening fails and no
  // webview is created.
  ASSERT_TRUE(app.platform_.windows.destroy("main"));
  EXPECT_EQ(open(), "\"err\":\"找不到 Lumenarch 主窗口\"");
  EXPECT_FALSE(views().exists(kPanelLabel));
}

// Bounds are checked before the flag is stored. The flag is kept even with no panel, so that one
// opened later takes it up.
TEST_F(SourceBrowser, DimmedFlagStoredWithoutPanelAppliesAtTheFirstFinishedLoad) {
  // A refused size leaves the flag alone.
  EXPECT_EQ(call("resize_source_browser", R"({"dimmed":true,"bounds":[0,0,10,10]})"), "\"err\":\"素材发现面板尺寸无效\"");
  EXPECT_FALSE(dimmed());
  ASSERT_EQ(call("resize_source_browser", std::string(R"({"dimmed":true,"bounds":)") + kBounds + "}"), "\"ok\":null");
  EXPECT_TRUE(dimmed());
  ASSERT_EQ(open(), "\"ok\":null");
  EXPECT_TRUE(views().scripts(kPanelLabel).empty());

  // The start of a load puts no overlay in: a load replaces the document, and anything added to
  // the old one would be lost with it.
  handlers().page_load("https://a.test/", shell::PageLoad::Started);
  EXPECT_TRUE(views().scripts(kPanelLabel).empty());
  // The event carries the address normalised: the upper-case host and the default port 443 are
  // gone.
  handlers().page_load("https://A.test:443/", shell::PageLoad::Finished);
  auto scripts = views().scripts(kPanelLabel);
  ASSERT_EQ(scripts.size(), 1u);
  // The script is a template whose placeholder gives way to the flag, so the final call must end
  // in true and no placeholder may be left.
  EXPECT_NE(scripts[0].find("})(true);"), std::string::npos);
  EXPECT_EQ(scripts[0].find("__LUMENARCH_DIMMED__"), std::string::npos);
  EXPECT_EQ(app.events_snapshot(),
            (std::vector<std::string>{
                R"(source-browser://status {"url":"https://a.test/","loading":true} @main)",
                R"(source-browser://status {"url":"https://a.test/","loading":false} @main)",
            }));

  // Given false, the overlay goes at once; without dimmed only the place changes.
  ASSERT_EQ(call("resize_source_browser", std::string(R"({"dimmed":false,"bounds":)") + kBounds + "}"), "\"ok\":null");
  ASSERT_EQ(call("resize_source_browser", std::string(R"({"bounds":)") + kBounds + "}"), "\"ok\":null");
  scripts = views().scripts(kPanelLabel);
  // One script came from the finished load and one from the resize with false; the resize without
  // `dimmed` added none.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[1].find("})(false);"), std::string::npos);
  auto state = views().get(kPanelLabel);
  EXPECT_TRUE(state->visible);
}

TEST_F(SourceBrowser, VisibleShowsAndHides) {
  ASSERT_EQ(open(), "\"ok\":null");
  ASSERT_EQ(call("resize_source_browser", std::string(R"({"visible":false,"bounds":)") + kBounds + "}"), "\"ok\":null");
  // Hiding keeps the panel itself, so it is still found here and can be shown again.
  EXPECT_FALSE(views().get(kPanelLabel)->visible);
  ASSERT_EQ(call("resize_source_browser", std::string(R"({"visible":true,"bounds":)") + kBounds + "}"), "\"ok\":null");
  EXPECT_TRUE(views().get(kPanelLabel)->visible);
}

TEST_F(SourceBrowser, NavigationBackForwardAndReloadReachThePanel) {
  ASSERT_EQ(open(), "\"ok\":null");
  EXPECT_EQ(call("navigate_source_browser", R"({"url":" HTTP://B.test/x#y"})"), "\"ok\":null");
  EXPECT_EQ(call("source_browser_back"), "\"ok\":null");
  EXPECT_EQ(call("source_browser_forward"), "\"ok\":null");
  EXPECT_EQ(call("reload_source_browser"), "\"ok\":null");
  auto ops = views().operations();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
            (std::vector<std::string>{"navigate source-discovery http://b.test/x#y", "evaluate source-discovery",
                                      "evaluate source-discovery", "reload source-discovery"}));
  // Back and forward are sent as scripts that use the page's own history, which is why the
  // recorder lists them as evaluations.
  EXPECT_EQ(views().scripts(kPanelLabel), (std::vector<std::string>{"history.back()", "history.forward()"}));
}

struct FailureCase {
  std::string name;
  bool panel_first;  // the panel exists before the command
  WebviewOp op;
  std::string cmd;
  std::string args;
  std::string message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::case_label(c.name); }

// SourceBrowser is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ShellFailures : public SourceBrowser, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ShellFailures, AppendTheShellsText) {
  const FailureCase& c = GetParam();
  if (c.panel_first) { ASSERT_EQ(open(), "\"ok\":null"); }
  // The refusal is set only after the panel is open, since opening uses some of the same
  // operations and would fail first.
  views().refuse(c.op, "the shell said no");
  EXPECT_EQ(call(c.cmd, c.args), "\"err\":\"" + c.message + ": the shell said no\"");
}

const std::string kOpenArgs = std::string(R"({"url":"https://a.test/","bounds":)") + kBounds + "}";
// Left without its closing brace so that a row can add fields; a row that uses it has to close it.
const std::string kResize = std::string(R"({"bounds":)") + kBounds;

// The message names the step and not just the operation: a refused evaluation reads differently
// for the overlay, for back and for forward. Focusing appears twice on opening, once for a panel
// just created and once for one already there.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShellFailures,
    ::testing::Values(
        FailureCase{"creating", false, WebviewOp::Create, "open_source_browser", kOpenArgs, "创建素材发现面板失败"},
        FailureCase{"focusing a new panel", false, WebviewOp::Focus, "open_source_browser", kOpenArgs, "聚焦素材发现面板失败"},
        FailureCase{"showing the existing panel", true, WebviewOp::Show, "open_source_browser", kOpenArgs, "显示素材发现面板失败"},
        FailureCase{"focusing the existing panel", true, WebviewOp::Focus, "open_source_browser", kOpenArgs, "聚焦素材发现面板失败"},
        FailureCase{"placing on open", true, WebviewOp::Move, "open_source_browser", kOpenArgs, "定位素材发现面板失败"},
        FailureCase{"sizing on open", true, WebviewOp::Resize, "open_source_browser", kOpenArgs, "调整素材发现面板失败"},
        FailureCase{"placing on resize", true, WebviewOp::Move, "resize_source_browser", kResize + "}", "定位素材发现面板失败"},
        FailureCase{"sizing on resize", true, WebviewOp::Resize, "resize_source_browser", kResize + "}", "调整素材发现面板失败"},
        FailureCase{"the dim overlay", true, WebviewOp::Evaluate, "resize_source_browser", kResize + R"(,"dimmed":true})",
                    "更新探索引导遮罩失败"},
        FailureCase{"showing on resize", true, WebviewOp::Show, "resize_source_browser", kResize + R"(,"visible":true})",
                    "更新探索面板显示失败"},
        FailureCase{"hiding on resize", true, WebviewOp::Hide, "resize_source_browser", kResize + R"(,"visible":false})",
                    "更新探索面板显示失败"},
        FailureCase{"navigating", true, WebviewOp::Navigate, "navigate_source_browser", R"({"url":"https://b.test/"})",
                    "打开网址失败"},
        FailureCase{"going back", true, WebviewOp::Evaluate, "source_browser_back", "{}", "返回上一页失败"},
        FailureCase{"going forward", true, WebviewOp::Evaluate, "source_browser_forward", "{}", "前往下一页失败"},
        FailureCase{"reloading", true, WebviewOp::Reload, "reload_source_browser", "{}", "刷新网页失败"},
        FailureCase{"stopping", true, WebviewOp::Stop, "stop_source_browser", "{}", "停止加载失败"},
        FailureCase{"hiding", true, WebviewOp::Hide, "hide_source_browser", "{}", "关闭素材发现面板失败"}));

// A panel that could not be focused is complete all the same, so it stays, and the next open takes
// the path for an existing panel. A failed creation must leave no label behind, or that next open
// would try to place a panel that is not there.
TEST_F(SourceBrowser, AFailedCreationLeavesNothingAndAFailedFocusKeepsThePanel) {
  views().refuse(WebviewOp::Create, "no");
  ASSERT_NE(open(), "\"ok\":null");
  EXPECT_FALSE(views().exists(kPanelLabel));
  views().allow_all();
  views().refuse(WebviewOp::Focus, "no");
  ASSERT_NE(open(), "\"ok\":null");
  EXPECT_TRUE(views().exists(kPanelLabel));
  views().allow_all();
  EXPECT_EQ(open(), "\"ok\":null");
  EXPECT_EQ(views().operations().back(), "set_focus source-discovery");
}

// A resize places, then sizes, then shows or hides, and stops at the first failure. The recorder
// lists refused calls too, so the failed set_position is the last entry, and the panel is still
// visible because the hide was not reached.
TEST_F(SourceBrowser, APlacingFailureSkipsTheSteps) {
  ASSERT_EQ(open(), "\"ok\":null");
  views().refuse(WebviewOp::Move, "no");
  ASSERT_NE(call("resize_source_browser", kResize + R"(,"visible":false})"), "\"ok\":null");
  EXPECT_EQ(views().operations().back(), "set_position source-discovery 10 20");
  EXPECT_TRUE(views().get(kPanelLabel)->visible);
}

TEST_F(SourceBrowser, HandlersReportToTheMainWindowOnly) {
  ASSERT_EQ(open(), "\"ok\":null");
  auto h = handlers();
  // The result tells the engine whether it may go to the address. An admitted one is reported as
  // loading; the refused ones, among them the app's own scheme and an address with a login,
  // produce no event.
  EXPECT_TRUE(h.navigation("HTTPS://B.test/a#x"));
  EXPECT_FALSE(h.navigation("mailto:a@b.test"));
  EXPECT_FALSE(h.navigation("lumenarch://auth/callback"));
  EXPECT_FALSE(h.navigation("https://u:p@b.test/"));
  // These requests return nothing to the engine: a web address is passed to the main window as an
  // event, and the other two are dropped.
  h.new_window("https://C.test/new");
  h.new_window("javascript:alert(1)");
  h.new_window("mailto:a@b.test");
  // The title is the page's own text, so its quotes have to be escaped in the event's JSON.
  h.title_changed("A \"page\"");
  EXPECT_EQ(app.events_snapshot(), (std::vector<std::string>{
                                        R"(source-browser://status {"url":"https://b.test/a#x","loading":true} @main)",
                                        R"(source-browser://new-window "https://c.test/new" @main)",
                                        R"(source-browser://title "A \"page\"" @main)",
                                    }));
}

// A stopped load ends at once in what the screen is told, whether or not the
// engine reports its end; without a panel there is nothing to stop.
TEST_F(SourceBrowser, StoppingEndsTheLoadAsTheScreenSeesIt) {
  EXPECT_EQ(call("stop_source_browser"), "\"ok\":null");
  EXPECT_TRUE(app.events_snapshot().empty());
  ASSERT_EQ(open(), "\"ok\":null");
  const auto before = app.events_snapshot().size();
  EXPECT_EQ(call("stop_source_browser"), "\"ok\":null");
  // The address in the event is read from the webview after the stop, hence the `url` query as the
  // last operation.
  EXPECT_EQ(views().operations().back(), "url source-discovery");
  const auto events = app.events_snapshot();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(), R"(source-browser://status {"url":"https://a.test/","loading":false} @main)");
}

// What the panel shows in place of a page it could not load: the address
// and the reason as text (never markup of theirs), a retry to the same
// address; nothing for addresses the panel never shows.
TEST_F(SourceBrowser, AFailedLoadGetsAnErrorPageOfItsOwn) {
  ASSERT_EQ(open(), "\"ok\":null");
  auto h = handlers();
  ASSERT_TRUE(h.load_failed);
  // The query holds a tag, quotes and the end of a script. Normalising the address encodes them,
  // `<` as %3C, `>` as %3E and the quote as %22, so none of them can act as markup in the page
  // built around the address.
  auto page = h.load_failed("HTTP://127.0.0.1:9/a?<b>\"x\"</script>", "ConnectionRefused");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>无法打开网页</title>"), std::string::npos);
  EXPECT_NE(page->find("服务器拒绝了连接（这个地址和端口上没有网站在运行）（ConnectionRefused）"), std::string::npos);
  EXPECT_EQ(page->find("<b>"), std::string::npos);
  EXPECT_NE(page->find("http://127.0.0.1:9/a?%3Cb%3E%22x%22%3C/script%3E"), std::string::npos) << *page;
  EXPECT_EQ(page->find("</script>\""), std::string::npos);
  EXPECT_NE(page->find("lumenarch-retry"), std::string::npos);

  // A known reason is recognised inside a longer text as well and gets a sentence with the
  // original in brackets. An unknown one is shown as it came, and an empty one gets a general
  // text.
  struct Reason {
    std::string given, shown;
  } reasons[] = {
      {"Could not connect to 127.0.0.1: Connection refused", "服务器拒绝了连接（这个地址和端口上没有网站在运行）（Could not connect to 127.0.0.1: Connection refused）"},
      {"NameNotResolved", "找不到这个网址的服务器（NameNotResolved）"},
      {"Something new", "Something new"},
      {"", "网页无法加载"},
  };
  for (const auto& r : reasons) {
    auto shown = h.load_failed("https://a.test/", r.given);
    ASSERT_TRUE(shown) << r.given;
    // The end of the paragraph is part of the match, so nothing may follow the expected text; for
    // "Something new" this shows that no brackets were added.
    EXPECT_NE(shown->find("id=lumenarch-load-reason>" + r.shown + "</p>"), std::string::npos) << r.given;
  }
  for (const char* other : {"mailto:a@b.test", "file:///etc/passwd", "https://u:p@b.test/"})
    EXPECT_FALSE(h.load_failed(other, "Failed")) << other;
}

}  // namespace
}  // namespace lumenarch::commands::source_browser
