#pragma once
// A real library for the core tests: a temporary root with its folders and a
// migrated database, plus small helpers to seed and look at it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "support/results.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

// A library root with its folders and a fully migrated database. No test
// framework calls, so programs without tests can use it.
struct Library {
  core::library::LibraryPaths paths;
  db::DbHandle db;
};
Result<Library> open_library(const std::filesystem::path& root);

class TestLibrary {
 public:
  TestLibrary();  // throws when the library cannot be made

  const core::library::LibraryPaths& paths() const { return lib_.paths; }
  db::DbState& db() { return *lib_.db; }
  // The shared handle, for registering the database with an application.
  db::DbHandle handle() const { return lib_.db; }
  // A folder outside the library for source files.
  std::filesystem::path src(const std::string& name) const;

  void exec(std::string_view sql) { exec_sql(*lib_.db, sql); }
  std::string scalar(std::string_view sql) { return scalar_of(*lib_.db, sql); }
  std::int64_t count(std::string_view sql) { return count_of(*lib_.db, sql); }
  // Regular files below a folder of the library root.
  std::size_t files_under(const std::string& folder) const;

  void add_project(const std::string& id);
  // A project with one thread and its canvas, where generation jobs land.
  void add_project_with_thread(const std::string& project, const std::string& thread);
  void add_member(const std::string& project, const std::string& asset);
  // An asset row named after its id and created at 1; `extra_columns` and
  // `extra_values` each start with ", ".
  void add_asset(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "");
  // An asset row with its name and creation time; `columns` and `values`
  // (SQL literals) are added when not empty.
  void add_named_asset(const std::string& id, const std::string& name, std::int64_t created_at,
                       const std::string& columns = "", const std::string& values = "");

 private:
  TempDir dir_;
  Library lib_;
};

}  // namespace lumenarch::testing
