#pragma once
// Generation sessions read back from the "generation_meta" analyses of their
// outputs: the turns, the reference images and the dimension sources, and
// the lookup of stored paths (library assets or annotation exports) as
// prompted records. Plain synchronous reads on a connection the caller
// holds.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "records/job_records.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::json {
class Writer;
}  // namespace lumenarch::json

namespace lumenarch::core::library {

using records::GenerationTurn;
using records::PromptedAssetRecord;

struct GenerationSession {
  std::optional<std::string> session_id;
  std::string media = "image";
  std::optional<json::Value> video_options;
  std::optional<std::string> ratio;
  std::vector<GenerationTurn> turns;
  std::vector<PromptedAssetRecord> references;
  std::vector<PromptedAssetRecord> dimension_assets;  // key omitted when empty
  std::optional<std::string> provider;
  std::optional<records::VisualProfileCapsule> visual_profile;

  void to_json(json::Writer& w) const;
};

// The folder of annotation exports under the library root.
std::filesystem::path annotations_folder(const std::filesystem::path& library_root);

// The session's turns in filing order; session-level values come from the
// session's first row. Without `project_id` nothing is filtered; with it
// only outputs and references that are members of the project count.
Result<GenerationSession> generation_history_for_session(db::Connection& conn, std::string_view session_id,
                                                         const std::optional<std::string>& project_id,
                                                         const std::optional<std::filesystem::path>& annotations);

// Store path to record for the paths that name a library asset (a member of
// the project when one is given) or, with `annotations`, an annotation
// export inside that folder. One query for the whole list; none when empty.
Result<std::unordered_map<std::string, PromptedAssetRecord>> prompted_assets_by_store_path(
    db::Connection& conn, std::span<const std::string> store_paths, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations);

// The history of the asset's session, under the lock for the whole read;
// the empty history for an unknown asset, one outside the project or one
// without a session.
Result<GenerationSession> generation_history(db::DbState& db, std::string_view asset_id,
                                             const std::optional<std::string>& project_id,
                                             const std::filesystem::path& annotations);

}  // namespace lumenarch::core::library
