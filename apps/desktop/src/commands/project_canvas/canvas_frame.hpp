#pragma once
// The shape every canvas command shares:
//
//   void project_thread_archive(shell::CommandCall call) {
//     run_canvas<ThreadIdArgs>(std::move(call), kWriteTransaction,
//                              [](db::Connection& conn, const ThreadIdArgs& a, std::int64_t now) {
//                                return core::project_canvas::archive_thread(conn, a.thread_id, now);
//                              });
//   }
//
// The `db` state and the declared arguments are read first (their failures
// answer before any work); then, on the blocking pool, the checks that need
// no database, the current time taken once before the lock, the library's
// write pass for a command that writes, the lock, and the work, inside one
// deferred transaction for a command of several statements. Any failure
// drops the transaction, which rolls it back. No event is emitted; the
// answer is the value's JSON or the error's display text.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"
#include "commands/frame.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::commands::project_canvas {

struct CanvasShape {
  bool transaction = true;  // several statements: one deferred transaction
  bool writes = true;       // holds the library's write pass
};
inline constexpr CanvasShape kReadStatement{.transaction = false, .writes = false};
inline constexpr CanvasShape kReadTransaction{.transaction = true, .writes = false};
inline constexpr CanvasShape kWriteStatement{.transaction = false, .writes = true};
inline constexpr CanvasShape kWriteTransaction{.transaction = true, .writes = true};

// Checks of the arguments alone, run before the database is touched.
struct NoCheck {
  template <class A>
  Status operator()(const A&) const {
    return {};
  }
};

// `work(conn, args, now)` returns a Result<T> or a Status; `check(args)` a
// Status; `write(value)` the answer text of a value.
template <DeclaredArgs A, class Work, class Check = NoCheck, class Write = WriteJson>
void run_canvas(shell::CommandCall call, CanvasShape shape, Work work, Check check = {}, Write write = {}) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, A args, f.args<A>());
  using R = std::invoke_result_t<Work&, db::Connection&, const A&, std::int64_t>;
  std::move(f).run(
      [db = std::move(db), args = std::move(args), shape, work = std::move(work), check = std::move(check)]() -> R {
        TRY(check(std::as_const(args)));
        const std::int64_t now = base::time::now_unix_seconds();
        std::optional<db::WritePass> pass;
        if (shape.writes) {
          TRY_ASSIGN(db::WritePass p, db->write_pass());
          pass.emplace(std::move(p));
        }
        db::DbLock lock = db->lock();
        if (!shape.transaction) return work(lock.conn(), std::as_const(args), now);
        TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(lock.conn()));
        R outcome = work(lock.conn(), std::as_const(args), now);
        if (!outcome) return outcome;
        TRY(tx.commit());
        return outcome;
      },
      std::move(write));
}

}  // namespace lumenarch::commands::project_canvas
