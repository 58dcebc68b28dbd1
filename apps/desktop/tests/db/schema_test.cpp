/*
 * These tests pin the schema that a full migration run produces from an empty database. They
 * compare the complete sets of tables, indexes and triggers with fixed lists, check the seed rows
 * that remain, and fix the column order of tables that grew over several migrations. The last test
 * checks the migration list itself: its length, its scripts, its numbering and which entries carry
 * a hook. A migration that adds or removes a schema object, or changes a listed column, therefore
 * needs the matching list here updated.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/migrate.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

// Automatic indexes are left out because SQLite creates and names them for UNIQUE and PRIMARY KEY
// constraints. Everything else in sqlite_master counts, including the shadow tables of FTS5. The
// result is a set, so creation order does not matter.
std::set<std::string> names_of(TestDb& db, const std::string& type) {
  std::set<std::string> out;
  auto lock = db.state().lock();
  auto st = lock->prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex_%'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_text(1, type));
  EXPECT_TRUE(st->for_each([&](db::Row r) -> Status {
    out.insert(*r.get_text(0));
    return {};
  }));
  return out;
}

TEST(Schema, FreshDatabaseReachesTheLatestVersionWithEveryObject) {
  TestDb db;
  Status st = db::migrate(db.state());
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(db.user_version(), 36);

  // The sets are compared for equality, so an unexpected table fails the test just as a missing
  // one does. This also catches a temporary or renamed table that a rebuild left behind.
  const std::set<std::string> tables = {
      "folders", "assets", "tags", "asset_tags", "prompts", "asset_prompts", "analyses", "task_queue",
      "library_fts",
      // FTS5's own shadow tables
      "library_fts_data", "library_fts_idx", "library_fts_content", "library_fts_docsize", "library_fts_config",
      "asset_fts_rows",
      "asset_colors", "asset_collections", "presets", "projects", "project_assets", "local_agent_runs",
      "generation_conversations", "cloud_agent_runs", "project_visual_profiles", "visual_profile_rules",
      "visual_profile_assets", "project_canvases", "creative_threads", "canvas_nodes", "canvas_groups",
      "canvas_group_items", "canvas_edges", "canvas_views", "thread_generation_links", "thread_agent_links",
      "cloud_agent_artifact_assets", "canvas_migrate_sources", "canvas_migrate_reports",
      "local_classification_state", "local_visual_observations", "local_tag_rejections", "local_label_jobs",
      "onboarding_imports", "canvas_workflows", "workflow_templates", "external_assets", "external_asset_paths"};
  EXPECT_EQ(names_of(db, "table"), tables);

  // These are the explicitly created indexes. A rebuild that recreates a table without its indexes
  // would still return correct rows, so a loss would show here and not in the row comparisons.
  const std::set<std::string> indexes = {
      "idx_assets_folder", "idx_assets_created", "idx_assets_phash", "idx_assets_source", "idx_analyses_asset",
      "idx_asset_prompts_prompt", "idx_tasks_status", "idx_tags_source", "idx_asset_colors_bucket",
      "idx_assets_generation_session_id", "idx_asset_collections_folder_created", "idx_folders_kind_name",
      "idx_project_assets_asset", "idx_local_agent_runs_target_updated", "idx_generation_conversations_conversation",
      "idx_cloud_agent_runs_updated", "idx_visual_profiles_scope", "idx_visual_profiles_independent_version",
      "idx_visual_profile_rules_profile", "idx_creative_threads_project_updated", "idx_canvas_nodes_project_visible",
      "idx_canvas_nodes_thread", "idx_canvas_nodes_asset", "idx_canvas_edges_thread", "idx_task_queue_project_thread",
      "idx_local_agent_runs_project_thread", "idx_cloud_agent_runs_launch", "idx_cloud_agent_runs_project_thread",
      "idx_cloud_agent_artifact_assets_asset", "idx_canvas_migrate_sources_status", "external_asset_paths_path"};
  EXPECT_EQ(names_of(db, "index"), indexes);

  // Triggers can be lost in the same way when their table is dropped and recreated, and with them
  // go rules such as the check that a canvas view stays within its own project.
  const std::set<std::string> triggers = {
      "fts_ai", "fts_ad", "fts_au", "fts_analyses_ai", "fts_analyses_au", "fts_analyses_ad",
      "asset_collections_folder_kind_insert", "canvas_edges_validate_insert", "canvas_views_validate_insert",
      "canvas_views_validate_update", "projects_block_delete_while_running", "canvas_migrate_mark_project_deleted",
      "canvas_migrate_mark_thread_deleted", "canvas_only_asset_after_delete", "canvas_only_asset_after_hide",
      "canvas_workflows_protect_running_project", "external_asset_keep_hidden"};
  EXPECT_EQ(names_of(db, "trigger"), triggers);
  EXPECT_TRUE(names_of(db, "view").empty());

  // Seed data that survives to the latest version.
  EXPECT_EQ(db.scalar("SELECT name || '|' || kind FROM folders WHERE id = 'root'"), "全部|folder");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM prompts WHERE kind = 'template'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 0);  // unused seed tags retired by 26
  // The query has no WHERE clause; the expected values are those of the row with id 1, which
  // starts disabled and at revision 0.
  EXPECT_EQ(db.scalar("SELECT id || ',' || enabled || ',' || revision FROM local_classification_state"), "1,0,0");
}

// Later migrations copy rows by column position, so the column order is part
// of the schema.
TEST(Schema, ColumnOrderOfTablesExtendedOverTime) {
  TestDb db;
  ASSERT_TRUE(db::migrate(db.state()));
  // The order shows how a table grew: task_queue, for example, ends with provider, project_id,
  // thread_id and creative_launch_id. A copy by position into a table whose columns are ordered
  // differently could put values into the wrong columns without an error.
  struct Case {
    const char* table;
    const char* columns;
  } cases[] = {
      {"assets",
       "id,name,ext,origin_path,store_path,thumb_path,size,width,height,duration,phash,colors,rating,source,"
       "source_url,folder_id,created_at,file_mtime,generation_session_id,name_manual,reference_count,library_hidden"},
      {"tags", "id,name,color,source,classification_description,classification_enabled"},
      {"asset_tags", "asset_id,tag_id,origin"},
      {"task_queue",
       "id,kind,payload,status,attempts,max_attempts,error,created_at,started_at,finished_at,provider,project_id,"
       "thread_id,creative_launch_id"},
      {"projects", "id,name,workspace_path,workspace_key,created_at,kind,title_source,updated_at,last_opened_at,archived_at"},
      {"project_visual_profiles",
       "id,project_id,source_folder_id,name,version,status,summary,source_scope_hash,source_count,source_payload,"
       "content_themes,conflicts,candidate_directions,created_at,confirmed_at,extractor"},
      {"local_agent_runs", "id,skill_id,target_asset_id,status,phase,checkpoint_json,created_at,updated_at,project_id,thread_id"},
      {"cloud_agent_runs",
       "run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,project_id,snapshot_json,"
       "feedback_action,final_asset_id,created_at,updated_at,thread_id,creative_launch_id"},
      {"canvas_views",
       "project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,view_mode,timeline_scope,updated_at"},
  };
  // The inner query sorts by cid, the column's position in the table, before the names are joined,
  // so the string compares order as well as presence.
  for (const auto& c : cases) {
    EXPECT_EQ(db.scalar(std::string("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('") +
                        c.table + "') ORDER BY cid)"),
              c.columns)
        << c.table;
  }
}

// The first three characters of a name carry its number, so "011_merge_dhash_duplicates" must give
// 11; stoi reads base 10, and the leading zeros do no harm.
TEST(Schema, EveryListedMigrationHasItsScript) {
  auto list = db::migration_list();
  ASSERT_EQ(list.size(), 36u);
  for (const auto& m : list) {
    EXPECT_FALSE(m.script.empty()) << m.number;
    EXPECT_EQ(std::stoi(std::string(m.name.substr(0, 3))), m.number) << m.name;
    // Both sides are booleans, so this fails when migration 11 or 20 lacks its hook and also when
    // another migration has one.
    EXPECT_EQ(m.hook != nullptr, m.number == 11 || m.number == 20) << m.number;
  }
}

}  // namespace
}  // namespace lumenarch::testing
