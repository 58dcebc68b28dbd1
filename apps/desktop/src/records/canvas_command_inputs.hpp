#pragma once
// Input records of the canvas commands, the library view filter and the
// source browser (camelCase keys), the record that remembers how a cloud
// agent run was launched from a canvas, and the JSON readers of the canvas
// enumerations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/canvas_enums.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/command_inputs.hpp"

namespace lumenarch::records {

// An enumeration from a JSON string or a single-key object whose value is
// null (CanvasEdgeKind::deserialize, CanvasTitleSource::deserialize).
template <class E>
json::ReadResult<E> deserialize_enum(const json::Value& value) {
  return json::from_value<E>(value);
}
// The same with null giving none (CanvasGroupRole::read_opt).
template <class E>
json::ReadResult<std::optional<E>> read_opt_enum(const json::Value& value) {
  return json::from_value<std::optional<E>>(value);
}

// New geometry of one node (closed).
struct CanvasNodeLayoutUpdate {
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;

  static json::ReadResult<CanvasNodeLayoutUpdate> deserialize(const json::Value& value) { return json::from_value<CanvasNodeLayoutUpdate>(value); }
  static const json::RecordInfo& json_record();
};

// An edge to create (open).
struct NewCanvasEdge {
  std::string id;
  std::string project_id;
  std::string thread_id;
  std::string from_node_id;
  std::string to_node_id;
  CanvasEdgeKind kind = CanvasEdgeKind::Input;
  std::int64_t ordinal = 0;

  static json::ReadResult<NewCanvasEdge> deserialize(const json::Value& value) { return json::from_value<NewCanvasEdge>(value); }
  static const json::RecordInfo& json_record();
};

// A group to create (open).
struct NewCanvasGroup {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<CanvasGroupRole> role;
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;

  static json::ReadResult<NewCanvasGroup> deserialize(const json::Value& value) { return json::from_value<NewCanvasGroup>(value); }
  static const json::RecordInfo& json_record();
};

// Project and canvas settings of `project_canvas_materialize` (open).
struct ProjectCanvasMaterializeInput {
  std::string project_id;
  std::string name;
  std::string workspace_path;
  std::string workspace_key;
  std::string kind;
  CanvasTitleSource title_source = CanvasTitleSource::Manual;
  std::string draft_json;

  static json::ReadResult<ProjectCanvasMaterializeInput> deserialize(const json::Value& value) { return json::from_value<ProjectCanvasMaterializeInput>(value); }
  static const json::RecordInfo& json_record();
};

// Position and size of the embedded source browser (open).
struct SourceBrowserBounds {
  double x = 0, y = 0, width = 0, height = 0;

  static json::ReadResult<SourceBrowserBounds> deserialize(const json::Value& value) { return json::from_value<SourceBrowserBounds>(value); }
  static const json::RecordInfo& json_record();
};

// The filter of the library grid (open; all optional).
struct LibraryViewFilter {
  std::optional<std::string> search;
  std::optional<std::string> smart;
  std::optional<std::string> folder_id;
  std::optional<std::string> collection_id;
  std::optional<std::string> color;

  static json::ReadResult<LibraryViewFilter> deserialize(const json::Value& value) { return json::from_value<LibraryViewFilter>(value); }
  static const json::RecordInfo& json_record();
};

// How a cloud agent run was launched from a canvas (closed).
struct ProjectAgentLaunchInput {
  std::string project_id;
  std::string thread_id;
  std::string launch_id;
  std::string prompt;
  std::string provider;
  std::optional<std::string> ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  std::vector<std::string> reference_asset_ids;
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;

  static json::ReadResult<ProjectAgentLaunchInput> deserialize(const json::Value& value) { return json::from_value<ProjectAgentLaunchInput>(value); }
  static const json::RecordInfo& json_record();
};

inline constexpr std::string_view LAUNCH_ENVELOPE_KEY = "_lumenarchProjectAgentLaunchV1";

// The launch record kept in a run mirror's JSON object, or none when it is
// missing or unreadable in any way (nothing is reported).
std::optional<ProjectAgentLaunchInput> read_launch_envelope(const json::Value& run_object);

}  // namespace lumenarch::records
