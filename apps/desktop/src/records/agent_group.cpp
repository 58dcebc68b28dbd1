/*
 * Maps the small agent-group records and the asset execution reference to and from JSON. Each
 * record has a table, json_record(), that ties JSON keys to struct members for reading, and a
 * handwritten to_json() for writing; the read functions hand a parsed value to json::from_value,
 * which goes by the table. The key names stand in both places and must agree: the tables reject
 * unknown keys, so a key written by to_json but absent from the table would make the record's own
 * output unreadable. Entry order matters too, since it sets the positions in the array form.
 */
#include "records/agent_group.hpp"

namespace lumenarch::records {

// Optional keys are defaulted: missing or null is absent, and in the array
// form they may be left off the end.

const json::RecordInfo& AgentGroupApprovalV1::json_record() {
  using R = AgentGroupApprovalV1;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe. Six required entries come before two
  // defaulted ones, so the array form may hold six, seven or eight elements. Inserting an entry
  // anywhere but at the end shifts the positions after it.
  static const auto info = json::record<R>(
      "AgentGroupApprovalV1", json::Unknown::Reject,
      {
          json::required<&R::id>("id"),
          json::required<&R::kind>("kind"),
          json::required<&R::status>("status"),
          json::required<&R::proposal_hash>("proposal_hash"),
          json::required<&R::planned_tool_count>("planned_tool_count"),
          json::required<&R::estimated_additional_credits>("estimated_additional_credits"),
          json::defaulted<&R::title>("title"),
          json::defaulted<&R::summary>("summary"),
      });
  return info;
}

// An absent title or summary is still written, as null, and the defaulted entries of the table
// read that null back as absent, so the record survives a round trip.
void AgentGroupApprovalV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("kind", kind);
  w.field("status", status);
  w.field("proposal_hash", proposal_hash);
  w.field("planned_tool_count", planned_tool_count);
  w.field("estimated_additional_credits", estimated_additional_credits);
  w.field("title", title);
  w.field("summary", summary);
  w.end_object();
}

const json::RecordInfo& AgentGroupEventV1::json_record() {
  using R = AgentGroupEventV1;
  // Two elements are enough in the array form: [7, "started"] leaves step, progress and summary
  // absent. To give a summary without the other two, their places must be filled with null.
  static const auto info = json::record<R>("AgentGroupEventV1", json::Unknown::Reject,
                                           {
                                               json::required<&R::seq>("seq"),
                                               json::required<&R::event_type>("event_type"),
                                               json::defaulted<&R::step>("step"),
                                               json::defaulted<&R::progress>("progress"),
                                               json::defaulted<&R::summary>("summary"),
                                           });
  return info;
}

void AgentGroupEventV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("seq", seq);
  w.field("event_type", event_type);
  w.field("step", step);
  w.field("progress", progress);
  w.field("summary", summary);
  w.end_object();
}

const json::RecordInfo& AgentGroupClarificationV1::json_record() {
  using R = AgentGroupClarificationV1;
  static const auto info = json::record<R>("AgentGroupClarificationV1", json::Unknown::Reject,
                                           {
                                               json::required<&R::id>("id"),
                                               json::required<&R::status>("status"),
                                               json::defaulted<&R::question>("question"),
                                               json::defaulted<&R::recommended_answer>("recommended_answer"),
                                           });
  return info;
}

void AgentGroupClarificationV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("status", status);
  w.field("question", question);
  w.field("recommended_answer", recommended_answer);
  w.end_object();
}

const json::RecordInfo& AgentGroupArtifactV1::json_record() {
  using R = AgentGroupArtifactV1;
  // step_id is defaulted but stands before the required mime and user_visible, so the array form
  // cannot leave it off: it needs all five elements, with null in third place when there is no
  // step. In the object form the key may simply be missing.
  static const auto info = json::record<R>("AgentGroupArtifactV1", json::Unknown::Reject,
                                           {
                                               json::required<&R::artifact_id>("artifact_id"),
                                               json::required<&R::role>("role"),
                                               json::defaulted<&R::step_id>("step_id"),
                                               json::required<&R::mime>("mime"),
                                               json::required<&R::user_visible>("user_visible"),
                                           });
  return info;
}

void AgentGroupArtifactV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("artifact_id", artifact_id);
  w.field("role", role);
  w.field("step_id", step_id);
  w.field("mime", mime);
  w.field("user_visible", user_visible);
  w.end_object();
}

const json::RecordInfo& AssetExecutionRefV1::json_record() {
  using R = AssetExecutionRefV1;
  // With no required entry, an empty object reads successfully as a reference whose four members
  // are all absent.
  static const auto info = json::record<R>("AssetExecutionRefV1", json::Unknown::Reject,
                                           {
                                               json::defaulted<&R::job_id>("job_id"),
                                               json::defaulted<&R::turn_key>("turn_key"),
                                               json::defaulted<&R::run_id>("run_id"),
                                               json::defaulted<&R::artifact_id>("artifact_id"),
                                           });
  return info;
}

void AssetExecutionRefV1::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("job_id", job_id);
  w.field("turn_key", turn_key);
  w.field("run_id", run_id);
  w.field("artifact_id", artifact_id);
  w.end_object();
}

// The optional around the record keeps two cases apart: null gives no reference at all, while an
// empty object gives a reference that is present but has nothing filled in.
json::ReadResult<std::optional<AssetExecutionRefV1>> AssetExecutionRefV1::read_opt(const json::Value& v) {
  return json::from_value<std::optional<AssetExecutionRefV1>>(v);
}

// The element type selects the table, so each element is read by the rules of
// AgentGroupApprovalV1::json_record(). The three readers below work the same way with their own
// records.
json::ReadResult<std::vector<AgentGroupApprovalV1>> read_approvals(const json::Value& v) {
  return json::from_value<std::vector<AgentGroupApprovalV1>>(v);
}
json::ReadResult<std::vector<AgentGroupEventV1>> read_events(const json::Value& v) {
  return json::from_value<std::vector<AgentGroupEventV1>>(v);
}
json::ReadResult<std::vector<AgentGroupClarificationV1>> read_clarifications(const json::Value& v) {
  return json::from_value<std::vector<AgentGroupClarificationV1>>(v);
}
json::ReadResult<std::vector<AgentGroupArtifactV1>> read_artifacts(const json::Value& v) {
  return json::from_value<std::vector<AgentGroupArtifactV1>>(v);
}

}  // namespace lumenarch::records
