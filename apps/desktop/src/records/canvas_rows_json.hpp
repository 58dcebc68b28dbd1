#pragma once
// The rows of a project canvas as plain records, and their interface form:
// compact JSON with camelCase keys in each record's fixed order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/canvas_enums.hpp"

namespace lumenarch::records {

// The canvas row of a project with its draft document (kept as text).
struct ProjectCanvas {
  std::string project_id;
  std::string draft_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
};

struct CreativeThread {
  std::string id;
  std::string project_id;
  std::string title = {};
  CreativeThreadOrigin origin = CreativeThreadOrigin::Direct;
  std::optional<std::int64_t> archived_at = {};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
};

struct CanvasNode {
  std::string id;
  std::string project_id;
  std::optional<std::string> thread_id;
  CanvasNodeKind kind = CanvasNodeKind::Asset;
  std::optional<std::string> asset_id;
  std::optional<CanvasNodeRole> role;
  std::string payload_json;  // the stored payload text, never parsed here
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;
  std::optional<std::int64_t> hidden_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
};

struct CanvasEdge {
  std::string id;
  std::string project_id;
  std::string thread_id;
  std::string from_node_id;
  std::string to_node_id;
  CanvasEdgeKind kind = CanvasEdgeKind::Input;
  std::int64_t ordinal = 0;
  std::int64_t created_at = 0;

  void to_json(json::Writer& w) const;
  // Entry `edges` of an enclosing object: the array of edges.
  static void write_edges_entry(json::Writer& w, std::span<const CanvasEdge> edges);
};

// A canvas group. Also the input of `project_canvas_group_update` (open
// record, camelCase keys), read by `deserialize`.
struct CanvasGroup {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<CanvasGroupRole> role;
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
  static json::ReadResult<CanvasGroup> deserialize(const json::Value& value) {
    return json::from_value<CanvasGroup>(value);
  }
  static const json::RecordInfo& json_record();
};

struct CanvasGroupItem {
  std::string project_id;
  std::string group_id;
  std::string node_id;
  std::int64_t ordinal = 0;

  void to_json(json::Writer& w) const;
};

struct CanvasView {
  std::string project_id;
  double pan_x = 0, pan_y = 0, zoom = 1;
  std::optional<double> source_panel_width;
  std::optional<std::string> active_node_id;
  std::optional<std::string> focused_thread_id;
  CanvasViewMode view_mode = CanvasViewMode::Canvas;
  TimelineScope timeline_scope = TimelineScope::Focused;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
  // Entry `view` of an enclosing object: the view, or null without one.
  static void write_view_entry(json::Writer& w, const std::optional<CanvasView>& view);
};

// The list of group items as a JSON array.
void write_group_items(json::Writer& w, std::span<const CanvasGroupItem> items);
// Entry `groupItems` of an enclosing object.
void write_group_items_entry(json::Writer& w, std::span<const CanvasGroupItem> items);

// The whole canvas as `project_canvas_get` answers it.
struct CanvasSnapshot {
  ProjectCanvas canvas;
  std::vector<CreativeThread> threads;
  std::vector<CanvasNode> nodes;
  std::vector<CanvasGroup> groups;
  std::vector<CanvasGroupItem> group_items;
  std::vector<CanvasEdge> edges;
  std::optional<CanvasView> view;

  void to_json(json::Writer& w) const;
};

}  // namespace lumenarch::records
