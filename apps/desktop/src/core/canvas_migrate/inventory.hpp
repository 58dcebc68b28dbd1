#pragma once
// What the backfill works from: the sources read out of a library database,
// and where planning puts each of them. Every ordered map orders its text
// keys by bytes (std::string's comparison is byte-wise), so one database
// gives one order everywhere.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"

namespace lumenarch::core::canvas_migrate {

// Written into every ledger and report row, selected by every ledger query.
inline constexpr std::int64_t kBackfillVersion = 2;

enum class SourceKind { Generation, Agent };

inline constexpr std::string_view kGenerationKind = "generation";
inline constexpr std::string_view kAgentKind = "agent";

constexpr std::string_view kind_text(SourceKind k) {
  return k == SourceKind::Agent ? kAgentKind : kGenerationKind;
}

// One "generation_meta" analysis: the parameters of one generated asset.
struct GenerationItem {
  std::string id;
  std::string asset_id;
  json::Value payload;
  std::int64_t created_at = 0;
};

// The stored records of one generation conversation.
struct GenerationSource {
  std::string id;  // the conversation key
  std::vector<GenerationItem> items = {};
  std::vector<json::Value> jobs = {};  // queued job payloads, completed with "id" and "created_at"
  std::optional<std::string> project_id = {};
  std::int64_t created_at = 0;
};

// One cloud agent run.
struct AgentSource {
  std::string run_id;
  std::string conversation_id = {};
  std::string skill_id = {};
  std::string status = {};
  std::string intent_prompt = {};
  std::vector<std::string> reference_asset_ids = {};
  std::optional<std::string> project_id = {};
  json::Value snapshot = {};
  std::optional<std::string> final_asset_id = {};
  std::int64_t created_at = 0;
};

struct SourceInventory {
  std::map<std::string, std::string> project_names;
  std::unordered_map<std::string, std::string> assets_by_store_path;
  std::map<std::string, GenerationSource> generation_sources;
  std::map<std::string, AgentSource> agent_sources;
};

// Where one source lands.
struct PlannedSource {
  std::string project_id;
  std::string thread_id;
  friend bool operator==(const PlannedSource&, const PlannedSource&) = default;
};

}  // namespace lumenarch::core::canvas_migrate
