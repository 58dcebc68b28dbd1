#pragma once
// A transaction on a locked connection that rolls back unless committed.

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::db {

enum class TxMode { Deferred, Immediate };

class Transaction {
 public:
  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE". Inside a transaction that is
  // already open, a savepoint of it instead: its commit hands the changes to
  // the enclosing transaction, its rollback takes back its own changes only.
  static Result<Transaction> begin(Connection& conn, TxMode mode = TxMode::Deferred);

  Transaction(Transaction&& o) noexcept : conn_(o.conn_), active_(o.active_), nested_(o.nested_) { o.active_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  bool active() const { return active_; }
  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  Transaction(Connection& c, bool nested) : conn_(&c), active_(true), nested_(nested) {}
  Connection* conn_;
  bool active_;
  bool nested_;
};

}  // namespace lumenarch::db
