#include "db/transaction.hpp"

#include <fmt/format.h>

#include <string>

namespace lumenarch::db {

namespace {

constexpr std::string_view kSavepoint = "lumenarch_nested";

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  if (!conn.is_autocommit()) {
    TRY(conn.execute_batch(fmt::format("SAVEPOINT {}", kSavepoint)));
    return Transaction(conn, true);
  }
  TRY(conn.execute_batch(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(conn, false);
}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  // After a failed COMMIT the transaction may still be open (e.g. busy); the
  // guard keeps it active so the destructor rolls it back.
  TRY(conn_->execute_batch(nested_ ? fmt::format("RELEASE {}", kSavepoint) : std::string("COMMIT")));
  active_ = false;
  return {};
}

Status Transaction::rollback() {
  active_ = false;
  if (conn_->is_autocommit()) return {};  // SQLite already ended it
  if (nested_) return conn_->execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint));
  return conn_->execute_batch("ROLLBACK");
}

}  // namespace lumenarch::db
