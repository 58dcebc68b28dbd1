// Migrations 27 and 28 rebuild tables while foreign keys are enforced; their
// rows and child rows must come through unchanged.
#include <gtest/gtest.h>

#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

// The first query builds an expression from the column names, such as quote(id) || ',' ||
// quote(name), and the second evaluates it for each row and joins the rows with newlines. quote()
// keeps NULL, text and numbers apart, so a changed value type shows up as well as a changed value.
// The order argument must rank rows uniquely, or two dumps of equal tables could differ. An empty
// table gives an empty string.
std::string dump(TestDb& db, const std::string& table, const std::string& order) {
  // Every column of every row, in column order.
  std::string cols = db.scalar("SELECT group_concat('quote(' || name || ')', ' || '','' || ') FROM (SELECT name "
                               "FROM pragma_table_info('" + table + "') ORDER BY cid)");
  return db.scalar("SELECT COALESCE(group_concat(r, char(10)), '') FROM (SELECT " + cols + " AS r FROM " + table +
                   " ORDER BY " + order + ")");
}

TEST(Rebuild, VisualProfilesKeepRowsAndChildrenAndOutliveProjects) {
  TestDb db;
  // 26 is the last version before the profile tables are rebuilt, so the rows below go into the
  // old layout. v1 and v2 differ in status, extractor and a NULL confirmed_at, to cover filled and
  // empty columns.
  db.migrate_to(26);
  db.exec(R"sql(
    INSERT INTO assets (id, name) VALUES ('a1', 'one'), ('a2', 'two');
    INSERT INTO folders (id, name) VALUES ('f', 'Source');
    INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
      ('p1', 'P1', '/w/1', 'k1', 1), ('p2', 'P2', '/w/2', 'k2', 1);
    INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, summary,
        source_scope_hash, source_count, source_payload, content_themes, conflicts, candidate_directions,
        created_at, confirmed_at, extractor) VALUES
      ('v1', 'p1', 'f', 'Look', 1, 'confirmed', 'sum', 'h1', 3, '{"c":1}', '["t"]', '[]', '["d"]', 10, 11, 'cloud_model'),
      ('v2', 'p2', 'f', 'Look', 1, 'draft', '', 'h1', 0, '{}', '[]', '[]', '[]', 12, NULL, 'local_baseline');
    INSERT INTO visual_profile_rules VALUES
      ('r1', 'v1', 'palette', 'warm', 'must', 0.75, '["a1"]', '[]', 1),
      ('r2', 'v2', 'light', 'soft', 'avoid', 0, '[]', '["a2"]', 0);
    INSERT INTO visual_profile_assets VALUES ('v1', 'a1', 'source'), ('v1', 'a2', 'approved_anchor'),
      ('v2', 'a2', 'validation');
  )sql");
  const std::string profiles = dump(db, "project_visual_profiles", "id");
  const std::string rules = dump(db, "visual_profile_rules", "id");
  const std::string links = dump(db, "visual_profile_assets", "profile_id, asset_id, role");
  // These two checks prove that the dumps hold real rows; otherwise two empty dumps would compare
  // equal after the migration.
  ASSERT_NE(profiles.find("'v2','p2','f','Look',1,'draft','','h1',0,'{}','[]','[]','[]',12,NULL,'local_baseline'"),
            std::string::npos)
      << profiles;
  ASSERT_NE(rules.find("'r1','v1','palette','warm','must',0.75"), std::string::npos) << rules;

  // Going on to 34 runs both rebuilds and the migrations after them, so later steps must not
  // disturb the rows either.
  db.migrate_to(34);
  EXPECT_EQ(dump(db, "project_visual_profiles", "id"), profiles);
  EXPECT_EQ(dump(db, "visual_profile_rules", "id"), rules);
  EXPECT_EQ(dump(db, "visual_profile_assets", "profile_id, asset_id, role"), links);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_temp_master"), 0);  // the backups are gone

  // Deleting the project or the folder no longer reaches the profiles.
  db.exec("DELETE FROM projects WHERE id = 'p1'; DELETE FROM folders WHERE id = 'f';");
  // v1 keeps its project_id 'p1' and source_folder_id 'f' although both rows are gone: the ids are
  // neither cleared nor cascaded.
  EXPECT_EQ(dump(db, "project_visual_profiles", "id"), profiles);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM visual_profile_rules"), 2);
  // Deleting a profile still removes its rules and asset links.
  db.exec("DELETE FROM project_visual_profiles WHERE id = 'v1'");
  // r1 belonged to v1 and goes with it, while r2 of v2 stays. The same holds for the links, where
  // only v2:a2 is left for the asset deletion below.
  EXPECT_EQ(db.scalar("SELECT group_concat(id) FROM visual_profile_rules"), "r2");
  EXPECT_EQ(db.scalar("SELECT group_concat(profile_id || ':' || asset_id) FROM visual_profile_assets"), "v2:a2");
  // Deleting an asset still removes its links.
  db.exec("DELETE FROM assets WHERE id = 'a2'");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM visual_profile_assets"), 0);

  // Profiles without a project are unique per folder and version.
  const char* insert =
      "INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
      "source_scope_hash, source_payload, created_at) VALUES ('%s', %s, 'g', 'N', 4, 'draft', 'h', '{}', 1)";
  // The id is quoted by the format but the project is inserted as it stands, so a caller passes
  // either NULL or a quoted id such as 'p1'. try_exec returns an empty string on success and
  // SQLite's message on failure.
  auto ins = [&](const char* id, const char* project) {
    char buf[512];
    std::snprintf(buf, sizeof buf, insert, id, project);
    return db.try_exec(buf);
  };
  EXPECT_EQ(ins("i1", "NULL"), "");
  // i1 and i2 share folder 'g' and version 4 without a project. An ordinary unique key that
  // included project_id would let both in, since SQLite treats NULLs as distinct, so a rule on
  // folder and version alone has to catch them.
  EXPECT_EQ(ins("i2", "NULL"),
            "UNIQUE constraint failed: project_visual_profiles.source_folder_id, project_visual_profiles.version");
  // Accepted although p1 was deleted above and folder 'g' never existed: neither column is held by
  // a foreign key after the rebuild. i4 repeats the folder and version for another project, which
  // is no conflict.
  EXPECT_EQ(ins("i3", "'p1'"), "");
  EXPECT_EQ(ins("i4", "'p2'"), "");
  EXPECT_EQ(db.try_exec("UPDATE visual_profile_rules SET polarity = 'maybe'"),
            "CHECK constraint failed: polarity IN ('must', 'prefer', 'avoid')");
}

// This pins the behaviour at version 18, as the contrast to the test above: uniqueness covers
// project, folder and version together, and profiles depend on their project.
TEST(Rebuild, UniqueProfileVersionBeforeTheRebuild) {
  TestDb db;
  db.migrate_to(18);
  db.exec("INSERT INTO folders (id, name) VALUES ('f', 'F');"
          "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p', 'P', '/', 'k', 1);"
          "INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
          "source_scope_hash, source_payload, created_at) VALUES ('a', 'p', 'f', 'N', 1, 'draft', 'h', '{}', 1)");
  // Only the id differs from row a, so the three-column key is what rejects it.
  EXPECT_EQ(db.try_exec("INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
                        "source_scope_hash, source_payload, created_at) VALUES ('b', 'p', 'f', 'N', 1, 'draft', 'h', "
                        "'{}', 1)"),
            "UNIQUE constraint failed: project_visual_profiles.project_id, project_visual_profiles.source_folder_id, "
            "project_visual_profiles.version");
  // Deleting the project took its profiles with it before 27.
  db.exec("DELETE FROM projects WHERE id = 'p'");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);
}

TEST(Rebuild, CanvasViewsKeepTheirRowsAndRules) {
  TestDb db;
  // 27 is the last version before canvas_views is rebuilt. p1 has a view with every column filled
  // and p2 one with NULLs, while p3 gets none so that the defaults can be tested on it later.
  db.migrate_to(27);
  db.exec(R"sql(
    INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
      ('p1', 'P1', '/w/1', 'k1', 1), ('p2', 'P2', '/w/2', 'k2', 1), ('p3', 'P3', '/w/3', 'k3', 1);
    INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES
      ('t1', 'p1', 'T', 'direct', 1, 1), ('t3', 'p3', 'T', 'direct', 1, 1);
    INSERT INTO canvas_nodes (id, project_id, thread_id, kind, payload_json, x, y, width, height, created_at, updated_at)
      VALUES ('n1', 'p1', 't1', 'prompt', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
             ('n3', 'p3', 't3', 'prompt', '{"schema_version":1}', 0, 0, 1, 1, 1, 1);
    INSERT INTO canvas_views VALUES
      ('p1', 10.5, -3, 0.5, 320, 'n1', 't1', 'timeline', 'all', 7),
      ('p2', 0, 0, 2.4, NULL, NULL, NULL, 'canvas', 'focused', 8);
  )sql");
  const std::string views = dump(db, "canvas_views", "project_id");
  // Integers written to the real columns come back as 10.5,-3.0 and 320.0, so the dump would also
  // show a column that lost its type in the rebuild.
  ASSERT_EQ(views, "'p1',10.5,-3.0,0.5,320.0,'n1','t1','timeline','all',7\n'p2',0.0,0.0,2.4,NULL,NULL,NULL,'canvas','focused',8");
  db.migrate_to(34);
  EXPECT_EQ(dump(db, "canvas_views", "project_id"), views);
  // No object of this name may be left in the schema once the migrations are done.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'canvas_views_zoom_10'"), 0);
  // SQLite drops a table's triggers together with the table, so a rebuild has to end with both
  // validation triggers in place.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'canvas_views'"), 2);
  // Defaults and rules of the rebuilt table.
  db.exec("INSERT INTO canvas_views (project_id, updated_at) VALUES ('p3', 1)");
  EXPECT_EQ(db.scalar("SELECT pan_x || ',' || pan_y || ',' || zoom || ',' || view_mode || ',' || timeline_scope FROM "
                      "canvas_views WHERE project_id = 'p3'"),
            "0.0,0.0,1.0,canvas,focused");
  // n1 belongs to p1, so the view of p3 may not point to it. The node exists, which means a plain
  // foreign key would accept it and only the trigger can refuse.
  EXPECT_EQ(db.try_exec("UPDATE canvas_views SET active_node_id = 'n1' WHERE project_id = 'p3'"),
            "active canvas node belongs to another project");
  EXPECT_EQ(db.try_exec("UPDATE canvas_views SET source_panel_width = 0 WHERE project_id = 'p3'"),
            "CHECK constraint failed: source_panel_width IS NULL OR source_panel_width > 0");
  EXPECT_EQ(db.try_exec("UPDATE canvas_views SET view_mode = 'grid' WHERE project_id = 'p3'"),
            "CHECK constraint failed: view_mode IN ('canvas', 'timeline')");
  // Foreign keys of the rebuilt table: node deletion clears, project deletion cascades.
  db.exec("DELETE FROM canvas_nodes WHERE id = 'n1'");
  // The view itself survives and its active_node_id becomes NULL, which COALESCE turns into '-'.
  EXPECT_EQ(db.scalar("SELECT COALESCE(active_node_id, '-') FROM canvas_views WHERE project_id = 'p1'"), "-");
  db.exec("DELETE FROM projects WHERE id = 'p2'");
  // Of the views for p1, p2 and p3, only the one for p2 went with its project.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM canvas_views"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

}  // namespace
}  // namespace lumenarch::testing
