// The library's inspector and menus end to end, with real pointer and key
// input: a prompt linked to two pictures and unlinked again, a canvas
// picture shown in the library and kept to the canvas again, the colours
// rebuilt with their progress, a moved outside file found again through
// the (fake) file dialog, a changed one accepted and copied in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cstdlib>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/screen_test.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// Gives the text as a JSON string, quotes and escapes included, so callers place it in a request
// or script without quotes of their own. It also serves as the expected value where a page returns
// a string.
std::string js(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

// The tests act through the page with clicks and scripts, then read the outcome back through
// bridge calls, so a change must reach the back end and not just the screen.
class LibraryActionsTest : public ScreenTest {
 protected:
  // Both arguments land inside double-quoted script strings, so neither may contain a double
  // quote; selectors here use single quotes for that reason. The result is "true" once something
  // matches the ready selector.
  static std::string open(std::string_view hash, std::string_view ready) {
    return page(fmt::format(R"(location.hash = "{}"; await until("the screen", () => $("{}")); return true;)", hash, ready));
  }
  // Writes n pictures and imports them in one request. With "harbour", 3 and 60 the files are
  // harbour-0.png to harbour-2.png, made from seeds 60, 61 and 62. Callers check the number of ids
  // before indexing into them.
  static std::vector<std::string> import_pictures(std::string_view stem, int n, int seed) {
    std::string sources;
    for (int i = 0; i < n; ++i) {
      const fs::path pic = s().home() / fmt::format("{}-{}.png", stem, i);
      write_file(pic, fx::png(fx::photo(160, 120, seed + i)));
      sources += (i ? "," : "") + js(pic.string());
    }
    const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", sources));
    std::vector<std::string> ids;
    for (const auto& a : imported.as_array()) ids.push_back(a.find("id")->as_string());
    return ids;
  }
  // Bodies and roles of an asset's prompts, oldest link first.
  static std::string links_of(const std::string& asset) {
    // Each link adds "body:role;", so one string comparison covers number, order and content. An
    // asset without prompts gives an empty string.
    std::string out;
    const json::Value links = call("list_prompts_by_asset", fmt::format(R"({{"assetId":{}}})", js(asset)));
    for (const auto& l : links.as_array())
      out += fmt::format("{}:{};", l.find("prompt")->find("body")->as_string(), l.find("role")->as_string());
    return out;
  }
  static bool hidden(const std::string& asset) {
    const json::Value got = call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{}]}})", js(asset)));
    return got.as_array().at(0).find("library_hidden")->as_bool();
  }
  // The window as a person sees it, kept beside the logs.
  static void shoot(const std::string& name) {
    // A failed assertion here ends this helper, not the test that called it.
    auto main = s().window_titled("Lumenarch");
    ASSERT_TRUE(main);
    ASSERT_TRUE(s().screenshot(main->id, artefact(name)));
  }
  static std::string tile(const std::string& id) { return fmt::format(".tile[data-id='{}']", id); }

};


TEST_F(LibraryActionsTest, APromptIsLinkedToTwoPicturesFromTheInspectorAndUnlinkedThere) {
  const auto ids = import_pictures("harbour", 3, 60);
  ASSERT_EQ(ids.size(), 3u);
  const std::string& a = ids[0];
  const std::string& b = ids[1];
  const std::string prompt = call("create_prompt", R"({"title":"港口","body":"harbour lights at night","kind":"manual"})").as_string();

  ASSERT_EQ(open("#/library", ".tile[data-id]"), "true");
  ASSERT_TRUE(click(tile(a)));
  // Ctrl adds the second picture to the selection, where a plain click would replace it.
  ASSERT_TRUE(click_holding("ctrl", tile(b)));
  // The inspector must have switched to its view for several pictures before its link button can
  // be clicked.
  ASSERT_EQ(page(R"(await until("two selected", () => $("[data-selection-prompts]")); return true;)"), "true");
  ASSERT_TRUE(click("[data-selection-prompts] [data-action=link-prompt-here]"));
  ASSERT_TRUE(click(fmt::format("[data-prompt-picker][data-loaded] [data-choice='{}']", prompt)));
  ASSERT_TRUE(click("[data-action=link-picked]"));
  // The back end is polled for up to a minute, as the link is stored some time after the click.
  // Both pictures must carry exactly this one prompt.
  ASSERT_TRUE(eventually([&] { return links_of(a) == "harbour lights at night:main;" && links_of(b) == links_of(a); }, 60s))
      << links_of(a) << " / " << links_of(b);
  // The third picture was never selected, so a link here would mean the action reached beyond the
  // selection.
  EXPECT_EQ(links_of(ids[2]), "");
  // The label says that 2 of the 2 selected pictures are linked.
  EXPECT_EQ(page(fmt::format(R"(return (await until("the shared prompt", () => $("[data-shared-prompt='{}'] small"))).textContent;)", prompt)),
            js("2 个中的 2 个已绑定"));

  // One picture alone: its link is shown with its role and unlinked there.
  ASSERT_TRUE(click(tile(a)));
  // Only the start of the label, the role, is compared.
  EXPECT_EQ(page(fmt::format(R"(return (await until("a's link", () => $(".inspector[data-asset='{}'] [data-prompt='{}'] small"))).textContent.startsWith("主提示词");)",
                             a, prompt)),
            "true");
  ASSERT_TRUE(click(fmt::format("[data-prompt='{}'] [data-action=unlink-prompt]", prompt)));
  ASSERT_TRUE(eventually([&] { return links_of(a).empty(); }, 60s)) << links_of(a);
  // Unlinking from one picture must leave the other's link alone.
  EXPECT_EQ(links_of(b), "harbour lights at night:main;");

  // Both again: the one that still carries it loses it.
  ASSERT_TRUE(click_holding("ctrl", tile(b)));
  // The selection is now a, already unlinked, and b, still linked, so the count drops to 1 of 2
  // and the prompt is still offered for unlinking.
  EXPECT_EQ(page(fmt::format(R"(return (await until("the shared prompt", () => $("[data-shared-prompt='{}'] small"))).textContent;)", prompt)),
            js("2 个中的 1 个已绑定"));
  ASSERT_TRUE(click(fmt::format("[data-shared-prompt='{}'] [data-action=unlink-shared]", prompt)));
  ASSERT_TRUE(eventually([&] { return links_of(b).empty(); }, 60s)) << links_of(b);
  EXPECT_EQ(page(R"(await until("no prompt left", () => !$("[data-shared-prompt]")); return true;)"), "true");
}

TEST_F(LibraryActionsTest, ACanvasPictureIsShownInTheLibraryAndKeptToTheCanvasAgain) {
  const auto ids = import_pictures("poster", 1, 80);
  ASSERT_EQ(ids.size(), 1u);
  const std::string& p = ids[0];
  // The canvas is set up through the bridge, so the clicks below deal only with visibility.
  const std::string project = call("create_blank_project", R"({"name":"画布海报"})")["project"]["id"].as_string();
  call("add_assets_to_project", fmt::format(R"({{"projectId":{},"assetIds":[{}]}})", js(project), js(p)));
  call("project_canvas_ensure", fmt::format(R"({{"projectId":{}}})", js(project)));
  // The payload is JSON carried as a string inside JSON, so it goes through js() to have its
  // quotes escaped. Doubled braces are literal ones to fmt.
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"poster-card","projectId":{},"kind":"asset","assetId":{},"role":"reference","payloadJson":{},"x":80,"y":80,"width":160,"height":120,"zIndex":1,"positionLocked":false}}}})",
                   js(project), js(p), js(R"({"schema_version":1,"snapshot":{"name":"poster-0"}})")));
  call("set_canvas_asset_library_visibility", fmt::format(R"({{"projectId":{},"assetId":{},"visible":false}})", js(project), js(p)));
  // The starting point is checked first; were the picture already visible, the wait after the
  // click would pass without proving anything.
  ASSERT_TRUE(hidden(p));

  ASSERT_EQ(open("#/library", ".sidebar"), "true");
  ASSERT_TRUE(click(fmt::format("[data-canvas-view='{}']", project)));
  // The canvas's own view lists the picture although the library hides it, and marks it as
  // canvas-only.
  EXPECT_EQ(page(fmt::format(R"(return !!(await until("the canvas's picture", () => $("{} .canvas-only")));)", tile(p))), "true");
  ASSERT_TRUE(click(tile(p)));
  ASSERT_TRUE(click("[data-canvas-visibility=hidden] [data-action=show-in-library]"));
  ASSERT_TRUE(eventually([&] { return !hidden(p); }, 60s));
  // The tile itself must be present as well, or a grid being redrawn would count as the mark
  // having gone.
  EXPECT_EQ(page(fmt::format(R"(await until("the mark gone", () => $("{0}") && !$("{0} .canvas-only")); return true;)", tile(p))), "true");

  // The whole library lists it now.
  ASSERT_TRUE(click("[data-view=all]"));
  EXPECT_EQ(page(fmt::format(R"(await until("the picture in the library", () => $("{}")); return true;)", tile(p))), "true");

  // Kept to the canvas again from the tile's menu.
  ASSERT_TRUE(click(fmt::format("[data-canvas-view='{}']", project)));
  // Button 3 is the right mouse button, which opens the tile's menu.
  ASSERT_TRUE(click(tile(p), 3));
  ASSERT_TRUE(click_menu("从素材库隐藏"));
  ASSERT_TRUE(eventually([&] { return hidden(p); }, 60s));
  EXPECT_EQ(page(fmt::format(R"(await until("marked again", () => $("{} .canvas-only")); return true;)", tile(p))), "true");
  ASSERT_TRUE(click("[data-view=all]"));
  // Absence counts only once the grid shows other tiles or its empty notice; otherwise a page
  // still loading would pass.
  EXPECT_EQ(page(fmt::format(R"(await until("the library without it", () => ($$(".tile[data-id]").length > 0 || $("[data-empty]")) && !$("{}")); return true;)", tile(p))),
            "true");
}

TEST_F(LibraryActionsTest, RebuildingTheColoursShowsItsProgressToTheEnd) {
  ASSERT_EQ(import_pictures("swatch", 2, 90).size(), 2u);
  // Waiting for the idle state ensures that no rebuild is under way when the recording starts.
  ASSERT_EQ(open("#/library", "[data-color-rebuild=idle]"), "true");
  // Every state the rebuild's line goes through, from before the click on.
  ASSERT_EQ(page(R"(
    window.__rebuildSeen = [];
    const line = $("[data-color-rebuild]");
    const note = () => window.__rebuildSeen.push(line.dataset.colorRebuild + " " + (line.querySelector("[data-rebuild-progress]")?.dataset.rebuildProgress ?? ""));
    new MutationObserver(note).observe(line, { attributes: true, childList: true, subtree: true });
    return true;)"),
            "true");
  ASSERT_TRUE(click("[data-action=rebuild-colors]"));
  // Returns three things: whether a running state was ever seen, the final progress text, and
  // whether any colour swatches are shown.
  const std::string got = page(R"(
    await until("the end", () => $("[data-color-rebuild=ended]"));
    return [window.__rebuildSeen.some((s) => s.startsWith("running")), $("[data-color-rebuild] [data-rebuild-progress]").dataset.rebuildProgress,
            $$("[data-color]").length > 0];)");
  auto v = json::parse(got);
  ASSERT_TRUE(v && v->is_array()) << got;
  EXPECT_TRUE(v->as_array()[0].as_bool()) << got;
  const std::string counts = v->as_array()[1].as_string();
  const auto slash = counts.find('/');
  // Needed for the comparison below: without a slash, npos + 1 wraps to 0, both substrings become
  // the whole text and the check would pass.
  ASSERT_NE(slash, std::string::npos) << counts;
  // With "2/2" the slash is at 1 and both sides are "2", so the rebuild ended with everything
  // counted.
  EXPECT_EQ(counts.substr(0, slash), counts.substr(slash + 1)) << counts;
  // At least the two pictures imported above must be counted; a larger total is accepted.
  EXPECT_GE(std::stoi(counts.substr(slash + 1)), 2) << counts;
  EXPECT_TRUE(v->as_array()[2].as_bool()) << "the palette's swatches after the rebuild";
  shoot("library-colours-rebuilt.png");
}

TEST_F(LibraryActionsTest, AMovedOutsideFileIsFoundAgainFromTheProjectsReferences) {
  const fs::path outside = s().home() / "outside";
  fs::create_directories(outside);
  const fs::path original = outside / "lighthouse.png";
  write_file(original, fx::png(fx::photo(140, 100, 33)));
  // The file is indexed where it lies, not imported, so the asset depends on the path outside the
  // library.
  const std::string id = call("external_files_index", fmt::format(R"({{"path":{}}})", js(original.string())))["id"].as_string();
  const std::string project = call("create_blank_project", R"({"name":"外部引用"})")["project"]["id"].as_string();
  call("add_assets_to_project", fmt::format(R"({{"projectId":{},"assetIds":[{}]}})", js(project), js(id)));
  // Gives status and stored path in one string, such as "available /path/lighthouse.png". Any
  // number of references but one gives "count n" instead, which matches none of the expected
  // values and shows up in the failure message.
  const auto state = [&] {
    const json::Value refs = call("external_files_references", fmt::format(R"({{"projectId":{}}})", js(project)));
    if (refs.as_array().size() != 1) return std::string("count ") + std::to_string(refs.as_array().size());
    return refs.as_array()[0].find("status")->as_string() + " " + refs.as_array()[0].find("asset")->find("store_path")->as_string();
  };
  // The expected path is made canonical, since the stored one has symbolic links resolved.
  ASSERT_EQ(state(), "available " + fs::canonical(original).string());

  const fs::path moved_dir = s().home() / "moved";
  fs::create_directories(moved_dir);
  const fs::path moved = moved_dir / "lighthouse.png";
  fs::rename(original, moved);
  // Eight characters cover "missing" and the space after it; the path that follows is not checked.
  ASSERT_EQ(state().substr(0, 8), "missing ");

  ASSERT_EQ(open("#/library", ".sidebar"), "true");
  ASSERT_TRUE(click("[data-view=references]"));
  // Argument 0 is already quoted by js() and stands as a script string, while 1 and 2 are bare ids
  // inside selectors. The project is chosen only if it is not the current choice.
  ASSERT_EQ(page(fmt::format(R"(
    const sel = await until("the project's choice", () => $("[data-references-project]"));
    if (sel.value !== {0}) choose(sel, {0});
    await until("the moved reference", () => $("[data-references='{1}'] [data-reference='{2}'][data-status=missing]"));
    return true;)", js(project), project, id)),
            "true");
  // The answer must be in place before the click, which opens the file dialog.
  answer_dialog_with(moved);
  ASSERT_TRUE(click(fmt::format("[data-reference='{}'] [data-action=relocate]", id)));
  // The same asset must now point at the new place, not merely have become available.
  ASSERT_TRUE(eventually([&] { return state() == "available " + fs::canonical(moved).string(); }, 60s)) << state();
  EXPECT_EQ(page(fmt::format(R"(await until("the reference found", () => $("[data-reference='{}'][data-status=available]")); return true;)", id)),
            "true");
  shoot("library-outside-references.png");
}

TEST_F(LibraryActionsTest, AChangedOutsideFileIsAcceptedAndThenCopiedIntoTheLibrary) {
  const fs::path dir = s().home() / "outside-changed";
  fs::create_directories(dir);
  const fs::path file = dir / "banner.png";
  // Indexed at 120 by 90 and then overwritten at 200 by 150, so the width later tells which
  // picture the record describes.
  write_file(file, fx::png(fx::photo(120, 90, 5)));
  const std::string id = call("external_files_index", fmt::format(R"({{"path":{}}})", js(file.string())))["id"].as_string();
  const std::string project = call("create_blank_project", R"({"name":"改过的原图"})")["project"]["id"].as_string();
  call("add_assets_to_project", fmt::format(R"({{"projectId":{},"assetIds":[{}]}})", js(project), js(id)));
  // Another picture in the same place.
  write_file(file, fx::png(fx::photo(200, 150, 6)));
  // An empty list gives "none", which is how the end of the test recognises that the reference is
  // gone. Looking at the first entry is enough, as the project holds one asset.
  const auto status = [&] {
    const json::Value refs = call("external_files_references", fmt::format(R"({{"projectId":{}}})", js(project)));
    return refs.as_array().empty() ? std::string("none") : refs.as_array()[0].find("status")->as_string();
  };
  ASSERT_EQ(status(), "changed");

  // %3A is an encoded colon: the address opens the references view for this project directly,
  // without using the project choice.
  ASSERT_EQ(open(fmt::format("#/library?view=references%3A{}", project), fmt::format("[data-references='{}'][data-loaded]", project)), "true");
  // The file changed behind the library's back: the person asks for a new look.
  ASSERT_TRUE(click("[data-action=recheck]"));
  // The selector includes the changed status, so the button belongs to a row that already shows
  // the new look's result.
  ASSERT_TRUE(click(fmt::format("[data-references='{}'] [data-reference='{}'][data-status=changed] [data-action=accept-changed]", project, id)));
  ASSERT_TRUE(eventually([&] { return status() == "available"; }, 60s)) << status();
  const json::Value accepted = call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{}]}})", js(id)));
  // 200 instead of 120 shows that accepting took the new picture's size into the asset's record.
  EXPECT_EQ(accepted.as_array().at(0).find("width")->as_double(), 200.0);

  ASSERT_TRUE(click(fmt::format("[data-reference='{}'][data-status=available] [data-action=copy-in]", id)));
  // Once copied in, the asset is no longer an outside reference, so the project's list becomes
  // empty.
  ASSERT_TRUE(eventually([&] { return status() == "none"; }, 60s)) << status();
  // Looked up by the same id: copying in turns the existing asset into an imported one, visible in
  // the library, so the project's link to it needs no new id.
  const json::Value copied = call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{}]}})", js(id)));
  EXPECT_EQ(copied.as_array().at(0).find("source")->as_string(), "imported");
  EXPECT_FALSE(copied.as_array().at(0).find("library_hidden")->as_bool());
  EXPECT_TRUE(fs::exists(file)) << "the outside file stays where it is";
  EXPECT_EQ(page(R"(await until("the list without it", () => $("[data-references-empty]")); return true;)"), "true");
  ASSERT_TRUE(click("[data-view=all]"));
  EXPECT_EQ(page(fmt::format(R"(await until("the copy in the library", () => $("{}")); return true;)", tile(id))), "true");
}

}  // namespace
}  // namespace lumenarch::testing
