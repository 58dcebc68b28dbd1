#include "core/canvas_migrate/run_copy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ids.hpp"
#include "core/canvas_migrate/apply.hpp"
#include "core/canvas_migrate/backup.hpp"
#include "core/canvas_migrate/discovery.hpp"
#include "core/canvas_migrate/ledger.hpp"
#include "core/canvas_migrate/plan.hpp"
#include "core/canvas_migrate/report.hpp"
#include "core/canvas_migrate/run_steps.hpp"
#include "core/canvas_migrate/source_records.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/project_canvas/projection_lookups.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

RunStepHook& run_step_hook() {
  static RunStepHook hook;
  return hook;
}

SourceKindSummary& summary_of(BackfillReport& report, std::string_view kind) {
  return kind == kGenerationKind ? report.generation : report.agent;
}

// One source: skipped, recorded as already linked, projected, or cleaned
// up and recorded as failed. Only a ledger, lookup or recording failure is
// returned; a failed projection is the source's, not the run's.
Status process_source(db::DbState& db, const SourceInventory& inv, const BackfillPlan& plan,
                      std::string_view source_key, BackfillReport& report) {
  const auto [kind, id] = split_source_key(source_key);
  SourceKindSummary& summary = summary_of(report, kind);

  TRY_ASSIGN(const std::optional<std::string> status, ledger_status(db, kind, id));
  if (status && (*status == kStatusDone || *status == kStatusDeleted)) {
    ++summary.skipped;
    return {};
  }

  const auto link = kind == kGenerationKind ? project_canvas::ExecutionLink::Generation
                                            : project_canvas::ExecutionLink::Agent;
  TRY_ASSIGN(const std::optional<std::string> linked, project_canvas::lookup_thread_id(db, link, id));
  if (linked) {
    TRY_ASSIGN(const std::optional<records::CreativeThread> thread, project_canvas::get_thread(db, *linked));
    TRY(record_source(db, kind, id,
                      LedgerEntry{.status = kStatusDone,
                                  .project_id = thread_project_id(thread),
                                  .thread_id = *linked,
                                  .diagnostic = std::string(kAlreadyProjected)},
                      {}));
    ++summary.skipped;
    return {};
  }

  const auto entry = plan.sources.find(std::string(source_key));
  if (entry == plan.sources.end()) return fail(AppError::other(fmt::format("missing project for {}", source_key)));
  const PlannedSource& planned = entry->second;
  std::vector<std::string> node_keys;
  if (kind == kGenerationKind) {
    if (const GenerationSource* s = find_generation_source(inv, id)) node_keys = generation_node_keys(*s);
  } else if (const AgentSource* a = find_agent_source(inv, id)) {
    node_keys = agent_node_keys(*a);
  }

  const ApplyTarget target{.project_id = planned.project_id, .source_key = source_key, .kind = kind,
                           .source_id = id, .thread_id = planned.thread_id};
  Result<std::vector<std::string>> applied = apply_source(db, inv, plan, target);
  if (applied) {
    TRY(record_source(db, kind, id,
                      LedgerEntry{.status = kStatusDone, .project_id = planned.project_id,
                                  .thread_id = planned.thread_id, .diagnostic = std::nullopt},
                      *applied));
    ++summary.migrated;
    return {};
  }

  std::string failure = fmt::format("{} {}: {}", kind, id, applied.error().display());
  // What the cleanup cannot take back shows up in the reconciliation.
  (void)cleanup_failed_source(db, kind, id, planned.thread_id, node_keys);
  TRY(record_source(db, kind, id,
                    LedgerEntry{.status = kStatusFailed, .project_id = planned.project_id, .thread_id = std::nullopt,
                                .diagnostic = failure},
                    {}));
  report.failures.push_back(std::move(failure));
  ++summary.failed;
  return {};
}

}  // namespace

void set_run_step_hook(RunStepHook hook) { run_step_hook() = std::move(hook); }

void notify_run_step(RunStep step) {
  if (const RunStepHook& hook = run_step_hook()) hook(step);
}

std::vector<std::pair<std::int64_t, std::string>> source_order(const SourceInventory& inventory) {
  std::vector<std::pair<std::int64_t, std::string>> order;
  order.reserve(inventory.generation_sources.size() + inventory.agent_sources.size());
  for (const auto& [id, s] : inventory.generation_sources) order.emplace_back(s.created_at, source_key(kGenerationKind, id));
  for (const auto& [id, a] : inventory.agent_sources) order.emplace_back(a.created_at, source_key(kAgentKind, id));
  std::sort(order.begin(), order.end());
  return order;
}

Result<std::string> run_copy(const std::filesystem::path& database) {
  TRY_ASSIGN(const std::filesystem::path path, resolve_database_path(database));
  if (!in_rehearsal_folder(path.parent_path()))
    return fail(AppError::other("拒绝迁移：run-copy 只接受 canvas-migrate-copy-* 演练目录中的数据库副本"));

  TRY_ASSIGN(const db::DbHandle db, db::open_state(path));
  TRY(db::migrate(*db));
  notify_run_step(RunStep::Migrated);

  TRY_ASSIGN(const SourceInventory inv, discover_sources(*db));
  const BackfillPlan plan = canvas_migrate::plan(inv);

  BackfillReport report;
  {
    db::DbLock lock = db->lock();
    TRY_ASSIGN(report.before, count_tables(lock.conn()));
  }
  report.after = report.before;
  report.report_id = base::ids::new_ulid_string();
  report.generation.discovered = inv.generation_sources.size();
  report.agent.discovered = inv.agent_sources.size();
  report.deterministic_correlations = plan.deterministic_correlations;
  report.deterministic_merges = plan.deterministic_merges;

  for (const auto& [created_at, key] : source_order(inv)) TRY(process_source(*db, inv, plan, key, report));
  return reconcile(*db, report);
}

}  // namespace lumenarch::core::canvas_migrate
