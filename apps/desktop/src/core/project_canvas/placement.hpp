#pragma once
// Where projected cards go on a project canvas: card sizes, the right-of-
// content rule, the binding of a generation's prompt card to the canvas
// workflow document, the free-slot tests and the two layout passes. All of
// it runs on the caller's locked connection inside its transaction, and
// moves only cards the running projection has just created.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "records/canvas_rows_json.hpp"

namespace lumenarch::db {
class Connection;
}  // namespace lumenarch::db

namespace lumenarch::core::project_canvas {

inline constexpr double kPromptCardWidth = 260;
inline constexpr double kPromptCardHeight = 148;
inline constexpr double kAssetCardWidth = 190;

// A searched position that leaves this band fails the projection: past it a
// search step no longer moves a card in any useful way.
inline constexpr double kPlacementLimit = 1e15;

struct CanvasBox {
  double x = 0, y = 0, width = 0, height = 0;
};

struct ContentExtent {
  double right = 0;       // largest x + width of the visible nodes, 0 when none
  std::int64_t top_z = 0;  // largest z-index of the visible nodes, 0 when none
};

// min(242, max(112, 190 × h ÷ w)) + 30; a missing size or a zero width uses
// the ratio term 190 × 0.78.
double asset_card_height(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

Result<ContentExtent> content_extent(db::Connection& conn, std::string_view project_id);

// The project's canvas workflow document text; none without a row.
Result<std::optional<std::string>> read_canvas_workflow_document(db::Connection& conn, std::string_view project_id);

// The first workflow node (array order) whose `sessionNodeIds` holds the
// canvas node id; nullptr when none or without array.
const json::Value* workflow_node_for_canvas_node(const json::Value* nodes, std::string_view canvas_node_id);

// The first workflow node taking A's image through port "image" that lies at
// least 720 right of A; nullptr when none (or A or the array missing).
const json::Value* downstream_image_node(const json::Value* a, const json::Value* nodes);

// The x that centres a 300-wide card between A's assumed right edge and B;
// none without A.
std::optional<double> x_between_workflow_nodes(const json::Value* a, const json::Value& b);
// `x` when given, else A.x + 420 when A has a numeric x, else none.
std::optional<double> x_beside_workflow_node(std::optional<double> x, const json::Value* a);
// A.y when A has a numeric y.
std::optional<double> workflow_node_y(const json::Value* a);

// The node when it is a visible prompt card of the project in the thread.
std::optional<records::CanvasNode> usable_anchor_prompt(std::optional<records::CanvasNode> node,
                                                        std::string_view project_id, std::string_view thread_id);

// Whether a visible node other than `node_id` meets the 300 × 220 slot at
// (x, y) or lies within 24 left of or above it.
Result<bool> slot_is_occupied(db::Connection& conn, std::string_view project_id, std::string_view node_id, double x,
                              double y);
// Whether a 344 × 400 workflow card of the array meets the 300 × 220 slot.
bool slot_overlaps_workflow_cards(const json::Value* nodes, double x, double y);

struct PromptPlacement {
  double x = 0, y = 0;
  bool pinned = false;  // placed by the workflow binding or a usable anchor
};

// The prompt card of a generation job: bound to its workflow card, else at
// the usable retry anchor, else right of the content. A document that is not
// JSON fails with "json: {}".
Result<PromptPlacement> place_generation_prompt(db::Connection& conn, std::string_view project_id,
                                                std::string_view prompt_node_id, double right_edge,
                                                const std::optional<records::CanvasNode>& anchor);

// Moves a fresh prompt card right of the inputs it already had on the
// canvas and below whatever blocks that slot; without such inputs nothing
// moves.
Status place_prompt_after_inputs(db::Connection& conn, std::string_view project_id, std::string_view prompt_node_id,
                                 std::span<const std::string> new_reference_ids);

// Lays the new reference cards out in rows of three under the anchor card
// (or under the Agent card it feeds), skipping slots that meet content.
Status place_new_references(db::Connection& conn, std::string_view project_id, std::string_view anchor_node_id,
                            std::span<const std::string> new_reference_ids, bool under_agent_card);

}  // namespace lumenarch::core::project_canvas
