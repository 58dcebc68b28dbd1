#pragma once
// Colour buckets: the rebuild with its progress events, the palette overview
// and the listing by bucket.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "commands/library/listing_support.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct ColorPageArgs {
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  std::string bucket;
  std::int64_t limit = kDefaultPageLimit;
  std::int64_t offset = 0;
  static const ArgsInfo& args();
};

void recompute_colors(shell::CommandCall call);
void palette_overview(shell::CommandCall call);      // ProjectScopeArgs
void list_assets_by_color(shell::CommandCall call);  // ColorPageArgs

}  // namespace lumenarch::commands::library
