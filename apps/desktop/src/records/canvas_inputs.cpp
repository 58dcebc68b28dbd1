/*
 * Reads the inputs for new canvas nodes, new threads and the saved view, along with single canvas
 * enumerations. Every reader is a thin call into the JSON kit: from_value for parsed JSON and
 * from_text for raw text, both led by the json_record() table of the target type. Enumerations,
 * whether members or read alone, are matched through the text tables that json_enum() builds from
 * EnumInfo. All three record tables ignore unknown keys, so a sender may include more than is
 * listed.
 */
#include "records/canvas_inputs.hpp"

namespace lumenarch::records {

// Optional members read as none when missing or null, but the array form
// still needs all thirteen elements.
const json::RecordInfo& NewCanvasNode::json_record() {
  using R = NewCanvasNode;
  // The order of entries is the order of the array form, so threadId is the third element and must
  // be there, as null, even for a node without a thread. kind is required while role may be none.
  static const auto info = json::record<R>("NewCanvasNode", json::Unknown::Ignore,
                                           {
                                               json::required<&R::id>("id"),
                                               json::required<&R::project_id>("projectId"),
                                               json::optional<&R::thread_id>("threadId"),
                                               json::required<&R::kind>("kind"),
                                               json::optional<&R::asset_id>("assetId"),
                                               json::optional<&R::role>("role"),
                                               json::required<&R::payload_json>("payloadJson"),
                                               json::required<&R::x>("x"),
                                               json::required<&R::y>("y"),
                                               json::required<&R::width>("width"),
                                               json::required<&R::height>("height"),
                                               json::required<&R::z_index>("zIndex"),
                                               json::required<&R::position_locked>("positionLocked"),
                                           });
  return info;
}

json::ReadResult<NewCanvasNode> NewCanvasNode::deserialize(const json::Value& v) {
  return json::from_value<NewCanvasNode>(v);
}
// Takes JSON text that has not been parsed yet; use deserialize() when a json::Value is already at
// hand, to avoid parsing twice.
json::ReadResult<NewCanvasNode> NewCanvasNode::from_text(std::string_view text) {
  return json::from_text<NewCanvasNode>(text);
}
// Each element is read by the table above, and an empty array gives an empty list.
json::ReadResult<std::vector<NewCanvasNode>> NewCanvasNode::read_list(const json::Value& v) {
  return json::from_value<std::vector<NewCanvasNode>>(v);
}

const json::RecordInfo& NewCreativeThread::json_record() {
  using R = NewCreativeThread;
  // None of the four keys may be missing. origin takes a stored text such as "merged_legacy",
  // which stands at index 3 of its table and so becomes MergedLegacy.
  static const auto info = json::record<R>("NewCreativeThread", json::Unknown::Ignore,
                                           {
                                               json::required<&R::id>("id"),
                                               json::required<&R::project_id>("projectId"),
                                               json::required<&R::title>("title"),
                                               json::required<&R::origin>("origin"),
                                           });
  return info;
}

json::ReadResult<NewCreativeThread> NewCreativeThread::deserialize(const json::Value& v) {
  return json::from_value<NewCreativeThread>(v);
}
json::ReadResult<NewCreativeThread> NewCreativeThread::from_text(std::string_view text) {
  return json::from_text<NewCreativeThread>(text);
}
json::ReadResult<std::vector<NewCreativeThread>> NewCreativeThread::read_list(const json::Value& v) {
  return json::from_value<std::vector<NewCreativeThread>>(v);
}

const json::RecordInfo& CanvasViewInput::json_record() {
  using R = CanvasViewInput;
  // The four optional entries may be missing or null in an object, for instance when no node is
  // active or no thread is focused. They sit between required entries, so the array form needs all
  // ten elements, with viewMode ninth and timelineScope last.
  static const auto info = json::record<R>("CanvasViewInput", json::Unknown::Ignore,
                                           {
                                               json::required<&R::project_id>("projectId"),
                                               json::required<&R::pan_x>("panX"),
                                               json::required<&R::pan_y>("panY"),
                                               json::required<&R::zoom>("zoom"),
                                               json::optional<&R::source_panel_width>("sourcePanelWidth"),
                                               json::optional<&R::workspace_width>("workspaceWidth"),
                                               json::optional<&R::active_node_id>("activeNodeId"),
                                               json::optional<&R::focused_thread_id>("focusedThreadId"),
                                               json::required<&R::view_mode>("viewMode"),
                                               json::required<&R::timeline_scope>("timelineScope"),
                                           });
  return info;
}

// viewMode and timelineScope are converted during this read, so a text outside their tables, such
// as "Canvas" with a capital, fails the whole view and not just that member.
json::ReadResult<CanvasViewInput> CanvasViewInput::deserialize(const json::Value& v) {
  return json::from_value<CanvasViewInput>(v);
}
json::ReadResult<CanvasViewInput> CanvasViewInput::from_text(std::string_view text) {
  return json::from_text<CanvasViewInput>(text);
}

// The text's position in the table becomes the member's value: "agent_group" is at index 2 and
// gives CanvasNodeKind::AgentGroup. Reordering the enumeration without its texts would therefore
// change what stored texts mean.
json::ReadResult<CanvasNodeKind> read_node_kind(const json::Value& v) { return json::from_value<CanvasNodeKind>(v); }
// The only one of these enumeration readers that accepts null, which gives none; this agrees with
// role being optional in NewCanvasNode.
json::ReadResult<std::optional<CanvasNodeRole>> read_node_role(const json::Value& v) {
  return json::from_value<std::optional<CanvasNodeRole>>(v);
}
json::ReadResult<CreativeThreadOrigin> read_thread_origin(const json::Value& v) {
  return json::from_value<CreativeThreadOrigin>(v);
}
json::ReadResult<CanvasViewMode> read_view_mode(const json::Value& v) { return json::from_value<CanvasViewMode>(v); }
json::ReadResult<TimelineScope> read_timeline_scope(const json::Value& v) {
  return json::from_value<TimelineScope>(v);
}

}  // namespace lumenarch::records
