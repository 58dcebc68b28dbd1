// The desktop form end to end: the real program on its own Xvfb, its
// windows read with X11 from outside, its pages driven through the test
// run's evaluation call.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "commands/capture/screenshot.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/bridge_wire.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

// Where a failing test leaves its window's picture.
fs::path artefact(const std::string& name) {
  // Creating a folder that already exists is no error, so this can run before each picture.
  fs::path dir = fs::path(LUMENARCH_BUILD_DIR) / "browser-artefacts";
  fs::create_directories(dir);
  return dir / name;
}

// Fixture for tests that share one running program. Because the session outlives a test, whatever
// a test changes in the page or the data folder is still there for the next one; tests therefore
// remove the elements and listeners that could disturb others, or use names of their own.
class DesktopFormTest : public ::testing::Test {
 protected:
  // One program serves every suite of this family; it ends with the run.
  static void SetUpTestSuite() {
    // GoogleTest calls this once for each suite, derived fixtures included. The guard keeps the
    // program started by the first of them.
    if (!session_) session_ = std::make_unique<DesktopSession>();
  }
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the session
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->why(); }
  void TearDown() override {
    // The picture and the program's output are kept for failures alone. The file name is fixed, so
    // a later failure aims at the same picture.
    if (!HasFailure()) return;
    if (auto main = session_->window_titled("Lumenarch")) session_->screenshot(main->id, artefact("main-failed.png"));
    std::fprintf(stderr, "program output:\n%s\n", session_->program().output().c_str());
  }

  static DesktopSession& s() { return *session_; }
  // The JSON text a script's value came back as, or "err:<text>".
  static std::string eval(std::string_view window, std::string_view body) {
    // The "err:" prefix is not valid JSON, so a failed script cannot equal an expected value, and
    // its text shows up in the assertion message.
    Answer a = s().evaluate(window, body);
    return a.ok ? a.json : "err:" + a.error;
  }

  // Static, so the derived fixtures see the same session rather than one per suite.
  static std::unique_ptr<DesktopSession> session_;
  friend class SessionEnd;
};

std::unique_ptr<DesktopSession> DesktopFormTest::session_;

// Ends the shared session. A suite's own teardown would be too early, since the next suite of the
// family still needs the program; a global environment is torn down after the last test.
class SessionEnd : public ::testing::Environment {
 public:
  void TearDown() override { DesktopFormTest::session_.reset(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kSessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

TEST_F(DesktopFormTest, TheMainWindowIsTheRecordsWindowWithTheEmbeddedPage) {
  EXPECT_GE(s().program().count_output("shell form: desktop"), 1);
  // A window can exist before it is mapped, so wait for both the title and the mapping before
  // reading its size and hints.
  ASSERT_TRUE(s().wait_windows([](const auto& ws) {
    return std::any_of(ws.begin(), ws.end(), [](const XWindowInfo& w) { return w.title == "Lumenarch" && w.mapped; });
  }));
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->area.width, 1280u);
  EXPECT_EQ(main->area.height, 800u);
  // The size hint is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(main->min_size);
  EXPECT_EQ(*main->min_size, std::pair(900, 600));
  EXPECT_TRUE(main->decorated);
  // The desktop entry's StartupWMClass names this class.
  EXPECT_EQ(main->wm_class, "lumenarch-desktop/lumenarch-desktop");
  // Ties three things together in one answer: the address the page came from, the page the
  // document says it is, and the window label the bridge gave it.
  EXPECT_EQ(eval("main", "return [location.href, document.documentElement.dataset.page, __LUMENARCH__.window];"),
            R"(["lumenarch-app://localhost/index.html","main","main"])");
}

// The script polls for up to 120 s until something stands below #app and returns 0 if nothing
// does. The two nested animation frames matter: the first callback still runs before its frame is
// painted, the second after that.
TEST_F(DesktopFormTest, ThePageDrawsWithoutAGpu) {
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The page's text is drawn in the first frame after its script rendered it.
  ASSERT_EQ(eval("main", R"(
    const end = Date.now() + 120000;
    while (!document.querySelector("#app > *")) {
      if (Date.now() > end) return 0;
      await new Promise((r) => setTimeout(r, 25));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return 1;)"),
            "1");
  fs::path png = artefact("main.png");
  ASSERT_TRUE(s().screenshot(main->id, png));
  // A few stray pixels would not prove that text was drawn, so more than 50 are required.
  EXPECT_GT(s().painted_pixels(main->id), 50u) << "a blank window; see " << png;
}

// One script for the main page and the JSON text it must yield. A string result keeps its quotes,
// so the word resolved would be expected as "resolved", quotes included.
struct PageCase {
  std::string name;
  std::string script;
  std::string expected;
};

// GoogleTest finds this by the argument's type and prints the name instead of the whole script.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// Deriving from the shared fixture lets the cases run in the same program and page, one after
// another.
class PageBridgeTest : public DesktopFormTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageBridgeTest, Answers) { EXPECT_EQ(eval("main", GetParam().script), GetParam().expected); }

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. The unlisten case emits a second event and waits for it: had the first still been
// delivered, it would have arrived by then. The case that rewrites JSON.stringify restores it in
// finally, because later cases use the same page. It names snip-0 in the call, yet the refusal
// shows that the call was judged as main's.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageBridgeTest,
    ::testing::Values(
        PageCase{"Ping", R"(return await __LUMENARCH__.invoke("ping", {name: "页"});)", R"("pong, 页")"},
        PageCase{"ErrorRejectsWithTheText",
                 R"(try { await __LUMENARCH__.invoke("no_such_command"); return "resolved"; } catch (e) { return e; })",
                 R"("Command no_such_command not found")"},
        PageCase{"BadArgumentsRejectWithTheBackEndsText",
                 R"(try { await __LUMENARCH__.invoke("ping", {name: 7}); return "resolved"; } catch (e) { return typeof e; })",
                 R"("string")"},
        PageCase{"AnEventOfACommandReachesThePage", R"(
            const got = [];
            const off = __LUMENARCH__.listen("test://page", (p, name) => got.push([name, p]));
            await __LUMENARCH__.invoke("shell.event.emit", {event: "test://page", payload: {n: 1}});
            await __LUMENARCH__.invoke("shell.event.emit", {event: "test://page", payload: {n: 2}});
            await new Promise(r => { const t = setInterval(() => { if (got.length >= 2) { clearInterval(t); r(); } }, 5); });
            off();
            return got;)",
                 R"([["test://page",{"n":1}],["test://page",{"n":2}]])"},
        PageCase{"UnlistenStopsDelivery", R"(
            const got = [];
            const off = __LUMENARCH__.listen("test://once", (p) => got.push(p));
            off();
            const seen = new Promise(r => __LUMENARCH__.listen("test://after", r));
            await __LUMENARCH__.invoke("shell.event.emit", {event: "test://once", payload: 1});
            await __LUMENARCH__.invoke("shell.event.emit", {event: "test://after", payload: 2});
            await seen;
            return got;)",
                 "[]"},
        PageCase{"TheLabelCannotBeChanged", R"(
            try { __LUMENARCH__.window = "snip-0"; } catch (e) {}
            return [__LUMENARCH__.window, await __LUMENARCH__.invoke("shell.window.title")];)",
                 R"(["main","Lumenarch"])"},
        PageCase{"ACallNamingAnotherWindowActsAsTheViewsOwn", R"(
            // The bridge's own line, rewritten to name a capture window.
            const stringify = JSON.stringify;
            JSON.stringify = (v) => stringify(v && v.cmd ? {...v, window: "snip-0"} : v);
            try { await __LUMENARCH__.invoke("shell.window.set_size", {width: 10, height: 10}); return "resolved"; }
            catch (e) { return e; }
            finally { JSON.stringify = stringify; })",
                 R"("Command shell.window.set_size not allowed by ACL")"},
        PageCase{"AMessageWithoutTheBridgesKeyIsRefused", R"(
            const line = JSON.stringify({id: 0, cmd: "ping", args: {name: "raw"}});
            const r = await window.webkit.messageHandlers.lumenarch.postMessage({line});
            return r.err;)",
                 R"("refused: not the program's own page")"},
        PageCase{"AChildFrameReachesNoBridge", R"(
            const frame = document.createElement("iframe");
            const loaded = new Promise((r) => frame.addEventListener("load", r, {once: true}));
            frame.src = "lumenarch-app://localhost/no-such.html";
            document.body.append(frame);
            await loaded;
            const child = frame.contentWindow;
            const line = JSON.stringify({id: 0, cmd: "ping", args: {name: "child"}});
            const steps = [typeof child.__LUMENARCH__, typeof child.webkit];
            try { steps.push((await child.webkit.messageHandlers.lumenarch.postMessage({line})).err); }
            catch (e) { steps.push("threw " + e); }
            frame.remove();
            return steps;)",
                 R"(["undefined","object","refused: not the program's own page"])"},
        PageCase{"ACapabilityOfCaptureWindowsIsRefusedToMain",
                 R"(try { await __LUMENARCH__.invoke("shell.window.show"); return "resolved"; } catch (e) { return e; })",
                 R"("Command shell.window.show not allowed by ACL")"},
        PageCase{"BytesGoOutAsBytes", R"(
            const bytes = new Uint8Array([0, 1, 2, 255, 128]);
            try { await __LUMENARCH__.invoke("ping", undefined, {bytes}); return "resolved"; }
            catch (e) { return e; })",
                 R"("invalid args `name` for command `ping`: command ping expected a value for key name but the IPC call used a bytes payload")"},
        PageCase{"ThePagesCarryTheContentPolicy", R"(
            const r = await fetch("lumenarch-app://localhost/index.html");
            const p = r.headers.get("content-security-policy") || "";
            const script = (p.split(";").find((d) => d.trim().startsWith("script-src")) || "").trim();
            return [r.status, script, p.includes("default-src 'self'"), r.headers.get("content-type")];)",
                 R"([200,"script-src 'self' lumenarch-app:",true,"text/html; charset=utf-8"])"},
        PageCase{"AMissingPageIs404", R"(
            const r = await fetch("lumenarch-app://localhost/no-such.html");
            return r.status;)",
                 "404"}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return i.param.name; });

// The asset protocol over files the test lays out below the app data folder.
struct AssetCase {
  std::string name;
  std::string path;   // "$DATA/…", "$OUT/…" or a literal path
  std::string range;  // Range header; empty: none
  // A 206 answer adds its Content-Range at the end. A failed one has no body here, so "403 " keeps
  // its trailing blank.
  std::string expected;  // "<status> <body>"
};

void PrintTo(const AssetCase& c, std::ostream* os) { *os << c.name; }

// Runs its cases against the shared program, with a fixed set of files and links laid out in the
// session's folders.
class AssetProtocolTest : public DesktopFormTest, public ::testing::WithParamInterface<AssetCase> {
 protected:
  // Each case calls this, but the layout is made once per run: creating the same links a second
  // time would throw.
  static void lay_out() {
    static bool done = false;
    if (done) return;
    done = true;
    fs::path data = s().app_data();
    // The blank in the name makes the case depend on the path being encoded and decoded correctly.
    write_file(data / "thumbnails" / "t 1.png", "thumbnail-bytes");
    write_file(data / "images" / "2026" / "01" / "a.png", "image-bytes");
    write_file(s().home() / "outside" / "secret.txt", "secret");
    write_file(s().home() / "outside" / "id_ed25519.png", "private key");
    write_file(data / "source-browser" / "cookies.sqlite", "cookies");
    fs::create_directories(data / "links");
    // The link's own path lies inside the data folder, its target outside, so a check of the
    // requested path alone would not notice.
    fs::create_symlink(s().home() / "outside" / "secret.txt", data / "links" / "out.txt");
    // A hard link has no target to follow: its resolved path stays below images although the file
    // also lives outside. Both folders must be on one file system for this call to succeed.
    fs::create_hard_link(s().home() / "outside" / "id_ed25519.png", data / "images" / "linked.png");
  }
  // Replaces a leading placeholder with the session's real folder, which is known only at run
  // time. "$OUT/secret.txt" becomes the outside folder plus "/secret.txt"; a path without a
  // placeholder is returned unchanged.
  static std::string expand(const std::string& p) {
    std::string out = p;
    auto put = [&](std::string_view key, const fs::path& value) {
      if (out.starts_with(key)) out = value.string() + out.substr(key.size());
    };
    put("$DATA", s().app_data());
    put("$OUT", s().home() / "outside");
    return out;
  }
};

TEST_P(AssetProtocolTest, Serves) {
  lay_out();
  const AssetCase& c = GetParam();
  // The path goes in as a JSON string, which is also a valid script literal. encodeURIComponent
  // then turns its slashes into %2F, so the browser does not collapse the ".." parts itself and
  // the program receives them as written.
  std::string script = "const url = \"lumenarch-asset://localhost/\" + encodeURIComponent(" +
                       json::to_string(json::Value(expand(c.path))) + ");\n";
  // Without a range no header is sent at all, which is a different request from one with an empty
  // header.
  script += c.range.empty() ? "const r = await fetch(url);\n"
                            : "const r = await fetch(url, {headers: {Range: " +
                                  json::to_string(json::Value(c.range)) + "}});\n";
  // The body is read for 2xx answers, 206 included. For "bytes=2-5" of the 15 bytes
  // "thumbnail-bytes" the result is "206 umbn bytes 2-5/15".
  script += "return r.status + \" \" + (r.ok ? await r.text() : \"\") + (r.status === 206 ? \" \" + "
            "r.headers.get(\"content-range\") : \"\");";
  // The script returns a string, which comes back as JSON text, so the expected value is encoded
  // the same way.
  EXPECT_EQ(eval("main", script), json::to_string(json::Value(c.expected)));
}

// Lying below the data folder is not enough: the database, the settings and the cookies are
// refused there. A ".." is refused even when the path would end at a file that is served directly.
// A missing file in a served folder gives 404, not 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetProtocolTest,
    ::testing::Values(AssetCase{"AThumbnailBelowTheDataFolder", "$DATA/thumbnails/t 1.png", "", "200 thumbnail-bytes"},
                      AssetCase{"ARange", "$DATA/thumbnails/t 1.png", "bytes=2-5", "206 umbn bytes 2-5/15"},
                      AssetCase{"AnOpenRange", "$DATA/thumbnails/t 1.png", "bytes=10-", "206 bytes bytes 10-14/15"},
                      AssetCase{"ARangePastTheEnd", "$DATA/thumbnails/t 1.png", "bytes=99-", "416 "},
                      AssetCase{"AFileOutsideTheScope", "$OUT/secret.txt", "", "403 "},
                      AssetCase{"ALinkOutOfTheScope", "$DATA/links/out.txt", "", "403 "},
                      AssetCase{"DotDotOutOfTheScope", "$DATA/thumbnails/../../../../outside/secret.txt", "", "403 "},
                      AssetCase{"AMissingFile", "$DATA/thumbnails/none.png", "", "404 "},
                      AssetCase{"AStoredImage", "$DATA/images/2026/01/a.png", "", "200 image-bytes"},
                      AssetCase{"TheLibraryDatabase", "$DATA/library.db", "", "403 "},
                      AssetCase{"TheSettings", "$DATA/settings.json", "", "403 "},
                      AssetCase{"TheSourceBrowsersCookies", "$DATA/source-browser/cookies.sqlite", "", "403 "},
                      AssetCase{"AHardLinkToAFileOutside", "$DATA/images/linked.png", "", "403 "},
                      AssetCase{"DotDotStayingInside", "$DATA/images/../thumbnails/t 1.png", "", "403 "}),
    [](const ::testing::TestParamInfo<AssetCase>& i) { return i.param.name; });

// Writes its own file, so it does not depend on the asset cases having run first.
TEST_F(DesktopFormTest, AnAssetAnswerNamesTheProgramsOriginOnly) {
  write_file(s().app_data() / "thumbnails" / "o.png", "o");
  std::string script = "const r = await fetch(\"lumenarch-asset://localhost/\" + encodeURIComponent(" +
                       json::to_string(json::Value((s().app_data() / "thumbnails" / "o.png").string())) +
                       ")); return [r.status, r.headers.get(\"access-control-allow-origin\")];";
  EXPECT_EQ(eval("main", script), R"([200,"lumenarch-app://localhost"])");
}

// The directive is compared by its beginning because a browser may report the narrower
// script-src-elem. The element is removed again since the page is shared.
TEST_F(DesktopFormTest, AnInjectedInlineScriptDoesNotRun) {
  // The violation is the event to wait for: after it the script would have run.
  EXPECT_EQ(eval("main", R"(
    const refused = new Promise((r) => document.addEventListener("securitypolicyviolation", (e) => r(e.violatedDirective), {once: true}));
    const el = document.createElement("script");
    el.textContent = "window.__injected = 1;";
    document.body.append(el);
    const directive = await refused;
    el.remove();
    return [directive.startsWith("script-src"), typeof window.__injected];)"),
            R"([true,"undefined"])");
}

// The listener is set up before the fetch, so the violation cannot be missed however early it is
// raised.
TEST_F(DesktopFormTest, AFetchToAnotherAddressIsRefusedByThePolicy) {
  LoopbackServer server;
  // The server allows any origin, so a refusal cannot come from the cross-origin check and must
  // come from the page's policy.
  server.route("GET", "/steal", HttpResponse{.status = 200, .headers = {{"Access-Control-Allow-Origin", "*"}}, .body = "x"});
  std::string script = "const url = " + json::to_string(json::Value(server.url("/steal"))) + R"(;
    const refused = new Promise((r) => document.addEventListener("securitypolicyviolation", (e) => r(e.violatedDirective), {once: true}));
    let outcome;
    try { await fetch(url); outcome = "fetched"; } catch (e) { outcome = "refused"; }
    return [outcome, await refused];)";
  EXPECT_EQ(eval("main", script), R"(["refused","connect-src"])");
  // The refusal must happen before anything is sent, not merely hide the answer from the page.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DesktopFormTest, AnAssetLoadsAsAnImage) {
  // Four bytes per pixel, 3 × 2 × 4 = 24 in all. Unequal sides would reveal a swapped width and
  // height.
  std::string png = *commands::screenshot::encode_png(3, 2, std::string(3 * 2 * 4, '\x7f'));
  write_file(s().app_data() / "thumbnails" / "p.png", png);
  std::string script = "const img = new Image(); img.src = \"lumenarch-asset://localhost/\" + encodeURIComponent(" +
                       json::to_string(json::Value((s().app_data() / "thumbnails" / "p.png").string())) +
                       "); await img.decode(); return [img.naturalWidth, img.naturalHeight];";
  // decode() rejects when the image cannot be loaded or read, which eval would turn into an "err:"
  // text.
  EXPECT_EQ(eval("main", script), "[3,2]");
}

// WebKit's processes below the program whose names begin with `prefix`.
std::vector<pid_t> webkit_processes(pid_t root, std::string_view prefix) {
  // The whole process table is read first and the ancestry is followed afterwards, because a child
  // may be listed before its parent.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat;
    try {
      // A process can end between the listing and this read, and /proc also holds entries that are
      // not processes; both are skipped.
      stat = read_file(e.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    // The name stands in brackets and may itself contain blanks or brackets, so it runs from the
    // first opening one to the last closing one.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::atoi(stat.c_str());
    name[pid] = stat.substr(open + 1, close - open - 1);
    // After the closing bracket come a blank, the one-letter state and another blank, so the
    // parent's id starts four characters on. "42 (name) S 17" gives parent 17.
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<pid_t> out;
  for (auto& [pid, n] : name) {
    if (!n.starts_with(prefix)) continue;
    // Climbs from parent to parent, so indirect descendants count too. The root itself is not
    // matched, as the climb starts at the parent. An id missing from the map reads as 0 and ends
    // the loop.
    for (pid_t p = parent[pid]; p > 1; p = parent[p])
      if (p == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// The page processes of the program (WebKit's web processes below it).
std::vector<pid_t> web_processes(pid_t root) { return webkit_processes(root, "WebKitWebProces"); }

// The sockets and pipes a process holds from descriptor `from` on, as
// "socket:[inode]": an inherited one has the same inode on both sides.
std::set<std::string> stream_inodes(pid_t pid, int from) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    // Entries are named after their descriptor numbers; those below the limit are left out.
    if (std::atoi(e.path().filename().c_str()) < from) continue;
    // A descriptor closed in the meantime gives an empty path, which the prefix test below drops.
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) out.insert(target);
  }
  return out;
}

TEST_F(DesktopFormTest, WebKitsProcessesHoldNoDescriptorOfTheProgram) {
  pid_t program = s().program().pid();
  std::vector<pid_t> children = web_processes(program);
  // Linux keeps 15 characters of a process name, so WebKitNetworkProcess appears cut to this.
  std::vector<pid_t> network = webkit_processes(program, "WebKitNetworkPr");
  ASSERT_FALSE(children.empty());
  ASSERT_FALSE(network.empty());
  children.insert(children.end(), network.begin(), network.end());
  // Standard input and output are handed on on purpose.
  std::set<std::string> own = stream_inodes(program, 0);
  // With an empty set nothing could be shared and the test would pass without proving anything.
  // The same goes for the two process lists above.
  ASSERT_FALSE(own.empty());
  for (pid_t child : children) {
    std::vector<std::string> shared;
    // Starts at descriptor 3, past the standard streams. A match of inodes means that both
    // processes hold the same pipe or socket, whatever its number in each.
    for (const std::string& inode : stream_inodes(child, 3))
      if (own.contains(inode)) shared.push_back(inode);
    EXPECT_TRUE(shared.empty()) << "process " << child << " holds " << ::testing::PrintToString(shared);
  }
}

// A call that reaches a quiet window is served without any X event to wake
// the main loop: its work is posted from inside the loop's own wait.
TEST_F(DesktopFormTest, AQuietWindowAnswersAnEvaluationAtOnce) {
  // An untimed first call makes sure that the page answers, so that start-up does not count in the
  // measurements.
  ASSERT_EQ(eval("main", "return 1;"), "1");
  std::vector<long> ms;
  for (int i = 0; i < 20; ++i) {
    // Let the loop settle into its wait: no input, no page activity.
    std::this_thread::sleep_for(150ms);
    // A steady clock, so a change of the system time cannot distort the measurement. It covers the
    // full round trip as the caller sees it.
    auto t0 = std::chrono::steady_clock::now();
    Answer a = s().evaluate("main", "return " + std::to_string(i) + ";", 5s);
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(a.ok) << "try " << i << ": " << a.error;
    EXPECT_EQ(a.json, std::to_string(i));
  }
  std::vector<long> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (long m : ms) all += std::to_string(m) + " ";
  std::fprintf(stderr, "evaluation on a quiet window, ms: %s\n", all.c_str());
  // The median must be quick, while a single slow try is tolerated up to a second. With 20 tries,
  // index 10 is the upper of the two middle values.
  EXPECT_LE(sorted[sorted.size() / 2], 100) << all;
  EXPECT_LE(sorted.back(), 1000) << all;
}

// Last of its family: it ends the pages' processes.
class PageProcessTest : public DesktopFormTest {};

// The variable set on window is the marker: it lives in the page's script state, so finding it
// undefined later proves a fresh load rather than a page that survived.
TEST_F(PageProcessTest, ACrashedPageProcessIsReplacedAndThePageReloaded) {
  ASSERT_EQ(eval("main", "window.before = 1; return 1;"), "1");
  auto before = web_processes(s().program().pid());
  ASSERT_FALSE(before.empty());
  // SIGKILL cannot be caught, so the processes end without any clean-up, as in a crash.
  for (pid_t p : before) ::kill(p, SIGKILL);
  // Waiting for this line keeps the next evaluation from being sent before the program has noticed
  // the loss.
  ASSERT_TRUE(s().program().wait_for_output("page process of window main ended", 1, 60s)) << s().program().output();
  // The page came back, fresh, with its bridge.
  EXPECT_EQ(eval("main", "return [typeof window.before, await __LUMENARCH__.invoke(\"ping\", {name: \"again\"})];"),
            R"(["undefined","pong, again"])");
}

// Uses a session of its own because it takes the display away, which would end the program the
// other tests share.
TEST(DisplayLoss, ALostDisplayIsSaidAndTheProgramEndsAsOnQuit) {
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << session.why();
  fs::path socket = session.home() / "b.sock";
  // Checked before the display goes, so that the socket's absence at the end shows it was removed.
  ASSERT_TRUE(fs::exists(socket));
  session.xvfb().stop();
  ASSERT_TRUE(session.program().wait_for_output("display lost: ", 1, 60s)) << session.program().output();
  // Its own bound is 1.5 s; the wait allows for a loaded machine.
  const auto status = session.program().wait_exit(20s);
  // No status means that the program was still running after the wait, so this must hold before
  // the status is read.
  ASSERT_TRUE(status) << session.program().output();
  // Not the bound's forced end (1), nor the toolkit's abort on the dead display.
  EXPECT_EQ(*status, 0) << session.program().output();
  // The socket file going away is the visible sign of an orderly end.
  EXPECT_FALSE(fs::exists(socket)) << session.program().output();
}

// Two monitors: capture windows over each, a pin window above main.
class CaptureWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 900;
    // The monitors differ in size and the second is shifted 100 down, so mixed-up displays or
    // ignored offsets would show in the window areas.
    o.monitors = {{0, 0, 1000, 900}, {1000, 100, 600, 500}};
    session_ = std::make_unique<DesktopSession>(o);
  }
  // This session has a special screen layout and serves a single suite, so it ends with the suite
  // and not with the run.
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->why(); }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "program output:\n%s\n", session_->program().output().c_str());
  }
  static std::unique_ptr<DesktopSession> session_;
};

std::unique_ptr<DesktopSession> CaptureWindowsTest::session_;

// Unmapped windows are left out, so a window that exists but has not been shown does not count.
std::vector<XWindowInfo> titled(const std::vector<XWindowInfo>& ws, std::string_view title) {
  std::vector<XWindowInfo> out;
  for (auto& w : ws)
    if (w.title == title && w.mapped) out.push_back(w);
  return out;
}

bool has_state(const XWindowInfo& w, std::string_view state) {
  return std::find(w.net_wm_state.begin(), w.net_wm_state.end(), state) != w.net_wm_state.end();
}

// Follows one capture from start to cancel: the session event reaches both capture pages, they
// fetch their picture and ask to be shown, and the windows then cover their monitors. The session
// id taken from the first event is needed by all later calls.
TEST_F(CaptureWindowsTest, SnipWindowsCoverTheirDisplays) {
  DesktopSession& s = *session_;
  BridgeClient& c = s.bridge();
  // Listeners in every page before the capture, so what each hears is known.
  for (std::string w : {"main", "snip-0", "snip-1"})
    ASSERT_EQ(s.evaluate(w, R"(window.got = []; __LUMENARCH__.listen("screenshot-session", p => got.push(p));
                               __LUMENARCH__.listen("test://mark", p => got.push("mark")); return true;)").json, "true");
  ASSERT_EQ(c.request("screenshot_start").json, "null");
  // Two events, one for each capture window, before the payload of the first is read.
  ASSERT_TRUE(c.wait_events("screenshot-session", 2));
  std::string session = c.take_events()[0].payload;
  // A broadcast after the session's events: each page has heard what it
  // will hear of them once it has this.
  ASSERT_EQ(c.request("shell.event.emit", R"({"event":"test://mark"})").json, "null");
  // Polls until the mark has arrived and returns all that was heard up to then. Asking at once
  // could miss an event still on its way.
  const char* heard = R"(await new Promise(r => { const t = setInterval(() => { if (got.includes("mark")) { clearInterval(t); r(); } }, 5); });
                         return got;)";
  EXPECT_EQ(s.evaluate("snip-0", heard).json, "[" + session + ",\"mark\"]");
  EXPECT_EQ(s.evaluate("snip-1", heard).json, "[" + session + ",\"mark\"]");
  // The main page listened to the same event but must not receive it; the mark proves that its
  // listeners work.
  EXPECT_EQ(s.evaluate("main", heard).json, R"(["mark"])");

  // The page's binary answer is bytes: the PNG of its display.
  Answer image = s.evaluate("snip-1", "const b = await __LUMENARCH__.invoke(\"screenshot_image\", {session: " +
                                          session + "}); return [b instanceof ArrayBuffer, "
                                          "Array.from(new Uint8Array(b, 0, 4))];");
  // These are the first four bytes of any PNG file, so the answer is image data and not text or
  // JSON.
  EXPECT_EQ(image.json, R"([true,[137,80,78,71]])") << image.error;

  // Each page asks for itself, as the bridge takes the caller to be the window the call came from.
  for (std::string w : {"snip-0", "snip-1"})
    ASSERT_EQ(s.evaluate(w, "return await __LUMENARCH__.invoke(\"screenshot_show\", {session: " + session + "});").json,
              "null");
  ASSERT_TRUE(s.wait_windows([](const auto& ws) { return titled(ws, commands::screenshot::kSnipTitle).size() == 2; }));
  auto snips = titled(s.windows(), commands::screenshot::kSnipTitle);
  // The order in which windows are listed says nothing about their monitors, so they are put from
  // left to right before being compared.
  std::sort(snips.begin(), snips.end(), [](auto& a, auto& b) { return a.area.x < b.area.x; });
  ASSERT_EQ(snips.size(), 2u);
  EXPECT_EQ(snips[0].area, (shell::DisplayArea{0, 0, 1000, 900}));
  EXPECT_EQ(snips[1].area, (shell::DisplayArea{1000, 100, 600, 500}));
  for (auto& w : snips) {
    EXPECT_FALSE(w.decorated);
    EXPECT_TRUE(has_state(w, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"));
  }
  // Sent in the name of snip-0 and with the session's id. It ends the capture, so the next test on
  // this program does not start with one running.
  EXPECT_EQ(c.request_as({"snip-0", std::nullopt}, "screenshot_cancel", "{\"session\":" + session + "}").json, "null");
}

// Opens a pin window from an image, has its page show it, then moves the focus back and forth
// between it and the main window.
TEST_F(CaptureWindowsTest, APinWindowOpensAtItsSizeAboveMain) {
  DesktopSession& s = *session_;
  BridgeClient& c = s.bridge();
  // 800 × 300 pixels of four bytes are 960000 bytes. The picture is wider than the 600 of the
  // smaller monitor, so it has to be scaled.
  std::string png = *commands::screenshot::encode_png(800, 300, std::string(800 * 300 * 4, '\x40'));
  std::string url = "data:image/png;base64," + shell::wire::base64_encode(png);
  ASSERT_EQ(c.request("screenshot_output", args_of({{"data", url}, {"action", "pin"}})).ok, true);
  auto labels = json::parse(c.request("shell.window.list_all").json);
  ASSERT_TRUE(labels);
  // The label is not known in advance, so the window is found by its prefix.
  std::string pin;
  for (auto& l : labels->as_array())
    if (l.as_string().starts_with("pin-")) pin = l.as_string();
  ASSERT_FALSE(pin.empty());
  // Asked from the pin's own page, since the main window is not allowed this command.
  ASSERT_EQ(s.evaluate(pin, "return await __LUMENARCH__.invoke(\"shell.window.show\");").json, "null");
  ASSERT_TRUE(s.wait_windows([](const auto& ws) { return titled(ws, commands::screenshot::kPinTitle).size() == 1; }));
  auto pins = titled(s.windows(), commands::screenshot::kPinTitle);
  auto main = s.window_titled("Lumenarch");
  ASSERT_EQ(pins.size(), 1u);
  ASSERT_TRUE(main);
  // 800 × 300 scaled by 0.75 to fit 600 × 500, and 40 for the bar.
  EXPECT_EQ(pins[0].area.width, 600u);
  // The width decides the scale: 600 / 800 = 0.75 is less than 500 / 300. The height is then 300 ×
  // 0.75 = 225, plus 40.
  EXPECT_EQ(pins[0].area.height, 265u);
  EXPECT_FALSE(pins[0].decorated);
  EXPECT_TRUE(has_state(pins[0], "_NET_WM_STATE_ABOVE"));
  // A higher stacking value means nearer the front.
  EXPECT_GT(pins[0].stacking, main->stacking);

  // Focus given from outside reaches the registry, and so the pages.
  auto focused = [&](const std::string& label) {
    // The request is made in the name of the given window, so the answer tells whether that window
    // has the focus.
    return c.request_as({label, std::nullopt}, "shell.window.is_focused").json == "true";
  };
  ASSERT_EQ(s.xdotool({"windowfocus", "--sync", std::to_string(pins[0].id)}), 0);
  // xdotool returns once the X focus has moved, but the program learns of it by an event, hence
  // the polling. Both halves are needed: the new window gains the focus and the old one loses it.
  EXPECT_TRUE(eventually([&] { return focused(pin) && !focused("main"); }, 60s));
  // The way back shows that the change is tracked in both directions and not just set once.
  ASSERT_EQ(s.xdotool({"windowfocus", "--sync", std::to_string(main->id)}), 0);
  EXPECT_TRUE(eventually([&] { return focused("main") && !focused(pin); }, 60s));
}

}  // namespace
}  // namespace lumenarch::testing
