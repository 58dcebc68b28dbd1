#pragma once
// The poster of a video asset, made when the asset has none.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct VideoPosterArgs {
  std::string source_path;
  static const ArgsInfo& args();
};

void video_poster(shell::CommandCall call);  // VideoPosterArgs

}  // namespace lumenarch::commands::library
