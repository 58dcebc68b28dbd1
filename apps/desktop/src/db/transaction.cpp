#include "db/transaction.hpp"

namespace lumenarch::db {

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  TRY(conn.execute_batch(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  // After a failed COMMIT the transaction may still be open (e.g. busy); the
  // guard keeps it active so the destructor rolls it back.
  TRY(conn_->execute_batch("COMMIT"));
  active_ = false;
  return {};
}

Status Transaction::rollback() {
  active_ = false;
  if (conn_->is_autocommit()) return {};  // SQLite already ended it
  return conn_->execute_batch("ROLLBACK");
}

}  // namespace lumenarch::db
