/*
 * Holds the tables that turn JSON input of the canvas commands, the library filter and the source
 * browser into structs, and the lookup of a stored launch record. Each deserialize() in the header
 * goes through json::from_value, which follows the matching table here. Tables marked Ignore skip
 * keys they do not list, while those marked Reject fail on them.
 */
#include "records/canvas_command_inputs.hpp"

namespace lumenarch::records {

const json::RecordInfo& CanvasNodeLayoutUpdate::json_record() {
  using R = CanvasNodeLayoutUpdate;
  // All six keys are required, so this is a full replacement of the layout and not a partial
  // patch: moving a node means sending its size, zIndex and lock as well. An extra key such as
  // "id" makes the read fail.
  static const auto info = json::record<R>("CanvasNodeLayoutUpdate", json::Unknown::Reject, {
      json::required<&R::x>("x"),
      json::required<&R::y>("y"),
      json::required<&R::width>("width"),
      json::required<&R::height>("height"),
      json::required<&R::z_index>("zIndex"),
      json::required<&R::position_locked>("positionLocked"),
  });
  return info;
}

const json::RecordInfo& NewCanvasEdge::json_record() {
  using R = NewCanvasEdge;
  // kind is matched against the stored texts of CanvasEdgeKind, so "agent_step" gives AgentStep,
  // while the member name "AgentStep" does not match.
  static const auto info = json::record<R>("NewCanvasEdge", json::Unknown::Ignore, {
      json::required<&R::id>("id"),
      json::required<&R::project_id>("projectId"),
      json::required<&R::thread_id>("threadId"),
      json::required<&R::from_node_id>("fromNodeId"),
      json::required<&R::to_node_id>("toNodeId"),
      json::required<&R::kind>("kind"),
      json::required<&R::ordinal>("ordinal"),
  });
  return info;
}

const json::RecordInfo& NewCanvasGroup::json_record() {
  using R = NewCanvasGroup;
  static const auto info = json::record<R>("NewCanvasGroup", json::Unknown::Ignore, {
      json::required<&R::id>("id"),
      json::required<&R::project_id>("projectId"),
      json::required<&R::name>("name"),
      json::optional<&R::role>("role"),
      json::required<&R::x>("x"),
      json::required<&R::y>("y"),
      json::required<&R::width>("width"),
      json::required<&R::height>("height"),
      json::required<&R::z_index>("zIndex"),
  });
  return info;
}

const json::RecordInfo& ProjectCanvasMaterializeInput::json_record() {
  using R = ProjectCanvasMaterializeInput;
  // workspacePath is the one entry read through required_path instead of required; keep that when
  // editing the list. titleSource is an enumeration, but kind is kept as plain text.
  static const auto info = json::record<R>("ProjectCanvasMaterializeInput", json::Unknown::Ignore, {
      json::required<&R::project_id>("projectId"),
      json::required<&R::name>("name"),
      json::required_path<&R::workspace_path>("workspacePath"),
      json::required<&R::workspace_key>("workspaceKey"),
      json::required<&R::kind>("kind"),
      json::required<&R::title_source>("titleSource"),
      json::required<&R::draft_json>("draftJson"),
  });
  return info;
}

const json::RecordInfo& SourceBrowserBounds::json_record() {
  using R = SourceBrowserBounds;
  static const auto info = json::record<R>("SourceBrowserBounds", json::Unknown::Ignore, {
      json::required<&R::x>("x"),
      json::required<&R::y>("y"),
      json::required<&R::width>("width"),
      json::required<&R::height>("height"),
  });
  return info;
}

const json::RecordInfo& LibraryViewFilter::json_record() {
  using R = LibraryViewFilter;
  static const auto info = json::record<R>("LibraryViewFilter", json::Unknown::Ignore, {
      json::optional<&R::search>("search"),
      json::optional<&R::smart>("smart"),
      json::optional<&R::folder_id>("folderId"),
      json::optional<&R::collection_id>("collectionId"),
      json::optional<&R::color>("color"),
  });
  return info;
}

const json::RecordInfo& ProjectAgentLaunchInput::json_record() {
  using R = ProjectAgentLaunchInput;
  // referenceNodeIds may be missing from an object, which leaves the list empty, and its elements
  // may be null. In the array form it still needs its place, because the two optional parent
  // entries follow it and must be present.
  static const auto info = json::record<R>("ProjectAgentLaunchInput", json::Unknown::Reject, {
      json::required<&R::project_id>("projectId"),
      json::required<&R::thread_id>("threadId"),
      json::required<&R::launch_id>("launchId"),
      json::required<&R::prompt>("prompt"),
      json::required<&R::provider>("provider"),
      json::optional<&R::ratio>("ratio"),
      json::optional<&R::visual_profile>("visualProfile"),
      json::required<&R::reference_asset_ids>("referenceAssetIds"),
      json::defaulted<&R::reference_node_ids>("referenceNodeIds"),
      json::optional<&R::parent_node_id>("parentNodeId"),
      json::optional<&R::parent_asset_id>("parentAssetId"),
  });
  return info;
}

// Goes from the envelope to its version and then to its input, and gives none at the first step
// that does not fit. Keys of the envelope other than schemaVersion and input are not looked at,
// but an unknown key inside input fails the read, since that record is closed.
std::optional<ProjectAgentLaunchInput> read_launch_envelope(const json::Value& run_object) {
  const json::Value* envelope = run_object.find(LAUNCH_ENVELOPE_KEY);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  const json::Value* version = envelope->find("schemaVersion");
  // The type is tested before as_unsigned() is called, so a version stored as the text "1" gives
  // none. Checking the version before the input keeps an envelope of version 2 from being read by
  // version 1 rules.
  if (!version || !version->is_unsigned() || version->as_unsigned() != 1) return std::nullopt;
  const json::Value* input = envelope->find("input");
  if (!input) return std::nullopt;
  auto launch = ProjectAgentLaunchInput::deserialize(*input);
  // The reader's error is dropped here, so a caller cannot tell a damaged record from a missing
  // one.
  if (!launch) return std::nullopt;
  // Moves the record out of the local result, which is not used again, to avoid copying its
  // strings and lists.
  return std::move(*launch);
}

}  // namespace lumenarch::records
