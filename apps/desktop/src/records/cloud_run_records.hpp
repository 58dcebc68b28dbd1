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
#include "records/cloud_agent_run.hpp"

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

inline constexpr std::string_view HTML_LAYOUT_SKILL_ID = "lumenarch-html-layout-render";

// An artifact the user sees, in display order.
struct VisibleArtifact {
  std::string artifact_id;
  std::string role;
  friend bool operator==(const VisibleArtifact&, const VisibleArtifact&) = default;
};

// The search for the run's latest result event: an event is a candidate
// when its `type` is "result.ready" and its selection version the integer 1.
struct ResultEvent {
  const json::Value* event = nullptr;  // none found yet
  std::uint64_t seq = 0;
};
// One step: the candidate replaces `best` when it qualifies and its `seq`
// (0 unless a non-negative integer) is at least the best one's.
ResultEvent latest_result_event(ResultEvent best, const json::Value& candidate);

// The array at /renderManifest/outputs, or nullptr.
const json::Value* render_manifest_outputs_array(const json::Value& snapshot);
// A layout run: the HTML layout skill, or a snapshot with manifest outputs.
bool is_layout_run(const CloudAgentRun& run);

// The run's visible image artifacts: the ids of the latest result event when
// it lists any (even if none of them qualifies), else the render manifest of a
// layout run, else the visible result artifacts by role. Never fails.
std::vector<VisibleArtifact> visible_artifacts(const CloudAgentRun& run);

// Entry `progress` of the payload object being written: the number or null.
void write_progress_entry(json::Writer& w, std::optional<std::uint8_t> progress);
// Entry `artifacts`: the artifact records in order.
void write_artifacts_entry(json::Writer& w, std::span<const AgentGroupArtifactV1> artifacts);

}  // namespace lumenarch::records
