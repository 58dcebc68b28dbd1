// The library's inspector and menus end to end, with real pointer and key
// input: a prompt linked to two pictures and unlinked again, a canvas
// picture shown in the library and kept to the canvas again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

std::string js(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

class LibraryActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = std::make_unique<DesktopSession>(); }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->why(); }
  void TearDown() override {
    if (HasFailure()) keep_failure(s());
  }

  static DesktopSession& s() { return *session_; }
  static std::string page(std::string_view body) { return run_page(s(), "main", "", body, 180s); }
  static json::Value call(std::string_view cmd, std::string_view args = "{}") { return bridge_call(s(), cmd, args); }

  // The middle of what `selector` picks, in root coordinates, once it is drawn.
  static std::pair<int, int> at(const std::string& selector) {
    auto main = s().window_titled("Lumenarch");
    EXPECT_TRUE(main);
    if (!main) return {0, 0};
    const std::string got = page(fmt::format(R"(
      const el = await until({0}, () => $({0}), 30000);
      el.scrollIntoView({{ block: "center" }});
      await frames();
      const r = el.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];)", js(selector)));
    auto p = json::parse(got);
    EXPECT_TRUE(p) << got;
    if (!p) return {0, 0};
    return {main->area.x + static_cast<int>(p->as_array()[0].as_double()),
            main->area.y + static_cast<int>(p->as_array()[1].as_double())};
  }
  static bool click(const std::string& selector, const std::string& button = "1") {
    const auto [x, y] = at(selector);
    return x > 0 && s().xdotool({"mousemove", std::to_string(x), std::to_string(y)}) == 0 && s().xdotool({"click", button}) == 0;
  }
  // A click with Ctrl held, as a person adds a tile to the selection.
  static bool ctrl_click(const std::string& selector) {
    const auto [x, y] = at(selector);
    if (x <= 0 || s().xdotool({"mousemove", std::to_string(x), std::to_string(y)}) != 0) return false;
    const bool clicked = s().xdotool({"keydown", "ctrl"}) == 0 && s().xdotool({"click", "1"}) == 0;
    return s().xdotool({"keyup", "ctrl"}) == 0 && clicked;
  }
  // The entry of the open menu that reads `text`.
  static bool click_menu(const std::string& text) {
    const std::string marked = page(fmt::format(R"(
      const item = await until("the menu entry", () => $$("[role=menu] [role=menuitem]").find((e) => e.textContent.trim() === {}), 30000);
      item.dataset.testTarget = "menu";
      return true;)", js(text)));
    return marked == "true" && click("[data-test-target=menu]");
  }
  static std::string open(std::string_view hash, std::string_view ready) {
    return page(fmt::format(R"(location.hash = "{}"; await until("the screen", () => $("{}")); return true;)", hash, ready));
  }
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
  static std::string tile(const std::string& id) { return fmt::format(".tile[data-id='{}']", id); }

  static std::unique_ptr<DesktopSession> session_;
};

std::unique_ptr<DesktopSession> LibraryActionsTest::session_;

TEST_F(LibraryActionsTest, APromptIsLinkedToTwoPicturesFromTheInspectorAndUnlinkedThere) {
  const auto ids = import_pictures("harbour", 3, 60);
  ASSERT_EQ(ids.size(), 3u);
  const std::string& a = ids[0];
  const std::string& b = ids[1];
  const std::string prompt = call("create_prompt", R"({"title":"港口","body":"harbour lights at night","kind":"manual"})").as_string();

  ASSERT_EQ(open("#/library", ".tile[data-id]"), "true");
  ASSERT_TRUE(click(tile(a)));
  ASSERT_TRUE(ctrl_click(tile(b)));
  ASSERT_EQ(page(R"(await until("two selected", () => $("[data-selection-prompts]")); return true;)"), "true");
  ASSERT_TRUE(click("[data-selection-prompts] [data-action=link-prompt-here]"));
  ASSERT_TRUE(click(fmt::format("[data-prompt-picker][data-loaded] [data-choice='{}']", prompt)));
  ASSERT_TRUE(click("[data-action=link-picked]"));
  ASSERT_TRUE(eventually([&] { return links_of(a) == "harbour lights at night:main;" && links_of(b) == links_of(a); }, 60s))
      << links_of(a) << " / " << links_of(b);
  EXPECT_EQ(links_of(ids[2]), "");
  EXPECT_EQ(page(fmt::format(R"(return (await until("the shared prompt", () => $("[data-shared-prompt='{}'] small"))).textContent;)", prompt)),
            js("2 个中的 2 个已绑定"));

  // One picture alone: its link is shown with its role and unlinked there.
  ASSERT_TRUE(click(tile(a)));
  EXPECT_EQ(page(fmt::format(R"(return (await until("a's link", () => $(".inspector[data-asset='{}'] [data-prompt='{}'] small"))).textContent.startsWith("主提示词");)",
                             a, prompt)),
            "true");
  ASSERT_TRUE(click(fmt::format("[data-prompt='{}'] [data-action=unlink-prompt]", prompt)));
  ASSERT_TRUE(eventually([&] { return links_of(a).empty(); }, 60s)) << links_of(a);
  EXPECT_EQ(links_of(b), "harbour lights at night:main;");

  // Both again: the one that still carries it loses it.
  ASSERT_TRUE(ctrl_click(tile(b)));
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
  const std::string project = call("create_blank_project", R"({"name":"画布海报"})")["project"]["id"].as_string();
  call("add_assets_to_project", fmt::format(R"({{"projectId":{},"assetIds":[{}]}})", js(project), js(p)));
  call("project_canvas_ensure", fmt::format(R"({{"projectId":{}}})", js(project)));
  call("project_canvas_node_create",
       fmt::format(R"({{"value":{{"id":"poster-card","projectId":{},"kind":"asset","assetId":{},"role":"reference","payloadJson":{},"x":80,"y":80,"width":160,"height":120,"zIndex":1,"positionLocked":false}}}})",
                   js(project), js(p), js(R"({"schema_version":1,"snapshot":{"name":"poster-0"}})")));
  call("set_canvas_asset_library_visibility", fmt::format(R"({{"projectId":{},"assetId":{},"visible":false}})", js(project), js(p)));
  ASSERT_TRUE(hidden(p));

  ASSERT_EQ(open("#/library", ".sidebar"), "true");
  ASSERT_TRUE(click(fmt::format("[data-canvas-view='{}']", project)));
  EXPECT_EQ(page(fmt::format(R"(return !!(await until("the canvas's picture", () => $("{} .canvas-only")));)", tile(p))), "true");
  ASSERT_TRUE(click(tile(p)));
  ASSERT_TRUE(click("[data-canvas-visibility=hidden] [data-action=show-in-library]"));
  ASSERT_TRUE(eventually([&] { return !hidden(p); }, 60s));
  EXPECT_EQ(page(fmt::format(R"(await until("the mark gone", () => $("{0}") && !$("{0} .canvas-only")); return true;)", tile(p))), "true");

  // The whole library lists it now.
  ASSERT_TRUE(click("[data-view=all]"));
  EXPECT_EQ(page(fmt::format(R"(await until("the picture in the library", () => $("{}")); return true;)", tile(p))), "true");

  // Kept to the canvas again from the tile's menu.
  ASSERT_TRUE(click(fmt::format("[data-canvas-view='{}']", project)));
  ASSERT_TRUE(click(tile(p), "3"));
  ASSERT_TRUE(click_menu("从素材库隐藏"));
  ASSERT_TRUE(eventually([&] { return hidden(p); }, 60s));
  EXPECT_EQ(page(fmt::format(R"(await until("marked again", () => $("{} .canvas-only")); return true;)", tile(p))), "true");
  ASSERT_TRUE(click("[data-view=all]"));
  EXPECT_EQ(page(fmt::format(R"(await until("the library without it", () => ($$(".tile[data-id]").length > 0 || $("[data-empty]")) && !$("{}")); return true;)", tile(p))),
            "true");
}

}  // namespace
}  // namespace lumenarch::testing
