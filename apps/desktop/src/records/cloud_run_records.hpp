#pragma once
// Agent-group records built from the cloud service's loosely typed run
// JSON: bounded texts, lenient numbers, and elements that give no record
// instead of failing. Also the filters that choose a run's visible
// artifacts and the entry writers of the agent-group payload text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "records/agent_group.hpp"

namespace lumenarch::records {

// `value` (null pointer: the member is missing) as a text of at most `n`
// characters: a string trimmed of white space, any other value as its
// compact JSON text; an empty result gives none.
std::optional<std::string> bounded_text(const json::Value* value, std::size_t n);

// A JSON integer that fits i64.
std::optional<std::int64_t> signed_integer(const json::Value* value);
// A JSON integer >= 0, capped at `cap`.
std::optional<std::uint64_t> capped_unsigned(const json::Value* value, std::uint64_t cap);

std::optional<AgentGroupEventV1> event_from_cloud_json(const json::Value& element);
std::optional<AgentGroupApprovalV1> approval_from_cloud_json(const json::Value& element);
std::optional<AgentGroupClarificationV1> clarification_from_cloud_json(const json::Value& element);
std::optional<AgentGroupArtifactV1> artifact_from_cloud_json(const json::Value& element);

// (artifact id, role)
using ArtifactPair = std::pair<std::string, std::string>;
// Artifact id -> role of the run's visible image artifacts.
using ImageArtifactIndex = std::map<std::string, std::string, std::less<>>;

// The index over a run's `artifacts` array: elements with a string `id`, a
// string `role`, `user_visible` not false and an image mime; a later element
// with the same id replaces an earlier one.
ImageArtifactIndex build_image_artifact_index(const json::Value& artifacts);

// For one id listed by the run's latest result event: the first artifact
// object with that id, when it is a visible image with a string role.
std::optional<ArtifactPair> collect_image_artifacts(const json::Value* artifacts, const json::Value& id);
// For one artifact element: a visible image whose role is stage_result,
// final_result or control_reference.
std::optional<ArtifactPair> collect_image_artifacts_by_role(const json::Value& element);
// For one render manifest output: kept when the index maps its artifact id
// to exactly its role.
std::optional<ArtifactPair> artifact_role_from_json(const ImageArtifactIndex& index, const json::Value& output);
// artifact_role_from_json over the outputs in order.
std::vector<ArtifactPair> collect_artifact_roles(const json::Value* outputs, const ImageArtifactIndex& index);

// Entry `progress` of the payload object being written: the number or null.
void write_progress_entry(json::Writer& w, std::optional<std::uint8_t> progress);
// Entry `artifacts`: the artifact records in order.
void write_artifacts_entry(json::Writer& w, std::span<const AgentGroupArtifactV1> artifacts);

}  // namespace lumenarch::records
