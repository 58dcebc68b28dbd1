/*
 * Opens a complete library under a given root and seeds it with rows for tests. open_library()
 * reports errors as a Result, while the TestLibrary constructor turns them into exceptions. The
 * seeding helpers build SQL text and run it through exec(), so an SQL error fails the test without
 * throwing, and the steps after it still run.
 */
#include "support/test_library.hpp"

#include <stdexcept>

#include "core/ingest/digests.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/aux.hpp"
#include "db/migrate.hpp"
#include "db/read_pool.hpp"

namespace lumenarch::testing {

Result<Library> open_library(const std::filesystem::path& root) {
  Library lib;
  // TRY and TRY_ASSIGN leave with the first error, so the steps run strictly in order: folders,
  // database file, migrations, and only then what is built on the migrated database.
  TRY_ASSIGN(lib.paths, core::library::LibraryPaths::create(root));
  TRY_ASSIGN(lib.db, db::open_state(lib.paths.db_path));
  TRY(db::migrate(*lib.db));
  // As the program opens a library, with its structures filled at once.
  db::enable_read_pool(lib.db, lib.paths.db_path, db::default_read_pool_size());
  TRY(db::aux::install(*lib.db));
  TRY(db::aux::fill(*lib.db));
  TRY(core::ingest::digests::open_cache(*lib.db));
  return lib;
}

TestLibrary::TestLibrary() {
  auto lib = open_library(dir_.path() / "library");
  if (!lib) throw std::runtime_error(lib.error().display());
  lib_ = std::move(*lib);
}

std::filesystem::path TestLibrary::src(const std::string& name) const {
  // Creates the folder when needed but not the file; the caller writes that.
  std::filesystem::create_directories(dir_.path() / "src");
  return dir_.path() / "src" / name;
}

std::size_t TestLibrary::files_under(const std::string& folder) const {
  std::size_t n = 0;
  // Goes through subfolders too, and throws when the folder does not exist.
  for (auto& e : std::filesystem::recursive_directory_iterator(lib_.paths.root / folder)) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

void TestLibrary::add_project(const std::string& id) {
  // The id serves as name and workspace key as well: "p1" gets the workspace path /tmp/p1, which
  // is only stored, not created.
  exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES (" + sql_text(id) + ", " +
       sql_text(id) + ", " + sql_text("/tmp/" + id) + ", " + sql_text(id) + ", 1)");
}

void TestLibrary::add_project_with_thread(const std::string& project, const std::string& thread) {
  // The project row goes in first, since the thread and the canvas both refer to it.
  add_project(project);
  exec("INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES (" +
       sql_text(thread) + ", " + sql_text(project) + ", 't', 'direct', 1, 1)");
  auto canvas = core::project_canvas::ensure_canvas(*lib_.db, project);
  if (!canvas) throw std::runtime_error("canvas of " + project + ": " + canvas.error().display());
}

void TestLibrary::add_member(const std::string& project, const std::string& asset) {
  exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES (" + sql_text(project) + ", " +
       sql_text(asset) + ", 1)");
}

void TestLibrary::add_asset(const std::string& id, const std::string& extra_columns, const std::string& extra_values) {
  // The extras are pasted in as raw SQL: ", c" and ", 5" for the id "a1" give (id, name,
  // created_at, c) VALUES ('a1', 'a1', 1, 5).
  exec("INSERT INTO assets (id, name, created_at" + extra_columns + ") VALUES (" + sql_text(id) + ", " + sql_text(id) +
       ", 1" + extra_values + ")");
}

void TestLibrary::add_named_asset(const std::string& id, const std::string& name, std::int64_t created_at,
                                  const std::string& columns, const std::string& values) {
  // Here the separator is added for the caller, so `columns` and `values` must not start with a
  // comma, and they must match in number and order.
  exec("INSERT INTO assets (id, name, created_at" + (columns.empty() ? "" : ", " + columns) + ") VALUES (" +
       sql_text(id) + ", " + sql_text(name) + ", " + std::to_string(created_at) +
       (values.empty() ? "" : ", " + values) + ")");
}

}  // namespace lumenarch::testing
