/*
 * Declares, for each record, which JSON keys fill which members, which of them may be absent and
 * whether an unknown key is an error. The read_* functions only name the wanted type;
 * json::from_value or json::from_text then does the reading by way of that type's json_record
 * table. Records that are also written have a to_json whose keys must stay in step with the table.
 */
#include "records/command_inputs.hpp"

namespace lumenarch::records {

const json::RecordInfo& NewLabel::json_record() {
  using R = NewLabel;
  // Unknown::Reject makes any key outside the table an error: an object with `name`, `definition`
  // and an extra `note` is refused. The table lives in a local static, built on the first call and
  // returned by reference from then on.
  static const auto info = json::record<R>("NewLabel", json::Unknown::Reject,
                                           {
                                               json::required<&R::name>("name"),
                                               json::required<&R::definition>("definition"),
                                           });
  return info;
}

// Reads the text directly instead of a parsed json::Value, unlike the other readers here. The
// result stands for the list as a whole; there is no separate outcome per label.
json::ReadResult<std::vector<NewLabel>> NewLabel::read_list_text(std::string_view text) {
  return json::from_text<std::vector<NewLabel>>(text);
}

const json::RecordInfo& VideoOptions::json_record() {
  using R = VideoOptions;
  // All four keys are required, so an object without `duration` is an error, not a duration of 0;
  // the default in the struct doesn't stand in for it.
  static const auto info = json::record<R>("VideoOptions", json::Unknown::Reject,
                                           {
                                               json::required<&R::kind>("kind"),
                                               json::required<&R::model_version>("model_version"),
                                               json::required<&R::duration>("duration"),
                                               json::required<&R::video_resolution>("video_resolution"),
                                           });
  return info;
}

// The optional lies inside the ReadResult, which keeps "no options given" apart from "options that
// could not be read". Callers have to test both levels.
json::ReadResult<std::optional<VideoOptions>> VideoOptions::read_opt(const json::Value& v) {
  return json::from_value<std::optional<VideoOptions>>(v);
}

// The table above refuses unknown keys, so a key added here alone would make the written object
// unreadable to this same record. Change both together.
void VideoOptions::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("kind", kind);
  w.field("model_version", model_version);
  w.field("duration", duration);
  w.field("video_resolution", video_resolution);
  w.end_object();
}

// The slice height and overlap may be null or missing in the object form,
// but the array form still needs their places.
const json::RecordInfo& HtmlLayoutOptions::json_record() {
  using R = HtmlLayoutOptions;
  // Unknown keys are skipped, so newer senders may add settings. The order of the rows is the
  // order of the array form, where `background` comes seventh, after the two optional places;
  // moving a row changes what such an array means.
  static const auto info = json::record<R>("HtmlLayoutOptions", json::Unknown::Ignore,
                                           {
                                               json::required<&R::viewport_width>("viewportWidth"),
                                               json::required<&R::viewport_height>("viewportHeight"),
                                               json::required<&R::device_scale_factor>("deviceScaleFactor"),
                                               json::required<&R::capture_mode>("captureMode"),
                                               json::optional<&R::slice_height>("sliceHeight"),
                                               json::optional<&R::overlap>("overlap"),
                                               json::required<&R::background>("background"),
                                           });
  return info;
}

json::ReadResult<std::optional<HtmlLayoutOptions>> HtmlLayoutOptions::read_opt(const json::Value& v) {
  return json::from_value<std::optional<HtmlLayoutOptions>>(v);
}

const json::RecordInfo& WorkflowSessionScope::json_record() {
  using R = WorkflowSessionScope;
  // Both ids are required: a scope with a `projectId` but no `nodeId` is an error, not a wider
  // scope.
  static const auto info = json::record<R>("WorkflowSessionScope", json::Unknown::Reject,
                                           {
                                               json::required<&R::project_id>("projectId"),
                                               json::required<&R::node_id>("nodeId"),
                                           });
  return info;
}

json::ReadResult<std::optional<WorkflowSessionScope>> WorkflowSessionScope::read_opt(const json::Value& v) {
  return json::from_value<std::optional<WorkflowSessionScope>>(v);
}

const json::RecordInfo& VisualProfileRefV1::json_record() {
  using R = VisualProfileRefV1;
  // The keys are snake_case, unlike the camelCase of the scope above, and the table is closed, so
  // `profileId` would be refused as unknown.
  static const auto info = json::record<R>("VisualProfileRefV1", json::Unknown::Reject,
                                           {
                                               json::required<&R::profile_id>("profile_id"),
                                               json::required<&R::version>("version"),
                                               json::required<&R::hash>("hash"),
                                           });
  return info;
}

json::ReadResult<std::optional<VisualProfileRefV1>> VisualProfileRefV1::read_opt(const json::Value& v) {
  return json::from_value<std::optional<VisualProfileRefV1>>(v);
}

// Must write exactly the keys of the table, which rejects others. visual_profile_ref_value in
// job_records.cpp builds the same object as a json::Value and has to follow any change.
void VisualProfileRefV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("profile_id", profile_id);
  w.field("version", version);
  w.field("hash", hash);
  w.end_object();
}

const json::RecordInfo& CloudAgentReferenceRequest::json_record() {
  using R = CloudAgentReferenceRequest;
  // Only `assetId` is required. The other two are optionals, so a request without them reads with
  // both members empty.
  static const auto info = json::record<R>("CloudAgentReferenceRequest", json::Unknown::Ignore,
                                           {
                                               json::optional<&R::node_id>("nodeId"),
                                               json::required<&R::asset_id>("assetId"),
                                               json::optional<&R::prompt_token>("promptToken"),
                                           });
  return info;
}

// Takes an already parsed value and keeps the array's order.
json::ReadResult<std::vector<CloudAgentReferenceRequest>> CloudAgentReferenceRequest::read_list(
    const json::Value& v) {
  return json::from_value<std::vector<CloudAgentReferenceRequest>>(v);
}

}  // namespace lumenarch::records
