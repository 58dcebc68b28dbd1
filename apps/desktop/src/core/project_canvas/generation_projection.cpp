/*
 * Draws a generation job on the project canvas as a prompt card with edges from its parent and
 * reference cards and to its output cards. project_generation_job must run first, since
 * project_generation_outputs looks up the prompt card it stored and set_prompt_node_status changes
 * nothing without it. The calls share no memory: they meet through ids that stable_id derives from
 * job, turn and a part name, so a repeated call addresses the same rows. Each public function
 * takes the write pass, the connection lock and a transaction in that order and commits once at
 * the end, so an error on the way commits nothing.
 */
#include "core/project_canvas/generation_projection.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/project_canvas/placement.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/project_canvas/projection_lookups.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::core::project_canvas {

using records::CanvasEdgeKind;
using records::CanvasNode;
using records::CanvasNodeKind;
using records::CanvasNodeRole;
using records::NewCanvasEdge;
using records::NewCanvasNode;

namespace {

// Edge ids share the prefix "gen-edge" and differ in this last part: "parent" here, "input-N" for
// references and "produced-N" for outputs. The three forms cannot collide within one turn.
constexpr std::string_view kParentEdgePart = "parent";
// Distances from the prompt card's x. With the prompt at x 300 a reference starts at 70 and a
// parent at 60; with the prompt at 100 both would be negative and are raised to kMinAssetX, 24.
constexpr double kReferenceOffsetX = 230;
constexpr double kParentOffsetX = 240;
constexpr double kMinAssetX = 24;
constexpr double kReferenceStepY = 42;
// The first output stands 332 to the right of the prompt and each further one 218 beyond it, so a
// prompt at x 100 has outputs at 432, 650 and 868.
constexpr double kFirstOutputOffsetX = 332;
constexpr double kOutputStepX = 218;

// All three public functions find the prompt card through this id, so a change to any of its parts
// cuts them off from cards already stored.
std::string prompt_id(std::string_view job, std::string_view turn) { return stable_id("gen-prompt", job, turn, "0"); }

CanvasEdgeKind relation_edge_kind(records::CreativeRelation r) {
  switch (r) {
    case records::CreativeRelation::Continued: return CanvasEdgeKind::Continued;
    case records::CreativeRelation::Retry: return CanvasEdgeKind::Retry;
    case records::CreativeRelation::Branch: return CanvasEdgeKind::Branch;
  }
  // Reached only by a value outside the listed relations, which then counts as Continued.
  return CanvasEdgeKind::Continued;
}

Result<std::string> execution_asset_payload(records::AssetSnapshotV1 snapshot, std::string_view job,
                                            std::string_view turn) {
  records::AssetNodePayloadV1 payload;
  payload.snapshot = std::move(snapshot);
  // Job and turn are copied into owned strings because the payload needs them beyond the views
  // passed in.
  payload.execution = records::AssetExecutionRefV1{std::string(job), std::string(turn), std::nullopt, std::nullopt};
  return asset_payload_json(payload);
}

// Builds parent and reference cards, which belong to the job's project and thread. The asset id
// may be empty, as it is for a reference whose path has no stored asset; name and size then live
// in the payload alone.
NewCanvasNode asset_card(std::string id, const GenerationProjectionInput& in, CanvasNodeRole role,
                         std::optional<std::string> asset_id, std::string payload, double x, double y, double height,
                         std::int64_t z) {
  NewCanvasNode n;
  n.id = std::move(id);
  n.project_id = in.project_id;
  n.thread_id = in.thread_id;
  n.kind = CanvasNodeKind::Asset;
  n.asset_id = std::move(asset_id);
  n.role = role;
  n.payload_json = std::move(payload);
  n.x = x;
  n.y = y;
  n.width = kAssetCardWidth;
  n.height = height;
  n.z_index = z;
  return n;
}

NewCanvasEdge edge(std::string id, std::string_view project, std::string_view thread, std::string from, std::string to,
                   CanvasEdgeKind kind, std::int64_t ordinal) {
  // The fields are filled by position, and `from` and `to` have the same type, so swapped
  // arguments would compile and turn the edge around.
  return NewCanvasEdge{std::move(id), std::string(project), std::string(thread), std::move(from), std::move(to), kind,
                       ordinal};
}

// The conversation's thread is recorded once; a conversation of another
// thread is refused.
Status link_conversation(db::Connection& conn, const GenerationProjectionInput& in, std::int64_t now) {
  TRY_ASSIGN(std::optional<std::string> linked, thread_for_generation_conversation(conn, in.generation_conversation_id));
  // A link to the same thread matches neither branch and passes without a write, which is what
  // lets a job be projected twice.
  if (!linked) {
    TRY(conn.execute(
        "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES (?1,?2,?3)",
        in.thread_id, in.generation_conversation_id, now));
  } else if (*linked != in.thread_id) {
    return fail(canvas_error_from_str("generation conversation already belongs to another creative thread"));
  }
  return {};
}

// The parent card of the job, when it names one or its asset has a card to
// continue from (or gets one made); none otherwise.
Result<std::optional<std::string>> project_parent(db::Connection& conn, const GenerationProjectionInput& in,
                                                  const CanvasNode& prompt, std::int64_t top_z, std::int64_t now) {
  // A named parent wins over the path. When both are given they must agree, so an edge never
  // starts at a card showing some other image.
  if (in.parent_node_id) {
    TRY_ASSIGN(CanvasNode parent, require_parent_node(conn, in.project_id, in.thread_id, *in.parent_node_id));
    if (in.parent_asset_path) {
      bool matches = false;
      // A parent card without an asset cannot show the path, so `matches` stays false and the job
      // is refused.
      if (parent.asset_id) {
        TRY_ASSIGN(matches, asset_has_store_path(conn, *parent.asset_id, *in.parent_asset_path));
      }
      if (!matches) {
        return fail(canvas_error(fmt::format("parent node {} does not match parent asset path", *in.parent_node_id)));
      }
    }
    return std::optional<std::string>(parent.id);
  }
  if (!in.parent_asset_path) return std::optional<std::string>{};
  TRY_ASSIGN(std::optional<StoredPathAsset> asset, asset_by_store_path(conn, *in.parent_asset_path));
  // An unknown parent path is no error; the job simply gets no parent. project_references differs
  // here and makes a card even for a path without a stored asset.
  if (!asset) return std::optional<std::string>{};
  TRY_ASSIGN(std::optional<std::string> continuation,
             continuation_node_for_asset(conn, in.project_id, in.thread_id, asset->id));
  // An existing card is preferred, so continuing from an image already on the canvas adds no
  // second card of it.
  if (continuation) return continuation;
  TRY_ASSIGN(std::string payload, execution_asset_payload(records::AssetSnapshotV1{asset->name, asset->width,
                                                                                   asset->height},
                                                          in.generation_job_id, in.turn_key));
  // The card goes left of the prompt on the same y, and at top_z + 2 it lies one step above the
  // prompt's top_z + 1. A prompt at x 200 would put it at -40, so it lands at 24.
  NewCanvasNode card = asset_card(stable_id("gen-parent", in.generation_job_id, in.turn_key, "0"), in,
                                  CanvasNodeRole::Output, asset->id, std::move(payload),
                                  std::max(prompt.x - kParentOffsetX, kMinAssetX), prompt.y,
                                  asset_card_height(asset->width, asset->height), top_z + 2);
  TRY_ASSIGN(CanvasNode stored, upsert_projected_node(conn, card, now));
  return std::optional<std::string>(std::move(stored.id));
}

Status project_references(db::Connection& conn, const GenerationProjectionInput& in, const CanvasNode& prompt,
                          std::int64_t top_z, std::int64_t now, GenerationProjection& out,
                          std::vector<std::string>& new_reference_ids) {
  // The set holds views into `in.references`, which stays unchanged for the whole loop.
  std::unordered_set<std::string_view> seen;
  for (std::size_t n = 0; n < in.references.size(); ++n) {
    const std::string& path = in.references[n];
    // The first occurrence of a path wins, but `n` goes on counting. For a, a, b the edges get the
    // ordinals 0 and 2, so an ordinal is always the position in the input list.
    if (!seen.insert(path).second) continue;
    // The parent's path is left to project_parent; without this test the same image could also be
    // joined to the prompt as a reference.
    if (in.parent_asset_path && path == *in.parent_asset_path) continue;

    const std::string ordinal = std::to_string(n);
    const std::string edge_id = stable_id("gen-edge", in.generation_job_id, in.turn_key, "input-" + ordinal);
    std::optional<std::string> node_id;
    // The list of given node ids may be shorter than the paths or have gaps; such places fall
    // through to the search below.
    if (n < in.reference_node_ids.size() && in.reference_node_ids[n]) {
      TRY_ASSIGN(CanvasNode given, require_reference_node(conn, in.project_id, *in.reference_node_ids[n], path));
      node_id = std::move(given.id);
    } else {
      // The source of this very edge is asked for first, so a repeated run stays with the card
      // chosen before. Only then does another card of the project showing the path come into
      // question.
      TRY_ASSIGN(node_id, input_edge_source(conn, edge_id, in.project_id, path));
      if (!node_id) {
        TRY_ASSIGN(node_id, asset_node_for_store_path(conn, in.project_id, path));
      }
    }
    if (!node_id) {
      TRY_ASSIGN(std::optional<StoredPathAsset> row, asset_by_store_path(conn, path));
      // The row may be empty here; the identity is then made from the path, and the reference
      // still gets a card.
      ReferenceAsset identity = reference_asset(row, path);
      const std::string card_id = stable_id("gen-reference", in.generation_job_id, in.turn_key, ordinal);
      TRY_ASSIGN(std::string payload,
                 execution_asset_payload(records::AssetSnapshotV1{identity.name, identity.width, identity.height},
                                         in.generation_job_id, in.turn_key));
      // Each card sits 42 lower and one layer higher per input position: the one for n = 2 starts
      // at the prompt's y + 84 with z top_z + 4.
      NewCanvasNode card = asset_card(card_id, in, CanvasNodeRole::Reference, identity.asset_id, std::move(payload),
                                      std::max(prompt.x - kReferenceOffsetX, kMinAssetX),
                                      prompt.y + kReferenceStepY * static_cast<double>(n),
                                      asset_card_height(identity.width, identity.height),
                                      top_z + 2 + static_cast<std::int64_t>(n));
      // This must be read before the upsert, after which a new card and an old one look alike.
      // Only the new ones are handed to placement, so cards that were there before keep their
      // place.
      TRY_ASSIGN(std::optional<CanvasNode> before, get_node(conn, card_id));
      if (!before) new_reference_ids.push_back(card_id);
      TRY_ASSIGN(CanvasNode stored, upsert_projected_node(conn, card, now));
      node_id = std::move(stored.id);
    }
    TRY(insert_projection_edge(conn,
                               edge(edge_id, in.project_id, in.thread_id, *node_id, prompt.id, CanvasEdgeKind::Input,
                                    static_cast<std::int64_t>(n)),
                               now));
    // One id per path that was not skipped, so this list can be shorter than the input and does
    // not share its indexes. With parent p, the paths p, a, a, b give two ids, for a and b.
    out.reference_node_ids.push_back(std::move(*node_id));
  }
  return {};
}

Result<GenerationProjection> project_job_in(db::Connection& conn, const GenerationProjectionInput& in,
                                            std::int64_t now) {
  // Comes before the first write, so a thread that cannot take the job leaves the canvas time
  // alone.
  TRY(require_active_thread(conn, in.project_id, in.thread_id));
  TRY(touch_canvas(conn, in.project_id, now));
  TRY(link_conversation(conn, in, now));
  // Measured before this run adds cards, so right edge and top layer describe the canvas as the
  // job found it, and every z below counts up from there.
  TRY_ASSIGN(ContentExtent extent, content_extent(conn, in.project_id));

  GenerationProjection out;
  out.prompt_node_id = prompt_id(in.generation_job_id, in.turn_key);
  std::optional<CanvasNode> anchor;
  // An anchor is only a hint for placement: an id that finds no node passes on as empty, and the
  // job goes on.
  if (in.retry_anchor_node_id) {
    TRY_ASSIGN(std::optional<CanvasNode> read, get_node(conn, *in.retry_anchor_node_id));
    anchor = usable_anchor_prompt(std::move(read), in.project_id, in.thread_id);
  }
  TRY_ASSIGN(PromptPlacement place,
             place_generation_prompt(conn, in.project_id, out.prompt_node_id, extent.right, anchor));
  // Read before the upsert for the same reason as with references: afterwards it could not be told
  // whether the prompt is new.
  TRY_ASSIGN(std::optional<CanvasNode> existing_prompt, get_node(conn, out.prompt_node_id));
  const bool prompt_existed = existing_prompt.has_value();

  records::PromptNodePayloadV1 payload;
  payload.text = in.prompt;
  payload.applied_prompt = in.applied_prompt;
  payload.provider = in.provider;
  payload.provider_session_id = in.provider_session_id;
  payload.job_id = in.generation_job_id;
  payload.turn_key = in.turn_key;
  payload.ratio = in.ratio;
  payload.visual_profile = in.visual_profile;
  // The status stays "running" until project_generation_outputs sets 'done' or
  // set_prompt_node_status writes another one.
  payload.status = "running";
  TRY_ASSIGN(std::string payload_text, prompt_payload_json(payload));

  NewCanvasNode prompt_card;
  prompt_card.id = out.prompt_node_id;
  prompt_card.project_id = in.project_id;
  prompt_card.thread_id = in.thread_id;
  prompt_card.kind = CanvasNodeKind::Prompt;
  prompt_card.payload_json = std::move(payload_text);
  prompt_card.x = place.x;
  prompt_card.y = place.y;
  prompt_card.width = kPromptCardWidth;
  prompt_card.height = kPromptCardHeight;
  prompt_card.z_index = extent.top_z + 1;
  // A pinned place also locks the card, and the step that moves a prompt behind its inputs further
  // down is skipped for it.
  prompt_card.position_locked = place.pinned;
  TRY_ASSIGN(CanvasNode prompt, upsert_projected_node(conn, prompt_card, now));

  // Parent and references are placed from `prompt`, the row as stored, and not from `prompt_card`,
  // so a card whose stored position differs still gets its inputs beside it.
  TRY_ASSIGN(out.parent_node_id, project_parent(conn, in, prompt, extent.top_z, now));
  // Without a creative relation there is no kind to give the edge. The parent card is still
  // reported in the result, just not joined to the prompt.
  if (out.parent_node_id && in.creative_relation) {
    TRY(insert_projection_edge(
        conn,
        edge(stable_id("gen-edge", in.generation_job_id, in.turn_key, kParentEdgePart), in.project_id, in.thread_id,
             *out.parent_node_id, prompt.id, relation_edge_kind(*in.creative_relation), 0),
        now));
  }

  std::vector<std::string> new_reference_ids;
  TRY(project_references(conn, in, prompt, extent.top_z, now, out, new_reference_ids));

  // Only a prompt made in this run and not pinned is moved. A repeated run must leave the card
  // where it is, as the user may have dragged it since.
  if (!prompt_existed && !place.pinned) {
    TRY(place_prompt_after_inputs(conn, in.project_id, prompt.id, new_reference_ids));
  }
  // Runs after the prompt has its final place, because the new references are arranged around that
  // card.
  TRY(place_new_references(conn, in.project_id, prompt.id, new_reference_ids, false));
  TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", in.thread_id, now));
  return out;
}

Result<std::vector<std::string>> project_outputs_in(db::Connection& conn, std::string_view project_id,
                                                    std::string_view thread_id, std::string_view job,
                                                    std::string_view turn,
                                                    const std::optional<std::string>& provider_session_id,
                                                    std::span<const records::AssetRecord> outputs, std::int64_t now) {
  // The card must already be stored by project_generation_job for the same job and turn; this
  // function never creates it.
  const std::string prompt = prompt_id(job, turn);
  TRY(require_active_thread(conn, project_id, thread_id));
  struct PromptSpot {
    double x = 0, y = 0;
    std::int64_t z = 0;
  };
  // The inner block ends the SELECT before the loop starts writing to the same table; just the
  // three copied numbers outlive it.
  std::optional<PromptSpot> spot;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND "
                                                     "project_id=?2 AND thread_id=?3 AND kind='prompt'"));
    TRY(st.bind_all(prompt, project_id, thread_id));
    TRY_ASSIGN(bool found, st.step());
    if (found) {
      const db::Row r = st.row();
      PromptSpot s;
      TRY_ASSIGN(s.x, r.get_f64(0));
      TRY_ASSIGN(s.y, r.get_f64(1));
      TRY_ASSIGN(s.z, r.get_i64(2));
      spot = s;
    }
  }
  // Outputs without a prompt card would have nothing to stand beside or be joined to, so the call
  // stops before its first write.
  if (!spot) return fail(AppError::not_found(fmt::format("project prompt node {}", prompt)));

  std::vector<std::string> ids;
  ids.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const records::AssetRecord& asset = outputs[i];
    const records::AssetSnapshotV1 snapshot = asset_snapshot_from_record(asset);
    TRY_ASSIGN(std::string payload, execution_asset_payload(snapshot, job, turn));
    NewCanvasNode n;
    // The id is built from the asset and not from its position, so the same output meets the same
    // card on a repeated call even in another order.
    n.id = stable_id("gen-output", job, turn, asset.id);
    n.project_id = std::string(project_id);
    n.thread_id = std::string(thread_id);
    n.kind = CanvasNodeKind::Asset;
    n.asset_id = asset.id;
    n.role = CanvasNodeRole::Output;
    n.payload_json = std::move(payload);
    n.x = spot->x + kFirstOutputOffsetX + kOutputStepX * static_cast<double>(i);
    n.y = spot->y;
    n.width = kAssetCardWidth;
    n.height = asset_card_height(snapshot.width, snapshot.height);
    // Layers rise from the prompt's own z: with the prompt at 5 the outputs get 6, 7 and 8, and
    // each lies above the one to its left.
    n.z_index = spot->z + static_cast<std::int64_t>(i) + 1;
    TRY_ASSIGN(CanvasNode stored, upsert_projected_node(conn, n, now));
    // The edge starts at the prompt and ends at the output, the reverse of the input edges, which
    // end at the prompt.
    TRY(insert_projection_edge(conn,
                               edge(stable_id("gen-edge", job, turn, fmt::format("produced-{}", i)), project_id,
                                    thread_id, prompt, stored.id, CanvasEdgeKind::Produced,
                                    static_cast<std::int64_t>(i)),
                               now));
    ids.push_back(std::move(stored.id));
  }
  // json_set replaces two keys and leaves the rest of the payload alone. COALESCE keeps the stored
  // session id when none is passed. With no outputs the loop is skipped, but the prompt still
  // becomes 'done' and the answer is an empty list.
  TRY(conn.execute("UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status','done',"
                   "'$.provider_session_id',COALESCE(?2,json_extract(payload_json,'$.provider_session_id'))),"
                   "updated_at=?3 WHERE id=?1",
                   prompt, provider_session_id, now));
  TRY(touch_canvas(conn, project_id, now));
  TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", thread_id, now));
  return ids;
}

}  // namespace

Result<GenerationProjection> project_generation_job(db::DbState& db, const GenerationProjectionInput& in) {
  // Blank texts are refused before the write pass and the lock are taken, so bad input never makes
  // other writers wait.
  TRY(require_non_empty(in.project_id, "project id"));
  TRY(require_non_empty(in.thread_id, "thread id"));
  TRY(require_non_empty(in.generation_conversation_id, "generation conversation id"));
  TRY(require_non_empty(in.generation_job_id, "generation job id"));
  TRY(require_non_empty(in.turn_key, "turn key"));
  TRY(require_non_empty(in.prompt, "prompt"));
  // One time is read for the whole call, so all rows written by it carry the same stamp.
  const std::int64_t now = base::time::now_unix_seconds();
  // The other two public functions take pass and lock in this order too. Keep it the same
  // everywhere, since two callers taking them in opposite order could wait for each other.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(GenerationProjection out, project_job_in(conn.conn(), in, now));
  TRY(tx.commit());
  return out;
}

Result<std::vector<std::string>> project_generation_outputs(db::DbState& db, std::string_view project_id,
                                                            std::string_view thread_id,
                                                            std::string_view generation_job_id,
                                                            std::string_view turn_key,
                                                            const std::optional<std::string>& provider_session_id,
                                                            std::span<const records::AssetRecord> outputs) {
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(std::vector<std::string> ids, project_outputs_in(conn.conn(), project_id, thread_id, generation_job_id,
                                                              turn_key, provider_session_id, outputs, now));
  // The ids go out only after a successful commit, so a caller never holds ids of cards that were
  // not stored.
  TRY(tx.commit());
  return ids;
}

Result<bool> set_prompt_node_status(db::DbState& db, std::string_view project_id, std::string_view thread_id,
                                    std::string_view job_id, std::string_view turn_key, std::string_view status,
                                    const std::optional<std::string>& provider_session_id) {
  const std::string node_id = prompt_id(job_id, turn_key);
  const std::int64_t now = base::time::now_unix_seconds();
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  // Project, thread and kind stand in the WHERE clause, so a prompt that is missing or lies
  // elsewhere gives zero rows and the answer false, where project_generation_outputs reports
  // NotFound. The status text is stored as given.
  TRY_ASSIGN(std::int64_t changed,
             conn->execute("UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2,"
                           "'$.provider_session_id',COALESCE(?3,json_extract(payload_json,'$.provider_session_id'))),"
                           "updated_at=?4 WHERE id=?1 AND project_id=?5 AND thread_id=?6 AND kind='prompt'",
                           node_id, status, provider_session_id, now, project_id, thread_id));
  // Canvas and thread times move only together with the card, so a call that found no prompt
  // leaves no trace.
  if (changed > 0) {
    TRY(touch_canvas(conn.conn(), project_id, now));
    TRY(conn->execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", thread_id, now));
  }
  TRY(tx.commit());
  return changed > 0;
}

}  // namespace lumenarch::core::project_canvas
