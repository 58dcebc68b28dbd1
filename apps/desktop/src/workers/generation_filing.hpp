#pragma once
// Filing of what a generation provider produced: the files become library
// assets with their "generation_meta" records, linked to the job's project
// and conversation; and the mirror of a job's progress on its prompt card.
// Shared by every runner of generation jobs (the job start and the result
// recovery tasks).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/generation/gen_job.hpp"
#include "core/library/paths.hpp"
#include "json/value.hpp"
#include "records/job_records.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::shell {
class App;
}  // namespace lumenarch::shell

namespace lumenarch::workers {

// The three labels results are filed under.
inline constexpr std::string_view kLabelCloud = "lumenarch-cloud";
inline constexpr std::string_view kLabelJimeng = "jimeng";
inline constexpr std::string_view kLabelCodex = "codex";
inline constexpr std::string_view kGenerationMetaKind = "generation_meta";
inline constexpr std::string_view kGenerateProxyFunction = "generate-proxy";

// Everything one filing needs; moved in.
struct GenerationFiling {
  shell::App* app = nullptr;  // shared state of the cloud receipt; never null
  std::vector<std::string> files;  // produced files, in the provider's order
  std::string prompt;
  std::vector<std::string> references;
  std::string provider;
  std::optional<std::string> download_folder;  // removed after the import
  std::optional<std::string> applied_prompt;
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;
  std::optional<std::string> session;
  std::optional<std::string> conversation_id;
  std::optional<std::string> submit_id;
  std::optional<std::string> project_id;
  std::optional<records::VisualProfileCapsule> visual_profile;
  std::optional<std::string> codex_thread;
  std::optional<std::string> thread_id;
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<const core::library::LibraryPaths> paths;
};

// "lumenarch-cloud" for every cloud provider id (the stored ids carry the
// model after it), "jimeng" for "jimeng" and "dreamina", else "codex".
std::string_view provider_label(std::string_view provider);
// "video" when any file has a video extension, else "image".
std::string_view media_kind(const std::vector<std::string>& files);

// The compact "generation_meta" payload (keys in byte order).
std::string generation_meta_payload(const GenerationFiling& filing, std::string_view label, std::string_view media,
                                    const std::optional<std::string>& ratio,
                                    const std::optional<json::Value>& video_options,
                                    const std::vector<std::optional<std::string>>& reference_node_ids);

// The blocking part: imports, download folder removal, conversation record,
// project link and the analyses. The first import or analysis failure is
// the answer; imports before it stay.
Result<std::vector<records::AssetRecord>> ingest_generation_outputs(
    const GenerationFiling& filing, std::string_view label, std::string_view media,
    const std::optional<std::string>& ratio, const std::optional<json::Value>& video_options,
    const std::vector<std::optional<std::string>>& reference_node_ids);

// Files the outputs of a job and answers the new records in file order.
// Reads the stored job (ratio, video options, reference nodes) first; a
// cloud video with a submit id is confirmed to the cloud after every file
// and analysis is written.
boost::asio::awaitable<Result<std::vector<records::AssetRecord>>> file_generation_outputs(GenerationFiling filing);

// Writes the status onto the job's prompt card and emits
// "creative://changed". Agent jobs and jobs without project, thread or turn
// key are left alone. Never fails: a database error is logged.
void update_creative_graph(shell::App& app, db::DbState& db, const core::generation::GenJob& job,
                           std::string_view status, const std::optional<std::string>& provider_session);

}  // namespace lumenarch::workers
