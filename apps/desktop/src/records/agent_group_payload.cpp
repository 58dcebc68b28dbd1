/*
 * Holds the table by which json::from_value reads an agent-group node's payload, with the nested
 * lists read through their own records' tables.
 */
#include "records/agent_group_payload.hpp"

namespace lumenarch::records {

const json::RecordInfo& AgentGroupNodePayloadV1::json_record() {
  using R = AgentGroupNodePayloadV1;
  // Optional entries may be missing or null in an object but keep their place in the array form;
  // defaulted ones may be left off its end. An array therefore needs the first eleven elements and
  // may stop before events.
  static const auto info = json::record<R>("AgentGroupNodePayloadV1", json::Unknown::Reject, {
      json::required<&R::schema_version>("schema_version"),
      json::required<&R::run_id>("run_id"),
      json::optional<&R::conversation_id>("conversation_id"),
      json::required<&R::skill_id>("skill_id"),
      json::required<&R::status>("status"),
      json::optional<&R::agent_runtime>("agent_runtime"),
      json::optional<&R::current_step>("current_step"),
      json::optional<&R::progress>("progress"),
      json::optional<&R::budget_credits>("budget_credits"),
      json::optional<&R::actual_credits>("actual_credits"),
      json::optional<&R::visual_profile>("visual_profile"),
      json::defaulted<&R::events>("events"),
      json::defaulted<&R::approvals>("approvals"),
      json::defaulted<&R::clarifications>("clarifications"),
      json::defaulted<&R::artifacts>("artifacts"),
  });
  return info;
}

}  // namespace lumenarch::records
