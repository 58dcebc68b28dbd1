// The browser extension end to end: the machine's chromium, headless, with
// our extension loaded, on a page of a loopback server; what it saves is
// read from the running program's library through the socket bridge, and the
// program's extension page shows the extension connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/runtime.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// The resources the build keeps beside the program.
fs::path resources() { return fs::path(LUMENARCH_DESKTOP_BIN).parent_path() / "resources"; }

class ExtensionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = std::make_unique<DesktopSession>();
    if (!session_->ready()) return;
    const std::regex listening(R"(collect ws server listening on (ws://127\.0\.0\.1:\d+/ws))");
    std::smatch m;
    std::string out;
    if (!eventually([&] { out = session_->program().output(); return std::regex_search(out, m, listening); })) return;
    collector_url_ = m[1];

    // The extension as the program ships it, told the port this program took.
    work_ = std::make_unique<TempDir>();
    extension_ = work_->path() / "extension";
    fs::copy(resources() / "extension", extension_, fs::copy_options::recursive);
    write_file(extension_ / "endpoint.js", fmt::format("export const COLLECTOR_URL = \"{}\";\n", collector_url_));

    site_ = std::make_unique<LoopbackServer>();
    picture_ = fx::png(fx::photo(320, 200, 7));
    inline_ = fx::png(fx::photo(48, 40, 8));
    site_->route("GET", "/pictures/harbour.png", {.headers = {{"Content-Type", "image/png"}}, .body = picture_});
    site_->route("GET", "/", {.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                              .body = fmt::format("<!doctype html><meta charset=utf-8><title>港口</title>"
                                                  "<img id=pic src=/pictures/harbour.png alt=港口>"
                                                  "<img id=inline src=\"data:image/png;base64,{}\" alt=小图>",
                                                  base::base64::encode(inline_))});

    // The browser, started through a launcher that lets the pipe load an
    // unpacked extension (the command-line switch is gone from current builds).
    launcher_ = work_->path() / "chromium";
    write_file(launcher_, "#!/bin/sh\nexec chromium --enable-unsafe-extension-debugging \"$@\"\n");
    fs::permissions(launcher_, fs::perms::owner_all);
    runtime_ = std::make_unique<shell::Runtime>(2, 1);
    shell::BrowserLaunch launch{.program = launcher_.string(), .data_dir = work_->path() / "profile", .limit = 180s};
    auto pipe = shell::DevtoolsPipe::launch(*runtime_, launch, [](const std::string& method, const json::Value& params, const std::string&) {
      if (method != "Input.dragIntercepted") return;
      std::lock_guard lock(drag_mutex_);
      if (const auto* d = params.find("data")) drag_ = *d;
    });
    if (!pipe) {
      why_ = pipe.error().display();
      return;
    }
    browser_ = *pipe;
    auto loaded = browser_->call("Extensions.loadUnpacked", {{"path", json::Value(extension_.string())}});
    if (!loaded) {
      why_ = "loading the extension: " + loaded.error().display();
      return;
    }
    extension_id_ = loaded->find("id")->as_string();
  }
  static void TearDownTestSuite() {
    browser_.reset();
    runtime_.reset();
    site_.reset();
    session_.reset();
    work_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(session_->ready()) << session_->why();
    ASSERT_FALSE(collector_url_.empty()) << "the collector never listened:\n" << session_->program().output();
    ASSERT_FALSE(extension_id_.empty()) << why_;
  }
  void TearDown() override {
    if (HasFailure()) keep_failure(*session_);
  }

  // A new tab at `url`, its session for evaluating scripts.
  static std::string open_tab(const std::string& url) {
    auto target = browser_->call("Target.createTarget", {{"url", json::Value(url)}});
    EXPECT_TRUE(target) << (target ? "" : target.error().display());
    if (!target) return {};
    auto attached = browser_->call("Target.attachToTarget", {{"targetId", *target->find("targetId")}, {"flatten", json::Value(true)}});
    EXPECT_TRUE(attached) << (attached ? "" : attached.error().display());
    if (!attached) return {};
    // The tab starts on a blank document; scripts wait for the real one.
    const std::string session = attached->find("sessionId")->as_string();
    const std::string want = json::to_string(json::Value(url));
    const bool there = eventually([&] { return run(session, "return document.readyState === 'complete' && location.href;") == want; });
    EXPECT_TRUE(there) << "the tab never showed " << url;
    return there ? session : std::string();
  }
  // The service worker of the extension `id` (ours by default), attached.
  static std::string worker(std::string id = {}) {
    if (id.empty()) id = extension_id_;
    std::string session;
    eventually([&] {
      auto targets = browser_->call("Target.getTargets");
      if (!targets) return false;
      for (const auto& t : targets->find("targetInfos")->as_array()) {
        if (t.find("type")->as_string() == "service_worker" && t.find("url")->as_string().find(id) != std::string::npos) {
          auto a = browser_->call("Target.attachToTarget", {{"targetId", *t.find("targetId")}, {"flatten", json::Value(true)}});
          if (a) session = a->find("sessionId")->as_string();
          return a.has_value();
        }
      }
      return false;
    });
    return session;
  }
  // The value of an async function body run in a tab or worker, as JSON, or "err:<text>".
  static std::string run(const std::string& session, std::string_view body) {
    const std::string expr = fmt::format("(async () => {{ {}\n{} }})()", page_prelude(), body);
    auto r = browser_->call("Runtime.evaluate",
                            {{"expression", json::Value(expr)}, {"awaitPromise", json::Value(true)}, {"returnByValue", json::Value(true)}},
                            session);
    if (!r) return "err:" + r.error().display();
    if (const auto* ex = r->find("exceptionDetails")) {
      const auto* e = ex->find("exception");
      const auto* d = e ? e->find("description") : nullptr;
      return "err:" + (d ? d->as_string() : json::to_string(*ex));
    }
    const auto* v = r->find("result")->find("value");
    return v ? json::to_string(*v) : "undefined";
  }
  // The loopback page has replaced the tab's first blank document and shows both images.
  static bool page_shown(const std::string& session) {
    return eventually([&] {
      return run(session, R"(return ["pic", "inline"].every((id) => document.getElementById(id)?.naturalWidth > 0);)") == "true";
    });
  }
  static json::Value call(std::string_view cmd, std::string_view args = "{}") { return bridge_call(*session_, cmd, args); }
  static const json::Value* asset_with(const json::Value& assets, std::uint64_t width) {
    for (const auto& a : assets.as_array())
      if (a.find("width")->is_number() && a.find("width")->as_unsigned() == width) return &a;
    return nullptr;
  }

  static std::unique_ptr<DesktopSession> session_;
  static std::unique_ptr<TempDir> work_;
  static std::unique_ptr<LoopbackServer> site_;
  static std::unique_ptr<shell::Runtime> runtime_;
  static std::shared_ptr<shell::DevtoolsPipe> browser_;
  static fs::path extension_, launcher_;
  static std::string collector_url_, extension_id_, why_, picture_, inline_;
  // The data of the browser's last drag, which it hands over instead of starting it.
  static std::mutex drag_mutex_;
  static std::optional<json::Value> drag_;
};

std::unique_ptr<DesktopSession> ExtensionTest::session_;
std::unique_ptr<TempDir> ExtensionTest::work_;
std::unique_ptr<LoopbackServer> ExtensionTest::site_;
std::unique_ptr<shell::Runtime> ExtensionTest::runtime_;
std::shared_ptr<shell::DevtoolsPipe> ExtensionTest::browser_;
fs::path ExtensionTest::extension_, ExtensionTest::launcher_;
std::mutex ExtensionTest::drag_mutex_;
std::optional<json::Value> ExtensionTest::drag_;
std::string ExtensionTest::collector_url_, ExtensionTest::extension_id_, ExtensionTest::why_, ExtensionTest::picture_,
    ExtensionTest::inline_;

// Dragging the page's image onto the drop target saves it with the page as
// its source: the loopback image travels as bytes the browser read. The drag
// is the browser's own (trusted events), as a user's would be.
TEST_F(ExtensionTest, AnImageDroppedOnTheDropTargetIsSavedWithItsPage) {
  const std::string tab = open_tab(site_->url("/"));
  ASSERT_FALSE(tab.empty());
  ASSERT_TRUE(page_shown(tab));
  ASSERT_TRUE(browser_->call("Input.setInterceptDrags", {{"enabled", json::Value(true)}}, tab));
  auto centre = json::parse(run(tab, R"(const r = document.getElementById("pic").getBoundingClientRect();
                                       return [r.x + r.width / 2, r.y + r.height / 2];)"));
  ASSERT_TRUE(centre) << centre.error().display();
  const double x = centre->as_array()[0].as_double(), y = centre->as_array()[1].as_double();
  auto mouse = [&](const char* type, double at_x, double at_y) {
    return browser_->call("Input.dispatchMouseEvent", {{"type", json::Value(type)}, {"x", json::Value(at_x)}, {"y", json::Value(at_y)},
                                                       {"button", json::Value("left")}, {"buttons", json::Value(1u)},
                                                       {"clickCount", json::Value(1u)}}, tab).has_value();
  };
  // The content script comes after the page: drag until its target shows.
  json::Value target, data;
  const bool dragging = eventually([&] {
    {
      std::lock_guard lock(drag_mutex_);
      drag_.reset();
    }
    if (!mouse("mousePressed", x, y)) return false;
    for (int i = 1; i <= 5; ++i) mouse("mouseMoved", x + 10 * i, y + 10 * i);
    const bool intercepted = eventually([&] {
      std::lock_guard lock(drag_mutex_);
      if (drag_) data = *drag_;
      return drag_.has_value();
    }, 20s);
    auto box = json::parse(run(tab, R"(const b = document.getElementById("lumenarch-drop-target");
      if (!b || b.style.display === "none") return null;
      const r = b.getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];)"));
    if (intercepted && box && box->is_array()) {
      target = *box;
      return true;
    }
    if (intercepted) browser_->call("Input.dispatchDragEvent", {{"type", json::Value("dragCancel")}, {"x", json::Value(x)}, {"y", json::Value(y)}, {"data", data}}, tab);
    mouse("mouseReleased", x, y);
    return false;
  }, 90s);
  ASSERT_TRUE(dragging) << "the drop target never showed for a drag of the image";
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    auto sent = browser_->call("Input.dispatchDragEvent", {{"type", json::Value(type)}, {"x", target.as_array()[0]},
                                                           {"y", target.as_array()[1]}, {"data", data}}, tab);
    ASSERT_TRUE(sent) << type << ": " << sent.error().display();
  }
  const std::string said = run(tab, R"(
    const box = document.getElementById("lumenarch-drop-target");
    await until("the reply", () => box.dataset.state === "done" || box.dataset.state === "error");
    return box.textContent;)");
  ASSERT_TRUE(said.starts_with("\"已保存：")) << said;
  // A drop the page makes up itself is not the user's: the target ignores it
  // (a handled drop would be "busy" at once).
  EXPECT_EQ(run(tab, R"(
    const box = document.getElementById("lumenarch-drop-target");
    const dt = new DataTransfer();
    dt.setData("text/uri-list", document.getElementById("inline").src);
    box.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
    return box.dataset.state;)"),
            "\"done\"");

  const json::Value assets = call("list_assets");
  ASSERT_EQ(assets.as_array().size(), 1u) << json::to_string(assets);
  const json::Value& a = assets.as_array()[0];
  EXPECT_EQ(a.find("source")->as_string(), "extension");
  EXPECT_EQ(a.find("source_url")->as_string(), site_->url("/"));
  EXPECT_EQ(a.find("width")->as_unsigned(), 320u);
  EXPECT_EQ(a.find("height")->as_unsigned(), 200u);
  EXPECT_EQ(said, fmt::format("\"已保存：{}\"", a.find("name")->as_string()));
}

// The toolbar's picker lists the page's images (the data: one too) and
// saves the chosen ones as one batch.
TEST_F(ExtensionTest, ThePickerSavesThePagesImagesAsABatch) {
  const std::string page = open_tab(site_->url("/"));
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(page_shown(page));
  const std::string sw = worker();
  ASSERT_FALSE(sw.empty());
  const std::string tab_id = run(sw, fmt::format("const tabs = await chrome.tabs.query({{ url: {} }}); return tabs.at(-1).id;",
                                                 json::to_string(json::Value(site_->url("/")))));
  ASSERT_FALSE(tab_id.starts_with("err:")) << tab_id;

  const std::string picker = open_tab(fmt::format("chrome-extension://{}/picker.html?tab={}", extension_id_, tab_id));
  ASSERT_FALSE(picker.empty());
  const std::string listed = run(picker, R"(
    await until("the images", () => document.querySelectorAll("#grid li[data-index]").length >= 2);
    await until("the status", () => document.getElementById("status").dataset.state !== "unknown");
    return [document.getElementById("status").dataset.state, document.getElementById("save").textContent,
            ...[...document.querySelectorAll("#grid li[data-index] .size")].map((s) => s.textContent)];)");
  EXPECT_EQ(listed, R"(["on","保存所选（2）","320×200","48×40"])");

  const std::string saved = run(picker, R"(
    document.getElementById("save").click();
    await until("the reply", () => document.getElementById("message").dataset.tone);
    return [document.getElementById("message").textContent,
            ...[...document.querySelectorAll("#grid li[data-index]")].map((li) => li.dataset.result)];)");
  EXPECT_EQ(saved, R"(["已保存 2 张图片","ok","ok"])");

  const json::Value assets = call("list_assets");
  const json::Value* big = asset_with(assets, 320);
  const json::Value* small = asset_with(assets, 48);
  ASSERT_TRUE(big && small) << json::to_string(assets);
  EXPECT_EQ(small->find("source_url")->as_string(), site_->url("/"));
  EXPECT_EQ(small->find("source")->as_string(), "extension");
}

// Ten chosen images, one of which never comes: each shows its own state, the
// nine others are saved, the one fails with its reason within the time the
// extension allows an image, and an image with a srcset is saved by its
// widest entry, not by the small one the page shows.
TEST_F(ExtensionTest, ThePickerSavesEachImageInTurnPastOneThatNeverComes) {
  std::string tags;
  for (int i = 0; i < 8; ++i) {
    const std::string path = fmt::format("/many/{}.png", i);
    site_->route("GET", path, {.headers = {{"Content-Type", "image/png"}}, .body = fx::png(fx::photo(101 + i, 77, 30 + i))});
    tags += fmt::format("<img id=p{} src={} alt=图{}>", i, path, i);
  }
  // The wide entry looks like none of the photos, so no near-duplicate stands in for it.
  site_->route("GET", "/many/small.png", {.headers = {{"Content-Type", "image/png"}}, .body = fx::png(fx::photo(200, 100, 41))});
  site_->route("GET", "/many/wide.png", {.headers = {{"Content-Type", "image/png"}}, .body = fx::png(fx::scene(1600, 800, 0.37f))});
  site_->route("GET", "/many/never.png", {.headers = {{"Content-Type", "image/png"}}, .body = picture_, .delay = 30min});
  // The image that never comes is added after the page has loaded (or the
  // page would never finish loading), third in the page.
  site_->route("GET", "/many", {.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                .body = "<!doctype html><meta charset=utf-8><title>许多图片</title>" + tags +
                                        "<img id=wide src=/many/small.png srcset=\"/many/small.png 200w, /many/wide.png 1600w\" "
                                        "sizes=50px alt=宽图>"
                                        "<script>addEventListener('load', () => { const i = new Image(); i.id = 'never';"
                                        " i.alt = '不来'; i.src = '/many/never.png';"
                                        " document.body.insertBefore(i, document.getElementById('p2')); });</script>"});
  const std::string page = open_tab(site_->url("/many"));
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(run(page, R"(await until("the late image", () => document.getElementById("never"));
                          await until("the shown variant", () => document.getElementById("wide").complete);
                          return document.getElementById("wide").currentSrc.endsWith("/many/small.png");)"),
            "true");
  const std::string sw = worker();
  ASSERT_FALSE(sw.empty());
  const std::string tab_id = run(sw, fmt::format("const tabs = await chrome.tabs.query({{ url: {} }}); return tabs.at(-1).id;",
                                                 json::to_string(json::Value(site_->url("/many")))));
  ASSERT_FALSE(tab_id.starts_with("err:")) << tab_id;
  const std::string picker = open_tab(fmt::format("chrome-extension://{}/picker.html?tab={}", extension_id_, tab_id));
  ASSERT_FALSE(picker.empty());
  EXPECT_EQ(run(picker, R"(await until("the images", () => document.querySelectorAll("#grid li[data-index]").length === 10);
                            return document.getElementById("save").textContent;)"),
            "\"保存所选（10）\"");

  // Each image's state as it goes: the one being saved while the late one waits.
  const auto started = std::chrono::steady_clock::now();
  const std::string during = run(picker, R"(
    document.getElementById("save").click();
    const late = () => [...document.querySelectorAll("#grid li[data-index]")].find((li) => li.title.includes("never.png") || li.querySelector("img").src.endsWith("/never.png"));
    await until("the late image saving", () => late()?.dataset.result === "saving", 60000);
    const states = [...document.querySelectorAll("#grid li[data-index]")].map((li) => li.dataset.result);
    return [states.filter((s) => s === "ok").length, states.filter((s) => s === "waiting").length, late().querySelector(".state").textContent];)");
  EXPECT_EQ(during, R"([2,7,"正在保存…"])");

  const std::string after = run(picker, R"(
    await until("the end", () => document.getElementById("message").dataset.tone, 150000);
    const items = [...document.querySelectorAll("#grid li[data-index]")];
    const bad = items.filter((li) => li.dataset.result === "bad");
    return [document.getElementById("message").textContent, items.filter((li) => li.dataset.result === "ok").length,
            bad.map((li) => li.querySelector("img").src.split("/").pop() + " " + li.querySelector(".state").textContent)];)");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(after, R"(["已保存 9 / 10 张；未保存的原因：读取图片失败：30 秒内没有读到图片",9,["never.png 未保存：读取图片失败：30 秒内没有读到图片"]])");
  // Within the one image's allowance, not the batch's ten minutes.
  EXPECT_LT(took, 120s);

  const json::Value assets = call("list_assets");
  for (std::uint64_t w = 101; w < 109; ++w) EXPECT_TRUE(asset_with(assets, w)) << w;
  const json::Value* wide = asset_with(assets, 1600);
  ASSERT_TRUE(wide) << json::to_string(assets);
  EXPECT_EQ(wide->find("source_url")->as_string(), site_->url("/many"));
  EXPECT_FALSE(asset_with(assets, 200)) << "the small variant the page showed was saved";
}

// A program that starts after the browser is found: the extension's worker,
// asleep or not, tries again on its own and connects within a minute.
TEST_F(ExtensionTest, AProgramStartedAfterTheBrowserIsConnectedToOnItsOwn) {
  // A port nothing listens on yet, for a second copy of the extension.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const fs::path copy = work_->path() / "extension-later";
  fs::copy(extension_, copy, fs::copy_options::recursive);
  write_file(copy / "endpoint.js", fmt::format("export const COLLECTOR_URL = \"ws://127.0.0.1:{}/ws\";\n", port));
  auto loaded = browser_->call("Extensions.loadUnpacked", {{"path", json::Value(copy.string())}});
  ASSERT_TRUE(loaded) << loaded.error().display();
  // It has tried and found nobody before the program starts.
  const std::string sw = worker(loaded->find("id")->as_string());
  ASSERT_FALSE(sw.empty());
  // (The worker's first context may lack the extension's API.)
  ASSERT_TRUE(eventually([&] {
    return run(sw, R"(return typeof chrome !== "undefined" && !!chrome.action && (await chrome.action.getTitle({})).includes("未连接");)") == "true";
  }, 90s)) << "the extension never reported the program missing";

  LibraryApp later({"LUMENARCH_TEST=1", fmt::format("LUMENARCH_TEST_COLLECT_PORT={}", port)});
  ASSERT_TRUE(later.started()) << later.output();
  EXPECT_TRUE(later.wait_events("collect://extension-connected", 1, 180s)) << later.output();
  EXPECT_EQ(later.call("extension_status").json, "true");
}

// The program's own page: connected, and the folder the program ships.
TEST_F(ExtensionTest, TheExtensionPageShowsTheExtensionConnected) {
  ASSERT_TRUE(eventually([] { return call("extension_status").is_bool() && call("extension_status").as_bool(); }, 90s))
      << "the extension never reached the collector";
  Answer shown = session_->evaluate("main", page_prelude() + R"(
    location.hash = "#/settings/extension";
    await until("the status", () => document.querySelector(".ext-status[data-state=connected]"));
    await until("the folder", () => document.querySelector(".ext-path")?.value);
    await until("the guide", () => [...document.querySelectorAll("img.ext-guide")].every((i) => i.complete && i.naturalWidth > 0));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [document.querySelector(".settings-item.active").textContent, document.querySelector(".ext-state").textContent,
            document.querySelector(".ext-path").value, document.querySelectorAll("img.ext-guide").length];)",
                                  120s);
  ASSERT_TRUE(shown.ok) << shown.error;
  const std::string folder = (resources() / "extension").string();
  EXPECT_EQ(shown.json, fmt::format(R"(["浏览器扩展","已连接",{},4])", json::to_string(json::Value(folder))));
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "manifest.json"));
  auto main = session_->window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(session_->screenshot(main->id, artefact("extension-page.png")));
}

}  // namespace
}  // namespace lumenarch::testing
