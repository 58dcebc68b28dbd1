// The projects screen and a project's canvas end to end: the real program in
// its desktop form with the built front end, generation through the fake
// Dreamina tool, the save dialog through the fake desktop tools, the stored
// canvas read back through the socket bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const mouse = (el, kind, p, extra = {}) => el.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y, button: 0, buttons: kind === "mouseup" ? 0 : 1, view: window, ...extra }));
const key = (el, k, extra = {}) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra }));
const dropAssets = (el, ids, p) => {
  const data = { "application/x-lumenarch-assets": JSON.stringify(ids) };
  const dt = { types: Object.keys(data), getData: (t) => data[t] ?? "", setData() {}, files: [], dropEffect: "", effectAllowed: "all" };
  for (const kind of ["dragenter", "dragover", "drop"]) {
    const e = new MouseEvent(kind, { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y });
    Object.defineProperty(e, "dataTransfer", { value: dt });
    el.dispatchEvent(e);
  }
};
const node = (id) => $(`.react-flow__node[data-id="${id}"]`);
const nodesOf = (type) => $$(`.react-flow__node-${type}`).map((n) => n.dataset.id);
)";

// Googletest runs the suite set-up once per suite, so the tests of a suite share one running
// program, one library and one project list. Each test therefore makes a project of its own and
// compares totals such as the asset count with a value read at its start. CanvasInputTest inherits
// these static functions, so they run again for its suite and fill the same two static directories
// anew.
class CanvasScreenTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() {
    dreamina_state_ = std::make_unique<TempDir>();
    tmp_ = std::make_unique<TempDir>();
    // Signed in, so the tool reports itself ready.
    write_file(dreamina_state_->path() / "signed-in", "100\n");
    // A submit answers a task id; its query waits until the test lets the
    // run finish, then delivers one picture.
    write_file(dreamina_state_->path() / "each",
               "case \"$1\" in\n"
               "  query_result) while [ ! -f \"$FAKE_DREAMINA_STATE/go\" ]; do sleep 0.05; done; png a.png; status success ;;\n"
               "  version|user_credit|login|logout) account_call \"$@\" ;;\n"
               "  *) submit sid-$n ;;\n"
               "esac\n");
    // The window size matters to the tests that click at screen coordinates or drag by fixed
    // distances, so it is set here and not left to a default.
    DesktopSessionOptions o;
    o.screen_width = 1600;
    o.screen_height = 1000;
    const fs::path bin = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin";
    // Each entry is a whole NAME=value string. TMPDIR points at a directory of the suite, which
    // goes with it at the end.
    o.env = {"LUMENARCH_DREAMINA_BINARY=" + (bin / "dreamina").string(),
             "FAKE_DREAMINA_STATE=" + dreamina_state_->path().string(),
             "FAKE_DREAMINA_LOG=" + (dreamina_state_->path() / "log").string(), "TMPDIR=" + tmp_->path().string()};
    // The options are moved in and must not be used after this line. The helpers are handed over
    // here, so page scripts in this suite can call mouse, key, dropAssets, node and nodesOf
    // without defining them.
    start(ScreenSetup().with_options(std::move(o)).with_helpers(kHelpers));
  }
  // The base's tear-down comes first, since the program was started with paths inside both
  // directories; only then are they removed. Resetting the pointers also leaves them empty for the
  // next suite's set-up.
  static void TearDownTestSuite() {
    ScreenTest::TearDownTestSuite();
    dreamina_state_.reset();
    tmp_.reset();
  }

  // Pictures imported into the library; their ids.
  static std::vector<std::string> import_pictures(int n, int seed) {
    // The pictures differ in size and in the number given to the photo generator, seed * 100 + i.
    // With seed 1 and n 3 they are 200x150, 240x180 and 280x150, made from 100, 101 and 102. Two
    // seeds stay apart as long as n is at most 100. The same seed writes the same paths with the
    // same content again, as seeded() does with 7 in test after test.
    std::vector<json::Value> paths;
    for (int i = 0; i < n; ++i) {
      // The file name holds non-ASCII characters on purpose of coverage: the path has to survive
      // JSON, the bridge and the file system on its way into the library.
      const fs::path p = s().home() / "pictures" / fmt::format("图-{}-{}.png", seed, i);
      write_file(p, fx::png(fx::photo(200 + 40 * (i % 3), 150 + 30 * (i % 2), seed * 100 + i)));
      paths.emplace_back(p.string());
    }
    // The paths go through the JSON writer and not through a format string, so whatever characters
    // the home directory holds are escaped properly.
    json::Object args;
    args.insert_or_assign("sources", json::Value(std::move(paths)));
    std::vector<std::string> ids;
    const json::Value got = call("import_files", json::to_string(json::Value(std::move(args))));
    for (const auto& a : got.as_array()) ids.push_back(a["id"].as_string());
    return ids;
  }
  // Makes a project through the bridge, without the page. The name goes through quoted(), which
  // supplies the quotation marks itself, so the placeholder in the JSON text stands without any.
  static std::string blank_project(const std::string& name) {
    return call("create_blank_project", fmt::format(R"({{"name":{}}})", quoted(name)))["project"]["id"].as_string();
  }
  // Reads the canvas from the store and not from the page. Changes made in the page may be written
  // a little later, so a test that has just acted in the page polls this until the change is
  // there.
  static json::Value snapshot(const std::string& project) {
    return call("project_canvas_get", fmt::format(R"({{"projectId":{}}})", quoted(project)));
  }

  // Static because the set-up and tear-down of a suite are static too. They are owned from set-up
  // to tear-down, and the tests reach the go file through dreamina_state_.
  static std::unique_ptr<TempDir> dreamina_state_, tmp_;
};

std::unique_ptr<TempDir> CanvasScreenTest::dreamina_state_;
std::unique_ptr<TempDir> CanvasScreenTest::tmp_;

// A card's rectangle in canvas units, with x and y at its top left corner. Screen pixels follow
// from it as x * zoom + pan.
struct Box {
  double x, y, w, h;
};

// Maps node id to rectangle for the nodes that are not hidden. A node with a hiddenAt value is
// left out, so the size of the map is the number of cards in view of the store. Groups are kept in
// a list of their own in the snapshot and are not counted here, while the page draws a group's
// frame as one more node.
std::map<std::string, Box> visible_nodes(const json::Value& snap) {
  std::map<std::string, Box> out;
  for (const auto& n : snap["nodes"].as_array())
    if (n["hiddenAt"].is_null())
      out[n["id"].as_string()] = {n["x"].as_double(), n["y"].as_double(), n["width"].as_double(), n["height"].as_double()};
  return out;
}

// The test goes through four stages that build on one another: the canvas is built in the page,
// compared with the store, opened again in the same program and opened once more after a restart.
// The boxes and the view read from the store in the second stage are the expected values of the
// later ones.
TEST_F(CanvasScreenTest, ACanvasBuiltByHandComesBackAfterARestart) {
  const auto assets = import_pictures(3, 1);
  // The project is made on the screen.
  const std::string made = page(R"(
    await projectsScreen();
    button("新建空白项目").click();
    const input = await until("the name field", () => $(".modal input"));
    type(input, "灯塔海报");
    button("确定", $(".modal")).click();
    const card = await until("the new card", () => $$(".project-card").find((c) => c.textContent.includes("灯塔海报")));
    return card.dataset.project;)");
  // page() answers the script's return value as JSON text, so a string begins with a quotation
  // mark. Anything else, such as an error text, stops the test here and is printed, before the
  // next line takes a value out of the parse.
  ASSERT_EQ(made.front(), '"') << made;
  const std::string project = json::parse(made)->as_string();

  // Three pictures dropped from the library, a prompt, one edge, a group, a
  // node moved by the mouse, a second thread in front and the view zoomed.
  const std::string built = page(fmt::format(R"(
    await openProject({project});
    const flow = $(".flow");
    const r = flow.getBoundingClientRect();
    dropAssets(flow, {assets}, {{ x: r.left + 120, y: r.top + 160 }});
    await until("three pictures", () => nodesOf("asset").length === 3);
    button("添加提示词").click();
    type(await until("the prompt field", () => $(".modal input")), "海边的灯塔，黄昏");
    button("确定", $(".modal")).click();
    const prompt = await until("the prompt card", () => nodesOf("prompt")[0]);
    await frames();
    const first = nodesOf("asset")[0];
    const from = centre(node(first).querySelector(".react-flow__handle.source"));
    const to = centre(node(prompt).querySelector(".react-flow__handle.target"));
    mouse(node(first).querySelector(".react-flow__handle.source"), "mousedown", from);
    mouse(document, "mousemove", {{ x: (from.x + to.x) / 2, y: (from.y + to.y) / 2 }});
    mouse(document, "mousemove", to);
    mouse(document, "mouseup", to);
    await until("the edge", () => $$(".react-flow__edge").length === 1);
    key(flow, "a", {{ ctrlKey: true }});
    await until("everything selected", () => $$(".react-flow__node.selected").length === 4);
    button("编组").click();
    await until("the group", () => $(".group-frame"));
    // A picture dragged by the mouse out of the group's frame, and so out
    // of the group.
    const moved = nodesOf("asset")[2];
    const start = centre(node(moved));
    mouse(node(moved), "mousedown", start);
    for (let i = 1; i <= 5; i++) mouse(window, "mousemove", {{ x: start.x + 40 * i, y: start.y + 60 * i }});
    mouse(window, "mouseup", {{ x: start.x + 200, y: start.y + 300 }});
    await frames();
    // While the prompt card is dragged, its edge's end goes with it.
    const place = (el) => /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec(el.style.transform).slice(1).map(Number);
    const edgeEnd = () => $(".react-flow__edge path.react-flow__edge-path").getAttribute("d").trim().split(/[\s,]+/).slice(-2).map(Number);
    const [end0, card0] = [edgeEnd(), place(node(prompt))];
    const grip = centre(node(prompt));
    mouse(node(prompt), "mousedown", grip);
    for (let i = 1; i <= 3; i++) {{ mouse(window, "mousemove", {{ x: grip.x + 30 * i, y: grip.y - 20 * i }}); await frames(); }}
    const [end1, card1] = [edgeEnd(), place(node(prompt))];
    mouse(window, "mouseup", {{ x: grip.x + 90, y: grip.y - 60 }});
    await until("the drop written", () => $(".canvas-screen").dataset.writing === "0");
    const follow = {{ card: [card1[0] - card0[0], card1[1] - card0[1]], edge: [end1[0] - end0[0], end1[1] - end0[1]] }};
    button("＋").click();
    await until("a second thread", () => $$(".thread-tab[data-thread]").length === 2);
    $(".react-flow__controls-zoomout").click();
    return {{ moved, thread: $(".canvas-screen").dataset.focusedThread, follow }};)",
                                             fmt::arg("project", quoted(project)),
                                             fmt::arg("assets", json::to_string(json::Value(std::vector<json::Value>(assets.begin(), assets.end()))))));
  // The script answers an object with the id of the dragged picture, the focused thread and the
  // distances travelled by the prompt card and its edge. If it did not run to its end, the raw
  // answer is shown in the failure.
  auto b = json::parse(built);
  ASSERT_TRUE(b && b->is_object()) << built;
  const std::string moved = (*b)["moved"].as_string();
  const std::string thread = (*b)["thread"].as_string();
  {
    // Distances are compared and not positions, because the edge ends at the card's handle and not
    // at its corner. Both are read in the canvas's own units, from the card's transform and from
    // the last two numbers of the edge's path. The lower bound of 10 keeps the comparison honest:
    // with no movement at all, zero would equal zero.
    const auto& f = (*b)["follow"];
    EXPECT_GT(f["card"][0].as_double(), 10.0) << "the card did not move while dragged: " << built;
    EXPECT_NEAR(f["edge"][0].as_double(), f["card"][0].as_double(), 0.5) << "the edge stayed behind its dragged card: " << built;
    EXPECT_NEAR(f["edge"][1].as_double(), f["card"][1].as_double(), 0.5) << "the edge stayed behind its dragged card: " << built;
  }

  // Everything is stored before the program goes: the view is written a
  // moment after the zoom ends.
  json::Value stored;
  // Waits up to 400 * 50 ms, about 20 s. The zoom and the focused thread must both be in the same
  // snapshot, since a view stored after an earlier step may hold one without the other. When the
  // time runs out the loop simply ends, and the assertions below report what was stored last.
  for (int i = 0; i < 400; ++i) {
    stored = snapshot(project);
    const auto& v = stored["view"];
    // The order of the conditions matters: the null check guards the fields, and is_string guards
    // as_string for a view that has no focused thread yet.
    if (!v.is_null() && v["zoom"].as_double() < 0.999 && v["focusedThreadId"].is_string() && v["focusedThreadId"].as_string() == thread)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(stored["view"].is_null());
  ASSERT_EQ(stored["view"]["focusedThreadId"].as_string(), thread);
  // One line was drawn from a picture's source handle to the prompt's target handle, and it is
  // stored with the kind input.
  EXPECT_EQ(stored["edges"].as_array().size(), 1u);
  EXPECT_EQ(stored["edges"][0]["kind"].as_string(), "input");
  ASSERT_EQ(stored["groups"].as_array().size(), 1u);
  // Three pictures and the prompt make four cards; the group is not among them.
  auto boxes = visible_nodes(stored);
  ASSERT_EQ(boxes.size(), 4u);
  {
    // Every card began inside the frame: those whose middle the drags left
    // inside it are its members, the others left the group.
    const auto& g = stored["groups"][0];
    // Two sets are built independently, one from the stored membership and one from geometry, and
    // then compared. This holds wherever the cards exactly land, so the test needs no fixed
    // coordinates for the two drags.
    std::set<std::string> members, inside;
    for (const auto& i : stored["groupItems"].as_array()) members.insert(i["nodeId"].as_string());
    for (const auto& [id, b] : boxes) {
      // The middle of a card decides, not its corners: a card that overlaps the frame's border
      // still counts as inside while its centre is within it. The borders themselves count as
      // inside.
      const double mx = b.x + b.w / 2, my = b.y + b.h / 2;
      if (mx >= g["x"].as_double() && mx <= g["x"].as_double() + g["width"].as_double() && my >= g["y"].as_double() &&
          my <= g["y"].as_double() + g["height"].as_double())
        inside.insert(id);
    }
    EXPECT_EQ(members, inside);
    // The picture was pulled 200 px right and 300 px down. Checking it by name makes sure that the
    // equality above is not met by a frame that still encloses everything.
    EXPECT_FALSE(members.contains(moved)) << "the picture dragged out is still a member";
    // Two of the four cards were never dragged and must have stayed members, so an emptied group
    // cannot pass.
    EXPECT_GE(members.size(), 2u);
  }
  // The drag was written back where the mouse let go.
  EXPECT_GT(boxes.at(moved).y, 150.0) << "the dragged picture stayed where it was dropped";

  // Opened again without a restart, the canvas the page kept shows the view
  // and the drop as stored.
  const std::string again = page(fmt::format(R"js(
    await openProject({project});
    await until("the nodes", () => $$(".react-flow__node").length === 5);
    await frames();
    const vp = await until("the view", () => /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)\s*scale\(([\d.]+)\)/.exec($(".react-flow__viewport").style.transform), 10000);
    const m = /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec($(`.react-flow__node[data-id="${{{moved}}}"]`).style.transform);
    // A card moved by the arrow keys, once it is the one selected.
    const prompt = nodesOf("prompt")[0];
    node(prompt).dispatchEvent(new MouseEvent("click", {{ bubbles: true, cancelable: true, view: window }}));
    await until("the prompt selected alone", () => node(prompt).classList.contains("selected") && $$(".react-flow__node.selected").length === 1);
    for (let i = 0; i < 4; i++) key(node(prompt), "ArrowRight");
    return {{ view: [Number(vp[1]), Number(vp[2]), Number(vp[3])], moved: [Number(m[1]), Number(m[2])], prompt }};)js",
                                             fmt::arg("project", quoted(project)), fmt::arg("moved", quoted(moved))));
  // The page counted five nodes before it read anything, the four cards and the group's frame, so
  // the positions come from a fully drawn canvas.
  auto g = json::parse(again);
  ASSERT_TRUE(g && g->is_object()) << again;
  // Half a pixel is allowed for the rounding of numbers in the style text. The zoom is a small
  // factor and gets the tighter bound of 0.001.
  EXPECT_NEAR((*g)["view"][0].as_double(), stored["view"]["panX"].as_double(), 0.5);
  EXPECT_NEAR((*g)["view"][2].as_double(), stored["view"]["zoom"].as_double(), 0.001);
  EXPECT_NEAR((*g)["moved"][0].as_double(), boxes.at(moved).x, 0.5);
  EXPECT_NEAR((*g)["moved"][1].as_double(), boxes.at(moved).y, 0.5);
  // Four steps of the arrow key are written as one move, 5 px each.
  const std::string prompt = (*g)["prompt"].as_string();
  // Four presses of 5 make 20 units to the right of the place stored before, for instance from 310
  // to 330.
  const double keyed = boxes.at(prompt).x + 20;
  // Waits up to 200 * 50 ms, about 10 s, for exactly that value. An intermediate write, say after
  // two presses, does not end the wait.
  for (int i = 0; i < 200 && visible_nodes(snapshot(project)).at(prompt).x != keyed; ++i) std::this_thread::sleep_for(50ms);
  // The boxes are read again on purpose: the comparison after the restart below must expect the
  // prompt at its new place and not at the one stored earlier.
  boxes = visible_nodes(snapshot(project));
  EXPECT_EQ(boxes.at(prompt).x, keyed) << "the card moved by the keys was not written";

  // The front end's memory goes with the old process, so whatever is drawn from here on was read
  // from the store.
  ASSERT_TRUE(s().restart()) << s().why();
  const std::string after = page(fmt::format(R"js(
    await openProject({project});
    await until("the nodes", () => $$(".react-flow__node").length === 5);
    await frames();
    const at = (el) => {{
      const m = /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec(el.style.transform);
      return [Number(m[1]), Number(m[2])];
    }};
    const vp = /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)\s*scale\(([\d.]+)\)/.exec($(".react-flow__viewport").style.transform);
    return {{
      nodes: Object.fromEntries($$(".react-flow__node:not(.react-flow__node-group-frame)").map((n) => [n.dataset.id, at(n)])),
      view: [Number(vp[1]), Number(vp[2]), Number(vp[3])],
      thread: $(".canvas-screen").dataset.focusedThread,
      active: $(".thread-tab.active").dataset.thread,
      edges: $$(".react-flow__edge").length,
      group: $(".group-title").textContent,
    }};)js",
                                             fmt::arg("project", quoted(project))));
  // Positions are gathered only from nodes that are not the group's frame, which matches what
  // visible_nodes() holds.
  auto a = json::parse(after);
  ASSERT_TRUE(a && a->is_object()) << after;
  // Goes by the stored cards, so a card that is not drawn fails with its id instead of being
  // passed over.
  for (const auto& [id, box] : boxes) {
    const auto* drawn = (*a)["nodes"].find(id);
    ASSERT_TRUE(drawn) << "node " << id << " is not drawn after the restart";
    EXPECT_NEAR((*drawn)[0].as_double(), box.x, 0.5) << id;
    EXPECT_NEAR((*drawn)[1].as_double(), box.y, 0.5) << id;
  }
  // This view was stored before the arrow keys were pressed. They moved a card and not the view,
  // so it is still the expected one.
  const auto& v = stored["view"];
  EXPECT_NEAR((*a)["view"][0].as_double(), v["panX"].as_double(), 0.5);
  EXPECT_NEAR((*a)["view"][1].as_double(), v["panY"].as_double(), 0.5);
  EXPECT_NEAR((*a)["view"][2].as_double(), v["zoom"].as_double(), 0.001);
  // The screen's own record of the thread and the highlighted tab are checked separately, as one
  // could be restored without the other.
  EXPECT_EQ((*a)["thread"].as_string(), thread);
  EXPECT_EQ((*a)["active"].as_string(), thread);
  EXPECT_EQ((*a)["edges"].as_unsigned(), 1u);
  // The group was never named by the test, so it carries the name the program gave it. Only the
  // start is compared, which leaves room for further text in the title element.
  EXPECT_TRUE((*a)["group"].as_string().starts_with("分组 1")) << (*a)["group"].as_string();
}

// The run is held in the middle by the absent go file, which gives the test all the time it needs
// to look at the progress. Once the file is written the same job is followed to its end.
TEST_F(CanvasScreenTest, AGenerationShowsItsProgressAndItsResultOnTheCanvas) {
  const std::string project = blank_project("生成测试");
  // Other tests of the suite leave pictures in the library, so only the difference from this
  // number says anything.
  const std::uint64_t before = call("count_assets").as_unsigned();
  // An earlier test may have left the file behind, and with it the query would answer at once and
  // the running state might never be seen. Removing a file that does not exist is no error here;
  // the call just returns false.
  fs::remove(dreamina_state_->path() / "go");
  const std::string running = page(fmt::format(R"(
    await openProject({project});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    const select = $("select[data-provider]");
    type(select, "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雨夜的霓虹街道");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    const job = await until("the job waiting for its result", () => $(".gen-job[data-job-status=running] [data-stage]")?.textContent === "已提交到服务，等待结果" && $(".gen-job"));
    await until("the prompt on the canvas", () => nodesOf("prompt").length === 1);
    await frames();
    return {{ job: job.dataset.job, bar: Number(job.querySelector("[role=progressbar]").getAttribute("aria-valuenow")) }};)",
                                               fmt::arg("project", quoted(project))));
  // The job is caught while it waits for its result, with its prompt card already on the canvas.
  auto r = json::parse(running);
  ASSERT_TRUE(r && r->is_object()) << running;
  // Both ends are excluded: an empty bar would show no progress, and a full one would claim a
  // result that the tool has not delivered.
  EXPECT_GT((*r)["bar"].as_double(), 0.0);
  EXPECT_LT((*r)["bar"].as_double(), 100.0);
  // The screenshot is of the real window, taken while the job is still held.
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("canvas-generation-progress.png")));

  // An empty file is enough, as the script only tests that it exists. Its loop notices it within
  // about 0.05 s.
  write_file(dreamina_state_->path() / "go", "");
  // The waits allow 180 s each, far more than the usual default needs, because they cover the
  // tool's delivery, the import and the drawing of the card.
  const std::string done = page(R"(
    await until("the result on the canvas", () => $(".react-flow__node-asset .role-output img, .cnode-asset.role-output img"), 180000);
    await until("the job done", () => $(".gen-job[data-job-status=succeeded]"), 180000);
    return nodesOf("asset").length;)");
  // The answer is the JSON text of a number, hence the comparison with a string. One asset card
  // means the result was placed once and not twice.
  EXPECT_EQ(done, "1");
  EXPECT_EQ(call("count_assets").as_unsigned(), before + 1) << "the result is filed in the library";
}

// The dialog offers two plans, and the test reads the wording of both before it confirms the one
// that also removes the pictures. The store is then asked whether project and pictures are really
// gone.
TEST_F(CanvasScreenTest, AProjectIsDeletedThroughItsImpactDialog) {
  const std::string project = blank_project("待删除");
  const auto assets = import_pictures(2, 7);
  // The pictures were imported for this test and belong to this project alone, which is what makes
  // them fall under the exclusive plan.
  call("add_assets_to_project", fmt::format(R"({{"projectId":{},"assetIds":[{},{}]}})", quoted(project), quoted(assets[0]), quoted(assets[1])));
  const std::string shown = page(fmt::format(R"(
    await projectsScreen();
    const card = await until("the card", () => $(`.project-card[data-project={project}]`));
    await until("its count", () => card.querySelector("[data-asset-count]").textContent === "2 个素材");
    card.querySelector(".more").click();
    (await until("the menu", () => [...document.querySelectorAll(".menu-item")].find((i) => i.textContent === "删除项目…"))).click();
    const impact = await until("the impact", () => $("[data-delete-impact]"));
    const kept = impact.querySelector(".kept").textContent;
    $("input[value=delete_exclusive]").click();
    await until("the exclusive plan", () => $("[data-delete-impact][data-mode=delete_exclusive] .removed"));
    const removed = $(".removed").textContent;
    const confirm = $("[data-confirm-delete]");
    const lockedBeforeName = confirm.disabled;
    type($("[data-confirm-name]"), "待删除");
    await until("the button", () => !confirm.disabled);
    confirm.click();
    await until("the card gone", () => !$(`.project-card[data-project={project}]`));
    return [kept, removed, lockedBeforeName];)",
                                             fmt::arg("project", quoted(project))));
  // The answer is a list of the text of the keeping plan, the text of the deleting plan, and
  // whether the confirm button was disabled before the name was typed.
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_array()) << shown;
  EXPECT_EQ((*v)[0].as_string(), "保留：全部 2 个素材留在素材库中");
  // Only the beginning is fixed, because the text goes on after the comma with a part this test
  // does not predict.
  EXPECT_TRUE((*v)[1].as_string().starts_with("删除：2 个素材，")) << (*v)[1].as_string();
  EXPECT_TRUE((*v)[2].as_bool()) << "the exclusive deletion went without the name typed";
  // Held first: the loop would otherwise walk the array of a destroyed temporary.
  const json::Value projects = call("list_projects");
  for (const auto& p : projects.as_array()) EXPECT_NE(p["id"].as_string(), project);
  // Both ids are asked for by name, so the check does not depend on what else the library holds.
  // An id that no longer exists yields no entry, and the list must come back empty.
  EXPECT_EQ(call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{},{}]}})", quoted(assets[0]), quoted(assets[1]))).as_array().size(), 0u);
}

// A workflow built in the panel becomes a template, is applied to another
// project and is exported through the save dialog.
TEST_F(CanvasScreenTest, AWorkflowBecomesATemplateAppliedElsewhereAndExported) {
  // Two projects are needed to show that the template stands on its own: it is saved from the
  // first one and applied in the second, which starts at revision 0.
  const std::string first = blank_project("流程来源"), second = blank_project("流程去处");
  // Each added node is waited for by count before the next is added, since the script then
  // addresses them by the ids agent1 and generation1. The text port must show its binding before
  // the save, or the template would be stored without its edge.
  const std::string made = page(fmt::format(R"(
    await openProject({first});
    if (!$("[data-workflow-panel]")) $("[data-open-workflow]").click();
    const panel = await until("the panel", () => $("[data-workflow-panel][data-revision='0']"));
    const add = async (kind) => {{
      type(panel.querySelector("select[aria-label=节点类型]"), kind);
      const before = $$("[data-wf-node]").length;
      button("添加节点", panel).click();
      await until("the " + kind + " node", () => $$("[data-wf-node]").length === before + 1);
    }};
    await add("agent");
    await add("generation");
    type($("[data-wf-node=agent1] textarea"), "为海报写一段画面描述");
    type($("[data-wf-node=generation1] textarea"), "按描述生成海报");
    type(await until("the text port", () => $("[data-wf-node=generation1] [data-port=text] select")), "agent1");
    await until("the binding", () => $("[data-wf-node=generation1] [data-port=text] .chip"));
    $("[data-wf-save]").click();
    await until("the first revision", () => $("[data-workflow-panel][data-revision='1']"));
    $("[data-wf-save-template]").click();
    const dialog = await until("the dialog", () => $(".modal"));
    type(dialog.querySelector("input"), "海报两步");
    type(dialog.querySelector("textarea"), "先写描述，再生成");
    button("确定", dialog).click();
    const row = await until("the template", () => $$("[data-template]").find((t) => t.textContent.includes("海报两步")));
    return row.dataset.template;)",
                                            fmt::arg("first", quoted(first))));
  ASSERT_EQ(made.front(), '"') << made;
  const std::string id = json::parse(made)->as_string();

  // The directory and the file name are non-ASCII, so the save dialog's answer, the export and the
  // notice all have to carry such a path unchanged.
  const fs::path file = s().home() / "导出" / "海报两步.json";
  // The directory has to exist before the dialog answers with a file in it.
  fs::create_directories(file.parent_path());
  // The answer is laid ready before the script below clicks the export button, because the script
  // then waits for the notice and the test cannot step in between.
  answer_dialog_with(file);
  const std::string applied = page(fmt::format(R"(
    await openProject({second});
    if (!$("[data-workflow-panel]")) $("[data-open-workflow]").click();
    await until("the other project's workflow", () => $("[data-workflow-panel][data-revision='0']"));
    const row = await until("the template", () => $(`[data-template={id}]`));
    row.querySelector("[data-wf-apply]").click();
    await until("the applied revision", () => $("[data-workflow-panel][data-revision='1']"));
    const nodes = $$("[data-wf-node]").length;
    row.querySelector("[data-wf-export]").click();
    const notice = await until("the export", () => $$("[data-wf-notice]").find((n) => n.textContent.includes("已导出到")));
    return [nodes, notice.textContent];)",
                                               fmt::arg("second", quoted(second)), fmt::arg("id", quoted(id))));
  // The answer holds the number of nodes after the template was applied and the text of the export
  // notice.
  auto shown = json::parse(applied);
  ASSERT_TRUE(shown && shown->is_array()) << applied;
  EXPECT_EQ((*shown)[0].as_unsigned(), 2u);
  // The notice has to name the full path that the dialog answered, wherever in its sentence it
  // stands.
  EXPECT_NE((*shown)[1].as_string().find(file.string()), std::string::npos) << (*shown)[1].as_string();

  // The template as stored: two plan nodes joined by their text, the
  // generation's picture as its output.
  json::Value tpl;
  // Kept in a variable of its own, because the loop runs over an array inside it and the failure
  // message below prints it whole.
  const json::Value library = call("workflow_templates_list");
  for (const auto& t : library.as_array())
    if (t["id"].as_string() == id) tpl = t;
  // If no template has the id, tpl stays as it was constructed, which is not an object, and the
  // assertion prints the library.
  ASSERT_TRUE(tpl.is_object()) << id << " is not in the library: " << json::to_string(library);
  EXPECT_EQ(tpl["revision"].as_unsigned(), 1u);
  EXPECT_EQ(tpl["name"].as_string(), "海报两步");
  ASSERT_EQ(tpl["plan"]["nodes"].as_array().size(), 2u);
  ASSERT_EQ(tpl["plan"]["edges"].as_array().size(), 1u);
  // The whole edge is compared as text, so an extra or a renamed key fails as well as a wrong
  // value.
  EXPECT_EQ(json::to_string(tpl["plan"]["edges"][0]), R"({"from":"agent1","input":"text","output":"text","to":"generation1"})");
  ASSERT_EQ(tpl["outputs"].as_array().size(), 1u);
  // The output is the generation node, the last step of the plan; the agent's text is used up
  // inside it and is not listed as an output.
  EXPECT_EQ(tpl["outputs"][0]["node"].as_string(), "generation1");

  // The second project's workflow holds the plan, bound as it was, and the
  // first one is as it was saved.
  const json::Value there = call("canvas_workflow_get", fmt::format(R"({{"projectId":{}}})", quoted(second)));
  EXPECT_EQ(there["revision"].as_unsigned(), 1u);
  // A reference into there, which lives until the end of the test.
  const auto& nodes = there["document"]["nodes"].as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["kind"].as_string(), "agent");
  EXPECT_EQ(nodes[0]["prompt"].as_string(), "为海报写一段画面描述");
  EXPECT_EQ(nodes[1]["kind"].as_string(), "generation");
  // The binding is compared with the id the first node has in this document and not with agent1,
  // so it is the link that is tested and not the naming.
  EXPECT_EQ(nodes[1]["inputs"]["text"][0]["nodeId"].as_string(), nodes[0]["id"].as_string());
  // A node that came from a template keeps the template's id, which ties it to the entry in the
  // library.
  EXPECT_EQ(nodes[1]["templateId"].as_string(), id);
  // The first project was saved once. A revision of 2 would mean that making or applying the
  // template had written to its source.
  EXPECT_EQ(call("canvas_workflow_get", fmt::format(R"({{"projectId":{}}})", quoted(first)))["revision"].as_unsigned(), 1u);

  // The file is the stored template.
  auto written = json::parse(read_file(file));
  ASSERT_TRUE(written) << read_file(file);
  // Values are compared and not bytes, so the file may be indented or spaced differently from the
  // stored form.
  EXPECT_TRUE(*written == tpl) << read_file(file);
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("canvas-workflow-template.png")));
}

// The sample project opens with its two pictures on the canvas.
TEST_F(CanvasScreenTest, TheSampleProjectOpensWithItsPicturesOnTheCanvas) {
  // The caller chooses the project's id here, so no answer has to be read to know which card to
  // look for.
  const std::string project = "onboarding-canvas-test";
  call("create_onboarding_project", fmt::format(R"({{"projectId":{}}})", quoted(project)));
  // Its card says "2 个素材" on one line.
  EXPECT_EQ(page(fmt::format(R"(
    await projectsScreen();
    const count = await until("the card", () => $(`.project-card[data-project="${{{}}}"] [data-asset-count]`));
    await frames();
    const r = document.createRange();
    r.selectNodeContents(count);
    return [count.textContent, new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size];)", quoted(project))),
            R"(["2 个素材",1])");
  const json::Value shown = page_value(fmt::format(R"(
    await openProject({});
    await until("the two pictures", () => $$(".react-flow__node-asset").length === 2);
    return $$(".react-flow__node-asset").length;)", quoted(project)));
  // The script had already waited for two cards; the number is passed back so that a failed wait
  // shows up as a different answer.
  EXPECT_EQ(shown, json::Value(2u));
  // The assets placed on the canvas are compared with the assets that belong to the project. As
  // sets they ignore order and would merge duplicates, so the size check below also proves that
  // the two cards show different pictures.
  std::set<std::string> placed, members;
  const json::Value snap = snapshot(project);
  // Each node is read for its asset id, so the sample canvas is expected to hold picture cards and
  // nothing else.
  for (const auto& n : snap["nodes"].as_array()) placed.insert(n["assetId"].as_string());
  const json::Value listed = call("list_assets", fmt::format(R"({{"projectId":{}}})", quoted(project)));
  for (const auto& a : listed.as_array()) members.insert(a["id"].as_string());
  EXPECT_EQ(placed, members);
  EXPECT_EQ(placed.size(), 2u);
}

// A right click on an empty part of a canvas opens none of the engine's menus.
TEST_F(CanvasScreenTest, ARightClickOnTheEmptyCanvasOpensNoMenuOfTheEngine) {
  const std::string project = blank_project("空画布右键");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The script walks the screen in steps of 10 px, row by row from the top left, and answers the
  // first point whose topmost element belongs to the canvas screen but to no control, node or flow
  // pane. Searching for the point keeps the test independent of the layout; if none exists it
  // fails with its own message.
  const json::Value p = page_value(fmt::format(R"(
    await openProject({});
    await until("the pane", () => $(".react-flow__pane"));
    // Beside the flow view's own pane, which keeps its right clicks: the
    // screen's bars and empty texts.
    const busy = "button, input, select, textarea, a, [role=menu], .react-flow__pane, .react-flow__node, .react-flow__renderer";
    const screen = $(".canvas-screen");
    const r = screen.getBoundingClientRect();
    for (let y = r.top + 4; y < r.bottom; y += 10)
      for (let x = r.left + 4; x < r.right; x += 10) {{
        const el = document.elementFromPoint(x, y);
        if (el && screen.contains(el) && !el.closest(busy)) return [x, y];
      }}
    throw new Error("no empty place");)", quoted(project)));
  ASSERT_TRUE(p.is_array());
  // The point is in page coordinates. Adding the window's origin turns it into display
  // coordinates, which a real click needs.
  EXPECT_TRUE(right_click_stays_with_page(s(), "main", main->area.x + static_cast<int>(p.as_array()[0].as_double()),
                                          main->area.y + static_cast<int>(p.as_array()[1].as_double())));
}

// The picture of a full canvas: every node kind, edges and a group.
TEST_F(CanvasScreenTest, ACanvasOfEveryKindOfNode) {
  // The canvas is written straight into the store, and the page only has to draw it. The numbers
  // add up as follows: six rows of reference, prompt and result make 18 cards, two agents with
  // their finals make 4, six notes bring it to 28, and the group's frame is the 29th node. Twelve
  // edges in the rows and four around the agents make 16.
  const std::string project = blank_project("三十个节点");
  // Fourteen pictures are used by index: 0 to 5 for the references, 6 to 11 for the results, 12
  // and 13 for the finals.
  const auto pics = import_pictures(14, 3);
  const std::string q = quoted(project);
  // The thread comes first, because the prompts, results and edges below name shot-t as their
  // thread.
  call("project_thread_create", fmt::format(R"({{"value":{{"id":"shot-t","projectId":{},"title":"主线","origin":"direct"}}}})", q));
  // Counts up with each card and becomes its zIndex, so cards stack in the order they are made,
  // beginning with 1.
  int n = 0;
  // The argument extra is a ready piece of JSON that ends with its own comma, or is empty for a
  // card that needs no further fields. The payload is itself JSON kept inside a string, so it is
  // quoted once more to escape its quotation marks.
  auto place = [&](const std::string& id, const std::string& kind, const std::string& extra, const std::string& payload, double x, double y,
                   double w, double h) {
    call("project_canvas_node_create",
         fmt::format(R"({{"value":{{"id":"{}","projectId":{},"kind":"{}",{}"payloadJson":{},"x":{},"y":{},"width":{},"height":{},"zIndex":{},"positionLocked":false}}}})",
                     id, q, kind, extra, quoted(payload), x, y, w, h, ++n));
  };
  // Both ends have to be placed before the edge that joins them, which is why each row calls this
  // after its cards.
  auto edge = [&](const std::string& id, const std::string& from, const std::string& to, const std::string& kind) {
    call("project_canvas_edge_create",
         fmt::format(R"({{"value":{{"id":"{}","projectId":{},"threadId":"shot-t","fromNodeId":"{}","toNodeId":"{}","kind":"{}","ordinal":0}}}})", id, q, from, to, kind));
  };
  // One entry per row, so that the picture shows a prompt card in each of these four states.
  const char* statuses[] = {"done", "running", "failed", "done", "queued", "done"};
  for (int i = 0; i < 6; ++i) {
    // Rows are 260 apart and the pictures 165 high, which leaves 95 between them. Row 2, for
    // example, starts at 520.
    const double y = i * 260;
    const std::string ref = fmt::format("ref-{}", i), prompt = fmt::format("prompt-{}", i), out = fmt::format("out-{}", i);
    place(ref, "asset", fmt::format(R"("assetId":{},"role":"reference",)", quoted(pics[i])),
          fmt::format(R"({{"schema_version":1,"snapshot":{{"name":"参考 {}"}}}})", i), 0, y, 220, 165);
    // The prompt is 150 high beside pictures of 165 and starts 10 lower, which brings it roughly
    // level with them.
    place(prompt, "prompt", R"("threadId":"shot-t",)",
          fmt::format(R"({{"schema_version":1,"text":"第 {} 张：海边的灯塔，黄昏的光线，胶片质感","provider":"jimeng","status":"{}"}})", i + 1, statuses[i]), 300, y + 10, 240, 150);
    place(out, "asset", fmt::format(R"("threadId":"shot-t","assetId":{},"role":"output",)", quoted(pics[6 + i])),
          fmt::format(R"({{"schema_version":1,"snapshot":{{"name":"结果 {}"}}}})", i), 620, y, 220, 165);
    // From left to right a row reads reference, prompt, result: the first edge feeds the prompt
    // and the second records what it produced.
    edge("ei-" + std::to_string(i), ref, prompt, "input");
    edge("ep-" + std::to_string(i), prompt, out, "produced");
  }
  for (int i = 0; i < 2; ++i) {
    const std::string agent = fmt::format("agent-{}", i), fin = fmt::format("final-{}", i);
    // The first agent is finished at 100 percent and the second is still running at 40, so both
    // looks of the card are in the picture.
    place(agent, "agent_group", R"("threadId":"shot-t",)",
          fmt::format(R"({{"schema_version":1,"run_id":"run-{}","skill_id":"poster","status":"{}","current_step":"排版与配色","progress":{}}})", i,
                      i ? "running" : "succeeded", i ? 40 : 100),
          940, i * 420, 260, 150);
    place(fin, "asset", fmt::format(R"("threadId":"shot-t","assetId":{},"role":"final",)", quoted(pics[12 + i])),
          fmt::format(R"({{"schema_version":1,"snapshot":{{"name":"成稿 {}"}}}})", i), 1260, i * 420, 220, 165);
    edge("ea-" + std::to_string(i), agent, fin, "agent_step");
    // Takes the results of the first two rows into the agents, so these edges cross from one
    // column of cards to the next.
    edge("eo-" + std::to_string(i), "out-" + std::to_string(i), agent, "input");
  }
  const char* notes[] = {"客户要求：暖色调，不要人物", "第二轮改成竖版", "参考图 3 的光线最好", "周五交稿",
                         "字体用思源黑体", "备选：夜景版本"};
  // The notes form two columns and three rows below the agents: note 3 has i % 2 = 1 and i / 2 = 1
  // and so lies at 1200, 1070.
  for (int i = 0; i < 6; ++i)
    place(fmt::format("note-{}", i), "note", "", fmt::format(R"({{"schema_version":1,"text":"{}"}})", notes[i]), 940 + (i % 2) * 260, 900 + (i / 2) * 170, 230, 140);
  // The frame reaches from -24 to 864 across and from -52 to 425 down. That encloses the first two
  // rows, whose cards span 0 to 840 and 0 to 425, with a strip above them for the title. Its
  // zIndex of 0 keeps it behind the cards, which begin at 1.
  call("project_canvas_group_create",
       fmt::format(R"({{"value":{{"id":"shot-g","projectId":{},"name":"第一组 · 候选","x":-24,"y":-52,"width":888,"height":477,"zIndex":0}},"nodeIds":["ref-0","prompt-0","out-0","ref-1","prompt-1","out-1"]}})", q));
  // The script waits for the pictures to be decoded and not just present, or the screenshot could
  // show empty cards. The view counts as at rest once two successive looks find the same
  // transform, so that it is not captured in the middle of its fitting motion.
  const std::string shown = page(fmt::format(R"(
    await openProject({});
    await until("every node", () => $$(".react-flow__node").length === 29);
    await until("the pictures", () => $$(".cnode-asset img").length === 14 && $$(".cnode-asset img").every((i) => i.complete && i.naturalWidth > 0));
    button("适合窗口").click();
    let last = "";
    await until("the view at rest", () => {{ const t = $(".react-flow__viewport").style.transform; const same = t === last; last = t; return same; }});
    await frames();
    return $$(".react-flow__edge").length;)",
                                             q));
  EXPECT_EQ(shown, "16");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("canvas-30-nodes.png")));
  // A screenshot can succeed on a blank window. The number of painted pixels makes sure that
  // something was really drawn.
  EXPECT_GT(s().painted_pixels(main->id), 100000u);

  // A card halfway through a drag, its edges with it.
  page(R"(
    const el = $('.react-flow__node[data-id="prompt-0"]');
    const p = centre(el);
    mouse(el, "mousedown", p);
    for (let i = 1; i <= 4; i++) { window.dragAt = { x: p.x + 25 * i, y: p.y + 30 * i }; mouse(window, "mousemove", window.dragAt); await frames(); }
    return true;)");
  EXPECT_TRUE(s().screenshot(main->id, artefact("canvas-drag-in-progress.png")));
  // The last pointer position was left on window by the script before, since local names end with
  // each script. The button goes up at that same point, and the drop is awaited so that no write
  // is pending when the test ends.
  page(R"(mouse(window, "mouseup", window.dragAt); await until("the drop written", () => $(".canvas-screen").dataset.writing === "0"); return true;)");
}

// Text typed into a note with real keys and left in the field is written
// without the field being left: the page's process killed a moment later,
// the reloaded page shows the note with it.
TEST_F(CanvasScreenTest, ANotesTypedTextOutlivesItsPagesCrash) {
  // The order is what the test proves: typed with real keys, seen in the store, the focus still in
  // the field, and only then the page's process killed. Without the look at the store, the kill
  // would race against the save.
  const std::string project = blank_project("便签不丢");
  const std::string q = quoted(project);
  // The note starts empty, so whatever text is stored later can only have come from the keys.
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"typed-note","projectId":{},"kind":"note","payloadJson":{},"x":80,"y":80,"width":320,"height":200,"zIndex":1,"positionLocked":false}}}})",
                   q, quoted(R"({"schema_version":1,"text":""})")));
  // The centre is rounded to whole pixels, because it is read below as unsigned numbers and handed
  // to the pointer.
  const std::string at = page(fmt::format(R"(
    await openProject({});
    const text = await until("the note", () => $('.react-flow__node[data-id="typed-note"] .text'));
    await frames();
    const p = centre(text);
    return [Math.round(p.x), Math.round(p.y)];)", q));
  const auto point = json::parse(at);
  ASSERT_TRUE(point && point->is_array()) << at;
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const int x = main->area.x + static_cast<int>((*point)[0].as_unsigned());
  const int y = main->area.y + static_cast<int>((*point)[1].as_unsigned());
  // Two clicks 80 ms apart are a double click, which turns the note's text into a field to type
  // in.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"}), 0);
  // Keys sent before the field has the focus would go elsewhere, so the test waits for it. The
  // mark on window belongs to this page alone: a page loaded anew does not have it.
  ASSERT_EQ(page(R"(
    await until("the note's field", () => document.activeElement === $('.react-flow__node[data-id="typed-note"] textarea'));
    window.__before_crash = true;
    return true;)"),
            "true");
  const std::string typed = "lighthouse at dusk 42";
  // The text is sent key by key with 30 ms between them, as real input on the display, so it
  // arrives as ordinary key events and not as a value set by a script.
  ASSERT_EQ(s().xdotool({"type", "--delay", "30", typed}), 0);
  // The payload is a string that holds JSON, so it is parsed a second time to reach the text. A
  // canvas without the note gives an empty string, which never equals the typed text.
  auto note_text = [&] {
    const json::Value snap = snapshot(project);
    for (const auto& n : snap["nodes"].as_array())
      if (n["id"].as_string() == "typed-note") return json::parse(n["payloadJson"].as_string()).value()["text"].as_string();
    return std::string();
  };
  // The field still has the focus: only the save as typed can have written it.
  EXPECT_TRUE(eventually([&] { return note_text() == typed; }, 5s))
      << "written: " << note_text();
  // Checked after the text was found in the store, this shows that leaving the field was not what
  // caused the save.
  EXPECT_EQ(page(R"(return document.activeElement === $('.react-flow__node[data-id="typed-note"] textarea');)"), "true");
  ASSERT_TRUE(kill_pages());
  // The reloaded page shows the text and not the field, since the editing state ended with the old
  // page; hence textContent is compared here.
  EXPECT_EQ(reloaded_page(fmt::format(R"(
      await openProject({});
      return (await until("the note", () => $('.react-flow__node[data-id="typed-note"] .text'))).textContent;)", q)),
            quoted(typed));
}

// The generation panel's prompt, typed with real keys and left in the
// field, is in the panel again after the page's process was killed.
TEST_F(CanvasScreenTest, AGenerationPromptTypedOutlivesItsPagesCrash) {
  // The same course as for the note, but the text is an unsent draft: it belongs to no card and is
  // kept with the canvas itself.
  const std::string project = blank_project("提示词不丢");
  const std::string q = quoted(project);
  const std::string at = page(fmt::format(R"(
    await openProject({});
    const field = await until("the prompt field", () => $("[data-gen-panel] .gen-prompt"));
    await frames();
    const p = centre(field);
    return [Math.round(p.x), Math.round(p.y)];)", q));
  const auto point = json::parse(at);
  ASSERT_TRUE(point && point->is_array()) << at;
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // One click is enough here, because the panel's prompt is a field from the start.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(main->area.x + static_cast<int>((*point)[0].as_unsigned())),
                         std::to_string(main->area.y + static_cast<int>((*point)[1].as_unsigned())), "click", "1"}),
            0);
  ASSERT_EQ(page(R"(
    await until("the prompt's focus", () => document.activeElement === $("[data-gen-panel] .gen-prompt"));
    window.__before_crash = true;
    return true;)"),
            "true");
  // Plain ASCII, so that each character is a key the keyboard layout has and no input method is
  // involved.
  const std::string typed = "neon street in the rain";
  ASSERT_EQ(s().xdotool({"type", "--delay", "30", typed}), 0);
  // The draft is a string of JSON on the canvas record, with the prompt inside its composer
  // object. Each level may be absent before the first save, so each lookup is tested, and the
  // answer is then an empty string. The text is copied out before the parsed draft goes out of
  // scope.
  auto drafted = [&] {
    const json::Value snap = snapshot(project);
    auto d = json::parse(snap["canvas"]["draftJson"].as_string());
    const json::Value* c = d ? d->find("composer") : nullptr;
    const json::Value* prompt = c ? c->find("prompt") : nullptr;
    return prompt && prompt->is_string() ? prompt->as_string() : std::string();
  };
  // The kill below has to wait for this. If the draft were not stored by then, the test could not
  // tell a lost save from one that had never begun.
  EXPECT_TRUE(eventually([&] { return drafted() == typed; }, 5s)) << "written: " << drafted();
  ASSERT_TRUE(kill_pages());
  // A field's content is its value and not its textContent, unlike the note above.
  EXPECT_EQ(reloaded_page(fmt::format(R"(
      await openProject({});
      return (await until("the prompt field", () => $("[data-gen-panel] .gen-prompt"))).value;)", q)),
            quoted(typed));
}

// Real input on the display: the pointer and the keys as a person uses them,
// the effects read back from the store.
class CanvasInputTest : public CanvasScreenTest {
 protected:
  // A picture drawn into a prompt, and a note, on a new project's canvas.
  std::string seeded(const std::string& name) {
    // The name serves as the project's name and as the prefix of the ids, for example undo-note
    // and undo-t. It is put into JSON without escaping, so it has to be plain text, and each call
    // in the suite needs a new one or the ids would meet again.
    const std::string project = blank_project(name);
    const auto pics = import_pictures(1, 7);
    const std::string q = quoted(project);
    call("project_thread_create", fmt::format(R"({{"value":{{"id":"{0}-t","projectId":{1},"title":"主线","origin":"direct"}}}})", name, q));
    // The cards are all 220 by 150, so a card's middle lies 110 right of and 75 below its stored
    // corner.
    auto place = [&](const std::string& id, const std::string& kind, const std::string& extra, const std::string& payload, double x, double y) {
      call("project_canvas_node_create",
           fmt::format(R"({{"value":{{"id":"{}","projectId":{},"kind":"{}",{}"payloadJson":{},"x":{},"y":{},"width":220,"height":150,"zIndex":1,"positionLocked":false}}}})",
                       id, q, kind, extra, quoted(payload), x, y));
    };
    // The three cards leave gaps between them: the picture spans 0 to 220, the prompt 320 to 540
    // on the same line, and the note begins at 260 further down. Several tests rely on these
    // numbers, such as the 320 between picture and prompt.
    place(name + "-ref", "asset", fmt::format(R"("assetId":{},"role":"reference",)", quoted(pics[0])), R"({"schema_version":1,"snapshot":{"name":"参考"}})", 0, 0);
    place(name + "-prompt", "prompt", fmt::format(R"("threadId":"{}-t",)", name), R"({"schema_version":1,"text":"海边的灯塔"})", 320, 0);
    place(name + "-note", "note", "", R"({"schema_version":1,"text":"便签"})", 0, 260);
    call("project_canvas_edge_create",
         fmt::format(R"({{"value":{{"id":"{0}-e","projectId":{1},"threadId":"{0}-t","fromNodeId":"{0}-ref","toNodeId":"{0}-prompt","kind":"input","ordinal":0}}}})", name, q));
    return project;
  }

  // The canvas opened at 100 %, its cards' centres in root coordinates.
  std::map<std::string, std::pair<int, int>> open_at_rest(const std::string& project, std::size_t cards) {
    // The argument cards counts what the page draws, so a group's frame has to be included: a
    // seeded canvas with one group needs 4. The centres are read only after two equal looks at the
    // view's transform, since coordinates taken during a motion would miss the cards.
    const std::string got = page(fmt::format(R"(
      await openProject({0});
      await until("the cards", () => $$(".react-flow__node").length === {1});
      let last = "";
      await until("the view at rest", () => {{ const t = $(".react-flow__viewport").style.transform; const same = t === last; last = t; return same; }});
      await frames();
      return Object.fromEntries($$(".react-flow__node").map((n) => [n.dataset.id, [centre(n).x, centre(n).y]]));)",
                                           quoted(project), cards));
    auto v = json::parse(got);
    // Fatal assertions are not possible in a function that returns a value, so the failure is
    // recorded and an empty map returned. Callers check that the ids they need are there.
    EXPECT_TRUE(v && v->is_object()) << got;
    std::map<std::string, std::pair<int, int>> out;
    auto main = s().window_titled("Lumenarch");
    if (!v || !v->is_object() || !main) return out;
    // Page coordinates become display coordinates by adding the window's origin. The fraction of a
    // pixel is cut off, which does not matter at the middle of a card.
    for (const auto& [id, p] : v->as_object())
      out[id] = {main->area.x + static_cast<int>(p[0].as_double()), main->area.y + static_cast<int>(p[1].as_double())};
    return out;
  }

  // A pointer drag from (x0, y0) to (x1, y1) with `held` keys down; the
  // button goes up once `arrived` says the page followed the pointer there
  // (the engine folds quick moves together, and a release before the last
  // move is seen would drop it).
  static bool drag(int x0, int y0, int x1, int y1, const std::vector<std::string>& held, const std::string& arrived) {
    // Builds the pointer command for one position; each step of the drag is a separate run of the
    // input tool.
    auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)}; };
    // The keys go down before the button, so the page sees the modifier already when the drag
    // begins.
    for (const auto& k : held)
      if (s().xdotool({"keydown", k}) != 0) return false;
    if (s().xdotool(at(x0, y0)) != 0 || s().xdotool({"mousedown", "1"}) != 0) return false;
    // Six steps of equal length, with the multiplication before the division so that the last step
    // ends exactly at the target. From 0 to 300 the pointer passes 50, 100, 150, 200, 250 and 300.
    // A single jump could be taken for a click somewhere else and not for a drag.
    for (int i = 1; i <= 6; ++i)
      if (s().xdotool(at(x0 + (x1 - x0) * i / 6, y0 + (y1 - y0) * i / 6)) != 0) return false;
    // The pointer rests there, trembling by a pixel as a hand does, until the
    // page has caught up with it (60 s at most).
    bool seen = false;
    for (int i = 0; i < 120 && !seen; ++i) {
      // The pair of braces in the script is the placeholder that takes the expression in arrived,
      // not an empty function body. Each look lasts up to 500 ms, and 120 of them make the 60 s.
      seen = page(fmt::format(R"(return await until("the pointer followed", () => {}, 500).then(() => true, () => false);)", arrived)) == "true";
      // The position alternates between x1 and x1 + 1, because a pointer told to go where it
      // already is causes no move for the page to see.
      if (!seen && s().xdotool(at(x1 + (i % 2), y1)) != 0) return false;
    }
    // The pointer goes back to x1 first, as the trembling may have left it one pixel to the right.
    // The flag seen is tested last, so the button is released even when the page never caught up.
    bool ok = s().xdotool(at(x1, y1)) == 0 && s().xdotool({"mouseup", "1"}) == 0 && seen;
    // The key-up call stands before ok in the condition, so each key is released even after an
    // earlier failure. A key left down would change the input of the tests that follow.
    for (const auto& k : held) ok = s().xdotool({"keyup", k}) == 0 && ok;
    return ok;
  }

  // A real click of `button` at a point of the main window's page.
  static bool click_page(double x, double y, int button = 1) {
    // The window is looked up for each click, so a window that has moved in the meantime is still
    // hit at the right place.
    auto main = s().window_titled("Lumenarch");
    if (!main) return false;
    return s().xdotool({"mousemove", std::to_string(main->area.x + static_cast<int>(x)), std::to_string(main->area.y + static_cast<int>(y)),
                        "click", std::to_string(button)}) == 0;
  }
  // `body` answers [x, y] of the page: clicked there for real.
  bool click_where(const std::string& body, int button = 1) {
    // The script can do its preparations first, such as opening a panel, and ends by answering the
    // point. Anything but a list of two is recorded as a failure, and nothing is clicked.
    const std::string got = page(body);
    auto v = json::parse(got);
    EXPECT_TRUE(v && v->is_array() && v->as_array().size() == 2) << got;
    if (!v || !v->is_array() || v->as_array().size() != 2) return false;
    return click_page(v->as_array()[0].as_double(), v->as_array()[1].as_double(), button);
  }

  // Polls the store until `done` holds of the canvas (60 s at most).
  json::Value stored_until(const std::string& project, const std::function<bool(const json::Value&)>& done) {
    // When the time runs out, the last snapshot is returned without any sign of it. Callers
    // therefore have to check the condition again on what they get, and can print it if it does
    // not hold.
    json::Value snap;
    for (int i = 0; i < 1200; ++i) {
      snap = snapshot(project);
      if (done(snap)) return snap;
      std::this_thread::sleep_for(50ms);
    }
    return snap;
  }
};

TEST_F(CanvasInputTest, ACardDraggedByTheMouseGoesBackWithCtrlZAndComesAgainWithCtrlShiftZ) {
  // The drag is made with a real pointer, and its undo and redo with real keys. The stored
  // position is the measure for all three.
  const std::string project = seeded("undo");
  const auto at = open_at_rest(project, 3);
  ASSERT_TRUE(at.contains("undo-note"));
  // A missing note gives -1, -1, which none of the conditions below accepts.
  auto note_at = [](const json::Value& snap) {
    for (const auto& n : snap["nodes"].as_array())
      if (n["id"].as_string() == "undo-note") return std::pair{n["x"].as_double(), n["y"].as_double()};
    return std::pair{-1.0, -1.0};
  };
  // The start of the drag in display coordinates; the note's stored corner is 0, 260.
  const auto [x0, y0] = at.at("undo-note");
  const auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // Under the pointer: the card's centre, in the page.
  ASSERT_TRUE(drag(x0, y0, x0 + 300, y0 + 120, {},
                   fmt::format(R"((() => {{ const c = centre(node("undo-note")); return Math.abs(c.x - {}) < 4 && Math.abs(c.y - {}) < 4; }})())",
                               x0 + 300 - main->area.x, y0 + 120 - main->area.y)))
      << page(R"(return centre(node("undo-note"));)") << " want "
      << x0 + 300 - main->area.x << "," << y0 + 120 - main->area.y;
  // Any value well beyond 0 shows that the drag was written. The exact number is taken from the
  // store afterwards, because grid or rounding may shift it from 300.
  auto moved = stored_until(project, [&](const json::Value& v) { return note_at(v).first > 100; });
  const auto [mx, my] = note_at(moved);
  ASSERT_GT(mx, 100) << "the drag was not written: " << mx << "," << my;
  // The note began at 260 and was pulled down by 120, so about 380 is expected, with 30 to spare
  // either way.
  EXPECT_NEAR(my, 260 + 120, 30);

  ASSERT_EQ(s().xdotool({"key", "ctrl+z"}), 0);
  // The start values are compared exactly: undo has to restore the stored position itself and not
  // one near it.
  auto back = stored_until(project, [&](const json::Value& v) { return note_at(v) == std::pair{0.0, 260.0}; });
  EXPECT_EQ(note_at(back), (std::pair{0.0, 260.0})) << "Ctrl+Z did not put the card back";
  ASSERT_EQ(s().xdotool({"key", "ctrl+shift+z"}), 0);
  // Redo is held against the position that was written after the drag, not against the pointer's
  // target, so any shift at the drop has to be reproduced as well.
  auto again = stored_until(project, [&](const json::Value& v) { return note_at(v) == std::pair{mx, my}; });
  EXPECT_EQ(note_at(again), (std::pair{mx, my})) << "Ctrl+Shift+Z did not move it again";
}

TEST_F(CanvasInputTest, CtrlCCtrlVMakesASecondPairWithItsEdge) {
  const std::string project = seeded("paste");
  const auto at = open_at_rest(project, 3);
  ASSERT_TRUE(at.contains("paste-ref") && at.contains("paste-prompt"));
  // The picture, then the prompt with Ctrl held: both selected.
  const auto [rx, ry] = at.at("paste-ref");
  // Both points were read before the first click, which selects a card without moving it or the
  // view.
  const auto [px, py] = at.at("paste-prompt");
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(rx), std::to_string(ry), "click", "1"}), 0);
  // All steps go in one command, so the key is down exactly around the click and is released with
  // it. Ctrl makes the click add to the selection instead of replacing it.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(px), std::to_string(py), "keydown", "ctrl", "click", "1", "keyup", "ctrl"}), 0);
  // The condition ends in the count itself, so the script answers 2 once it holds. Copying earlier
  // might take one card only.
  ASSERT_EQ(page(R"(return await until("two selected", () => $$(".react-flow__node.selected").length === 2 && $$(".react-flow__node.selected").length);)"), "2");
  ASSERT_EQ(s().xdotool({"key", "ctrl+c", "ctrl+v"}), 0);
  // The seeded canvas has one edge, so the second one is the sign that the paste reached the
  // store.
  auto snap = stored_until(project, [](const json::Value& v) { return v["edges"].as_array().size() == 2; });
  ASSERT_EQ(snap["edges"].as_array().size(), 2u);
  const auto boxes = visible_nodes(snap);
  // Three seeded cards and two copies; the note was not selected and must not have been copied.
  ASSERT_EQ(boxes.size(), 5u);
  const json::Value* fresh = nullptr;
  // The seeded edge is known by its id, so the other one is the copy. The pointer refers into
  // snap, which is not changed after this.
  for (const auto& e : snap["edges"].as_array())
    if (e["id"].as_string() != "paste-e") fresh = &e;
  ASSERT_TRUE(fresh);
  // The copied edge must join the copies. That follows from the checks below, where its ends lie
  // to the right of the original picture and are the two cards selected.
  const auto& from = boxes.at((*fresh)["fromNodeId"].as_string());
  const auto& to = boxes.at((*fresh)["toNodeId"].as_string());
  // The copies lie a step from the originals, the edge between them.
  EXPECT_GT(from.x, 0);
  // The originals begin at 0 and 320. An exact 320 between the copies means both were shifted by
  // the same amount.
  EXPECT_EQ(to.x - from.x, 320);
  EXPECT_EQ((*fresh)["kind"].as_string(), "input");
  // And the copies are what is selected.
  const std::string picked = page(R"(
    await until("the copies selected", () => $$(".react-flow__node.selected").length === 2 && !$(".react-flow__node.selected[data-id^=paste]"));
    return $$(".react-flow__node.selected").map((n) => n.dataset.id).sort().join(" ");)");
  // The page sorts its ids before joining them, so the expected pair is sorted too; which end
  // comes first is of no account.
  std::vector<std::string> copies = {(*fresh)["fromNodeId"].as_string(), (*fresh)["toNodeId"].as_string()};
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(picked, quoted(copies[0] + " " + copies[1]));
}

TEST_F(CanvasInputTest, ADragAroundThreeCardsSelectsThemAndNoText) {
  // One way of drawing the selection box. The fields key and held differ in time: key is struck
  // and let go before the drag, while the keys in held stay down during it.
  struct Way {
    const char* name;
    const char* key;  // pressed first, if any
    std::vector<std::string> held;
  };
  const std::vector<Way> ways = {{"Shift+drag", nullptr, {"shift"}}, {"a drag with the select tool (V)", "v", {}}};
  int round = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    // Each round has a project of its own, box0 and then box1, so the second begins without the
    // first one's selection.
    const std::string project = seeded(fmt::format("box{}", round++));
    const auto at = open_at_rest(project, 3);
    ASSERT_EQ(at.size(), 3u);
    // The tool has to be shown as active before the drag starts; otherwise the same drag on empty
    // canvas might be handled by the tool that was active before.
    if (w.key) {
      ASSERT_EQ(s().xdotool({"key", w.key}), 0);
      ASSERT_EQ(page(R"(return !!(await until("the select tool", () => $("[data-tool=select].active"))))"), "true");
    }
    // The corners start at opposite extremes, so the first card sets all four. They are taken from
    // the centres of the cards, and the margins of 160 and 110 used in the drag are therefore
    // larger than half a card, 110 and 75. The box begins 50 px beside and 35 px above the
    // outermost cards.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = 0, y1 = 0;
    for (const auto& [id, p] : at) x0 = std::min(x0, p.first), y0 = std::min(y0, p.second), x1 = std::max(x1, p.first), y1 = std::max(y1, p.second);
    // From beside the top left card to beyond the bottom right one.
    ASSERT_TRUE(drag(x0 - 160, y0 - 110, x1 + 160, y1 + 110, w.held, R"($$(".react-flow__node.selected").length === 3)"));
    const std::string got = page(R"(
      await until("three selected", () => $$(".react-flow__node.selected").length === 3);
      return [$$(".react-flow__node.selected").length, String(window.getSelection())];)");
    // The empty string is the page's text selection: the drag must not have marked the words it
    // passed over.
    EXPECT_EQ(got, R"([3,""])");
  }
}

TEST_F(CanvasInputTest, APictureDraggedFromTheLibraryPanelLandsWhereItWasDropped) {
  const std::string project = seeded("panel");
  // The map of centres is not needed here. The call opens the project and waits for the view to
  // rest, so that the transform read next stays valid until the drop.
  open_at_rest(project, 3);
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The script answers six numbers: the tile's centre, the drop point in the page, and the same
  // drop point in canvas units. The last pair is the point less the pane's corner and the pan,
  // divided by the zoom: with the corner at 100, a pan of 50 and a zoom of 1, a drop at x = 700
  // lands at 550. The listener notes on window that a drag has arrived over the canvas.
  const std::string got = page(R"(
    $("[data-open-library]").click();
    const tile = await until("a picture in the panel", () => $("[data-panel-asset] img"));
    await until("its picture drawn", () => tile.complete && tile.naturalWidth > 0);
    await frames();
    window.over = false;
    $(".flow").addEventListener("dragover", () => (window.over = true), { capture: true });
    const t = centre(tile);
    const f = $(".react-flow").getBoundingClientRect();
    const to = { x: Math.round(f.left + f.width * 0.7), y: Math.round(f.top + f.height * 0.7) };
    const vp = /translate\(\s*(-?[\d.]+)px,\s*(-?[\d.]+)px\)\s*scale\(([\d.]+)\)/.exec($(".react-flow__viewport").style.transform).slice(1).map(Number);
    return [t.x, t.y, to.x, to.y, (to.x - f.left - vp[0]) / vp[2], (to.y - f.top - vp[1]) / vp[2]];)");
  auto v = json::parse(got);
  ASSERT_TRUE(v && v->is_array()) << got;
  // Reads one of the six numbers: 0 and 1 the tile, 2 and 3 the drop point in the page, 4 and 5
  // the drop point on the canvas.
  auto n = [&](std::size_t i) { return (*v).as_array()[i].as_double(); };
  // The last argument asks the page whether it has seen the drag over the canvas, which is the
  // flag set by the listener above.
  ASSERT_TRUE(pointer_drag(s(), main->area.x + static_cast<int>(n(0)), main->area.y + static_cast<int>(n(1)), 6, 4,
                           main->area.x + static_cast<int>(n(2)), main->area.y + static_cast<int>(n(3)),
                           [&] { return page("return window.over;") == "true"; }))
      << "the drag never reached the canvas";
  // Three seeded cards and the dropped one.
  auto snap = stored_until(project, [](const json::Value& v) { return visible_nodes(v).size() == 4; });
  const auto boxes = visible_nodes(snap);
  ASSERT_EQ(boxes.size(), 4u);
  // The seeded ids begin with panel-, so the one that is left is the new card, whose id the test
  // does not know beforehand.
  for (const auto& [id, box] : boxes) {
    if (id.starts_with("panel-")) continue;
    // Its corner where the pointer let go.
    EXPECT_NEAR(box.x, n(4), 2.0) << got;
    EXPECT_NEAR(box.y, n(5), 2.0) << got;
  }
}

TEST_F(CanvasInputTest, AGenerationsResultOutOfViewIsBroughtIntoViewByItsNotice) {
  const std::string project = blank_project("视图之外");
  const std::string q = quoted(project);
  // No page has opened this project yet, so its canvas is asked for through the bridge before a
  // view is stored for it.
  call("project_canvas_ensure", fmt::format(R"({{"projectId":{}}})", q));
  // The view was left far from where the program puts its cards.
  call("project_canvas_view_upsert",
       fmt::format(R"({{"value":{{"projectId":{},"panX":-40000,"panY":-40000,"zoom":1,"viewMode":"canvas","timelineScope":"focused"}}}})", q));
  // The result is held back until the prompt card is known to be stored, which keeps the two
  // stages apart.
  fs::remove(dreamina_state_->path() / "go");
  ASSERT_EQ(page(fmt::format(R"(
    await openProject({0});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "雾中的港口");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    // Out of view, the card is not in the page: it is looked for in the store.
    const prompts = async () => (await window.__LUMENARCH__.invoke("project_canvas_get", {{ projectId: {0} }})).nodes.filter((n) => n.kind === "prompt").length;
    for (const end = Date.now() + 60000; (await prompts()) !== 1; await new Promise((r) => setTimeout(r, 100)))
      if (Date.now() > end) throw new Error("timed out waiting for the prompt card");
    return true;)",
                           q)),
            "true");
  // From here on the result can arrive. The script that follows allows 180 s for it and a further
  // 60 s for the notice.
  write_file(dreamina_state_->path() / "go", "");
  // Out of view, the card is not in the page: it is looked for in the store.
  const std::string at = page(fmt::format(R"(
    const made = async () => (await window.__LUMENARCH__.invoke("project_canvas_get", {{ projectId: {} }})).nodes.some((n) => n.kind === "asset" && n.role === "output");
    for (const end = Date.now() + 180000; !(await made()); await new Promise((r) => setTimeout(r, 100)))
      if (Date.now() > end) throw new Error("timed out waiting for the result card");
    const go = await until("the notice", () => $("[data-away]") && button("前往查看", $("[data-away]")), 60000);
    await frames();
    const c = centre(go);
    return [c.x, c.y];)", q));
  // The centre of the notice's button, in page coordinates.
  auto v = json::parse(at);
  ASSERT_TRUE(v && v->is_array()) << at;
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const int x = main->area.x + static_cast<int>((*v).as_array()[0].as_double());
  const int y = main->area.y + static_cast<int>((*v).as_array()[1].as_double());
  // A real click, so the notice must also be reachable: anything lying over it would take the
  // click instead.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  // The result card is then inside the canvas's visible part, and the notice gone.
  EXPECT_EQ(page(R"(
    const inside = () => {
      const f = $(".react-flow").getBoundingClientRect();
      const el = $(".react-flow__node-asset");
      if (!el) return false;
      const n = el.getBoundingClientRect();
      return n.left >= f.left && n.right <= f.right && n.top >= f.top && n.bottom <= f.bottom;
    };
    await until("the card in view", () => inside() && !$("[data-away]"), 30000);
    return true;)"),
            "true");
}

TEST_F(CanvasInputTest, ShowOnCanvasFromTheLibraryOpensTheCanvasCentredOnTheAssetsCard) {
  const std::string project = blank_project("找到这张图");
  const std::string q = quoted(project);
  // A seed no other test of this suite uses, so this picture has its own file and its tile can be
  // found by the id returned.
  const auto pics = import_pictures(1, 41);
  // The cards below are written before the page has ever opened the project, so the canvas has to
  // be there first.
  call("project_canvas_ensure", fmt::format(R"({{"projectId":{}}})", q));
  // Far from where the canvas opens.
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"far-card","projectId":{},"kind":"asset","assetId":{},"role":"reference","payloadJson":{},"x":4200,"y":-2600,"width":240,"height":180,"zIndex":1,"positionLocked":false}}}})",
                   q, quoted(pics[0]), quoted(R"({"schema_version":1,"snapshot":{"name":"远处"}})")));
  // The second card lies at the origin, so a view that ignores the request and shows the canvas's
  // start has something to show and fails the centring check.
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"near-card","projectId":{},"kind":"note","payloadJson":{},"x":0,"y":0,"width":220,"height":140,"zIndex":1,"positionLocked":false}}}})",
                   q, quoted(R"({"schema_version":1,"text":"近处"})")));
  // The picture's tile in the library, pressed with the right button.
  ASSERT_TRUE(click_where(fmt::format(R"(
    (await until("the rail", () => $(".rail-item[data-screen=library]"))).click();
    const tile = await until("the picture's tile", () => $('.tile[data-id={}]'));
    tile.scrollIntoView({{ block: "center" }});
    await frames();
    const c = centre(tile);
    return [c.x, c.y];)", quoted(pics[0])), 3));
  // The menu entry is found by its visible text and clicked with the real pointer; the script
  // waits, since the menu opens only after the right click has been handled.
  ASSERT_TRUE(click_where(R"(
    const item = await until("the menu entry", () => $$(".menu [role=menuitem]").find((i) => i.textContent.trim() === "在画布上显示"));
    await frames();
    const c = centre(item);
    return [c.x, c.y];)"));
  // The canvas opens with the card selected, and the view it stored has
  // the card's middle in the middle of the pane.
  const std::string pane = page(fmt::format(R"(
    await until("the canvas", () => $('.canvas-screen[data-canvas={}]'));
    await until("the card selected", () => $('.react-flow__node.selected[data-id="far-card"]'));
    const r = $(".flow").getBoundingClientRect();
    return [r.width, r.height];)", q));
  // The size of the pane is needed to say where its middle is; the stored view holds only the pan
  // and the zoom.
  auto size = json::parse(pane);
  ASSERT_TRUE(size && size->is_array()) << pane;
  const double w = size->as_array()[0].as_double(), h = size->as_array()[1].as_double();
  // The card's middle is 4200 + 120 across and -2600 + 90 down, that is 4320 and -2510. On the
  // pane it appears at pan + middle * zoom, which has to equal half the pane's size to within 2
  // px. In a pane 1000 wide at zoom 1, panX would have to be -3820. A canvas with no stored view
  // yet does not count as centred.
  auto centred = [&](const json::Value& snap) {
    const auto& v = snap["view"];
    if (!v.is_object()) return false;
    const double z = v["zoom"].as_double();
    return std::abs(v["panX"].as_double() + (4200 + 120) * z - w / 2) < 2 && std::abs(v["panY"].as_double() + (-2600 + 90) * z - h / 2) < 2;
  };
  const json::Value snap = stored_until(project, centred);
  EXPECT_TRUE(centred(snap)) << json::to_string(snap["view"]) << " pane " << w << "x" << h;
  // And the card is where the person looks.
  EXPECT_EQ(page(R"(
    const f = $(".flow").getBoundingClientRect();
    const middle = () => {
      const c = centre(node("far-card"));
      return Math.abs(c.x - (f.left + f.width / 2)) < 4 && Math.abs(c.y - (f.top + f.height / 2)) < 4;
    };
    return await until("the card in the middle", middle, 30000).then(() => true, () => JSON.stringify([centre(node("far-card")), f]));)"),
            "true");
}

TEST_F(CanvasInputTest, ACardDraggedIntoAGroupsFrameBecomesItsMemberAndCtrlZTakesItOut) {
  // Membership is changed in three ways, by a drop, by undo and by the card's menu. After each
  // change the test waits for the store, and before it opens a menu also for the frame's own
  // count.
  const std::string project = seeded("grp");
  const std::string q = quoted(project);
  // The frame spans 640 to 1060 across and -40 to 280 down, clear of the prompt that ends at 540,
  // and starts without members. A card that belongs to it later must have been put there by the
  // test.
  call("project_canvas_group_create",
       fmt::format(R"({{"value":{{"id":"grp-g","projectId":{},"name":"候选","x":640,"y":-40,"width":420,"height":320,"zIndex":0}},"nodeIds":[]}})", q));
  // Three cards and the frame, which the page draws as a node too; its centre is where the note
  // will be dropped.
  const auto at = open_at_rest(project, 4);
  ASSERT_TRUE(at.contains("grp-note") && at.contains("grp-g"));
  const auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const auto [x0, y0] = at.at("grp-note");
  const auto [gx, gy] = at.at("grp-g");
  // The drag counts as arrived when the note's centre is within 4 px of the frame's centre, so the
  // drop falls well inside the frame.
  ASSERT_TRUE(drag(x0, y0, gx, gy, {},
                   fmt::format(R"((() => {{ const c = centre(node("grp-note")); return Math.abs(c.x - {}) < 4 && Math.abs(c.y - {}) < 4; }})())",
                               gx - main->area.x, gy - main->area.y)));
  // The id of the group the note belongs to, or an empty string if it belongs to none.
  auto member = [](const json::Value& snap) {
    for (const auto& i : snap["groupItems"].as_array())
      if (i["nodeId"].as_string() == "grp-note") return i["groupId"].as_string();
    return std::string();
  };
  // The frame counts its members as the canvas read again holds them.
  const auto members_drawn = [&](int n) {
    // The wait gives the page time to read the canvas again. The text of the counter has to be
    // exactly the number, so 1 is not taken for 10.
    return page(fmt::format(R"(return !!(await until("{0} members drawn", () => $('[data-group="grp-g"] .count')?.textContent === "{0}"));)", n));
  };
  const json::Value joined = stored_until(project, [&](const json::Value& v) { return !member(v).empty(); });
  EXPECT_EQ(member(joined), "grp-g") << json::to_string(joined["groupItems"]);
  // The frame draws it as its own.
  EXPECT_EQ(members_drawn(1), "true");
  // One Ctrl+Z takes back the drop: out of the group and where it was.
  ASSERT_EQ(s().xdotool({"key", "ctrl+z"}), 0);
  // Both halves are asked of the same snapshot after a single key press. If the drop were kept as
  // two steps in the history, only one of them would be undone and the wait would run out.
  const json::Value back = stored_until(project, [&](const json::Value& v) { return member(v).empty() && visible_nodes(v).at("grp-note").x == 0; });
  EXPECT_EQ(member(back), "");
  EXPECT_EQ(visible_nodes(back).at("grp-note").y, 260);

  // The card's menu puts it into the group and takes it out again.
  auto menu_entry = [&](const std::string& label) {
    // An entry may contain more than its label, for example a mark for a list that opens beside
    // it. The text of its first child is therefore tried as well as the whole text.
    return fmt::format(R"(
      const item = await until("the entry", () => $$(".menu [role=menuitem]").find((i) => i.firstChild?.textContent?.trim() === {0} || i.textContent.trim() === {0}));
      await frames();
      const c = centre(item);
      return [c.x, c.y];)", quoted(label));
  };
  // The menu is opened only after the frame shows no members again, so it is built from the state
  // after the undo.
  ASSERT_EQ(members_drawn(0), "true");
  // The undo put the card back, so the point read before the drag lies on it again.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "click", "3"}), 0);
  // Over the entry, its list of groups opens.
  const std::string join = page(menu_entry("加入分组"));
  auto j = json::parse(join);
  ASSERT_TRUE(j && j->is_array()) << join;
  // The pointer is only moved here and not clicked, since hovering is what opens the list.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(main->area.x + static_cast<int>(j->as_array()[0].as_double())),
                         std::to_string(main->area.y + static_cast<int>(j->as_array()[1].as_double()))}),
            0);
  // The search is limited to the submenu, as the name of the group could also occur in the menu
  // beside it.
  ASSERT_TRUE(click_where(R"(
    const item = await until("the group in the list", () => $$(".menu.submenu [role=menuitem]").find((i) => i.textContent.trim() === "候选"));
    await frames();
    const c = centre(item);
    return [c.x, c.y];)"));
  const json::Value by_menu = stored_until(project, [&](const json::Value& v) { return !member(v).empty(); });
  EXPECT_EQ(member(by_menu), "grp-g");
  ASSERT_EQ(members_drawn(1), "true");
  // Joining through the menu changes the membership and leaves the card where it was, so the same
  // point is used once more.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "click", "3"}), 0);
  // The entry for leaving carries the group's name, so finding it also shows that the menu knows
  // which group the card is in.
  ASSERT_TRUE(click_where(menu_entry("移出分组「候选」")));
  const json::Value out = stored_until(project, [&](const json::Value& v) { return member(v).empty(); });
  EXPECT_EQ(member(out), "");
}

TEST_F(CanvasInputTest, AProjectLeftUntitledIsNamedAfterItsFirstPrompt) {
  // Finds a project whose name was not given by hand. The answer is a copy, so it outlives the
  // list it came from.
  auto untitled = [&]() -> std::optional<json::Value> {
    const json::Value list = call("list_projects");
    for (const auto& p : list.as_array())
      if (p["title_source"].as_string() != "manual") return p;
    return std::nullopt;
  };
  // The new project is recognised only by its title source, so there must be none of that kind
  // before. A test of this suite that left such a project behind would stop this one here.
  ASSERT_FALSE(untitled()) << json::to_string(call("list_projects"));
  // A blank project whose name is left as offered.
  ASSERT_TRUE(click_where(R"(
    await projectsScreen();
    const b = await until("the button", () => button("新建空白项目"));
    const c = centre(b);
    return [c.x, c.y];)"));
  // The field has to have the focus and a name already in it, since the next key accepts it as it
  // stands.
  ASSERT_EQ(page(R"(return !!(await until("the name field", () => document.activeElement === $(".modal input") && $(".modal input"))).value;)"), "true");
  ASSERT_EQ(s().xdotool({"key", "Return"}), 0);
  // The page is not asked for the new id; the project is looked for in the store for up to 60 s.
  std::optional<json::Value> made;
  for (int i = 0; i < 1200 && !made; ++i) {
    made = untitled();
    if (!made) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(made) << "no untitled project was made";
  EXPECT_EQ((*made)["title_source"].as_string(), "default");
  const std::string project = (*made)["id"].as_string();
  // Kept so that a failure shows the name the project had before its prompt.
  const std::string provisional = (*made)["name"].as_string();
  // Its first prompt, typed into a prompt card.
  ASSERT_TRUE(click_where(fmt::format(R"(
    await openProject({});
    const b = await until("the prompt button", () => $("[data-add-prompt]"));
    const c = centre(b);
    return [c.x, c.y];)", quoted(project))));
  ASSERT_EQ(page(R"(return !!(await until("the prompt field", () => document.activeElement === $(".modal input")));)"), "true");
  // The blanks at both ends are deliberate: the project's name is expected without them.
  ASSERT_EQ(s().xdotool({"type", "--delay", "30", "  lighthouse at dawn  "}), 0);
  // Return is sent only after the field has received the last word, or a shorter text could be
  // accepted.
  ASSERT_EQ(page(R"(return await until("typed", () => $(".modal input").value.includes("dawn")) && true;)"), "true");
  ASSERT_EQ(s().xdotool({"key", "Return"}), 0);
  // Name and source are taken from the same list, so the two always belong to one state. If the
  // change never comes, name ends as the last one stored and source shows why the loop ran on.
  std::string name = provisional, source;
  for (int i = 0; i < 1200 && source != "first_prompt"; ++i) {
    const json::Value list = call("list_projects");
    for (const auto& p : list.as_array())
      if (p["id"].as_string() == project) name = p["name"].as_string(), source = p["title_source"].as_string();
    if (source != "first_prompt") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(source, "first_prompt");
  EXPECT_EQ(name, "lighthouse at dawn");
  // The canvas's heading says so without a reload.
  EXPECT_EQ(page(R"(return await until("the heading", () => $(".project-head h1")?.textContent === "lighthouse at dawn" && $(".project-head h1").textContent);)"),
            "\"lighthouse at dawn\"");
}


TEST_F(CanvasInputTest, ShowOnCanvasFromAJobCentresItsPromptCard) {
  // The job's own button is used while the job is still waiting, so it is the prompt card that has
  // to be found and not a result.
  const std::string project = blank_project("任务在哪");
  const std::string q = quoted(project);
  // As no page has opened the project, the canvas is asked for before its view is stored.
  call("project_canvas_ensure", fmt::format(R"({{"projectId":{}}})", q));
  // The view was left far from where the job's card goes.
  call("project_canvas_view_upsert",
       fmt::format(R"({{"value":{{"projectId":{},"panX":-30000,"panY":-30000,"zoom":1,"viewMode":"canvas","timelineScope":"focused"}}}})", q));
  // Without the go file the job stays in the panel as running for as long as the test needs its
  // button.
  fs::remove(dreamina_state_->path() / "go");
  ASSERT_TRUE(click_where(fmt::format(R"(
    await openProject({});
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    type($(".gen-prompt"), "港口的清晨");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    const go = await until("the job's button", () => $(".gen-job [data-show-on-canvas]"));
    await frames();
    const c = centre(go);
    return [c.x, c.y];)", q)));
  // The card must come to rest within 4 px of the pane's middle. If it does not within 30 s, the
  // script answers the two positions instead of true, and they appear in the failure.
  const std::string got = page(R"(
    const card = await until("the prompt card selected", () => $(".react-flow__node-prompt.selected"));
    const f = $(".flow").getBoundingClientRect();
    const middle = () => {
      const c = centre(card);
      return Math.abs(c.x - (f.left + f.width / 2)) < 4 && Math.abs(c.y - (f.top + f.height / 2)) < 4;
    };
    return await until("the card in the middle", middle, 30000).then(() => true, () => JSON.stringify([centre(card), f]));)");
  // Written before the result is checked, so that the held run can finish even if the check fails.
  write_file(dreamina_state_->path() / "go", "");
  EXPECT_EQ(got, "true");
}

TEST_F(CanvasInputTest, ShiftOneFitsTwoThousandCardsIntoWhatLiesClearOfThePanels) {
  const std::string project = blank_project("两千张便签");
  const std::string q = quoted(project);
  // 50 × 40 notes: 20,000 × 10,400 units, which fit only far below the
  // wheel's floor of 10 %.
  constexpr int kCols = 50, kCards = 2000;
  // Escaped once and used for each card, as the payload is the same for all of them.
  const std::string note = quoted(R"({"schema_version":1,"text":"便签"})");
  // The column is the remainder and the row the quotient of the division by 50: card 51 lies at
  // 400, 260 and the last one, 1999, at 19600, 10140.
  for (int i = 0; i < kCards; ++i)
    call("project_canvas_node_create",
         fmt::format(R"({{"value":{{"id":"fit-{}","projectId":{},"kind":"note","payloadJson":{},"x":{},"y":{},"width":220,"height":150,"zIndex":{},"positionLocked":false}}}})",
                     i, q, note, (i % kCols) * 400, (i / kCols) * 260, i));
  // Left at full size on the first cards.
  call("project_canvas_view_upsert",
       fmt::format(R"({{"value":{{"projectId":{},"panX":40,"panY":40,"zoom":1,"viewMode":"canvas","timelineScope":"focused"}}}})", q));
  // The page keeps only the cards near the view, and the script refuses to go on with 200 or more
  // of them, since fitting is meant to work for cards that are not drawn. It then searches the
  // pane in steps of 7 px for a point whose topmost element is the bare pane, leaving out 80 px on
  // the left and 260 px on the right.
  const json::Value empty = page_value(fmt::format(R"(
    await openProject({});
    await until("the cards", () => $$(".react-flow__node").length > 0);
    if ($$(".react-flow__node").length >= 200) throw new Error("the far cards are in the page");
    const f = $(".react-flow").getBoundingClientRect();
    for (let y = f.top + 20; y < f.bottom; y += 7)
      for (let x = f.left + 80; x < f.right - 260; x += 7)
        if (document.elementFromPoint(x, y)?.classList.contains("react-flow__pane")) return [Math.round(x), Math.round(y)];
    throw new Error("no empty canvas");)", q));
  ASSERT_TRUE(empty.is_array());
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // A click on empty canvas puts the keys there, then Shift+1.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(main->area.x + static_cast<int>(empty.as_array()[0].as_double())),
                         std::to_string(main->area.y + static_cast<int>(empty.as_array()[1].as_double())), "click", "1"}),
            0);
  // The key works on what has the focus, which the click just before has moved to the canvas.
  ASSERT_EQ(s().xdotool({"key", "shift+1"}), 0);
  // The view drawn once it rests (the store keeps no zoom below 10 %), and
  // what lies over the canvas, in the pane's own coordinates.
  const json::Value over = page_value(R"(
    const view = () => /translate\((-?[\d.e+-]+)px,\s*(-?[\d.e+-]+)px\)\s*scale\(([\d.e+-]+)\)/.exec($(".react-flow__viewport").style.transform)?.slice(1).map(Number);
    await until("the view fitted", () => view() && view()[2] < 0.1, 30000);
    let last = "";
    await until("the view at rest", () => { const t = $(".react-flow__viewport").style.transform; const same = t === last; last = t; return same; });
    await frames();
    const f = $(".react-flow").getBoundingClientRect();
    const rel = (r) => [r.left - f.left, r.top - f.top, r.right - f.left, r.bottom - f.top];
    return { view: view(), pane: [f.width, f.height], over: $$(".canvas-notice, .react-flow__controls, .canvas-overview").map((e) => rel(e.getBoundingClientRect())) };)");
  ASSERT_TRUE(over["view"].is_array()) << "the view was not fitted below the wheel's floor";
  const json::Value snap = snapshot(project);
  // The pan and zoom as drawn. They are applied below to the stored cards, since most of the two
  // thousand are not elements that could be measured.
  const double px = over["view"].as_array()[0].as_double(), py = over["view"].as_array()[1].as_double(), zoom = over["view"].as_array()[2].as_double();
  const double w = over["pane"].as_array()[0].as_double(), h = over["pane"].as_array()[1].as_double();
  const auto cards = visible_nodes(snap);
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(kCards));
  // Counting instead of asserting card by card gives one failure with a number and not up to two
  // thousand of them.
  int outside = 0, covered = 0;
  for (const auto& [id, b] : cards) {
    // The card's four sides on the pane. At zoom 0.05 and a pan of 100, a card from 400 to 620
    // appears from 120 to 131.
    const double l = b.x * zoom + px, t = b.y * zoom + py, r = (b.x + b.w) * zoom + px, d = (b.y + b.h) * zoom + py;
    if (l < 0 || t < 0 || r > w || d > h) ++outside;
    for (const auto& o : over["over"].as_array()) {
      const auto& a = o.as_array();
      // Two rectangles overlap when each begins before the other ends, in both directions. Sides
      // that merely touch do not count.
      if (l < a[2].as_double() && a[0].as_double() < r && t < a[3].as_double() && a[1].as_double() < d) {
        ++covered;
        // A card under two panels is counted once.
        break;
      }
    }
  }
  EXPECT_EQ(outside, 0) << "cards outside the pane at zoom " << zoom;
  EXPECT_EQ(covered, 0) << "cards under the notices, buttons or overview at zoom " << zoom;
  // Far out the backdrop paints every card as a box: the pane is not blank.
  EXPECT_EQ(page(R"(
    const c = $(".canvas-backdrop");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) painted++;
    return painted > (c.width * c.height) / 10;)"),
            "true");
  EXPECT_TRUE(s().screenshot(main->id, artefact("canvas-fit-2000.png")));
}

TEST_F(CanvasInputTest, AGenerationsPromptAndResultLandBesideTheirSourceClearOfOtherCards) {
  // The seeded canvas is rearranged so that the nearest free place is taken. The program has to
  // find another one that is still close, which is what the distances at the end measure.
  const std::string project = seeded("beside");
  const std::string q = quoted(project);
  // A card where the prompt would go right of its source, and the prompt
  // card already there moved off to the right, out of the way.
  call("project_canvas_node_update", fmt::format(R"({{"nodeId":"beside-prompt","value":{{"x":3000,"y":0,"width":220,"height":150,"zIndex":1,"positionLocked":false}}}})"));
  // The blocking note begins at 268, which is 48 beyond the source's right edge at 220, and lies
  // on the same line.
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"beside-block","projectId":{},"kind":"note","payloadJson":{},"x":268,"y":0,"width":220,"height":150,"zIndex":1,"positionLocked":false}}}})", q,
                   quoted(R"({"schema_version":1,"text":"挡路"})")));
  const auto at = open_at_rest(project, 4);
  ASSERT_TRUE(at.contains("beside-ref"));
  // The source picture chosen with the pointer, then taken as the reference.
  const auto [rx, ry] = at.at("beside-ref");
  // The click selects the source, which the panel's button then takes over as the reference; the
  // script waits for the selection first.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(rx), std::to_string(ry), "click", "1"}), 0);
  // The run is released only after the script has pressed the button, so a file left by an earlier
  // test cannot let it through sooner.
  fs::remove(dreamina_state_->path() / "go");
  ASSERT_EQ(page(R"(
    await until("the source selected", () => node("beside-ref").classList.contains("selected"));
    const panel = await until("the generation panel", () => $("[data-gen-panel]"));
    type($("select[data-provider]"), "jimeng");
    await until("the tool ready", () => $("[data-readiness=ready]"));
    (await until("the selection's button", () => !button("加入画布上选中的图片", panel).disabled && button("加入画布上选中的图片", panel))).click();
    await until("the reference", () => $$(".gen-ref").length === 1);
    type($(".gen-prompt"), "灯塔与晨雾");
    await until("the button", () => !button("生成", panel).disabled);
    button("生成", panel).click();
    return true;)"),
            "true");
  write_file(dreamina_state_->path() / "go", "");
  // The gap between two cards, taken as the larger of the horizontal and the vertical one, and 0
  // if they touch or overlap. The source, ending at 220, and the note beginning at 268 are 48
  // apart.
  auto apart = [](const Box& a, const Box& b) {
    return std::max({0.0, a.x - (b.x + b.w), b.x - (a.x + a.w), a.y - (b.y + b.h), b.y - (a.y + a.h)});
  };
  // Strict comparisons, so cards that share an edge do not lie over each other.
  auto meets = [](const Box& a, const Box& b) { return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h; };
  // The ids of the two cards the generation made.
  struct Made {
    std::string prompt, result;
  };
  // The seeded edge has the kind input, so an edge of the kind produced can only come from the
  // generation. It gives both ids at once; until it is stored they are empty.
  auto made = [](const json::Value& snap) {
    Made m;
    for (const auto& e : snap["edges"].as_array())
      if (e["kind"].as_string() == "produced") m = {e["fromNodeId"].as_string(), e["toNodeId"].as_string()};
    return m;
  };
  // Settled: the result is in, and no card lies over another.
  auto snap = stored_until(project, [&](const json::Value& v) {
    const Made m = made(v);
    // An empty id cannot be looked up, and without a result there is nothing to judge yet.
    if (m.result.empty()) return false;
    const auto boxes = visible_nodes(v);
    // Each pair is looked at once, the second card always coming after the first in the map.
    for (auto i = boxes.begin(); i != boxes.end(); ++i)
      for (auto j = std::next(i); j != boxes.end(); ++j)
        if (meets(i->second, j->second)) return false;
    return true;
  });
  // Taken again from the returned snapshot, which after a timeout may hold no result.
  const Made m = made(snap);
  ASSERT_FALSE(m.result.empty()) << "no result came";
  const auto boxes = visible_nodes(snap);
  // The wait above may have ended by timeout, so the pairs are checked again, this time naming the
  // two cards that overlap.
  for (auto i = boxes.begin(); i != boxes.end(); ++i)
    for (auto j = std::next(i); j != boxes.end(); ++j) EXPECT_FALSE(meets(i->second, j->second)) << i->first << " lies over " << j->first;
  const Box& src = boxes.at("beside-ref");
  const Box& prompt = boxes.at(m.prompt);
  const Box& result = boxes.at(m.result);
  // The limit is three card widths, 660 for cards 220 wide. That allows a detour around the
  // blocking note but not a place out by the old prompt, which was moved to 3000.
  EXPECT_LE(apart(prompt, src), 3 * std::max(prompt.w, src.w)) << "the prompt is not beside its source";
  EXPECT_LE(apart(result, prompt), 3 * std::max(prompt.w, result.w)) << "the result is not beside its prompt";
  // Beside is not enough here: the result must begin at or after the prompt's right edge, so that
  // the flow reads from left to right.
  EXPECT_GE(result.x, prompt.x + prompt.w) << "the result is not to the right of its prompt";
}

}  // namespace
}  // namespace lumenarch::testing
