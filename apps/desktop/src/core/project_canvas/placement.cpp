/*
 * Chooses free canvas positions for a generation job's prompt card and its reference cards. The
 * starting point comes from the saved workflow JSON, an anchor card, the linked input cards or the
 * right edge of the content, and a search then moves down past whatever blocks the slot.
 * place_generation_prompt only answers a position, while place_prompt_after_inputs and
 * place_new_references update rows that must already exist. The latter reads its anchor's stored
 * position, so an anchor has to be moved before the references are placed around it. All searches
 * refuse positions beyond kPlacementLimit, and all database work runs on the caller's connection.
 */
#include "core/project_canvas/placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::project_canvas {

namespace {

constexpr double kContentGap = 72;
constexpr double kRightOfContentY = 88;
constexpr double kWorkflowStep = 420;
constexpr double kDownstreamMinDistance = 720;
constexpr double kWorkflowCardRightWidth = 320;
// The slot size and margin are repeated as the literals 300, 220 and 24 in the SQL of
// occupied_slot_bottom and slot_is_occupied; a change here has to be made there too, or the node
// test and the workflow card test will measure different slots.
constexpr double kSlotWidth = 300;
constexpr double kSlotHeight = 220;
constexpr double kSlotMargin = 24;
// This box is used only for overlap tests; centring a prompt between two cards uses
// kWorkflowCardRightWidth instead.
constexpr double kWorkflowCardWidth = 344;
constexpr double kWorkflowCardHeight = 400;
// The obstacle query in place_prompt_after_inputs writes this size as the literals 620 and 184, so
// keep them in step.
constexpr double kInputsSlotWidth = 620;
constexpr double kInputsSlotHeight = 184;
// Cards up to 198 wide fit in neighbouring columns, since 198 plus the clearance of 32 is exactly
// one pitch; a wider card blocks the column beside it.
constexpr double kGridPitch = 230;
constexpr double kRowGap = 40;
constexpr double kClearance = 32;
constexpr double kAgentCardOffsetX = 332;
constexpr double kAgentCardOffsetY = -18;
constexpr double kAgentCardHeight = 184;
// The width of the widest visible node of project ?1, read off an index.
#define WIDEST_VISIBLE_NODE \
  "COALESCE((SELECT MAX(width) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL),0)"

// Steps taken one at a time before a search jumps, so ordinary layouts land
// on exactly the doubles repeated addition gives.
constexpr int kSingleSteps = 1024;

// A null pointer, a non-object, a missing key and a non-number all give none, so callers can pass
// on a failed lookup without testing it first.
std::optional<double> number_member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* m = v->find(key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->as_double();
}

double number_or_zero(const json::Value* v, std::string_view key) { return number_member(v, key).value_or(0); }

Result<std::string> ids_json(std::span<const std::string> ids) { return json::to_json_string(ids); }

AppError out_of_bounds() { return canvas_error_from_str("no free slot within the canvas bounds"); }

// Moves `pos` with `step` until it reaches `clear_at` (at least one step),
// as stepping one at a time would, and refuses positions past the limit.
// `step` is the exact stepping expression; `pitch` its size for the jump.
template <class Step>
Status advance_past(double& pos, double clear_at, double pitch, Step step) {
  int taken = 0;
  // With pos 0, clear_at 1000 and a step of 420 this visits 420 and 840 and stops at 1260.
  do {
    pos = step(pos);
    ++taken;
  } while (pos < clear_at && taken < kSingleSteps && std::fabs(pos) <= kPlacementLimit);
  if (pos < clear_at && std::fabs(pos) <= kPlacementLimit) {
    // The jump adds whole pitches, so the result stays on the same grid as single steps; rounding
    // can leave it just short of clear_at, which the extra step below makes up for.
    pos += std::ceil((clear_at - pos) / pitch) * pitch;
    if (pos < clear_at) pos = step(pos);
  }
  // Written as a negated comparison so that NaN, for which each ordered comparison is false, is
  // refused as well.
  if (!(std::fabs(pos) <= kPlacementLimit)) return fail(out_of_bounds());
  return {};
}

Status check_bounds(double pos) {
  if (!(std::fabs(pos) <= kPlacementLimit)) return fail(out_of_bounds());
  return {};
}

// The lowest bottom among visible nodes meeting the workflow-bound slot
// (the predicate of slot_is_occupied); none when the slot is free of nodes.
Result<std::optional<double>> occupied_slot_bottom(db::Connection& conn, std::string_view project_id,
                                                   std::string_view node_id, double x, double y) {
  // MAX over no rows is SQL NULL, which is how a free slot becomes none. The prompt's own row is
  // excluded so that it can't block itself.
  return conn.query_row(
      "SELECT MAX(y+height) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL AND id<>?2 AND x<?3+300 AND "
      "x+width>?3-24 AND y<?4+220 AND y+height>?4-24",
      [](db::Row r) { return r.get_opt_f64(0); }, project_id, node_id, x, y);
}

// The lowest bottom among workflow cards meeting the slot.
std::optional<double> workflow_cards_bottom(const json::Value* nodes, double x, double y) {
  if (!nodes || !nodes->is_array()) return std::nullopt;
  std::optional<double> bottom;
  for (const json::Value& w : nodes->as_array()) {
    // A missing coordinate counts as 0, so an entry without a position still takes up a card's
    // space at the origin.
    const double wx = number_or_zero(&w, "x");
    const double wy = number_or_zero(&w, "y");
    // The comparisons are strict: a slot that begins exactly at a card's bottom edge doesn't meet
    // it, so the returned bottom can be used as the next y without a margin.
    if (wx < x + kSlotWidth && x < wx + kWorkflowCardWidth && wy < y + kSlotHeight && y < wy + kWorkflowCardHeight) {
      bottom = std::max(bottom.value_or(wy + kWorkflowCardHeight), wy + kWorkflowCardHeight);
    }
  }
  return bottom;
}

// True when the boxes are closer than kClearance on both axes. Exactly 32 apart is free: beside a
// box from x 0 to 200, a slot at 232 passes and one at 231 collides.
bool collides(const CanvasBox& b, double x, double y, double w, double h) {
  return b.x + b.width + kClearance > x && x + w + kClearance > b.x && b.y + b.height + kClearance > y &&
         y + h + kClearance > b.y;
}

// The y from which the slot at (x, y) no longer meets any box that meets it
// now; none when it meets nothing.
std::optional<double> grid_slot_clear_at(const std::vector<CanvasBox>& boxes, double x, double y, double w, double h) {
  std::optional<double> clear;
  for (const CanvasBox& b : boxes) {
    if (!collides(b, x, y, w, h)) continue;
    // At this y the strict test in collides just fails for the box. A box further down may still
    // meet the slot there, so callers have to test again after moving.
    const double at = b.y + b.height + kClearance;
    clear = std::max(clear.value_or(at), at);
  }
  return clear;
}

Status move_node(db::Connection& conn, std::string_view id, double x, double y) {
  TRY(conn.execute("UPDATE canvas_nodes SET x=?2,y=?3 WHERE id=?1", id, x, y));
  return {};
}

}  // namespace

// Scales the image to a width of 190, limits that height to 112 through 242 and adds 30, so
// results run from 142 to 272. A 1024x1024 image gives 220; 1920x1080 gives 106.875, raised to
// 112, hence 142. Unknown dimensions or a zero width use the ratio 0.78 and give 178.2, which also
// avoids dividing by zero.
double asset_card_height(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  double ratio_term;
  if (!width || !height || *width == 0) {
    ratio_term = 190 * 0.78;
  } else {
    ratio_term = 190.0 * static_cast<double>(*height) / static_cast<double>(*width);
  }
  return std::min(242.0, std::max(112.0, ratio_term)) + 30;
}

// Hidden nodes are ignored, and a canvas with no visible nodes answers 0 for both values rather
// than failing.
Result<ContentExtent> content_extent(db::Connection& conn, std::string_view project_id) {
  // Each maximum by itself, so each is read off the end of an index.
  return conn.query_row(
      "SELECT COALESCE((SELECT MAX(x + width) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL),0),"
      "COALESCE((SELECT MAX(z_index) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL),0)",
      [](db::Row r) -> Result<ContentExtent> {
        ContentExtent e;
        TRY_ASSIGN(e.right, r.get_f64(0));
        TRY_ASSIGN(e.top_z, r.get_i64(1));
        return e;
      },
      project_id);
}

// An empty optional means the project has no workflow row, while an error means the read failed.
// The text is returned unparsed.
Result<std::optional<std::string>> read_canvas_workflow_document(db::Connection& conn, std::string_view project_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT document_json FROM canvas_workflows WHERE project_id=?1"));
  TRY(st.bind_all(project_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<std::string>{};
  TRY_ASSIGN(std::string doc, st.row().get_text(0));
  return std::optional<std::string>(std::move(doc));
}

// Answers the first card in document order whose sessionNodeIds lists the canvas node. The pointer
// leads into the caller's parsed document and is valid only as long as that document is.
const json::Value* workflow_node_for_canvas_node(const json::Value* nodes, std::string_view canvas_node_id) {
  if (!nodes || !nodes->is_array()) return nullptr;
  for (const json::Value& n : nodes->as_array()) {
    if (!n.is_object()) continue;
    const json::Value* ids = n.find("sessionNodeIds");
    if (!ids || !ids->is_array()) continue;
    for (const json::Value& id : ids->as_array()) {
      if (id.is_string() && id.as_string() == canvas_node_id) return &n;
    }
  }
  return nullptr;
}

// Finds the first card in document order that takes its image input from the "image" port of `a`
// and lies at least 720 to its right. A nearer consumer is passed over and the search goes on,
// because the gap must hold a prompt slot: 720 less the card's 320 leaves 400 for a slot 300 wide.
const json::Value* downstream_image_node(const json::Value* a, const json::Value* nodes) {
  if (!a || !nodes || !nodes->is_array()) return nullptr;
  const json::Value* a_id = a->is_object() ? a->find("id") : nullptr;
  const std::optional<double> ax = number_member(a, "x");
  const double min_x = ax ? *ax + kDownstreamMinDistance : kDownstreamMinDistance;
  for (const json::Value& p : nodes->as_array()) {
    if (!p.is_object()) continue;
    const json::Value* inputs = p.find("inputs");
    const json::Value* images = inputs && inputs->is_object() ? inputs->find("image") : nullptr;
    if (!images || !images->is_array()) continue;
    bool takes_a = false;
    for (const json::Value& entry : images->as_array()) {
      const json::Value* node_id = entry.is_object() ? entry.find("nodeId") : nullptr;
      const json::Value* port = entry.is_object() ? entry.find("portId") : nullptr;
      // Two absent ids count as equal, so a source card without an id matches an entry without a
      // nodeId.
      const bool same_source = (!node_id && !a_id) || (node_id && a_id && *node_id == *a_id);
      if (same_source && port && port->is_string() && port->as_string() == "image") {
        takes_a = true;
        break;
      }
    }
    if (takes_a && number_or_zero(&p, "x") >= min_x) return &p;
  }
  return nullptr;
}

// Centres the 300 wide slot between the right edge of `a` and the left edge of `b`. With `a` at
// 100 and `b` at 820 the gap runs from 420 to 820 and x is 470, leaving 50 on either side.
std::optional<double> x_between_workflow_nodes(const json::Value* a, const json::Value& b) {
  if (!a) return std::nullopt;
  return ((number_or_zero(a, "x") + kWorkflowCardRightWidth) + number_or_zero(&b, "x") - kSlotWidth) / 2;
}

std::optional<double> x_beside_workflow_node(std::optional<double> x, const json::Value* a) {
  if (x) return x;
  if (std::optional<double> ax = number_member(a, "x")) return *ax + kWorkflowStep;
  return std::nullopt;
}

std::optional<double> workflow_node_y(const json::Value* a) { return number_member(a, "y"); }

// Lets a node through only if it is a visible prompt of the same project and thread. A node
// without a thread never matches.
std::optional<records::CanvasNode> usable_anchor_prompt(std::optional<records::CanvasNode> node,
                                                        std::string_view project_id, std::string_view thread_id) {
  if (!node || node->hidden_at || node->kind != records::CanvasNodeKind::Prompt || node->project_id != project_id ||
      node->thread_id != thread_id) {
    return std::nullopt;
  }
  return node;
}

// Must keep the same predicate as occupied_slot_bottom, which answers where the blocking nodes end
// rather than whether there are any.
Result<bool> slot_is_occupied(db::Connection& conn, std::string_view project_id, std::string_view node_id, double x,
                              double y) {
  return conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL AND id<>?2 AND x<?3+300 AND "
      "x+width>?3-24 AND y<?4+220 AND y+height>?4-24)",
      [](db::Row r) { return r.get_bool(0); }, project_id, node_id, x, y);
}

bool slot_overlaps_workflow_cards(const json::Value* nodes, double x, double y) {
  return workflow_cards_bottom(nodes, x, y).has_value();
}

// x and y fall back separately, so a workflow card that has only an x still takes its y from the
// anchor. For x the order is the midpoint to a downstream card, one step right of the workflow
// card, the anchor, then right of the content.
Result<PromptPlacement> place_generation_prompt(db::Connection& conn, std::string_view project_id,
                                                std::string_view prompt_node_id, double right_edge,
                                                const std::optional<records::CanvasNode>& anchor) {
  TRY_ASSIGN(std::optional<std::string> text, read_canvas_workflow_document(conn, project_id));
  // Declared outside the block because `nodes` and `a` point into it until the function returns.
  json::Value doc;
  const json::Value* nodes = nullptr;
  const json::Value* a = nullptr;
  if (text) {
    auto parsed = json::parse(*text);
    // Text that isn't valid JSON fails the placement, whereas a document without a nodes array is
    // treated as having no workflow.
    if (!parsed) return fail(json_error(parsed.error()));
    doc = std::move(*parsed);
    const json::Value* members = doc.is_object() ? doc.find("nodes") : nullptr;
    if (members && members->is_array()) {
      nodes = members;
      a = workflow_node_for_canvas_node(nodes, prompt_node_id);
    }
  }

  std::optional<double> x;
  if (a) {
    if (const json::Value* b = downstream_image_node(a, nodes)) x = x_between_workflow_nodes(a, *b);
  }
  x = x_beside_workflow_node(x, a);
  if (!x && anchor) x = anchor->x;
  if (!x) x = right_edge + kContentGap;

  std::optional<double> y = workflow_node_y(a);
  if (!y && anchor) y = anchor->y;
  if (!y) y = kRightOfContentY;

  PromptPlacement p{*x, *y, a != nullptr || anchor.has_value()};
  // Only a prompt bound to a workflow card is searched a free slot; an anchored one answers the
  // anchor's own coordinates untested.
  if (!a) return p;
  // x stays fixed and y moves down in whole steps of 420. From y 100, a node ending at 300 gives
  // clear_at 324 and the next try is 520. The new slot may meet other content, so both tests run
  // again until neither finds a blocker or the limit is passed.
  for (;;) {
    TRY_ASSIGN(std::optional<double> node_bottom, occupied_slot_bottom(conn, project_id, prompt_node_id, p.x, p.y));
    std::optional<double> clear_at;
    // The node query reaches 24 above the slot, so the margin has to be added for this node to
    // stop matching.
    if (node_bottom) clear_at = *node_bottom + kSlotMargin;
    if (std::optional<double> cards = workflow_cards_bottom(nodes, p.x, p.y)) {
      clear_at = std::max(clear_at.value_or(*cards), *cards);
    }
    if (!clear_at) break;
    TRY(advance_past(p.y, *clear_at, kWorkflowStep, [](double v) { return v + kWorkflowStep; }));
  }
  return p;
}

// Moves the prompt right of the inputs it already has, level with the topmost. The edges into the
// prompt must be stored first, since inputs are found through them. A grouped input counts with
// its whole group's box, and the new references are left out of both the inputs and the obstacles.
Status place_prompt_after_inputs(db::Connection& conn, std::string_view project_id, std::string_view prompt_node_id,
                                 std::span<const std::string> new_reference_ids) {
  TRY_ASSIGN(std::string ids, ids_json(new_reference_ids));
  std::optional<double> right;
  std::optional<double> top;
  {
    TRY_ASSIGN(db::Statement st,
               conn.prepare_cached(
                   "SELECT COALESCE(g.x,n.x),COALESCE(g.y,n.y),COALESCE(g.width,n.width) FROM canvas_edges e JOIN "
                   "canvas_nodes n ON n.id=e.from_node_id LEFT JOIN canvas_group_items gi ON gi.project_id=n.project_id "
                   "AND gi.node_id=n.id LEFT JOIN canvas_groups g ON g.project_id=gi.project_id AND g.id=gi.group_id "
                   "WHERE e.to_node_id=?1 AND n.hidden_at IS NULL AND n.id NOT IN (SELECT value FROM json_each(?2))"));
    TRY(st.bind_all(prompt_node_id, ids));
    TRY(st.for_each([&](db::Row r) -> Status {
      TRY_ASSIGN(double x, r.get_f64(0));
      TRY_ASSIGN(double y, r.get_f64(1));
      TRY_ASSIGN(double w, r.get_f64(2));
      right = std::max(right.value_or(x + w), x + w);
      top = std::min(top.value_or(y), y);
      return {};
    }));
  }
  // Without earlier visible inputs the prompt keeps the position it has.
  if (!right) return {};

  // Inputs spanning x 0 to 200 at y 50 and x 300 to 490 at y 20 put the prompt at x 562, y 20.
  const double x = *right + kContentGap;
  double y = *top;
  for (;;) {
    // The bounds on x only narrow the rows to a band of the index, with room
    // for rounding (a node reaching into the band starts at most the widest
    // node's width left of it); the outer test decides.
    TRY_ASSIGN(std::optional<double> bottom,
               conn.query_row(
                   "SELECT MAX(y+height) FROM (SELECT x,y,width,height FROM canvas_nodes n WHERE n.project_id=?1 AND "
                   "n.hidden_at IS NULL AND n.x>?3-64-" WIDEST_VISIBLE_NODE " AND n.x<?3+620 AND n.id<>?2 AND n.id "
                   "NOT IN (SELECT value FROM json_each(?5)) AND NOT EXISTS "
                   "(SELECT 1 FROM canvas_group_items gi WHERE gi.project_id=?1 AND gi.node_id=n.id) UNION ALL SELECT "
                   "x,y,width,height FROM canvas_groups WHERE project_id=?1) WHERE x<?3+620 AND x+width+32>?3 AND "
                   "y<?4+184 AND y+height+32>?4",
                   [](db::Row r) { return r.get_opt_f64(0); }, project_id, prompt_node_id, x, y, ids));
    if (!bottom) break;
    // Every blocker ends above the new y, so none blocks twice and the
    // passes are bounded by the obstacles.
    y = *bottom + kRowGap;
    TRY(check_bounds(y));
  }
  return move_node(conn, prompt_node_id, x, y);
}

// Lays the new references out in the given order, in three columns and as many rows as needed,
// below the anchor or below its agent card. The obstacles are groups as whole boxes and visible
// ungrouped nodes, with the new references' own old positions ignored.
Status place_new_references(db::Connection& conn, std::string_view project_id, std::string_view anchor_node_id,
                            std::span<const std::string> new_reference_ids, bool under_agent_card) {
  if (new_reference_ids.empty()) return {};
  TRY_ASSIGN(std::optional<records::CanvasNode> anchor, get_node(conn, anchor_node_id));
  if (!anchor) return fail(canvas_error_from_str("missing reference anchor"));

  double left = anchor->x;
  double bottom = anchor->y + anchor->height;
  if (under_agent_card) {
    std::optional<std::string> agent_id;
    // Only an agent card of the anchor's own thread counts, so an anchor without a thread goes
    // straight to the assumed position.
    if (anchor->thread_id) {
      TRY_ASSIGN(db::Statement st,
                 conn.prepare_cached("SELECT n.id FROM canvas_edges e JOIN canvas_nodes n ON n.id=e.to_node_id WHERE "
                                     "e.from_node_id=?1 AND n.project_id=?2 AND n.thread_id=?3 AND "
                                     "n.kind='agent_group' AND n.hidden_at IS NULL"));
      TRY(st.bind_all(anchor_node_id, project_id, *anchor->thread_id));
      TRY_ASSIGN(bool found, st.step());
      if (found) {
        TRY_ASSIGN(agent_id, st.row().get_text(0));
      }
    }
    if (agent_id) {
      TRY_ASSIGN(std::optional<records::CanvasNode> agent, get_node(conn, *agent_id));
      if (!agent) return fail(canvas_error_from_str("missing Agent card"));
      left = agent->x;
      bottom = agent->y + agent->height;
    } else {
      // No agent card exists yet, so the space one would take is kept free: an anchor at (100,
      // 200) gives left 432 and bottom 366, and the first row starts at 406.
      left = anchor->x + kAgentCardOffsetX;
      bottom = anchor->y + kAgentCardOffsetY + kAgentCardHeight;
    }
  }

  std::vector<records::CanvasNode> placed;
  placed.reserve(new_reference_ids.size());
  double widest = 0;
  // All references are loaded before the first move, because the band below needs the widest one
  // and a missing id then fails with no card moved.
  for (const std::string& id : new_reference_ids) {
    TRY_ASSIGN(std::optional<records::CanvasNode> node, get_node(conn, id));
    if (!node) return fail(canvas_error_from_str("missing new reference"));
    widest = std::max(widest, node->width);
    placed.push_back(std::move(*node));
  }

  // Slots lie in three columns from `left` and rows from below `bottom`
  // downwards, so only nodes reaching into that band can meet one; the
  // bounds keep a margin beyond the clearance for rounding.
  const double band_left = left - 2 * kClearance;
  // The third column starts two pitches from `left`. With left 100 and a widest card of 200 the
  // band runs from 36 to 824.
  const double band_right = left + 2 * kGridPitch + widest + 2 * kClearance;
  // There is no lower bound, since the search may carry rows down any distance up to the placement
  // limit.
  const double band_top = bottom + kRowGap - 2 * kClearance;
  TRY_ASSIGN(std::string ids, ids_json(new_reference_ids));
  std::vector<CanvasBox> boxes;
  {
    TRY_ASSIGN(db::Statement st,
               conn.prepare_cached("SELECT x,y,width,height FROM canvas_nodes n WHERE n.project_id=?1 AND n.hidden_at "
                                   "IS NULL AND n.x>?3-" WIDEST_VISIBLE_NODE " AND n.x<?4 AND n.x + n.width>?3 AND "
                                   "n.y+n.height>?5 AND n.id NOT IN "
                                   "(SELECT value FROM json_each(?2)) AND NOT EXISTS (SELECT 1 FROM canvas_group_items "
                                   "gi WHERE gi.project_id=?1 AND gi.node_id=n.id) UNION ALL SELECT x,y,width,height "
                                   "FROM canvas_groups WHERE project_id=?1"));
    TRY(st.bind_all(project_id, ids, band_left, band_right, band_top));
    TRY(st.for_each([&](db::Row r) -> Status {
      CanvasBox b;
      TRY_ASSIGN(b.x, r.get_f64(0));
      TRY_ASSIGN(b.y, r.get_f64(1));
      TRY_ASSIGN(b.width, r.get_f64(2));
      TRY_ASSIGN(b.height, r.get_f64(3));
      boxes.push_back(b);
      return {};
    }));
  }

  // Captures the vector by reference, so cards placed during the loop count for the ones after
  // them.
  auto any_collision = [&](double x, double y, double w, double h) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const CanvasBox& b) { return collides(b, x, y, w, h); });
  };

  double row_y = bottom + kRowGap;
  int column = 0;
  double row_height = 0;
  for (const records::CanvasNode& node : placed) {
    const std::string& id = node.id;
    const double w = node.width;
    const double h = node.height;
    double x = left + kGridPitch * column;
    for (;;) {
      // True only at the start of a fresh row; once a slot is used or rejected, the remaining
      // columns are tried one by one.
      if (column == 0 && row_height == 0) {
        // A row whose three slots all meet content stays blocked until the
        // first of them clears; skip those rows in one move.
        std::optional<double> row_clear;
        for (int c = 0; c < 3; ++c) {
          std::optional<double> at = grid_slot_clear_at(boxes, left + kGridPitch * c, row_y, w, h);
          if (!at) {
            // One free column is enough to use this row, so nothing is skipped.
            row_clear.reset();
            break;
          }
          row_clear = std::min(row_clear.value_or(*at), *at);
        }
        if (row_clear) {
          // The step equals what a fully blocked row would add below, so skipping lands on the
          // same rows. With h 200, row_y 100 and row_clear 500 it goes to 340 and then 580.
          TRY(advance_past(row_y, *row_clear, h + kRowGap, [h](double v) { return v + h + kRowGap; }));
        }
      }
      if (!any_collision(x, row_y, w, h)) break;
      // A rejected slot also counts towards the row height, so a row in which nothing fitted still
      // moves the next one down by h plus the gap.
      row_height = std::max(row_height, h);
      if (++column == 3) {
        row_y = row_y + row_height + kRowGap;
        column = 0;
        row_height = 0;
        TRY(check_bounds(row_y));
      }
      x = left + kGridPitch * column;
    }
    TRY(move_node(conn, id, x, row_y));
    // Needed for cards wider than the pitch allows: with left 100, a 300 wide card in the first
    // column blocks x 330, and the next card of that width goes to x 560.
    boxes.push_back(CanvasBox{x, row_y, w, h});
    row_height = std::max(row_height, h);
    if (++column == 3) {
      row_y = row_y + row_height + kRowGap;
      column = 0;
      row_height = 0;
    }
  }
  return {};
}

}  // namespace lumenarch::core::project_canvas
