#pragma once
// The one error type of the back end. Its display text leaves the program
// unchanged (command answers, fatal start-up message, CLI modes), so the
// texts here are an external interface.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumenarch {

// An operating-system input/output error: either an errno with the system's
// text, or a custom message (kind "other") that displays as given.
struct IoError {
  int code = 0;          // errno; 0 for a custom message
  std::string message;   // custom text; empty for an OS error

  static IoError from_errno(int err) { return IoError{err, {}}; }
  static IoError from_errno() ;     // the current errno
  static IoError custom(std::string msg) { return IoError{0, std::move(msg)}; }

  bool is_os() const { return code != 0; }
  bool is_not_found() const;        // ENOENT
  std::string display() const;      // "No such file or directory (os error 2)" or the message
  std::string debug() const;
};

// An error of the SQLite layer. `code` is SQLite's primary result code and
// `extended` its extended code, both 0 for errors of the layer itself
// ("Query returned no rows", "Invalid column type …").
struct DbError {
  int code = 0;
  int extended = 0;
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

// An error of the migration runner; the message is its full description.
struct MigrationError {
  std::string message;
  std::string display() const { return message; }
};

class AppError {
 public:
  enum class Kind { Io, Db, Migration, Codex, Jimeng, Cloud, Media, NotFound, Other };

  AppError(IoError e) : kind_(Kind::Io), value_(std::move(e)) {}
  AppError(DbError e) : kind_(Kind::Db), value_(std::move(e)) {}
  AppError(MigrationError e) : kind_(Kind::Migration), value_(std::move(e)) {}

  static AppError io(IoError e) { return AppError(std::move(e)); }
  static AppError io_errno(int err) { return AppError(IoError::from_errno(err)); }
  static AppError io_errno();  // the current errno
  static AppError io_other(std::string msg) { return AppError(IoError::custom(std::move(msg))); }
  static AppError db(DbError e) { return AppError(std::move(e)); }
  static AppError migration(std::string msg) { return AppError(MigrationError{std::move(msg)}); }
  static AppError codex(std::string msg) { return AppError(Kind::Codex, std::move(msg)); }
  static AppError jimeng(std::string msg) { return AppError(Kind::Jimeng, std::move(msg)); }
  static AppError cloud(std::string msg) { return AppError(Kind::Cloud, std::move(msg)); }
  static AppError media(std::string msg) { return AppError(Kind::Media, std::move(msg)); }
  static AppError not_found(std::string msg) { return AppError(Kind::NotFound, std::move(msg)); }
  static AppError other(std::string msg) { return AppError(Kind::Other, std::move(msg)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The display text: the area prefix and the held value's text.
  std::string display() const;
  // The log form: variant name and the held value's debug form.
  std::string debug() const;

  // The held message of a message variant; empty for the wrapped ones.
  const std::string& message() const;
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const DbError* db_error() const { return std::get_if<DbError>(&value_); }
  const MigrationError* migration_error() const { return std::get_if<MigrationError>(&value_); }
  // The underlying cause: the wrapped error of Io, Db and Migration.
  bool has_source() const { return !std::holds_alternative<std::string>(value_); }

  static const char* kind_name(Kind k);

 private:
  AppError(Kind k, std::string msg) : kind_(k), value_(std::move(msg)) {}
  Kind kind_;
  std::variant<IoError, DbError, MigrationError, std::string> value_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// Quotes a text the way debug forms show it: in double quotes with the
// escapes \" \\ \n \r \t \0, and other control characters, C1 (U+0080 to
// U+009F) included, as \u{1b}. Other bytes are kept as they are.
std::string debug_quote(std::string_view s);

}  // namespace lumenarch

// TRY(expr): evaluate a Result; on error return it from the enclosing function.
// TRY_ASSIGN(var, expr): the same, binding the value.
#define LUMEN_CONCAT_(a, b) a##b
#define LUMEN_CONCAT(a, b) LUMEN_CONCAT_(a, b)
#define TRY(expr)                                                        \
  do {                                                                   \
    auto&& lumen_try_r_ = (expr);                                        \
    if (!lumen_try_r_) return ::std::unexpected(std::move(lumen_try_r_).error()); \
  } while (0)
#define TRY_ASSIGN_IMPL_(tmp, var, expr)                                 \
  auto tmp = (expr);                                                     \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());            \
  var = std::move(*tmp)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL_(LUMEN_CONCAT(lumen_try_v_, __LINE__), var, expr)
