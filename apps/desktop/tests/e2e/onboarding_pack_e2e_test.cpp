// The sample-pack half of the folder import, through the bridge: a pack
// folder installed into a project as the pack's own rows with fresh ids and
// files in the library, once per project, and nothing left after a refusal
// or a failed install.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "core/library/paths.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;
namespace pack = lumenarch::core::onboarding_pack;

constexpr const char* kChanged = "library://assets-changed";
// Sent when a pack is really installed. A repeated import of the same pack into the same project
// sends the library event alone.
constexpr const char* kImported = "project-canvas://imported";
constexpr const char* kNeedsProject = "请先新建创作，再导入包含画板的初始引导";

const fs::path kCommitted = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/resources/onboarding-v0917";

// The tables of one project's install, with the column that ties a row to
// its project.
const std::vector<std::pair<std::string, std::string>> kProjectTables = {
    {"project_canvases", "project_id"}, {"creative_threads", "project_id"}, {"canvas_nodes", "project_id"},
    {"canvas_edges", "project_id"},     {"canvas_views", "project_id"},     {"project_assets", "project_id"},
    {"onboarding_imports", "project_id"},
};

// The first tables are counted for the given project. Assets, colours and analyses are counted
// over the whole library, so their numbers also grow when another project gets the pack.
std::map<std::string, std::int64_t> counts(LibraryApp& app, const std::string& project) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [table, column] : kProjectTables)
    out[table] = app.count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, project));
  out["assets"] = app.count("SELECT COUNT(*) FROM assets");
  out["asset_colors"] = app.count("SELECT COUNT(*) FROM asset_colors");
  out["analyses"] = app.count("SELECT COUNT(*) FROM analyses");
  return out;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  // The library's folders may not exist before the first install, and the iterator would throw on
  // a missing one, so that case counts as empty.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(e.path().string());
  return out;
}

// A project's rows of one table as JSON objects (SQLite writes them), in
// the order `order_by` gives.
std::vector<json::Object> rows_of(LibraryApp& app, const std::string& table, const std::vector<std::string>& columns,
                                  const std::string& where) {
  // Builds the argument pairs of json_object: for id and name the text is 'id',id,'name',name. The
  // names go in unquoted as columns, so they must come from the test or the pack.
  std::string fields;
  for (const auto& c : columns) fields += fmt::format("{}'{}',{}", fields.empty() ? "" : ",", c, c);
  std::vector<json::Object> out;
  // Ordering by rowid gives the rows in the order they were inserted, which the comparison with
  // the pack's rows depends on.
  for (const std::string& text :
       column_values(app, fmt::format("SELECT json_object({}) FROM {} WHERE {} ORDER BY rowid", fields, table, where))) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    if (v) out.push_back(v->as_object());
  }
  return out;
}

// Checks the shape alone: 26 characters from the ULID alphabet, which leaves out I, L, O and U.
bool is_ulid(const std::string& s) {
  return s.size() == 26 && s.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

// Each test gets its own copy of the pack folder, a new program and the built-in pack as parsed
// rows. The import reads the folder, and the results are compared with pack_.
class OnboardingPackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without options the copy takes the files directly in the folder and does not go into
    // subfolders.
    fs::copy(kCommitted, folder_);
    app_ = std::make_unique<LibraryApp>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use app_ and
    // pack_ without checking them.
    ASSERT_TRUE(app_->started());
    auto p = pack::read_builtin();
    ASSERT_TRUE(p);
    pack_ = std::move(*p);
  }

  Answer import(const std::optional<std::string>& project, const fs::path& folder) {
    json::Object args{{"path", json::Value(folder.string())}};
    // Without a project the key is left out altogether and not sent as null.
    if (project) args.insert_or_assign("projectId", json::Value(*project));
    return app_->call("import_folder", args_of(std::move(args)));
  }
  Answer import(const std::optional<std::string>& project) { return import(project, folder_); }

  // Must come before folder_, which is built from it. It is also destroyed after app_, so the
  // program is gone before its pack folder.
  TempDir work_;
  fs::path folder_ = work_.path() / "初始引导";
  std::unique_ptr<LibraryApp> app_;
  pack::Pack pack_;
};

TEST_F(OnboardingPackE2E, InstallsThePackAsTheProjectsRowsWithFreshIds) {
  LibraryApp& app = *app_;
  app.add_project("P1", "Blank");
  auto r = import("P1");
  ASSERT_TRUE(r.ok) << r.error;
  // The answer is the number of assets in the pack.
  EXPECT_EQ(r.json, "21");
  // The order of the two events is part of the check: the library event comes first, then the one
  // that names the project.
  auto events = app.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, kChanged);
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[1].name, kImported);
  EXPECT_EQ(events[1].payload, R"({"projectId":"P1"})");

  // Kept for later, when a second import must leave the same numbers.
  const auto installed = counts(app, "P1");
  EXPECT_EQ(installed, (std::map<std::string, std::int64_t>{{"analyses", 2},       {"asset_colors", 62},
                                                             {"assets", 21},         {"canvas_edges", 81},
                                                             {"canvas_nodes", 103},  {"canvas_views", 1},
                                                             {"creative_threads", 14}, {"onboarding_imports", 1},
                                                             {"project_assets", 21}, {"project_canvases", 1}}));
  EXPECT_EQ(app.scalar("SELECT pack_version FROM onboarding_imports WHERE project_id='P1'"), "v0917");

  // No placeholder is left anywhere, not even inside a JSON text.
  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"project_canvases", "draft_json"},
                                                        {"creative_threads", "id"},
                                                        {"canvas_nodes", "id || ifnull(thread_id,'') || ifnull(asset_id,'') || payload_json"},
                                                        {"canvas_edges", "id || thread_id || from_node_id || to_node_id"},
                                                        {"canvas_views", "ifnull(focused_thread_id,'') || ifnull(active_node_id,'')"},
                                                        {"project_assets", "asset_id"},
                                                        {"assets", "id || origin_path || store_path || thumb_path"},
                                                        {"analyses", "id || asset_id || payload"},
                                                        {"asset_colors", "asset_id"}}) {
    // One NULL would turn the whole joined text into NULL, and LIKE would then not count the row.
    // That is why the columns that may be empty go through ifnull above.
    EXPECT_EQ(app.count(fmt::format("SELECT COUNT(*) FROM {} WHERE ({}) LIKE '%pack:%'", table, column)), 0) << table;
  }

  // The map from placeholders to the new ids, found through values that
  // identify each row: assets by name, threads by title, nodes by their
  // unique z order, analyses by asset, edges by their ends.
  pack::IdMap ids{{"pack:project", "P1"}};
  // Pairs the rows of one table by a key that is unique in it: first the stored ids by key, then
  // each pack row looks up its own. Each pair goes into ids, so later calls can translate keys
  // that refer to earlier tables.
  const auto pair_up = [&](const std::string& table, const std::string& key, const std::string& where) {
    std::map<std::string, std::string> by_key;
    for (const auto& row : rows_of(app, table, {"id", key}, where))
      by_key[json::to_string(*row.find(key))] = row.find("id")->as_string();
    // Rows with the same key would fall together in the map, so the equal size shows both that
    // none is missing and that the key is unique.
    ASSERT_EQ(by_key.size(), pack_.tables.at(table).size()) << table;
    for (const auto& row : pack_.tables.at(table)) {
      json::Value k = *row.find(key);
      pack::remap_ids(k, ids);  // a key that is itself a pack id is known by now
      // A key that is not found gives an empty string here, which the next check turns down.
      const std::string& fresh = by_key[json::to_string(k)];
      EXPECT_TRUE(is_ulid(fresh)) << table << " " << fresh;
      ids[row.find("id")->as_string()] = fresh;
    }
  };
  // Assets must come before analyses, whose key is an asset id. The condition 1 takes the whole
  // table, which is right while P1 holds the library's one install.
  pair_up("assets", "name", "1");
  pair_up("creative_threads", "title", "project_id='P1'");
  pair_up("canvas_nodes", "z_index", "project_id='P1'");
  pair_up("analyses", "asset_id", "1");
  // No single column identifies an edge, so it is looked up by both ends and its kind. The ends
  // are node ids, so the nodes have to be in the map by now.
  for (auto& row : pack_.tables.at("canvas_edges")) {
    json::Value from = *row.find("from_node_id"), to = *row.find("to_node_id"), kind = *row.find("kind");
    pack::remap_ids(from, ids);
    pack::remap_ids(to, ids);
    const auto found = column_values(app, fmt::format("SELECT id FROM canvas_edges WHERE from_node_id='{}' AND "
                                                      "to_node_id='{}' AND kind='{}'",
                                                      from.as_string(), to.as_string(), kind.as_string()));
    // Exactly one match is needed: two would leave open which id belongs to this row.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(is_ulid(found[0]));
    ids[row.find("id")->as_string()] = found[0];
  }
  // A set drops repeated values, so it would be smaller than the map if two placeholders shared an
  // id.
  std::set<std::string> fresh;
  for (const auto& [from, to] : ids) fresh.insert(to);
  EXPECT_EQ(fresh.size(), ids.size());  // every row got its own id

  // Each stored row is the pack's row with the new ids, JSON texts included;
  // the assets' file columns name the copies.
  const fs::path images = app.app_data() / "images", thumbs = app.app_data() / "thumbnails";
  for (const auto& [table, rows] : pack_.tables) {
    if (rows.empty()) continue;
    std::vector<std::string> columns;
    // The columns are those of the table's first pack row, and every other row is compared on the
    // same ones.
    for (const auto& m : rows[0]) columns.push_back(m.key);
    const std::string where = rows[0].contains("project_id") ? "project_id='P1'" : "1";
    const auto stored = rows_of(app, table, columns, where);
    ASSERT_EQ(stored.size(), rows.size()) << table;
    // Rows are matched by position, so this also requires that the install inserts them in the
    // pack's order.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      json::Object want = rows[i];
      for (json::Member& m : want) {
        // These two columns hold JSON as text. The ids inside are replaced in the parsed value,
        // which is then written as text again to match the stored form.
        if (m.key == "payload_json" || m.key == "draft_json") {
          json::Value inner = *json::parse(m.value.as_string());
          pack::remap_ids(inner, ids);
          m.value = json::Value(json::to_string(inner));
        } else {
          pack::remap_ids(m.value, ids);
        }
      }
      if (table == "assets") {
        // The id comes from want, where it is already the new one, because the stored file is
        // named after it. The pack's file names come from the untouched row.
        const std::string id = want.find("id")->as_string(), ext = want.find("ext")->as_string();
        const std::string file = rows[i].find("origin_path")->as_string();
        const std::string thumb = rows[i].find("thumb_path")->as_string();
        const fs::path store = core::ingest::dated_store_path(images, id, ext);
        const fs::path thumb_at = core::library::thumbnail_path(thumbs, id);
        want.insert_or_assign("origin_path", json::Value((folder_ / file).string()));
        want.insert_or_assign("store_path", json::Value(store.string()));
        want.insert_or_assign("thumb_path", json::Value(thumb_at.string()));
        // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not its bytes.
        EXPECT_TRUE(read_file(store) == read_file(folder_ / file)) << file;
        EXPECT_TRUE(read_file(thumb_at) == read_file(folder_ / thumb)) << thumb;
      }
      EXPECT_EQ(json::to_string(json::Value(stored[i])), json::to_string(json::Value(want))) << table << " row " << i;
    }
  }
  // One stored file and one thumbnail for each of the 21 assets, and no stray copies beside them.
  EXPECT_EQ(files_under(images).size(), 21u);
  EXPECT_EQ(files_under(thumbs).size(), 21u);

  // Again: the same answer, nothing written, only the library event.
  auto again = import("P1");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.json, "21");
  events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kChanged);
  // The answer is again 21 although nothing was added, so the unchanged counts are what proves
  // that the second import wrote no rows.
  EXPECT_EQ(counts(app, "P1"), installed);
  EXPECT_EQ(files_under(images).size(), 21u);

  // A project with a canvas of its own keeps that row; its view is replaced.
  app.add_project("P2", "Mine");
  // The draft, the times and the view get values the pack does not use, so it shows afterwards
  // which of them were kept.
  app.sql("INSERT INTO project_canvases (project_id, draft_json, created_at, updated_at) "
          "VALUES ('P2', '{\"schema_version\":1,\"mine\":true}', 5, 6);"
          "INSERT INTO canvas_views (project_id, pan_x, pan_y, zoom, updated_at) VALUES ('P2', 11, 12, 1.5, 7);");
  auto own = import("P2");
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.json, "21");
  EXPECT_EQ(app.take_events().size(), 2u);
  EXPECT_EQ(app.scalar("SELECT draft_json || '|' || created_at || '|' || updated_at FROM project_canvases "
                       "WHERE project_id='P2'"),
            R"({"schema_version":1,"mine":true}|5|6)");
  // Position and zoom are now the pack's and not 11, 12 and 1.5. The closing 1 means that the
  // focused thread is one of P2's own, not the thread P1 got from the same placeholder.
  EXPECT_EQ(app.scalar("SELECT pan_x || '|' || pan_y || '|' || zoom || '|' || (focused_thread_id IN "
                       "(SELECT id FROM creative_threads WHERE project_id='P2')) FROM canvas_views WHERE project_id='P2'"),
            "-120.0|-40.0|0.6|1");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes WHERE project_id='P2'"), 103);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM assets"), 42);  // a pack's assets are its own in every project
}

TEST_F(OnboardingPackE2E, RefusalsAndFailuresLeaveNothingBehind) {
  LibraryApp& app = *app_;
  app.add_project("P1", "Blank");
  app.add_project("OLD", "Archived", true);
  const fs::path images = app.app_data() / "images", thumbs = app.app_data() / "thumbnails";
  const auto before = counts(app, "P1");

  // A damaged copy of the pack.
  const fs::path damaged = work_.path() / "damaged";
  // The copy is complete and one file in it is changed, so the error must name exactly that file.
  fs::copy(folder_, damaged);
  write_file(damaged / "asset-005.png", "changed");
  const fs::path old_manifest = work_.path() / "old";
  fs::copy(folder_, old_manifest);
  // The added newline leaves the JSON's meaning as it was, and the folder still counts as another
  // version: the manifest has to match as text.
  write_file(old_manifest / "lumenarch-onboarding.json", std::string(pack::builtin_manifest()) + "\n");

  struct Case {
    std::optional<std::string> project;
    fs::path folder;
    std::string error;
  };
  // A missing, an archived and an unknown project get the same message. The last two cases name a
  // project that would do, so the folder is what they are refused for.
  const std::vector<Case> cases = {
      {std::nullopt, folder_, kNeedsProject},
      {"OLD", folder_, kNeedsProject},
      {"nobody", folder_, kNeedsProject},
      {"P1", damaged, "初始引导文件损坏或被修改：asset-005.png"},
      {"P1", old_manifest, "初始引导版本不匹配，请重新从入门引导释放文件夹"},
  };
  for (const Case& c : cases) {
    auto r = import(c.project, c.folder);
    EXPECT_FALSE(r.ok) << r.json;
    EXPECT_EQ(r.error, c.error) << c.folder;
    EXPECT_TRUE(app.take_events().empty());
  }
  EXPECT_EQ(counts(app, "OLD")["creative_threads"], 0);

  // The install fails when a folder it writes into cannot be made: the
  // month folder of the store, or the thumbnails folder after the first
  // sample was copied. Neither a row nor a copied file stays.
  const fs::path month = core::ingest::dated_store_path(images, "x", "png").parent_path();
  const fs::path thumb_dir = core::library::thumbnail_path(thumbs, base::ids::new_ulid_string()).parent_path();
  // A plain file where a folder is needed makes the install fail. The first one blocks the parent
  // of the month folder, the second the thumbnails after copying has begun, so there is something
  // to undo.
  for (const fs::path& blocked : {month.parent_path(), thumb_dir}) {
    fs::create_directories(blocked.parent_path());
    write_file(blocked, "in the way");
    // Listed after the blocking file is written, so that file does not count as added.
    const auto files = files_under(app.app_data());
    auto r = import("P1");
    EXPECT_FALSE(r.ok) << r.json;
    EXPECT_TRUE(r.error.starts_with("io: ")) << r.error;
    EXPECT_TRUE(app.take_events().empty());
    EXPECT_EQ(counts(app, "P1"), before) << blocked;
    const auto after = files_under(app.app_data());
    // Files with library.db in their path are left out, as SQLite may keep files of its own beside
    // the database. Anything else that is new was left by the failed install.
    std::set<std::string> added;
    for (const auto& f : after)
      if (!files.contains(f) && f.find("library.db") == std::string::npos) added.insert(f);
    // The message is built just when the check fails, so begin is not read on an empty set.
    EXPECT_TRUE(added.empty()) << *added.begin();
    // The way has to be cleared here, or the next round and the last import would fail on this
    // file.
    fs::remove(blocked);
  }
  EXPECT_TRUE(files_under(images).empty());
  EXPECT_TRUE(files_under(thumbs).empty());

  // With the way clear the same pack installs.
  auto ok = import("P1");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.json, "21");
}

}  // namespace
}  // namespace lumenarch::e2e
