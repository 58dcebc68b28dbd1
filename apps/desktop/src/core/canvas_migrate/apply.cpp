/*
 * Puts one source of a backfill plan onto a canvas. apply_source makes the project and the thread
 * exist, then hands over to the generation path or the agent path, and each of these collects the
 * node ids it gets back. Database work goes through small helpers that take the write pass and the
 * lock for themselves and let go on return, so nothing is held from one step to the next. The
 * generation path also carries the stored paths of earlier outputs from turn to turn, to find each
 * turn's parent.
 */
#include "core/canvas_migrate/apply.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/canvas_migrate/run_steps.hpp"
#include "core/canvas_migrate/source_records.hpp"
#include "core/library/assets.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "core/project_canvas/canvas_store.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "records/cloud_agent_run.hpp"
#include "records/cloud_run_records.hpp"

namespace lumenarch::core::canvas_migrate {

namespace canvas = core::project_canvas;

namespace {

constexpr std::string_view kNewDraft = R"({"schema_version":1})";
constexpr std::string_view kLaunchProvider = "cloud";

// The shape of the canvas commands' bodies: the write pass, the lock and one
// deferred transaction around `work(conn, now)`.
template <class Work>
auto in_transaction(db::DbState& db, Work work) -> decltype(work(std::declval<db::Connection&>(), std::int64_t{})) {
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  db::DbLock lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(lock.conn()));
  auto outcome = work(lock.conn(), now);
  // A failed outcome leaves here, before the commit, so only work that succeeded as a whole is
  // committed.
  if (!outcome) return outcome;
  TRY(tx.commit());
  return outcome;
}

// One statement by itself, outside any transaction.
template <class... A>
Status write_statement(db::DbState& db, std::string_view sql, const A&... args) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  db::DbLock lock = db.lock();
  TRY(lock->execute(sql, args...));
  return {};
}

// A failing query counts as no.
template <class... A>
bool asks_true(db::DbState& db, std::string_view sql, const A&... args) {
  // The lock lasts for this one query and is free again on return, so callers can ask in a loop
  // between their own locked steps.
  db::DbLock lock = db.lock();
  auto answer = lock->query_row(sql, [](db::Row r) { return r.get_bool(0); }, args...);
  return answer && *answer;
}

// ---- set-up

Status set_up_project(db::DbState& db, const SourceInventory& inv, const BackfillPlan& plan,
                      std::string_view project_id) {
  // A project the inventory already names needs only its canvas. Any other must have a title in
  // the plan, or the source fails before anything is written.
  if (inv.project_names.contains(std::string(project_id))) {
    TRY(canvas::ensure_canvas(db, project_id));
    return {};
  }
  const auto title = plan.project_titles.find(std::string(project_id));
  if (title == plan.project_titles.end())
    return fail(AppError::other(fmt::format("missing system project title for {}", project_id)));
  // One text serves as both path and key: project "p1" gets "system:p1" for each, so two projects
  // with different ids never share a workspace key.
  const std::string workspace = fmt::format("system:{}", project_id);
  const records::ProjectCanvasMaterializeInput project{
      .project_id = std::string(project_id),
      .name = title->second,
      .workspace_path = workspace,
      .workspace_key = workspace,
      .kind = "builtin",
      .title_source = records::CanvasTitleSource::Manual,
      .draft_json = std::string(kNewDraft),
  };
  const std::optional<records::CanvasViewInput> no_view;
  const canvas::CanvasLayout layout{.project = project, .threads = {}, .nodes = {}, .view = no_view};
  // Checked before the write pass is taken, so a refused layout never opens a transaction.
  TRY(canvas::check_layout(layout));
  TRY(in_transaction(db, [&](db::Connection& conn, std::int64_t now) {
    return canvas::materialize_canvas(conn, layout, now);
  }));
  return {};
}

// The raw text a thread's title is cut from: an agent run's intent prompt, or the prompt of a
// generation source's first turn. An unknown agent run gives an empty string, which thread_title
// turns into the default title; an unknown generation source, or one without turns, gives the
// default here.
std::string title_candidate(const SourceInventory& inv, std::string_view representative) {
  const auto [kind, id] = split_source_key(representative);
  if (kind == kAgentKind) {
    const AgentSource* run = find_agent_source(inv, id);
    return run ? run->intent_prompt : std::string();
  }
  const GenerationSource* source = find_generation_source(inv, id);
  if (!source) return std::string(kDefaultThreadTitle);
  const std::vector<GenerationTurn> turns = generation_turns(*source);
  return turns.empty() ? std::string(kDefaultThreadTitle) : turns.front().prompt;
}

// Creates the planned thread once. When several sources share a thread, the first one applied
// makes it and the later ones stop at the lookup, leaving title, origin and date alone. Those
// three therefore come from the whole plan, not from the source at hand, so that the order in
// which sources are applied does not change them.
Status set_up_thread(db::DbState& db, const SourceInventory& inv, const BackfillPlan& plan,
                     std::string_view source_key, const ThreadTally* tally) {
  const auto planned = plan.sources.find(std::string(source_key));
  if (planned == plan.sources.end()) return fail(AppError::other(fmt::format("missing project for {}", source_key)));
  const PlannedSource& target = planned->second;
  if (target.thread_id.empty()) return fail(AppError::other(fmt::format("missing thread for {}", source_key)));
  TRY_ASSIGN(std::optional<records::CreativeThread> stored, canvas::get_thread(db, target.thread_id));
  if (stored) return {};

  std::size_t sources = 0;
  std::optional<std::string> earliest_key;
  // Both branches look for the same two facts, the number of sources and the earliest key. If
  // neither finds the thread, the count stays 0 and the key stays empty, and the source at hand
  // stands in below.
  if (tally) {
    if (const auto held = tally->find(target.thread_id); held != tally->end()) {
      sources = held->second.count;
      earliest_key = held->second.earliest_key;
    }
  } else {
    sources = count_thread_sources(plan.sources, target.thread_id);
    if (const auto earliest = earliest_source_of_thread(plan.sources, target.thread_id, inv))
      earliest_key = earliest->first;
  }
  // The count decides before the kind does. Two sources give MergedLegacy even if both are agent
  // runs; a single agent run gives AgentBackfill; a single generation source keeps the value set
  // here.
  records::CreativeThreadOrigin origin = records::CreativeThreadOrigin::GenerationBackfill;
  if (sources > 1) origin = records::CreativeThreadOrigin::MergedLegacy;
  else if (split_source_key(source_key).first == kAgentKind) origin = records::CreativeThreadOrigin::AgentBackfill;

  const std::string representative = earliest_key ? *earliest_key : std::string(source_key);

  const records::NewCreativeThread thread{
      .id = target.thread_id,
      .project_id = target.project_id,
      .title = thread_title(title_candidate(inv, representative)),
      .origin = origin,
  };
  TRY(canvas::check_new_thread(thread));
  TRY(in_transaction(db, [&](db::Connection& conn, std::int64_t now) {
    return canvas::create_thread(conn, thread, now);
  }));
  // The thread dates from its earliest source, not from the run.
  TRY(write_statement(db, "UPDATE creative_threads SET created_at=?2,updated_at=?2 WHERE id=?1", target.thread_id,
                      source_created_at(inv, representative)));
  return {};
}

// ---- generation

std::optional<std::string> parent_reference(db::DbState& db, const GenerationTurn& turn,
                                            const std::unordered_set<std::string>& seen_outputs,
                                            std::string_view thread_id) {
  // The first reference that passes either test wins, in the turn's own order. The set knows the
  // outputs of this source's earlier turns; the query also finds those that other sources left
  // visible in the same thread. Plain reference nodes do not count, because their role is not in
  // the list.
  for (const std::string& reference : turn.references) {
    if (seen_outputs.contains(reference)) return reference;
    if (asks_true(db,
                  "SELECT EXISTS(SELECT 1 FROM assets a JOIN canvas_nodes n ON n.asset_id=a.id WHERE a.store_path=?1 "
                  "AND n.thread_id=?2 AND n.role IN ('output','intermediate','final') AND n.hidden_at IS NULL)",
                  reference, thread_id))
      return reference;
  }
  return std::nullopt;
}

// Projects the turns in the order generation_turns gives them, which matters because a turn can
// only take its parent from outputs already placed. Each turn goes prompt and references first,
// then outputs, then the date stamp, which needs the turn's nodes to exist. The queue rows get
// their project and thread after the last turn.
Result<std::vector<std::string>> apply_generation(db::DbState& db, const SourceInventory& inv,
                                                  const ApplyTarget& target) {
  const GenerationSource* source = find_generation_source(inv, target.source_id);
  if (!source) return fail(AppError::other("generation source has no recoverable turn"));
  const std::vector<GenerationTurn> turns = generation_turns(*source);
  if (turns.empty()) return fail(AppError::other("generation source has no recoverable turn"));

  // Holds store paths, not asset ids, because a turn's references are compared as paths. If turn 1
  // produced "a.png" and turn 2 refers to "a.png", turn 2 gets it as parent without a query.
  std::unordered_set<std::string> seen_outputs;
  // Nothing removes repeats here: an id returned for two turns is listed twice.
  std::vector<std::string> nodes;
  for (const GenerationTurn& turn : turns) {
    canvas::GenerationProjectionInput input;
    input.project_id = std::string(target.project_id);
    input.thread_id = std::string(target.thread_id);
    input.generation_conversation_id = std::string(target.source_id);
    input.generation_job_id = turn.job_id;
    input.turn_key = turn.turn_key;
    input.prompt = turn.prompt;
    input.applied_prompt = turn.applied_prompt;
    input.provider = turn.provider;
    input.references = turn.references;
    input.provider_session_id = turn.session_id;
    input.visual_profile = turn.visual_profile;
    // Worked out before this turn's outputs join the set, so the set offers outputs of earlier
    // turns only.
    input.parent_asset_path = parent_reference(db, turn, seen_outputs, target.thread_id);
    input.creative_relation = records::CreativeRelation::Continued;
    TRY_ASSIGN(canvas::GenerationProjection placed, canvas::project_generation_job(db, input));
    notify_run_step(RunStep::ProjectionUnit);
    nodes.push_back(std::move(placed.prompt_node_id));
    for (std::string& id : placed.reference_node_ids) nodes.push_back(std::move(id));

    // An output whose asset is gone or unreadable is left out, so the turn is placed with fewer
    // outputs instead of failing.
    std::vector<records::AssetRecord> produced;
    for (const std::string& id : turn.output_asset_ids)
      if (auto asset = lookup_asset(db, id)) produced.push_back(std::move(*asset));
    TRY_ASSIGN(std::vector<std::string> outputs,
               canvas::project_generation_outputs(db, target.project_id, target.thread_id, turn.job_id, turn.turn_key,
                                                  turn.session_id, produced));
    notify_run_step(RunStep::ProjectionUnit);
    for (std::string& id : outputs) nodes.push_back(std::move(id));
    for (const records::AssetRecord& asset : produced)
      if (asset.store_path) seen_outputs.insert(*asset.store_path);

    // The turn's own nodes carry its job id and turn key in their payloads.
    TRY(write_statement(db,
                        "UPDATE canvas_nodes SET created_at=?2,updated_at=?2 WHERE project_id=?1 AND id IN (SELECT id "
                        "FROM canvas_nodes WHERE project_id=?1 AND thread_id=?3 AND (payload_json LIKE ?4 OR "
                        "payload_json LIKE ?5))",
                        target.project_id, turn.created_at, target.thread_id,
                        fmt::format("%\"job_id\":\"{}\"%", turn.job_id),
                        fmt::format("%\"turn_key\":\"{}\"%", turn.turn_key)));
    notify_run_step(RunStep::ProjectionUnit);
  }

  // A malformed payload (which discovery skipped) must not fail the stamp.
  TRY(write_statement(db, fmt::format("UPDATE task_queue SET project_id=?2,thread_id=?3 WHERE {}", kConversationJobsWhere),
                      target.source_id, target.project_id, target.thread_id));
  notify_run_step(RunStep::ProjectionUnit);
  return nodes;
}

// ---- agent

Result<std::vector<std::string>> apply_agent(db::DbState& db, const SourceInventory& inv, const ApplyTarget& target) {
  // The launch is projected before the run, and the final artifact's card after both. The row in
  // cloud_agent_runs is updated last, so it names the project, thread and launch only once the
  // projections have succeeded.
  const AgentSource* source = find_agent_source(inv, target.source_id);
  if (!source) return fail(AppError::not_found(fmt::format("agent run {}", target.source_id)));

  // Only references whose asset can still be read go into the launch. The run record further down
  // keeps the source's full list.
  std::vector<std::string> present;
  for (const std::string& id : source->reference_asset_ids) {
    auto asset = library::get_asset(db, id);
    if (asset && *asset) present.push_back(id);
  }
  // Built from the run id. The same value goes into the launch, the run record and the final
  // UPDATE, which ties the three together, so it must not be worked out differently in any of
  // them.
  const std::string launch_id = stable_id("agent-launch", source->run_id);

  std::optional<std::string> parent;
  {
    // The block gives the lock back before the launch projection, which is handed `db` itself. The
    // first reference shown in this thread as an output becomes the parent; a failing query counts
    // as not shown.
    db::DbLock lock = db.lock();
    for (const std::string& id : source->reference_asset_ids) {
      auto shown = lock->query_row(
          "SELECT EXISTS(SELECT 1 FROM canvas_nodes WHERE thread_id=?1 AND asset_id=?2 AND role IN "
          "('output','intermediate','final') AND hidden_at IS NULL)",
          [](db::Row r) { return r.get_bool(0); }, target.thread_id, id);
      if (shown && *shown) {
        parent = id;
        break;
      }
    }
  }

  // A snapshot that is not an object, or has no "run" member, gives a null pointer, which
  // run_visual_profile answers with no profile.
  const json::Value* run_object = source->snapshot.is_object() ? source->snapshot.find("run") : nullptr;
  records::ProjectAgentLaunchInput launch;
  launch.project_id = std::string(target.project_id);
  launch.thread_id = std::string(target.thread_id);
  launch.launch_id = launch_id;
  launch.prompt = source->intent_prompt;
  launch.provider = std::string(kLaunchProvider);
  launch.visual_profile = run_visual_profile(run_object);
  launch.reference_asset_ids = std::move(present);
  launch.parent_asset_id = parent;
  TRY_ASSIGN(canvas::AgentLaunchProjection placed, canvas::project_agent_launch(db, launch));
  notify_run_step(RunStep::ProjectionUnit);
  std::vector<std::string> nodes{std::move(placed.prompt_node_id)};
  for (std::string& id : placed.reference_node_ids) nodes.push_back(std::move(id));

  // Without a final asset the shared run step stops at the group card; the
  // artifact card is placed below by its card step alone.
  records::CloudAgentRun run;
  run.run_id = source->run_id;
  run.conversation_id = source->conversation_id;
  run.skill_id = source->skill_id;
  run.status = source->status;
  run.intent_prompt = source->intent_prompt;
  run.reference_asset_ids = source->reference_asset_ids;
  run.project_id = std::string(target.project_id);
  run.thread_id = std::string(target.thread_id);
  run.creative_launch_id = launch_id;
  run.snapshot = source->snapshot;
  TRY(canvas::project_agent_run(db, run));
  notify_run_step(RunStep::ProjectionUnit);
  // No id is taken from the projection's result, so the group's node id is worked out again from
  // the run id. These parts must stay the same as the ones the projection uses, or the list would
  // name a node that does not exist.
  nodes.push_back(canvas::stable_id("agent-group", source->run_id, "0", "0"));

  if (source->final_asset_id) {
    // Stricter than for the references: a read error here fails the source, while an asset that is
    // simply missing only leaves out the card.
    TRY_ASSIGN(std::optional<records::AssetRecord> asset, library::get_asset(db, *source->final_asset_id));
    if (asset) {
      // The card step only: a mapping row's unique artifact id would refuse
      // every later run whose final artifact is "legacy-final".
      TRY_ASSIGN(std::string card, canvas::place_agent_artifact(db, source->run_id,
                                                                final_artifact_id(source->snapshot), "final", 0,
                                                                *asset));
      notify_run_step(RunStep::ProjectionUnit);
      nodes.push_back(std::move(card));
    }
  }

  TRY(write_statement(db, "UPDATE cloud_agent_runs SET project_id=?2,thread_id=?3,creative_launch_id=?4 WHERE run_id=?1",
                      source->run_id, target.project_id, target.thread_id, launch_id));
  notify_run_step(RunStep::ProjectionUnit);
  return nodes;
}

}  // namespace

ThreadTally tally_threads(const BackfillPlan& plan, const SourceInventory& inventory) {
  ThreadTally tally;
  for (const auto& [key, planned] : plan.sources) {
    ThreadSources& held = tally[planned.thread_id];
    const std::int64_t at = source_created_at(inventory, key);
    // A count of 0 marks an entry just made by the lookup above, whose earliest_at of 0 is not a
    // real time yet. With "a" at 50, "b" at 30 and "c" at 30, the entry goes from "a" to "b" and
    // stays there, as "c" ties on time but has the larger key; the count ends at 3.
    if (held.count == 0 || at < held.earliest_at || (at == held.earliest_at && key < held.earliest_key)) {
      held.earliest_key = key;
      held.earliest_at = at;
    }
    ++held.count;
  }
  return tally;
}

// Walks every source on each call; set_up_thread uses it only when the target brings no tally.
std::size_t count_thread_sources(const std::map<std::string, PlannedSource>& sources, std::string_view thread_id) {
  std::size_t n = 0;
  for (const auto& [key, planned] : sources)
    if (planned.thread_id == thread_id) ++n;
  return n;
}

// For "\n  red   fox \nhills" the first line is empty, the second has the words "red" and "fox",
// and the title is "red fox"; "hills" is never read.
std::string thread_title(std::string_view candidate) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = candidate.find('\n', begin);
    const std::string_view line = candidate.substr(begin, end == std::string_view::npos ? end : end - begin);
    const std::vector<std::string_view> words = base::utf8::split_white_space(line);
    if (!words.empty()) {
      std::string joined;
      for (std::string_view w : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
      }
      // Cut after joining, so runs of blanks in the source do not use up the title's length.
      return std::string(base::utf8::take_chars(joined, kThreadTitleMaxChars));
    }
    if (end == std::string_view::npos) return std::string(kDefaultThreadTitle);
    // After a trailing newline `begin` equals the size, which substr still accepts; it yields an
    // empty line and the next pass ends with the default title.
    begin = end + 1;
  }
}

std::optional<records::AssetRecord> lookup_asset(db::DbState& db, std::string_view asset_id) {
  auto found = library::get_asset(db, asset_id);
  // The outer result tells of a failed read, the inner optional of a missing row; callers of this
  // function see both as none.
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<records::VisualProfileRefV1> run_visual_profile(const json::Value* run) {
  if (!run || !run->is_object()) return std::nullopt;
  auto id = json_member_text(*run, "visual_profile_id");
  auto version = records::signed_integer(run->find("visual_profile_version"));
  auto hash = json_member_text(*run, "visual_profile_hash");
  // One missing member drops the whole reference, as does a version that signed_integer does not
  // accept.
  if (!id || !version || !hash) return std::nullopt;
  return records::VisualProfileRefV1{std::move(*id), *version, std::move(*hash)};
}

// The order is fixed: the thread belongs to the project, and the projections write into the
// thread. set_up_thread takes project and thread from the plan by source_key, while the
// projections use the ids in `target`, so the caller must fill `target` with the plan's own values
// for that key.
Result<std::vector<std::string>> apply_source(db::DbState& db, const SourceInventory& inventory,
                                              const BackfillPlan& plan, const ApplyTarget& target) {
  TRY(set_up_project(db, inventory, plan, target.project_id));
  TRY(set_up_thread(db, inventory, plan, target.source_key, target.threads));
  notify_run_step(RunStep::SetUp);
  // Every other kind is treated as an agent run, and apply_agent answers not found when the
  // inventory has no run with that id.
  if (target.kind == kGenerationKind) return apply_generation(db, inventory, target);
  return apply_agent(db, inventory, target);
}

}  // namespace lumenarch::core::canvas_migrate
