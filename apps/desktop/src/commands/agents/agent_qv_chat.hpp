#pragma once
// A free chat message to the agent the user works with in QVM: recorded in
// the inbox's pending folder, delivered to the latest ordinary session of
// this checkout, and the outcome written back into the record.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/agents/agent_qv_delivery.hpp"
#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

struct ChatArgs {
  std::string text;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> image_names;
  std::optional<std::string> visual_profile_id;
  static const ArgsInfo& args();
};

inline constexpr std::size_t kMaxChatChars = 12000;
inline constexpr std::size_t kMaxChatImages = 10;

// pending/<ms>-<ULID>.json in `inbox` holding `record` (archive/ is made
// first); the new file's path.
Result<std::filesystem::path> write_chat_pending(const std::filesystem::path& inbox, const AgentQvDelivery& record);

void agent_qv_chat(shell::CommandCall call);  // ChatArgs, DbState

}  // namespace lumenarch::commands::agent_qv
