#pragma once
// The records an agent-group node lists (events, approvals, clarifications,
// artifacts) and the execution reference of an asset node. All are closed
// records with snake_case keys, read from parsed values only, and written
// with every key in declaration order (absent values as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::records {

// A proposal of the run that waits for the user's decision.
struct AgentGroupApprovalV1 {
  std::string id;
  std::string kind;
  std::string status;
  std::string proposal_hash;
  std::uint32_t planned_tool_count = 0;
  std::int64_t estimated_additional_credits = 0;
  std::optional<std::string> title;
  std::optional<std::string> summary;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  friend bool operator==(const AgentGroupApprovalV1&, const AgentGroupApprovalV1&) = default;
};

// One event of the run.
struct AgentGroupEventV1 {
  std::int64_t seq = 0;
  std::string event_type;
  std::optional<std::string> step;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> summary;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  friend bool operator==(const AgentGroupEventV1&, const AgentGroupEventV1&) = default;
};

// A question of the run to the user.
struct AgentGroupClarificationV1 {
  std::string id;
  std::string status;
  std::optional<std::string> question;
  std::optional<std::string> recommended_answer;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  friend bool operator==(const AgentGroupClarificationV1&, const AgentGroupClarificationV1&) = default;
};

// An artifact the run produced.
struct AgentGroupArtifactV1 {
  std::string artifact_id;
  std::string role;
  std::optional<std::string> step_id;
  std::string mime;
  bool user_visible = false;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  friend bool operator==(const AgentGroupArtifactV1&, const AgentGroupArtifactV1&) = default;
};

// The execution that produced an asset node's asset: a generation job and
// turn, or a cloud agent run and artifact. Every key may be missing.
struct AssetExecutionRefV1 {
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> run_id;
  std::optional<std::string> artifact_id;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  // JSON null gives none.
  static json::ReadResult<std::optional<AssetExecutionRefV1>> read_opt(const json::Value& v);
  friend bool operator==(const AssetExecutionRefV1&, const AssetExecutionRefV1&) = default;
};

// The payload's lists: a JSON array, each element one record, in order.
json::ReadResult<std::vector<AgentGroupApprovalV1>> read_approvals(const json::Value& v);
json::ReadResult<std::vector<AgentGroupEventV1>> read_events(const json::Value& v);
json::ReadResult<std::vector<AgentGroupClarificationV1>> read_clarifications(const json::Value& v);
json::ReadResult<std::vector<AgentGroupArtifactV1>> read_artifacts(const json::Value& v);

}  // namespace lumenarch::records
