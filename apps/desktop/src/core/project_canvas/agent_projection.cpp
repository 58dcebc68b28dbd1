/*
 * Mirrors agent launches, runs and their artifacts as cards and edges on a project's canvas.
 * project_agent_launch stores the prompt card with its parent and reference edges;
 * project_agent_run then hangs a group card on that prompt, and place_agent_artifact hangs result
 * cards on the group. The order matters, since each stage looks up the card of the stage before
 * and fails when it is absent. Card and edge ids are derived from launch, run and artifact ids, so
 * repeating a stage addresses the same rows. Each stage writes in its own transaction under a
 * write pass and the connection lock.
 */
#include "core/project_canvas/agent_projection.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/library/assets.hpp"
#include "core/project_canvas/placement.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/project_canvas/projection_lookups.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasEdgeKind;
using records::CanvasNode;
using records::CanvasNodeKind;
using records::CanvasNodeRole;
using records::CloudAgentRun;
using records::NewCanvasEdge;
using records::NewCanvasNode;

namespace {

// Offsets that place cards relative to existing content or to the card they hang on. With content
// ending at x 1000, a prompt starts at 1000 + 72 = 1072 and new references at 1072 - 230 = 842, to
// its left.
constexpr double kFirstCardOffsetY = 88;
constexpr double kRightOfContent = 72;
constexpr double kReferenceOffsetX = 230;
constexpr double kMinAssetX = 24;
constexpr double kReferenceStepY = 340;
constexpr double kGroupOffsetX = 332;
constexpr double kGroupOffsetY = -18;
constexpr double kGroupWidth = 286;
constexpr double kGroupHeight = 184;
constexpr double kFirstArtifactOffsetX = 358;
constexpr double kArtifactStepX = 218;

// Limits on what a group card's payload keeps of a run's lists, so the stored JSON does not grow
// with the run. Events, approvals and clarifications keep their tail, artifacts their head.
constexpr std::size_t kEventWindow = 96;
constexpr std::size_t kApprovalWindow = 16;
constexpr std::size_t kClarificationWindow = 8;
constexpr std::size_t kArtifactWindow = 64;

// project_run_in recomputes this id from the run's launch id to find the prompt card, so both
// sides must go on using the same inputs.
std::string prompt_id(std::string_view launch) { return stable_id("agent-prompt", launch, "0", "0"); }
// Also recomputed by place_agent_artifact; a change to the inputs would cut stored groups off from
// their later artifacts.
std::string group_id(std::string_view run) { return stable_id("agent-group", run, "0", "0"); }

NewCanvasEdge edge(std::string id, std::string_view project, std::string_view thread, std::string from, std::string to,
                   CanvasEdgeKind kind, std::int64_t ordinal) {
  return NewCanvasEdge{std::move(id), std::string(project), std::string(thread), std::move(from), std::move(to), kind,
                       ordinal};
}

Status touch_thread(db::Connection& conn, std::string_view thread_id, std::int64_t now) {
  TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", thread_id, now));
  return {};
}

// The position of a card already on the canvas, from which its successors are placed.
struct CardSpot {
  double x = 0, y = 0;
  std::int64_t z = 0;
};

// x, y and z of the node when the query finds it.
template <class... A>
Result<std::optional<CardSpot>> card_spot(db::Connection& conn, std::string_view sql, const A&... args) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(args...));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<CardSpot>{};
  const db::Row r = st.row();
  CardSpot s;
  TRY_ASSIGN(s.x, r.get_f64(0));
  TRY_ASSIGN(s.y, r.get_f64(1));
  TRY_ASSIGN(s.z, r.get_i64(2));
  return std::optional<CardSpot>(s);
}

// ---- launch

Result<std::optional<std::string>> launch_parent(db::Connection& conn, const records::ProjectAgentLaunchInput& in) {
  // A named parent card takes precedence over a parent asset. When both are given they must agree,
  // and a card without an asset fails that comparison too.
  if (in.parent_node_id) {
    TRY_ASSIGN(CanvasNode parent, require_parent_node(conn, in.project_id, in.thread_id, *in.parent_node_id));
    if (in.parent_asset_id && parent.asset_id != *in.parent_asset_id) {
      return fail(canvas_error(
          fmt::format("parent node {} does not match parent asset {}", *in.parent_node_id, *in.parent_asset_id)));
    }
    return std::optional<std::string>(std::move(parent.id));
  }
  // Neither parent given means the launch starts afresh, and no parent edge is drawn.
  if (!in.parent_asset_id) return std::optional<std::string>{};
  // With only an asset to go by, the thread must have a card to continue from; an asset from
  // elsewhere is an error and not silently dropped.
  TRY_ASSIGN(std::optional<std::string> continuation,
             continuation_node_for_asset(conn, in.project_id, in.thread_id, *in.parent_asset_id));
  if (!continuation) return fail(canvas_error_from_str("agent parent asset is not an output of this thread"));
  return continuation;
}

// A reference card the launch names must be a visible reference card of the
// project showing the entry's asset.
Result<std::string> given_reference_node(db::Connection& conn, const records::ProjectAgentLaunchInput& in,
                                         const std::string& node_id, std::string_view asset_id) {
  TRY_ASSIGN(std::optional<CanvasNode> read, get_node(conn, node_id));
  TRY_ASSIGN(CanvasNode n, require_reference_node_found(std::move(read), node_id));
  // The thread is deliberately absent from the comparison: a reference card from another thread of
  // the same project is accepted.
  if (n.project_id != in.project_id || n.hidden_at || n.kind != CanvasNodeKind::Asset ||
      n.role != CanvasNodeRole::Reference || n.asset_id != asset_id) {
    return fail(canvas_error_from_str("invalid Agent canvas reference node"));
  }
  return std::move(n.id);
}

Result<std::optional<std::string>> oldest_reference_card(db::Connection& conn, std::string_view project_id,
                                                         std::string_view asset_id) {
  // Oldest first with the id as tie-break makes the choice repeatable when several cards show the
  // asset. Hidden cards are passed over.
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT id FROM canvas_nodes WHERE project_id=?1 AND kind='asset' AND "
                                 "role='reference' AND hidden_at IS NULL AND asset_id=?2 ORDER BY created_at,id LIMIT 1"));
  TRY(st.bind_all(project_id, asset_id));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>{};
  TRY_ASSIGN(std::string id, st.row().get_text(0));
  return std::optional<std::string>(std::move(id));
}

// Connects each reference asset to the prompt. The card is looked for in this order: the source of
// an edge this launch already has, the card the launch names, the oldest visible reference card of
// the project, and last a new card. Only newly made cards are reported in new_reference_ids, since
// reused ones must keep their place.
Status launch_references(db::Connection& conn, const records::ProjectAgentLaunchInput& in, const ContentExtent& extent,
                         const std::string& prompt, std::int64_t now, AgentLaunchProjection& out,
                         std::vector<std::string>& new_reference_ids) {
  if (in.reference_asset_ids.empty()) return {};
  // The lower bound matters near the left border: content ending at 0 would give 0 + 72 - 230 =
  // -158, so the column starts at 24.
  const double x_ref = std::max(extent.right + kRightOfContent - kReferenceOffsetX, kMinAssetX);
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < in.reference_asset_ids.size(); ++i) {
    const std::string& asset_id = in.reference_asset_ids[i];
    // A skipped entry still uses up its index, which keeps the two input lists aligned. The assets
    // A, A, B give the edges input-0 and input-2, not input-1.
    if (!seen.insert(asset_id).second) continue;
    // The parent has its own Continued edge to the prompt, so it is not connected a second time as
    // an input.
    if (in.parent_asset_id && asset_id == *in.parent_asset_id) continue;

    TRY_ASSIGN(std::optional<AssetNameAndSize> found, asset_name_and_size(conn, asset_id));
    TRY_ASSIGN(AssetNameAndSize asset, require_asset_found(std::move(found), asset_id));
    const std::string edge_id = stable_id("agent-edge", in.launch_id, "0", fmt::format("input-{}", i));

    // An edge left by an earlier projection of this launch settles the card, so a repeat does not
    // switch to another one that has since become the oldest.
    TRY_ASSIGN(std::optional<std::string> node_id, edge_source(conn, edge_id));
    if (!node_id && i < in.reference_node_ids.size() && in.reference_node_ids[i]) {
      TRY_ASSIGN(node_id, given_reference_node(conn, in, *in.reference_node_ids[i], asset_id));
    }
    if (!node_id) {
      TRY_ASSIGN(node_id, oldest_reference_card(conn, in.project_id, asset_id));
    }
    if (!node_id) {
      const std::string card_id = agent_reference_node_id(std::nullopt, in.launch_id, i);
      TRY_ASSIGN(std::optional<CanvasNode> before, get_node(conn, card_id));
      // The id is fixed by launch and index, so the card may already be stored. It is then updated
      // but not handed to the placement of new cards.
      if (!before) new_reference_ids.push_back(card_id);
      records::AssetNodePayloadV1 payload;
      payload.snapshot = records::AssetSnapshotV1{asset.name, asset.width, asset.height};
      // The third slot carries the launch id here; cards made for artifacts put the run id there.
      payload.execution = records::AssetExecutionRefV1{std::nullopt, std::nullopt, in.launch_id, std::nullopt};
      TRY_ASSIGN(std::string payload_text, asset_payload_json(payload));
      NewCanvasNode card;
      card.id = card_id;
      card.project_id = in.project_id;
      card.thread_id = in.thread_id;
      card.kind = CanvasNodeKind::Asset;
      card.role = CanvasNodeRole::Reference;
      card.asset_id = asset_id;
      card.payload_json = std::move(payload_text);
      card.x = x_ref;
      // The entry's index sets the row, skipped entries included: index 2 starts at 88 + 2 * 340 =
      // 768.
      card.y = kFirstCardOffsetY + kReferenceStepY * static_cast<double>(i);
      card.width = kAssetCardWidth;
      card.height = asset_card_height(asset.width, asset.height);
      // The prompt takes top_z + 1, so the references begin one level above it.
      card.z_index = extent.top_z + 2 + static_cast<std::int64_t>(i);
      TRY_ASSIGN(CanvasNode stored, upsert_projected_node(conn, card, now));
      node_id = std::move(stored.id);
    }
    TRY(insert_projection_edge(conn,
                               edge(edge_id, in.project_id, in.thread_id, *node_id, prompt, CanvasEdgeKind::Input,
                                    static_cast<std::int64_t>(i)),
                               now));
    out.reference_node_ids.push_back(std::move(*node_id));
  }
  return {};
}

// Runs inside the caller's transaction, so an error at any step leaves neither the prompt nor a
// part of its edges behind.
Result<AgentLaunchProjection> project_launch_in(db::Connection& conn, const records::ProjectAgentLaunchInput& in,
                                                std::int64_t now) {
  TRY(require_active_thread(conn, in.project_id, in.thread_id));
  TRY(touch_canvas(conn, in.project_id, now));
  // Measured before a card is added; measured later, the launch's own prompt would push its
  // references further right.
  TRY_ASSIGN(ContentExtent extent, content_extent(conn, in.project_id));

  AgentLaunchProjection out;
  out.prompt_node_id = prompt_id(in.launch_id);
  // Must be read before the upsert below, after which a first launch could no longer be told from
  // a repeated one.
  TRY_ASSIGN(std::optional<CanvasNode> existing, get_node(conn, out.prompt_node_id));

  records::PromptNodePayloadV1 payload;
  payload.text = in.prompt;
  payload.provider = in.provider;
  payload.turn_key = in.launch_id;
  payload.ratio = in.ratio;
  payload.visual_profile = in.visual_profile;
  // A starting value; project_run_in overwrites it with the run's status once there is a run.
  payload.status = "creating";
  TRY_ASSIGN(std::string payload_text, prompt_payload_json(payload));
  NewCanvasNode card;
  card.id = out.prompt_node_id;
  card.project_id = in.project_id;
  card.thread_id = in.thread_id;
  card.kind = CanvasNodeKind::Prompt;
  card.payload_json = std::move(payload_text);
  card.x = extent.right + kRightOfContent;
  card.y = kFirstCardOffsetY;
  card.width = kPromptCardWidth;
  card.height = kPromptCardHeight;
  card.z_index = extent.top_z + 1;
  // Stored ahead of the parent and reference edges, because they name this card as their target.
  TRY(upsert_projected_node(conn, card, now));

  TRY_ASSIGN(out.parent_node_id, launch_parent(conn, in));
  if (out.parent_node_id) {
    TRY(insert_projection_edge(conn,
                               edge(stable_id("agent-edge", in.launch_id, "0", "parent"), in.project_id, in.thread_id,
                                    *out.parent_node_id, out.prompt_node_id, CanvasEdgeKind::Continued, 0),
                               now));
  }

  std::vector<std::string> new_reference_ids;
  TRY(launch_references(conn, in, extent, out.prompt_node_id, now, out, new_reference_ids));
  // Only a prompt stored for the first time is arranged around its inputs; on a repeat it stays
  // where it is, perhaps where the user moved it.
  if (!existing) {
    TRY(place_prompt_after_inputs(conn, in.project_id, out.prompt_node_id, new_reference_ids));
  }
  TRY(place_new_references(conn, in.project_id, out.prompt_node_id, new_reference_ids, true));
  TRY(touch_thread(conn, in.thread_id, now));
  return out;
}

// ---- run

// The last `window` elements of the member array (all when fewer), each read
// by `read`; unreadable ones are dropped, not replaced by older ones.
template <class F>
auto read_last(const json::Value& snapshot, std::string_view key, std::size_t window, F read) {
  // The element type is taken from the optional that `read` returns, so the same code serves
  // events, approvals and clarifications.
  std::vector<typename decltype(read(std::declval<const json::Value&>()))::value_type> out;
  const json::Value* list = snapshot.find(key);
  if (!list || !list->is_array()) return out;
  const auto& items = list->as_array();
  // With 100 events and a window of 96 reading starts at index 4. The window counts elements, so
  // two unreadable ones among them leave 94 records. The test also keeps the unsigned subtraction
  // from wrapping on short lists.
  const std::size_t first = items.size() > window ? items.size() - window : 0;
  for (std::size_t i = first; i < items.size(); ++i)
    if (auto record = read(items[i])) out.push_back(std::move(*record));
  return out;
}

template <class T>
void write_records(json::Writer& w, std::string_view key, const std::vector<T>& records) {
  w.key(key);
  w.begin_array();
  for (const T& r : records) r.to_json(w);
  w.end_array();
}

std::optional<records::VisualProfileRefV1> run_visual_profile(const json::Value* run) {
  if (!run) return std::nullopt;
  auto id = records::bounded_text(run->find("visual_profile_id"), 160);
  auto version = records::signed_integer(run->find("visual_profile_version"));
  auto hash = records::bounded_text(run->find("visual_profile_hash"), 160);
  // The reference is kept whole or not at all: an id without its version or hash would not pin
  // down one profile.
  if (!id || !version || !hash) return std::nullopt;
  return records::VisualProfileRefV1{std::move(*id), *version, std::move(*hash)};
}

// Expects project_id, thread_id and creative_launch_id to be set, as it dereferences them
// unchecked; project_agent_run tests them first.
Status project_run_in(db::Connection& conn, const CloudAgentRun& run, const std::string& payload, std::int64_t now) {
  const std::string& project = *run.project_id;
  const std::string& thread = *run.thread_id;
  TRY(require_active_thread(conn, project, thread));

  const std::string prompt = prompt_id(*run.creative_launch_id);
  TRY_ASSIGN(std::optional<CardSpot> spot,
             card_spot(conn,
                       "SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND project_id=?2 AND thread_id=?3 AND "
                       "kind='prompt'",
                       prompt, project, thread));
  // The prompt card comes from the launch, so a run cannot be projected before its launch was.
  // Project and thread are part of the query, so a prompt elsewhere counts as missing.
  if (!spot) return fail(AppError::not_found(fmt::format("agent prompt {}", prompt)));

  {
    // A run belongs to one thread for good. The first projection writes the link, later ones only
    // confirm it, and place_agent_artifact relies on it to find thread and project.
    TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT thread_id FROM thread_agent_links WHERE run_id=?1"));
    TRY(st.bind_all(run.run_id));
    TRY_ASSIGN(bool linked, st.step());
    if (linked) {
      TRY_ASSIGN(std::string linked_thread, st.row().get_text(0));
      if (linked_thread != thread) return fail(canvas_error_from_str("Agent Run already belongs to another thread"));
    } else {
      // Ends the finished read on this table before the insert writes to it.
      TRY(st.reset());
      TRY(conn.execute("INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES (?1,?2,?3)", thread,
                       run.run_id, now));
    }
  }

  const std::string group = group_id(run.run_id);
  NewCanvasNode card;
  card.id = group;
  card.project_id = project;
  card.thread_id = thread;
  card.kind = CanvasNodeKind::AgentGroup;
  card.payload_json = payload;
  // A prompt at (1072, 88) puts the group at (1404, 70), to its right and slightly higher.
  card.x = spot->x + kGroupOffsetX;
  card.y = spot->y + kGroupOffsetY;
  card.width = kGroupWidth;
  card.height = kGroupHeight;
  card.z_index = spot->z + 1;
  TRY(upsert_projected_node(conn, card, now));
  TRY(insert_projection_edge(
      conn, edge(stable_id("agent-edge", run.run_id, "0", "run"), project, thread, prompt, group, CanvasEdgeKind::Input, 0),
      now));
  // json_set changes this single member and keeps the text, provider and other values the launch
  // stored in the prompt's payload.
  TRY(conn.execute("UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2),updated_at=?3 WHERE id=?1",
                   prompt, run.status, now));
  TRY(touch_canvas(conn, project, now));
  TRY(touch_thread(conn, thread, now));
  return {};
}

// Final and screenshot roles stand for the result; the rest are steps.
bool is_final_role(std::string_view role) {
  return role == "final" || role == "final_result" || role == "viewport_screenshot" || role == "full_page_screenshot";
}

}  // namespace

std::string agent_reference_node_id(const std::optional<std::string>& node_id, std::string_view launch_id,
                                    std::size_t i) {
  // An id given by the caller is used as it is; otherwise launch id and index yield one that is
  // the same on each call.
  if (node_id) return *node_id;
  return stable_id("agent-reference", launch_id, "0", std::to_string(i));
}

Result<CanvasNode> require_reference_node_found(std::optional<CanvasNode> found, std::string_view node_id) {
  if (!found) return fail(AppError::not_found(fmt::format("reference node {}", node_id)));
  return std::move(*found);
}

Result<AgentLaunchProjection> project_agent_launch(db::DbState& db, const records::ProjectAgentLaunchInput& launch) {
  TRY(require_non_empty(launch.project_id, "project id"));
  TRY(require_non_empty(launch.thread_id, "thread id"));
  TRY(require_non_empty(launch.launch_id, "agent launch id"));
  TRY(require_non_empty(launch.prompt, "agent prompt"));
  // Taken once, so the rows written for this launch carry the same time.
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(AgentLaunchProjection out, project_launch_in(conn.conn(), launch, now));
  TRY(tx.commit());
  return out;
}

std::string agent_group_payload_json(const CloudAgentRun& run) {
  const json::Value& snapshot = run.snapshot;
  const json::Value* run_member = snapshot.find("run");
  // A "run" that is not an object is treated like a missing one. The field lookup then hands null
  // to the readers, and the payload is still written without those details.
  if (run_member && !run_member->is_object()) run_member = nullptr;
  auto run_field = [run_member](std::string_view key) { return run_member ? run_member->find(key) : nullptr; };

  const auto events = read_last(snapshot, "events", kEventWindow, records::event_from_cloud_json);
  const auto approvals = read_last(snapshot, "approvals", kApprovalWindow, records::approval_from_cloud_json);
  const auto clarifications =
      read_last(snapshot, "clarifications", kClarificationWindow, records::clarification_from_cloud_json);
  std::vector<records::AgentGroupArtifactV1> artifacts;
  if (const json::Value* list = snapshot.find("artifacts"); list && list->is_array()) {
    for (const auto& el : list->as_array()) {
      // Unlike the windows above, this cap counts readable entries from the front, so an
      // unreadable artifact does not use up one of the 64 places.
      if (artifacts.size() == kArtifactWindow) break;
      if (auto a = records::artifact_from_cloud_json(el)) artifacts.push_back(std::move(*a));
    }
  }
  std::optional<std::uint8_t> progress;
  // The cap of 100 is what lets the value fit into eight bits.
  if (auto p = records::capped_unsigned(run_field("progress"), 100)) progress = static_cast<std::uint8_t>(*p);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("schema_version", 1);
  w.field("run_id", run.run_id);
  w.field("conversation_id", run.conversation_id);
  w.field("skill_id", run.skill_id);
  w.field("status", run.status);
  w.field("agent_runtime", records::bounded_text(run_field("agent_runtime"), 40));
  w.field("current_step", records::bounded_text(run_field("current_step"), 120));
  records::write_progress_entry(w, progress);
  w.field("budget_credits", records::signed_integer(run_field("budget_credits")));
  w.field("actual_credits", records::signed_integer(run_field("actual_credits")));
  w.field("visual_profile", run_visual_profile(run_member));
  write_records(w, "events", events);
  write_records(w, "approvals", approvals);
  write_records(w, "clarifications", clarifications);
  records::write_artifacts_entry(w, artifacts);
  w.end_object();
  return out;
}

Status project_agent_run(db::DbState& db, const CloudAgentRun& run) {
  // A run that was not started from a canvas lacks one of these ids; that is an ordinary case, so
  // it succeeds without writing.
  if (!run.project_id || !run.thread_id || !run.creative_launch_id) return {};
  // Built before the write pass, so the snapshot is not walked while the connection is locked.
  const std::string payload = agent_group_payload_json(run);
  const std::int64_t now = base::time::now_unix_seconds();
  {
    // The block gives back the pass and the lock before the steps below, which take their own.
    // From here on the group card is committed and stays even if a later step fails.
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto conn = db.lock();
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
    TRY(project_run_in(conn.conn(), run, payload, now));
    TRY(tx.commit());
  }

  if (!run.final_asset_id) return {};
  TRY_ASSIGN(std::optional<records::AssetRecord> asset, library::get_asset(db, *run.final_asset_id));
  // The final asset is not in this library at the moment, so there is nothing to show and no error
  // to report.
  if (!asset) return {};
  const std::array<std::string, 1> members{asset->id};
  // The asset joins the project before an artifact is chosen, so it is a member even when the run
  // has no artifact that fits.
  TRY(projects::add_assets(db, *run.project_id, members));
  std::optional<PrimaryAgentArtifact> primary = render_manifest_outputs(run);
  if (!primary) return {};
  TRY(project_agent_artifacts(db, run.run_id, primary->artifact_id, primary->role, primary->position, *asset));
  return {};
}

// Chooses the one artifact that stands for the run's final asset. The position is its index among
// the visible artifacts and later sets its column: for a layout run with the roles step,
// viewport_screenshot, full_page_screenshot, the last one wins with position 2.
std::optional<PrimaryAgentArtifact> render_manifest_outputs(const CloudAgentRun& run) {
  const std::vector<records::VisibleArtifact> visible = records::visible_artifacts(run);
  auto first_with = [&visible](std::string_view role) -> std::optional<PrimaryAgentArtifact> {
    for (std::size_t i = 0; i < visible.size(); ++i)
      if (visible[i].role == role) return PrimaryAgentArtifact{visible[i].artifact_id, visible[i].role, i};
    return std::nullopt;
  };
  if (visible.empty()) return std::nullopt;
  // Other runs accept the role "final_result" alone; without one, no artifact card is placed.
  if (!records::is_layout_run(run)) return first_with("final_result");
  if (auto full = first_with("full_page_screenshot")) return full;
  if (auto viewport = first_with("viewport_screenshot")) return viewport;
  // A layout run without screenshots still gets a card, from its first visible artifact.
  return PrimaryAgentArtifact{visible.front().artifact_id, visible.front().role, 0};
}

// Stores the card of one artifact and its edge from the run's group, and answers the card's id.
// Needs a run that project_agent_run has projected, as both the link and the group card must
// exist.
Result<std::string> place_agent_artifact(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                         std::string_view role, std::size_t position,
                                         const records::AssetRecord& asset) {
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  db::Connection& c = conn.conn();

  std::string thread, project;
  {
    // Thread and project come from the stored link and not from the caller, so the card lands on
    // the canvas that holds the run's group.
    TRY_ASSIGN(db::Statement st, c.prepare_cached("SELECT l.thread_id,t.project_id FROM thread_agent_links l JOIN "
                                                  "creative_threads t ON t.id=l.thread_id WHERE l.run_id=?1"));
    TRY(st.bind_all(run_id));
    TRY_ASSIGN(bool linked, st.step());
    if (!linked) return fail(AppError::not_found(fmt::format("Agent Run canvas link {}", run_id)));
    TRY_ASSIGN(thread, st.row().get_text(0));
    TRY_ASSIGN(project, st.row().get_text(1));
  }
  const std::string group = group_id(run_id);
  TRY_ASSIGN(std::optional<CardSpot> spot,
             card_spot(c,
                       "SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND project_id=?2 AND thread_id=?3 AND "
                       "kind='agent_group'",
                       group, project, thread));
  if (!spot) return fail(AppError::not_found(fmt::format("Agent group {}", group)));

  const bool final_role = is_final_role(role);
  records::AssetNodePayloadV1 payload;
  payload.snapshot = asset_snapshot_from_record(asset);
  payload.execution =
      records::AssetExecutionRefV1{std::nullopt, std::nullopt, std::string(run_id), std::string(artifact_id)};
  TRY_ASSIGN(std::string payload_text, asset_payload_json(payload));

  NewCanvasNode card;
  // Run and artifact together fix the id, so placing the same artifact again updates its card,
  // even under another role or position.
  card.id = stable_id("agent-artifact", run_id, "0", artifact_id);
  card.project_id = project;
  card.thread_id = thread;
  card.kind = CanvasNodeKind::Asset;
  card.role = final_role ? CanvasNodeRole::Final : CanvasNodeRole::Intermediate;
  card.asset_id = asset.id;
  card.payload_json = std::move(payload_text);
  // Artifacts form a row to the right of the group. With the group at x 1404, position 0 starts at
  // 1762 and position 2 at 1762 + 2 * 218 = 2198.
  card.x = spot->x + kFirstArtifactOffsetX + kArtifactStepX * static_cast<double>(position);
  card.y = spot->y;
  card.width = kAssetCardWidth;
  card.height = asset_card_height(payload.snapshot.width, payload.snapshot.height);
  card.z_index = spot->z + static_cast<std::int64_t>(position) + 1;
  TRY_ASSIGN(CanvasNode stored, upsert_projected_node(c, card, now));
  // The kind follows the card's role: Produced leads to a final card, AgentStep to an intermediate
  // one.
  TRY(insert_projection_edge(c,
                             edge(stable_id("agent-edge", run_id, "0", fmt::format("artifact-{}", artifact_id)), project,
                                  thread, group, stored.id,
                                  final_role ? CanvasEdgeKind::Produced : CanvasEdgeKind::AgentStep,
                                  static_cast<std::int64_t>(position)),
                             now));
  TRY(touch_canvas(c, project, now));
  TRY(touch_thread(c, thread, now));
  TRY(tx.commit());
  return std::move(stored.id);
}

// Remembers which asset and card an artifact became. The mapping is written once: repeating it
// with the same values succeeds, while another run, asset or card is refused.
Status record_agent_artifact_asset(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                   std::string_view asset_id, std::string_view node_id) {
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // Takes SQLite's write lock at the start, so no other connection can change the mapping between
  // the check and the write.
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Immediate));
  db::Connection& c = conn.conn();
  bool mapped = false;
  {
    TRY_ASSIGN(db::Statement st,
               c.prepare_cached("SELECT run_id,asset_id,node_id FROM cloud_agent_artifact_assets WHERE artifact_id=?1"));
    TRY(st.bind_all(artifact_id));
    TRY_ASSIGN(mapped, st.step());
    if (mapped) {
      const db::Row r = st.row();
      TRY_ASSIGN(std::string stored_run, r.get_text(0));
      TRY_ASSIGN(std::optional<std::string> stored_asset, r.get_opt_text(1));
      TRY_ASSIGN(std::optional<std::string> stored_node, r.get_opt_text(2));
      // A column that is still null is open and conflicts with nothing; the update below fills it.
      if (stored_run != run_id || (stored_asset && *stored_asset != asset_id) ||
          (stored_node && *stored_node != node_id)) {
        return fail(
            AppError::other(fmt::format("Agent artifact {} local projection cannot change after ingest", artifact_id)));
      }
    }
  }
  if (mapped) {
    // COALESCE keeps a value that is already set and fills only nulls, so a half-filled row is
    // completed and a complete one stays the same.
    TRY(c.execute("UPDATE cloud_agent_artifact_assets SET asset_id=COALESCE(asset_id,?3),node_id=COALESCE(node_id,?4) "
                  "WHERE run_id=?1 AND artifact_id=?2",
                  run_id, artifact_id, asset_id, node_id));
  } else {
    TRY(c.execute("INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,created_at) VALUES "
                  "(?1,?2,?3,?4,?5)",
                  run_id, artifact_id, asset_id, node_id, now));
  }
  TRY(tx.commit());
  return {};
}

Result<std::string> project_agent_artifacts(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                            std::string_view role, std::size_t position,
                                            const records::AssetRecord& asset) {
  // The card comes first because the mapping needs its id. The two steps commit separately, so a
  // failure in the second leaves the card in place, and a repeated call reaches the same card
  // through its derived id.
  TRY_ASSIGN(std::string node_id, place_agent_artifact(db, run_id, artifact_id, role, position, asset));
  TRY(record_agent_artifact_asset(db, run_id, artifact_id, asset.id, node_id));
  return node_id;
}

}  // namespace lumenarch::core::project_canvas
