#pragma once
// The record of one generation request, kept as its JSON text in the
// payload column of its task_queue row. The text holds all 28 keys in the
// record's order; that is the only form a job is stored in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/job_records.hpp"

namespace lumenarch::core::generation {

// Provider ids.
inline constexpr std::string_view kProviderCodex = "codex";
inline constexpr std::string_view kProviderJimeng = "jimeng";
inline constexpr std::string_view kProviderCloud = "lumenarch-cloud";

// The Dreamina tool answers to its old id and its own name.
inline bool is_dreamina_provider(std::string_view provider) {
  return provider == kProviderJimeng || provider == "dreamina";
}

struct GenJob {
  bool internal_agent = false;  // started for an agent; left out of the job list
  std::string id;
  std::string media = "image";  // "image" or "video"
  std::string provider;
  std::string status;  // free text; see row_status_for
  std::string prompt;
  std::optional<std::string> applied_prompt;
  std::vector<std::string> references;
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_session_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<records::CreativeRelation> creative_relation;
  std::optional<std::string> project_id;
  std::optional<std::string> ratio;
  std::optional<records::VisualProfileCapsule> visual_profile;
  std::optional<std::string> submit_id;
  std::optional<json::Value> video_options;
  json::Value turns;  // null when the job has none
  std::optional<std::string> error;
  std::optional<std::int64_t> queue_idx;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;

  bool operator==(const GenJob&) const = default;

  // The compact stored text: every key, none as null, empty lists as [].
  std::string to_json() const;
  // One JSON object; unknown keys skipped, a repeated key, a missing
  // required key or a value of the wrong type makes the text unreadable.
  static json::ReadResult<GenJob> from_json_text(std::string_view text);
  static const json::RecordInfo& json_record();
};

// The row status an upsert stores for a job status: "queued" for "queued"
// and "submitting", "done", "failed", "cancelled" for themselves and
// "cancelled_local", "running" for every other text.
std::string_view row_status_for(std::string_view job_status);
// Whether the job list shows a job of this status as running.
bool is_running_status(std::string_view job_status);

}  // namespace lumenarch::core::generation
