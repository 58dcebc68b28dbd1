/*
 * Builds a JSON report of what a backfill would do, from a database opened read-only. The path is
 * resolved, the sources are discovered and planned, and then the connection is locked again for
 * the schema version, the ledger and the row counts. The report shows sources twice: by the
 * project they record themselves, and by the project the plan sends them to, so those without a
 * project appear under a system project in the second list.
 */
#include "core/canvas_migrate/preview.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "core/canvas_migrate/backup.hpp"
#include "core/canvas_migrate/discovery.hpp"
#include "core/canvas_migrate/plan.hpp"
#include "core/canvas_migrate/source_records.hpp"
#include "db/migrate.hpp"
#include "db/probes.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_migrate {

Result<std::int64_t> count_rows(db::Connection& conn, TableName table) {
  TRY_ASSIGN(const bool exists, db::table_exists(conn, table.view()));
  // Older schemas lack some of these tables; they report 0 and the preview still succeeds.
  if (!exists) return std::int64_t{0};
  // SQL cannot bind a table name as a parameter, so it goes into the text, which is why the
  // argument is a TableName and not a plain string.
  return conn.query_row(fmt::format("SELECT COUNT(*) FROM {}", table.view()),
                        [](db::Row r) { return r.get_i64(0); });
}

void SourceKindSummary::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("discovered", discovered);
  w.field("migrated", migrated);
  w.field("skipped", skipped);
  w.field("failed", failed);
  w.end_object();
}

namespace {

struct Distribution {
  std::uint64_t generation = 0;
  std::uint64_t agent = 0;
  std::uint64_t nodes = 0;
};

// Adds the ledger rows of one kind to the summary, for the current backfill version alone. The
// caller must know that the table exists, since prepare fails without it.
Status count_ledger(db::Connection& conn, std::string_view kind, SourceKindSummary& summary) {
  TRY_ASSIGN(db::Statement st, conn.prepare(
      "SELECT status,COUNT(*) FROM canvas_migrate_sources WHERE backfill_version=?1 AND source_kind=?2 "
      "GROUP BY status"));
  TRY(st.bind_all(kBackfillVersion, kind));
  return st.for_each([&](db::Row r) -> Status {
    TRY_ASSIGN(std::string status, r.get_text(0));
    TRY_ASSIGN(std::int64_t n, r.get_i64(1));
    const auto count = static_cast<std::uint64_t>(n);
    // Sources that are done and those whose result was deleted both count as skipped. A status
    // other than these three is counted nowhere, so the parts need not add up to `discovered`.
    if (status == "done" || status == "deleted") summary.skipped += count;
    else if (status == "failed") summary.failed += count;
    return {};
  });
}

// The order of the tests decides: a sessions table outweighs a canvases table, and the version
// matters just when neither exists. Version 20 without both gives "formal-v20-or-earlier", while
// version 22 without both gives "unknown-incompatible".
std::string_view lineage(bool sessions, bool canvases, std::int64_t version) {
  if (sessions) return "unpublished-canvas-session-v21-v23; rebuild from v20 backup";
  if (canvases) return "project-canvas-v21-v23";
  if (version < 21) return "formal-v20-or-earlier";
  return "unknown-incompatible";
}

}  // namespace

Result<std::string> preview(const std::filesystem::path& database) {
  TRY_ASSIGN(std::filesystem::path path, resolve_database_path(database));
  TRY_ASSIGN(db::DbHandle db, open_read_only(path));
  TRY_ASSIGN(SourceInventory inv, discover_sources(*db));
  // Qualified because the variable `plan` hides the function of that name from its own declaration
  // on.
  const BackfillPlan plan = canvas_migrate::plan(inv);

  // Taken after discover_sources has returned, because that function locks the same DbState
  // itself. Being declared after `db`, the lock is released before the handle goes away.
  auto lock = db->lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(const std::int64_t version, db::user_version(conn));
  TRY_ASSIGN(const bool has_sessions, db::table_exists(conn, "creative_sessions"));
  TRY_ASSIGN(const bool has_canvases, db::table_exists(conn, "project_canvases"));

  // Counts what discovery kept, so rows it passed over, such as metadata with unreadable JSON, are
  // missing here. The ledger counts are added separately and may include sources that no longer
  // exist.
  SourceKindSummary generation{.discovered = inv.generation_sources.size()};
  SourceKindSummary agent{.discovered = inv.agent_sources.size()};
  TRY_ASSIGN(const bool has_ledger, db::table_exists(conn, "canvas_migrate_sources"));
  if (has_ledger) {
    TRY(count_ledger(conn, kGenerationKind, generation));
    TRY(count_ledger(conn, kAgentKind, agent));
  }

  // Grouped by the project a source records itself; none sorts first.
  std::map<std::optional<std::string>, Distribution> distribution;
  for (const auto& [id, s] : inv.generation_sources) {
    // The first access creates a zeroed entry. Sources without a project, including those with
    // conflicting ones, gather under the empty optional.
    Distribution& d = distribution[s.project_id];
    d.generation += 1;
    d.nodes += estimated_node_count(s);
  }
  for (const auto& [id, a] : inv.agent_sources) {
    Distribution& d = distribution[a.project_id];
    d.agent += 1;
    d.nodes += estimated_node_count(a);
  }

  TRY_ASSIGN(const std::int64_t assets, count_rows(conn, "assets"));
  // Counts table rows, not sources: a conversation known just from metadata or jobs adds to the
  // discovered sources but not to this number.
  TRY_ASSIGN(const std::int64_t conversations, count_rows(conn, "generation_conversations"));
  TRY_ASSIGN(const std::int64_t runs, count_rows(conn, "cloud_agent_runs"));
  TRY_ASSIGN(const std::int64_t projects, count_rows(conn, "projects"));

  std::uint64_t threads = 0;
  // Each set holds distinct thread ids, so sources merged into one thread within a project count
  // once.
  for (const auto& [project, set] : plan.project_threads) threads += set.size();
  std::uint64_t nodes = 0;
  for (const auto& [project, n] : plan.estimated_nodes) nodes += n;

  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.field("backfillVersion", kBackfillVersion);
  w.field("schemaVersion", version);
  w.field("migrationLineage", lineage(has_sessions, has_canvases, version));
  w.field("hasUnpublishedCreativeSessions", has_sessions);
  w.field("hasProjectCanvases", has_canvases);
  w.field("generation", generation);
  w.field("agent", agent);
  w.field("assetCount", assets);
  w.field("generationConversationCount", conversations);
  w.field("agentRunCount", runs);
  w.field("existingProjectCount", projects);
  // Projects that receive at least one source, in contrast to existingProjectCount, which counts
  // rows of the projects table. A system project is included here once the plan uses it.
  w.field("targetProjectCount", static_cast<std::uint64_t>(plan.source_counts.size()));
  w.field("targetThreadCount", threads);
  w.field("estimatedNodeCount", nodes);
  w.field("deterministicCorrelations", plan.deterministic_correlations);
  w.field("deterministicMerges", plan.deterministic_merges);
  w.field("unscopedShardRule", plan.unscoped_shard_rule);
  w.key("projectSourceDistribution");
  w.begin_array();
  for (const auto& [project, d] : distribution) {
    w.begin_object();
    w.field("projectId", project);
    w.field("generationSources", d.generation);
    w.field("agentSources", d.agent);
    w.field("estimatedNodes", d.nodes);
    w.end_object();
  }
  w.end_array();
  w.key("canvases");
  w.begin_array();
  // source_counts leads because it has an entry for each target; plan() fills the thread and
  // estimate maps under the same key. The fallbacks in this loop keep a missing entry from being
  // dereferenced.
  for (const auto& [project, count] : plan.source_counts) {
    const auto title = plan.project_titles.find(project);
    const auto set = plan.project_threads.find(project);
    const auto est = plan.estimated_nodes.find(project);
    const std::uint64_t n = est == plan.estimated_nodes.end() ? 0 : est->second;
    // Derived from the estimate alone, so it is the size of a regular grid of cells and not a
    // measured layout.
    const CanvasExtent extent = estimated_extent(n);
    w.begin_object();
    w.field("projectId", project);
    // Shows the id in place of a name when the plan has no title for the project.
    w.field("projectName", title == plan.project_titles.end() ? project : title->second);
    w.field("sourceCount", count);
    w.field("threadCount", static_cast<std::uint64_t>(set == plan.project_threads.end() ? 0 : set->second.size()));
    w.field("estimatedNodes", n);
    w.field("estimatedWidth", extent.width);
    w.field("estimatedHeight", extent.height);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace lumenarch::core::canvas_migrate
