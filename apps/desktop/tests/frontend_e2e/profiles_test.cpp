// The visual profiles screen end to end: a folder of described pictures
// (captions written by the fake Codex tool) distilled locally into a draft,
// its rules edited, held back while one still quotes a source annotation,
// and confirmed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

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
const act = (name) => $(`[data-action="${name}"]`).click();
)";

// Builds a folder of five described pictures, then drives the profiles screen from extraction to
// confirmation and compares each stage with what the back end stores. The test data goes in
// through direct calls, while the profile work is done by script inside the page. One program with
// the fake Codex tool serves the suite. The steps lean on each other: the descriptions must exist
// before the extraction, and the profile id read from the page is what both later back end checks
// ask for.
class ProfilesScreenTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_codex().with_helpers(kHelpers)); }
};

TEST_F(ProfilesScreenTest, AFolderBecomesADraftWhoseEditedRulesAreConfirmed) {
  const std::string folder = call("create_folder", R"({"name":"咖啡品牌"})").as_string();
  std::string sources;
  for (int i = 0; i < 5; ++i) {
    const fs::path pic = s().home() / fmt::format("咖啡-{}.png", i);
    write_file(pic, fx::png(fx::photo(200, 150, 20 + i)));
    // The comma goes before every path but the first, and the JSON writer quotes and escapes each
    // one, so the text fits straight between the brackets of the call.
    sources += (i ? "," : "") + json::to_string(json::Value(pic.string()));
  }
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", sources));
  ASSERT_EQ(imported.as_array().size(), 5u);
  std::string ids;
  for (const auto& a : imported.as_array()) ids += (ids.empty() ? "" : ",") + json::to_string(*a.find("id"));
  call("move_assets_to_folder", fmt::format(R"({{"assetIds":[{}],"folderId":"{}"}})", ids, folder));
  // Set before the requests below, so every picture gets the same five headed sections. The
  // doubled backslashes leave `\n` for the shell's printf, which turns it into line breaks.
  codex_does("each", "agent \"$(printf '## 构图\\n居中构图\\n## 光影\\n柔和侧光\\n## 色调\\n暖棕色调\\n## 氛围\\n安静\\n## 主体\\n咖啡、木桌')\"");
  for (const auto& a : imported.as_array()) {
    // Asked one after another, and a failed one ends the test, so the extraction starts with all
    // five descriptions in place.
    Answer d = s().bridge().request("codex_describe_asset", fmt::format(R"({{"assetId":"{}"}})", a.find("id")->as_string()), 120s);
    ASSERT_TRUE(d.ok) << d.error;
  }

  // The folder id is used twice: the wait hands back the select only once it has an option with
  // that id, since choosing earlier would find nothing to choose. The rule texts are sorted in the
  // page, so the check doesn't depend on row order.
  const std::string made = page(fmt::format(R"(
    location.hash = "#/profiles";
    await until("the empty list", () => $("[data-empty]"));
    act("new-folder");
    choose(await until("the folders", () => $("[data-folder-select]")?.querySelector('option[value="{}"]') && $("[data-folder-select]")), "{}");
    await until("the preview", () => $("[data-preview]"));
    act("extract-local");
    const detail = await until("the draft", () => $("[data-profile-detail][data-status=draft]"));
    return [detail.dataset.profileDetail,
            $$("[data-rules] tbody tr").map((r) => r.querySelector("input").value).sort()];)", folder, folder));
  auto v = json::parse(made);
  ASSERT_TRUE(v) << made;
  const std::string id = v->as_array()[0].as_string();
  // Four of the five sections give a rule, once each although five pictures repeat them; the text
  // under 主体 names what is in the picture and isn't among them.
  EXPECT_EQ(json::to_string(v->as_array()[1]), R"(["安静","居中构图","暖棕色调","柔和侧光"])");

  // A rule that quotes a source annotation holds the confirmation back.
  EXPECT_EQ(page(R"js(
    const rows = () => $$("[data-rules] tbody tr");
    const palette = () => rows().find((r) => r.querySelector("input").value === "暖棕色调").querySelector("input");
    const saveWhenEdited = async () => {
      await until("the edit", () => !$('[data-action="save-draft"]').disabled);
      act("save-draft");
    };
    setValue(palette(), "待核对的原图标注：红色标志");
    await saveWhenEdited();
    await until("the saved draft", () => $("[data-profile-detail]:not([data-busy])") && $("[data-review]") && $('[data-action="save-draft"]').disabled);
    const held = $('[data-action="confirm"]').disabled;
    const marked = rows().find((r) => r.classList.contains("review")).querySelector("input");
    setValue(marked, "暖棕色调，木质纹理");
    await saveWhenEdited();
    await until("the reviewed draft", () => $("[data-profile-detail]:not([data-busy])") && !$("[data-review]") && !$('[data-action="confirm"]').disabled);
    await settle();
    return held;)js"),
            "true");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s().screenshot(main->id, artefact("visual-profile-draft.png")));
  const json::Value draft = call("visual_profile_get", fmt::format(R"({{"profileId":"{}"}})", id));
  // Stays false when no rule carries the new text, so a lost edit fails the check just as an edit
  // not marked as the user's does.
  bool edited = false;
  for (const auto& r : draft.find("rules")->as_array()) {
    if (r.find("value")->as_string() == "暖棕色调，木质纹理") edited = r.find("confirmedByUser")->as_bool();
  }
  EXPECT_TRUE(edited) << "the edited rule is stored as the user's";

  // A confirmed profile offers no save button and no input that can be written to. The badge is
  // read with `?.`, so the wait goes on while no list item is selected.
  EXPECT_EQ(page(R"js(
    act("confirm");
    await until("the confirmation", () => $("[data-profile-detail][data-status=confirmed]"));
    // The list follows with the profile's new status.
    await until("the list", () => $(".profile-item.selected .badge")?.textContent === "已确认");
    return !$('[data-action="save-draft"]') && !$("[data-rules] input:not([readonly])");)js"),
            "true");
  EXPECT_EQ(call("visual_profile_get", fmt::format(R"({{"profileId":"{}"}})", id)).find("status")->as_string(), "confirmed");
}

}  // namespace
}  // namespace lumenarch::testing
