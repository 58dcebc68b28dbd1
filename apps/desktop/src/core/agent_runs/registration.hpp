#pragma once
// The local side of a new run around its cloud requests: the launch on the
// project canvas before the create call, the prompt card failed when that
// call fails, the two registrations of the row ("uploading", then
// "queued"), the mark after a clean-up cancel, and the one write path of
// them all. Each operation takes its write pass and the lock itself and
// holds them for its own transaction only.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/cloud_agent_run.hpp"
#include "records/command_inputs.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::agent_runs {

using records::CloudAgentRun;
using records::ProjectAgentLaunchInput;

inline constexpr std::uint64_t kDefaultBudget = 30;

// Told of every row a registration or a clean-up mark leaves behind.
using RunChanged = std::function<void(const CloudAgentRun&)>;

struct LaunchRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id = {};
  std::string prompt;
  std::string provider;
  std::optional<std::string> ratio = {};
  std::optional<records::VisualProfileRefV1> visual_profile = {};
  std::vector<std::string> reference_asset_ids = {};
  std::vector<records::CloudAgentReferenceRequest> references = {};
  std::optional<std::string> parent_node_id = {};
  std::optional<std::string> parent_asset_id = {};
};

// Per asset id, the node of the first reference entry naming that asset.
std::vector<std::optional<std::string>> launch_reference_node_ids(
    std::span<const std::string> asset_ids, std::span<const records::CloudAgentReferenceRequest> references);

// None without project or thread; else the launch, placed on its thread
// with the prompt card "creating".
Result<std::optional<ProjectAgentLaunchInput>> project_run_launch(db::DbState& db, const LaunchRequest& request);

// The launch's prompt card set "failed"; whether a card changed.
Result<bool> mark_launch_prompt_failed(db::DbState& db, std::string_view thread_id, std::string_view launch_id);

// The values both registrations of one run are built from.
struct RunRegistration {
  json::Value reply;  // the create reply, for its budget
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string skill_version;
  std::optional<std::string> agent_runtime;
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_launch_id;
  std::optional<ProjectAgentLaunchInput> launch;
  std::uint64_t default_budget = kDefaultBudget;
};

// The row a registration writes, with the snapshot in its "uploading" form
// or, given the visual profile slot, its "queued" form.
Result<CloudAgentRun> registered_run(const RunRegistration& reg, std::string_view status,
                                     const std::optional<records::VisualProfileRefV1>* queued_profile = nullptr);

// The row stored "uploading", then told.
Result<CloudAgentRun> register_uploading_run(db::DbState& db, const RunChanged& changed, const RunRegistration& reg);

// Inserts the row or merges it into the stored one, then projects the
// stored row onto its thread; the row as stored.
Result<CloudAgentRun> upsert_run(db::DbState& db, const CloudAgentRun& run);

// "cancelled" when the cancel reply says so, else "cancel_requested";
// `run` becomes the stored row when the write succeeds. Told either way.
void mark_run_cancelled(db::DbState& db, const RunChanged& changed, CloudAgentRun& run,
                        const json::Value* cancel_reply);

}  // namespace lumenarch::core::agent_runs
