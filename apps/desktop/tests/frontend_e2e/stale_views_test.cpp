// Views of one screen that another screen's change reaches without a
// restart: a project made and deleted on the projects screen in the
// library's menu and among the source browser's drop targets, an import
// made while the settings are shown in the library's count, and a
// generation that lands on a canvas while the library is shown on that
// canvas when it opens again. Real pointer and key input; effects read in
// the page and through the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/write.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

constexpr std::string_view kName = "春季海报";

class StaleViewsTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_codex()); }
  // Pictures imported as another window or the browser extension would.
  static std::vector<std::string> import_pictures(int n, int seed) {
    json::Array sources;
    for (int i = 0; i < n; ++i) {
      const fs::path p = s().home() / fmt::format("pic-{}-{}.png", seed, i);
      write_file(p, fx::png(fx::photo(160, 120, seed + i)));
      sources.push_back(p.string());
    }
    const json::Value got = call("import_files", json::to_string(json::Object{{"sources", std::move(sources)}}));
    std::vector<std::string> ids;
    for (const auto& a : got.as_array()) ids.push_back(a.find("id")->as_string());
    return ids;
  }
  static std::string project_named(std::string_view name) {
    const json::Value projects = call("list_projects");
    for (const auto& p : projects.as_array())
      if (p.find("name")->as_string() == name) return p.find("id")->as_string();
    return {};
  }
  static bool until(std::string_view what, std::string_view condition) {
    const std::string got = page(fmt::format("await until({}, () => {}); return true;", quoted(what), condition));
    EXPECT_EQ(got, "true") << what;
    return got == "true";
  }
  // The rail's button clicked, and the screen shown.
  static bool open_screen(std::string_view id) {
    EXPECT_TRUE(click(fmt::format(".rail-item[data-screen={}]", id)));
    return until(fmt::format("the screen {}", id), fmt::format("$('.rail-item.active[data-screen={}]')", id));
  }
  // The projects the library's menu offers for `asset`; the menu closed after.
  static std::vector<std::string> menu_projects(const std::string& asset) {
    EXPECT_TRUE(click(fmt::format(".tile[data-id='{}']", asset), 3));
    // The pointer rests on the entry, as a person opens its submenu.
    EXPECT_TRUE(until("the menu", "(() => { const e = $$('.menu [role=menuitem]').find((x) => "
                                  "x.textContent.trim().startsWith('加入创作项目')); if (e) e.dataset.e2e = 'to-project'; "
                                  "return e; })()"));
    const auto at = spot("[data-e2e=to-project]");
    EXPECT_TRUE(at.has_value());
    if (at) {
      EXPECT_EQ(s().xdotool({"mousemove", std::to_string(at->x), std::to_string(at->y)}), 0);
    }
    EXPECT_TRUE(until("the submenu", "$('.menu.submenu [role=menuitem]')"));
    const json::Value names = page_value("return $$('.menu.submenu [role=menuitem]').map((e) => e.textContent.trim());");
    EXPECT_TRUE(keys({"Escape"}));
    EXPECT_TRUE(until("the menu closed", "!$('.menu')"));
    std::vector<std::string> out;
    if (names.is_array())
      for (const auto& n : names.as_array()) out.push_back(n.as_string());
    return out;
  }
  static bool has(const std::vector<std::string>& v, std::string_view x) { return std::ranges::find(v, x) != v.end(); }
};

TEST_F(StaleViewsTest, AProjectMadeAndDeletedOnItsScreenReachesTheLibraryMenuAndTheDropTargets) {
  const std::string asset = import_pictures(1, 11).front();
  // The other screens read the project list before the project exists.
  ASSERT_TRUE(open_screen("library"));
  EXPECT_FALSE(has(menu_projects(asset), kName));
  ASSERT_TRUE(open_screen("browse"));
  ASSERT_TRUE(until("the drop targets", "$(\"[data-drop='library']\")"));

  ASSERT_TRUE(open_screen("projects"));
  ASSERT_TRUE(click(".projects-top button:not(.primary)"));
  ASSERT_TRUE(click(".modal input"));
  ASSERT_TRUE(keys({"ctrl+a"}));
  ASSERT_TRUE(type_text(kName));
  ASSERT_TRUE(until("the typed name", fmt::format("$('.modal input')?.value === {}", quoted(kName))));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(until("the new card", fmt::format("$$('.project-card').some((c) => c.textContent.includes({}))", quoted(kName))));
  const std::string id = project_named(kName);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(open_screen("library"));
  EXPECT_TRUE(has(menu_projects(asset), kName));
  ASSERT_TRUE(open_screen("browse"));
  EXPECT_TRUE(until("the project's drop target",
                    fmt::format("$(\"[data-drop='project:{}']\")?.textContent.includes({})", id, quoted(kName))));
  EXPECT_TRUE(screenshot("stale-views-drop-targets"));

  ASSERT_TRUE(open_screen("projects"));
  ASSERT_TRUE(click(fmt::format("[data-project='{}']", id), 3));
  ASSERT_TRUE(click_menu("删除项目…"));
  ASSERT_TRUE(until("the deletion's plan", "$('[data-confirm-delete]') && !$('[data-confirm-delete]').disabled"));
  ASSERT_TRUE(click("[data-confirm-delete]"));
  ASSERT_TRUE(until("the card gone", fmt::format("!$(\"[data-project='{}']\")", id)));
  EXPECT_TRUE(project_named(kName).empty());

  ASSERT_TRUE(open_screen("browse"));
  EXPECT_TRUE(until("the drop target gone",
                    fmt::format("$(\"[data-drop='library']\") && !$(\"[data-drop='project:{}']\")", id)));
  ASSERT_TRUE(open_screen("library"));
  EXPECT_FALSE(has(menu_projects(asset), kName));
}

TEST_F(StaleViewsTest, AnImportMadeWhileTheSettingsAreShownIsCountedWhenTheLibraryOpens) {
  ASSERT_TRUE(open_screen("library"));
  const std::uint64_t before = call("count_assets").as_unsigned();
  ASSERT_TRUE(until("the count", fmt::format("$('[data-count=all]')?.textContent === '{}'", before)));

  ASSERT_TRUE(open_screen("settings"));
  import_pictures(2, 40);
  ASSERT_TRUE(open_screen("library"));
  EXPECT_TRUE(until("the count with the import", fmt::format("$('[data-count=all]')?.textContent === '{}'", before + 2)));
  EXPECT_TRUE(screenshot("stale-views-count"));
}

TEST_F(StaleViewsTest, AGenerationLandingOnACanvasWhileTheLibraryIsShownAppearsWhenTheCanvasOpens) {
  const std::string project = call("create_blank_project", R"({"name":"晨光系列"})")["project"]["id"].as_string();
  call("project_thread_create", json::to_string(json::Object{
                                    {"value", json::Object{{"id", "dawn-t"}, {"projectId", project}, {"title", "主线"},
                                                           {"origin", "direct"}}}}));
  // The canvas is read once and kept while the library is shown.
  ASSERT_TRUE(open_screen("projects"));
  ASSERT_TRUE(click(fmt::format(".project-card[data-project='{}'] .cover", project)));
  const std::string canvas = fmt::format("$(\"[data-canvas='{}']\") && $('.react-flow__viewport')", project);
  ASSERT_TRUE(until("the canvas", canvas));
  ASSERT_TRUE(open_screen("library"));

  // The fake tool draws only for this prompt; the naming of pictures asks it too.
  const fs::path drawn = s().home() / "dawn-cat.png";
  write_file(drawn, fx::png(fx::photo(200, 150, 77)));
  codex_does("each", fmt::format("case \"$input\" in *晨光中的猫*) mkdir -p \"$CODEX_HOME/generated_images\"; "
                                 "cp '{}' \"$CODEX_HOME/generated_images/dawn-cat.png\";; esac",
                                 drawn.string()));
  call("codex_create_image", json::to_string(json::Object{{"prompt", "晨光中的猫"},
                                                          {"projectId", project},
                                                          {"threadId", "dawn-t"},
                                                          {"jobId", "dawn-j"},
                                                          {"turnKey", "dawn-k"},
                                                          {"referenceImages", json::Array{}}}));
  std::string output;
  ASSERT_TRUE(eventually([&] {
    const json::Value snap = call("project_canvas_get", json::to_string(json::Object{{"projectId", project}}));
    for (const auto& n : snap.find("nodes")->as_array())
      if (n.find("kind")->as_string() == "asset") output = n.find("id")->as_string();
    return !output.empty();
  })) << "the result on the stored canvas";
  EXPECT_TRUE(until("the library still shown", "$('.rail-item.active[data-screen=library]')"));

  // The projects screen opens on the canvas it showed last.
  ASSERT_TRUE(open_screen("projects"));
  ASSERT_TRUE(until("the canvas again", canvas));
  EXPECT_TRUE(until("the result's card", fmt::format("$(\".react-flow__node[data-id='{}']\")", output)));
  EXPECT_TRUE(screenshot("stale-views-generation"));
}

}  // namespace
}  // namespace lumenarch::testing
