// The library's side views over a large library (250,000 assets, or the
// number given as the first argument), in the real WebKit view with real
// clicks: assets with a caption or an annotation (one in five captioned),
// the pictures of a project's canvas (5,000, a fifth of them kept out of
// the grid), the generation groups (20,000 generated assets in 10,000
// sessions) and a project's references to files outside the library
// (5,000, each its own small file, a few of them deleted and a few
// rewritten since they were indexed). Each is opened from the whole library by a click in the sidebar
// and timed to its first painted pictures, against a tenth of a second;
// the web process's memory is read after every view and against the other
// views' bound. The library is the one the grid's bench makes, with these
// rows added to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/external/files.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "frames.hpp"
#include "json/parse.hpp"
#include "large_library.hpp"
#include "must.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"
#include "window_session.hpp"

using lumenarch::testing::DesktopSession;
namespace fs = std::filesystem;
namespace json = lumenarch::json;
namespace db = lumenarch::db;
using namespace std::chrono_literals;

namespace {

using namespace lumenarch::bench;

constexpr int kPictures = kLibraryPictures;
constexpr int kOpenRounds = 3;

json::Value run(DesktopSession& s, const std::string& script, const char* what) {
  return run_in_page(s, library_page_helpers(), script, what);
}

constexpr std::string_view kProject = "bench-project";

// Rows of the side views on top of the grid's library: written assets are
// B0000000…, the i-th one's number is its id's digits.
// How many outside references were left missing and changed.
struct RefFigures {
  int missing = 0, changed = 0, total = 0;
};

RefFigures add_side_rows(const fs::path& db_path, const fs::path& outside) {
  auto state = must(db::open_state(db_path), "open the library");
  auto conn = state->lock();
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  const std::string sql = fmt::format(R"sql(
    CREATE TEMP TABLE bench_n AS SELECT id, CAST(substr(id, 2) AS INTEGER) AS i FROM assets WHERE id LIKE 'B%';
    -- A caption on one asset in five.
    INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at)
      SELECT 'cap-' || id, id, 'caption',
             json_object('text', '- **主体**：海边的城市 ' || i, 'parse_status', 'structured',
                         'sections', json_array(json_object('id', 's' || i, 'title', '主体', 'body', '海边的城市 ' || i)),
                         'dimensions', json_object('subject', '海边的城市 ' || i)),
             'bench', 1700000000 + i
      FROM bench_n WHERE i % 5 = 0;
    -- Generated assets in pairs, one session a pair.
    UPDATE assets SET generation_session_id = 'gs-' || (CAST(substr(id, 2) AS INTEGER) / 24)
      WHERE id LIKE 'B%' AND CAST(substr(id, 2) AS INTEGER) % 12 = 1 AND CAST(substr(id, 2) AS INTEGER) < 240000;
    INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at, last_opened_at)
      VALUES ('{0}', '大项目', '/nowhere/{0}', '{0}', 1, 1, 1);
    INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('{0}', 1, 1);
    -- 5,000 pictures on the canvas, a fifth of them kept to it.
    INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, height,
                              z_index, position_locked, hidden_at, created_at, updated_at)
      SELECT 'node-' || id, '{0}', NULL, 'asset', id, 'reference',
             json_object('schema_version', 1, 'snapshot', json_object('name', 'n' || i)),
             (i / 50 % 100) * 300.0, (i / 5000) * 300.0, 256, 192, 0, 0, NULL, 1700000000 + i, 1700000000 + i
      FROM bench_n WHERE i % 50 = 3;
    UPDATE assets SET library_hidden = 1 WHERE id IN (SELECT id FROM bench_n WHERE i % 250 = 3);
    -- 5,000 references to pictures outside the library, one file each.
    INSERT INTO external_assets (asset_id, fingerprint) SELECT id, '' FROM bench_n WHERE i % 50 = 7;
    INSERT INTO external_asset_paths (asset_id, path) SELECT id, '{1}/ref-' || i || '.png' FROM bench_n WHERE i % 50 = 7;
    UPDATE assets SET store_path = '{1}/ref-' || CAST(substr(id, 2) AS INTEGER) || '.png',
                      origin_path = '{1}/ref-' || CAST(substr(id, 2) AS INTEGER) || '.png', source = 'external'
      WHERE id IN (SELECT id FROM bench_n WHERE i % 50 = 7);
    INSERT INTO project_assets (project_id, asset_id, created_at) SELECT '{0}', id, 1 FROM bench_n WHERE i % 50 = 7;
    DROP TABLE temp.bench_n;
  )sql",
                                      kProject, quoted(outside.string()));
  must(conn->execute_batch(sql), "the side views' rows");
  // Each reference's file, written and fingerprinted as indexing would.
  auto listed = must(conn->prepare_cached("SELECT asset_id, path FROM external_asset_paths"), "the references");
  const auto refs = must(listed.query_map([](db::Row r) -> lumenarch::Result<std::pair<std::string, std::string>> {
                           TRY_ASSIGN(std::string id, r.get_text(0));
                           TRY_ASSIGN(std::string path, r.get_text(1));
                           return std::pair{std::move(id), std::move(path)};
                         }),
                         "the references");
  constexpr std::pair<int, int> kSizes[] = {{96, 64}, {128, 96}, {160, 120}, {200, 150}};
  RefFigures figures;
  for (const auto& [id, path] : refs) {
    const int n = figures.total++;
    const auto [w, h] = kSizes[n % 4];
    auto picture = [&](int seed) { return lumenarch::testing::images::png(lumenarch::testing::images::photo(w, h, seed)); };
    lumenarch::testing::write_file(path, picture(1000 + n));
    must(conn->execute("UPDATE external_assets SET fingerprint = ?2 WHERE asset_id = ?1", id,
                       must(lumenarch::core::external::file_fingerprint(path), "fingerprint")),
         "a reference's fingerprint");
    // A few moved away and a few edited since: one in 500 each.
    if (n % 500 == 11) {
      fs::remove(path);
      ++figures.missing;
    } else if (n % 500 == 13) {
      lumenarch::testing::write_file(path, picture(90000 + n));
      ++figures.changed;
    }
  }
  must(tx.commit(), "commit");
  must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  return figures;
}

// A sidebar item clicked: the clock runs from the press to the frame after
// the first one that shows SHOWN with its pictures painted.
constexpr std::string_view kArmSideScript = R"js(
const item = await until("the item", () => $(SELECTOR));
item.scrollIntoView({ block: "nearest" });
window.__pressed = null;
document.addEventListener("mousedown", () => (window.__pressed ??= performance.now()), { capture: true, once: true });
const pics = () => $$(PICTURES);
const shown = () => { const im = pics(); return im.length > 0 && im.every((i) => i.complete && i.naturalWidth > 0) && (SHOWN); };
window.__view = watch(() => window.__pressed !== null && shown()).then((t) => ({ ms: t - window.__pressed, pictures: pics().length, nodes: document.querySelectorAll("*").length }));
const r = item.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
)js";

struct SideView {
  const char* name;
  std::string selector;  // the sidebar's item
  std::string pictures;  // the view's pictures
  std::string shown;     // and what else tells the view is in
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int total = argc > 1 ? std::atoi(argv[1]) : 250000;
  if (total < kPictures) die("the library needs at least 20 assets");
  // How many written assets have i % k == r.
  auto rows_with = [&](int k, int r) { const int n = total - kPictures; return n > r ? (n - r - 1) / k + 1 : 0; };
  const auto session = start_desktop();
  DesktopSession& s = *session;
  import_library_models(s);
  const fs::path outside = s.home() / "outside";
  fs::create_directories(outside);
  const auto fill0 = std::chrono::steady_clock::now();
  const fs::path db_path = find_library_db(s.home());
  fill_library(db_path, total - kPictures);
  const RefFigures ref_figures = add_side_rows(db_path, outside);
  std::printf("library: %d assets, %d captioned, %d on a canvas, about %d generated in pairs, %d outside references "
              "(written in %.1f s)\n",
              total, rows_with(5, 0), rows_with(50, 3), rows_with(12, 1), rows_with(50, 7),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill0).count());
  if (!s.restart()) die("the program did not come back: " + s.why());
  run(s, std::string(kLibraryOpenScript), "first paint");

  auto web_kib = [&] { return web_process_kib(s); };
  // The whole library's own memory is the bound of the others.
  const long rest_kib = web_kib();
  std::printf("web process with the whole library shown: %.0f MB; program %.0f MB\n", rest_kib / 1024.0,
              rss_kib(s.program().pid()) / 1024.0);

  // The grid's captioned marks are one call for every captioned id.
  for (int round = 0; round < 2; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = s.bridge().request("list_captioned_asset_ids", "{}", 10min);
    if (!a.ok) die("list_captioned_asset_ids: " + a.error);
    std::printf("list_captioned_asset_ids over the socket bridge: %.0f ms, %.1f MB\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                a.json.size() / 1e6);
  }

  // The references' states straight from the bridge: the first listing
  // after the rows were written knows no file yet and reads each one.
  for (const char* round : {"first", "again"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = s.bridge().request("external_files_references", fmt::format(R"({{"projectId":"{}"}})", kProject), 10min);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!a.ok) die("external_files_references: " + a.error);
    auto v = json::parse(a.json);
    if (!v) die("external_files_references answer");
    std::map<std::string, int> states;
    for (const auto& e : v->as_array()) ++states[e["status"].as_string()];
    std::printf("external_files_references over the socket bridge (%s): %.0f ms, %.1f MB; %d available, %d changed, "
                "%d missing\n",
                round, ms, a.json.size() / 1e6, states["available"], states["changed"], states["missing"]);
    if (states["missing"] != ref_figures.missing || states["changed"] != ref_figures.changed ||
        states["available"] != ref_figures.total - ref_figures.missing - ref_figures.changed)
      die(fmt::format("the references' states: expected {} changed and {} missing of {}", ref_figures.changed,
                      ref_figures.missing, ref_figures.total));
  }

  const MainWindow main_window(s);
  auto click_at = [&](const json::Value& xy) { main_window.click(xy); };
  auto open = [&](const SideView& v) {
    std::string script = with(std::string(kArmSideScript), "SELECTOR", v.selector);
    script = with(with(script, "PICTURES", v.pictures), "SHOWN", v.shown);
    click_at(run(s, script, "arm the click"));
    return run(s, std::string(kLibraryViewShownScript), v.name);
  };
  const SideView all{"whole library", R"('[data-view="all"]')", R"(".grid .tile img")", "true"};
  // Counts as the page writes them (zh-CN groups thousands with commas).
  auto said = [](long long n) {
    return fmt::format(R"(document.body.textContent.includes(({}).toLocaleString("zh-CN") + " 个素材"))", n);
  };
  auto view_count = [&](const char* cmd, const std::string& args, const char* key) {
    auto a = s.bridge().request(cmd, args, 10min);
    if (!a.ok) die(fmt::format("{}: {}", cmd, a.error));
    auto v = json::parse(a.json);
    if (!v) die(fmt::format("{} answer", cmd));
    if (key[0] == '\0') return static_cast<long long>(v->as_array().size());
    return static_cast<long long>((*v)[key].as_double());
  };
  // The count as the page's paged call gives it: the whole listing over the
  // socket just before the view's first opening was not what a person does.
  const long long annotated = view_count("list_prompted_assets", R"({"offset":0,"limit":1})", "count");
  const SideView views[] = {
      {"assets with a caption or an annotation", R"('[data-view="annotated"]')", R"(".grid .tile img")",
       said(annotated)},
      {"a project's canvas pictures", fmt::format(R"('[data-canvas-view="{}"]')", kProject), R"(".grid .tile img")",
       said(rows_with(50, 3))},
      {"generation groups", R"('[data-view="groups"]')", R"(".group-list img")", "true"},
      {"a project's outside references", R"('[data-view="references"]')", R"(".reference-list img")",
       R"($(".references[data-loaded]"))"},
  };
  std::vector<double> every;
  long worst_kib = 0;
  for (const SideView& v : views) {
    std::vector<double> ms;
    double pictures = 0, nodes = 0;
    for (int round = 0; round < kOpenRounds; ++round) {
      open(all);
      auto r = open(v);
      ms.push_back(r["ms"].as_double());
      pictures = r["pictures"].as_double();
      nodes = r["nodes"].as_double();
    }
    const long kib = web_kib();
    worst_kib = std::max(worst_kib, kib);
    every.insert(every.end(), ms.begin(), ms.end());
    // Each opening in turn: the first is the one a start leaves cold.
    std::string rounds;
    for (double m : ms) rounds += fmt::format("{}{:.0f}", rounds.empty() ? "" : ", ", m);
    std::printf("%s: click to painted pictures p50 %.0f ms, worst %.0f ms (goal <= 100 ms): %s (in turn %s ms); %.0f "
                "pictures, %.0f page nodes; web process %.0f MB, program %.0f MB\n",
                v.name, percentile(ms, 0.5), percentile(ms, 1.0), verdict(percentile(ms, 1.0) <= 100), rounds.c_str(),
                pictures, nodes, kib / 1024.0, rss_kib(s.program().pid()) / 1024.0);
  }
  // The last reference reachable: the list scrolled to its end (the
  // references are the view open now), timed to the last row drawn.
  {
    auto r = run(s, R"js(
const el = $(".references"), list = $(".reference-list");
const t0 = performance.now();
el.scrollTop = el.scrollHeight;
const last = await until("the last reference", () => { const rows = $$(".reference-list [data-reference]"); const r = rows[rows.length - 1]; return r && Math.abs(parseFloat(list.style.height) - parseFloat(r.style.top) - r.offsetHeight) < 1 ? r : null; });
return [performance.now() - t0, last.dataset.status];
)js", "the references' end");
    std::printf("a project's outside references: the last one drawn %.0f ms after a scroll to the end (%s)\n",
                r.as_array()[0].as_double(), r.as_array()[1].as_string().c_str());
  }
  open(all);
  std::printf("side views: p95 %.0f ms over %zu openings (goal <= 100 ms): %s\n", percentile(every, 0.95),
              every.size(), verdict(percentile(every, 0.95) <= 100));
  // Bounded as the other views are: the whole library's own page, give or
  // take what a few screens of pictures hold.
  std::printf("web process after the side views: worst %.0f MB against %.0f MB with the whole library (goal <= %.0f "
              "MB): %s\n",
              worst_kib / 1024.0, rest_kib / 1024.0, rest_kib / 1024.0 + 150,
              verdict(worst_kib <= rest_kib + 150 * 1024 && worst_kib <= 600 * 1024));
  return 0;
}
