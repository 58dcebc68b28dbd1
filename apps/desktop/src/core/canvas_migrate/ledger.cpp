/*
 * Reads and writes the per-source rows of canvas_migrate_sources and undoes the traces of a failed
 * source. Both writing functions take the write pass first and the connection lock second, and
 * they should keep that one order. Cleanup runs as a single transaction from nodes to links to the
 * thread, since whether the thread may go depends on the links left. Recording measures the
 * surviving nodes before it starts to write and announces the step after it has let go of the
 * database.
 */
#include "core/canvas_migrate/ledger.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/time.hpp"
#include "core/canvas_migrate/inventory.hpp"
#include "core/canvas_migrate/run_steps.hpp"
#include "core/canvas_migrate/source_records.hpp"
#include "db/connection.hpp"
#include "db/probes.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

// The smallest rectangle around the nodes added so far. For a node at (100,50) sized 200x100 and
// one at (400,0) sized 100x100 it spans x 100 to 500 and y 0 to 150, so the region is 400 wide and
// 150 high.
struct Box {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::uint64_t count = 0;

  void add(double x, double y, double w, double h) {
    // The first node sets the box outright. Comparing it with the initial zeros would stretch the
    // box to the origin.
    if (count == 0) {
      min_x = x, min_y = y, max_x = x + w, max_y = y + h;
    } else {
      min_x = std::min(min_x, x), min_y = std::min(min_y, y);
      max_x = std::max(max_x, x + w), max_y = std::max(max_y, y + h);
    }
    ++count;
  }
};

// Members in byte order, as the stored region always has them.
std::string region_json(const Box& b) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("height", b.max_y - b.min_y);
  w.field("nodeCount", b.count);
  w.field("width", b.max_x - b.min_x);
  w.field("x", b.min_x);
  w.field("y", b.min_y);
  w.end_object();
  return out;
}

// Gives none for an empty list and also when no listed node exists any more, so the ledger row
// then has no region instead of one of size zero.
Result<std::optional<std::string>> region_of(db::DbState& db, std::span<const std::string> node_ids) {
  if (node_ids.empty()) return std::optional<std::string>{};
  Box box;
  {
    // One lock over the whole loop keeps the nodes from changing between reads. The block ends it
    // before the JSON is built and before record_source takes its own.
    db::DbLock lock = db.lock();
    for (const std::string& id : node_ids) {
      TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT x,y,width,height FROM canvas_nodes WHERE id=?1"));
      TRY(st.bind_all(id));
      TRY_ASSIGN(const bool found, st.step());
      // Nodes that have been removed are left out of both the box and nodeCount.
      if (!found) continue;
      const db::Row r = st.row();
      TRY_ASSIGN(const double x, r.get_f64(0));
      TRY_ASSIGN(const double y, r.get_f64(1));
      TRY_ASSIGN(const double w, r.get_f64(2));
      TRY_ASSIGN(const double h, r.get_f64(3));
      box.add(x, y, w, h);
    }
  }
  if (box.count == 0) return std::optional<std::string>{};
  return std::optional<std::string>(region_json(box));
}

}  // namespace

Result<std::optional<std::string>> ledger_status(db::DbState& db, std::string_view kind, std::string_view source_id) {
  db::DbLock lock = db.lock();
  TRY_ASSIGN(const bool exists, db::table_exists(lock.conn(), "canvas_migrate_sources"));
  // A database that has never had the ledger answers like one without a row for this source, so
  // callers need no test of their own.
  if (!exists) return std::optional<std::string>{};
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT status FROM canvas_migrate_sources WHERE "
                                                    "backfill_version=?1 AND source_kind=?2 AND source_id=?3"));
  TRY(st.bind_all(kBackfillVersion, kind, source_id));
  TRY_ASSIGN(const bool found, st.step());
  if (!found) return std::optional<std::string>{};
  TRY_ASSIGN(std::string status, st.row().get_text(0));
  return std::optional<std::string>(std::move(status));
}

Status cleanup_failed_source(db::DbState& db, std::string_view kind, std::string_view source_id,
                             std::string_view thread_id, std::span<const std::string> node_keys) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  db::DbLock lock = db.lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // A key may name a node of another thread (another source with the same
  // job id and turn key): that node is not this source's to remove.
  for (const std::string& key : node_keys)
    TRY(conn.execute("DELETE FROM canvas_nodes WHERE id=?1 AND thread_id=?2", key, thread_id));
  if (kind == kGenerationKind) {
    TRY(conn.execute("DELETE FROM thread_generation_links WHERE generation_conversation_id=?1", source_id));
    // The jobs stay in the queue and lose just their project and thread. The condition comes from
    // kConversationJobsWhere and takes the conversation key as its parameter.
    TRY(conn.execute(fmt::format("UPDATE task_queue SET project_id=NULL,thread_id=NULL WHERE {}", kConversationJobsWhere),
                     source_id));
  } else {
    TRY(conn.execute("DELETE FROM thread_agent_links WHERE run_id=?1", source_id));
    // The thread test leaves a run alone that is stamped with a different thread than the planned
    // one.
    TRY(conn.execute("UPDATE cloud_agent_runs SET thread_id=NULL,creative_launch_id=NULL WHERE run_id=?1 AND "
                     "thread_id=?2",
                     source_id, thread_id));
  }
  // Must follow the link deletions above: inside the transaction it already sees them, so this
  // source's own link no longer counts. Several sources can share one thread, and a link of either
  // kind keeps it.
  TRY_ASSIGN(const bool linked,
             conn.query_row("SELECT EXISTS(SELECT 1 FROM thread_generation_links WHERE thread_id=?1 UNION ALL SELECT 1 "
                            "FROM thread_agent_links WHERE thread_id=?1)",
                            [](db::Row r) { return r.get_bool(0); }, thread_id));
  if (!linked) TRY(conn.execute("DELETE FROM creative_threads WHERE id=?1", thread_id));
  return tx.commit();
}

Status record_source(db::DbState& db, std::string_view kind, std::string_view source_id, const LedgerEntry& entry,
                     std::span<const std::string> node_ids) {
  const std::int64_t now = base::time::now_unix_seconds();
  // region_of locks the database itself, so it runs before this function takes the write pass and
  // its own lock.
  TRY_ASSIGN(const std::optional<std::string> region, region_of(db, node_ids));
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    db::DbLock lock = db.lock();
    // Parameter ?9 fills both times of a new row. On a conflict created_at is missing from the
    // update list, while the other outcome columns are replaced, even by null, so nothing of an
    // earlier outcome lingers.
    TRY(lock->execute(
        "INSERT INTO canvas_migrate_sources (backfill_version,source_kind,source_id,status,project_id,thread_id,"
        "region_json,diagnostic,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9) "
        "ON CONFLICT(backfill_version,source_kind,source_id) DO UPDATE SET status=excluded.status,"
        "project_id=excluded.project_id,thread_id=excluded.thread_id,region_json=excluded.region_json,"
        "diagnostic=excluded.diagnostic,updated_at=excluded.updated_at",
        kBackfillVersion, kind, source_id, entry.status, entry.project_id, entry.thread_id, region, entry.diagnostic,
        now));
  }
  // Stands outside the block so that the row is written and both the lock and the pass are
  // released before the step is announced.
  notify_run_step(RunStep::LedgerWritten);
  return {};
}

}  // namespace lumenarch::core::canvas_migrate
