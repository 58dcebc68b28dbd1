/*
 * Binds each shared argument struct to its JSON key, in a table built on first use and reused by
 * later calls.
 */
#include "commands/common_args.hpp"

namespace lumenarch::commands {

const ArgsInfo& IdArgs::args() {
  static const ArgsInfo info = args_info<IdArgs>({required<&IdArgs::id>("id")});
  return info;
}

const ArgsInfo& NameArgs::args() {
  static const ArgsInfo info = args_info<NameArgs>({required<&NameArgs::name>("name")});
  return info;
}

const ArgsInfo& PathArgs::args() {
  // Uses the path reader, unlike the plain string fields in the other structs.
  static const ArgsInfo info = args_info<PathArgs>({required_path<&PathArgs::path>("path")});
  return info;
}

const ArgsInfo& AssetIdArgs::args() {
  static const ArgsInfo info = args_info<AssetIdArgs>({required<&AssetIdArgs::asset_id>("assetId")});
  return info;
}

const ArgsInfo& AssetIdsArgs::args() {
  static const ArgsInfo info = args_info<AssetIdsArgs>({required<&AssetIdsArgs::asset_ids>("assetIds")});
  return info;
}

const ArgsInfo& ProjectScopeArgs::args() {
  // A missing projectId leaves the field empty instead of failing the call.
  static const ArgsInfo info = args_info<ProjectScopeArgs>({optional<&ProjectScopeArgs::project_id>("projectId")});
  return info;
}

}  // namespace lumenarch::commands
