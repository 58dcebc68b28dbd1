// The onboarding commands through the bridge: the sample pack released into
// the Documents folder of a temporary home, and the sample project made from
// the two built-in pictures, once per id, undone when its import fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/preset/sample_captions.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// The tests call the onboarding commands by name on a running program and judge them by the
// answer, the database rows, the files on disk and the events drained from the app. The free
// helpers boil folder trees and event lists down to plain containers, so one comparison covers a
// whole state. Steps inside a test build on each other: rows made early are counted again later,
// and events pile up until take_events drains them, so moving a step changes what later checks
// mean.
const fs::path kResources = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/resources";
constexpr std::string_view kMissing = "示例素材缺失，请重新安装或使用自己的图片开始";

// The data folder lies three levels below the home, so three steps up lead back to it: /h/a/b/c
// gives /h. The expected Documents paths all hang on that depth.
fs::path home_of(const LibraryApp& app) { return app.app_data().parent_path().parent_path().parent_path(); }

// Keyed by full path and covering folders as well as files, so comparing two snapshots shows
// added, removed and rewritten entries alike. The root must exist, or the iterator throws.
std::map<std::string, fs::file_time_type> times_under(const fs::path& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = e.last_write_time();
  return out;
}

// Looks at one level only. A set is used because directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The id goes through the JSON writer for its quotes and escapes; the doubled braces are fmt's way
// to print single ones. sample-1 becomes {"projectId":"sample-1"}.
std::string args_for(const std::string& id) { return fmt::format("{{\"projectId\":{}}}", json::to_string(json::Value(id))); }

// Keeps the order of the events, so a comparison with a list also checks which one was sent first.
std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.name + " " + e.payload);
  return out;
}

TEST(ReleasePresetPackE2E, ReleasesIntoTheDocumentsFolderOnceFromTheBuildsResources) {
  TempDir config;
  // The program's own resources: the build's copy beside the executable.
  LibraryApp app({"XDG_CONFIG_HOME=" + config.path().string(), "LUMENARCH_RESOURCE_DIR="});
  ASSERT_TRUE(app.started());
  const fs::path parent = home_of(app) / "Documents" / "Lumenarch";

  Answer first = app.call("release_preset_pack");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.as_string(), parent.string());
  // Equality of the whole set also rules out stray entries next to the pack folder.
  EXPECT_EQ(names_in(parent), std::set<std::string>{"初始引导"});
  EXPECT_EQ(names_in(parent / "初始引导"), names_in(kResources / "onboarding-v0917"));
  // The comparison above would still hold if the same file were gone from both sides; the fixed
  // count would not.
  EXPECT_EQ(names_in(parent / "初始引导").size(), 43u);

  const auto before = times_under(parent);
  Answer second = app.call("release_preset_pack");
  ASSERT_TRUE(second.ok) << second.error;
  // The second call must give the same answer with nothing on disk touched, which the unchanged
  // write times show.
  EXPECT_EQ(second.json, first.json);
  EXPECT_EQ(times_under(parent), before);

  // The Documents folder the desktop names, read on each call.
  write_file(config.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  Answer named = app.call("release_preset_pack");
  ASSERT_TRUE(named.ok) << named.error;
  // $HOME in the file stands for the temporary home, and the pack is released a second time under
  // the newly named folder.
  EXPECT_EQ(named.value.as_string(), (home_of(app) / "文档" / "Lumenarch").string());
  EXPECT_EQ(names_in(home_of(app) / "文档" / "Lumenarch" / "初始引导").size(), 43u);
  EXPECT_TRUE(app.take_events().empty());
}

TEST(ReleasePresetPackE2E, ADamagedResourceCopyAnswersItsVerificationAndWritesNothing) {
  TempDir res;
  fs::copy(kResources, res.path(), fs::copy_options::recursive);
  // The file keeps its name and only its content changes, so a check of names alone would not
  // notice it.
  write_file(res.path() / "onboarding-v0917" / "thumb-005.jpg", "x");
  LibraryApp app({"LUMENARCH_RESOURCE_DIR=" + res.path().string()});
  ASSERT_TRUE(app.started());
  Answer a = app.call("release_preset_pack");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "初始引导文件损坏或被修改：thumb-005.jpg");
  // Not even the parent folder may be left behind.
  EXPECT_FALSE(fs::exists(home_of(app) / "Documents" / "Lumenarch"));
}

// Gives each test its own copy of the resources, which it may delete from without touching the
// source tree. The app is made in SetUp because the copy has to be complete before the program
// starts with its path.
class SampleProjectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kResources, res.path(), fs::copy_options::recursive);
    app = std::make_unique<LibraryApp>(std::vector<std::string>{"LUMENARCH_RESOURCE_DIR=" + res.path().string()});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use app without
    // checking it.
    ASSERT_TRUE(app->started());
  }
  // Declared before app and so destroyed after it: the folder outlasts the program that reads it.
  TempDir res;
  std::unique_ptr<LibraryApp> app;
};

TEST_F(SampleProjectE2E, MakesTheProjectOnceWithTwoNamedCaptionedAssets) {
  // The prefix has 11 characters, so 69 more make 80, the longest id accepted. One more letter
  // gives 81 and is refused below.
  const std::string id80 = "onboarding-" + std::string(69, 'a');
  ASSERT_EQ(id80.size(), 80u);
  const Refusal refused[] = {
      {args_for(id80 + "b"), "无效的示例项目标识"},
      {args_for("sample-1"), "无效的示例项目标识"},
      {args_for("Onboarding-1"), "无效的示例项目标识"},
      {"{}", "invalid args `projectId` for command `create_onboarding_project`: command create_onboarding_project "
             "missing required key projectId"},
  };
  expect_refusals(*app, "create_onboarding_project", refused);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM projects"), 0);

  // The two ends of the allowed length: 80 characters, and the bare prefix with nothing after it.
  for (const std::string& id : {id80, std::string("onboarding-")}) {
    SCOPED_TRACE(id);
    app->take_events();
    Answer a = app->call("create_onboarding_project", args_for(id));
    ASSERT_TRUE(a.ok) << a.error;
    const json::Value& p = a.value["project"];
    EXPECT_EQ(p["id"].as_string(), id);
    EXPECT_EQ(p["name"].as_string(), "我的第一次创作");
    EXPECT_EQ(p["workspace_path"].as_string(), "onboarding:v2:" + id);
    EXPECT_EQ(p["kind"].as_string(), "blank");
    EXPECT_EQ(p["asset_count"].as_unsigned(), 2u);
    // Checked on the raw text, so the order of the keys counts too.
    EXPECT_TRUE(a.json.ends_with(",\"imported_count\":2,\"member_count\":2}")) << a.json;
    EXPECT_EQ(names_of(app->take_events()),
              (std::vector<std::string>{"projects://changed null", "library://assets-changed null"}));
    EXPECT_EQ(app->scalar(fmt::format("SELECT workspace_key FROM projects WHERE id = '{}'", id)), "onboarding:v2:" + id);
    EXPECT_EQ(app->count(fmt::format("SELECT COUNT(*) FROM project_canvases WHERE project_id = '{}'", id)), 1);

    // Shared by the queries below. Sorting by rowid lists the assets in the order they were added,
    // so the first entry belongs to the first picture.
    const std::string members = fmt::format(
        "FROM assets a JOIN project_assets m ON m.asset_id = a.id WHERE m.project_id = '{}' ORDER BY a.rowid", id);
    EXPECT_EQ(column_values(*app, "SELECT a.name " + members),
              (std::vector<std::string>{"示例 · 护发产品", "示例 · 蓝色配色参考"}));
    EXPECT_EQ(column_values(*app, "SELECT COALESCE(a.origin_path, 'NULL') " + members),
              (std::vector<std::string>{"NULL", "NULL"}));
    EXPECT_EQ(column_values(*app, "SELECT a.source " + members), (std::vector<std::string>{"imported", "imported"}));
    const std::vector<std::string> payloads = column_values(
        *app, "SELECT n.payload FROM analyses n JOIN assets a ON a.id = n.asset_id JOIN project_assets m ON m.asset_id "
              "= a.id WHERE n.kind = 'caption' AND n.provider = 'bundled-example' AND m.project_id = '" + id +
                  "' ORDER BY a.rowid");
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_TRUE(payloads[0] == commands::preset::preset_01_caption());
    EXPECT_TRUE(payloads[1] == commands::preset::preset_02_caption());
    // Counts without the kind and provider filters, so an analysis of another sort on these assets
    // would raise it above 2.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM analyses n JOIN project_assets m ON m.asset_id = n.asset_id WHERE "
                         "m.project_id = '" + id + "'"),
              2);
  }
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM assets"), 4);  // a second project imports its own

  // Again with the same id: the project as it is, nothing imported.
  app->sql(fmt::format("DELETE FROM project_assets WHERE project_id = '{}' AND asset_id = (SELECT MIN(asset_id) FROM "
                       "project_assets WHERE project_id = '{}')", id80, id80));
  app->take_events();
  Answer again = app->call("create_onboarding_project", args_for(id80));
  ASSERT_TRUE(again.ok) << again.error;
  // One of the two memberships was deleted, and the answer reports the one that is left instead of
  // restoring the other.
  EXPECT_EQ(again.value["project"]["asset_count"].as_unsigned(), 1u);
  EXPECT_TRUE(again.json.ends_with(",\"imported_count\":0,\"member_count\":1}")) << again.json;
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM analyses"), 4);
  // Both events are sent even when nothing was imported.
  EXPECT_EQ(names_of(app->take_events()),
            (std::vector<std::string>{"projects://changed null", "library://assets-changed null"}));

  // An ordinary project's id is refused and left as it was.
  app->add_project("onboarding-mine", "我的项目");
  app->sql("UPDATE projects SET updated_at = COALESCE(updated_at, 1), last_opened_at = COALESCE(last_opened_at, 1), "
           "title_source = COALESCE(title_source, 'manual'), kind = COALESCE(kind, 'user') WHERE id = 'onboarding-mine'");
  // In SQLite a NULL operand makes the whole || result NULL, so the comparison needs the kind
  // filled in above.
  const std::string row = "SELECT name || '|' || workspace_path || '|' || kind FROM projects WHERE id = 'onboarding-mine'";
  const std::string before = app->scalar(row);
  Answer ordinary = app->call("create_onboarding_project", args_for("onboarding-mine"));
  // The id has the right prefix and passes the format check; what refuses it is the project stored
  // under it.
  EXPECT_EQ(ordinary.error, "此项目不是引导示例项目");
  EXPECT_EQ(app->scalar(row), before);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'onboarding-mine'"), 0);

  // A missing sample is refused before the lookup, for an existing sample
  // project too; no samples folder at all is its own answer.
  fs::remove(res.path() / "samples" / "preset-02.webp");
  for (const std::string& id : {id80, std::string("onboarding-new")}) {
    Answer a = app->call("create_onboarding_project", args_for(id));
    EXPECT_EQ(a.error, kMissing) << id;
  }
  fs::remove_all(res.path() / "samples");
  EXPECT_EQ(app->call("create_onboarding_project", args_for("onboarding-new")).error, "示例素材未找到");
  // remove_all has freed the name, so a plain file can take it. It gets the same answer as a
  // folder that is not there.
  write_file(res.path() / "samples", "not a folder");
  EXPECT_EQ(app->call("create_onboarding_project", args_for("onboarding-new")).error, "示例素材未找到");
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM projects WHERE id = 'onboarding-new'"), 0);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM assets"), 4);
  // Last drained after the repeated call for id80, so this covers the five refused calls since
  // then.
  EXPECT_TRUE(app->take_events().empty());
}

TEST_F(SampleProjectE2E, AFailedSampleImportDeletesTheNewProjectAndKeepsItsAssets) {
  // The second caption cannot be stored: the first sample is complete by then.
  app->sql("CREATE TRIGGER refuse_second_caption BEFORE INSERT ON analyses WHEN (SELECT COUNT(*) FROM analyses) >= 1 "
           "BEGIN SELECT RAISE(ABORT, 'caption refused'); END;");
  // The trigger counts rows before each insert: the first caption sees 0 and passes, the second
  // sees 1 and is aborted.
  app->take_events();
  Answer a = app->call("create_onboarding_project", args_for("onboarding-x"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "db: caption refused");
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM project_canvases"), 0);
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM project_assets"), 0);
  // The second picture is already an asset when its caption is refused, so both names stay while
  // only one analysis exists.
  EXPECT_EQ(column_values(*app, "SELECT name FROM assets ORDER BY rowid"),
            (std::vector<std::string>{"示例 · 护发产品", "示例 · 蓝色配色参考"}));
  EXPECT_EQ(app->count("SELECT COUNT(*) FROM analyses"), 1);
  EXPECT_TRUE(app->take_events().empty());

  // With the fault gone the same id makes the project afresh.
  app->sql("DROP TRIGGER refuse_second_caption;");
  Answer b = app->call("create_onboarding_project", args_for("onboarding-x"));
  ASSERT_TRUE(b.ok) << b.error;
  // Two imports are counted again although assets from the failed call are still in the library.
  EXPECT_TRUE(b.json.ends_with(",\"imported_count\":2,\"member_count\":2}")) << b.json;
}

}  // namespace
}  // namespace lumenarch::e2e
