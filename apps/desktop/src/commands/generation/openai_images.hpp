#pragma once
// Images generated straight through the OpenAI images interface, outside
// the job system.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

struct OpenAiImageArgs {
  std::string prompt;
  std::vector<std::string> reference_images;
  std::uint32_t n = 1;
  std::string size = "1024x1024";
  std::string quality = "auto";
  static const ArgsInfo& args();
};

void openai_spike_generate_image(shell::CommandCall call);  // OpenAiImageArgs

}  // namespace lumenarch::commands::generation
