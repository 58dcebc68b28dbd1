/*
 * Declares the payload record that gathers one run's state and its event, approval, clarification
 * and artifact lists; deserialize() fills it from a parsed value by following json_record().
 */
#pragma once
// The payload of an agent-group node: one cloud agent run as the canvas
// shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/agent_group.hpp"
#include "records/command_inputs.hpp"

namespace lumenarch::records {

struct AgentGroupNodePayloadV1 {
  // The initial value serves payloads built in code; when reading, the key is required and a
  // missing one fails.
  std::uint8_t schema_version = 1;
  std::string run_id;
  std::optional<std::string> conversation_id;
  std::string skill_id;
  std::string status;
  std::optional<std::string> agent_runtime;
  std::optional<std::string> current_step;
  std::optional<std::uint8_t> progress;
  std::optional<std::int64_t> budget_credits;
  std::optional<std::int64_t> actual_credits;
  std::optional<VisualProfileRefV1> visual_profile;
  // This list and the three below stay empty when their keys are missing.
  std::vector<AgentGroupEventV1> events;
  std::vector<AgentGroupApprovalV1> approvals;
  std::vector<AgentGroupClarificationV1> clarifications;
  std::vector<AgentGroupArtifactV1> artifacts;

  static json::ReadResult<AgentGroupNodePayloadV1> deserialize(const json::Value& value) { return json::from_value<AgentGroupNodePayloadV1>(value); }
  static const json::RecordInfo& json_record();
};

}  // namespace lumenarch::records
