#pragma once
// A migrated library database in a temporary folder for the library query
// and edit tests, with small helpers to lay out rows and files.
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

class QueryDb {
 public:
  QueryDb();
  db::DbState& state() { return *state_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Runs a script; fails the test on error.
  void exec(const std::string& sql);
  // First column of the first row as text ("NULL" for NULL).
  std::string scalar(const std::string& sql);
  std::int64_t count(const std::string& sql);

  // Inserts a minimal asset row.
  void asset(const std::string& id, const std::string& name, std::int64_t created_at,
             const std::string& extra_columns = "", const std::string& extra_values = "");

 private:
  TempDir dir_;
  db::DbHandle state_;
};

// Single-quoted SQL text literal.
std::string sql_text(const std::string& s);

}  // namespace lumenarch::testing
