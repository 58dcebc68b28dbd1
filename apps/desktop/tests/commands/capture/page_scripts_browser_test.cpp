// The page scripts inside real headless Chromium: a loopback page, the two
// document-start scripts, drags read back with intercepted drag data, and
// the overlay.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/capture/source_browser.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/runtime.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::source_browser {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::LoopbackServer;

// The page holds one image for each drag case. The first offers a 1x and a 2x source, the lazy one
// keeps its real address in data-src, "cover" lies over "under", and "blob" gets its source only
// when toBlob calls back. The page's own dragstart listener is a bubbling one on window, so the
// listener count in the tests can tell it from a capturing one.
const char* kPage = R"(<!doctype html><html><head><title>Cards</title><style>
  img { display: block; width: 100px; height: 80px; }
  .layer { position: absolute; left: 0; top: 0; width: 100px; height: 80px; }
</style></head><body style="margin:0">
<a id="same" href="/product/1"><img id="linked" src="/a.png" srcset="/a.png 1x, /a-2x.png 2x"></a>
<a id="other" href="https://other.test/x"><img id="away" src="/b.png"></a>
<img id="lazy" data-src="/lazy.png" src="/b.png">
<img id="blob">
<div style="position:relative;height:80px"><img id="under" class="layer" src="/c.png"><div id="cover" class="layer"></div></div>
<script>
  // The page's own drag handler would replace the payload.
  addEventListener("dragstart", e => e.dataTransfer && e.dataTransfer.setData("text/plain", "page"), false);
  const c = document.createElement("canvas"); c.width = 4; c.height = 4;
  c.toBlob(b => { document.getElementById("blob").src = URL.createObjectURL(b); });
</script></body></html>)";

// One browser over the DevTools pipe for the whole program, started by the
// first test that needs it: its first answer is the sign that it is up.
// Each test works in a page of its own. A busy machine can take many
// seconds to start the browser and to answer, so the limits are ample.
constexpr auto kBrowserLimit = std::chrono::seconds(120);

// Owns the browser connection and a log of the events it sends. The event callback appends to the
// log, and tests look events up by method and session, so pages sharing the browser do not see
// each other's events. The log is never trimmed, so counts only grow.
class Engine {
 public:
  Engine() {
    auto pipe = shell::DevtoolsPipe::launch(rt_, {.program = "chromium", .data_dir = data_.path(), .limit = kBrowserLimit},
                                            [this](const std::string& m, const json::Value& p, const std::string& session) {
                                              // The same mutex guards the log for a waiting test,
                                              // and the notify makes wait recount. Every new event
                                              // wakes the waiters, whatever its method or session.
                                              std::lock_guard lock(mutex_);
                                              events_.push_back({m, p, session});
                                              cv_.notify_all();
                                            });
    // A throw here leaves the static in shared() unbuilt, so the next test that asks for it tries
    // the launch again.
    if (!pipe) throw std::runtime_error(pipe.error().display());
    pipe_ = std::move(*pipe);
    call("Browser.getVersion");
  }

  static Engine& shared() {
    static Engine engine;
    return engine;
  }

  // An empty session addresses the browser itself, as the Target calls need; a page's session id
  // addresses that page. A failed call throws with the method's name in front, so the failing step
  // shows in the test output.
  json::Value call(std::string_view method, json::Object params = {}, const std::string& session = {}) {
    auto r = pipe_->call(method, std::move(params), session);
    if (!r) throw std::runtime_error(std::string(method) + ": " + r.error().display());
    return *r;
  }

  // The events of `method` from `session`.
  std::size_t count(std::string_view method, const std::string& session) {
    std::lock_guard lock(mutex_);
    return count_locked(method, session);
  }
  // n is a total since the browser started, not a number of new events. Callers take count()
  // before the action and wait for that plus one: with 3 seen, they wait for 4, and an event that
  // arrives before the wait starts still counts. Returns false when the time runs out.
  bool wait(std::string_view method, const std::string& session, std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBrowserLimit, [&] { return count_locked(method, session) >= n; });
  }
  json::Value last(std::string_view method, const std::string& session) {
    std::lock_guard lock(mutex_);
    // Searches from the back, so the newest match wins; without a match the result is a default
    // value.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->method == method && it->session == session) return it->params;
    return json::Value();
  }

 private:
  struct Event {
    std::string method;
    json::Value params;
    std::string session;
  };
  // The caller must hold mutex_. The wait predicate runs with it held, so it uses this and not
  // count(), which would lock the mutex a second time.
  std::size_t count_locked(std::string_view method, const std::string& session) const {
    return std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.method == method && e.session == session; });
  }

  // The runtime and the data directory come before pipe_ because the launch uses both; members go
  // in reverse order, so pipe_ lets go of the connection first.
  shell::Runtime rt_{2, 2};
  testing::TempDir data_;
  std::shared_ptr<shell::DevtoolsPipe> pipe_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A page of the shared browser with both scripts; closed with the object.
class Browser {
 public:
  Browser() : engine_(Engine::shared()) {
    target_ = engine_.call("Target.createTarget", {{"url", "about:blank"}}).find("targetId")->as_string();
    // With flatten, the page's messages travel over the same pipe and are told apart by the
    // session id, which is what the event log matches on.
    session_ = engine_.call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}).find("sessionId")->as_string();
    // Load events are sent only after this, and the scripts below run only in documents created
    // after they are added, so all of this must come before load().
    call("Page.enable");
    call("Emulation.setDeviceMetricsOverride", {{"width", 800}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}});
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(candidate_finder_script())}});
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(drag_out_script())}});
  }
  ~Browser() {
    // An exception leaving a destructor would end the whole test program.
    try {
      engine_.call("Target.closeTarget", {{"targetId", target_}});
    } catch (const std::exception&) {
      // The browser is gone already.
    }
  }

  json::Value call(std::string_view method, json::Object params = {}) {
    return engine_.call(method, std::move(params), session_);
  }

  // The value of a page expression.
  json::Value eval(const std::string& expression) {
    // Promises are awaited and the result comes back as plain JSON rather than a handle. An
    // undefined result has no "value" field and becomes a default value.
    json::Value r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    const json::Value* value = r.find("result")->find("value");
    return value ? *value : json::Value();
  }

  void load(const std::string& url) {
    // Counted before navigating, so that an earlier load event cannot satisfy the wait.
    std::size_t seen = count("Page.loadEventFired");
    call("Page.navigate", {{"url", url}});
    ASSERT_TRUE(wait("Page.loadEventFired", seen + 1));
  }

  std::size_t count(std::string_view method) { return engine_.count(method, session_); }
  bool wait(std::string_view method, std::size_t n) { return engine_.wait(method, session_, n); }
  json::Value last(std::string_view method) { return engine_.last(method, session_); }

  void mouse(const char* type, double x, double y, const char* button = "left") {
    call("Input.dispatchMouseEvent",
         {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"buttons", std::string(button) == "left" ? 1 : 2}, {"clickCount", 1}});
  }

  // Drags from the centre of the element with `id`; the intercepted drag
  // data's items as "type=data" lines, and the allowed operations.
  std::pair<std::vector<std::string>, long long> drag(const std::string& id) {
    // The rectangle is relative to the viewport, as mouse events are, so the element must be
    // inside the 800 by 600 view.
    json::Value box = eval("(() => { const r = document.getElementById('" + id +
                           "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    double x = box.as_array()[0].as_double(), y = box.as_array()[1].as_double();
    std::size_t seen = count("Input.dragIntercepted");
    // Interception makes the browser report the drag data as an event instead of starting a system
    // drag.
    call("Input.setInterceptDrags", {{"enabled", true}});
    mouse("mousePressed", x, y);
    // A drag starts only once the pointer has moved some way with the button down. From x = 50 the
    // moves go to 60, 70, 80, 90 and 100, and the release is at that last point.
    for (int step = 1; step <= 5; ++step) mouse("mouseMoved", x + step * 10, y + step * 10);
    bool dragged = wait("Input.dragIntercepted", seen + 1);
    mouse("mouseReleased", x + 50, y + 50);
    // The marker shows up in the failure message when a payload was expected.
    if (!dragged) return {{"<no drag>"}, 0};
    json::Value event = last("Input.dragIntercepted");
    const json::Value& data = *event.find("data");
    std::vector<std::string> items;
    for (const json::Value& item : data.find("items")->as_array())
      items.push_back(item.find("mimeType")->as_string() + "=" + item.find("data")->as_string());
    const json::Value* mask = data.find("dragOperationsMask");
    // -1 means the event had no mask, as distinct from 0 for no drag.
    return {items, mask ? static_cast<long long>(mask->as_double()) : -1};
  }

 private:
  Engine& engine_;
  std::string target_;
  std::string session_;
};

class PageScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/", HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = kPage});
    std::string png = testing::images::png(testing::images::scene(8, 8));
    for (const char* path : {"/a.png", "/a-2x.png", "/b.png", "/c.png", "/lazy.png"})
      server.route("GET", path, HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = png});
    browser = std::make_unique<Browser>();
    // The load event can come before toBlob's callback has set the blob source. An img without a
    // source also counts as complete, so the wait below checks src too.
    browser->load(server.url("/"));
    // The blob image is in place once it has a size.
    ASSERT_TRUE(browser->eval("new Promise(r => { const i = document.getElementById('blob');"
                              " i.complete && i.src ? r(true) : i.onload = () => r(true); })").as_bool());
  }

  // The tests compare this as text, so the key order and the lack of spaces matter. The image is a
  // path on the test server, while page is already a full address.
  std::string payload(const std::string& image, const std::string& page) {
    return R"({"version":1,"imageUrl":")" + server.url(image) + R"(","pageUrl":")" + page + R"("})";
  }

  LoopbackServer server;
  std::unique_ptr<Browser> browser;
};

struct DragCase {
  std::string name;
  std::string element;
  std::string image;  // the payload's image path; empty: no payload
  std::string page;   // the payload's page path
};
void PrintTo(const DragCase& c, std::ostream* os) { *os << testing::case_label(c.name); }

class Drags : public PageScripts, public ::testing::WithParamInterface<DragCase> {};

TEST_P(Drags, PutThePayloadOnTheDrag) {
  const DragCase& c = GetParam();
  auto [items, operations] = browser->drag(c.element);
  // The browser may add other types for an image or link, and these are ignored. The order is
  // kept, and a text/plain item holding the page's own "page" would break the comparison below.
  std::vector<std::string> ours;
  for (const std::string& item : items)
    if (item.starts_with("application/x-lumenarch-explorer=") || item.starts_with("text/plain=")) ours.push_back(item);
  if (c.image.empty()) {
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(), [](auto& i) { return i.find("lumenarch-explorer") != std::string::npos; }), 0)
        << ::testing::PrintToString(items);
    return;
  }
  std::string json = payload(c.image, server.url(c.page));
  EXPECT_EQ(ours, (std::vector<std::string>{"application/x-lumenarch-explorer=" + json, "text/plain=lumenarch-explorer:" + json}))
      << ::testing::PrintToString(items);
  EXPECT_EQ(operations, 1) << "copy only";
}

// The view has a scale factor of 1, yet the first case expects the 2x file. A same-site link gives
// its target as the page address; a link to another site gives the address of the page itself.
INSTANTIATE_TEST_SUITE_P(Cases, Drags,
                         ::testing::Values(DragCase{"srcset choice inside a same-site link", "linked", "/a-2x.png", "/product/1"},
                                           DragCase{"inside a link to another site", "away", "/b.png", "/"},
                                           DragCase{"lazy source first", "lazy", "/lazy.png", "/"},
                                           DragCase{"through a layer over the image", "cover", "/c.png", "/"},
                                           DragCase{"a blob image gives none", "blob", "", ""}));

TEST_F(PageScripts, ASecondaryPressChangesNothingAndTheScriptInstallsOnce) {
  json::Value box = browser->eval("(() => { const r = document.getElementById('away').getBoundingClientRect();"
                                  " return [r.left + 5, r.top + 5]; })()");
  browser->mouse("mousePressed", box.as_array()[0].as_double(), box.as_array()[1].as_double(), "right");
  EXPECT_TRUE(browser->eval("document.getElementById('away').getAttribute('draggable')").is_null());
  browser->mouse("mouseReleased", box.as_array()[0].as_double(), box.as_array()[1].as_double(), "right");

  // The script already ran when the document was created, so this second run must not add another
  // listener.
  browser->eval(std::string(drag_out_script()));
  // Asked for without returnByValue, since the listener query needs an object handle.
  json::Value window = browser->call("Runtime.evaluate", {{"expression", "window"}});
  std::string object = window.find("result")->find("objectId")->as_string();
  json::Value listeners = browser->call("DOMDebugger.getEventListeners", {{"objectId", object}});
  int dragstarts = 0;
  for (const json::Value& l : listeners.find("listeners")->as_array())
    if (l.find("type")->as_string() == "dragstart" && l.find("useCapture")->as_bool()) ++dragstarts;
  EXPECT_EQ(dragstarts, 1);
  EXPECT_EQ(json::to_string(browser->eval("typeof LumenarchCandidates.dropCandidatesFromValues")), "\"function\"");
}

TEST_F(PageScripts, TheOverlayIsOneShadeAndGoesWithFalse) {
  auto overlay = [&](bool on) {
    std::string text(dim_overlay_script());
    // The placeholder is 20 characters long, and only its first occurrence is replaced. If it were
    // absent, replace would throw.
    text.replace(text.find("__LUMENARCH_DIMMED__"), 20, on ? "true" : "false");
    browser->eval(text);
  };
  const std::string count = "document.querySelectorAll('#lumenarch-onboarding-shade').length";
  // Turning it on twice must still leave one element. It must be an open popover, and must let
  // pointer events through to the page.
  overlay(true);
  overlay(true);
  EXPECT_EQ(json::to_string(browser->eval(count)), "1");
  EXPECT_TRUE(browser->eval("document.getElementById('lumenarch-onboarding-shade').matches(':popover-open')").as_bool());
  EXPECT_EQ(browser->eval("getComputedStyle(document.getElementById('lumenarch-onboarding-shade')).pointerEvents").as_string(),
            "none");
  overlay(false);
  EXPECT_EQ(json::to_string(browser->eval(count)), "0");
}

}  // namespace
}  // namespace lumenarch::commands::source_browser
