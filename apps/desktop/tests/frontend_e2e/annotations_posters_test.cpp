// The annotation editor and the video tiles end to end, with real pointer
// and keyboard input: an arrow, a box and a word drawn on a picture and
// saved as a new asset with its document; a video whose poster is gone
// shows the grid's own failed attempt and gets its poster back from the
// tile's action; marks and a prompt left unsaved outlive the page's crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// The saved picture's pixel under the middle of the saved arrow, and the
// original's there, as [r, g, b] each.
constexpr std::string_view kPixels = R"(
const pixel = async (path, x, y) => {
  const url = await window.__LUMENARCH__.invoke("read_image_data_url", { path });
  const img = new Image();
  img.src = url;
  await img.decode();
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const ctx = c.getContext("2d");
  ctx.drawImage(img, 0, 0);
  return [...ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)];
};
)";

class AnnotationsAndPostersTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_helpers(kPixels)); }

  // The box of what `selector` picks, in root coordinates, once it is drawn.
  struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    ScreenPoint at(double fx, double fy) const { return {static_cast<int>(x + w * fx), static_cast<int>(y + h * fy)}; }
  };
  static Box box_of(const std::string& selector) {
    auto main = s().window_titled("Lumenarch");
    EXPECT_TRUE(main);
    if (!main) return {};
    const std::string got = page(fmt::format(R"(
      const el = await until({0}, () => $({0}), 60000);
      el.scrollIntoView({{ block: "center" }});
      await frames();
      const r = el.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];)", quoted(selector)));
    auto p = json::parse(got);
    EXPECT_TRUE(p && p->is_array()) << got;
    if (!p || !p->is_array()) return {};
    const auto& a = p->as_array();
    return {main->area.x + a[0].as_double(), main->area.y + a[1].as_double(), a[2].as_double(), a[3].as_double()};
  }
  static bool move_to(ScreenPoint p) {
    return s().xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}) == 0;
  }
  // A press, a path of small moves and a release, as a hand draws.
  static bool draw(ScreenPoint from, ScreenPoint to) {
    if (!move_to(from) || s().xdotool({"mousedown", "1"}) != 0) return false;
    for (int i = 1; i <= 8; ++i) {
      if (!move_to({from.x + (to.x - from.x) * i / 8, from.y + (to.y - from.y) * i / 8})) return false;
    }
    return s().xdotool({"mouseup", "1"}) == 0;
  }
  static bool focus_main() {
    auto main = s().window_titled("Lumenarch");
    return main && s().xdotool({"windowfocus", "--sync", std::to_string(main->id)}) == 0;
  }
  // True once the editor holds `n` marks: a release reaches the page a
  // moment after xdotool returns.
  static bool marks_are(int n) {
    return page(fmt::format(R"(await until("{0} marks", () => $("[data-annotate]")?.dataset.marks === "{0}"); return true;)", n)) == "true";
  }
  // The text of `key` in an object, empty when it is not a text.
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f && f->is_string() ? f->as_string() : std::string();
  }
  static std::string open(std::string_view hash, std::string_view ready) {
    return page(fmt::format(R"(location.hash = "{}"; await until("the screen", () => $("{}")); return true;)", hash, ready));
  }
  // The editor opened with the inspector's button once the inspector stopped
  // moving: the picture's colours arrive after its import, and its sections
  // one by one, each pushing the button down (the history's answer is the
  // one awaited by its mark; the rest, by the button standing still).
  static bool open_editor(const std::string& id) {
    const std::string inspector = fmt::format("aside.inspector[data-asset='{}']", id);
    const std::string button = inspector + " [data-action=annotate]";
    const std::string still = page(fmt::format(R"(
      await until("the picture's colours", () => $({0}));
      await until("the history read", () => $({2}));
      let last = "", same = 0;
      await until("the inspector at rest", async () => {{
        await frames();
        const r = $({1})?.getBoundingClientRect();
        const k = r ? r.top + "," + r.left : "";
        same = k && k === last ? same + 1 : 0;
        last = k;
        return same >= 10;
      }});
      return true;)", quoted(inspector + " .chip-color"), quoted(button), quoted(inspector + " [data-history]:not([aria-busy])")));
    return still == "true" && click(button) && page(R"(await until("the editor", () => $("[data-annotate]")); return true;)") == "true";
  }
  // True once the page's storage holds a draft under `name` whose text has `part`.
  static bool draft_kept(std::string_view name, std::string_view part) {
    return page(fmt::format(R"(
      await until("the draft kept", () => Object.entries(localStorage).some(([k, v]) => k.startsWith("lumenarch.draft." + {}) && v.includes({})));
      return true;)", quoted(std::string(name) + "@"), quoted(part))) == "true";
  }
  static json::Value import_one(const fs::path& file) {
    const json::Value got = call("import_files", fmt::format(R"({{"sources":[{}]}})", quoted(file.string())));
    EXPECT_EQ(got.as_array().size(), 1u);
    return got.as_array().empty() ? json::Value() : got.as_array()[0];
  }
};

TEST_F(AnnotationsAndPostersTest, AnArrowABoxAndAWordDrawnOnAPictureAreSavedAsANewAssetWithTheirDocument) {
  const fs::path pic = s().home() / "harbour.png";
  write_file(pic, fx::png(fx::photo(400, 300, 11)));
  const json::Value original = import_one(pic);
  const std::string id = text(original, "id");
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(open("#/library", ".grid"), "true");
  ASSERT_TRUE(click(fmt::format(".tile[data-id='{}']", id)));
  ASSERT_TRUE(open_editor(id));
  const Box sheet = box_of("[data-annotate-sheet][data-ready]");
  ASSERT_GT(sheet.w, 100);

  ASSERT_TRUE(click("[data-tool=arrow]"));
  ASSERT_TRUE(draw(sheet.at(0.10, 0.20), sheet.at(0.45, 0.60)));
  ASSERT_TRUE(click("[data-tool=box]"));
  ASSERT_TRUE(draw(sheet.at(0.55, 0.15), sheet.at(0.90, 0.50)));
  ASSERT_TRUE(marks_are(2));

  ASSERT_TRUE(click("[data-tool=text]"));
  ASSERT_TRUE(click_at(sheet.at(0.15, 0.80)));
  ASSERT_EQ(page(R"(await until("the text field", () => document.activeElement === $("[data-annotate-text]")); return true;)"), "true");
  ASSERT_TRUE(focus_main());
  ASSERT_TRUE(type_text("hero"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(marks_are(3));
  EXPECT_EQ(page(R"(return $$("[data-mark]").map((g) => g.dataset.mark);)"), R"(["arrow","box","text"])");

  // A stroke too many, taken back with the keys.
  ASSERT_TRUE(click("[data-tool=pen]"));
  ASSERT_TRUE(draw(sheet.at(0.60, 0.70), sheet.at(0.80, 0.85)));
  ASSERT_TRUE(marks_are(4));
  ASSERT_TRUE(focus_main());
  ASSERT_TRUE(keys({"ctrl+z"}));
  ASSERT_TRUE(marks_are(3)) << "the stroke undone";

  EXPECT_TRUE(screenshot("annotation-editor"));
  ASSERT_TRUE(click("[data-action=annotate-save]"));
  ASSERT_EQ(page(R"(await until("the editor closed", () => !$("[data-annotate]") && $("[data-annotation-saved]")); return true;)"), "true");

  // The new asset, beside the original, with the document as drawn.
  json::Value rec;
  ASSERT_TRUE(eventually([&] {
    const json::Value all = call("list_assets");
    for (const auto& a : all.as_array())
      if (text(a, "id") != id) rec = a;
    return rec.is_object();
  }, 60s)) << json::to_string(call("list_assets"));
  const std::string made = text(rec, "id");
  EXPECT_EQ(text(rec, "source"), "annotation") << json::to_string(rec);
  ASSERT_TRUE(rec.find("width") && rec.find("width")->is_number() && rec.find("height") && rec.find("height")->is_number());
  EXPECT_EQ(rec.find("width")->as_unsigned(), 400u);
  EXPECT_EQ(rec.find("height")->as_unsigned(), 300u);
  EXPECT_TRUE(text(rec, "name").starts_with("harbour-标注")) << text(rec, "name");
  const json::Value rows = call("list_analyses_by_asset", fmt::format(R"({{"assetId":{}}})", quoted(made)));
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(text(rows.as_array()[0], "kind"), "annotation");
  auto doc = json::parse(text(rows.as_array()[0], "payload"));
  ASSERT_TRUE(doc && doc->is_object() && doc->find("shapes") && doc->find("shapes")->is_array()) << text(rows.as_array()[0], "payload");
  const auto& shapes = doc->find("shapes")->as_array();
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(text(shapes[0], "type"), "arrow");
  EXPECT_EQ(text(shapes[1], "type"), "box");
  EXPECT_EQ(text(shapes[2], "token"), "hero");
  EXPECT_TRUE(call("list_analyses_by_asset", fmt::format(R"({{"assetId":{}}})", quoted(id))).as_array().empty())
      << "the original keeps no annotation";

  // The arrow is in the saved picture's pixels where its document says.
  const auto& from = *shapes[0].find("from");
  const auto& to = *shapes[0].find("to");
  const double mx = (from.find("x")->as_double() + to.find("x")->as_double()) / 2;
  const double my = (from.find("y")->as_double() + to.find("y")->as_double()) / 2;
  const std::string got = page(fmt::format(R"(
      return [await pixel({}, {}, {}), await pixel({}, {}, {})];)", quoted(text(rec, "store_path")), mx, my,
                                           quoted(text(original, "store_path")), mx, my), 120s);
  auto px = json::parse(got);
  ASSERT_TRUE(px && px->is_array() && px->as_array().size() == 2 && px->as_array()[0].as_array().size() == 3) << got;
  const auto& saved = px->as_array()[0].as_array();
  EXPECT_NEAR(saved[0].as_double(), 0xe5, 24) << got;
  EXPECT_NEAR(saved[1].as_double(), 0x48, 24) << got;
  EXPECT_NEAR(saved[2].as_double(), 0x4d, 24) << got;

  // The caption's annotation section, in the inspector and in the record.
  const json::Value prompted = call("get_prompted_asset", fmt::format(R"({{"assetId":{}}})", quoted(made)));
  ASSERT_TRUE(prompted.is_object() && prompted.find("sections") && prompted.find("sections")->is_array() &&
              prompted.find("sections")->as_array().size() == 1);
  EXPECT_EQ(text(prompted.find("sections")->as_array()[0], "title"), "标注");
  EXPECT_EQ(text(prompted.find("sections")->as_array()[0], "body"), "hero");
  ASSERT_TRUE(click("[data-view=annotated]"));
  ASSERT_TRUE(click(fmt::format(".tile[data-id='{}']", made)));
  EXPECT_EQ(page(fmt::format(R"(
      const s = await until("the annotation section", () => $("aside.inspector[data-asset='{}'] [data-annotation-section]"));
      return [s.querySelector(".annotation-words")?.textContent, $$(".tile").length];)", made)),
            R"(["hero",1])");
}

// An arrow drawn and a prompt typed with real input, neither saved, are
// kept as the page's drafts: after the page's process was killed each
// editor opened again has them back, and once saved it opens empty.
TEST_F(AnnotationsAndPostersTest, UnsavedMarksAndAPromptOutliveThePagesCrash) {
  const fs::path pic = s().home() / "pier.png";
  write_file(pic, fx::png(fx::photo(400, 300, 23)));
  const std::string id = text(import_one(pic), "id");
  ASSERT_FALSE(id.empty());
  const std::string tile = fmt::format(".tile[data-id='{}']", id);

  // Off the tile's middle, where the last test clicked the tile there: two
  // presses in one spot would make a double click that opens the preview.
  ASSERT_EQ(open("#/library", ".grid"), "true");
  ASSERT_TRUE(click_at(box_of(tile).at(0.3, 0.3)));
  ASSERT_TRUE(open_editor(id));
  const Box sheet = box_of("[data-annotate-sheet][data-ready]");
  ASSERT_GT(sheet.w, 100);
  ASSERT_TRUE(click("[data-tool=arrow]"));
  ASSERT_TRUE(click("[data-color='#3e63dd']"));
  ASSERT_TRUE(draw(sheet.at(0.20, 0.30), sheet.at(0.70, 0.65)));
  ASSERT_TRUE(marks_are(1));
  ASSERT_TRUE(draft_kept("annotate:" + id, "#3e63dd"));

  // The editor is left as it is; a prompt is written and the page dies
  // with the form still open.
  ASSERT_EQ(open("#/prompts", "[data-prompts-screen][data-loaded]"), "true");
  ASSERT_TRUE(click("[data-action=write-prompt]"));
  ASSERT_TRUE(click("[data-prompt-form] [data-field=body]"));
  ASSERT_TRUE(focus_main());
  ASSERT_TRUE(type_text("pier in the fog"));
  ASSERT_TRUE(draft_kept("prompt:new", "pier in the fog"));
  ASSERT_EQ(page("window.__before_crash = true; return true;"), "true");
  ASSERT_TRUE(kill_pages());

  EXPECT_EQ(reloaded_page(R"(
      location.hash = "#/prompts";
      (await until("the screen", () => $("[data-prompts-screen][data-loaded] [data-action=write-prompt]"))).click();
      const body = await until("the form", () => $("[data-prompt-form] [data-field=body]"));
      return [body.value, !!$("[data-prompt-form] [data-draft-restored]")];)"),
            R"(["pier in the fog",true])");
  EXPECT_TRUE(screenshot("prompt-draft-restored"));
  ASSERT_TRUE(click("[data-action=save-prompt]"));
  ASSERT_TRUE(eventually([] {
    const json::Value all = call("list_prompts");
    return all.as_array().size() == 1 && text(*all.as_array()[0].find("prompt"), "body") == "pier in the fog";
  }, 60s)) << json::to_string(call("list_prompts"));
  ASSERT_TRUE(click("[data-action=write-prompt]"));
  EXPECT_EQ(page(R"(const body = await until("the form", () => $("[data-prompt-form] [data-field=body]"));
                    return [body.value, !!$("[data-draft-restored]")];)"),
            R"(["",false])");
  ASSERT_TRUE(keys({"Escape"}));

  ASSERT_EQ(open("#/library", ".grid"), "true");
  ASSERT_TRUE(click(tile));
  ASSERT_TRUE(open_editor(id));
  EXPECT_EQ(page(R"(
      await until("the marks back", () => $("[data-annotate-sheet][data-ready]") && $("[data-annotate]").dataset.marks === "1");
      return [$$("[data-mark]").map((g) => g.dataset.mark), !!$("[data-annotate] [data-draft-restored]")];)"),
            R"([["arrow"],true])");
  EXPECT_TRUE(screenshot("annotation-draft-restored"));
  ASSERT_TRUE(click("[data-action=annotate-save]"));
  ASSERT_EQ(page(R"(await until("the editor closed", () => !$("[data-annotate]") && $("[data-annotation-saved]")); return true;)"), "true");
  // The saved copy comes first in the grid and pushes the picture on: the
  // click waits for the grid to hold it, or it may land on the copy.
  const json::Value newest = call("list_assets", R"({"offset":0,"limit":1})");
  ASSERT_EQ(newest.as_array().size(), 1u);
  const std::string copy = text(newest.as_array()[0], "id");
  ASSERT_NE(copy, id);
  ASSERT_EQ(page(fmt::format(R"(await until("the copy in the grid", () => $(".tile[data-id='{}']")); await frames(); return true;)", copy)), "true");
  ASSERT_TRUE(click(tile));
  ASSERT_TRUE(open_editor(id));
  EXPECT_EQ(page(R"(await until("the editor", () => $("[data-annotate-sheet][data-ready]"));
                    return [$("[data-annotate]").dataset.marks, !!$("[data-draft-restored]")];)"),
            R"(["0",false])");
  ASSERT_TRUE(click("[data-action=annotate-cancel]"));
  ASSERT_EQ(page(R"(await until("the editor closed", () => !$("[data-annotate]")); return true;)"), "true");
}

TEST_F(AnnotationsAndPostersTest, AVideoWhosePosterIsGoneGetsItBackFromTheTilesAction) {
  // Away from the library, so its tile is first drawn with the poster gone.
  ASSERT_EQ(open("#/presets", "[data-presets-screen]"), "true");
  const fs::path clip = fx::make_clip(s().home() / "waves.mp4", "320x240", 1.0);
  const json::Value video = import_one(clip);
  const std::string id = text(video, "id");
  const fs::path stored = text(video, "store_path");
  ASSERT_FALSE(text(video, "thumb_path").empty()) << "a poster made on import";
  const fs::path poster = text(video, "thumb_path");
  ASSERT_TRUE(fs::is_regular_file(poster));

  // The poster is gone, and for now the video cannot give another.
  fs::remove(poster);
  const std::string bytes = read_file(stored);
  write_file(stored, "not a video");

  ASSERT_EQ(open("#/library", ".grid"), "true");
  const std::string tile = fmt::format(".tile[data-id='{}']", id);
  const std::string failed = page(fmt::format(R"(
      const t = await until("the grid's own attempt failed", () => $("{} [data-poster-missing=failed]"));
      return !!t.querySelector("[data-action=make-poster]") && t.textContent.includes("没有封面");)", tile));
  EXPECT_EQ(failed, "true");
  EXPECT_FALSE(fs::exists(poster));
  EXPECT_TRUE(screenshot("poster-missing"));

  write_file(stored, bytes);
  ASSERT_TRUE(click(tile + " [data-action=make-poster]"));
  EXPECT_EQ(page(fmt::format(R"(
      const img = await until("the made poster", () => $("{} img[data-poster=made]"));
      await img.decode();
      return img.naturalWidth > 0 && !$("{} [data-poster-missing]");)", tile, tile)),
            "true");
  const json::Value after = call("get_assets_by_ids", fmt::format(R"({{"assetIds":[{}]}})", quoted(id)));
  ASSERT_EQ(after.as_array().size(), 1u);
  ASSERT_FALSE(text(after.as_array()[0], "thumb_path").empty());
  EXPECT_TRUE(fs::is_regular_file(text(after.as_array()[0], "thumb_path")));
}

}  // namespace
}  // namespace lumenarch::testing
