#pragma once
// A generation prompt written by the Codex tool for an asset's image,
// stored in the prompt library and linked to the asset.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

inline constexpr std::string_view kPromptInstruction = "为这张图片生成一段适合 AI 绘画的提示词（描述主体、风格、构图、光影）";

struct PromptForAssetArgs {
  std::string asset_id;
  std::string role;
  static const ArgsInfo& args();
};

void codex_generate_prompt_for_asset(shell::CommandCall call);  // PromptForAssetArgs

}  // namespace lumenarch::commands::generation
