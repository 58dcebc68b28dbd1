#include "core/canvas_migrate/run_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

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
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

// The auxiliary indexes that the projections' lookups go through.
constexpr std::array<std::string_view, 8> kRunIndexes{
    "lumenarch_aux_assets_store_path",  "lumenarch_aux_canvas_edges_from",
    "lumenarch_aux_canvas_edges_to",    "lumenarch_aux_canvas_nodes_right",
    "lumenarch_aux_canvas_nodes_left",  "lumenarch_aux_canvas_nodes_width",
    "lumenarch_aux_generation_task_conversation", "lumenarch_aux_generation_task_id",
};

// The ids of nodes and edges are hashes, so a batch's index entries land on
// pages all over their trees, and a commit writes out every page it touched.
// As the trees grow, a small batch touches more pages per source; a batch
// this large shares most pages between its sources at any library size, and
// its dirty pages still fit the connection's page cache.
constexpr std::size_t kSourcesPerCommit = 1024;

RunStepHook& run_step_hook() {
  static RunStepHook hook;
  return hook;
}

// What a node of a generation source stands for, as its projection
// writes it: the kind, the role, the produced asset, the prompt's text, and
// the job whose turn it shows.
struct ExpectedNode {
  std::string_view kind;
  std::optional<std::string_view> role;
  std::optional<std::string> asset_id;
  std::optional<std::string> prompt;
  std::string job_id;
};

std::unordered_map<std::string, ExpectedNode> expected_nodes(const GenerationSource& source) {
  std::unordered_map<std::string, ExpectedNode> out;
  for (GenerationTurn& t : generation_turns(source)) {
    const std::string turn = fmt::format("{}:{}", t.job_id, t.turn_key);
    out.emplace(fmt::format("gen-prompt:{}:0", turn), ExpectedNode{"prompt", std::nullopt, std::nullopt, t.prompt, t.job_id});
    out.emplace(fmt::format("gen-parent:{}:0", turn), ExpectedNode{"asset", "output", std::nullopt, std::nullopt, t.job_id});
    for (std::size_t i = 0; i < t.references.size(); ++i)
      out.emplace(fmt::format("gen-reference:{}:{}", turn, i),
                  ExpectedNode{"asset", "reference", std::nullopt, std::nullopt, t.job_id});
    for (const std::string& asset : t.output_asset_ids)
      out.emplace(fmt::format("gen-output:{}:{}", turn, asset),
                  ExpectedNode{"asset", "output", asset, std::nullopt, t.job_id});
  }
  return out;
}

// Whether the source's nodes already stand outside the planned project and
// thread as the program's own projection of the same generation left them:
// each of its kind, role, asset and prompt, in the thread that its job was
// filed under when it ran (the job id linked as the conversation). Such a
// source is skipped. Nodes of the same ids that stand for something else
// (another conversation's turn of the same job and turn key) are no reason
// to skip: the projection then fails on them, as a conflict should.
Result<bool> shown_live_elsewhere(db::DbState& db, const GenerationSource& source,
                                  std::span<const std::string> node_keys, const PlannedSource& planned) {
  if (node_keys.empty()) return false;
  const std::unordered_map<std::string, ExpectedNode> expected = expected_nodes(source);
  db::DbLock lock = db.lock();
  db::Connection& conn = lock.conn();
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT n.id,n.kind,n.role,n.asset_id,CASE WHEN n.kind='prompt' AND json_valid(n.payload_json) "
                          "THEN json_extract(n.payload_json,'$.text') END,n.thread_id,l.thread_id FROM canvas_nodes n "
                          "LEFT JOIN thread_generation_links l ON l.generation_conversation_id=?4 WHERE n.id=?1 AND "
                          "NOT (n.project_id=?2 AND n.thread_id IS ?3)"));
  bool any = false;
  for (const std::string& key : node_keys) {
    const auto want = expected.find(key);
    if (want == expected.end()) continue;
    TRY(st.reset());
    TRY(st.bind_all(key, planned.project_id, planned.thread_id, want->second.job_id));
    TRY_ASSIGN(const bool found, st.step());
    if (!found) continue;
    any = true;
    const db::Row r = st.row();
    TRY_ASSIGN(const std::string kind, r.get_text(1));
    TRY_ASSIGN(const std::optional<std::string> role, r.get_opt_text(2));
    TRY_ASSIGN(const std::optional<std::string> asset, r.get_opt_text(3));
    TRY_ASSIGN(const std::optional<std::string> text, r.get_opt_text(4));
    TRY_ASSIGN(const std::optional<std::string> thread, r.get_opt_text(5));
    TRY_ASSIGN(const std::optional<std::string> filed, r.get_opt_text(6));
    const ExpectedNode& e = want->second;
    const bool same = kind == e.kind && role == e.role && (!e.asset_id || asset == e.asset_id) &&
                      (!e.prompt || text == e.prompt) && filed && thread == filed;
    if (!same) return false;
  }
  return any;
}

SourceKindSummary& summary_of(BackfillReport& report, std::string_view kind) {
  return kind == kGenerationKind ? report.generation : report.agent;
}

// One source: skipped, recorded as already linked, projected, or cleaned
// up and recorded as failed. Only a ledger, lookup or recording failure is
// returned; a failed projection is the source's, not the run's.
Status process_source(db::DbState& db, const SourceInventory& inv, const BackfillPlan& plan,
                      const ThreadTally& threads, std::string_view source_key, BackfillReport& report) {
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

  // The program itself may have put the source's generation on a canvas
  // under a link of another key (a job filed without a conversation): its
  // nodes stand in another thread. Replaying them there would fail, and
  // set-up would have made a project for nothing. It has no link of its
  // own, so it gets no ledger row, which would claim one.
  if (const GenerationSource* s = kind == kGenerationKind ? find_generation_source(inv, id) : nullptr) {
    TRY_ASSIGN(const bool shown_live, shown_live_elsewhere(db, *s, node_keys, planned));
    if (shown_live) {
      ++summary.skipped;
      return {};
    }
  }

  const ApplyTarget target{.project_id = planned.project_id, .source_key = source_key, .kind = kind,
                           .source_id = id, .thread_id = planned.thread_id, .threads = &threads};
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
  {
    // A rehearsal copy in write-ahead mode: a commit need not wait for the
    // disk. A crash of the machine loses at most the last commits, whose
    // sources a later run finds unrecorded and takes up again. The pages
    // that the savepoints of a batch keep for their rollback stay in memory.
    db::DbLock lock = db->lock();
    TRY(lock->execute_batch("PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"));
  }
  TRY(db::migrate(*db));
  // Without these each source's lookups read the whole canvas written so far.
  TRY(db::aux::build_now(*db, kRunIndexes));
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

  // Sources are committed a batch at a time, each batch whole: a commit per
  // unit of work would write the same pages out again and again. The units
  // inside stay savepoints of their own, so a failed one takes back what it
  // wrote, as before. A run that stops loses at most the open batch, which
  // a later run projects afresh.
  const ThreadTally threads = tally_threads(plan, inv);
  std::size_t in_batch = 0;
  auto commit_batch = [&]() -> Status {
    in_batch = 0;
    db::DbLock lock = db->lock();
    if (lock->is_autocommit()) return {};
    return lock->execute_batch("COMMIT");
  };
  for (const auto& [created_at, key] : source_order(inv)) {
    if (in_batch == 0) {
      db::DbLock lock = db->lock();
      TRY(lock->execute_batch("BEGIN DEFERRED"));
    }
    if (Status done = process_source(*db, inv, plan, threads, key, report); !done) {
      (void)commit_batch();  // what the run did up to here stays, as it would unbatched
      return fail(std::move(done.error()));
    }
    if (++in_batch == kSourcesPerCommit) TRY(commit_batch());
  }
  TRY(commit_batch());
  return reconcile(*db, report);
}

}  // namespace lumenarch::core::canvas_migrate
