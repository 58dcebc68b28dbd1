#pragma once
// Real library databases in temporary folders, and SQL probes that fail the
// test on error. The probes work on any connection, so the library fixture
// and the launched program's library use them too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

// Runs a script; fails the test on error.
void exec_sql(db::DbState& db, std::string_view sql);
// Runs a script; "" on success, else the database's message (the display
// text for other errors).
std::string try_exec_sql(db::DbState& db, std::string_view sql);
// The first column of every row as text (NULL as "NULL"); fails the test
// when the query fails.
std::vector<std::string> column_of(db::DbState& db, std::string_view sql);
// The first column of the first row as text (NULL as "NULL"); fails the test
// when the query fails or returns nothing.
std::string scalar_of(db::DbState& db, std::string_view sql);
// The first column of the first row as an integer; -1 after a failure.
std::int64_t count_of(db::DbState& db, std::string_view sql);

// Single-quoted SQL text literal.
std::string sql_text(const std::string& s);

// A database file in a temporary folder, opened and not migrated.
class TestDb {
 public:
  TestDb();
  const std::filesystem::path& path() const { return path_; }
  db::DbState& state() { return *state_; }
  db::DbHandle handle() { return state_; }

  // Applies migrations up to `version` (fails the test on error).
  void migrate_to(int version);
  void exec(std::string_view sql) { exec_sql(*state_, sql); }
  std::string try_exec(std::string_view sql) { return try_exec_sql(*state_, sql); }
  std::string scalar(std::string_view sql) { return scalar_of(*state_, sql); }
  std::int64_t count(std::string_view sql) { return count_of(*state_, sql); }
  std::int64_t user_version();

  // Closes the connection (e.g. to look at the file bytes) and opens it again.
  void close();
  void reopen();

 private:
  TempDir dir_;
  std::filesystem::path path_;
  db::DbHandle state_;
};

}  // namespace lumenarch::testing
