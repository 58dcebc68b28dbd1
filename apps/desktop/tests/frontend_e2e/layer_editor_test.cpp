// The layer editor end to end: a picture of the library opened as layers in
// the real program, text layers added and stored with it, the stack written
// as a PSD that a reader of its own (ImageMagick) opens, and the flattened
// product saved into the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/screen_test.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const status = () => $(".layers-status")?.textContent ?? "";
const rows = () => $$(".layers-list li[data-layer]");
const act = (name) => $(`[data-action="${name}"]`).click();
)";

struct PsdLayer {
  int width, height, x, y;
};

// The layers ImageMagick reads from a PSD: every scene but the first,
// which is the flattened picture.
std::vector<PsdLayer> identify_layers(const fs::path& psd, std::string& error) {
  base::process::Command cmd("identify", {"-format", "%w %h %X %Y\n", psd.string()});
  auto r = base::process::run(cmd, std::chrono::seconds(120));
  if (!r || !r->status.success()) {
    error = r ? r->stderr_data : r.error().display();
    return {};
  }
  std::vector<PsdLayer> out;
  std::istringstream lines(r->stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    PsdLayer l{};
    if (std::sscanf(line.c_str(), "%d %d %d %d", &l.width, &l.height, &l.x, &l.y) == 4) out.push_back(l);
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

class LayerEditorTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_helpers(kHelpers)); }
};

TEST_F(LayerEditorTest, ThreeLayersReachAPsdAnotherReaderOpensAndTheLibrary) {
  const fs::path pic = s().home() / "海报.png";
  write_file(pic, fx::png(fx::photo(320, 200, 7)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", json::to_string(json::Value(pic.string()))));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string id = imported.as_array()[0].find("id")->as_string();

  // Two text layers over the picture, the second one moved and retyped.
  ASSERT_EQ(page(fmt::format(R"(
    location.hash = "#/layers?asset={}";
    await until("the editor", () => $("[data-layers-editor]") && rows().length === 1);
    act("add-text");
    await until("a text layer", () => rows().length === 2 && $("[data-text-props]"));
    act("add-text");
    await until("a second text layer", () => rows().length === 3);
    setValue($("[data-text-props] textarea"), "春季新品\n全场五折");
    const [x, y] = $$(".layers-props .num input");
    x.focus(); setValue(x, "12");
    y.focus(); setValue(y, "20");
    await until("the moved layer", () => $$(".layers-canvas img")[2].style.left !== $$(".layers-canvas img")[1].style.left);
    act("save");
    await until("the save", () => status() === "已保存");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return rows().map((r) => r.querySelector(".name").textContent);)", id)),
            R"(["T · 文字","T · 文字","海报"])");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("layer-editor-text.png")));

  // What was saved is what the editor shows: three layers, the text kept.
  const json::Value ws = call("layer_workspace_load", fmt::format(R"({{"assetId":"{}"}})", id));
  const json::Array& layers = ws.find("document")->find("layers")->as_array();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[2].find("text")->find("content")->as_string(), "春季新品\n全场五折");
  EXPECT_EQ(layers[2].find("x")->as_double(), 12);
  EXPECT_TRUE(layers[0].find("background")->as_bool());

  // The PSD, through the save dialog, read by ImageMagick.
  const fs::path out = s().home() / "out" / "海报.psd";
  fs::create_directories(out.parent_path());
  answer_dialog_with(out);
  ASSERT_EQ(page(R"(
    act("psd");
    await until("the PSD", () => status().startsWith("已导出 PSD"));
    return status();)"),
            json::to_string(json::Value("已导出 PSD：" + out.string())));
  std::string error;
  const auto psd = identify_layers(out, error);
  ASSERT_EQ(psd.size(), 3u) << error;
  const int tx = static_cast<int>(layers[1].find("x")->as_double());
  const int ty = static_cast<int>(layers[1].find("y")->as_double());
  const int tw = static_cast<int>(layers[1].find("width")->as_double());
  const int th = static_cast<int>(layers[1].find("height")->as_double());
  struct Want {
    const char* what;
    PsdLayer want;
  } wants[] = {
      {"the picture", {320, 200, 0, 0}},
      {"the first text layer", {tw, th, tx, ty}},
      {"the moved text layer", {tw, th, 12, 20}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].what);
    EXPECT_EQ(psd[i].width, wants[i].want.width);
    EXPECT_EQ(psd[i].height, wants[i].want.height);
    EXPECT_EQ(psd[i].x, wants[i].want.x);
    EXPECT_EQ(psd[i].y, wants[i].want.y);
  }

  // The flattened product goes into the library beside its source.
  ASSERT_EQ(page(R"(
    act("to-library");
    await until("the product", () => status().startsWith("已导出到素材库"));
    return status();)"),
            R"("已导出到素材库：海报-分层编辑")");
  EXPECT_EQ(call("count_assets").as_unsigned(), 2u);

  // This platform has no Illustrator export; the editor says why.
  EXPECT_EQ(page(R"(
    act("ai");
    return (await until("the refusal", () => $("[data-error]"))).textContent;)"),
            R"("AI 导出目前需要 Windows 本机安装 Adobe Illustrator；也可导出 PSD 后在 Illustrator 中打开")");

  // An edit not saved by hand is kept when the user leaves for another screen.
  ASSERT_EQ(page(R"(
    $("[data-error]").closest(".modal").querySelector("button").click();
    await until("the refusal closed", () => !$("[data-error]"));
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", shiftKey: true, bubbles: true }));
    await until("the unsaved move", () => $("[data-layers-editor][data-dirty]"));
    $('.rail-item[data-screen="library"]').click();
    await until("the library", () => !$("[data-layers-editor]"));
    return true;)"),
            "true");
  bool moved = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !moved && std::chrono::steady_clock::now() < end;) {
    const json::Value now = call("layer_workspace_load", fmt::format(R"({{"assetId":"{}"}})", id));
    moved = now.find("document")->find("layers")->as_array()[2].find("x")->as_double() == 22;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(moved) << "the layer moved by Shift+Right is stored at x 22";
}

// A save the back end refuses as the editor is left (its layers folder
// cannot be made) keeps the person in the editor, with the back end's
// words and the edits; once the folder can be made, leaving saves them.
TEST_F(LayerEditorTest, ARefusedSaveOnLeavingKeepsTheEditsAndSaysWhy) {
  const fs::path pic = s().home() / "拒绝保存.png";
  write_file(pic, fx::png(fx::photo(300, 180, 31)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", json::to_string(json::Value(pic.string()))));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string id = imported.as_array()[0].find("id")->as_string();
  const std::string at = page(fmt::format(R"(
    location.hash = "#/layers?asset={}";
    await until("the editor", () => $("[data-layers-editor]") && rows().length === 1);
    act("add-text");
    await until("the edit", () => rows().length === 2 && $("[data-layers-editor]").hasAttribute("data-dirty"));
    const r = $('[data-action="leave"]').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)", id));
  const auto point = json::parse(at);
  ASSERT_TRUE(point && point->is_array()) << at;
  const fs::path layers = s().app_data() / "layers", aside = s().app_data() / "layers.aside";
  if (fs::exists(layers)) fs::rename(layers, aside);
  write_file(layers, "not a folder");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const std::string x = std::to_string(main->area.x + static_cast<int>((*point)[0].as_unsigned()));
  const std::string y = std::to_string(main->area.y + static_cast<int>((*point)[1].as_unsigned()));
  ASSERT_EQ(s().xdotool({"mousemove", x, y, "click", "1"}), 0);
  const std::string refused = page(R"(
    const shown = await until("the refusal", () => $("[data-error]"));
    return [shown.textContent.startsWith("io: "), location.hash.startsWith("#/layers"), rows().length, $("[data-layers-editor]").hasAttribute("data-dirty")];)");
  fs::remove(layers);
  if (fs::exists(aside)) fs::rename(aside, layers);
  EXPECT_EQ(refused, "[true,true,2,true]");
  ASSERT_EQ(page(R"(
    $("[data-error]").closest(".modal").querySelector("button:last-child").click();
    await until("the refusal closed", () => !$("[data-error]"));
    return true;)"),
            "true");
  ASSERT_EQ(s().xdotool({"mousemove", x, y, "click", "1"}), 0);
  EXPECT_EQ(page(R"(await until("the library", () => location.hash.startsWith("#/library")); return true;)"), "true");
  const json::Value ws = call("layer_workspace_load", fmt::format(R"({{"assetId":"{}"}})", id));
  EXPECT_EQ(ws.find("document")->find("layers")->as_array().size(), 2u);
}

}  // namespace
}  // namespace lumenarch::testing
