/*
 * Wraps a sqlite3_stmt for binding, stepping and typed reads, with failures handed back as values.
 * A Statement owns its handle until release() returns it to the connection's cache or finalizes
 * it. A Row is only a pointer to its Statement, so it reads whatever row the last step left there.
 * Parameters count from 1 and columns from 0. The getters check the index, then the stored type,
 * and only then fetch, so SQLite's silent conversions don't come into play.
 */
#include "db/statement.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <climits>

#include "db/connection.hpp"

namespace lumenarch::db {

const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

DbError no_rows_error() { return DbError{0, 0, "Query returned no rows"}; }

DbError invalid_column_type(int index, std::string_view name, ColumnType t) {
  return DbError{0, 0,
                 fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(t), index, name)};
}

DbError invalid_column_index(int index) { return DbError{0, 0, fmt::format("Invalid column index: {}", index)}; }

DbError conversion_error(int index, ColumnType t, std::string_view detail) {
  return DbError{0, 0, fmt::format("Conversion error from type {} at index: {}, {}", column_type_name(t), index, detail)};
}

DbError integer_out_of_range(int index, std::int64_t value) {
  return DbError{0, 0, fmt::format("Integer {} out of range at index {}", value, index)};
}

// ---- Statement ----

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached)
    : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), cache_key_(std::move(o.cache_key_)), cached_(o.cached_) {
  // The null handle marks the source as empty; otherwise both objects would release the same
  // statement.
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The handle held so far must go back first, or it would leak. The self-check above keeps a
    // self-assignment from releasing the statement it is about to keep.
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cache_key_ = std::move(o.cache_key_);
    cached_ = o.cached_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cached_ && conn_) {
    // A reset ends a walk that stopped halfway, which could otherwise hold its read transaction
    // open. It leaves the bindings alone, so they are cleared separately before the next user gets
    // the statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

DbError Statement::error(int rc) const { return conn_->error(rc); }

// Returns on both paths, so it must be the last thing in a binder's body.
#define LUMEN_BIND(call)                                  \
  do {                                                    \
    int rc_ = (call);                                     \
    if (rc_ != SQLITE_OK) return std::unexpected(AppError(error(rc_))); \
    return {};                                            \
  } while (0)

Status Statement::bind_text(int idx, std::string_view v) {
  // SQLite binds NULL for a null pointer, whatever the length, so an empty view without data gets
  // a real pointer and stays empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
  // caller's buffer may go once this returns.
  LUMEN_BIND(sqlite3_bind_text64(stmt_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int idx, std::span<const std::uint8_t> v) {
  // Gives an empty span an address, so it binds as a zero-length blob and not as NULL.
  static const std::uint8_t empty = 0;
  LUMEN_BIND(sqlite3_bind_blob64(stmt_, idx, v.data() ? v.data() : &empty, v.size(), SQLITE_TRANSIENT));
}
Status Statement::bind_i64(int idx, std::int64_t v) { LUMEN_BIND(sqlite3_bind_int64(stmt_, idx, v)); }
Status Statement::bind_f64(int idx, double v) { LUMEN_BIND(sqlite3_bind_double(stmt_, idx, v)); }
Status Statement::bind_null(int idx) { LUMEN_BIND(sqlite3_bind_null(stmt_, idx)); }
#undef LUMEN_BIND

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection is still as the failed step left it.
  // The reset makes the statement ready to run again.
  DbError e = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(AppError(std::move(e)));
}

Result<std::int64_t> Statement::execute() {
  TRY_ASSIGN(bool has_row, step());
  if (has_row) {
    sqlite3_reset(stmt_);
    return std::unexpected(AppError(DbError{0, 0, "Execute returned results - did you mean to call query?"}));
  }
  // The count is read right after the step, before another statement on this connection can change
  // it.
  std::int64_t n = conn_->changes();
  sqlite3_reset(stmt_);
  return n;
}

Status Statement::reset() {
  // Bindings survive a reset. SQLite repeats the last step's failure here, but step() has already
  // reset after its own failures.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(AppError(error(rc)));
  return {};
}

Status Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  // SQLite gives null for an index out of range or when memory runs out, and a std::string can't
  // be built from null.
  return n ? n : "";
}

// ---- Row ----

int Row::column_count() const { return s_->column_count(); }
std::string Row::column_name(int i) const { return s_->column_name(i); }

ColumnType Row::column_type(int i) const {
  // Ask for the type before fetching the value: after a conversion SQLite's answer is undefined.
  switch (sqlite3_column_type(s_->stmt_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

Status Row::check(int i) const {
  // SQLite leaves an index out of range undefined. With three columns 0 to 2 pass, and 3 fails, as
  // does any index on a statement without columns.
  if (i < 0 || i >= column_count()) return std::unexpected(AppError(invalid_column_index(i)));
  return {};
}

namespace {
std::string text_at(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  // The length is asked after the text, so it fits the form just fetched. Copying by length keeps
  // embedded zero bytes, and the copy outlives the next step, which invalidates the pointer.
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::vector<std::uint8_t> blob_at(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  // A zero-length blob also comes back as a null pointer and becomes an empty vector.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
}  // namespace

#define LUMEN_WRONG_TYPE(i, t) std::unexpected(AppError(invalid_column_type((i), column_name(i), (t))))

Result<std::string> Row::get_text(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  if (t != ColumnType::Text) return LUMEN_WRONG_TYPE(i, t);
  return text_at(s_->stmt_, i);
}

Result<std::optional<std::string>> Row::get_opt_text(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  // NULL is a success holding nullopt; a wrong type is still an error.
  if (t == ColumnType::Null) return std::optional<std::string>();
  if (t != ColumnType::Text) return LUMEN_WRONG_TYPE(i, t);
  return std::optional<std::string>(text_at(s_->stmt_, i));
}

Result<std::int64_t> Row::get_i64(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  if (t != ColumnType::Integer) return LUMEN_WRONG_TYPE(i, t);
  return static_cast<std::int64_t>(sqlite3_column_int64(s_->stmt_, i));
}

Result<std::optional<std::int64_t>> Row::get_opt_i64(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  if (t == ColumnType::Null) return std::optional<std::int64_t>();
  if (t != ColumnType::Integer) return LUMEN_WRONG_TYPE(i, t);
  return std::optional<std::int64_t>(sqlite3_column_int64(s_->stmt_, i));
}

Result<int> Row::get_i32(int i) const {
  TRY_ASSIGN(std::int64_t v, get_i64(i));
  // 2147483647 passes, while 2147483648 fails instead of wrapping to a negative number.
  if (v < INT_MIN || v > INT_MAX) return std::unexpected(AppError(integer_out_of_range(i, v)));
  return static_cast<int>(v);
}

Result<double> Row::get_f64(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  if (t == ColumnType::Real) return sqlite3_column_double(s_->stmt_, i);
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(s_->stmt_, i));
  return LUMEN_WRONG_TYPE(i, t);
}

Result<std::optional<double>> Row::get_opt_f64(int i) const {
  TRY(check(i));
  // NULL is sorted out first because get_f64 refuses it.
  if (column_type(i) == ColumnType::Null) return std::optional<double>();
  TRY_ASSIGN(double v, get_f64(i));
  return std::optional<double>(v);
}

Result<bool> Row::get_bool(int i) const {
  // NULL is an error here, not false.
  TRY_ASSIGN(std::int64_t v, get_i64(i));
  return v != 0;
}

Result<std::vector<std::uint8_t>> Row::get_blob(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  if (t != ColumnType::Blob) return LUMEN_WRONG_TYPE(i, t);
  return blob_at(s_->stmt_, i);
}

Result<std::optional<std::vector<std::uint8_t>>> Row::get_opt_blob(int i) const {
  TRY(check(i));
  ColumnType t = column_type(i);
  // Keeps NULL (nullopt) apart from a zero-length blob (an empty vector).
  if (t == ColumnType::Null) return std::optional<std::vector<std::uint8_t>>();
  if (t != ColumnType::Blob) return LUMEN_WRONG_TYPE(i, t);
  return std::optional<std::vector<std::uint8_t>>(blob_at(s_->stmt_, i));
}

#undef LUMEN_WRONG_TYPE

}  // namespace lumenarch::db
