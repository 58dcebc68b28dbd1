#pragma once
// A run's local image task as this machine sees it: the pending task read
// from the snapshot, its input entries, the Codex prompt, the cached result
// under agent-local-results, the check of a tool's output, and the bodies
// of the three reports to the cloud. No network and no runtime here.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/value.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::core::agent_runs {

inline constexpr std::string_view kAwaitingLocalTask = "awaiting_local_task";
inline constexpr std::string_view kLocalResultLabel = "本机 CLI 生图结果";

// The task the refreshed run waits for: its `pendingLocalTask` when the
// status is exactly "awaiting_local_task", else none.
const json::Value* pending_local_task(const records::CloudAgentRun& run);

struct LocalTask {
  std::string call_id;
  std::string provider;  // "codex" or "jimeng"
  std::string prompt;    // as the cloud gave it
  std::optional<std::string> ratio;
  std::optional<base::time::Instant> expires_at;  // only a readable time
  json::Array inputs;

  bool codex() const { return provider == "codex"; }
  // Strictly later than the expiry.
  bool expired(base::time::Instant now) const { return expires_at && now > *expires_at; }
};

// The task's members, or the cloud-kind error of the first one that fails.
Result<LocalTask> read_local_task(const json::Value& pending);

// One input entry: a reference of the run (0-based) or an artifact.
struct TaskInput {
  std::optional<std::size_t> reference;
  std::string artifact_id;
};
Result<TaskInput> read_task_input(const json::Value& entry, std::size_t reference_count);

// The instruction handed to the Codex tool; the Dreamina tool gets the
// task's prompt as it is.
std::string codex_local_prompt(const LocalTask& task);
std::string tool_prompt(const LocalTask& task);

// "{codex|dreamina}_local_{timeout|failed}" and the display text cut to
// 500 characters, as a failure is reported.
std::string local_error_code(const LocalTask& task, const AppError& e);
std::string local_safe_message(const AppError& e);

// The generated image: its type by leading bytes and its bytes.
struct LocalResult {
  std::string mime;
  std::string bytes;
};

// The first usable cache file of the task (png, jpeg, webp); unusable ones
// are removed on the way.
Result<std::optional<LocalResult>> take_cached_result(const std::filesystem::path& root, std::string_view call_id);
// Every cache file of the task, errors ignored.
void remove_cached_results(const std::filesystem::path& root, std::string_view call_id);
// Written whole or not at all.
Status cache_result(const std::filesystem::path& root, std::string_view call_id, const LocalResult& result);

// Exactly one image file that holds an image within the size limit;
// `provider` names the tool in the messages. The tool's folder is removed
// when the count is wrong.
Result<LocalResult> read_tool_output(std::string_view provider, const std::vector<std::filesystem::path>& images,
                                     const std::optional<std::filesystem::path>& folder);
void remove_tool_folder(const std::optional<std::filesystem::path>& folder);

// The report bodies sent to the cloud.
json::Value prepare_body(std::string_view run_id, const LocalTask& task, std::string_view mime);
json::Value complete_body(std::string_view run_id, const LocalTask& task, const LocalResult& result);
json::Value fail_body(std::string_view run_id, const LocalTask& task, const AppError& e);

}  // namespace lumenarch::core::agent_runs
