// The prompt library and the presets screen end to end, driven with real
// pointer and keyboard input: a prompt written, linked to two pictures,
// found among the pictures with prompts, packed and unlinked; a preset
// created, edited and deleted beside a built-in sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/screen_test.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// Drives the prompts page, the presets page and a canvas's composer mostly by real clicks and
// keys, then checks the outcome in the page and through back end calls. The helpers split that
// work: some act on the window, others turn the stored links and presets into one string to
// compare. One program serves the suite, so what a test stores is still there for the next. The
// preset test compares the whole preset list and therefore needs to run before the composer test,
// which adds a preset of its own.
class PromptsAndPresetsTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() { start(ScreenSetup().with_fakes({})); }

  // Typed into the field under a click, replacing what it held; keys go to
  // the focused window, so the main window takes the focus first.
  static bool type_into(const std::string& selector, const std::string& text) {
    auto main = s().window_titled("Lumenarch");
    // The click puts the caret into the field and comes before the window focus and the keys; any
    // step that fails gives false and nothing more is sent.
    if (!main || !click(selector)) return false;
    if (s().xdotool({"windowfocus", "--sync", std::to_string(main->id)}) != 0) return false;
    // Selecting everything first makes the typed text replace the old value: "tall poster" typed
    // over "wide banner, soft light" leaves just "tall poster".
    if (s().xdotool({"key", "ctrl+a"}) != 0 || s().xdotool({"type", "--delay", "15", text}) != 0) return false;
    // Keys reach the page some time after xdotool returns, so success means the field holds the
    // exact text. Both values go in as JSON strings, which are valid script literals, so quotes in
    // a selector can't end them early.
    return page(fmt::format(R"(await until("the typed text", () => $({})?.value === {}, 20000); return true;)",
                            json::to_string(json::Value(selector)), json::to_string(json::Value(text)))) == "true";
  }
  static std::string open(std::string_view hash, std::string_view ready) {
    // Both arguments land unescaped between double quotes, so neither may contain one. The page's
    // answer is returned as text and not as a bool, which lets a failed comparison with "true"
    // show what came back.
    return page(fmt::format(R"(location.hash = "{}"; await until("the screen", () => $("{}")); return true;)", hash, ready));
  }
  // Bodies and roles of an asset's prompts, oldest link first.
  static std::string links_of(const std::string& asset) {
    // No links give an empty string, so "not linked" is compared like any other result. One link
    // reads "golden coast at dusk:main;".
    std::string out;
    const json::Value links = call("list_prompts_by_asset", fmt::format(R"({{"assetId":"{}"}})", asset));
    for (const auto& l : links.as_array())
      out += fmt::format("{}:{};", l.find("prompt")->find("body")->as_string(), l.find("role")->as_string());
    return out;
  }
  static std::string presets() {
    // Joins the presets in the order the back end lists them. Since the whole string is compared,
    // a leftover or doubled preset fails a check as surely as a wrong body.
    std::string out;
    const json::Value all = call("list_presets");
    for (const auto& p : all.as_array())
      out += fmt::format("{}={};", p.find("name")->as_string(), p.find("body")->as_string());
    return out;
  }
};

// Three pictures are imported but two are linked; the third shows that linking touches nothing
// beyond the chosen ones.
TEST_F(PromptsAndPresetsTest, APromptLinkedToTwoPicturesIsFoundAmongThemPackedAndUnlinked) {
  std::string sources;
  for (int i = 0; i < 3; ++i) {
    const fs::path pic = s().home() / fmt::format("coast-{}.png", i);
    write_file(pic, fx::png(fx::photo(160, 120, 40 + i)));
    sources += (i ? "," : "") + json::to_string(json::Value(pic.string()));
  }
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", sources));
  ASSERT_EQ(imported.as_array().size(), 3u);
  const std::string a = imported.as_array()[0].find("id")->as_string();
  const std::string b = imported.as_array()[1].find("id")->as_string();
  const std::string c = imported.as_array()[2].find("id")->as_string();

  ASSERT_EQ(open("#/prompts", "[data-prompts-screen][data-loaded]"), "true");
  ASSERT_TRUE(click("[data-action=write-prompt]"));
  ASSERT_TRUE(type_into("[data-prompt-form] [data-field=title]", "Dusk"));
  ASSERT_TRUE(type_into("[data-prompt-form] [data-field=body]", "golden coast at dusk"));
  ASSERT_TRUE(click("[data-action=save-prompt]"));
  ASSERT_EQ(page(R"(await until("the new prompt", () => $("[data-prompt-detail] [data-prompt-body]")?.textContent === "golden coast at dusk");
                    return true;)"), "true");

  ASSERT_TRUE(click("[data-action=link-prompt]"));
  // The first pick waits for the dialog to have loaded its pictures; the second can do without
  // that, as the same dialog is still open.
  ASSERT_TRUE(click(fmt::format("[data-link-dialog][data-loaded] [data-pick='{}']", a)));
  ASSERT_TRUE(click(fmt::format("[data-pick='{}']", b)));
  ASSERT_TRUE(click("[data-action=link-chosen]"));
  ASSERT_EQ(page(R"(await until("two linked", () => $$("[data-linked-asset]").length === 2); return true;)"), "true");
  // Read from the back end after the page shows two links, so the stored links are checked as well
  // as the drawn ones. A prompt linked this way gets the role "main".
  EXPECT_EQ(links_of(a), "golden coast at dusk:main;");
  EXPECT_EQ(links_of(b), "golden coast at dusk:main;");
  EXPECT_EQ(links_of(c), "");

  ASSERT_TRUE(click("[data-tab=assets]"));
  const std::string listed = page(R"(
    await until("the pictures with prompts", () => $$("[data-prompted-asset]").length === 2);
    return $$("[data-prompted-asset]").map((e) => e.dataset.promptedAsset).sort();)");
  auto ids = json::parse(listed);
  ASSERT_TRUE(ids) << listed;
  // Collected into a set because the ids are not known beforehand, and so neither is their order.
  // The page has already waited for exactly two entries.
  std::set<std::string> got;
  for (const auto& id : ids->as_array()) got.insert(id.as_string());
  EXPECT_EQ(got, (std::set<std::string>{a, b}));

  // One text shared by both pictures comes into the pack once.
  ASSERT_TRUE(click(fmt::format("[data-prompted-asset='{}'] input[type=checkbox]", a)));
  ASSERT_TRUE(click(fmt::format("[data-prompted-asset='{}'] input[type=checkbox]", b)));
  ASSERT_TRUE(click("[data-action=pack-chosen]"));
  // One prompt text and two references are expected: the shared text is merged, the pictures are
  // not.
  EXPECT_EQ(page(R"(const p = await until("the pack", () => $("[data-pack-prompt]"));
                    return [p.textContent, $$("[data-pack] .refs li").length];)"),
            R"(["golden coast at dusk",2])");
  // No window is named, so the key goes to the focused one, which type_into made the main window
  // earlier.
  ASSERT_EQ(s().xdotool({"key", "Escape"}), 0);

  // Goes from the picture to its prompt, where the links are listed and can be taken off one by
  // one.
  ASSERT_TRUE(click(fmt::format("[data-prompted-asset='{}'] [data-open-prompt]", a)));
  ASSERT_TRUE(click(fmt::format("[data-linked-asset='{}'] [data-action=unlink]", a)));
  // The count alone would also be met if the wrong picture had been unlinked, so the wait asks for
  // the entry of `a` to be gone too.
  ASSERT_EQ(page(fmt::format(R"(await until("one left", () => $$("[data-linked-asset]").length === 1 && !$("[data-linked-asset='{}']"));
                                return true;)", a)), "true");
  EXPECT_EQ(links_of(a), "");
  // Unlinking one picture leaves the prompt and its other link as they were.
  EXPECT_EQ(links_of(b), "golden coast at dusk:main;");
  ASSERT_TRUE(click("[data-tab=assets]"));
  EXPECT_EQ(page(R"(await until("one picture with prompts", () => $$("[data-prompted-asset]").length === 1);
                    return $("[data-prompted-asset]").dataset.promptedAsset;)"),
            json::to_string(json::Value(b)));
}

TEST_F(PromptsAndPresetsTest, APresetIsCreatedEditedAndDeletedBesideABuiltInSample) {
  // The file name decides this test: a picture imported as preset-12 is shown as built-in sample
  // 12, the number the selectors below look for.
  const fs::path sample = s().home() / "preset-12.png";
  write_file(sample, fx::png(fx::photo(120, 90, 7)));
  const json::Value imported = call("import_files", fmt::format(R"({{"sources":[{}]}})", json::to_string(json::Value(sample.string()))));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string sample_name = imported.as_array()[0].find("name")->as_string();
  ASSERT_NE(sample_name, "preset-12") << "the sample's own name is written on import";

  ASSERT_EQ(open("#/presets", "[data-presets-screen][data-loaded]"), "true");
  // The name stored by the import is put into the script as a JSON string, and the row on the
  // screen has to contain it.
  EXPECT_EQ(page(R"(return (await until("the sample", () => $("[data-builtin-sample='12']"))).textContent.includes()" +
                 json::to_string(json::Value(sample_name)) + ");"),
            "true");
  ASSERT_TRUE(click("[data-builtin-sample='12']"));
  // A count of zero inputs, text areas and buttons means the sample can be looked at but not
  // edited or deleted.
  EXPECT_EQ(page(R"(const d = await until("the sample's page", () => $("[data-sample-detail]"));
                    return d.querySelectorAll("input, textarea, button").length;)"),
            "0");

  ASSERT_TRUE(click("[data-action=create-preset]"));
  // The same form serves for creating and for editing, so `.modal` picks the one in the dialog;
  // further down `[data-preset-detail]` picks the one on the page.
  ASSERT_TRUE(type_into(".modal [data-preset-form] [data-field=name]", "Banner"));
  ASSERT_TRUE(type_into(".modal [data-preset-form] [data-field=body]", "wide banner, soft light"));
  ASSERT_TRUE(click(".modal [data-action=save-preset]"));
  // The click returns before the preset is stored, so the list is asked for again until it matches
  // or the time is up.
  ASSERT_TRUE(eventually([] { return presets() == "Banner=wide banner, soft light;"; }, 60s)) << presets();

  // The new preset is already open in the detail after creation, so its body can be edited without
  // choosing it from the list. The name is left alone and must survive the save.
  ASSERT_TRUE(type_into("[data-preset-detail] [data-field=body]", "tall poster"));
  ASSERT_TRUE(click("[data-preset-detail] [data-action=save-preset]"));
  ASSERT_TRUE(eventually([] { return presets() == "Banner=tall poster;"; }, 60s)) << presets();

  // A preset made elsewhere reaches the list through the change event.
  call("create_preset", R"({"name":"Avatar","body":"square"})");
  // Avatar was made later and still comes before Banner in the rows.
  EXPECT_EQ(page(R"(await until("the other preset", () => $$("[data-preset-row]").length === 2);
                    return $$("[data-preset-row] strong").map((e) => e.textContent);)"),
            R"(["Avatar","Banner"])");

  // Banner is still the preset in the detail although Avatar has joined the list, so Banner is the
  // one deleted and Avatar has to remain.
  ASSERT_TRUE(click("[data-preset-detail] [data-action=delete-preset]"));
  ASSERT_TRUE(click("[data-action=confirm-delete]"));
  ASSERT_TRUE(eventually([] { return presets() == "Avatar=square;"; }, 60s)) << presets();
  // The built-in sample must outlast the deletion of the last preset made on this page.
  EXPECT_EQ(page(R"(await until("the list without it", () => $$("[data-preset-row]").length === 1);
                    return !!$("[data-builtin-sample='12']");)"),
            "true");
}

// A preset chosen in a canvas's generation composer becomes the base of
// the prompt there, what was typed kept after it.
TEST_F(PromptsAndPresetsTest, APresetChosenInTheComposerFillsItsPrompt) {
  const std::string film = call("create_preset", R"({"name":"Film","body":"35mm film grain"})").as_string();
  const std::string project =
      call("create_blank_project", R"({"name":"Preset board"})").find("project")->find("id")->as_string();
  // Opens the project through its card and waits for the prompt field, since the typing below
  // needs the composer to be there.
  ASSERT_EQ(page(fmt::format(R"(
      location.hash = "#/projects";
      (await until("the card", () => $(`.project-card[data-project="{}"] .cover`))).click();
      await until("the composer", () => $("[data-gen-panel] .gen-prompt"));
      return true;)", project)),
            "true");
  // Typed before the preset is chosen, so there is text the preset could overwrite.
  ASSERT_TRUE(type_into("[data-gen-panel] .gen-prompt", "a lighthouse"));
  ASSERT_TRUE(click("[data-gen-panel] [data-action=pick-preset]"));
  ASSERT_TRUE(click(fmt::format("[data-preset-menu][data-loaded] [data-apply-preset='{}']", film)));
  // Read after the menu has gone, when the choice has been applied. The preset's body comes first,
  // then a line break, then the typed text; the JSON writer escapes that break just as the page's
  // answer does.
  EXPECT_EQ(page(R"(await until("the menu closed", () => !$("[data-preset-menu]"));
                    return $("[data-gen-panel] .gen-prompt").value;)"),
            json::to_string(json::Value("35mm film grain\na lighthouse")));
}

}  // namespace
}  // namespace lumenarch::testing
