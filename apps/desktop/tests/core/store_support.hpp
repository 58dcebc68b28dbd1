#pragma once
// A real library for the store tests: a temporary root with its folders and a
// migrated database, plus small helpers to look at it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

// The value of a result that must succeed; the test fails with the error's
// display text otherwise.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : T{};
}
inline void ok(Status s) { EXPECT_TRUE(s) << (s ? "" : s.error().display()); }

class TestLibrary {
 public:
  TestLibrary() {
    auto p = core::library::LibraryPaths::create(dir_.path() / "library");
    if (!p) throw std::runtime_error(p.error().display());
    paths_ = *p;
    auto db = db::open_state(paths_.db_path);
    if (!db) throw std::runtime_error(db.error().display());
    db_ = *db;
    if (auto st = db::migrate(*db_); !st) throw std::runtime_error(st.error().display());
  }

  const core::library::LibraryPaths& paths() const { return paths_; }
  db::DbState& db() { return *db_; }
  // A folder outside the library for source files.
  std::filesystem::path src(const std::string& name) const {
    std::filesystem::create_directories(dir_.path() / "src");
    return dir_.path() / "src" / name;
  }

  void exec(const std::string& sql) {
    auto lock = db_->lock();
    auto st = lock->execute_batch(sql);
    ASSERT_TRUE(st) << st.error().display() << " in " << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto lock = db_->lock();
    auto r = lock->query_row(sql, [](db::Row row) { return row.get_i64(0); });
    EXPECT_TRUE(r) << (r ? "" : r.error().display()) << " in " << sql;
    return r ? *r : -1;
  }
  std::string text(const std::string& sql) {
    auto lock = db_->lock();
    auto r = lock->query_row(sql, [](db::Row row) -> Result<std::string> {
      TRY_ASSIGN(auto v, row.get_opt_text(0));
      return v.value_or("NULL");
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().display()) << " in " << sql;
    return r ? *r : "";
  }
  // Regular files below a folder of the library root.
  std::size_t files_under(const std::string& folder) const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(paths_.root / folder)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }
  void add_project(const std::string& id) {
    exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('" + id + "', '" + id +
         "', '/tmp/" + id + "', '" + id + "', 1)");
  }
  void add_member(const std::string& project, const std::string& asset) {
    exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('" + project + "', '" + asset + "', 1)");
  }
  // Inserts a bare asset row.
  void add_asset(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO assets (id, name, created_at" + extra_columns + ") VALUES ('" + id + "', '" + id + "', 1" +
         extra_values + ")");
  }

 private:
  TempDir dir_;
  core::library::LibraryPaths paths_;
  db::DbHandle db_;
};

}  // namespace lumenarch::testing
