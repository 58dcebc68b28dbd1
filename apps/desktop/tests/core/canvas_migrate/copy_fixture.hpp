/*
 * Builds a temporary database at a chosen schema version and takes it through discovery, planning
 * and apply. Rows go in through the insert helpers; `discover()` then reads them into `inventory`
 * and derives `planned` from it, and `apply()` uses both to process one source key. Rows written
 * after `discover()` stay unknown to `apply()` until it runs again, so the order is write,
 * discover, apply. These steps share one database handle: after `close()` nothing may touch the
 * database until `open()` has been called.
 */
#pragma once
// A migrated library database inside a rehearsal folder, with small writers
// for the rows discovery reads, so one fixture serves the core tests and
// the runs of the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/canvas_migrate/apply.hpp"
#include "core/canvas_migrate/discovery.hpp"
#include "core/canvas_migrate/plan.hpp"
#include "core/canvas_migrate/source_records.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "support/results.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::canvas_migrate::test {

using lumenarch::testing::sql_text;

class Copy {
 public:
  // At `version` of the migration list; 0 leaves the file empty.
  explicit Copy(int version = db::kLatestVersion)
      : folder_(std::filesystem::canonical(tmp_.path()) / "canvas-migrate-copy-t"), path_(folder_ / "library.db") {
    // SQLite creates a missing file but not a missing folder, so this has to come before `open()`.
    std::filesystem::create_directories(folder_);
    open();
    // With version 0 no table exists, and the insert helpers below would fail.
    if (version > 0) testing::ok(db::migrate_to(*db_, version));
  }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& root() const { return tmp_.path(); }
  // Dereferences the handle, so it is valid only between `open()` and `close()`.
  db::DbState& db() { return *db_; }
  void open() { db_ = testing::ok(db::open_state(path_)); }
  // Lets the program have the file to itself.
  void close() { db_.reset(); }

  void exec(const std::string& sql) { testing::exec_sql(*db_, sql); }
  std::string scalar(const std::string& sql) { return testing::scalar_of(*db_, sql); }
  std::int64_t count(const std::string& sql) { return testing::count_of(*db_, sql); }
  std::vector<std::string> column(const std::string& sql) { return testing::column_of(*db_, sql); }

  // The id also serves as workspace key and path, so `p1` gets `/w/p1` and projects with different
  // ids do not collide. It is placed in the path literal unescaped and must not contain a single
  // quote.
  void project(const std::string& id, const std::string& name) {
    exec("INSERT INTO projects (id,name,workspace_path,workspace_key,created_at,updated_at) VALUES (" + sql_text(id) +
         "," + sql_text(name) + ",'/w/" + id + "'," + sql_text(id) + ",1,1)");
  }
  // The name is derived from the id: `a1` becomes `a1.png`.
  void asset(const std::string& id, const std::string& store_path, int w = 100, int h = 100, std::int64_t at = 1) {
    exec("INSERT INTO assets (id,name,created_at,store_path,width,height) VALUES (" + sql_text(id) + "," +
         sql_text(id + ".png") + "," + std::to_string(at) + "," + sql_text(store_path) + "," + std::to_string(w) +
         "," + std::to_string(h) + ")");
  }
  // A generation record of one produced asset.
  void meta(const std::string& id, const std::string& asset_id, const std::string& payload, std::int64_t at) {
    exec("INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES (" + sql_text(id) + "," +
         sql_text(asset_id) + ",'generation_meta'," + sql_text(payload) + "," + std::to_string(at) + ")");
  }
  // Pass another `kind` to add a task that is not a generation.
  void job(const std::string& id, const std::string& payload, std::int64_t at = 1,
           const std::string& kind = "generation") {
    exec("INSERT INTO task_queue (id,kind,payload,created_at) VALUES (" + sql_text(id) + "," + sql_text(kind) + "," +
         sql_text(payload) + "," + std::to_string(at) + ")");
  }
  // An empty `final_asset` is stored as NULL, meaning no final asset. `at` fills both the created
  // and the updated time. The conversation is `c-` plus the id, again unescaped, so the id must
  // not contain a single quote.
  void run(const std::string& id, const std::string& prompt, const std::string& refs, const std::string& snapshot,
           const std::string& final_asset = "", std::int64_t at = 1) {
    exec("INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,"
         "snapshot_json,final_asset_id,created_at,updated_at) VALUES (" +
         sql_text(id) + ",'c-" + id + "','skill','completed'," + sql_text(prompt) + "," + sql_text(refs) + "," +
         sql_text(snapshot) + "," + (final_asset.empty() ? "NULL" : sql_text(final_asset)) + "," +
         std::to_string(at) + "," + std::to_string(at) + ")");
  }

  // Discovery and planning as run-copy does them.
  void discover() {
    inventory = testing::ok(discover_sources(*db_));
    // Replaced together with the inventory, so that the two describe the same state of the
    // database.
    planned = canvas_migrate::plan(inventory);
  }
  // Throws `std::out_of_range` for a key that is not in the plan, which includes any key asked for
  // before `discover()`.
  const PlannedSource& target_of(const std::string& key) { return planned.sources.at(key); }
  // Applies one source of the current inventory.
  Result<std::vector<std::string>> apply(const std::string& key) {
    // The kind and the id come from the key, while the project and the thread come from the plan,
    // so a test needs to name just the key.
    const auto [kind, id] = split_source_key(key);
    const PlannedSource& t = target_of(key);
    return apply_source(*db_, inventory, planned,
                        ApplyTarget{.project_id = t.project_id, .source_key = key, .kind = kind, .source_id = id,
                                    .thread_id = t.thread_id});
  }

  SourceInventory inventory;
  BackfillPlan planned;

 private:
  // Declaration order matters: `folder_` is built from `tmp_` and `path_` from `folder_`. Members
  // are destroyed in reverse, so the database handle goes before the temporary folder does.
  testing::TempDir tmp_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  db::DbHandle db_;
};

}  // namespace lumenarch::core::canvas_migrate::test
