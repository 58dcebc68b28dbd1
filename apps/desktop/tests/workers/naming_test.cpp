// Automatic naming on a real library with the fake Codex tool: new assets
// named and captioned after imports and project folder imports, what the
// task leaves alone, its permit pool and counter, and generated images
// named from their prompts.
#include "workers/naming.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "cloud/run_task.hpp"
#include "codex/fake_codex.hpp"
#include "commands/generation/call_support.hpp"
#include "core/library/assets.hpp"
#include "core/library/paths.hpp"
#include "core/naming/naming.hpp"
#include "core/settings/settings.hpp"
#include "json/parse.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::workers::naming {
namespace {

namespace fx = lumenarch::testing::images;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codex::testing::FakeCodex;
using codex::testing::texts;
using commands::testing::call;
using lumenarch::testing::eventually;
using lumenarch::testing::sql_text;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;
using lumenarch::testing::write_file;
using Strings = std::vector<std::string>;

// The form of a full reply: the name on the first line, the caption on the second, then a category
// tag in double brackets. The tests expect the tag line in neither the name nor the caption.
constexpr std::string_view kReply = "晨雾小镇\n清晨的小镇笼罩在薄雾中\n[[CAT: 风景, 人像]]";

// Turns a task without a result into one that yields an int, the form in which every task here is
// handed to the run and start helpers. The 0 has no meaning.
boost::asio::awaitable<int> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}

class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.state().manage(lib_.handle());
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    settings(true);
    write_file(codex_.state.path() / "reply.txt", std::string(kReply));
  }
  // The first call creates the settings object and registers it with the app. Later calls save
  // into that same object, so the app sees the switch change without being registered again.
  void settings(bool on) {
    core::settings::AppSettings s;
    s.auto_analyze_on_ingest = on;
    if (!settings_) {
      settings_ = std::make_shared<core::settings::SettingsState>(dir_.path() / "settings.json", s, nullptr);
      app_.state().manage(settings_);
    }
    ASSERT_TRUE(settings_->save(s));
  }
  // A picture of its own content in the source folder.
  std::string picture(const std::string& file, std::uint8_t shade, const fs::path& folder = {}) {
    const fs::path p = (folder.empty() ? lib_.src("") : folder) / file;
    write_file(p, fx::png(fx::flat(12, 12, shade, 80, 90)));
    return p.string();
  }
  std::string name_of(const std::string& id) { return lib_.scalar("SELECT name FROM assets WHERE id = " + sql_text(id)); }
  // A failed read and a missing asset both fail the test, but an empty record is returned instead
  // of dereferencing nothing, so the test goes on to its other checks.
  records::AssetRecord asset(const std::string& id) {
    auto a = core::library::get_asset(lib_.db(), id);
    EXPECT_TRUE(a && *a) << id;
    return (a && *a) ? **a : records::AssetRecord{};
  }
  // Runs the naming task directly and to its end, without an import. The record is read afresh at
  // each call, so it reflects what earlier steps of the test changed.
  void run_task(const std::string& id) {
    cloud::testing::run(app_.runtime(), finished(auto_name_asset(app_, lib_.handle(), asset(id))));
  }
  // The values of the "codex://auto-active" events so far.
  std::vector<int> active_events() {
    std::vector<int> out;
    for (const std::string& e : app_.events_snapshot())
      if (e.starts_with("codex://auto-active ")) out.push_back(std::stoi(e.substr(20)));
    return out;
  }
  // Each naming task that reaches the tool sends one event when it starts and one when it ends.
  // Wait for twice the number of tasks: 2 for one picture, 10 for five.
  bool wait_active_events(std::size_t n) {
    return eventually([&] { return active_events().size() >= n; }, 20s);
  }

  TempDir dir_;
  std::shared_ptr<core::settings::SettingsState> settings_;
  FakeCodex codex_;
  TestLibrary lib_;
  // Declared last and so destroyed first, while the library, the fake tool and the settings that
  // its tasks use still exist.
  TestApp app_;
};

TEST_F(Naming, AnImportedPictureIsNamedAndCaptionedFromOneReply) {
  // The scenario is shell code run by the fake tool; "each" applies it to every call. The reply is
  // read from a file in the tool's state folder, which spares the script from quoting its several
  // lines.
  codex_.scenario("each", "agent \"$(cat \"$FAKE_CODEX_STATE/reply.txt\")\"");
  const std::string file = picture("x.png", 10);
  const std::string answer = call(app_, "import_files", fmt::format(R"({{"sources":["{}"]}})", file), 30s);
  ASSERT_TRUE(answer.starts_with("\"ok\":[")) << answer;
  ASSERT_TRUE(wait_active_events(2));
  const std::string id = lib_.scalar("SELECT id FROM assets");
  EXPECT_EQ(name_of(id), "晨雾小镇");
  // Four values are joined into one string for a single comparison. quote() turns a missing
  // session id into the text NULL; without it, joining with a null would make the whole result
  // null.
  EXPECT_EQ(lib_.scalar("SELECT provider || '|' || json_extract(payload, '$.text') || '|' || "
                        "json_extract(payload, '$.instruction') || '|' || quote(json_extract(payload, '$.session_id')) "
                        "FROM analyses WHERE kind = 'caption'"),
            "codex|清晨的小镇笼罩在薄雾中|" + std::string(core::settings::default_auto_analyze_prompt()) + "|NULL");
  ASSERT_EQ(codex_.calls().size(), 1u);
  EXPECT_EQ(codex_.calls()[0]["stdin"].as_string(), core::settings::default_auto_analyze_prompt());
  // The tool is given the library's stored copy, not the source file, and the instruction is
  // absent from the arguments because it goes in through stdin.
  EXPECT_EQ(texts(codex_.calls()[0]["argv"]),
            (Strings{"exec", "--skip-git-repo-check", "--json", "--image", lib_.scalar("SELECT store_path FROM assets")}));
  EXPECT_EQ(active_events(), (std::vector<int>{1, 0}));
  // The import's own announcement, then the naming's, before the count falls.
  const Strings events = app_.events_snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "library://assets-changed null"), 2);
  EXPECT_EQ(events.back(), "codex://auto-active 0");
  EXPECT_EQ(events[events.size() - 2], "library://assets-changed null");
}

TEST_F(Naming, AWorkflowTemplatesPictureIsNotNamed) {
  codex_.scenario("each", "agent \"$(cat \"$FAKE_CODEX_STATE/reply.txt\")\"");
  auto bytes = [](std::uint8_t shade) {
    return "data:image/png;base64," + base::base64::encode(fx::png(fx::flat(9, 9, shade, 1, 1)));
  };
  // The template's picture is imported first and the pasted one second, with different shades. The
  // wait for two events below is met by the pasted picture alone.
  const std::string kept = call(app_, "import_image_bytes",
                                R"({"dataUrl":")" + bytes(1) + R"(","fileName":"t.png","source":"workflow-template"})", 30s);
  ASSERT_TRUE(kept.starts_with("\"ok\":{")) << kept;
  const std::string named = call(app_, "import_image_bytes",
                                 R"({"dataUrl":")" + bytes(2) + R"(","fileName":"p.png","source":"paste"})", 30s);
  ASSERT_TRUE(named.starts_with("\"ok\":{")) << named;
  ASSERT_TRUE(wait_active_events(2));
  ASSERT_EQ(codex_.calls().size(), 1u);
  // The template's picture keeps "t" from its file name, while the pasted "p.png" has taken the
  // name from the reply. Sorting in the inner query gives the joined text a fixed order.
  EXPECT_EQ(lib_.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM assets ORDER BY name)"), "t,晨雾小镇");
}

TEST_F(Naming, WhatTheTaskLeavesAlone) {
  const std::string file = picture("h.png", 20);
  // Three assets, each with one thing that matters to the task: a name marked as manual, a caption
  // already stored (added below), and no stored path. {0} puts the same file path into the first
  // two rows.
  lib_.exec(fmt::format("INSERT INTO assets (id, name, name_manual, created_at, store_path) VALUES "
                        "('hand', '我起的', 1, 1, {0}), ('done', 'd', 0, 1, {0}), ('nofile', 'n', 0, 1, NULL)",
                        sql_text(file)));
  lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('c0', 'done', 'caption', '{}', 1)");
  codex_.scenario("each", "agent \"$(cat \"$FAKE_CODEX_STATE/reply.txt\")\"");

  // A name given by hand stays; the caption is still stored and announced.
  run_task("hand");
  EXPECT_EQ(name_of("hand"), "我起的");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id = 'hand' AND kind = 'caption'"), 1);
  // The caption alone is reason enough to announce a change, even though the name was kept.
  EXPECT_EQ(app_.events_snapshot(),
            (Strings{"codex://auto-active 1", "library://assets-changed null", "codex://auto-active 0"}));

  // Captioned already, or no stored file: no tool, nothing sent.
  run_task("done");
  run_task("nofile");
  // The setting off: nothing at all.
  settings(false);
  run_task("hand");
  // The one call and the three events all come from the first run above; the three later runs
  // added nothing.
  EXPECT_EQ(codex_.calls().size(), 1u);
  EXPECT_EQ(app_.events_snapshot().size(), 3u);
}

TEST_F(Naming, AFailedToolOrAnEmptyFirstLineRenamesNothing) {
  lib_.exec(fmt::format("INSERT INTO assets (id, name, created_at, store_path) VALUES ('v', 'clip', 1, {})",
                        sql_text(lib_.src("clip.mp4").string())));
  // Scenarios with a number answer the call of that number: the first fails, the second gives a
  // name made only of quotation marks, and the third gives a name with no caption line.
  codex_.scenario("1", "echo boom >&2; exit 3");
  codex_.scenario("2", "agent \"$(printf '「」\\n只有描述')\"");
  codex_.scenario("3", "agent 单行名字");
  // A video goes to the tool like a picture; the failure is only logged.
  run_task("v");
  EXPECT_EQ(name_of("v"), "clip");
  EXPECT_EQ(texts(codex_.calls()[0]["argv"]).back(), lib_.src("clip.mp4").string());
  // After a failure the count still goes back to 0, and no change of assets is announced.
  EXPECT_EQ(app_.events_snapshot(), (Strings{"codex://auto-active 1", "codex://auto-active 0"}));
  EXPECT_EQ(auto_active_count(), 0u);

  run_task("v");
  EXPECT_EQ(name_of("v"), "clip");
  // The quotation marks are stripped from the first line, leaving no name, so the old one stays.
  // The second line is still stored as the caption.
  EXPECT_EQ(lib_.scalar("SELECT json_extract(payload, '$.text') FROM analyses WHERE kind = 'caption'"), "只有描述");
  // An asset that has a caption is skipped, so the one from the second run must go or the third
  // call would never be made.
  lib_.exec("DELETE FROM analyses");
  run_task("v");
  EXPECT_EQ(name_of("v"), "单行名字");
  // A reply of a single line counts as the name only; no caption is stored for it.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 0);
}

TEST_F(Naming, FiveImportsShareThreePermits) {
  // Each call notes its start and end around a short pause.
  codex_.scenario("each", "echo start >> \"$FAKE_CODEX_STATE/trace\"; sleep 0.3; "
                          "echo end >> \"$FAKE_CODEX_STATE/trace\"; agent \"$(printf '名%s\\n描述' \"$n\")\"");
  // Builds the inside of a JSON array, with a comma before every path but the first. The shades
  // 30, 50, 70, 90 and 110 give each picture its own content.
  std::string sources;
  for (int i = 0; i < 5; ++i) sources += (i ? ",\"" : "\"") + picture(fmt::format("p{}.png", i), 30 + 20 * i) + "\"";
  ASSERT_TRUE(call(app_, "import_files", R"({"sources":[)" + sources + "]}", 30s).starts_with("\"ok\":["));
  ASSERT_TRUE(wait_active_events(10));
  const std::vector<int> counts = active_events();
  // The count covers tasks that hold a permit, not those waiting for one, so with five imports it
  // peaks at 3.
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 3);
  EXPECT_EQ(counts.back(), 0);
  EXPECT_EQ(auto_active_count(), 0u);
  // Replays the trace, adding one at each start and taking one off at each end. For example start,
  // start, end, start gives 1, 2, 1, 2, so the most at once is 2.
  int running = 0, most = 0;
  const std::string trace = lumenarch::testing::read_file(codex_.state.path() / "trace");
  // Steps from line to line. After the last newline the position equals the size and the loop
  // ends, which relies on every line ending in a newline, as echo writes it.
  for (std::size_t at = 0; at < trace.size(); at = trace.find('\n', at) + 1) {
    running += trace.compare(at, 5, "start") == 0 ? 1 : -1;
    most = std::max(most, running);
  }
  // An upper bound only: how far the short scripts really overlap depends on timing, while the
  // limit of three must hold in any case.
  EXPECT_LE(most, 3);
  EXPECT_EQ(codex_.calls().size(), 5u);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE name LIKE '名%'"), 5);
}

TEST_F(Naming, ProjectFolderImportsNameTheirNewAssets) {
  // $n is the number of the call, so the names tell which call named which picture: the first
  // import gets 1, the refresh gets 2.
  codex_.scenario("each", "agent \"$(printf '项目图%s\\n描述' \"$n\")\"");
  TempDir workspace;
  picture("one.png", 50, workspace.path());
  const std::string created = call(app_, "create_project", fmt::format(R"({{"workspacePath":"{}"}})",
                                                                         workspace.path().string()), 30s);
  ASSERT_TRUE(created.starts_with("\"ok\":{")) << created;
  // The command may return before the naming is finished, so the new name is polled for rather
  // than read once.
  ASSERT_TRUE(eventually([&] { return lib_.count("SELECT COUNT(*) FROM assets WHERE name = '项目图1'") == 1; }, 20s));

  picture("two.png", 60, workspace.path());
  const std::string project = lib_.scalar("SELECT id FROM projects");
  // Only two.png is counted as added. The picture from the project's creation is still in the
  // folder but is neither imported nor named again.
  EXPECT_EQ(call(app_, "refresh_project", fmt::format(R"({{"projectId":"{}"}})", project), 30s),
            R"("ok":{"added_count":1})");
  ASSERT_TRUE(eventually([&] { return lib_.count("SELECT COUNT(*) FROM assets WHERE name = '项目图2'") == 1; }, 20s));
  EXPECT_EQ(codex_.calls().size(), 2u);
}

TEST_F(Naming, ACodexJobsImageIsNamedFromItsPrompt) {
  // With automatic analysis off, naming a generated image from its prompt still has to work: it
  // does not depend on this setting.
  settings(false);
  lib_.add_project_with_thread("P", "T");
  write_file(codex_.state.path() / "pic.png", fx::png(fx::pattern(8, 8, media::PixelLayout::Rgb)));
  // The first call plays the generation itself: it reports a thread, answers, and leaves a picture
  // in the generated_images folder under CODEX_HOME, where the job picks it up. The second call is
  // the naming.
  codex_.scenario("1", "thread th-1; agent 好了; mkdir -p \"$CODEX_HOME/generated_images\"; "
                       "cp \"$FAKE_CODEX_STATE/pic.png\" \"$CODEX_HOME/generated_images/out.png\"");
  codex_.scenario("2", "agent \"$(printf '《猫咪午睡》\\n这是一张……')\"");
  EXPECT_EQ(call(app_, "codex_create_image",
                 R"({"prompt":"一只在窗边午睡的猫","projectId":"P","threadId":"T","jobId":"J1","turnKey":"t1",)"
                 R"("referenceImages":[]})",
                 30s),
            R"("ok":"J1")");
  // The id is read right after the command returns, so the image and its generation data must be
  // stored by then. Only the naming is still waited for.
  const std::string id = lib_.scalar("SELECT asset_id FROM analyses WHERE kind = 'generation_meta'");
  ASSERT_TRUE(eventually([&] { return name_of(id) == "猫咪午睡"; }, 20s)) << name_of(id);
  ASSERT_EQ(codex_.calls().size(), 2u);
  // There is no --image argument: the name is made from text alone, from the fixed instruction, a
  // blank line and the prompt kept in the asset's generation data.
  EXPECT_EQ(texts(codex_.calls()[1]["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json"}));
  EXPECT_EQ(codex_.calls()[1]["stdin"].as_string(),
            std::string(core::naming::kTextNamingPrompt) + "\n\n" +
                lib_.scalar("SELECT json_extract(payload, '$.prompt') FROM analyses WHERE kind = 'generation_meta'"));
  // The reply had a second line, but this way of naming uses only the first and stores no caption.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption'"), 0);
}

TEST_F(Naming, TextNamingSkipsBlankTextsAndHandNames) {
  // One asset per reason to skip: "hand" has a usable prompt but a manual name, while "x" may be
  // renamed but its prompt is only spaces and a line break. "x" has no caption either, which
  // covers rename_from_caption.
  lib_.exec("INSERT INTO assets (id, name, name_manual, created_at) VALUES ('hand', '手写', 1, 1), ('x', 'x', 0, 1)");
  lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
            "('m1', 'hand', 'generation_meta', '{\"prompt\":\"猫\"}', 1), "
            "('m2', 'x', 'generation_meta', '{\"prompt\":\"  \\n \"}', 1)");
  codex_.scenario("each", "agent 不该调用");
  cloud::testing::run(app_.runtime(), finished(name_from_generation_prompt(app_, lib_.handle(), "hand")));
  cloud::testing::run(app_.runtime(), finished(name_from_generation_prompt(app_, lib_.handle(), "x")));
  cloud::testing::run(app_.runtime(), finished(rename_from_caption(app_, lib_.handle(), "x")));
  // The checks come before the tool is started, so a skipped asset costs no call and sends no
  // event.
  EXPECT_TRUE(codex_.calls().empty());
  EXPECT_TRUE(app_.events_snapshot().empty());
  EXPECT_EQ(name_of("hand"), "手写");
}

TEST_F(Naming, ANameGivenWhileTheToolRunsIsKept) {
  lib_.exec("INSERT INTO assets (id, name, created_at) VALUES ('x', 'x', 1)");
  lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
            "('m1', 'x', 'generation_meta', '{\"prompt\":\"猫\"}', 1)");
  // The fake tool waits until the file "go" appears, which holds the naming at the point where the
  // tool is running.
  codex_.scenario("each", "while [ ! -f \"$FAKE_CODEX_STATE/go\" ]; do sleep 0.02; done; agent 新名字");
  // Started in the background, unlike in the other tests, so that the test thread can change the
  // name meanwhile.
  auto naming = cloud::testing::start(app_.runtime(), finished(name_from_generation_prompt(app_, lib_.handle(), "x")));
  // The call must be on record before the update below. Otherwise the manual name could be found
  // before the tool starts, and the later check would not be reached.
  ASSERT_TRUE(eventually([&] { return codex_.calls().size() == 1; }));
  lib_.exec("UPDATE assets SET name = '手起的', name_manual = 1 WHERE id = 'x'");
  write_file(codex_.state.path() / "go", "");
  naming.get();
  // The manual flag is respected again when the reply is stored, not just at the start, so the
  // user's name wins and no change is announced.
  EXPECT_EQ(name_of("x"), "手起的");
  EXPECT_TRUE(app_.events_snapshot().empty());
}

}  // namespace
}  // namespace lumenarch::workers::naming
