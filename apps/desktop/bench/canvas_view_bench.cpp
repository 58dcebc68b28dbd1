// Project canvases of 1,000, 5,000 and 20,000 cards (pictures and prompts in
// pairs, each pair joined by an edge and the prompts in a chain) in the real
// WebKit view of the desktop form on an Xvfb of its own, every input real X
// input through XTest (xdotool): the project opened by a click, to the first
// frame that shows every card of the view painted; the view panned by mouse
// drags and zoomed by the wheel; about 200 cards box-selected by Shift+drag
// and dragged by the mouse. Frames are the page's own animation-frame times
// while the input lasts, printed beside the same page's frames with no
// input at all (the frame timer's floor). Also the cards in the page against
// the cards in view, and the web process's memory. Beside the pan, the same
// strokes over a plain element and over the bare view, and what one step of
// the pan costs the page to draw. Each figure is printed against its
// goal. The first cards are written through the bridge; the rest are their
// rows copied straight into the database, and the program starts anew.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "frames.hpp"
#include "must.hpp"
#include "window_session.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"

using lumenarch::testing::DesktopSession;
namespace fs = std::filesystem;
namespace json = lumenarch::json;
namespace db = lumenarch::db;
using namespace std::chrono_literals;

namespace {

constexpr int kPictures = 40;
constexpr double kPairPitchX = 380, kPairPitchY = 160;
constexpr int kOpenRounds = 2;
constexpr int kDragTarget = 200;

using lumenarch::bench::die;
using lumenarch::bench::must;
using lumenarch::bench::find_library_db;
using lumenarch::bench::percentile;
using lumenarch::bench::verdict;
using lumenarch::bench::with;

std::string js_string(const std::string& t) { return json::to_string(json::Value(t)); }

json::Value call(DesktopSession& s, std::string_view cmd, const std::string& args) {
  return lumenarch::bench::call(s, cmd, args, 120s);
}

const std::string kHelpers = lumenarch::bench::page_prelude(60s) + R"js(
const settled = async () => { for (let k = 0; k < 3; k++) await frame(); await new Promise((r) => setTimeout(r, 300)); await frame(); };
const pane = () => $(".react-flow").getBoundingClientRect();
const viewport = () => {
  const m = /translate\((-?[\d.e+-]+)px,\s*(-?[\d.e+-]+)px\)\s*scale\((-?[\d.e+-]+)\)/.exec($(".react-flow__viewport").style.transform);
  return m ? { x: Number(m[1]), y: Number(m[2]), zoom: Number(m[3]) } : null;
};
// The stored cards whose boxes meet the pane as the view now shows it.
const inView = () => {
  const p = pane(), v = viewport();
  const x0 = -v.x / v.zoom, y0 = -v.y / v.zoom, x1 = x0 + p.width / v.zoom, y1 = y0 + p.height / v.zoom;
  return window.__benchCards.filter((n) => n.x < x1 && n.x + n.width > x0 && n.y < y1 && n.y + n.height > y0);
};
const empty = (x, y) => { const el = document.elementFromPoint(x, y); return el && el.classList.contains("react-flow__pane"); };
)js";

// Arms the clock on the next press and answers where the project's cover is.
constexpr std::string_view kArmOpenScript = R"js(
await until("the projects rail", () => $(".rail-item[data-screen=projects]"));
if (!$(".projects-screen")) { if ($(".project-head .link")) $(".project-head .link").click(); else $(".rail-item[data-screen=projects]").click(); }
const cover = await until("the project's cover", () => $(`.project-card[data-project=PROJECT] .cover`));
await settled();
window.__pressAt = null;
window.addEventListener("mousedown", (e) => { window.__pressAt = e.timeStamp; }, { capture: true, once: true });
const r = cover.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
)js";

// The first frame after the press in which every card of the view is in
// the page, measured and its picture decoded.
constexpr std::string_view kOpenedScript = R"js(
if (!window.__benchCards || window.__benchProject !== PROJECT) {
  const s = await window.__LUMENARCH__.invoke("project_canvas_get", { projectId: PROJECT });
  window.__benchCards = s.nodes.filter((n) => n.hiddenAt == null);
  window.__benchProject = PROJECT;
}
await until("the press", () => window.__pressAt !== null);
const full = () => {
  if (!$(".react-flow__viewport") || !viewport()) return false;
  const want = inView();
  if (want.length === 0) return false;
  for (const n of want) {
    const el = document.querySelector(`.react-flow__node[data-id="${CSS.escape(n.id)}"]`);
    if (!el || getComputedStyle(el).visibility === "hidden" || el.getBoundingClientRect().width < 1) return false;
    for (const im of el.querySelectorAll("img")) if (!im.complete || im.naturalWidth === 0) return false;
  }
  return true;
};
let t = 0;
for (;;) { t = await frame(); if (full()) break; if (t - window.__pressAt > 60000) { if (!viewport()) throw new Error("no view: " + ($(".react-flow__viewport")?.style.transform ?? "no viewport element") + " " + $$(".react-flow__node").length + " cards"); const want = inView(); throw new Error("never full: " + want.length + " in view, " + want.filter((n) => !document.querySelector(`.react-flow__node[data-id="${CSS.escape(n.id)}"]`)).length + " of them not in the page"); } }
return { ms: t - window.__pressAt };
)js";

// Cards in the page against the cards in view, and all the page's elements.
constexpr std::string_view kCountScript = R"js(
await settled();
return { inPage: $$(".react-flow__node").length, inView: inView().length, elements: document.getElementsByTagName("*").length, zoom: viewport().zoom };
)js";

// A point of empty canvas near the pane's middle.
constexpr std::string_view kEmptyPointScript = R"js(
await settled();
const p = pane();
const cx = p.left + p.width / 2, cy = p.top + p.height / 2;
for (let r = 0; r < 400; r += 4)
  for (let a = 0; a < 16; a++) {
    const x = Math.round(cx + r * Math.cos((a * Math.PI) / 8)), y = Math.round(cy + r * Math.sin((a * Math.PI) / 8));
    if (empty(x, y)) return [x, y];
  }
throw new Error("no empty canvas near the middle");
)js";

// The page's frames with no input at all: what the frame timer reads for
// a page that does nothing. Its timestamps are whole milliseconds, so a
// steady 60 Hz reads as 16 and 17 ms, and a p95 of 17 here is that, not
// the page.
constexpr std::string_view kIdleScript = R"js(
await settled();
const t = [];
await new Promise((done) => { const loop = (now) => { t.push(now); if (t.length < 181) requestAnimationFrame(loop); else done(); }; requestAnimationFrame(loop); });
return t.slice(1).map((v, i) => v - t[i]);
)js";

// Frames are noted from the first input event to the frame after the last.
constexpr std::string_view kRecordScript = R"js(
const rec = (window.__rec = { frames: [], first: null, last: null, on: true });
const note = (e) => { if (rec.first === null) rec.first = e.timeStamp; rec.last = e.timeStamp; };
rec.off = () => ["mousemove", "wheel", "mousedown", "mouseup"].forEach((k) => window.removeEventListener(k, note, true));
["mousemove", "wheel", "mousedown", "mouseup"].forEach((k) => window.addEventListener(k, note, true));
const loop = (t) => { if (!rec.on) return; rec.frames.push(t); requestAnimationFrame(loop); };
requestAnimationFrame(loop);
return true;
)js";

constexpr std::string_view kStopScript = R"js(
const rec = window.__rec;
await frame(); await frame();
rec.on = false;
rec.off();
if (rec.first === null) throw new Error("no input reached the page");
const out = [];
for (let i = 1; i < rec.frames.length; i++) {
  if (rec.frames[i] < rec.first) continue;
  out.push(rec.frames[i] - rec.frames[i - 1]);
  if (rec.frames[i] > rec.last) break;
}
return out;
)js";

// The canvas drawn not at all (cards, edges and backdrop unseen) or again:
// the same pan over nothing is what the input alone costs the page.
constexpr std::string_view kBlankScript = R"js(
let s = document.getElementById("bench-blank");
if (BLANK && !s) { s = document.createElement("style"); s.id = "bench-blank"; s.textContent = ".react-flow__nodes, .react-flow__edges, .canvas-backdrop { visibility: hidden !important; }"; document.head.append(s); }
if (!BLANK && s) s.remove();
await settled();
return true;
)js";

// Frames from now until `stop`, input or none: the view coming to rest
// after each step of a zoom out, when the cards it reaches are mounted.
constexpr std::string_view kRestStartScript = R"js(
const rec = (window.__rest = { frames: [], on: true });
const loop = (t) => { if (!rec.on) return; rec.frames.push(t); requestAnimationFrame(loop); };
requestAnimationFrame(loop);
return true;
)js";

constexpr std::string_view kRestStopScript = R"js(
await settled();
const rec = window.__rest;
rec.on = false;
return rec.frames.slice(1).map((v, i) => v - rec.frames[i]);
)js";

// The floors under the pan: the same strokes heard by a move listener of
// an element over the pane, nothing of React or the flow view in between.
// FLOOR "plate" moves a plain element the size of the pane, which the page
// paints again whole on every move as it does in a pan; "view" moves the
// canvas's own view (its cards and edges as they are drawn), each stroke
// from where it was and put back when the element is taken away; "" takes
// it away.
constexpr std::string_view kFloorScript = R"js(
let o = document.getElementById("bench-floor");
if (o) { o.remove(); if (o.was !== undefined) $(".react-flow__viewport").style.transform = o.was; }
if (FLOOR) {
  const p = pane(), vp = $(".react-flow__viewport");
  o = document.createElement("div");
  o.id = "bench-floor";
  o.style.cssText = `position:fixed;left:${p.left}px;top:${p.top}px;width:${p.width}px;height:${p.height}px;z-index:100000;overflow:hidden`;
  let moved = null;
  if (FLOOR === "plate") {
    const plate = document.createElement("div");
    plate.style.cssText = "position:absolute;inset:0;background:#ccc;border:1px solid #444";
    o.append(plate);
    moved = (dx, dy) => { plate.style.transform = `translate(${dx}px,${dy}px)`; };
  } else {
    // Each stroke from where the view was, over the cards the page holds.
    o.was = vp.style.transform;
    const v = viewport();
    moved = (dx, dy) => { vp.style.transform = `translate(${v.x + dx}px,${v.y + dy}px) scale(${v.zoom})`; };
  }
  let from = null;
  o.addEventListener("pointerdown", (e) => { from = [e.clientX, e.clientY]; o.setPointerCapture(e.pointerId); }, true);
  o.addEventListener("pointermove", (e) => { if (from && e.buttons) moved(e.clientX - from[0], e.clientY - from[1]); });
  o.addEventListener("pointerup", () => { from = null; });
  document.body.append(o);
}
await settled();
return true;
)js";

// One step of a pan drawn with no input at all, for 150 frames: the
// viewport's transform written in a frame's callbacks, and the time until a
// message posted then is heard, after that frame's style, layout and paint.
// AWAY: a selector of what is put far out of the pane meanwhile (moved,
// not hidden, so that no card is measured anew), or "".
constexpr std::string_view kStepScript = R"js(
const hide = document.createElement("style");
if (AWAY) { hide.textContent = `${AWAY} { transform: translateX(100000px) !important; }`; document.head.append(hide); }
await settled();
const vp = $(".react-flow__viewport"), was = vp.style.transform, v = viewport();
const ch = new MessageChannel();
let heard = null;
ch.port1.onmessage = () => heard();
const took = [];
for (let k = 0; k < 150; k++) {
  await frame();
  const t = performance.now();
  vp.style.transform = `translate(${v.x - (k % 50) * 8}px,${v.y}px) scale(${v.zoom})`;
  await new Promise((r) => { heard = r; ch.port2.postMessage(0); });
  took.push(performance.now() - t);
}
vp.style.transform = was;
hide.remove();
await settled();
return took;
)js";

// What a pan costs React and the page's tree: the canvas's components
// rendered (renders.ts) and the changes to the flow view's elements other
// than the transform the moving view writes, per move. WATCH true starts.
constexpr std::string_view kRendersScript = R"js(
if (WATCH) {
  const flowEl = $(".react-flow"), vp = $(".react-flow__viewport");
  // Counted apart while a button is down (the view moving) and between strokes.
  const w = (window.__benchWatch = { moves: 0, changes: [0, 0], renders: [{}, {}], down: 0 });
  window.__canvasRenders = w.renders[0];
  w.move = () => void w.moves++;
  w.press = (e) => { w.down = e.type === "pointerdown" ? 1 : 0; window.__canvasRenders = w.renders[w.down]; };
  window.addEventListener("pointermove", w.move, true);
  window.addEventListener("pointerdown", w.press, true);
  window.addEventListener("pointerup", w.press, true);
  w.obs = new MutationObserver((recs) => { for (const r of recs) if (!(r.target === vp && r.attributeName === "style") && !(r.target === flowEl && r.attributeName === "class")) w.changes[w.down]++; });
  w.obs.observe(flowEl, { subtree: true, childList: true, attributes: true, characterData: true });
  return true;
}
await frame(); await frame();
const w = window.__benchWatch;
w.obs.takeRecords();
w.obs.disconnect();
window.removeEventListener("pointermove", w.move, true);
window.removeEventListener("pointerdown", w.press, true);
window.removeEventListener("pointerup", w.press, true);
delete window.__canvasRenders;
return { moves: w.moves, changes: w.changes, renders: w.renders };
)js";

// With LUMENARCH_BENCH_PROFILE set, where the long frames of an input go.
// Marks per rendering update: the frame's time, the first animation-frame
// callback, a resize observer (after the callbacks, style and layout) and a
// message posted from it (after the paint). A timer loop finds the other
// busy stretches (input handling, React's work) between updates.
constexpr std::string_view kProfileStartScript = R"js(
const prof = (window.__prof = { on: true, ups: [], busy: [], events: [] });
const probe = document.createElement("div");
probe.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;visibility:hidden;pointer-events:none";
document.body.appendChild(probe);
const ch = new MessageChannel();
let cur = null;
ch.port1.onmessage = () => { if (cur) cur.after = performance.now(); };
const ro = new ResizeObserver(() => { if (cur) { cur.ro = performance.now(); ch.port2.postMessage(0); } });
ro.observe(probe);
let flip = false;
const loop = (t) => { if (!prof.on) return; cur = { t, start: performance.now() }; prof.ups.push(cur); probe.style.width = (flip = !flip) ? "2px" : "1px"; requestAnimationFrame(loop); };
requestAnimationFrame(loop);
let last = performance.now();
const tick = () => { if (!prof.on) return; const now = performance.now(); if (now - last > 6) prof.busy.push([last, now]); last = now; setTimeout(tick, 0); };
setTimeout(tick, 0);
// An event: when it was made, when its dispatch began, and (a message
// posted at its start) when its task ended.
const ends = new MessageChannel();
const pending = [];
ends.port1.onmessage = () => { const ev = pending.shift(); if (ev) ev[3] = performance.now(); };
const note = (e) => { const ev = [e.type, performance.now(), e.timeStamp]; prof.events.push(ev); pending.push(ev); ends.port2.postMessage(0); };
["mousemove", "wheel", "mousedown", "mouseup"].forEach((k) => window.addEventListener(k, note, true));
// The pan's and drag's own move handlers, added to the window at the press.
prof.handlers = [];
const wrapped = new Map();
window.addEventListener = function (type, fn, opt) {
  if (type !== "mousemove" || typeof fn !== "function") return EventTarget.prototype.addEventListener.call(this, type, fn, opt);
  const w = function (e) { const t = performance.now(); try { return fn.call(this, e); } finally { prof.handlers.push(performance.now() - t); } };
  wrapped.set(fn, w);
  return EventTarget.prototype.addEventListener.call(this, type, w, opt);
};
window.removeEventListener = function (type, fn, opt) { return EventTarget.prototype.removeEventListener.call(this, type, wrapped.get(fn) ?? fn, opt); };
prof.off = () => { delete window.addEventListener; delete window.removeEventListener;  prof.on = false; ro.disconnect(); probe.remove(); ["mousemove", "wheel", "mousedown", "mouseup"].forEach((k) => window.removeEventListener(k, note, true)); };
return true;
)js";

// For each frame over OVER ms: the update before it (callbacks
// waited for, callbacks + style + layout, paint), the busy stretches since
// (outside updates) and the update that ended it.
constexpr std::string_view kProfileStopScript = R"js(
const prof = window.__prof;
prof.off();
const ups = prof.ups.filter((u) => u.after !== undefined && u.ro !== undefined);
const out = [];
for (let i = 1; i < ups.length; i++) {
  const a = ups[i - 1], b = ups[i];
  if (b.t - a.t <= OVER) continue;
  const between = prof.busy.filter(([s, e]) => e > a.after && s < b.t).map(([s, e]) => Math.round(e - Math.max(s, a.after)));
  const events = prof.events.filter(([, t]) => t > a.t && t <= b.t).map(([k, t, made, end]) => `${k} ${Math.round(t - made)}+${end === undefined ? "?" : Math.round(end - t)}`).join(", ");
  out.push(`${Math.round(b.t - a.t)} ms: update before ${Math.round(a.after - a.t)} (wait ${Math.round(a.start - a.t)}, callbacks+style+layout ${Math.round(a.ro - a.start)}, paint ${Math.round(a.after - a.ro)}); busy between [${between.join(" ")}]; this update ${Math.round(b.after - b.t)} (callbacks+style+layout ${Math.round(b.ro - b.start)}, paint ${Math.round(b.after - b.ro)}); events (waited+handled) ${events}`);
}
const upd = ups.map((u) => u.after - u.t).sort((x, y) => x - y);
const hs = prof.handlers.sort((x, y) => x - y);
if (hs.length) out.unshift(`the move handlers on the window: ${hs.length} calls, p50 ${hs[hs.length >> 1].toFixed(1)} ms, p95 ${hs[Math.floor(hs.length * 0.95)].toFixed(1)} ms, total ${Math.round(hs.reduce((a, b) => a + b, 0))} ms`);
out.unshift(`${ups.length} updates, each p50 ${Math.round(upd[upd.length >> 1])} ms, p95 ${Math.round(upd[Math.floor(upd.length * 0.95)])} ms; busy stretches over 6 ms outside them: ${prof.busy.length}`);
return out;
)js";

// A box from an empty point that holds at least TARGET cards whole, as the
// page draws them (a card's drawn size is its own, not always the stored one).
constexpr std::string_view kBoxScript = R"js(
await settled();
const p = pane(), v = viewport();
let from = null;
for (let y = p.top + 12; y < p.top + 200 && !from; y += 3) for (let x = p.left + 12; x < p.left + 200 && !from; x += 3) if (empty(x, y)) from = [x, y];
if (!from) throw new Error("no empty canvas at the top left");
const boxes = $$(".react-flow__node").map((el) => { const r = el.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom }; });
for (let s = 100; s < 4000; s += 10) {
  const to = [Math.min(from[0] + s, p.right - 30), Math.min(from[1] + s * 0.62, p.bottom - 30)];
  const inside = boxes.filter((b) => b.l >= from[0] && b.r <= to[0] && b.t >= from[1] && b.b <= to[1]).length;
  if (inside >= TARGET && empty(to[0], to[1])) return { from, to, inside, zoom: v.zoom };
  if (to[0] >= p.right - 30 && to[1] >= p.bottom - 30) break;
}
const to = [p.right - 30, p.bottom - 30];
return { from, to, inside: boxes.filter((b) => b.l >= from[0] && b.r <= to[0] && b.t >= from[1] && b.b <= to[1]).length, zoom: v.zoom };
)js";

// The selected cards, and a point to press on one of them.
constexpr std::string_view kGripScript = R"js(
await settled();
const sel = $$(".react-flow__node.selected");
const p = pane();
const el = sel.find((e) => { const r = e.getBoundingClientRect(); return r.left > p.left + 20 && r.top > p.top + 20 && r.right < p.right - 300 && r.bottom < p.bottom - 200; });
if (!el) return { selected: sel.length, grip: null };
const r = el.getBoundingClientRect();
return { selected: sel.length, grip: [Math.round(r.left + r.width / 2), Math.round(r.top + Math.min(12, r.height / 2))], id: el.dataset.id };
)js";

// Once the drop's write is answered: whether the card stands where it was dropped.
constexpr std::string_view kDroppedScript = R"js(
const screen = $(".canvas-screen");
await until("the drop's write", () => screen.dataset.writing === "0");
await settled();
const s = await window.__LUMENARCH__.invoke("project_canvas_get", { projectId: PROJECT });
const n = s.nodes.find((x) => x.id === ID);
const was = window.__benchCards.find((x) => x.id === ID);
window.__benchCards = s.nodes.filter((x) => x.hiddenAt == null);
return { dx: n.x - was.x, dy: n.y - was.y, zoom: viewport().zoom };
)js";

struct Canvas {
  int cards = 0;
  std::string project;
  // Pairs per row: the cards a little wider than high, as a person lays them.
  int columns() const { return std::max(4, static_cast<int>(std::lround(std::sqrt(cards * 0.75)))); }
};

// Copies the project's model rows (a picture "ma", a prompt "mp" and the
// edge between them) into `cards` cards in pairs on a grid, with an edge in
// each pair and one from each prompt to the next.
void fill(const fs::path& db_path, const Canvas& c) {
  auto state = must(db::open_state(db_path), "open the library");
  auto conn = state->lock();
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  const int pairs = c.cards / 2;
  const std::string p = "'" + c.project + "'";
  const std::string sql = fmt::format(R"sql(
    CREATE TEMP TABLE ca AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 2)
      SELECT canvas_nodes.* FROM canvas_nodes, n WHERE canvas_nodes.id = 'ma-' || {1};
    CREATE TEMP TABLE cp AS SELECT * FROM ca WHERE 0;
    INSERT INTO cp SELECT canvas_nodes.* FROM canvas_nodes, ca WHERE canvas_nodes.id = 'mp-' || {1};
    UPDATE ca SET id = 'a' || rowid || '-' || {1}, x = (rowid % {2}) * {3}, y = (rowid / {2}) * {4}, z_index = 2 * rowid;
    UPDATE cp SET id = 'p' || rowid || '-' || {1}, x = (rowid % {2}) * {3} + 190, y = (rowid / {2}) * {4} + 10, z_index = 2 * rowid + 1;
    INSERT INTO canvas_nodes SELECT * FROM ca;
    INSERT INTO canvas_nodes SELECT * FROM cp;
    CREATE TEMP TABLE ea AS SELECT canvas_edges.* FROM canvas_edges, ca WHERE canvas_edges.id = 'me-' || {1};
    UPDATE ea SET id = 'ea' || rowid || '-' || {1}, from_node_id = 'a' || rowid || '-' || {1}, to_node_id = 'p' || rowid || '-' || {1};
    CREATE TEMP TABLE ep AS SELECT * FROM ea WHERE rowid < {0} - 1;
    UPDATE ep SET id = 'ep' || rowid || '-' || {1}, from_node_id = 'p' || rowid || '-' || {1}, to_node_id = 'p' || (rowid + 1) || '-' || {1};
    INSERT INTO canvas_edges SELECT * FROM ea;
    INSERT INTO canvas_edges SELECT * FROM ep;
    DROP TABLE temp.ca; DROP TABLE temp.cp; DROP TABLE temp.ea; DROP TABLE temp.ep;
  )sql",
                                      pairs, p, c.columns(), kPairPitchX, kPairPitchY);
  must(conn->execute_batch(sql), "copy the cards");
  must(tx.commit(), "commit");
  must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> counts = {1000, 5000, 20000};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  }
  const auto session = lumenarch::bench::start_desktop();
  DesktopSession& s = *session;
  const json::Value imported = lumenarch::bench::import_pictures(s, kPictures, 320, 240);

  std::vector<Canvas> canvases;
  for (int cards : counts) {
    Canvas c{cards, ""};
    c.project = call(s, "create_blank_project", fmt::format(R"({{"name":"{} 张卡片"}})", cards))["project"]["id"].as_string();
    const std::string q = js_string(c.project);
    call(s, "project_thread_create", fmt::format(R"({{"value":{{"id":"t-{}","projectId":{},"title":"主线","origin":"direct"}}}})", c.project, q));
    const auto& a = imported.as_array()[0];
    call(s, "project_canvas_node_create",
         fmt::format(R"({{"value":{{"id":"ma-{}","projectId":{},"kind":"asset","assetId":{},"role":"reference","payloadJson":{},"x":0,"y":0,"width":160,"height":120,"zIndex":0,"positionLocked":false}}}})",
                     c.project, q, js_string(a["id"].as_string()), js_string(R"({"schema_version":1,"snapshot":{"name":"参考"}})")));
    call(s, "project_canvas_node_create",
         fmt::format(R"({{"value":{{"id":"mp-{}","projectId":{},"threadId":"t-{}","kind":"prompt","payloadJson":{},"x":190,"y":10,"width":160,"height":110,"zIndex":1,"positionLocked":false}}}})",
                     c.project, q, c.project, js_string(R"({"schema_version":1,"text":"一个提示词"})")));
    call(s, "project_canvas_edge_create",
         fmt::format(R"({{"value":{{"id":"me-{}","projectId":{},"threadId":"t-{}","fromNodeId":"ma-{}","toNodeId":"mp-{}","kind":"input","ordinal":0}}}})",
                     c.project, q, c.project, c.project, c.project));
    canvases.push_back(c);
  }
  const fs::path db_path = find_library_db(s.home());
  const auto fill0 = std::chrono::steady_clock::now();
  for (const Canvas& c : canvases) fill(db_path, c);
  if (!s.restart()) die("no restart: " + s.why());
  std::printf("canvases written in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - fill0).count());

  const lumenarch::bench::MainWindow main_window(s);
  auto run = [&](std::string_view script, const char* what) {
    return lumenarch::bench::run_in_page(s, kHelpers, script, what);
  };
  auto xy = [&](const json::Value& p) { return main_window.on_screen(p); };
  auto xdo = [&](std::vector<std::string> args, const char* what) { main_window.xdo(std::move(args), what); };
  auto to = [](std::vector<std::string>& a, int x, int y, double pause = 0) {
    a.insert(a.end(), {"mousemove", std::to_string(x), std::to_string(y)});
    if (pause > 0) a.insert(a.end(), {"sleep", fmt::format("{:.3f}", pause)});
  };
  // Frames while `input` runs.
  const bool profile = std::getenv("LUMENARCH_BENCH_PROFILE") != nullptr;
  double refresh_ms = 1000.0 / 60;
  // The frames a profile explains: those over the value of
  // LUMENARCH_BENCH_PROFILE in ms when it is a number, else the stutters.
  auto profile_over = [&] {
    const char* v = std::getenv("LUMENARCH_BENCH_PROFILE");
    const double ms = v ? std::atof(v) : 0;
    return ms > 0 ? ms : refresh_ms * 1.5;
  };
  auto frames = [&](const std::vector<std::string>& input, const char* what) {
    run(kRecordScript, "record");
    if (profile) run(kProfileStartScript, "profile");
    xdo(input, what);
    std::vector<double> out;
    const json::Value got = run(kStopScript, "frames");
    for (const auto& v : got.as_array()) out.push_back(v.as_double());
    if (profile) {
      const json::Value lines = run(with(std::string(kProfileStopScript), "OVER", fmt::format("{}", profile_over())), "profile");
      std::printf("profile of the %s:\n", what);
      for (const auto& l : lines.as_array()) std::printf("  %s\n", l.as_string().c_str());
    }
    return out;
  };

  for (const Canvas& c : canvases) {
    const std::string q = js_string(c.project);
    const int pairs = c.cards / 2;
    // The view opens at full size on the middle of the cards.
    const double mid_x = std::min(pairs, c.columns()) * kPairPitchX / 2, mid_y = (pairs / c.columns()) * kPairPitchY / 2;
    std::vector<double> open_ms;
    for (int round = 0; round < kOpenRounds; ++round) {
      call(s, "project_canvas_view_upsert",
           fmt::format(R"({{"value":{{"projectId":{},"panX":{},"panY":{},"zoom":1,"viewMode":"canvas","timelineScope":"focused"}}}})", q,
                       600 - mid_x, 400 - mid_y));
      auto [x, y] = xy(run(with(std::string(kArmOpenScript), "PROJECT", q), "arm the opening"));
      xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, "open");
      open_ms.push_back(run(with(std::string(kOpenedScript), "PROJECT", q), round ? "opening again" : "the first opening")["ms"].as_double());
    }
    const json::Value count = run(kCountScript, "count");
    const double opened = *std::max_element(open_ms.begin(), open_ms.end());
    std::printf("%d cards: click to the first full frame %.0f ms (worst of %d)%s\n", c.cards, opened, kOpenRounds,
                c.cards <= 5000 ? fmt::format(" (goal <= 1000 ms): {}", verdict(opened <= 1000)).c_str() : "");

    std::vector<double> idle_frames;
    const json::Value idle = run(kIdleScript, "idle frames");
    for (const auto& v : idle.as_array()) idle_frames.push_back(v.as_double());
    const double tick = run(std::string(lumenarch::bench::kClockTickScript), "the clock's tick").as_double();
    refresh_ms = lumenarch::bench::frame_clock(tick, idle_frames).refresh_ms;

    // Pans: four strokes of 700 px to the left, a move every 8 ms.
    auto [px, py] = xy(run(kEmptyPointScript, "an empty point"));
    std::vector<std::string> pan;
    for (int stroke = 0; stroke < 4; ++stroke) {
      to(pan, px + 350, py, 0.02);
      pan.insert(pan.end(), {"mousedown", "1"});
      for (int k = 1; k <= 70; ++k) to(pan, px + 350 - k * 10, py + ((k / 10) % 2 ? 3 : -3), 0.008);
      pan.insert(pan.end(), {"mouseup", "1"});
    }
    run(with(std::string(kRendersScript), "WATCH", "true"), "watch the pan");
    const std::vector<double> pan_frames = frames(pan, "pan");
    const json::Value pan_work = run(with(std::string(kRendersScript), "WATCH", "false"), "the pan's work");
    const json::Value panned = run(kCountScript, "count");
    // The same strokes over a plain element, and over the canvas's view
    // moved by nothing but a listener; then single steps of the pan drawn
    // with no input, with all that is drawn and without parts of it.
    run(with(std::string(kFloorScript), "FLOOR", "'plate'"), "the plain element");
    const std::vector<double> floor_frames = frames(pan, "pan of a plain element");
    run(with(std::string(kFloorScript), "FLOOR", "'view'"), "the bare view");
    const std::vector<double> bare_frames = frames(pan, "pan of the bare view");
    run(with(std::string(kFloorScript), "FLOOR", "''"), "the floors taken away");
    const auto steps = [&](const char* away) {
      std::vector<double> out;
      const json::Value took = run(with(std::string(kStepScript), "AWAY", js_string(away)), "pan steps");
      for (const auto& v : took.as_array()) out.push_back(v.as_double());
      return out;
    };
    const std::vector<double> drawn_steps = steps("");
    const std::vector<double> cardless_steps = steps(".react-flow__nodes");
    const std::vector<double> bare_steps = steps(".react-flow__nodes, .react-flow__edges, .canvas-backdrop");
    // Back the way it came, so that what follows sees the view it saw before.
    std::vector<std::string> back;
    for (int stroke = 0; stroke < 4; ++stroke) {
      to(back, px - 350, py, 0.02);
      back.insert(back.end(), {"mousedown", "1"});
      for (int k = 1; k <= 70; ++k) to(back, px - 350 + k * 10, py + ((k / 10) % 2 ? 3 : -3), 0.008);
      back.insert(back.end(), {"mouseup", "1"});
    }
    run(with(std::string(kBlankScript), "BLANK", "true"), "blank");
    const std::vector<double> blank_frames = frames(back, "pan over nothing");
    run(with(std::string(kBlankScript), "BLANK", "false"), "blank");

    // Wheel zoom out and back in, twice, a notch every 12 ms.
    std::tie(px, py) = xy(run(kEmptyPointScript, "an empty point"));
    std::vector<std::string> zoom;
    to(zoom, px, py, 0.05);
    for (int k = 0; k < 2; ++k)
      for (const char* b : {"5", "4"}) zoom.insert(zoom.end(), {"click", "--repeat", "14", "--delay", "12", b});
    const std::vector<double> zoom_frames = frames(zoom, "zoom");

    // Out to where ~200 cards are in view, a box of them selected by Shift+drag.
    run(kRestStartScript, "frames at rest");
    if (profile) run(kProfileStartScript, "profile");
    for (int k = 0; k < 12 && run(kCountScript, "zoom")["zoom"].as_double() > 0.32; ++k) xdo({"key", "ctrl+minus"}, "zoom out");
    std::vector<double> rest_frames;
    const json::Value rested = run(kRestStopScript, "frames at rest");
    for (const auto& v : rested.as_array()) rest_frames.push_back(v.as_double());
    if (profile) {
      const json::Value lines = run(with(std::string(kProfileStopScript), "OVER", fmt::format("{}", profile_over())), "profile");
      std::printf("profile of the zoom out by keys:\n");
      for (const auto& l : lines.as_array()) std::printf("  %s\n", l.as_string().c_str());
    }
    // A pan out there first: what the drag's frames cost without the drag.
    std::tie(px, py) = xy(run(kEmptyPointScript, "an empty point"));
    std::vector<std::string> far_pan;
    to(far_pan, px + 150, py, 0.02);
    far_pan.insert(far_pan.end(), {"mousedown", "1"});
    for (int k = 1; k <= 60; ++k) to(far_pan, px + 150 - k * 5, py + ((k / 10) % 2 ? 3 : -3), 0.012);
    far_pan.insert(far_pan.end(), {"mouseup", "1"});
    const std::vector<double> far_pan_frames = frames(far_pan, "pan out there");
    const json::Value box = run(with(std::string(kBoxScript), "TARGET", std::to_string(kDragTarget)), "the box");
    auto [bx0, by0] = xy(box["from"]);
    auto [bx1, by1] = xy(box["to"]);
    std::vector<std::string> select = {"keydown", "shift"};
    to(select, bx0, by0, 0.05);
    select.insert(select.end(), {"mousedown", "1"});
    for (int k = 1; k <= 20; ++k) to(select, bx0 + (bx1 - bx0) * k / 20, by0 + (by1 - by0) * k / 20, 0.015);
    select.insert(select.end(), {"mouseup", "1", "keyup", "shift"});
    xdo(select, "box select");
    const json::Value grip = run(kGripScript, "the grip");
    const auto selected = static_cast<long long>(grip["selected"].as_double());
    std::vector<double> drag_frames;
    double moved = 0;
    if (grip["grip"].is_array()) {
      auto [gx, gy] = xy(grip["grip"]);
      std::vector<std::string> drag;
      to(drag, gx, gy, 0.05);
      drag.insert(drag.end(), {"mousedown", "1"});
      for (int k = 1; k <= 80; ++k) to(drag, gx + k * 3, gy + k * 2, 0.012);
      drag.insert(drag.end(), {"mouseup", "1"});
      drag_frames = frames(drag, "drag");
      const json::Value d = run(with(with(std::string(kDroppedScript), "PROJECT", q), "ID", js_string(grip["id"].as_string())), "the drop");
      moved = d["dx"].as_double();
    }

    const long web_kib = lumenarch::bench::web_process_kib(s);

    const double pan_goal = c.cards > 5000 ? 33.4 : 16.7;
    const auto clock = lumenarch::bench::frame_clock(tick, idle_frames);
    const auto pan_fig = lumenarch::bench::judge_frames(pan_frames, pan_goal, clock);
    const auto zoom_fig = lumenarch::bench::judge_frames(zoom_frames, 16.7, clock);
    const auto drag_fig = lumenarch::bench::judge_frames(drag_frames, 33.3, clock);
    std::printf("%d cards: idle page frames (no input) p50 %.1f ms, p95 %.1f ms, worst %.1f ms (%zu frames; the page's clock "
                "ticks in %g ms, its refresh is %.2f ms): the frame timer's floor\n",
                c.cards, percentile(idle_frames, 0.5), percentile(idle_frames, 0.95), percentile(idle_frames, 1),
                idle_frames.size(), clock.tick_ms, clock.refresh_ms);
    std::printf("%d cards: mouse pan frames %s\n", c.cards, pan_fig.text.c_str());
    const auto work = [&](std::size_t down) {
      std::string rendered;
      for (const auto& r : pan_work["renders"][down].as_object()) rendered += fmt::format("{}{} {:.0f}", rendered.empty() ? "" : ", ", r.key, r.value.as_double());
      return fmt::format("React renders of the canvas's components: {}; changes to the flow view's elements besides its transform: {:.0f}",
                         rendered.empty() ? "none" : rendered, pan_work["changes"][down].as_double());
    };
    std::printf("%d cards: during the pan's %.0f moves with the button down: %s; between its strokes: %s\n", c.cards,
                pan_work["moves"].as_double(), work(1).c_str(), work(0).c_str());
    std::printf("%d cards: the same strokes moving a plain element the size of the pane (the page's floor), p50 %.1f ms, p95 %.1f ms, worst %.1f ms (%zu frames)\n",
                c.cards, percentile(floor_frames, 0.5), percentile(floor_frames, 0.95), percentile(floor_frames, 1), floor_frames.size());
    std::printf("%d cards: the same strokes moving the canvas's view from a bare listener (the floor of what the pan draws), p50 %.1f ms, p95 %.1f ms, worst %.1f ms (%zu frames)\n",
                c.cards, percentile(bare_frames, 0.5), percentile(bare_frames, 0.95), percentile(bare_frames, 1), bare_frames.size());
    const auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return v.empty() ? NAN : sum / static_cast<double>(v.size());
    };
    std::printf("%d cards: a pan step with no input, its style, layout and paint: mean %.1f ms, p95 %.1f ms; without the cards mean %.1f ms, "
                "p95 %.1f ms; without the cards, edges and backdrop mean %.1f ms, p95 %.1f ms\n",
                c.cards, mean(drawn_steps), percentile(drawn_steps, 0.95), mean(cardless_steps), percentile(cardless_steps, 0.95),
                mean(bare_steps), percentile(bare_steps, 0.95));
    std::printf("%d cards: the same pan with nothing drawn (the input's own floor), p50 %.1f ms, p95 %.1f ms, worst %.1f ms (%zu frames)\n", c.cards,
                percentile(blank_frames, 0.5), percentile(blank_frames, 0.95), percentile(blank_frames, 1), blank_frames.size());
    std::printf("%d cards: wheel zoom frames %s\n", c.cards,
                c.cards > 5000 ? (zoom_fig.text.substr(0, zoom_fig.text.find("; goal")) + "; no goal").c_str() : zoom_fig.text.c_str());
    std::printf("%d cards: zoomed out by keys step by step to %.2f, each step let rest: frames p50 %.1f ms, p95 %.1f ms, worst %.1f ms (%zu frames)\n",
                c.cards, box["zoom"].as_double(), percentile(rest_frames, 0.5), percentile(rest_frames, 0.95), percentile(rest_frames, 1),
                rest_frames.size());
    std::printf("%d cards: mouse pan frames at zoom %.2f, p50 %.1f ms, p95 %.1f ms (%zu frames)\n", c.cards, box["zoom"].as_double(),
                percentile(far_pan_frames, 0.5), percentile(far_pan_frames, 0.95), far_pan_frames.size());
    const bool dragged = !drag_frames.empty() && selected >= kDragTarget && moved > 0;
    std::printf("%d cards: drag of %lld selected cards (%.0f whole in the box, at zoom %.2f), frames %s%s\n", c.cards,
                selected, box["inside"].as_double(), box["zoom"].as_double(), drag_fig.text.c_str(),
                dragged || !drag_fig.met ? "" : " — but not a drag of enough cards: MISSED");
    for (const auto& [when, v] : {std::pair{"opened", count}, std::pair{"after the pans", panned}}) {
      const double in_page = v["inPage"].as_double(), in_view = v["inView"].as_double();
      std::printf("%d cards, %s: %.0f cards in the page for %.0f in view, %.0f elements in all (goal cards <= 3 x in view): %s\n", c.cards,
                  when, in_page, in_view, v["elements"].as_double(), verdict(in_view > 0 && in_page <= 3 * in_view));
    }
    std::printf("%d cards: web process %.0f MB\n", c.cards, web_kib / 1024.0);
  }
  return 0;
}
