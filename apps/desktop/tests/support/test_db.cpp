/*
 * Runs SQL against a library database for tests and turns database errors into test failures,
 * except in try_exec_sql(), which returns the message. Each probe takes the connection's lock for
 * its whole run, so a caller must not already hold it. TestDb passes its own connection to the
 * same probes.
 */
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include "db/migrate.hpp"

namespace lumenarch::testing {

namespace {

Result<std::string> cell_text(const db::Row& row) {
  switch (row.column_type(0)) {
    case db::ColumnType::Null: return std::string("NULL");
    // The column type was checked by the switch, so the value is read without a further check.
    // Reals are printed with six decimals: 1.5 becomes "1.500000".
    case db::ColumnType::Integer: return std::to_string(*row.get_i64(0));
    case db::ColumnType::Real: return std::to_string(*row.get_f64(0));
    default: return row.get_text(0);
  }
}

}  // namespace

void exec_sql(db::DbState& db, std::string_view sql) {
  auto lock = db.lock();
  Status st = lock->execute_batch(sql);
  // A fatal assertion only leaves this function; the calling test runs on unless it checks for the
  // failure.
  ASSERT_TRUE(st) << st.error().display() << "\n" << sql;
}

std::string try_exec_sql(db::DbState& db, std::string_view sql) {
  auto lock = db.lock();
  Status st = lock->execute_batch(sql);
  if (st) return "";
  const DbError* e = st.error().db_error();
  return e ? e->message : st.error().display();
}

std::vector<std::string> column_of(db::DbState& db, std::string_view sql) {
  auto lock = db.lock();
  auto st = lock->prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().display();
    return {};
  }
  auto rows = st->query_map([](db::Row r) { return cell_text(r); });
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().display();
    return {};
  }
  return *rows;
}

std::string scalar_of(db::DbState& db, std::string_view sql) {
  auto lock = db.lock();
  auto r = lock->query_row(sql, [](db::Row row) { return cell_text(row); });
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().display();
    return "<error>";
  }
  return *r;
}

std::int64_t count_of(db::DbState& db, std::string_view sql) {
  auto lock = db.lock();
  auto r = lock->query_row(sql, [](db::Row row) { return row.get_i64(0); });
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().display();
    return -1;
  }
  return *r;
}

// Doubles each single quote, so it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

TestDb::TestDb() : path_(dir_ / "library.db") { reopen(); }

// state() and the probes dereference this handle, so they must not be used again before reopen()
// succeeds.
void TestDb::close() { state_.reset(); }

void TestDb::reopen() {
  auto s = db::open_state(path_);
  if (!s) ADD_FAILURE() << "open failed: " << s.error().display();
  else state_ = *s;
}

void TestDb::migrate_to(int version) {
  Status st = db::migrate_to(*state_, version);
  ASSERT_TRUE(st) << st.error().display();
}

std::int64_t TestDb::user_version() {
  auto lock = state_->lock();
  auto v = db::user_version(*lock);
  if (!v) {
    ADD_FAILURE() << v.error().display();
    return -1;
  }
  return *v;
}

}  // namespace lumenarch::testing
