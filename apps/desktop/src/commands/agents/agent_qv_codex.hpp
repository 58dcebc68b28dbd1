#pragma once
// Workflow cards carried out by the Codex tool: the run started in the
// card's folder, watched in the background until it ends, stopped on
// request, and the state or result of any card answered.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/agents/agent_qv_delivery.hpp"
#include "commands/args.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::commands::agent_qv {

inline constexpr std::chrono::milliseconds kCodexCardLimit = std::chrono::seconds(1800);
// A test run may shorten the limit (milliseconds).
inline constexpr std::string_view kCodexCardLimitEnv = "LUMENARCH_TEST_CODEX_CARD_LIMIT_MS";

// Writes request.json into `folder` (card_dir of the id), starts the tool
// and its watcher, and answers the notice.
Result<AgentQvDeliveryNotice> run_codex_card(shell::Runtime& rt, const std::filesystem::path& folder,
                                             const std::string& request_id, const AgentQvDelivery& record,
                                             bool isolated_session);
// While a watcher of the id runs.
bool is_card_running(std::string_view request_id);

struct CardIdArgs {
  std::string request_id;
  static const ArgsInfo& args();
};

void agent_qv_workflow_cancel(shell::CommandCall call);  // CardIdArgs
void agent_qv_workflow_result(shell::CommandCall call);  // CardIdArgs

}  // namespace lumenarch::commands::agent_qv
