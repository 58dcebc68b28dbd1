// The settings screen end to end: the real program in its desktop form,
// its settings pages driven in the page, their effects read through the
// socket bridge and across the program's own restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/screen_test.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_ca.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// This screen's own page helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const byText = (sel, text) => $$(sel).find((e) => e.textContent.trim() === text);
const settings = async (page) => {
  await screen("settings");
  // The screen's code loads when it is first opened.
  (await until("the settings list", () => $(`.settings-item[data-page=${page}]`))).click();
  // The page once it holds the settings it shows.
  return await until("the page " + page, () => { const p = $(`[data-settings-page=${page}]`); return p && !p.querySelector("[data-page-loading]") && p; });
};
)";

// Model files the loopback host serves, pinned by the test run's digests.
struct PackHost {
  // Members are built in the order they are declared, and the server's initializer takes this
  // certificate authority, so it has to stay above the server.
  TestCa ca;
  LoopbackServer server{ca};
  // The contents don't matter, only their lengths and digests. Together the two files make 420000
  // bytes, the total that the progress events are later measured against.
  const std::string model = std::string(300000, 'm');
  const std::string mmproj = std::string(120000, 'p');
  PackHost() {
    // env() hands out only the host's root, so this path has to agree with the one the program
    // asks for below that root.
    const std::string base = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/";
    server.route("GET", base + "Qwen3.5-0.8B-Q4_K_M.gguf", HttpResponse{.body = model});
    server.route("GET", base + "mmproj-F16.gguf", HttpResponse{.body = mmproj});
  }
  // Sizes and digests are computed from the very strings the routes serve, so a changed model
  // string needs no second edit here. The host's address is asked from the running server.
  std::vector<std::string> env() const {
    return {"LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
            "LUMENARCH_PACK_MODEL_HOST=" + server.url("/"),
            "LUMENARCH_PACK_MODEL_SIZE=" + std::to_string(model.size()),
            "LUMENARCH_PACK_MMPROJ_SIZE=" + std::to_string(mmproj.size()),
            "LUMENARCH_PACK_MODEL_SHA256=" + base::sha256_hex(model),
            "LUMENARCH_PACK_MMPROJ_SHA256=" + base::sha256_hex(mmproj)};
  }
};

class SettingsScreenTest : public ScreenTest {
 protected:
  // Runs once for the suite: all tests share one session and one library, and they build on each
  // other in the order written. The guide leaves two sample images, the label test adds five more,
  // and the relocation test moves whatever is there by then. The pack host has to exist before its
  // environment is put into the session's options.
  static void SetUpTestSuite() {
    pack_ = std::make_unique<PackHost>();
    llama_ = std::make_unique<workers::classification::testing::FakeLlamaServer>();
    // For every image: its description (no new tag), then the taught
    // label's decision, a match.
    std::vector<std::string> turns;
    // One pair of replies for each picture the library holds when the run starts: two samples from
    // the guide plus five imports make seven pairs, 14 replies. A change to either number has to
    // be repeated here.
    for (int i = 0; i < 7; ++i) {
      turns.push_back(R"({"description":"一只猫","tags":[]})");
      turns.push_back(R"({"decisions":[{"name":"猫","match":true}]})");
    }
    llama_->scenario("each", workers::classification::testing::FakeLlamaServer::chat_contents(turns));
    DesktopSessionOptions o;
    o.first_start = true;
    o.env = pack_->env();
    start(ScreenSetup().with_options(std::move(o)).with_helpers(kHelpers));
    // Counts the program's launches, with this first one as number 1. follow_restart() raises it
    // and waits for that launch, so the first restart is number 2.
    starts_ = 1;
  }
  // The base class's teardown goes first, while both servers still exist; they are then released
  // in the reverse order of their creation.
  static void TearDownTestSuite() {
    ScreenTest::TearDownTestSuite();
    llama_.reset();
    pack_.reset();
  }

  // Hides the base helper to give each script 240 seconds. The result is JSON text, which is why
  // an expected string below carries its own quotes, while a script that failed gives text
  // starting with "err:".
  static std::string page(std::string_view body) { return ScreenTest::page(body, 240s); }
  // The program restarts itself; the session follows it.
  static bool follow_restart() {
    // The count goes up before the wait, whether or not the restart is seen. The result is
    // returned as well as checked, so that a caller can stop its test instead of driving a program
    // that is not there.
    const bool ok = s().wait_restart(++starts_);
    EXPECT_TRUE(ok) << s().why();
    return ok;
  }
  // A string comes back bare, without the quotes that JSON text would put around it; another kind
  // of value comes back as its JSON text. That makes the result fit for paths, ids and map keys.
  static std::string text_of(const json::Value& v) { return v.is_string() ? v.as_string() : json::to_string(v); }
  // A missing window ends only this helper, because a fatal assertion returns from the function it
  // stands in; the calling test goes on with its checks.
  static void shoot(const std::string& name) {
    auto main = s().window_titled("Lumenarch");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(s().screenshot(main->id, artefact(name + ".png"))) << name;
  }
  // Writes n pictures and imports them in one call. Width and the last argument both change with
  // i, so no two are drawn alike: for n = 5 the widths run from 200 to 280 and the names from
  // 图00.png to 图04.png.
  static void import_pictures(int n) {
    const fs::path dir = s().home() / "pictures";
    fs::create_directories(dir);
    json::Array sources;
    for (int i = 0; i < n; ++i) {
      const fs::path p = dir / fmt::format("图{:02}.png", i);
      write_file(p, fx::png(fx::photo(200 + 20 * i, 150, i + 3)));
      sources.push_back(p.string());
    }
    call("import_files", json::to_string(json::Object{{"sources", std::move(sources)}}));
  }

  // Held by pointer so that the suite's static set-up can create them and its teardown can destroy
  // them at a chosen moment, not at the program's exit.
  static std::unique_ptr<PackHost> pack_;
  static std::unique_ptr<workers::classification::testing::FakeLlamaServer> llama_;
  static int starts_;
};

std::unique_ptr<PackHost> SettingsScreenTest::pack_;
std::unique_ptr<workers::classification::testing::FakeLlamaServer> SettingsScreenTest::llama_;
int SettingsScreenTest::starts_ = 0;

// A new library opens the guide by itself; once skipped, a restart does not
// bring it back, and the settings screen opens it again.
TEST_F(SettingsScreenTest, TheFirstStartGuideOpensForANewLibraryOnly) {
  // Nothing is clicked before this wait, since the guide has to appear unasked. Within this test a
  // script that a screenshot follows awaits frames() before it returns.
  ASSERT_EQ(page(R"(
    const guide = await until("the guide", () => $("[data-first-start=welcome]"));
    await frames();
    return guide.querySelector("h2").textContent;)"),
            R"("欢迎使用 Lumenarch")");
  shoot("first-start-welcome-light");
  // Each click is followed by a wait for the next step's own element. The path is filled in after
  // the step appears, so the wait is for text that starts with a slash, not just for the element.
  // A tool's dot counts as checked once it has a class beyond the bare "dot".
  ASSERT_EQ(page(R"(
    $("[data-action=next]").click();
    await until("the location step", () => $("[data-first-start=location] .pref-path")?.textContent.startsWith("/"));
    $("[data-action=next]").click();
    await until("the sample step", () => $("[data-first-start=sample]"));
    $("[data-action=sample]").click();
    const done = await until("the sample project", () => $("[data-first-start=sample] [role=status]")?.textContent);
    $("[data-action=next]").click();
    await until("the tools' health", () => $$("[data-tool] .dot").length === 2 && $$("[data-tool] .dot").every((d) => d.className !== "dot"));
    await frames();
    return done;)"),
            R"("已创建「我的第一次创作」，包含 2 张示例图片。")");
  shoot("first-start-tools-light");
  ASSERT_EQ(page(R"(
    $("[data-action=finish]").click();
    await until("the guide to close", () => !$("[data-first-start]"));
    return true;)"),
            "true");
  EXPECT_EQ(call("get_settings")["samples_seeded"], json::Value(true));
  // These two sample images stay in the library and are part of the seven tiles that the label
  // test waits for.
  EXPECT_EQ(call("count_assets", "{}"), json::Value(2));

  // The settings screen brings it back.
  ASSERT_EQ(page(R"(
    await settings("general");
    $("[data-action=open-first-start]").click();
    await until("the guide", () => $("[data-first-start]"));
    $("[data-action=skip]").click();
    await until("the guide to close", () => !$("[data-first-start]"));
    return true;)"),
            "true");
}

// A switch and a text saved on the general page are what the next start
// shows; the record was written whole and nothing else changed.
TEST_F(SettingsScreenTest, ASettingSavedOnThePageSurvivesARestart) {
  // The whole record is kept from before the edits, so that the comparison below can cover keys
  // this test never touches.
  const json::Value before = call("get_settings");
  // The switch saves on its click, the text only on its button, and each is awaited by its own
  // key's mark; reading the settings before both marks show could return the old record. If the
  // switch were already on, the click would turn it off, so the script throws, and the assertion
  // stops the test there.
  ASSERT_EQ(page(R"(
    const p = await settings("general");
    const sw = p.querySelector('[data-key=canvas_show_asset_names] input');
    if (sw.checked) throw new Error("already on");
    sw.click();
    await until("saved", () => p.querySelector('[data-key=canvas_show_asset_names] .save-mark.saved'));
    const prompt = p.querySelector('[data-key=auto_analyze_prompt] textarea');
    setValue(prompt, "只取名，不描述");
    byText('[data-key=auto_analyze_prompt] button', "保存").click();
    await until("the prompt saved", () => p.querySelector('[data-key=auto_analyze_prompt] .save-mark.saved'));
    return true;)"),
            "true");
  json::Value after = call("get_settings");
  EXPECT_EQ(after["canvas_show_asset_names"], json::Value(true));
  EXPECT_EQ(after["auto_analyze_prompt"], json::Value("只取名，不描述"));
  // Every other key as it was.
  for (const auto& [k, v] : before.as_object()) {
    // Only the two edited keys may differ. The loop walks the old record, so a key that was lost
    // is caught as well as one whose value changed.
    if (k == "canvas_show_asset_names" || k == "auto_analyze_prompt") continue;
    EXPECT_EQ(after[k], v) << k;
  }

  // Sent through the bridge directly because a failed request is the expected outcome here. The
  // short limit keeps the test from waiting long for an answer that does not come.
  Answer restart = s().bridge().request("restart_app", "{}", 1s);
  EXPECT_FALSE(restart.ok);  // never answered
  // The session has to be following the new launch before the next script, which would otherwise
  // be sent to the program that is going away.
  ASSERT_TRUE(follow_restart());
  ASSERT_EQ(page(R"(
    const p = await settings("general");
    const sw = await until("the switch", () => p.querySelector('[data-key=canvas_show_asset_names] input'));
    return [sw.checked, p.querySelector('[data-key=auto_analyze_prompt] textarea').value];)"),
            R"([true,"只取名，不描述"])");
  EXPECT_EQ(call("get_settings")["canvas_show_asset_names"], json::Value(true));
}

// The pack installs from the loopback host with its progress to the end; a
// label taught by two examples and one counter-example tags the rest of the
// library, and the library's tag filter shows exactly the tagged images.
TEST_F(SettingsScreenTest, ALabelTaughtByExamplesTagsTheLibrary) {
  // The fake server is put in place before the settings page is opened. The page must still report
  // the pack as missing, because the model files have not been downloaded yet.
  llama_->install(s().app_data() / "local-classification" / "qwen35-08b-b10809-v1");
  import_pictures(5);
  // Drops the events gathered so far, so that the progress read further down belongs to this
  // install alone.
  s().bridge().take_events();
  // The progress wait also accepts the finished state: 420000 bytes from the loopback host can be
  // down before the page is looked at. The new label starts with a count of 0, which is the
  // baseline for the counts of 2 and 6 checked later.
  ASSERT_EQ(page(R"(
    const p = await settings("classification");
    await until("the pack's state", () => p.querySelector("[data-pack=missing]"));
    p.querySelector("[data-action=install-pack]").click();
    await until("the install's progress", () => p.querySelector("[data-install-progress]") || p.querySelector("[data-pack=installed]"));
    await until("the pack installed", () => p.querySelector("[data-pack=installed]"));
    p.querySelector("[data-action=new-label]").click();
    const name = await until("the label dialog", () => $("[data-field=label-name]"));
    setValue(name, "猫");
    setValue($("[data-field=label-description]"), "画面主体是一只猫");
    $("[data-action=save-label]").click();
    await until("the label", () => p.querySelector('tr[data-label="猫"]'));
    return p.querySelector('tr[data-label="猫"] [data-count]').textContent;)"),
            R"("0")");
  // Both model files came down to their last byte, counted as one download:
  // the first file's bytes, then the second's on top, against their sum.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last;
  // The map keeps one entry for each message, and a later event overwrites an earlier one, so what
  // remains is the last byte count reported under that message.
  for (const Event& e : s().bridge().take_events()) {
    if (e.name != "local-classification://progress") continue;
    auto v = json::parse(e.payload);
    ASSERT_TRUE(v.has_value());
    // An event with a total of zero has no bytes to count and must not replace a real figure under
    // the same message.
    if ((*v)["download_total"] != json::Value(0))
      last[text_of((*v)["message"])] = {(*v)["download_done"].as_unsigned(), (*v)["download_total"].as_unsigned()};
  }
  // Presence is tested before the lookups because operator[] on a map would quietly insert a pair
  // of zeros for a message that never came.
  ASSERT_TRUE(last.count("正在下载图像识别模型") && last.count("正在下载视觉组件")) << last.size();
  const auto model = last["正在下载图像识别模型"];
  const auto mmproj = last["正在下载视觉组件"];
  EXPECT_EQ(model.second, mmproj.second) << "one total for the pack";
  // In numbers: the model's last event stands at 300000 of 420000, and the second file's last
  // event at 420000 of 420000. If each file were counted by itself, the first would already have
  // reached its total.
  EXPECT_LT(model.first, model.second);
  EXPECT_EQ(mmproj.first, mmproj.second);

  // Two examples and one counter-example from the library's selection.
  const std::string marked = page(R"(
    await screen("library");
    $(".sidebar [data-view=all]").click();
    await until("the tiles", () => tiles().length === 7);
    const ids = tiles();
    const tile = (id) => $(`.tile[data-id="${id}"]`);
    const menuFor = async (id, entry) => {
      tile(id).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: 300, clientY: 200 }));
      const item = await until("the example entry", () => byText(".menu > .menu-item", "设为分类示例›"));
      item.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      const sub = await until("the label entry", () => $$(".submenu .menu-item").find((e) => e.textContent === entry));
      sub.click();
    };
    tile(ids[0]).dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    await until("one selected", () => tile(ids[0]).classList.contains("selected"));
    tile(ids[1]).dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, ctrlKey: true }));
    await until("two selected", () => $$(".tile.selected").length === 2);
    await menuFor(ids[1], "猫：正例");
    await until("the examples", () => $('[data-count="tag:猫"]')?.textContent === "2");
    (await until("the third tile", () => tile(ids[2]))).dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    await until("the third selected", () => $$(".tile.selected").length === 1 && tile(ids[2]).classList.contains("selected"));
    await menuFor(ids[2], "猫：反例");
    return [ids[0], ids[1], ids[2]];)");
  // A failed script gives text that is no JSON, so this check stops the test before the array is
  // indexed and prints what came back instead.
  auto ids = json::parse(marked);
  ASSERT_TRUE(ids.has_value() && ids->is_array() && ids->as_array().size() == 3) << marked;
  // The order is the script's: the first two tiles were marked as examples, the third as the
  // counter-example.
  const std::string positive0 = ids->as_array()[0].as_string(), positive1 = ids->as_array()[1].as_string(),
                    negative = ids->as_array()[2].as_string();

  // Run over the whole library against the fake model server.
  ASSERT_EQ(page(R"(
    const p = await settings("classification");
    await until("the labels", () => p.querySelector('tr[data-label="猫"]'));
    p.querySelector("[data-action=run-all]").click();
    await until("the run's end", () => p.querySelector("[data-run=complete]") || p.querySelector("[data-run=error]"));
    await frames();
    return [p.querySelector("[data-run]").dataset.run, p.querySelector("[data-run-message]").textContent];)"),
            R"(["complete","处理完成"])")
      << text_of(call("local_classification_status")["last_error"]);
  shoot("settings-classification-light");

  // The tag filter of the library: every image but the counter-example.
  const std::string shown = page(R"(
    await screen("library");
    const tag = await until("the tag", () => $('.sidebar [data-tag="猫"]'));
    await until("the tag's count", () => $('[data-count="tag:猫"]').textContent === "6", 60000).catch(() => {
      throw new Error("the tag's count is " + $('[data-count="tag:猫"]').textContent);
    });
    tag.click();
    await until("the filtered grid", () => tiles().length === 6);
    return tiles().sort();)");
  // The expected ids come from the back end's own list and not from the page, so the two sides are
  // compared independently. Sets are used because the order of the tiles does not matter here.
  std::set<std::string> want;
  const json::Value assets = call("list_assets", R"({"limit":500})");
  ASSERT_TRUE(assets.is_array());
  for (const auto& a : assets.as_array())
    if (text_of(a["id"]) != negative) want.insert(text_of(a["id"]));
  auto got = json::parse(shown);
  ASSERT_TRUE(got.has_value() && got->is_array()) << shown;
  std::set<std::string> seen;
  for (const auto& v : got->as_array()) seen.insert(v.as_string());
  EXPECT_EQ(seen, want);
  // The images taught as examples carry the tag too, although their label came from the user and
  // not from the run.
  EXPECT_TRUE(seen.count(positive0) && seen.count(positive1));
  // The examples stayed the user's own; the rest came from the run.
  const json::Value labels = call("local_classification_labels");
  ASSERT_TRUE(labels.is_array());
  // One label only: the model's descriptions offered no tags, so the run has nothing to add beside
  // the taught one. It also makes index 0 below the right entry.
  ASSERT_EQ(labels.as_array().size(), 1u);
  // Of seven images two are examples and one is the counter-example; the run tags the other four,
  // and 2 + 4 gives 6.
  EXPECT_EQ(labels.as_array()[0]["count"], json::Value(6));
  EXPECT_EQ(labels.as_array()[0]["has_examples"], json::Value(true));
}

// Every page as it looks, in the light theme and, after the theme is
// switched on the general page, in the dark one.
TEST_F(SettingsScreenTest, EveryPageInLightAndDark) {
  // These names are the pages' data-page values, and they also go into the screenshots' file
  // names.
  const char* pages[] = {"general", "location", "classification", "updates"};
  // Light comes first and dark last, so the program is left in the dark theme after the loop; the
  // stored value is checked in that state.
  for (const char* theme : {"light", "dark"}) {
    // Setting a select's value from a script fires no event, so the change is dispatched by hand.
    // A theme already chosen is not saved again, and waiting for its save mark would then hang.
    // The expected colours use the js delimiter because they contain a closing bracket followed by
    // a quote, which would end a plain raw string.
    ASSERT_EQ(page(fmt::format(R"(
      const p = await settings("general");
      const sel = p.querySelector("[data-key=theme] select");
      if (sel.value !== "{0}") {{
        sel.value = "{0}";
        sel.dispatchEvent(new Event("change", {{ bubbles: true }}));
        await until("the theme saved", () => p.querySelector("[data-key=theme] .save-mark.saved"));
      }}
      await until("the theme applied", () => document.documentElement.dataset.theme === "{0}");
      return getComputedStyle(document.body).backgroundColor;)",
                               theme)),
              std::string(theme) == "dark" ? R"js("rgb(24, 24, 27)")js" : R"js("rgb(246, 246, 247)")js");
    for (const char* name : pages) {
      // Two waits in one: a hint that still says it is reading is not photographed, and the
      // updates page also has to reach one of three outcomes, since its check goes on after the
      // page has opened.
      ASSERT_EQ(page(fmt::format(R"(
        const p = await settings("{}");
        await until("the page's content", () => !p.querySelector(".pref-hint")?.textContent.includes("正在读取") && (p.dataset.settingsPage !== "updates" || p.querySelector("[data-update=unconfigured], [data-update=current], [data-update=failed]")));
        await frames();
        return true;)",
                                 name)),
                "true")
          << name;
      shoot(fmt::format("settings-{}-{}", name, theme));
    }
    ASSERT_EQ(page(R"(
      const p = await settings("general");
      p.querySelector("[data-action=open-first-start]").click();
      await until("the guide", () => $("[data-first-start=welcome]"));
      await frames();
      return true;)"),
              "true");
    shoot(fmt::format("first-start-{}", theme));
    // The guide has to be closed before the next round, which begins by working the settings page
    // again.
    page(R"($("[data-action=skip]").click(); await until("the guide to close", () => !$("[data-first-start]")); return true;)");
  }
  // A build without an update address says so.
  EXPECT_EQ(page(R"(
    const p = await settings("updates");
    const st = await until("the check's outcome", () => !["idle", "checking"].includes(p.querySelector("[data-update]").dataset.update) && p.querySelector("[data-update]"));
    return st.dataset.update;)"),
            R"("unconfigured")");
  EXPECT_EQ(call("get_settings")["theme"], json::Value("dark"));
  // Puts the light theme back, since the next test photographs its pages under names that end in
  // light.
  page(R"(
    const p = await settings("general");
    const sel = p.querySelector("[data-key=theme] select");
    sel.value = "light";
    sel.dispatchEvent(new Event("change", { bubbles: true }));
    await until("the theme saved", () => document.documentElement.dataset.theme === "light");
    return true;)");
}

// A folder inside the library is refused beside the form and changes
// nothing; another folder takes the library, the program restarts on it and
// the grid shows the same assets with their pictures.
TEST_F(SettingsScreenTest, RelocatingTheLibraryKeepsTheGrid) {
  const std::string old_root = text_of(call("library_root"));
  // Every asset the library holds, not the grid of a listing still arriving.
  const std::size_t held = call("list_assets", R"({"limit":500})").as_array().size();
  // A picture that failed to load is also "complete", so its natural width has to be above zero as
  // well. Waiting for the exact number of assets keeps a half-filled grid from becoming the
  // reference.
  const std::string before = page(fmt::format(R"(
    await screen("library");
    $(".sidebar [data-view=all]").click();
    await until("the tiles' pictures", () => tiles().length === {} && $$(".tile img").every((i) => i.complete && i.naturalWidth > 0));
    return tiles();)", held));
  // Without this check an error here and the same error after the move would compare as equal, and
  // the test would pass without having seen a grid.
  ASSERT_EQ(before.rfind("err:", 0), std::string::npos) << before;

  const fs::path inside = fs::path(old_root) / "images" / "nested";
  // The path goes through the JSON writer, which turns it into a quoted and escaped script
  // literal.
  ASSERT_EQ(page(fmt::format(R"(
    const p = await settings("location");
    setValue(p.querySelector("#reloc-target"), {});
    p.querySelector("[data-action=relocate]").click();
    (await until("the confirmation", () => $("[data-action=confirm-relocate]"))).click();
    const failed = await until("the refusal", () => p.querySelector("[data-relocation=failed] [role=alert]"));
    await frames();
    return failed.textContent;)",
                             json::to_string(json::Value(inside.string())))),
            R"("迁移未完成：新位置不能是当前素材库的子目录或父目录")");
  shoot("settings-location-refused-light");
  // The refusal has to hold in the back end as well, not only in the message beside the form.
  EXPECT_EQ(text_of(call("library_root")), old_root);

  const fs::path target = s().home() / "别处" / "素材库";
  // The script's answer is not checked, because the program restarts once the move is done and may
  // take the answer with it. The wait for the restart decides instead.
  page(fmt::format(R"(
    const p = await settings("location");
    setValue(p.querySelector("#reloc-target"), {});
    p.querySelector("[data-action=relocate]").click();
    (await until("the confirmation", () => $("[data-action=confirm-relocate]"))).click();
    return true;)",
                   json::to_string(json::Value(target.string()))));
  ASSERT_TRUE(follow_restart());
  EXPECT_EQ(text_of(call("library_root")), target.string());
  const std::string after = page(R"(
    await screen("library");
    $(".sidebar [data-view=all]").click();
    await until("the tiles' pictures", () => tiles().length > 0 && $$(".tile img").every((i) => i.complete && i.naturalWidth > 0));
    await frames();
    return tiles();)");
  // Both are the JSON text of the tiles' ids, so this asks for the same assets in the same order.
  EXPECT_EQ(after, before);
  shoot("library-after-relocation");
  EXPECT_TRUE(fs::exists(target / "library.db"));
  const json::Value assets = call("list_assets", R"({"limit":500})");
  ASSERT_TRUE(assets.is_array());
  // The search is tied to position 0, so the result is 0 only when the stored path begins with the
  // new folder. A path still pointing into the old library fails and is printed.
  for (const auto& a : assets.as_array()) {
    const std::string stored = text_of(a["store_path"]);
    EXPECT_EQ(stored.rfind(target.string(), 0), 0u) << stored;
  }
}

}  // namespace
}  // namespace lumenarch::testing
