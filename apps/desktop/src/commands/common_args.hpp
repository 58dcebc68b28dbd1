#pragma once
// Argument structs that several commands share, each one shape of call.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"

namespace lumenarch::commands {

// {"id": …}
struct IdArgs {
  std::string id;
  static const ArgsInfo& args();
};

// {"name": …}
struct NameArgs {
  std::string name;
  static const ArgsInfo& args();
};

// {"path": …}
struct PathArgs {
  std::string path;
  static const ArgsInfo& args();
};

// {"assetId": …}
struct AssetIdArgs {
  std::string asset_id;
  static const ArgsInfo& args();
};

// {"assetIds": […]}
struct AssetIdsArgs {
  std::vector<std::string> asset_ids;
  static const ArgsInfo& args();
};

// {"projectId": … or absent}
struct ProjectScopeArgs {
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands
