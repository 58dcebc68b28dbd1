/*
 * Turns the counts taken around a run into a verdict. count_tables fills one TableCounts at a
 * time; the caller supplies the one from before the run, and reconcile takes the second, compares
 * the two with the migrated counters and words each mismatch as an unexplained difference. The
 * same BackfillReport is then serialized twice, compact for the database row and pretty for the
 * caller. The row is inserted before the verdict is returned, so a failed reconciliation still
 * leaves its evidence behind.
 */
#include "core/canvas_migrate/report.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/canvas_migrate/inventory.hpp"
#include "core/canvas_migrate/run_steps.hpp"
#include "db/connection.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out.append(separator);
    out.append(t);
  }
  return out;
}

std::string write_report(const BackfillReport& report, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  report.to_json(w);
  return out;
}

}  // namespace

// The first count that fails ends the function, so a caller gets all seven numbers or an error,
// not a partly filled struct.
Result<TableCounts> count_tables(db::Connection& conn) {
  TableCounts c;
  TRY_ASSIGN(c.assets, count_rows(conn, "assets"));
  TRY_ASSIGN(c.projects, count_rows(conn, "projects"));
  TRY_ASSIGN(c.threads, count_rows(conn, "creative_threads"));
  TRY_ASSIGN(c.nodes, count_rows(conn, "canvas_nodes"));
  TRY_ASSIGN(c.edges, count_rows(conn, "canvas_edges"));
  TRY_ASSIGN(c.generation_links, count_rows(conn, "thread_generation_links"));
  TRY_ASSIGN(c.agent_links, count_rows(conn, "thread_agent_links"));
  return c;
}

void BackfillReport::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("reportId", report_id);
  w.field("backfillVersion", kBackfillVersion);
  w.field("generation", generation);
  w.field("agent", agent);
  w.field("assetCountBefore", before.assets);
  w.field("assetCountAfter", after.assets);
  w.field("projectCountBefore", before.projects);
  w.field("projectCountAfter", after.projects);
  w.field("threadCountBefore", before.threads);
  w.field("threadCountAfter", after.threads);
  w.field("nodeCountBefore", before.nodes);
  w.field("nodeCountAfter", after.nodes);
  w.field("edgeCountBefore", before.edges);
  w.field("edgeCountAfter", after.edges);
  w.field("generationLinkCountBefore", before.generation_links);
  w.field("generationLinkCountAfter", after.generation_links);
  w.field("agentLinkCountBefore", before.agent_links);
  w.field("agentLinkCountAfter", after.agent_links);
  // A constant, not a measurement; a changed number of assets shows up through the asset check in
  // reconcile.
  w.field("assetCopies", std::uint64_t{0});
  w.field("deterministicCorrelations", deterministic_correlations);
  w.field("deterministicMerges", deterministic_merges);
  w.field("unexplainedDifferences", unexplained_differences);
  w.field("failures", failures);
  w.end_object();
}

Result<std::string> report_json(const BackfillReport& report) { return write_report(report, json::Style::Compact); }

// The link has to match both the source id and the thread id, so a source linked to a different
// thread is counted too. So is a done row whose thread_id is NULL, because NULL equals nothing in
// SQL.
Result<std::int64_t> count_unlinked_done_sources(db::Connection& conn) {
  return conn.query_row(R"(SELECT COUNT(*) FROM canvas_migrate_sources source
             WHERE source.backfill_version=?1 AND source.status='done' AND (
               (source.source_kind='generation' AND NOT EXISTS(
                 SELECT 1 FROM thread_generation_links link
                 WHERE link.generation_conversation_id=source.source_id AND link.thread_id=source.thread_id
               )) OR
               (source.source_kind='agent' AND NOT EXISTS(
                 SELECT 1 FROM thread_agent_links link
                 WHERE link.run_id=source.source_id AND link.thread_id=source.thread_id
               ))
             ))",
                        [](db::Row r) { return r.get_i64(0); }, kBackfillVersion);
}

Result<std::string> reconcile(db::DbState& db, BackfillReport& report) {
  {
    db::DbLock lock = db.lock();
    TRY_ASSIGN(report.after, count_tables(lock.conn()));
  }
  // A reference into the report, so what is pushed here also lands in the stored payload.
  // Projects, threads, nodes and edges are reported but not compared.
  auto& diffs = report.unexplained_differences;
  if (report.after.assets != report.before.assets)
    diffs.push_back(fmt::format("asset count changed {} -> {}", report.before.assets, report.after.assets));
  // Each migrated source must add exactly one link: 10 before and 13 after needs migrated to be 3.
  // The sign is tested first because a delta of -1 cast to unsigned would become a huge count.
  const std::int64_t generation_delta = report.after.generation_links - report.before.generation_links;
  if (generation_delta < 0 || static_cast<std::uint64_t>(generation_delta) != report.generation.migrated)
    diffs.push_back(fmt::format("generation link delta {} != migrated {}", generation_delta, report.generation.migrated));
  const std::int64_t agent_delta = report.after.agent_links - report.before.agent_links;
  if (agent_delta < 0 || static_cast<std::uint64_t>(agent_delta) != report.agent.migrated)
    diffs.push_back(fmt::format("agent link delta {} != migrated {}", agent_delta, report.agent.migrated));
  std::int64_t unlinked = 0;
  {
    db::DbLock lock = db.lock();
    TRY_ASSIGN(unlinked, count_unlinked_done_sources(lock.conn()));
  }
  if (unlinked != 0) diffs.push_back(fmt::format("{} completed ledger sources have no matching execution link", unlinked));

  // Serialized only after the last check, so that the stored row carries every difference found.
  TRY_ASSIGN(const std::string payload, report_json(report));
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    db::DbLock lock = db.lock();
    TRY(lock->execute("INSERT INTO canvas_migrate_reports (id,backfill_version,payload_json,created_at) VALUES "
                      "(?1,?2,?3,?4)",
                      report.report_id, kBackfillVersion, payload, base::time::now_unix_seconds()));
  }
  // Both the write pass and the lock have ended with the block above, so the hook runs without
  // them.
  notify_run_step(RunStep::ReportStored);
  if (!diffs.empty())
    return fail(AppError::other(
        fmt::format("PB5 reconciliation failed (report {}): {}", report.report_id, join(diffs, "; "))));
  return write_report(report, json::Style::Pretty);
}

}  // namespace lumenarch::core::canvas_migrate
