#pragma once
// The vocabulary of the backfill over discovered sources: source keys,
// generation turns read from stored payloads, history ids that another run
// over the same database invents again, and the node ids a projection can
// create. Pure computation; nothing here fails or touches the database.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/canvas_migrate/inventory.hpp"
#include "json/value.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/command_inputs.hpp"

namespace lumenarch::core::canvas_migrate {

// One generation request of a conversation.
struct GenerationTurn {
  std::string job_id;
  std::string turn_key;
  std::string prompt;
  std::string applied_prompt;
  std::string provider;
  std::vector<std::string> references;
  std::vector<std::string> output_asset_ids;
  std::optional<std::string> session_id;
  std::optional<records::VisualProfileRefV1> visual_profile;
  std::int64_t created_at = 0;
  friend bool operator==(const GenerationTurn&, const GenerationTurn&) = default;
};

inline constexpr std::string_view kDefaultPrompt = "历史生成";
inline constexpr std::string_view kUnknownProvider = "unknown";

// The queued generation jobs of conversation ?1: a payload that names it,
// or names none and has it for its id; a malformed payload is no job of
// any. The first test only narrows the rows through the auxiliary indexes
// of both members; the second decides, so the rows are the same without
// the indexes.
inline constexpr std::string_view kConversationJobsWhere =
    "rowid IN (SELECT rowid FROM task_queue WHERE kind='generation' AND CASE WHEN json_valid(payload) THEN "
    "json_extract(payload, '$.conversation_id') END=?1 UNION ALL SELECT rowid FROM task_queue WHERE "
    "kind='generation' AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.id') END=?1) AND "
    "kind='generation' AND CASE WHEN json_valid(payload) THEN (json_extract(payload,'$.conversation_id')=?1 OR "
    "(json_extract(payload,'$.conversation_id') IS NULL AND json_extract(payload,'$.id')=?1)) ELSE 0 END";

// "{kind}:{id}".
std::string source_key(std::string_view kind, std::string_view id);
// Cut at the first colon; a key without one is a generation id.
std::pair<std::string_view, std::string_view> split_source_key(std::string_view key);

const GenerationSource* find_generation_source(const SourceInventory& inv, std::string_view id);
const AgentSource* find_agent_source(const SourceInventory& inv, std::string_view run_id);

// Looked up by source key; a key that names no source gives 0 / none / 0.
std::int64_t source_created_at(const SourceInventory& inv, std::string_view key);
std::optional<std::string> source_project_id(const SourceInventory& inv, std::string_view key);
std::uint64_t estimated_node_count(const SourceInventory& inv, std::string_view key);
std::uint64_t estimated_node_count(const GenerationSource& source);
std::uint64_t estimated_node_count(const AgentSource& source);

// The earliest source planned into `thread_id` (ties by the smaller key),
// with its created_at.
std::optional<std::pair<std::string, std::int64_t>> earliest_source_of_thread(
    const std::map<std::string, PlannedSource>& sources, std::string_view thread_id, const SourceInventory& inv);

// A JSON string trimmed of White_Space and not empty; anything else is absent.
std::optional<std::string> json_text(const json::Value* value);
// A member of an object read by json_text (a non-object has no members).
std::optional<std::string> json_member_text(const json::Value& object, std::string_view key);
// The usable texts of an array, trimmed, in order; anything else gives none.
std::vector<std::string> text_list(const json::Value* value);
// All of profile_id, an i64 version and hash, or none.
std::optional<records::VisualProfileRefV1> visual_profile_ref(const json::Value* value);

std::vector<GenerationTurn> generation_turns(const GenerationSource& source);

// "history-{kind}-{24 hex digits of SHA-256}".
std::string stable_id(std::string_view kind, std::string_view id);

std::vector<std::string> generation_node_keys(const GenerationSource& source);
std::vector<std::string> agent_node_keys(const AgentSource& source);
// The id the final artifact of a run gets: the first visible artifact's id.
std::string final_artifact_id(const json::Value& snapshot);

std::optional<std::string> thread_project_id(const std::optional<records::CreativeThread>& thread);

}  // namespace lumenarch::core::canvas_migrate
