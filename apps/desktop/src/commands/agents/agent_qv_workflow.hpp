#pragma once
// Starting a workflow card: the request checked, the prompt that tells the
// agent its task and where to write its answer, the card's own session key,
// and the card record handed to the local agent service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "records/command_inputs.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

inline constexpr std::string_view kBadTransportMessage = "不支持的本机 Agent 通道";
inline constexpr std::string_view kBadPurposeMessage = "不支持的工作流 Agent 任务";
inline constexpr std::string_view kImagesRefusedMessage = "仅本机文字 Agent 支持图片附件";
inline constexpr std::string_view kLengthsMessage = "修改要求须为 1–4000 字，引用原文须为 1–16000 字";
inline constexpr std::string_view kAlreadySentNotice = "请求已投递，等待原请求结果；未重复发送";
inline constexpr std::string_view kBadProviderMessage = "Agent 卡片缺少有效的默认生图 provider，请重新运行卡片";
inline constexpr std::string_view kMissingScopeMessage = "缺少工作流卡片会话身份，请刷新开发桌面后重新运行";
inline constexpr std::string_view kBadScopeIdsMessage = "工作流会话的项目或卡片标识无效";
inline constexpr std::size_t kMaxInstructionUnits = 4000;
inline constexpr std::size_t kMaxSourceUnits = 16000;

struct WorkflowStartArgs {
  std::string request_id;
  std::string instruction;
  std::string source;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> images;
  std::optional<records::WorkflowSessionScope> session_scope;
  std::optional<std::string> image_provider;
  std::optional<std::string> transport;
  std::optional<bool> isolated_session;
  static const ArgsInfo& args();
};

enum class CardTask { TextEdit, Planning, PlanningV2, AgentText };

// The paragraph on having images generated; makes the two generation
// folders under `folder`.
Result<std::string> generation_tool_text(const std::filesystem::path& folder, std::string_view request_id,
                                         const std::optional<std::string>& provider, bool codex);
// The waiting instruction for a Codex agent: the program's own wait mode.
Result<std::string> codex_wait_command_text(const std::filesystem::path& canonical_folder);
// "session-lumenarch-" and the SHA-256 of [checkout, projectId, nodeId].
Result<std::string> card_session_key(std::string_view checkout_key, const records::WorkflowSessionScope& scope);
Result<records::WorkflowSessionScope> require_session_scope(const std::optional<records::WorkflowSessionScope>& scope);

// The nine-part prompt of a card.
struct CardPrompt {
  std::string request_id;
  CardTask task = CardTask::TextEdit;
  std::string instruction, source;
  std::string results_path;
  std::string format_text;
  std::string extra_text;
};
std::string card_prompt_text(const CardPrompt& p);

void agent_qv_workflow_start(shell::CommandCall call);  // WorkflowStartArgs

}  // namespace lumenarch::commands::agent_qv
