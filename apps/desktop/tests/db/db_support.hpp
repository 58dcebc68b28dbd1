#pragma once
// A real library database in a temporary folder, for the db tests.
#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

class TestDb {
 public:
  TestDb();
  const std::filesystem::path& path() const { return path_; }
  db::DbState& state() { return *state_; }
  db::DbHandle handle() { return state_; }

  // Applies migrations up to `version` (fails the test on error).
  void migrate_to(int version);
  // Runs a script; fails the test on error.
  void exec(const std::string& sql);
  // Runs a script; returns "" on success, else the error's message.
  std::string try_exec(const std::string& sql);
  // First column of the first row as text (NULL as "NULL"); fails the test
  // when the query fails or returns nothing.
  std::string scalar(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::int64_t user_version();

  // Closes the connection (e.g. to look at the file bytes) and opens it again.
  void close();
  void reopen();

 private:
  TempDir dir_;
  std::filesystem::path path_;
  db::DbHandle state_;
};

// The message of a failed Status/Result, or "" when it succeeded.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string() : r.error().display();
}

}  // namespace lumenarch::testing
