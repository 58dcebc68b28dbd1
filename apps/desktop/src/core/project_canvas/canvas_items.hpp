#pragma once
// The interface's edits of single canvas items: nodes (placement, layout,
// removal and restore), note payloads, edges and groups with their member
// lists. Every operation runs inside the caller's lock and transaction and
// never commits; the checks that need no database come apart, so a command
// runs them before it takes the lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/canvas_inputs.hpp"
#include "records/canvas_rows_json.hpp"

namespace lumenarch::db {
class Connection;
}

namespace lumenarch::core::project_canvas {

// ---- nodes

// Touches the canvas first (a project without canvas row fails before the
// node is looked at), then writes the node through insert_node.
Result<records::CanvasNode> create_node(db::Connection& conn, const records::NewCanvasNode& node, std::int64_t now);

Status check_node_layout(const records::CanvasNodeLayoutUpdate& layout);
// Moves, resizes, restacks and (un)locks a visible node; a locked node moves
// like any other. None for an unknown id; a hidden node is refused.
Result<std::optional<records::CanvasNode>> update_node_layout(db::Connection& conn, std::string_view node_id,
                                                              const records::CanvasNodeLayoutUpdate& layout,
                                                              std::int64_t now);

inline constexpr std::string_view kNodeHidden = "hidden";
inline constexpr std::string_view kNodeDeleted = "deleted";
// Whether removing this node only hides it: prompts, agent groups, outputs,
// references of an execution and every node an edge touches stay restorable.
bool removal_hides(const records::CanvasNode& node, bool has_edges);
// Hides (keeping the first hidden_at) or deletes the node; answers which, or
// none for an unknown id.
Result<std::optional<std::string_view>> remove_node(db::Connection& conn, std::string_view node_id,
                                                    std::int64_t now);
// Makes the node visible again; refused when it lies in another project.
Result<std::optional<records::CanvasNode>> restore_node(db::Connection& conn, std::string_view project_id,
                                                        std::string_view node_id, std::int64_t now);

// ---- notes

// The text read as a note payload, with the note rules.
Status check_note_payload(std::string_view payload_json);
// Replaces the payload of a visible note with the text as given; the images
// it names join the note's project.
Result<records::CanvasNode> update_note(db::Connection& conn, std::string_view node_id, std::string_view payload_json,
                                        std::int64_t now);

// ---- edges

// Edge id, project id and thread id not blank; a non-negative ordinal
// between two different node ids.
Status check_new_edge(const records::NewCanvasEdge& edge);
// Checks the endpoints against the project, the thread and the kind rule and
// stores the edge; the same id with the same content answers the stored edge.
Result<records::CanvasEdge> create_edge(db::Connection& conn, const records::NewCanvasEdge& edge, std::int64_t now);
// True when an edge was deleted; the canvas is touched only then.
Result<bool> delete_edge(db::Connection& conn, std::string_view edge_id, std::int64_t now);

// ---- groups

// Replaces the group's member list by `node_ids`, ordinals 0..n-1 in list
// order. A node of another group is never moved: the unique key refuses it.
Result<std::vector<records::CanvasGroupItem>> replace_group_items(db::Connection& conn, std::string_view project_id,
                                                                  std::string_view group_id,
                                                                  std::span<const std::string> node_ids);

// Group id, project id and name not blank, then the geometry.
Status check_new_group(const records::NewCanvasGroup& group);
Result<records::CanvasGroup> create_group(db::Connection& conn, const records::NewCanvasGroup& group,
                                          std::span<const std::string> node_ids, std::int64_t now);
// The geometry, then the name.
Status check_group_update(const records::CanvasGroup& group);
// True when the group of that id and project changed; members stay.
Result<bool> update_group(db::Connection& conn, const records::CanvasGroup& group, std::int64_t now);
// NotFound "canvas group {id}" for an unknown group.
Result<std::vector<records::CanvasGroupItem>> set_group_items(db::Connection& conn, std::string_view group_id,
                                                              std::span<const std::string> node_ids,
                                                              std::int64_t now);
// True when a group was deleted; its members go with it, its nodes stay.
Result<bool> delete_group(db::Connection& conn, std::string_view group_id, std::int64_t now);

}  // namespace lumenarch::core::project_canvas
