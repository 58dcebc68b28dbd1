// The library screen of the desktop form over a large library (250,000
// assets, or the number given as the first argument), in the real WebKit
// view on an Xvfb of its own, every figure printed against its goal: the
// time from the page's start to the first painted thumbnails and colour
// swatches; frame times while the grid is scrolled by real input (Page Down
// held, the scroll thumb dragged by the pointer, the wheel turned by the
// pointer's buttons), beside a synthetic wheel scroll from top to bottom
// with the tiles in the page against the tiles in sight; search as you
// type, from the last key to the painted result, warm and as the first
// thing after a start. Twenty pictures are imported through the bridge; the
// rest are rows written straight into the library's database that share
// their files, each with one of 1,500 thumbnails of its own, and the
// program is started anew to read them. Then each view (a folder of 2 in 5,
// a colour of 1 in 6, a tag of 1 in 10) is opened by a real click and each
// other order chosen by a real key, timed to the painted tiles; every one
// is taken to its end by the End key, timed, its last tile checked against
// the view's last asset; and both processes' memory read after.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frames.hpp"
#include "large_library.hpp"
#include "must.hpp"
#include "window_session.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"

using lumenarch::testing::DesktopSession;
namespace fs = std::filesystem;
namespace json = lumenarch::json;
using namespace std::chrono_literals;

namespace {

constexpr int kPictures = lumenarch::bench::kLibraryPictures;
constexpr int kOpenRounds = 3;
constexpr int kSearchRounds = 3;
constexpr int kScrollFrames = 3000;
constexpr double kFrameGoalMs = 16.7;

using lumenarch::bench::die;
using lumenarch::bench::find_library_db;
using lumenarch::bench::percentile;
using lumenarch::bench::rss_kib;
using lumenarch::bench::verdict;
using lumenarch::bench::with;

json::Value run(DesktopSession& s, const std::string& script, const char* what) {
  return lumenarch::bench::run_in_page(s, lumenarch::bench::library_page_helpers(), script, what);
}

// One wheel step per animation frame, the step sized so that the grid goes
// from the top to the bottom in FRAMES frames.
constexpr std::string_view kScrollScript = R"js(
const grid = await until("the grid", () => $(".grid"));
await until("painted thumbnails", painted);
const cols = Number(grid.dataset.columns), rows = Number(grid.dataset.rows);
const first = $(`.grid .tile[data-index="0"]`), below = $(`.grid .tile[data-index="${cols}"]`);
const pitch = below.getBoundingClientRect().top - first.getBoundingClientRect().top;
const span = rows * pitch - grid.clientHeight;
const step = Math.max(1, span / FRAMES);
const r = grid.getBoundingClientRect();
// The same page at rest first: what a frame costs here without the grid moving.
const idle = [];
let last = await frame();
for (let k = 0; k < 120; k++) { const t = await frame(); idle.push(t - last); last = t; }
// A slow, steady scroll over the first rows (a reader's pace): rows arrive
// a few at a time rather than a new page each frame.
const slow = [];
last = await frame();
for (let k = 0; k < 600; k++) {
  grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, deltaY: 24, deltaMode: 0, view: window }));
  const t = await frame(); slow.push(t - last); last = t;
}
grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: -1e9, deltaMode: 0, view: window }));
await until("the top again", () => Number(grid.dataset.offset) === 0);
await until("painted thumbnails", painted);
const times = [], samples = [];
last = await frame();
let i = 0;
for (; i < FRAMES * 2; i++) {
  grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, deltaY: step, deltaMode: 0, view: window }));
  const t = await frame();
  times.push(t - last);
  last = t;
  if (i % 25 === 0) samples.push({ tiles: $$(".grid .tile").length, nodes: grid.querySelectorAll("*").length, sight: inSight() });
  if (Number(grid.dataset.offset) >= Math.floor(span) - 1) break;
}
await until("the last thumbnails", painted);
const end = $$(".grid .tile[data-index]").map((t) => Number(t.dataset.index));
return { idle, slow, times, samples, step, pitch, rows, cols, frames: i + 1, lastIndex: Math.max(...end), offset: Number(grid.dataset.offset), span };
)js";

// Types WORD one key at a time, a key every 120 ms as a quick typist does;
// the clock starts at the last key and stops at the second frame after the
// grid shows only matching tiles, all of them painted.
constexpr std::string_view kSearchScript = R"js(
const input = await until("the search field", () => $("input.search"));
const type = (value) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value); input.dispatchEvent(new Event("input", { bubbles: true })); };
input.focus();
const word = WORD;
// Where the time goes: the page's own call for the word's first hits,
// before the word is put in at once (the host is frozen, so the page's calls
// can't be timed from outside), and the moment the tiles show only hits,
// drawn but not yet painted.
let call = null;
for (let k = 0; !KEYED && k < 3; k++) { const a = performance.now(); await window.__LUMENARCH__.invoke("search_assets", { query: word, limit: 120 }); call = Math.min(call ?? Infinity, performance.now() - a); }
for (let k = KEYED ? 1 : word.length; k < word.length; k++) { type(word.slice(0, k)); await new Promise((r) => setTimeout(r, 120)); }
const hits = () => { const names = $$(".grid .tile[data-id] .name"); return names.length > 0 && names.every((n) => n.textContent.includes(word)); };
const t0 = performance.now();
type(word);
let drawn = null;
await until("the result", () => { if (hits()) drawn ??= performance.now(); return hits() && painted(); });
await frame(); await frame();
const ms = performance.now() - t0;
const shown = $$(".grid .tile[data-id]").length;
type("");
await until("the whole library again", () => !location.hash.includes("q=") && !$$(".grid .tile[data-id] .name").every((n) => n.textContent.includes(word)) && painted());
return { ms, shown, call, drawn: drawn - t0 };
)js";

// A view opened by a real click: the page notes when the press arrives and
// where the sidebar's item is; the clock stops at the frame after the first
// one that shows the view's count with its tiles painted.
constexpr std::string_view kArmScript = R"js(
const item = await until("the item", () => $(SELECTOR));
item.scrollIntoView({ block: "nearest" });
window.__pressed = null;
document.addEventListener("mousedown", () => (window.__pressed ??= performance.now()), { capture: true, once: true });
const said = (COUNT).toLocaleString("zh-CN") + " 个素材";
let shownAt = null;
window.__view = watch(() => { if (window.__pressed === null || !document.body.textContent.includes(said)) return false; shownAt ??= performance.now(); return painted(); }).then((t) => ({ ms: t - window.__pressed, drawn: shownAt - window.__pressed }));
const r = item.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
)js";


// Another order chosen by a real key on the order's list, which has the
// focus (a click would open its native popup, drawn outside the page): Down
// to the next order, End to the last, Home to the first. Timed in the page
// from the key's arrival to the painted first tiles of the new order.
constexpr std::string_view kArmSortScript = R"js(
const select = $("select[aria-label]");
select.focus();
const first = () => $(".grid .tile[data-id]")?.dataset.id;
const before = first(), was = select.value;
window.__sortKey = null;
document.addEventListener("keydown", () => (window.__sortKey ??= performance.now()), { capture: true, once: true });
window.__sorted = watch(() => window.__sortKey !== null && select.value === SORT && first() !== before && Number($(".grid").dataset.offset) === 0 && painted()).then((t) => ({ ms: t - window.__sortKey, from: was }));
return select.value;
)js";

constexpr std::string_view kSortedScript = R"js(
const t = await Promise.race([window.__sorted, new Promise((r) => setTimeout(() => r(null), 20000))]);
if (t === null) throw new Error(`the order is ${$("select[aria-label]").value} 20 s after the key, not ${SORT}`);
await frame(); await frame();
return t;
)js";

// Frame times recorded while real input arrives from outside: armed, then
// read back once the input is over. Keys seen count the key's repeats.
constexpr std::string_view kRecordScript = R"js(
const grid = await until("the grid", () => $(".grid"));
await until("painted thumbnails", painted);
const rec = { times: [], keys: 0, from: Number(grid.dataset.offset), on: true };
window.__rec = rec;
grid.addEventListener("keydown", () => rec.keys++, { capture: true });
let last = await frame();
(async () => { while (rec.on) { const t = await frame(); rec.times.push(t - last); last = t; } })();
const knob = $(".grid .scroll-thumb").getBoundingClientRect();
return { knob: [knob.left + knob.width / 2, knob.top + knob.height / 2], height: grid.clientHeight };
)js";

constexpr std::string_view kRecordedScript = R"js(
const rec = window.__rec;
rec.on = false;
await frame();
await until("the last thumbnails", painted);
return { times: rec.times, keys: rec.keys, from: rec.from, to: Number($(".grid").dataset.offset) };
)js";

constexpr std::string_view kAtTopScript = R"js(
await until("the top", () => Number($(".grid").dataset.offset) === 0 && painted());
return true;
)js";

// The End key, timed in the page from its press to the view's last asset,
// as the back end lists it, painted as the last tile.
constexpr std::string_view kArmEndScript = R"js(
window.__endPressed = null;
document.addEventListener("keydown", (e) => { if (e.key === "End") window.__endPressed ??= performance.now(); }, { capture: true });
const lastId = () => $(`.grid .tile[data-index="${COUNT - 1}"]`)?.dataset.id ?? "";
window.__lastId = lastId;
window.__end = watch(() => window.__endPressed !== null && lastId() === WANT && painted());
return true;
)js";

// Focus in the grid, for the End key.
constexpr std::string_view kGridScript = R"js(
const g = await until("the grid", () => $(".grid"));
const r = g.getBoundingClientRect();
window.__lastIndex = () => Math.max(...$$(".grid .tile[data-index]").map((t) => Number(t.dataset.index)));
return [r.left + 40, r.top + 40];
)js";

// A view that shows another asset there in 20 s has not reached its last.
constexpr std::string_view kAtEndScript = R"js(
const t = await Promise.race([window.__end, new Promise((r) => setTimeout(() => r(null), 20000))]);
return { ms: t === null ? -1 : t - window.__endPressed, lastId: window.__lastId() };
)js";

struct EndKey {
  double ms = -1;  // below 0: the view's last asset not shown in 20 s
  std::string last_id, want;
};

// The End key pressed in the grid of the view shown (filter and order as
// list_library_view takes them, `count` assets), timed to its last asset
// painted as the last tile.
EndKey end_key(DesktopSession& s, const lumenarch::bench::MainWindow& w, const std::string& filter, const char* sort,
               long long count) {
  auto a = s.bridge().request(
      "list_library_view",
      fmt::format(R"({{"filter":{},"sort":"{}","offset":{},"limit":1,"idsOnly":true}})", filter, sort, count - 1),
      10min);
  if (!a.ok) die("list_library_view: " + a.error);
  auto ids = json::parse(a.json);
  if (!ids || (*ids)["ids"].as_array().size() != 1) die("list_library_view ids answer");
  EndKey out;
  out.want = (*ids)["ids"].as_array()[0].as_string();
  // Each click a little apart from the last, which may be a moment ago:
  // two at one spot are a double click, which opens the preview.
  json::Value at = run(s, std::string(kGridScript), "the grid");
  static int clicks = 0;
  at.as_array()[0] = json::Value(at.as_array()[0].as_double() + 60 * (clicks++ % 2));
  w.click(at);
  run(s, with(with(std::string(kArmEndScript), "COUNT", std::to_string(count)), "WANT", json::to_string(json::Value(out.want))),
      "arm the End key");
  if (s.xdotool({"key", "End"}) != 0) die("xdotool End");
  auto v = run(s, std::string(kAtEndScript), "the end");
  out.ms = v["ms"].as_double();
  out.last_id = v["lastId"].as_string();
  return out;
}

// The same page at rest just before the key is held: what a frame costs
// on this machine now, without the grid moving.
constexpr std::string_view kIdleScript = R"js(
await until("painted thumbnails", painted);
const times = [];
let last = await frame();
for (let k = 0; k < 180; k++) { const t = await frame(); times.push(t - last); last = t; }
return { times };
)js";

// Where a held key's frames go, for LUMENARCH_BENCH_PROFILE: per frame, the
// keys handled before it, the time from a key to the grid's change (the
// page's own work for it), the rendering update after the frame's callbacks
// (style, layout and paint, up to the first task after it), the elements
// added or moved into the grid, the attributes changed in it by name, the
// pictures loaded and the screen's components rendered (counted by the page
// while window.__libraryRenders is set).
constexpr std::string_view kProfileScript = R"js(
const grid = await until("the grid", () => $(".grid"));
const fresh = () => ({ keys: 0, work: 0, added: 0, images: 0, update: 0, attrs: {}, renders: {} });
const prof = { frames: [], cur: fresh(), pressed: null };
window.__prof = prof;
window.__libraryRenders = prof.cur.renders;
grid.addEventListener("keydown", () => { prof.pressed = performance.now(); prof.cur.keys++; }, { capture: true });
new MutationObserver((records) => {
  if (prof.pressed !== null) { prof.cur.work += performance.now() - prof.pressed; prof.pressed = null; }
  for (const r of records) {
    if (r.type === "attributes") prof.cur.attrs[r.attributeName] = (prof.cur.attrs[r.attributeName] ?? 0) + 1;
    for (const n of r.addedNodes) if (n.nodeType === 1) prof.cur.added += 1 + n.querySelectorAll("*").length;
  }
}).observe(document.body, { childList: true, subtree: true, attributes: true });
grid.addEventListener("load", () => prof.cur.images++, { capture: true });
(async () => {
  let last = await frame();
  while (window.__rec.on) {
    const t = await frame();
    const entry = { ms: t - last, ...prof.cur };
    prof.frames.push(entry);
    prof.cur = fresh();
    window.__libraryRenders = prof.cur.renders;
    const after = new MessageChannel();
    after.port1.onmessage = () => (entry.update = performance.now() - t);
    after.port2.postMessage(0);
    last = t;
  }
  window.__libraryRenders = undefined;
})();
return true;
)js";

constexpr std::string_view kProfiledScript = R"js(
await frame(); await frame();
return { frames: window.__prof.frames };
)js";

// Where a process's resident memory is: anonymous (heaps, the database's
// page caches), the library's database mapped in, other files (code, fonts).
struct Resident {
  long anon_kib = 0, db_kib = 0, file_kib = 0;
  std::map<std::string, long> by_file;
};

Resident resident(pid_t pid) {
  Resident out;
  std::FILE* f = std::fopen(fmt::format("/proc/{}/smaps", pid).c_str(), "r");
  if (!f) return out;
  char line[1024];
  enum { Anon, Db, File } kind = Anon;
  std::string file;
  while (std::fgets(line, sizeof line, f)) {
    long kib = 0;
    if (std::sscanf(line, "Rss: %ld kB", &kib) == 1) {
      (kind == Anon ? out.anon_kib : kind == Db ? out.db_kib : out.file_kib) += kib;
      if (kind != Anon) out.by_file[file] += kib;
      continue;
    }
    // A mapping's header, "start-end perms offset dev inode [path]", begins
    // with a lower-case hex address; its fields with a capital.
    if (!std::isxdigit(static_cast<unsigned char>(line[0])) || std::isupper(static_cast<unsigned char>(line[0])))
      continue;
    unsigned long inode = 0;
    char path[768] = "";
    if (std::sscanf(line, "%*x-%*x %*s %*x %*s %lu %767[^\n]", &inode, path) >= 1)
    {
      kind = inode == 0 ? Anon : std::string_view(path).find("library.db") != std::string_view::npos ? Db : File;
      file = path;
    }
  }
  std::fclose(f);
  return out;
}

std::string resident_text(pid_t pid) {
  const Resident r = resident(pid);
  std::vector<std::pair<long, std::string>> files;
  for (const auto& [name, kib] : r.by_file) files.emplace_back(kib, name);
  std::sort(files.rbegin(), files.rend());
  std::string largest;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, files.size()); ++i)
    largest += fmt::format("{}{} {:.0f} MB", i ? ", " : "", files[i].second, files[i].first / 1024.0);
  return fmt::format("anonymous {:.0f} MB, the database mapped {:.0f} MB, other files {:.0f} MB (largest: {})",
                     r.anon_kib / 1024.0, r.db_kib / 1024.0, r.file_kib / 1024.0, largest);
}

// Page Down held down for a few seconds: the server repeats the key as a
// person's keyboard does. The frames at rest just before are printed beside
// as the machine's own jitter; the verdict is the held key's alone.
template <class Click>
std::vector<double> page_down_held(DesktopSession& s, Click&& click_at, bool profile) {
  click_at(run(s, std::string(kGridScript), "the grid"));
  if (s.xdotool({"key", "Home"}) != 0) die("xdotool Home");
  run(s, std::string(kAtTopScript), "the top");
  auto rest = run(s, std::string(kIdleScript), "at rest");
  std::vector<double> idle;
  for (const auto& t : rest["times"].as_array()) idle.push_back(t.as_double());
  run(s, std::string(kRecordScript), "record");
  if (profile) run(s, std::string(kProfileScript), "profile");
  if (s.xdotool({"keydown", "Page_Down"}) != 0) die("xdotool keydown");
  std::this_thread::sleep_for(3s);
  if (s.xdotool({"keyup", "Page_Down"}) != 0) die("xdotool keyup");
  auto v = run(s, std::string(kRecordedScript), "Page Down");
  std::vector<double> f;
  for (const auto& t : v["times"].as_array()) f.push_back(t.as_double());
  if (f.empty()) die("no frames recorded");
  if (v["keys"].as_double() < 10) die(fmt::format("Page Down held gave {} key presses", v["keys"].as_double()));
  const auto clock = lumenarch::bench::frame_clock(
      run(s, std::string(lumenarch::bench::kClockTickScript), "the clock's tick").as_double(), idle);
  std::printf("Page Down held 3 s (%.0f presses, %.0f px moved): frames %s; at rest just before: p50 %.1f ms, p95 %.1f "
              "ms\n",
              v["keys"].as_double(), v["to"].as_double() - v["from"].as_double(),
              lumenarch::bench::judge_frames(f, kFrameGoalMs, clock).text.c_str(), percentile(idle, 0.5),
              percentile(idle, 0.95));
  if (profile) {
    // Frames with a key against frames without: what the grid's step costs
    // over what the machine costs.
    auto p = run(s, std::string(kProfiledScript), "profile");
    std::vector<double> keyed, quiet, work, added, images, update_keyed, update_quiet;
    std::map<std::string, double> renders, attrs;
    for (const auto& x : p["frames"].as_array()) {
      const bool key = x["keys"].as_double() > 0;
      (key ? keyed : quiet).push_back(x["ms"].as_double());
      (key ? update_keyed : update_quiet).push_back(x["update"].as_double());
      if (key) {
        work.push_back(x["work"].as_double() / x["keys"].as_double());
        added.push_back(x["added"].as_double());
        for (const auto& r : x["renders"].as_object()) renders[r.key] += r.value.as_double();
        for (const auto& a : x["attrs"].as_object()) attrs[a.key] += a.value.as_double();
      }
      images.push_back(x["images"].as_double());
    }
    const auto per_keyed = [&](const std::map<std::string, double>& m) {
      std::string out;
      for (const auto& [name, n] : m) out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", name, n / std::max<double>(1, keyed.size()));
      return out.empty() ? std::string("none") : out;
    };
    std::printf("  profile: %zu frames with a key p50 %.1f / p95 %.1f ms, %zu without p50 %.1f / p95 %.1f ms; key to the "
                "grid's change p50 %.1f / p95 %.1f ms; rendering update with a key p50 %.1f / p95 %.1f ms, without p50 "
                "%.1f / p95 %.1f ms; elements added or moved a keyed frame p50 %.0f / max %.0f; pictures loaded a frame "
                "p95 %.0f\n",
                keyed.size(), percentile(keyed, 0.5), percentile(keyed, 0.95), quiet.size(), percentile(quiet, 0.5),
                percentile(quiet, 0.95), percentile(work, 0.5), percentile(work, 0.95), percentile(update_keyed, 0.5),
                percentile(update_keyed, 0.95), percentile(update_quiet, 0.5), percentile(update_quiet, 0.95),
                percentile(added, 0.5), percentile(added, 1.0), percentile(images, 0.95));
    std::printf("  a keyed frame renders (mean): %s; changes attributes (mean): %s\n", per_keyed(renders).c_str(),
                per_keyed(attrs).c_str());
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 250000;
  if (total < kPictures) die("the library needs at least 20 assets");
  const auto session = lumenarch::bench::start_desktop();
  DesktopSession& s = *session;
  lumenarch::bench::import_library_models(s);

  const auto fill0 = std::chrono::steady_clock::now();
  lumenarch::bench::fill_library(find_library_db(s.home()), total - kPictures);
  std::printf("library: %d assets (%d imported, the rest written to the database in %.1f s)\n", total, kPictures,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill0).count());

  // LUMENARCH_BENCH_PAGE_DOWN=N: N rounds of the held key alone, after one
  // start (LUMENARCH_BENCH_PROFILE adds the per-frame profile).
  const char* page_down_only = std::getenv("LUMENARCH_BENCH_PAGE_DOWN");
  std::vector<double> open_ms;
  const char* end_only = std::getenv("LUMENARCH_BENCH_END");
  for (int round = 0; round < (page_down_only || end_only ? 1 : kOpenRounds); ++round) {
    if (!s.restart()) die("the program did not come back: " + s.why());
    auto v = run(s, with(std::string(lumenarch::bench::kLibraryOpenScript), "", ""), "first paint");
    open_ms.push_back(v["ms"].as_double());
    std::printf("start %d: first thumbnails painted %.0f ms after the page's start (%.0f tiles, grid of %.0f places), "
                "colour swatches at %.0f ms\n",
                round + 1, v["ms"].as_double(), v["tiles"].as_double(), v["total"].as_double(),
                v["swatches"].as_double());
  }

  std::printf("program at rest after the start: %.0f MB (%s)\n", rss_kib(s.program().pid()) / 1024.0,
              resident_text(s.program().pid()).c_str());

  // LUMENARCH_BENCH_END=N: the End key in the default view (the whole
  // library newest first) alone, each of N rounds after a start of its own,
  // so no page of the grid is loaded before the key.
  if (end_only) {
    std::vector<double> ms;
    bool reached = true;
    for (int round = 0, n = std::max(1, std::atoi(end_only)); round < n; ++round) {
      if (!s.restart()) die("the program did not come back: " + s.why());
      run(s, std::string(lumenarch::bench::kLibraryOpenScript), "first paint");
      const lumenarch::bench::MainWindow w(s);
      auto counted = s.bridge().request("count_assets", "{}", 10min);
      if (!counted.ok) die("count_assets: " + counted.error);
      const EndKey v = end_key(s, w, "{}", "newest", std::stoll(counted.json));
      reached = reached && v.ms >= 0 && v.last_id == v.want;
      if (v.ms >= 0) ms.push_back(v.ms);
      std::printf("End %d in the default view: %.0f ms (last tile %s, the view's last asset %s)\n", round + 1, v.ms,
                  v.last_id.c_str(), v.want.c_str());
    }
    std::printf("End key in the default view: p50 %.0f ms, p95 %.0f ms over %zu starts (goal <= 100 ms): %s; its last "
                "asset reached: %s\n",
                percentile(ms, 0.5), percentile(ms, 0.95), ms.size(), verdict(percentile(ms, 0.95) <= 100),
                verdict(reached));
    return 0;
  }

  if (page_down_only) {
    const lumenarch::bench::MainWindow w(s);
    auto click = [&](const json::Value& xy) { w.click(xy); };
    for (int round = 0, n = std::max(1, std::atoi(page_down_only)); round < n; ++round)
      page_down_held(s, click, std::getenv("LUMENARCH_BENCH_PROFILE") != nullptr);
    return 0;
  }

  auto sc = run(s, with(std::string(kScrollScript), "FRAMES", std::to_string(kScrollFrames)), "scrolling");
  std::vector<double> frames;
  for (const auto& t : sc["times"].as_array()) frames.push_back(t.as_double());
  std::vector<double> idle;
  for (const auto& t : sc["idle"].as_array()) idle.push_back(t.as_double());
  std::vector<double> slow;
  for (const auto& t : sc["slow"].as_array()) slow.push_back(t.as_double());
  double worst_ratio = 0, max_tiles = 0, max_nodes = 0, sight_at_worst = 0;
  for (const auto& x : sc["samples"].as_array()) {
    const double tiles = x["tiles"].as_double(), sight = std::max(1.0, x["sight"].as_double());
    max_tiles = std::max(max_tiles, tiles);
    max_nodes = std::max(max_nodes, x["nodes"].as_double());
    if (tiles / sight > worst_ratio) {
      worst_ratio = tiles / sight;
      sight_at_worst = sight;
    }
  }
  std::printf("scroll: %.0f rows x %.0f columns, %.0f px a frame over %.0f px, %zu frames, reached index %.0f\n",
              sc["rows"].as_double(),
              sc["cols"].as_double(), sc["step"].as_double(),
              sc["span"].as_double(), frames.size(), sc["lastIndex"].as_double());
  std::printf("synthetic wheel frames (the page's own events, not a goal): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
              percentile(frames, 0.5), percentile(frames, 0.95), percentile(frames, 1.0));
  std::printf("slow scroll frames (24 px a frame, 600 frames): p50 %.1f ms, p95 %.1f ms\n", percentile(slow, 0.5),
              percentile(slow, 0.95));
  const auto clock = lumenarch::bench::frame_clock(
      run(s, std::string(lumenarch::bench::kClockTickScript), "the clock's tick").as_double(), idle);
  std::printf("frames at rest, the same page: p50 %.1f ms, p95 %.1f ms (the page's clock ticks in %g ms, its refresh is "
              "%.2f ms)\n",
              percentile(idle, 0.5), percentile(idle, 0.95), clock.tick_ms, clock.refresh_ms);
  std::printf("grid DOM: at most %.0f tiles and %.0f nodes; worst tiles / tiles in sight %.2f (%.0f in sight; goal <= 2)\n",
              max_tiles, max_nodes, worst_ratio, sight_at_worst);

  const lumenarch::bench::MainWindow main_window(s);
  auto click_at = [&](const json::Value& xy) { main_window.click(xy); };
  auto frames_of = [](const json::Value& v) {
    std::vector<double> out;
    for (const auto& t : v["times"].as_array()) out.push_back(t.as_double());
    if (out.empty()) die("no frames recorded");
    return out;
  };
  std::vector<double> input_frames;
  {
    const auto f = page_down_held(s, click_at, false);
    input_frames.insert(input_frames.end(), f.begin(), f.end());
  }
  {
    // The scroll thumb dragged by the pointer down most of the track, a
    // step every frame's time.
    auto armed = run(s, std::string(kRecordScript), "record");
    const auto [x, y0] = main_window.on_screen(armed["knob"]);
    const int span = static_cast<int>(armed["height"].as_double() * 0.8);
    constexpr int kSteps = 180;
    std::vector<std::string> args{"mousemove", std::to_string(x), std::to_string(y0), "mousedown", "1"};
    for (int i = 1; i <= kSteps; ++i) {
      for (std::string a : {std::string("sleep"), std::string("0.016"), std::string("mousemove"), std::to_string(x),
                            std::to_string(y0 + span * i / kSteps)})
        args.push_back(std::move(a));
    }
    args.insert(args.end(), {"mouseup", "1"});
    if (s.xdotool(args) != 0) die("xdotool thumb drag");
    auto v = run(s, std::string(kRecordedScript), "thumb drag");
    const auto f = frames_of(v);
    if (v["to"].as_double() - v["from"].as_double() < 1000) die("the thumb drag did not move the grid");
    input_frames.insert(input_frames.end(), f.begin(), f.end());
    std::printf("scroll thumb dragged %d px (%.0f px of the grid): frames %s\n", span,
                v["to"].as_double() - v["from"].as_double(),
                lumenarch::bench::judge_frames(f, kFrameGoalMs, clock).text.c_str());
  }

  {
    // The wheel turned by the pointer's buttons (4 up, 5 down), a notch
    // every frame's time over the grid, from the top.
    const json::Value at = run(s, std::string(kGridScript), "the grid");
    click_at(at);
    if (s.xdotool({"key", "Home"}) != 0) die("xdotool Home");
    run(s, std::string(kAtTopScript), "the top");
    run(s, std::string(kRecordScript), "record");
    constexpr int kNotches = 240;
    if (s.xdotool({"click", "--repeat", std::to_string(kNotches), "--delay", "16", "5"}) != 0) die("xdotool wheel");
    auto v = run(s, std::string(kRecordedScript), "wheel");
    const auto f = frames_of(v);
    if (v["to"].as_double() - v["from"].as_double() < 1000) die("the wheel did not move the grid");
    input_frames.insert(input_frames.end(), f.begin(), f.end());
    std::printf("wheel turned %d notches (%.0f px of the grid): frames %s\n", kNotches,
                v["to"].as_double() - v["from"].as_double(),
                lumenarch::bench::judge_frames(f, kFrameGoalMs, clock).text.c_str());
  }

  // The command alone, and the word put in at once (no queries of its
  // beginnings before it), to tell where the time of the typed search goes.
  for (int round = 0; round < kSearchRounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = s.bridge().request("search_assets", R"({"query":"harbor","limit":120})", 10min);
    if (!a.ok) die("search_assets: " + a.error);
    std::printf("search_assets, the first 120 hits, over the socket bridge: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  for (int round = 0; round < kSearchRounds; ++round) {
    auto v = run(s, with(with(std::string(kSearchScript), "WORD", "\"harbor\""), "KEYED", "false"), "pasted search");
    std::printf("word put in at once: to painted result %.0f ms (tiles drawn at %.0f ms; the page's call alone %.0f ms)\n",
                v["ms"].as_double(), v["drawn"].as_double(), v["call"].as_double());
  }
  std::vector<double> search_ms;
  for (int round = 0; round < kSearchRounds; ++round) {
    auto v = run(s, with(with(std::string(kSearchScript), "WORD", "\"harbor\""), "KEYED", "true"), "search");
    search_ms.push_back(v["ms"].as_double());
    std::printf("search %d: last key to painted result %.0f ms (%.0f tiles shown; drawn at %.0f ms)\n", round + 1,
                v["ms"].as_double(), v["shown"].as_double(), v["drawn"].as_double());
  }
  // Each view opened by a real click in the sidebar, from the whole
  // library, and each other order; then each scrolled to its end by the End
  // key, with both processes' memory after.
  auto view_count = [&](const std::string& filter) {
    auto a = s.bridge().request("list_library_view", fmt::format(R"({{"filter":{},"limit":0}})", filter), 10min);
    if (!a.ok) die("list_library_view: " + a.error);
    auto v = json::parse(a.json);
    if (!v) die("list_library_view answer");
    return static_cast<long long>((*v)["count"].as_double());
  };
  auto open_view = [&](const std::string& selector, long long count) {
    click_at(run(s, with(with(std::string(kArmScript), "SELECTOR", selector), "COUNT", std::to_string(count)),
                 "arm the click"));
    auto v = run(s, std::string(lumenarch::bench::kLibraryViewShownScript), "the view");
    if (std::getenv("LUMENARCH_BENCH_VIEWS"))
      std::printf("  %s: %.0f ms (count shown at %.0f ms)\n", selector.c_str(), v["ms"].as_double(),
                  v["drawn"].as_double());
    return v["ms"].as_double();
  };
  // The order's list is newest, oldest, name.
  auto choose_sort = [&](const char* sort) {
    const std::string name = fmt::format("\"{}\"", sort);
    const std::string was = run(s, with(std::string(kArmSortScript), "SORT", name), "arm the order").as_string();
    const char* key = std::string_view(sort) == "newest" ? "Home" : std::string_view(sort) == "name" ? "End" : "Down";
    if (std::string_view(sort) == "oldest" && was != "newest") die("the order to go down from is " + was);
    if (s.xdotool({"key", key}) != 0) die("xdotool order key");
    return run(s, with(std::string(kSortedScript), "SORT", name), "the order");
  };
  struct ViewCase {
    const char* name;
    std::string selector;
    std::string filter;
  };
  const ViewCase view_cases[] = {
      {"folder of 2/5", R"('[data-folder="bigfolder"]')", R"({"folderId":"bigfolder"})"},
      {"colour of 1/6", R"('[data-color="red"]')", R"({"color":"red"})"},
      {"tag of 1/10", R"('[data-tag="晴天"]')", R"({"smart":"tag:晴天"})"},
  };
  const long long all_count = view_count("{}");
  const std::string all_item = R"('[data-view="all"]')";
  std::vector<double> every_view;
  for (const ViewCase& v : view_cases) {
    const long long count = view_count(v.filter);
    std::vector<double> ms;
    for (int round = 0; round < kOpenRounds; ++round) {
      open_view(all_item, all_count);
      ms.push_back(open_view(v.selector, count));
    }
    every_view.insert(every_view.end(), ms.begin(), ms.end());
    std::printf("view %s (%lld assets), click to painted tiles: p50 %.0f ms, worst %.0f ms\n", v.name, count,
                percentile(ms, 0.5), percentile(ms, 1.0));
  }
  open_view(all_item, all_count);
  for (const char* sort : {"oldest", "name"}) {
    std::vector<double> ms;
    for (int round = 0; round < kOpenRounds; ++round) {
      ms.push_back(choose_sort(sort)["ms"].as_double());
      choose_sort("newest");
    }
    every_view.insert(every_view.end(), ms.begin(), ms.end());
    std::printf("whole library by %s (chosen by a key on the order's list), key to painted tiles: p50 %.0f ms, worst "
                "%.0f ms\n",
                sort, percentile(ms, 0.5), percentile(ms, 1.0));
  }
  std::printf("views: p95 %.0f ms over %zu openings (goal <= 100 ms): %s\n", percentile(every_view, 0.95),
              every_view.size(), verdict(percentile(every_view, 0.95) <= 100));

  // The End key in each view and order: the view's last asset, as the back
  // end lists it, is the last tile painted.
  std::vector<double> end_ms;
  bool all_reached = true;
  auto to_end = [&](const std::string& filter, const char* sort, long long count) {
    const EndKey v = end_key(s, main_window, filter, sort, count);
    const std::string& want = v.want;
    if (v.ms >= 0) end_ms.push_back(v.ms);
    if (std::getenv("LUMENARCH_BENCH_VIEWS")) std::printf("  End in %s by %s: %.0f ms\n", filter.c_str(), sort, v.ms);
    if (v.ms < 0 || v.last_id != want) {
      all_reached = false;
      auto counted = s.bridge().request(
          "list_library_view", fmt::format(R"({{"filter":{},"sort":"{}","limit":0}})", filter, sort), 10min);
      std::printf("  %s by %s: the last tile is %s, the view's last asset %s (its count in that order: %s, in the "
                  "newest: %lld)\n",
                  filter.c_str(), sort, v.last_id.c_str(), want.c_str(),
                  counted.ok ? counted.json.substr(counted.json.find("\"count\"")).c_str() : counted.error.c_str(),
                  count);
    }
  };
  for (const ViewCase& v : view_cases) {
    const long long count = view_count(v.filter);
    open_view(v.selector, count);
    to_end(v.filter, "newest", count);
  }
  open_view(all_item, all_count);
  to_end("{}", "newest", all_count);
  for (const char* sort : {"oldest", "name"}) {
    choose_sort(sort);
    to_end("{}", sort, all_count);
  }
  std::printf("End key to the last tiles painted: p50 %.0f ms, p95 %.0f ms over %zu views and orders (goal <= 100 ms): "
              "%s; every view's last asset reached: %s\n",
              percentile(end_ms, 0.5), percentile(end_ms, 0.95), end_ms.size(),
              verdict(percentile(end_ms, 0.95) <= 100), verdict(all_reached));
  const long web_kib = lumenarch::bench::web_process_kib(s);
  const long program_kib = rss_kib(s.program().pid());
  std::printf("memory after every view and order, each scrolled to its end: program %.0f MB (goal <= 400), web process "
              "%.0f MB (goal <= 600): %s\n",
              program_kib / 1024.0, web_kib / 1024.0,
              verdict(program_kib <= 400 * 1024 && web_kib > 0 && web_kib <= 600 * 1024));
  std::printf("program's memory: %s\n", resident_text(s.program().pid()).c_str());

  // The first search after a start, typed before anything else is asked,
  // in the newest order (another order waits for the typing to stop).
  choose_sort("newest");
  if (!s.restart()) die("the program did not come back: " + s.why());
  run(s, std::string(lumenarch::bench::kLibraryOpenScript), "first paint");
  auto cold = run(s, with(with(std::string(kSearchScript), "WORD", "\"harbor\""), "KEYED", "true"), "cold search");
  std::printf("the first search after a start: last key to painted result %.0f ms, tiles drawn at %.0f ms (goal <= 150 "
              "ms): %s\n",
              cold["ms"].as_double(), cold["drawn"].as_double(), verdict(cold["ms"].as_double() <= 150));

  std::printf("first paint after start: p50 %.0f ms, worst %.0f ms (%d starts)\n", percentile(open_ms, 0.5),
              percentile(open_ms, 1.0), kOpenRounds);
  std::printf("search as you type: p50 %.0f ms, worst %.0f ms (goal <= 100 ms): %s\n", percentile(search_ms, 0.5),
              percentile(search_ms, 1.0), verdict(percentile(search_ms, 0.95) <= 100));
  std::printf("frames under real input (Page Down held, thumb drag, wheel): %s\n",
              lumenarch::bench::judge_frames(input_frames, kFrameGoalMs, clock).text.c_str());
  return 0;
}
