#pragma once
// Smart-refinement runs of the local agent worker, a Node program in the
// checkout: a run starts with a first checkpoint, each turn hands the stored
// checkpoint to the worker and stores the one it answers. A development
// feature: every command passes local_agent_dev_only() after decoding.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "core/local_agent/runs.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::commands::agent {

inline constexpr std::string_view kRunEntry = "src/local/cli.ts";
inline constexpr std::string_view kPromptEntry = "src/local/prompt-agent-cli.ts";
inline constexpr std::string_view kWorkerDirEnv = "LUMENARCH_AGENT_WORKER_DIR";
// A worker turn's limit, the feeding of its input included.
inline constexpr std::chrono::milliseconds kWorkerLimit = std::chrono::seconds(90);

// The development-build gate.
Status local_agent_dev_only();

// The worker folder: LUMENARCH_AGENT_WORKER_DIR when it holds the run entry,
// else the checkout's apps/agent-worker when that does.
Result<std::filesystem::path> worker_dir();
// <worker>/../cloud/.env, handed to node and never read here.
std::filesystem::path worker_config(const std::filesystem::path& worker);

// One turn of the worker: `input` as compact JSON on its standard input,
// its standard output read as one JSON value.
boost::asio::awaitable<Result<json::Value>> run_worker(shell::Runtime& rt, json::Value input, std::string entry);

// The run the worker's answer makes: its checkpoint, status and phase, now.
Result<core::local_agent::LocalAgentRun> run_from_reply(std::string run_id, std::string target_asset_id,
                                                        json::Value answer, std::int64_t created_at);

// The first checkpoint of a run.
json::Value first_checkpoint(std::string_view run_id, std::string_view asset_id, std::string_view goal,
                             std::string_view caption, json::Value capsule);

struct StartArgs {
  std::string asset_id;
  std::string goal;
  std::optional<std::string> project_id;  // accepted, not used
  std::optional<std::string> visual_profile_id;
  static const ArgsInfo& args();
};

struct ResumeArgs {
  std::string run_id;
  std::optional<bool> approval;
  std::optional<json::Value> tool_result;
  static const ArgsInfo& args();
};

struct StorePathArgs {
  std::string store_path;
  static const ArgsInfo& args();
};

struct CompilePromptArgs {
  json::Value input;
  static const ArgsInfo& args();
};

void local_agent_start(shell::CommandCall call);           // StartArgs, DbState
void local_agent_resume(shell::CommandCall call);          // ResumeArgs, DbState
void local_agent_latest(shell::CommandCall call);          // AssetIdArgs, DbState
void local_agent_find_asset_id(shell::CommandCall call);   // StorePathArgs, DbState
void local_agent_compile_prompt(shell::CommandCall call);  // CompilePromptArgs
void local_agent_health(shell::CommandCall call);          // no arguments

}  // namespace lumenarch::commands::agent
