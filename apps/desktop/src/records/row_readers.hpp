#pragma once
// Readers that turn rows of the library database into records. Each row
// reader depends only on the column order of its query; the list readers
// step a prepared statement and stop at the first failing row. They hold no
// lock: the caller holds the connection for the statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/statement.hpp"
#include "json/value.hpp"
#include "records/canvas_enums.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class Connection;
}

namespace lumenarch::records {

// Column lists spliced into the canvas queries ("SELECT {} FROM …").
inline constexpr std::string_view kThreadColumns =
    "id,project_id,title,origin,archived_at,created_at,updated_at";
inline constexpr std::string_view kNodeColumns =
    "id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,z_index,"
    "position_locked,hidden_at,created_at,updated_at";
inline constexpr std::string_view kEdgeColumns =
    "id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at";
inline constexpr std::string_view kGroupColumns =
    "id,project_id,name,role,x,y,width,height,z_index,created_at,updated_at";
inline constexpr std::string_view kCloudAgentRunColumns =
    "run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, project_id, "
    "snapshot_json, feedback_action, final_asset_id, created_at, updated_at, thread_id, "
    "creative_launch_id";

inline constexpr std::string_view kGroupItemsQuery =
    "SELECT project_id,group_id,node_id,ordinal FROM canvas_group_items WHERE project_id=?1 "
    "ORDER BY group_id,ordinal,node_id";
inline constexpr std::string_view kNodeRefsByAssetQuery =
    "SELECT project_id,id,thread_id FROM canvas_nodes WHERE asset_id=?1 AND hidden_at IS NULL "
    "ORDER BY updated_at DESC,id DESC LIMIT 2";
inline constexpr std::string_view kAssetNameByPathQuery =
    "SELECT name FROM assets WHERE store_path = ?1";
inline constexpr std::string_view kWorkflowTemplateDocumentsQuery =
    "SELECT document_json FROM workflow_templates ORDER BY updated_at DESC,id";

// The canvas node that shows an asset.
struct CanvasNodeRef {
  std::string project_id;
  std::string node_id;
  std::optional<std::string> thread_id;
};

// Rectangle of a node or group, as the placement of new nodes sees it.
struct PlacementRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The source of an edge (or the group holding it) as an anchor for placement.
struct PlacementAnchor {
  double x = 0, y = 0, width = 0;
};

// One label of local classification with its settings and counts.
struct LocalLabel {
  std::string id;
  std::string name;
  std::string description{};
  bool enabled = false;
  std::int64_t count = 0;
  bool has_examples = false;

  // Keys in declared order, "has_examples" as written here.
  void to_json(json::Writer& w) const;
};

// Column readers with the database layer's texts; text columns must hold
// valid UTF-8 (otherwise a conversion error of that column).
Result<std::string> column_text(const db::Row& row, int i);
Result<std::optional<std::string>> column_opt_text(const db::Row& row, int i);

// The enumeration error: "invalid {label}: {text}" carried as a conversion
// failure of column 0, type Text, whatever column held the text.
AppError invalid_enum_value(std::string_view label, std::string text);

// Stored text to enumeration member, or the enumeration error with the
// member type's label.
template <class E>
Result<E> parse_stored_enum(std::string text) {
  if (auto e = enum_from_text<E>(text)) return *e;
  return fail(invalid_enum_value(EnumInfo<E>::label, std::move(text)));
}
template <class E>
Result<std::optional<E>> parse_stored_opt_enum(std::optional<std::string> text) {
  if (!text) return std::optional<E>();
  TRY_ASSIGN(E e, parse_stored_enum<E>(std::move(*text)));
  return std::optional<E>(e);
}
inline Result<std::optional<CanvasNodeRole>> parse_node_role(std::optional<std::string> text) {
  return parse_stored_opt_enum<CanvasNodeRole>(std::move(text));
}
inline Result<CanvasEdgeKind> parse_edge_kind(std::string text) {
  return parse_stored_enum<CanvasEdgeKind>(std::move(text));
}

// Row readers.
Result<CreativeThread> thread_from_row(const db::Row& row);
Result<CanvasNode> node_from_row(const db::Row& row);
Result<CanvasEdge> edge_from_row(const db::Row& row);
Result<CanvasGroup> group_from_row(const db::Row& row);
Result<CanvasGroupItem> group_item_from_row(const db::Row& row);
Result<CanvasNodeRef> node_ref_from_row(const db::Row& row);
Result<PlacementRect> rect_from_row(const db::Row& row);
Result<PlacementAnchor> anchor_from_row(const db::Row& row);
Result<LocalLabel> label_from_row(const db::Row& row);
// The two JSON columns never fail the row: a reference list that is not a
// JSON array of strings reads as empty, a snapshot that does not parse as null.
Result<CloudAgentRunRecord> run_from_row(const db::Row& row);

// List readers: the next record of a stepping statement, none once the rows
// are done. `collect_rows` gathers them; the first failing row fails the list.
Result<std::optional<CreativeThread>> next_thread(db::Statement& st);
Result<std::optional<CanvasNode>> next_node(db::Statement& st);
Result<std::optional<CanvasEdge>> next_edge(db::Statement& st);
Result<std::optional<CanvasGroup>> next_group(db::Statement& st);
Result<std::optional<CanvasGroupItem>> next_group_item(db::Statement& st);
Result<std::optional<CanvasNodeRef>> next_node_ref(db::Statement& st);
Result<std::optional<PlacementRect>> next_rect_row(db::Statement& st);
Result<std::optional<PlacementAnchor>> next_anchor_row(db::Statement& st);
Result<std::optional<CloudAgentRunRecord>> next_run(db::Statement& st);
Result<std::optional<LocalLabel>> next_label(db::Statement& st);
Result<std::optional<std::string>> next_string_column(db::Statement& st);

template <class Next>
auto collect_rows(db::Statement& st, Next&& next)
    -> Result<std::vector<typename decltype(next(st))::value_type::value_type>> {
  using T = typename decltype(next(st))::value_type::value_type;
  std::vector<T> out;
  for (;;) {
    auto r = next(st);
    if (!r) return fail(std::move(r).error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

// The name of the asset stored at `path`, none without such an asset.
Result<std::optional<std::string>> next_asset_name_by_path(db::Connection& conn, std::string_view path);
// One entry per path, in order; any database failure fails the whole read.
Result<std::vector<std::optional<std::string>>> asset_names_by_path(db::Connection& conn,
                                                                    std::span<const std::string> paths);

// Each stored workflow template document parsed as one JSON value; the first
// one that does not parse fails the list with "json: " and the parser's text.
Result<std::vector<json::Value>> parse_document_rows(std::span<const std::string> documents);

// True when `node`'s `id` member equals `edge`'s `from` member (JSON value
// equality; a missing member or a non-object counts as null).
bool edge_from_equals_node_id(const json::Value& edge, const json::Value& node);
// True as soon as a node of `first`, then of `second`, matches the edge.
bool edge_from_matches(const json::Value& edge, std::span<const json::Value> first,
                       std::span<const json::Value> second);

}  // namespace lumenarch::records
