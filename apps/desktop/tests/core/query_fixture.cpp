/*
 * Builds a migrated database in a temporary folder and lets tests lay out rows and read single
 * values back as text. exec and scalar take the connection lock for one call, and the other
 * helpers go through them. Problems are reported to gtest rather than returned.
 */
#include "core/query_fixture.hpp"

#include <gtest/gtest.h>

#include "db/migrate.hpp"

namespace lumenarch::testing {

QueryDb::QueryDb() {
  auto st = db::open_state(dir_.path() / "library.db");
  // A constructor cannot use the ASSERT macros, which return from the function, so the failure is
  // added by hand.
  if (!st) {
    ADD_FAILURE() << st.error().display();
    return;
  }
  state_ = *st;
  Status m = db::migrate(*state_);
  if (!m) ADD_FAILURE() << m.error().display();
}

void QueryDb::exec(const std::string& sql) {
  auto conn = state_->lock();
  Status s = conn->execute_batch(sql);
  // ASSERT returns from exec alone; the calling test goes on.
  ASSERT_TRUE(s) << s.error().display() << "\n" << sql;
}

std::string QueryDb::scalar(const std::string& sql) {
  auto conn = state_->lock();
  auto v = conn->query_row(sql, [](db::Row r) -> Result<std::string> {
    if (r.column_type(0) == db::ColumnType::Null) return std::string("NULL");
    if (r.column_type(0) == db::ColumnType::Integer) {
      TRY_ASSIGN(std::int64_t i, r.get_i64(0));
      return std::to_string(i);
    }
    return r.get_text(0);
  });
  EXPECT_TRUE(v) << (v ? "" : v.error().display()) << "\n" << sql;
  return v ? *v : std::string();
}

// The query must yield a whole number: scalar's "NULL" makes stoll throw.
std::int64_t QueryDb::count(const std::string& sql) { return std::stoll(scalar(sql)); }

void QueryDb::asset(const std::string& id, const std::string& name, std::int64_t created_at,
                    const std::string& extra_columns, const std::string& extra_values) {
  // The extra texts come without a leading comma and go in unquoted: "kind" with "'x'" ends the
  // lists in ", kind" and ", 'x'".
  exec("INSERT INTO assets (id, name, created_at" + (extra_columns.empty() ? "" : ", " + extra_columns) +
       ") VALUES (" + sql_text(id) + ", " + sql_text(name) + ", " + std::to_string(created_at) +
       (extra_values.empty() ? "" : ", " + extra_values) + ")");
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling keeps the literal closed: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

}  // namespace lumenarch::testing
