#pragma once
// Prepared statements with positional ?N binding and typed row access. The
// error texts of the getters are part of command answers, so they are fixed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sqlite3_stmt;

namespace lumenarch::db {

class Connection;

enum class ColumnType { Null, Integer, Real, Text, Blob };

// "Text", "Integer", "Real", "Blob", "Null"
const char* column_type_name(ColumnType t);

// Errors of the layer itself (code and extended code 0).
DbError no_rows_error();  // "Query returned no rows"
DbError invalid_column_type(int index, std::string_view name, ColumnType t);
DbError invalid_column_index(int index);  // "Invalid column index: {i}"
DbError conversion_error(int index, ColumnType t, std::string_view detail);
DbError integer_out_of_range(int index, std::int64_t value);

// A blob parameter (a plain string binds as text).
struct Blob {
  std::span<const std::uint8_t> bytes;
  Blob(std::span<const std::uint8_t> b) : bytes(b) {}
  Blob(std::string_view s)
      : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

struct Null {};

class Statement;

// The current row of a stepping statement. Getters follow strict typing: a
// text getter accepts only TEXT, an integer getter only INTEGER, a real
// getter REAL or INTEGER, a blob getter only BLOB; the optional forms also
// accept NULL.
class Row {
 public:
  explicit Row(Statement& s) : s_(&s) {}
  int column_count() const;
  std::string column_name(int i) const;
  ColumnType column_type(int i) const;

  Result<std::string> get_text(int i) const;
  Result<std::optional<std::string>> get_opt_text(int i) const;
  Result<std::int64_t> get_i64(int i) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int i) const;
  Result<int> get_i32(int i) const;  // range-checked
  Result<double> get_f64(int i) const;
  Result<std::optional<double>> get_opt_f64(int i) const;
  Result<bool> get_bool(int i) const;  // integer, non-zero is true
  Result<std::vector<std::uint8_t>> get_blob(int i) const;
  Result<std::optional<std::vector<std::uint8_t>>> get_opt_blob(int i) const;

 private:
  Status check(int i) const;
  Statement* s_;
};

// One prepared statement. Move-only; a statement from the connection's cache
// goes back to the cache (reset, bindings cleared) when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached);
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int idx, std::string_view v);
  Status bind_blob(int idx, std::span<const std::uint8_t> v);
  Status bind_i64(int idx, std::int64_t v);
  Status bind_f64(int idx, double v);
  Status bind_null(int idx);

  Status bind(int idx, std::string_view v) { return bind_text(idx, v); }
  Status bind(int idx, const std::string& v) { return bind_text(idx, v); }
  Status bind(int idx, const char* v) { return v ? bind_text(idx, v) : bind_null(idx); }
  Status bind(int idx, Blob v) { return bind_blob(idx, v.bytes); }
  Status bind(int idx, Null) { return bind_null(idx); }
  Status bind(int idx, std::nullopt_t) { return bind_null(idx); }
  Status bind(int idx, double v) { return bind_f64(idx, v); }
  Status bind(int idx, float v) { return bind_f64(idx, v); }
  Status bind(int idx, bool v) { return bind_i64(idx, v ? 1 : 0); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Status bind(int idx, I v) { return bind_i64(idx, static_cast<std::int64_t>(v)); }
  template <class T>
  Status bind(int idx, const std::optional<T>& v) {
    if (!v) return bind_null(idx);
    return bind(idx, *v);
  }

  // Binds the arguments to ?1 … ?n in order.
  template <class... A>
  Status bind_all(const A&... args) {
    int idx = 0;
    Status st{};
    ((st ? (st = bind(++idx, args), 0) : 0), ...);
    return st;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to completion and returns the number of changed rows.
  // A statement that yields a row fails with the layer's "Execute returned
  // results" text, like a query run through the wrong call.
  Result<std::int64_t> execute();
  Status reset();
  Status clear_bindings();

  Row row() { return Row(*this); }
  int parameter_count() const;
  int column_count() const;
  std::string column_name(int i) const;
  bool valid() const { return stmt_ != nullptr; }

  // First row mapped through f(Row) -> Result<T>; "Query returned no rows"
  // when there is none.
  template <class F>
  auto query_row(F&& f) -> decltype(f(std::declval<Row>())) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return std::unexpected(AppError(no_rows_error()));
    return f(row());
  }
  // Every row through f(Row) -> Status; the first failure ends the walk.
  template <class F>
  Status for_each(F&& f) {
    for (;;) {
      auto r = step();
      if (!r) return std::unexpected(std::move(r).error());
      if (!*r) return {};
      Status st = f(row());
      if (!st) return st;
    }
  }
  // Every row mapped through f(Row) -> Result<T>.
  template <class F>
  auto query_map(F&& f) -> Result<std::vector<typename decltype(f(std::declval<Row>()))::value_type>> {
    using T = typename decltype(f(std::declval<Row>()))::value_type;
    std::vector<T> out;
    Status st = for_each([&](Row r) -> Status {
      auto v = f(r);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!st) return std::unexpected(std::move(st).error());
    return out;
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Row;
  DbError error(int rc) const;
  void release();
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
};

}  // namespace lumenarch::db
