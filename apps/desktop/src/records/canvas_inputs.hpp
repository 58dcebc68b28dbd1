#pragma once
// The inputs in which the canvas commands receive a new node, a new creative
// thread and the stored view of a canvas (camelCase keys, unknown keys
// ignored). Only the shape is checked here; the canvas model checks values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/canvas_enums.hpp"

namespace lumenarch::records {

struct NewCanvasNode {
  std::string id;
  std::string project_id;
  std::optional<std::string> thread_id;
  CanvasNodeKind kind = CanvasNodeKind::Asset;
  std::optional<std::string> asset_id;
  std::optional<CanvasNodeRole> role;
  std::string payload_json;  // passed on unchanged
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;

  static const json::RecordInfo& json_record();
  static json::ReadResult<NewCanvasNode> deserialize(const json::Value& v);
  static json::ReadResult<NewCanvasNode> from_text(std::string_view text);
  // A JSON array of nodes; the first failing element fails the list.
  static json::ReadResult<std::vector<NewCanvasNode>> read_list(const json::Value& v);
  friend bool operator==(const NewCanvasNode&, const NewCanvasNode&) = default;
};

struct NewCreativeThread {
  std::string id;
  std::string project_id;
  std::string title;
  CreativeThreadOrigin origin = CreativeThreadOrigin::Direct;

  static const json::RecordInfo& json_record();
  static json::ReadResult<NewCreativeThread> deserialize(const json::Value& v);
  static json::ReadResult<NewCreativeThread> from_text(std::string_view text);
  static json::ReadResult<std::vector<NewCreativeThread>> read_list(const json::Value& v);
  friend bool operator==(const NewCreativeThread&, const NewCreativeThread&) = default;
};

struct CanvasViewInput {
  std::string project_id;
  double pan_x = 0, pan_y = 0, zoom = 0;
  std::optional<double> source_panel_width;
  std::optional<double> workspace_width;
  std::optional<std::string> active_node_id;
  std::optional<std::string> focused_thread_id;
  CanvasViewMode view_mode = CanvasViewMode::Canvas;
  TimelineScope timeline_scope = TimelineScope::Focused;

  static const json::RecordInfo& json_record();
  static json::ReadResult<CanvasViewInput> deserialize(const json::Value& v);
  static json::ReadResult<CanvasViewInput> from_text(std::string_view text);
  friend bool operator==(const CanvasViewInput&, const CanvasViewInput&) = default;
};

// Field readers of the enumerations these inputs carry.
json::ReadResult<CanvasNodeKind> read_node_kind(const json::Value& v);
json::ReadResult<std::optional<CanvasNodeRole>> read_node_role(const json::Value& v);  // null: none
json::ReadResult<CreativeThreadOrigin> read_thread_origin(const json::Value& v);
json::ReadResult<CanvasViewMode> read_view_mode(const json::Value& v);
json::ReadResult<TimelineScope> read_timeline_scope(const json::Value& v);

}  // namespace lumenarch::records
