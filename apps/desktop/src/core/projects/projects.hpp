#pragma once
// Projects and their asset membership.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
class Row;
class WritePass;
}  // namespace lumenarch::db

namespace lumenarch::core::projects {

// Reads a project row with its derived `asset_count` by column name; a
// stored value of the wrong type is the database layer's column-type error.
Result<records::Project> project_from_row(const db::Row& row);

// The project with that id, archived or not; none without a row.
Result<std::optional<records::Project>> get_project(db::DbState& db, std::string_view id);

// Projects that are not archived: last opened first, then newer created,
// then greater id. The first row that fails to read fails the list.
Result<std::vector<records::Project>> list_projects(db::DbState& db);

// One new row, created, updated and opened now, title source 'manual'. A
// second row with the same id or workspace key is the unique-constraint
// error and writes nothing.
Status insert_project(db::DbState& db, std::string_view id, std::string_view name, std::string_view workspace_path,
                      std::string_view workspace_key, std::string_view kind);

// Makes the assets members of the project in one transaction; answers how
// many memberships are new (ids already members count 0). An unknown project
// is NotFound "project {id}"; any SQLite failure rolls the whole call back.
Result<std::int64_t> add_assets(db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids);
// The same inside a write that holds the pass already.
Result<std::int64_t> add_assets(const db::WritePass& held, db::DbState& db, std::string_view project_id,
                                std::span<const std::string> asset_ids);

// Ends the memberships in one transaction and answers how many there were;
// an unknown project or ids that are not members count 0. Assets, their
// files and the canvas stay as they are.
Result<std::int64_t> remove_assets(db::DbState& db, std::string_view project_id,
                                   std::span<const std::string> asset_ids);

}  // namespace lumenarch::core::projects
