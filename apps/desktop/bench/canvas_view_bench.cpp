// A project canvas of 2,000 nodes and 2,000 edges in the real WebKit view of
// the desktop form: the time from opening the project to the first painted
// frame of its canvas, and the frame times while the view is zoomed by the
// wheel and panned by the mouse, one input per frame, and how soon a node
// dragged by the mouse is written back after its drop. The canvas is written
// through the socket bridge; the program runs on an Xvfb of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/images.hpp"

using lumenarch::testing::DesktopSession;
using lumenarch::testing::DesktopSessionOptions;
namespace fs = std::filesystem;
namespace json = lumenarch::json;

namespace {

constexpr int kPairs = 1000;  // a reference and a prompt each
constexpr int kPictures = 40;
constexpr int kFrames = 180;
constexpr int kRounds = 3;
constexpr int kDrags = 12;  // per round

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string quoted(const std::string& t) { return json::to_string(json::Value(t)); }

bool call(DesktopSession& s, std::string_view cmd, const std::string& args, json::Value* out = nullptr) {
  auto a = s.bridge().request(cmd, args, std::chrono::seconds(60));
  if (!a.ok) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(cmd.size()), cmd.data(), a.error.c_str());
    return false;
  }
  if (out) *out = a.value;
  return true;
}

// Frame times (ms) while the page drives one input per animation frame.
constexpr std::string_view kFrameScript = R"js(
const $ = (s) => document.querySelector(s);
const pane = $(".react-flow__pane");
const r = pane.getBoundingClientRect();
const c = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
const frame = () => new Promise((res) => requestAnimationFrame(res));
const times = { zoom: [], pan: [] };
let last = await frame();
for (let i = 0; i < FRAMES; i++) {
  pane.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: c.x, clientY: c.y, deltaY: i % 60 < 30 ? -40 : 40, view: window }));
  const t = await frame();
  times.zoom.push(t - last);
  last = t;
}
const ev = (el, kind, p) => el.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y, button: 0, buttons: kind === "mouseup" ? 0 : 1, view: window }));
ev(pane, "mousedown", c);
last = await frame();
for (let i = 0; i < FRAMES; i++) {
  const a = (i / FRAMES) * Math.PI * 4;
  ev(window, "mousemove", { x: c.x + Math.cos(a) * 200, y: c.y + Math.sin(a) * 150 });
  const t = await frame();
  times.pan.push(t - last);
  last = t;
}
ev(window, "mouseup", c);
return times;)js";

// Node drags by the mouse: for each, the frames of its moves, the time from
// the drop (mouseup) to the write leaving the page and to its answer (the
// canvas's data-writing count going up and back, seen by a mutation
// observer, so "sent" is at most the first moment the page is free after the
// drop), the frame that holds the drop, and whether the node stays where it
// was dropped once the canvas is read again.
constexpr std::string_view kDragScript = R"js(
const screen = document.querySelector(".canvas-screen");
const frame = () => new Promise((res) => requestAnimationFrame(res));
const ev = (el, kind, p) => el.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y, button: 0, buttons: kind === "mouseup" ? 0 : 1, view: window }));
const pane = document.querySelector(".react-flow__pane").getBoundingClientRect();
const settle = async () => { const end = Date.now() + 60000; while (screen.dataset.writing && screen.dataset.writing !== "0") { if (Date.now() > end) throw new Error("a write never ended"); await frame(); } };
// Nodes wholly inside the pane, away from its edges.
const inside = [...document.querySelectorAll(".react-flow__node-asset, .react-flow__node-prompt")].filter((n) => {
  const r = n.getBoundingClientRect();
  return r.width > 8 && r.left > pane.left + 40 && r.right < pane.right - 260 && r.top > pane.top + 40 && r.bottom < pane.bottom - 80;
});
if (inside.length < DRAGS) throw new Error("only " + inside.length + " nodes to drag");
const out = { sent: [], answered: [], dropFrame: [], moveFrames: [], stayed: 0 };
for (let i = 0; i < DRAGS; i++) {
  await settle();
  const el = inside[Math.floor((i * inside.length) / DRAGS)];
  const r = el.getBoundingClientRect();
  const from = { x: r.left + r.width / 2, y: r.top + Math.min(10, r.height / 2) };
  let sent = 0, answered = 0;
  const seen = new MutationObserver(() => {
    const now = performance.now();
    const n = Number(screen.dataset.writing);
    if (n > 0 && !sent) sent = now;
    if (n === 0 && sent && !answered) answered = now;
  });
  seen.observe(screen, { attributes: true, attributeFilter: ["data-writing"] });
  ev(el, "mousedown", from);
  let last = await frame();
  for (let k = 1; k <= 6; k++) {
    ev(window, "mousemove", { x: from.x + k * 8, y: from.y + k * 5 });
    const t = await frame();
    // The first move starts the drag.
    if (k > 1) out.moveFrames.push(t - last);
    last = t;
  }
  const before = await frame();
  const t0 = performance.now();
  ev(window, "mouseup", { x: from.x + 48, y: from.y + 30 });
  const after = await frame();
  out.dropFrame.push(after - before);
  const dropped = el.getBoundingClientRect();
  const end = Date.now() + 60000;
  while (!answered) { if (Date.now() > end) throw new Error("the drop was never written"); await new Promise((res) => setTimeout(res, 1)); }
  seen.disconnect();
  out.sent.push(sent - t0);
  out.answered.push(answered - t0);
  // Once the canvas is read again, the node is still where it was dropped.
  await settle();
  for (let k = 0; k < 3; k++) await frame();
  const now = el.isConnected ? el.getBoundingClientRect() : { left: NaN, top: NaN };
  if (dropped.left !== r.left && Math.abs(now.left - dropped.left) < 1 && Math.abs(now.top - dropped.top) < 1) out.stayed++;
}
await settle();
return out;)js";

}  // namespace

int main() {
  DesktopSessionOptions o;
  o.screen_width = 1600;
  o.screen_height = 1000;
  DesktopSession s(o);
  if (!s.ready()) {
    std::fprintf(stderr, "the desktop form did not start: %s\n", s.why().c_str());
    return 1;
  }
  // The pictures the reference nodes show, each on many nodes.
  json::Array sources;
  for (int i = 0; i < kPictures; ++i) {
    const fs::path p = s.home() / "pictures" / fmt::format("p{}.png", i);
    lumenarch::testing::write_file(p, lumenarch::testing::images::png(lumenarch::testing::images::photo(320, 240, i + 1)));
    sources.emplace_back(p.string());
  }
  json::Object imp;
  imp.insert_or_assign("sources", json::Value(std::move(sources)));
  json::Value imported, created;
  if (!call(s, "import_files", json::to_string(json::Value(std::move(imp))), &imported)) return 1;
  if (!call(s, "create_blank_project", R"({"name":"两千个节点"})", &created)) return 1;
  const std::string project = created["project"]["id"].as_string();
  const std::string q = quoted(project);
  if (!call(s, "project_thread_create", fmt::format(R"({{"value":{{"id":"t","projectId":{},"title":"主线","origin":"direct"}}}})", q))) return 1;
  const auto build0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPairs; ++i) {
    const double x = (i % 40) * 560.0, y = (i / 40) * 220.0;
    const auto& a = imported.as_array()[static_cast<size_t>(i % kPictures)];
    if (!call(s, "project_canvas_node_create",
              fmt::format(R"({{"value":{{"id":"r{}","projectId":{},"kind":"asset","assetId":{},"role":"reference","payloadJson":{},"x":{},"y":{},"width":240,"height":180,"zIndex":{},"positionLocked":false}}}})",
                          i, q, quoted(a["id"].as_string()), quoted(R"({"schema_version":1,"snapshot":{"name":"参考"}})"), x, y, i)))
      return 1;
    if (!call(s, "project_canvas_node_create",
              fmt::format(R"({{"value":{{"id":"p{}","projectId":{},"threadId":"t","kind":"prompt","payloadJson":{},"x":{},"y":{},"width":240,"height":140,"zIndex":{},"positionLocked":false}}}})",
                          i, q, quoted(fmt::format(R"({{"schema_version":1,"text":"第 {} 个提示词"}})", i)), x + 280, y + 20, i)))
      return 1;
  }
  auto edge = [&](const std::string& id, const std::string& from, const std::string& to) {
    return call(s, "project_canvas_edge_create",
                fmt::format(R"({{"value":{{"id":"{}","projectId":{},"threadId":"t","fromNodeId":"{}","toNodeId":"{}","kind":"input","ordinal":0}}}})", id, q, from, to));
  };
  for (int i = 0; i < kPairs; ++i)
    if (!edge(fmt::format("er{}", i), fmt::format("r{}", i), fmt::format("p{}", i))) return 1;
  for (int i = 0; i + 1 < kPairs; ++i)
    if (!edge(fmt::format("ep{}", i), fmt::format("p{}", i), fmt::format("p{}", i + 1))) return 1;
  if (!edge("ex", "r0", "p1")) return 1;
  std::printf("canvas written: %d nodes, %d edges in %.1f s\n", 2 * kPairs, 2 * kPairs,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - build0).count());

  std::vector<double> open_ms, zoom, pan, sent, answered, drop_frame, move_frames;
  int stayed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Opened from the projects list, as a user opens it; the first paint is
    // the second animation frame after the nodes are in the page.
    auto opened = s.evaluate("main", fmt::format(R"js(
      const $ = (s) => document.querySelector(s);
      const until = async (f) => {{ const end = Date.now() + 600000; for (;;) {{ const v = f(); if (v) return v; if (Date.now() > end) throw new Error("timed out"); await new Promise((r) => setTimeout(r, 5)); }} }};
      await until(() => $(".rail-item[data-screen=projects]"));
      if (!$(".projects-screen")) {{
        if ($(".project-head .link")) $(".project-head .link").click(); else $(".rail-item[data-screen=projects]").click();
      }}
      const cover = await until(() => $(`.project-card[data-project={}] .cover`));
      const t0 = performance.now();
      cover.click();
      await until(() => document.querySelectorAll(".react-flow__node").length > 0 && document.querySelectorAll(".react-flow__edge").length > 0);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return {{ ms: performance.now() - t0, nodes: document.querySelectorAll(".react-flow__node").length }};)js",
                                                       q),
                             std::chrono::minutes(10));
    if (!opened.ok) {
      std::fprintf(stderr, "opening failed: %s\n", opened.error.c_str());
      return 1;
    }
    open_ms.push_back(opened.value["ms"].as_double());
    std::printf("round %d: opened in %.0f ms with %llu nodes drawn\n", round + 1, opened.value["ms"].as_double(),
                static_cast<unsigned long long>(opened.value["nodes"].as_unsigned()));
    std::string script(kFrameScript);
    script.replace(script.find("FRAMES"), 6, std::to_string(kFrames));
    script.replace(script.find("FRAMES"), 6, std::to_string(kFrames));
    script.replace(script.find("FRAMES"), 6, std::to_string(kFrames));
    auto frames = s.evaluate("main", script, std::chrono::minutes(10));
    if (!frames.ok) {
      std::fprintf(stderr, "the frame round failed: %s\n", frames.error.c_str());
      return 1;
    }
    for (const auto& v : frames.value["zoom"].as_array()) zoom.push_back(v.as_double());
    for (const auto& v : frames.value["pan"].as_array()) pan.push_back(v.as_double());
    std::string drags(kDragScript);
    drags.replace(drags.find("DRAGS"), 5, std::to_string(kDrags));
    drags.replace(drags.find("DRAGS"), 5, std::to_string(kDrags));
    drags.replace(drags.find("DRAGS"), 5, std::to_string(kDrags));
    auto dragged = s.evaluate("main", drags, std::chrono::minutes(10));
    if (!dragged.ok) {
      std::fprintf(stderr, "the drag round failed: %s\n", dragged.error.c_str());
      return 1;
    }
    for (const auto& v : dragged.value["sent"].as_array()) sent.push_back(v.as_double());
    for (const auto& v : dragged.value["answered"].as_array()) answered.push_back(v.as_double());
    for (const auto& v : dragged.value["dropFrame"].as_array()) drop_frame.push_back(v.as_double());
    for (const auto& v : dragged.value["moveFrames"].as_array()) move_frames.push_back(v.as_double());
    stayed += static_cast<int>(dragged.value["stayed"].as_unsigned());
  }
  std::printf("open to first paint: p50 %.0f ms, worst %.0f ms (%d rounds)\n", percentile(open_ms, 0.5),
              *std::max_element(open_ms.begin(), open_ms.end()), kRounds);
  std::printf("wheel zoom frames:   p50 %.1f ms, p95 %.1f ms (%zu frames)\n", percentile(zoom, 0.5), percentile(zoom, 0.95), zoom.size());
  std::printf("mouse pan frames:    p50 %.1f ms, p95 %.1f ms (%zu frames)\n", percentile(pan, 0.5), percentile(pan, 0.95), pan.size());
  std::printf("node drag frames:    p50 %.1f ms, p95 %.1f ms (%zu frames)\n", percentile(move_frames, 0.5), percentile(move_frames, 0.95), move_frames.size());
  std::printf("drop to write sent:     p50 %.1f ms, p95 %.1f ms (%zu drags)\n", percentile(sent, 0.5), percentile(sent, 0.95), sent.size());
  std::printf("drop to write answered: p50 %.1f ms, p95 %.1f ms\n", percentile(answered, 0.5), percentile(answered, 0.95));
  std::printf("frame holding the drop: p50 %.1f ms, p95 %.1f ms\n", percentile(drop_frame, 0.5), percentile(drop_frame, 0.95));
  std::printf("nodes left where dropped: %d of %zu\n", stayed, sent.size());
  return 0;
}
