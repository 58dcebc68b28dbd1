// The library screen end to end: the real program in its desktop form with
// the built front end, driven in its page, its effects read from the library
// through the socket bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/screen_test.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const painted = () => $$(".tile img").every((i) => i.complete && i.naturalWidth > 0);
)";

// All tests here share one running program and one library, and they run in the order written. The
// first one imports forty pictures, the search test counts on eight of them, and the delete test
// expects 39 afterwards. A test that imports, filters or leaves a panel open changes what the
// later ones meet, so most put the page back before they end.
class LibraryScreenTest : public ScreenTest {
 protected:
  // The program is started once for the whole suite, not once for a test, which is why library and
  // page state carry over from one test to the next.
  static void SetUpTestSuite() { start(ScreenSetup().with_helpers(kHelpers)); }
  // Collects the ids of a listing into a set, so two listings compare equal whatever their order.
  // The value must be an array of objects with a string "id".
  static std::set<std::string> ids_of(const json::Value& assets) {
    std::set<std::string> out;
    for (const auto& a : assets.as_array()) out.insert(a.find("id")->as_string());
    return out;
  }
};

// Forty pictures of different sizes, formats and names, some Chinese.
fs::path forty_pictures(const fs::path& dir) {
  // The caller gets the same folder back, filled. The content has to differ from picture to
  // picture, since the import is expected to report forty new assets.
  fs::create_directories(dir);
  const char* names[] = {"海边", "beach", "city", "森林", "poster"};
  for (int i = 0; i < 40; ++i) {
    // Five widths from 160 to 520 and three heights from 120 to 320 give fifteen sizes, which
    // repeat: pictures 0 and 15 are both 160 by 120. The i + 1 passed to photo differs for those
    // two.
    const std::uint32_t w = 160 + (i % 5) * 90, h = 120 + (i % 3) * 100;
    const auto img = fx::photo(w, h, i + 1);
    const std::string stem = fmt::format("{}-{:02}", names[i % 5], i);
    // The format follows i % 3, giving 14 JPEG, 13 PNG and 13 WebP files, for example 海边-00.jpg,
    // beach-01.png and city-02.webp. The height follows i % 3 too, so all JPEG files are 120 high.
    if (i % 3 == 0) write_file(dir / (stem + ".jpg"), fx::jpeg(img, 85));
    else if (i % 3 == 1) write_file(dir / (stem + ".png"), fx::png(img));
    else write_file(dir / (stem + ".webp"), fx::webp(img));
  }
  return dir;
}

TEST_F(LibraryScreenTest, AFolderImportedByTheButtonShowsItsTiles) {
  // page() hands back the script's result as JSON text, so an expected string carries its own
  // double quotes inside the raw literal. This look at the empty library has to come before any
  // import.
  ASSERT_EQ(page(R"(return await until("the empty state", () => $("[data-empty]")) && $("[data-empty]").textContent;)"),
            R"("素材库还是空的把图片或文件夹拖到这里，或点击「导入文件」。")");
  const fs::path pics = forty_pictures(s().home() / "pictures");
  // The dialog's answer is laid down before the click, because the click is what opens the dialog
  // and it must find its answer ready.
  answer_dialog_with(pics);
  // The steps wait from the outside in: the import done, the count at 40, the pictures loaded,
  // then decoded and two frames drawn. The forty is read from the sidebar count, while the grid
  // only has to show some tiles. A decode that fails is swallowed here, and the half pixel in the
  // last comparison allows for fractional layout.
  ASSERT_EQ(page(R"(
    $$(".topbar button").find((b) => b.textContent === "导入文件夹").click();
    await until("the import's end", () => $(".import-panel[data-import=done]"));
    await until("the tiles", () => tiles().length > 0 && $("[data-count=all]").textContent === "40");
    await until("the thumbnails", () => $$(".tile img").length === tiles().length && painted());
    // Tiles decode their pictures off the page's thread: loaded is not yet drawn.
    await Promise.all($$(".tile img").map((i) => i.decode().catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // The finished import's panel sits under the grid, which ends above it.
    return $(".import-panel").textContent.startsWith("文件夹导入完成：新增 40 个素材") &&
      $(".import-panel").getBoundingClientRect().top >= $(".grid").getBoundingClientRect().bottom - 0.5;)"),
            "true");
  // The same number asked of the library itself, so a page that merely shows 40 does not pass.
  EXPECT_EQ(call("count_assets").as_unsigned(), 40u);
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The picture of the window the issue asks for, kept whatever the outcome.
  EXPECT_TRUE(s().screenshot(main->id, artefact("library-40.png")));
  // The checks in the page only prove what its document holds. Counting pixels in the window shows
  // that something was really drawn on the screen.
  EXPECT_GT(s().painted_pixels(main->id), 100000u);
  // Closes the finished panel. Later tests wait for a panel marked done, and one left over from
  // here could meet that wait before their own import had begun.
  page(R"($(".import-panel button").click(); return true;)");
}

TEST_F(LibraryScreenTest, SearchNarrowsTheGridAndKeepsTheQueryInTheAddress) {
  // The library's own answer is the yardstick for the grid. 海边 is the name for i % 5 == 0, that is
  // 0, 5, 10 up to 35, so eight of the forty match.
  const auto hits = ids_of(call("search_assets", R"({"query":"海边"})"));
  ASSERT_EQ(hits.size(), 8u);
  // The browser may percent-encode the Chinese query in the address, so the hash is decoded before
  // it is compared. Waiting for exactly eight tiles keeps the script from reading a grid that is
  // still being narrowed.
  const std::string shown = page(R"(
    await until("the grid", () => tiles().length > 0);
    type($("input.search"), "海边");
    await until("fewer tiles", () => tiles().length === 8);
    return [decodeURIComponent(location.hash), tiles().sort()];)");
  auto v = json::parse(shown);
  ASSERT_TRUE(v) << shown;
  EXPECT_EQ(v->as_array()[0].as_string(), "#/library?q=海边");
  // Both sides are compared as sets, since the order of the grid and the order of the search
  // results need not agree.
  std::set<std::string> tiles;
  for (const auto& t : v->as_array()[1].as_array()) tiles.insert(t.as_string());
  EXPECT_EQ(tiles, hits);
  // Empties the search box and waits until the query has left the address, so the tests that
  // follow see the whole grid again.
  EXPECT_EQ(page(R"(type($("input.search"), ""); await until("all tiles", () => !location.hash.includes("q=")); return true;)"), "true");
}

TEST_F(LibraryScreenTest, ATagAddedInTheInspectorShowsInTheSidebarCount) {
  // Both waits act as well as look: their condition presses the tile or types the tag when the
  // result is not there yet. As typed starts at 0, the first entry goes in at once, and another
  // follows only after more than three seconds without the count reaching 1.
  const std::string id = page(R"(
    await until("the grid", () => tiles().length > 0);
    // The grid may still be drawn anew after the last view's change: the
    // tile is found by its id each time, and pressed again until the
    // inspector shows it (the tile itself may have left the view by then).
    const id = $(".tile[data-id]").dataset.id;
    const tile = () => $(`.tile[data-id="${id}"]`);
    await until("the selection", () => {
      if ($(`.inspector[data-asset="${id}"]`)) return true;
      const t = tile();
      if (t && !t.classList.contains("selected")) press_down(t);
      return false;
    });
    // The inspector is drawn anew when the library changes (the imports'
    // background work): a field typed into as it goes is typed into again.
    let typed = 0;
    await until("the sidebar count", () => {
      if ($('[data-count="tag:夜景"]')?.textContent === "1") return true;
      const input = $(".inspector[data-asset] .tag-input");
      if (input && Date.now() - typed > 3000) {
        type(input, "夜景");
        press(input, "Enter");
        typed = Date.now();
      }
      return false;
    });
    return id;)");
  // A script that throws comes back as text starting with "err:". Stopping here shows that message
  // instead of a confusing failure in the next call.
  ASSERT_FALSE(id.starts_with("err:")) << id;
  // The id is still JSON text with its quotes on, so it goes into the request without quotes being
  // added around it.
  auto tags = call("list_asset_tags", fmt::format(R"({{"assetId":{}}})", id));
  // Exactly one tag is expected even when the script above had to type it more than once.
  ASSERT_EQ(tags.as_array().size(), 1u);
  EXPECT_EQ(tags.as_array()[0].find("name")->as_string(), "夜景");
}

TEST_F(LibraryScreenTest, AFolderMadeInTheSidebarTakesTheAssetsDroppedOnIt) {
  // The drop is made in script with the ids of the first three tiles as its data, so this covers
  // the folder's drop handling without a pointer. The confirm button is disabled until the dialog
  // has taken in the typed name, hence the wait before the click.
  const std::string made = page(R"(
    $('.sidebar button[aria-label="新建文件夹"]').click();
    const input = await until("the name dialog", () => $(".modal input"));
    type(input, "参考图");
    const ok = $$(".modal button").find((b) => b.textContent === "确定");
    await until("the name taken", () => !ok.disabled);
    ok.click();
    const folder = await until("the folder", () => $$(".sidebar [data-folder]").find((f) => f.textContent.includes("参考图")));
    const ids = tiles().slice(0, 3);
    drop(folder, { "application/x-lumenarch-assets": JSON.stringify(ids) });
    return [folder.dataset.folder, ids];)");
  // An error text is not valid JSON, so the parse fails and the message is printed. Reading the
  // folder id as a string takes its quotes off, which is why the selector and the request below
  // put quotes around it.
  auto v = json::parse(made);
  ASSERT_TRUE(v && v->is_array()) << made;
  const std::string folder = v->as_array()[0].as_string();
  std::set<std::string> dropped;
  for (const auto& t : v->as_array()[1].as_array()) dropped.insert(t.as_string());
  ASSERT_EQ(dropped.size(), 3u);
  // The folder's view shows them once the move is done.
  ASSERT_EQ(page(fmt::format(R"(
    $('.sidebar [data-folder="{}"]').click();
    await until("the folder's tiles", () => tiles().length === 3);
    const shown = tiles();
    $('.sidebar [data-view=all]').click();
    await until("all tiles", () => tiles().length > 3);
    return shown.length;)", folder)),
            "3");
  // The listing read from the library must hold the three dropped ids and no others, as the folder
  // was made new in this test.
  EXPECT_EQ(ids_of(call("list_assets", fmt::format(R"({{"folderId":"{}"}})", folder))), dropped);
}

// Three tiles chosen with real clicks (one, then Shift on the third) and
// dragged with the pointer by the middle one onto a folder: all three move.
TEST_F(LibraryScreenTest, ThreeSelectedTilesDraggedOntoAFolderAllMove) {
  // The window's area is needed throughout, because real pointer input works in screen coordinates
  // while the page reports its own.
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The script ends only when the dialog has gone. The real clicks that follow land on whatever is
  // topmost at their point, and a dialog still open would take them.
  const std::string folder = page(R"(
    $('.sidebar [data-view=all]').click();
    await until("the tiles", () => tiles().length >= 3);
    $('.sidebar button[aria-label="新建文件夹"]').click();
    const input = await until("the name dialog", () => $(".modal input"));
    type(input, "选中的三张");
    const ok = $$(".modal button").find((b) => b.textContent === "确定");
    await until("the name taken", () => !ok.disabled);
    ok.click();
    const folder = await until("the folder", () => $$(".sidebar [data-folder]").find((f) => f.textContent.includes("选中的三张")));
    await until("the dialog gone", () => !$(".modal"));
    return folder.dataset.folder;)");
  ASSERT_FALSE(folder.starts_with("err:")) << folder;
  // Parsed to get rid of the JSON quotes, since the id is placed inside quoted selectors below.
  const std::string folder_id = json::parse(folder)->as_string();
  // Where a tile, or the folder, is on the screen now: choosing tiles opens
  // the inspector, which narrows the grid.
  auto at = [&](const std::string& selector) -> std::pair<int, int> {
    // The selector is put between double quotes twice in this script, so callers must use single
    // quotes inside it. The middle of the element in the page is added to the window's corner:
    // with the window at 100, 50 and the middle at 290, 200, the pointer goes to 390, 250.
    const json::Value p = json::parse(page(fmt::format(R"(
      await frames();
      const el = await until("{0}", () => $("{0}"));
      const r = el.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];)", selector))).value();
    return {main->area.x + static_cast<int>(p.as_array()[0].as_double()),
            main->area.y + static_cast<int>(p.as_array()[1].as_double())};
  };
  // Moves first and clicks only if the move succeeded, so a failed move never turns into a click
  // at the old place.
  auto click = [&](std::pair<int, int> p) {
    return s().xdotool({"mousemove", std::to_string(p.first), std::to_string(p.second)}) == 0 &&
           s().xdotool({"click", "1"}) == 0;
  };
  ASSERT_TRUE(click(at(".tile[data-index='0']")));
  // The first choice must have taken effect before the third tile is measured, since the inspector
  // it opens moves the tiles.
  ASSERT_EQ(page(R"(await until("one chosen", () => $$(".tile.selected").length === 1); return true;)"), "true");
  // Measured before Shift goes down, so the key is held for no longer than the click itself.
  const auto third = at(".tile[data-index='2']");
  ASSERT_EQ(s().xdotool({"keydown", "shift"}), 0);
  // The result is kept and checked only after the key is released. A failed assertion leaves the
  // test at once, and checking here would leave Shift pressed for the tests that follow.
  const bool shift_clicked = click(third);
  ASSERT_EQ(s().xdotool({"keyup", "shift"}), 0);
  ASSERT_TRUE(shift_clicked);
  // Besides reading the chosen ids, this sets a flag that turns true once a drag passes over the
  // folder. The drag below polls it to learn that the pointer has arrived.
  const json::Value chosen = json::parse(page(fmt::format(R"(
    await until("three chosen", () => $$(".tile.selected").length === 3);
    window.overFolder = false;
    $('.sidebar [data-folder="{}"]').addEventListener("dragover", () => (window.overFolder = true));
    return $$(".tile.selected").map((t) => t.dataset.id);)", folder_id))).value();
  std::set<std::string> ids;
  for (const auto& id : chosen.as_array()) ids.insert(id.as_string());
  ASSERT_EQ(ids.size(), 3u);

  // Both points are measured anew after the selection, because the earlier positions may no longer
  // hold with the inspector open.
  const auto from = at(".tile[data-index='1']");
  const auto onto = at(".sidebar [data-folder='" + folder_id + "']");
  ASSERT_TRUE(pointer_drag(s(), from.first, from.second, 6, 6, onto.first, onto.second,
                           [&] { return page("return window.overFolder;") == "true"; }))
      << "the drag never reached the folder";
  // The move ends some time after the button is released, so the library is asked again until its
  // listing equals the chosen set or the time runs out. Equality also rules out a fourth picture
  // being moved along.
  EXPECT_TRUE(eventually([&] { return ids_of(call("list_assets", fmt::format(R"({{"folderId":"{}"}})", folder_id))) == ids; },
                         60s));
}

// A thousand tags scroll within their section, which leaves the sections
// below it in reach; with a tile selected, the toolbar keeps every label
// on one line and the search box shows its whole hint.
TEST_F(LibraryScreenTest, ManyTagsAndASelectionLeaveTheSidebarAndTheToolbarInShape) {
  // One asset is enough, as the long tag list in the sidebar comes from the tags and not from the
  // number of pictures.
  const json::Value first = call("list_assets", R"({"limit":1})");
  ASSERT_EQ(first.as_array().size(), 1u);
  const std::string id = first.as_array()[0].find("id")->as_string();
  json::Array names;
  // Padding to four digits gives 标签0000 to 标签0999, a thousand different names.
  for (int i = 0; i < 1000; ++i) names.emplace_back(fmt::format("标签{:04}", i));
  // The same request object is used again at the end of the test, where only its list of names is
  // replaced.
  json::Object args;
  args.insert_or_assign("assetId", json::Value(id));
  args.insert_or_assign("names", json::Value(std::move(names)));
  args.insert_or_assign("source", json::Value("manual"));
  call("set_asset_tags", json::to_string(json::Value(args)));
  // Braces are doubled because the script passes through fmt::format. The number of distinct tops
  // among a label's text boxes tells its lines: a label on one line has one, a wrapped one more.
  // The hint is measured on a canvas in the search box's own font, and padding is added because
  // clientWidth includes it. Unscrolled, a thousand rows of even 20 pixels would push the next
  // section 20000 down, far beyond the 1500 allowed.
  const std::string shape = page(fmt::format(R"(
    $('.sidebar [data-view=all]').click();
    const list = await until("the tags", () => $$("[data-tag-list] [data-tag]").length >= 1000 && $("[data-tag-list]"));
    const sidebar = $(".sidebar").getBoundingClientRect();
    const below = $('.sidebar [data-view=external]').getBoundingClientRect();
    press_down(await until("the tile", () => $('.tile[data-id="{}"]')));
    await until("the inspector", () => $(".inspector[data-asset]"));
    await frames();
    const lines = (el) => {{ const r = document.createRange(); r.selectNodeContents(el); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; }};
    const search = $(".topbar .search");
    const style = getComputedStyle(search);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = style.font;
    const hint = ctx.measureText(search.placeholder).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
    return {{
      tagsScroll: list.scrollHeight > list.clientHeight && list.clientHeight < 400,
      belowInReach: below.top - sidebar.top < 1500,
      wrapped: $$(".topbar > button").filter((b) => lines(b) !== 1).map((b) => b.textContent),
      hintShown: hint <= search.clientWidth + 1,
    }};)", id));
  const auto got = json::parse(shape);
  ASSERT_TRUE(got && got->is_object()) << shape;
  EXPECT_TRUE(got->find("tagsScroll")->as_bool()) << shape;
  EXPECT_TRUE(got->find("belowInReach")->as_bool()) << shape;
  // The script returns the texts of the wrapped buttons and not a mere yes or no, so a failure
  // names the labels concerned.
  EXPECT_TRUE(got->find("wrapped")->as_array().empty()) << shape;
  EXPECT_TRUE(got->find("hintShown")->as_bool()) << shape;
  // The same request with an empty list of names, sent so that the thousand tags do not stay on
  // the asset for the later tests.
  args.insert_or_assign("names", json::Value(json::Array{}));
  call("set_asset_tags", json::to_string(json::Value(args)));
}

// The path of a folder outside the library reads left to right, its start
// cut when long, and is there whole as its tooltip.
TEST_F(LibraryScreenTest, AFolderOutsideTheLibraryShowsItsPathInItsOrder) {
  // A range around a single character gives its place on the screen. Cutting a line at its start
  // is often done with right-to-left text, which can throw the leading slash to the other end, and
  // then the first character would no longer lie left of the second. The full text is compared
  // with the tooltip, since cutting in the display leaves the text node whole.
  const std::string shown = page(R"(
    $('.sidebar [data-view=external]').click();
    const bar = await until("the path", () => $(".external-path")?.textContent.startsWith("/") && $(".external-path"));
    await frames();
    const text = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT).nextNode();
    const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect().left; };
    const inOrder = at(0) < at(1) && at(1) < at(2);
    $('.sidebar [data-view=all]').click();
    await until("the grid", () => $(".tile"));
    return [inOrder, bar.title === text.textContent];)");
  EXPECT_EQ(shown, "[true,true]");
}

// A right click where the page draws no menu opens none of the engine's.
TEST_F(LibraryScreenTest, ARightClickOnAnEmptyPartOpensNoMenuOfTheEngine) {
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // A point of the sidebar or the toolbar that is nothing to act on.
  const json::Value p = json::parse(page(R"(
    await until("the library", () => $(".sidebar") && $("main.content"));
    const busy = "button, input, select, textarea, a, [data-folder], [data-view], [data-tag], .tile, [role=menu]";
    for (const area of [$(".sidebar"), $("main.content header"), $("main.content")]) {
      if (!area) continue;
      const r = area.getBoundingClientRect();
      for (let y = r.bottom - 8; y > r.top; y -= 12)
        for (let x = r.left + 8; x < r.right; x += 12) {
          const el = document.elementFromPoint(x, y);
          if (el && area.contains(el) && !el.closest(busy)) return [x, y];
        }
    }
    throw new Error("no empty place");)")).value();
  // The point found is in page coordinates and is shifted by the window's corner, as for the other
  // real pointer input.
  EXPECT_TRUE(right_click_stays_with_page(s(), "main", main->area.x + static_cast<int>(p.as_array()[0].as_double()),
                                          main->area.y + static_cast<int>(p.as_array()[1].as_double())));
}

TEST_F(LibraryScreenTest, DeleteAsksFirstAndDeletesInTheModeChosen) {
  // The second tile is pressed again until it is marked selected, because a grid drawn anew can
  // lose the press. Delete is then sent to the grid, and the script returns with the dialog open
  // and nothing confirmed.
  const std::string id = page(R"(
    await until("the grid", () => tiles().length > 1);
    const id = tiles()[1];
    const tile = () => $(`.tile[data-id="${id}"]`);
    await until("the selection", () => {
      const t = tile();
      if (t && !t.classList.contains("selected")) press_down(t);
      return t?.classList.contains("selected");
    });
    press($(".grid"), "Delete");
    await until("the confirmation", () => $("[data-delete-dialog]"));
    return id;)");
  ASSERT_FALSE(id.starts_with("err:")) << id;
  // The id keeps the quotes of its JSON text and so fits straight into the array.
  const std::string by_id = fmt::format(R"({{"assetIds":[{}]}})", id);
  EXPECT_EQ(call("get_assets_by_ids", by_id).as_array().size(), 1u) << "nothing is deleted before the confirmation";
  // 39 is the forty pictures of the first test less this one, so no test placed before this may
  // add or remove assets.
  EXPECT_EQ(page(fmt::format(R"(
    $("[data-confirm-delete]").click();
    await until("the tile's end", () => !tiles().includes({}));
    // The count is a query of its own, read again after the grid's.
    return await until("the count", () => $("[data-count=all]")?.textContent === "39" && "39");)", id)),
            R"("39")");
  // Asking for a deleted id gives a shorter list, here an empty one.
  EXPECT_EQ(call("get_assets_by_ids", by_id).as_array().size(), 0u);
}

// With real keys: Delete on the selected tile, then Enter. The dialog comes
// up in the mode that keeps the file, so the picture, whose original was
// moved away since its import, goes back where it came from, as the notice
// says.
TEST_F(LibraryScreenTest, DeleteThenEnterPutsTheFileBackWhereItCameFrom) {
  const fs::path original = s().home() / "找回" / "回来的图.png";
  fs::create_directories(original.parent_path());
  // Unlike every photo the suite imported, so it is stored as a new asset.
  const std::string bytes = fx::png(fx::pattern(120, 90, fx::PixelLayout::Rgb));
  // The bytes are kept to compare with the file that comes back at the end.
  write_file(original, bytes);
  const json::Value stored = call("import_files", json::to_string(json::Value(json::Object{
                                                      {"sources", json::Value(json::Array{json::Value(original.string())})}})));
  ASSERT_EQ(stored.as_array().size(), 1u);
  ASSERT_EQ(stored.as_array()[0].find("origin_path")->as_string(), original.string());
  const std::string id = stored.as_array()[0].find("id")->as_string();
  // With the original gone, a file found at this path later can only have been put there by the
  // deletion.
  fs::remove(original);
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // The picture was imported through the bridge and not by the page, so its tile has to be waited
  // for, then scrolled into view where a real click can reach it. The middle is rounded because
  // the coordinates are read back as whole numbers.
  const std::string at = page(fmt::format(R"(
    // A notice of an earlier delete is closed, so the one read below is this one's.
    $$("[data-deleted-notice] button").at(-1)?.click();
    await until("no notice", () => !$("[data-deleted-notice]"));
    await until("the tile", () => $(`.tile[data-id="{0}"]`));
    $(`.tile[data-id="{0}"]`).scrollIntoView({{ block: "center" }});
    await frames();
    const r = $(`.tile[data-id="{0}"]`).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)", id));
  const auto point = json::parse(at);
  ASSERT_TRUE(point && point->is_array()) << at;
  const int x = main->area.x + static_cast<int>(point->as_array()[0].as_unsigned());
  const int y = main->area.y + static_cast<int>(point->as_array()[1].as_unsigned());
  // One xdotool run takes both commands, the move and then the click.
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  // The real Delete key acts on the selection, so it must not be sent before the tile is marked as
  // selected.
  ASSERT_EQ(page(fmt::format(R"(
    await until("the selection", () => $(`.tile[data-id="{}"]`)?.classList.contains("selected"));
    return true;)", id)), "true");
  ASSERT_EQ(s().xdotool({"key", "Delete"}), 0);
  // Waits for the focus as well as the dialog. Return goes to the focused element, and pressed too
  // early it would not reach the confirm button.
  ASSERT_EQ(page(R"(
    await until("the confirmation", () => $("[data-delete-dialog]") && document.activeElement === $("[data-confirm-delete]"));
    return $('[data-delete-dialog] input[name="delete-mode"]:checked').value;)"),
            R"("move_out")");
  ASSERT_EQ(s().xdotool({"key", "Return"}), 0);
  const std::string notice = page(R"(
    await until("the notice", () => $("[data-deleted-notice]"));
    return $("[data-deleted-notice] pre").textContent;)");
  EXPECT_NE(notice.find(original.string()), std::string::npos) << notice;
  EXPECT_EQ(call("get_assets_by_ids", fmt::format(R"({{"assetIds":["{}"]}})", id)).as_array().size(), 0u);
  // Checked with a stopping assertion, since reading a file that is not there would say nothing
  // useful about its bytes.
  ASSERT_TRUE(fs::exists(original));
  EXPECT_EQ(read_file(original), bytes);
  page(R"($$("[data-deleted-notice] button").at(-1).click(); return true;)");
}

TEST_F(LibraryScreenTest, TwoHundredFiftyPicturesDroppedFromTheDesktopAreImported) {
  const fs::path dir = s().home() / "dropped";
  fs::create_directories(dir);
  std::string uris;
  // The numbers given to photo start at 1000, apart from the 1 to 40 of the first import, so that
  // all 250 count as new. Entries in a text/uri-list end with a carriage return and a line feed.
  for (int i = 0; i < 250; ++i) {
    const fs::path p = dir / fmt::format("drop-{:03}.png", i);
    write_file(p, fx::png(fx::photo(48 + i % 7, 40 + i % 5, 1000 + i)));
    uris += "file://" + p.string() + "\r\n";
  }
  // Earlier tests have changed the total, so the check is on the difference and not on a fixed
  // number.
  const std::uint64_t before = call("count_assets").as_unsigned();
  // Writing the list as a JSON string escapes its line ends, which makes it a valid JavaScript
  // literal in the script. The wait has a limit of its own because 250 pictures take longer than
  // an ordinary step.
  const std::string done = page(fmt::format(R"(
    drop($("main.content"), {{ "text/uri-list": {} }});
    await until("the import's end", () => $(".import-panel[data-import=done]"), 600000);
    return $(".import-panel").textContent;)", json::to_string(json::Value(uris))));
  // The text of the whole panel is read, so the label of its close button, 关闭, follows the
  // sentence directly.
  EXPECT_EQ(done, R"("导入完成：新增 250 个素材关闭")");
  EXPECT_EQ(call("count_assets").as_unsigned(), before + 250);
}

// Pictures dragged with the pointer from another program's window (a real
// XDND drag between two X clients, as from a file manager) are imported by
// the page's own drop handler.
TEST_F(LibraryScreenTest, PicturesDraggedFromAnotherProgramsWindowAreImported) {
  const fs::path dir = s().home() / "拖拽";
  fs::create_directories(dir);
  std::vector<std::string> args = {"1700", "900"};
  for (int i = 0; i < 3; ++i) {
    // The folder and file names hold Chinese characters and a space, which have to survive the
    // trip from one program to the other as part of the dragged paths.
    const fs::path p = dir / fmt::format("拖入 {}.png", i);
    write_file(p, fx::png(fx::photo(64 + i, 48, 3000 + i)));
    args.push_back(p.string());
  }
  base::process::Command cmd(LUMENARCH_DRAG_SOURCE, args);
  // The source must be on the same display as the program under test, otherwise the pointer could
  // not carry a drag between their windows.
  cmd.set_env("DISPLAY", s().display());
  auto source = base::process::Child::spawn(cmd);
  ASSERT_TRUE(source) << source.error().display();
  std::string said;
  // Output is gathered in said over all calls, so a word that arrives in two pieces is still found
  // and the "ready" line stays available for parsing.
  auto heard = [&](std::string_view word) {
    return eventually([&] {
      (void)source->try_wait();
      said += source->take_stdout();
      return said.find(word) != std::string::npos;
    });
  };
  ASSERT_TRUE(heard("ready ")) << said << source->take_stderr();
  int sx = 0, sy = 0, sw = 0, sh = 0;
  // The four numbers after "ready" are used as the window's left, top, width and height. With
  // "ready 10 20 200 100" the drag would start at 110, 70, the middle of that window.
  ASSERT_EQ(std::sscanf(said.c_str() + said.find("ready "), "ready %d %d %d %d", &sx, &sy, &sw, &sh), 4) << said;

  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const std::uint64_t before = call("count_assets").as_unsigned();
  // The listener sits on the document in the capture phase, so it notes the drag before the page's
  // own handlers see it, even if one of them stops the event.
  const json::Value at = json::parse(page(R"(
    await until("the grid", () => $("main.content"));
    window.over = false;
    document.addEventListener("dragover", () => (window.over = true), { capture: true });
    const r = $("main.content").getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)")).value();
  const int x1 = main->area.x + static_cast<int>(at.as_array()[0].as_double());
  const int y1 = main->area.y + static_cast<int>(at.as_array()[1].as_double());
  ASSERT_TRUE(pointer_drag(s(), sx + sw / 2, sy + sh / 2, -6, -4, x1, y1,
                           [&] { return page("return window.over;") == "true"; }))
      << "the drag never reached the page";
  EXPECT_TRUE(heard("dropped")) << said;
  // A finished drop is not yet a finished import, so the count is polled until it has grown by
  // three.
  ASSERT_TRUE(eventually([&] { return call("count_assets").as_unsigned() == before + 3; }, 120s));
  std::set<std::string> names;
  const json::Value found = call("search_assets", R"({"query":"拖入"})");
  for (const auto& a : found.as_array()) names.insert(a.find("name")->as_string());
  // An asset is named after its file without the extension, so "拖入 0.png" becomes "拖入 0".
  EXPECT_EQ(names, (std::set<std::string>{"拖入 0", "拖入 1", "拖入 2"}));
}

// The tile size, the sidebar width and the view come back with the page,
// whose storage lives in the app data folder.
TEST_F(LibraryScreenTest, TheWindowsStateComesBackWithThePage) {
  // The value is set through the prototype's own setter, because a front end that wraps the
  // property on the element could otherwise take the input event for no change. The reload waits
  // until the size is in local storage, and is put off by a timer so that this script can still
  // return its answer.
  ASSERT_EQ(page(R"(
    await until("the grid", () => tiles().length > 0);
    const slider = $('.topbar input[type=range]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider, "240");
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    $('.sidebar [data-color]').click();
    await until("the colour's view", () => location.hash.includes("view=color"));
    await until("the state written", () => (localStorage.getItem("lumenarch.window.main") ?? "").includes('"tileSize":240'));
    window.__before_reload = true;
    setTimeout(() => location.reload(), 0);
    return true;)"),
            "true");
  std::string back;
  // The mark set on window goes away with the old document, so the script throws for as long as
  // the old page answers. An error is looked at again up to a hundred times, and the last one
  // remains in back for the comparison to print.
  for (int i = 0; i < 100; ++i) {
    back = page(R"(
      if (window.__before_reload) throw new Error("still the old page");
      await until("the grid", () => $(".grid") || $("[data-empty]"));
      // The colours are a listing of their own, which may come after the grid's.
      await until("the colours", () => $('.sidebar [data-color]'));
      return [$('.topbar input[type=range]').value, location.hash.includes("view=color"), $('.sidebar .swatch.active') !== null];)");
    if (!back.starts_with("err:")) break;  // the old page, or the new one still loading
    std::this_thread::sleep_for(100ms);  // a pause between looks, not a wait for a step
  }
  // The slider's value is a string in the page, hence the quotes around 240.
  EXPECT_EQ(back, R"(["240",true,true])");
  // Kept with the rest of the program's data in this home, not in a data
  // folder other homes may share.
  const fs::path storage = s().app_data() / "webview";
  EXPECT_TRUE(fs::is_directory(storage) && !fs::is_empty(storage)) << storage;
  // Leaves the colour's view, which would otherwise keep filtering the grid for the next tests.
  page(R"($('.sidebar [data-view=all]').click(); return true;)");
}

// Files the library holds already are told apart from new ones, and each
// file that could not be imported is listed with the back end's reason.
TEST_F(LibraryScreenTest, AnImportSaysWhatWasNewWhatWasHeldAndWhatFailed) {
  const fs::path dir = s().home() / "再次导入";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  // The widths 50 to 53 make four different pictures. The first three are put in the library
  // beforehand and the fourth, held-3.png, stays new in spite of its name.
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / fmt::format("held-{}.png", i);
    write_file(p, fx::png(fx::pattern(50 + i, 30, fx::PixelLayout::Rgb)));
    paths.push_back(p.string());
  }
  json::Array held;
  for (int i = 0; i < 3; ++i) held.emplace_back(paths[i]);
  ASSERT_EQ(call("import_files", json::to_string(json::Value(json::Object{{"sources", json::Value(std::move(held))}})))
                .as_array().size(), 3u);
  write_file(dir / "broken.jpg", std::string("\xFF\xD8\xFF\xE0 not a picture", 21));
  write_file(dir / "readme.txt", "words\n");
  // The fake dialog's answer is a shell command. printf uses its format again for each argument,
  // so the six paths come out one to a line, and the single quotes keep the shell from splitting
  // them.
  std::string answer = "printf '%s\\n'";
  for (const auto& p : paths) answer += " '" + p + "'";
  answer += " '" + (dir / "broken.jpg").string() + "' '" + (dir / "readme.txt").string() + "'";
  write_file(fakes_state() / "zenity", answer + "\n");
  // Taken after the three were stored, so only the fourth picture may raise it.
  const std::uint64_t before = call("count_assets").as_unsigned();
  // A reason counts as given when the item's text is longer than the file name by more than one
  // character, which leaves room for a separator. The wording of the reason itself is not fixed
  // here.
  const std::string shown = page(R"(
    $$(".topbar button").find((b) => b.textContent === "导入文件").click();
    await until("the import's end", () => $(".import-panel[data-import=done]"));
    const panel = $(".import-panel");
    const reasons = $$(".import-panel details li").map((li) => [li.querySelector("strong").textContent, li.textContent.length > li.querySelector("strong").textContent.length + 1]);
    const summary = [panel.querySelector(".import-line span").textContent, panel.querySelector("details summary")?.textContent, reasons];
    panel.querySelector("button").click();
    return summary;)");
  // Six files were chosen: one new, three held and two failed. A text file picked by hand counts
  // as failed, whereas a folder import passes it over.
  EXPECT_EQ(shown, R"(["导入完成：新增 1 个素材，3 个素材库中已有","2 个文件未能导入",[["broken.jpg",true],["readme.txt",true]]])");
  EXPECT_EQ(call("count_assets").as_unsigned(), before + 1);
}

// A folder imported again tells the pictures it added from those the
// library held already.
TEST_F(LibraryScreenTest, AFolderImportedAgainSaysWhatItAdded) {
  const fs::path dir = s().home() / "又一次的文件夹";
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) write_file(dir / fmt::format("old-{}.png", i), fx::png(fx::pattern(70 + i, 40, fx::PixelLayout::Rgb)));
  // The call returns the number of assets it added, which must be three for the second import to
  // find exactly three held.
  EXPECT_EQ(call("import_folder", json::to_string(json::Value(json::Object{{"path", json::Value(dir.string())}}))).as_unsigned(), 3u);
  // No other pattern in these tests is 90 by 40, so this is the one picture the library does not
  // know.
  write_file(dir / "new.png", fx::png(fx::pattern(90, 40, fx::PixelLayout::Rgb)));
  answer_dialog_with(dir);
  EXPECT_EQ(page(R"(
    $$(".topbar button").find((b) => b.textContent === "导入文件夹").click();
    await until("the import's end", () => $(".import-panel[data-import=done]"));
    const text = $(".import-panel .import-line span").textContent;
    $(".import-panel button").click();
    return text;)"),
            R"("文件夹导入完成：新增 1 个素材，3 个素材库中已有")");
}

// A folder with files that are no pictures and one that is broken: the
// panel names each, the passed-over ones apart from the failed one.
TEST_F(LibraryScreenTest, AFolderImportNamesWhatItPassedOverAndWhatFailed) {
  const fs::path dir = s().home() / "杂物文件夹";
  fs::create_directories(dir);
  write_file(dir / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  write_file(dir / "notes.txt", "不是图片");
  // It starts with the bytes of a JPEG and has the extension of one, so the import tries it and
  // fails, unlike the text and SVG files, which are skipped.
  write_file(dir / "broken.jpg", "\xff\xd8\xff not a whole picture");
  write_file(dir / "fine.png", fx::png(fx::pattern(95, 40, fx::PixelLayout::Rgb)));
  answer_dialog_with(dir);
  // The failed list is the one without the skipped mark. Its items are cut at the full-width colon
  // to leave the file name, and the skipped summary is cut at its bracket, so the test does not
  // depend on the wording after them. The skipped names are sorted because their order in the
  // panel is not part of the check.
  EXPECT_EQ(page(R"(
    (await until("the import button", () => $$(".topbar button").find((b) => b.textContent === "导入文件夹"))).click();
    await until("the import's end", () => $(".import-panel[data-import=done]"));
    const panel = $(".import-panel");
    const items = (d) => [...(d?.querySelectorAll("li") ?? [])].map((li) => li.textContent);
    const failed = [...panel.querySelectorAll("details")].find((d) => !d.hasAttribute("data-import-skipped"));
    const skipped = panel.querySelector("details[data-import-skipped]");
    const shown = [
      panel.querySelector(".import-line span").textContent,
      failed?.querySelector("summary").textContent,
      items(failed).map((t) => t.split("：")[0]),
      skipped?.querySelector("summary").textContent.split("（")[0],
      items(skipped).sort(),
    ];
    panel.querySelector("button").click();
    return shown;)"),
            R"(["文件夹导入完成：新增 1 个素材","1 个文件未能导入",["broken.jpg"],)"
            R"("2 个文件不是图片，已跳过",["logo.svg","notes.txt"]])");
}

}  // namespace
}  // namespace lumenarch::testing
