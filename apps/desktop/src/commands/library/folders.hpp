/*
 * Gives the interface its commands for folders and collections, with the argument structs they
 * parse. Each struct's args() ties the JSON keys to its fields, and the note beside a command
 * names the struct it reads; a command without a note takes no arguments.
 */
#pragma once
// Folders, smart folders and collections.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct CreateFolderArgs {
  std::string name;
  // Optional, unlike the other fields in these structs: a folder can be requested without a
  // parent.
  std::optional<std::string> parent_id;
  static const ArgsInfo& args();
};

struct CreateSmartFolderArgs {
  std::string name;
  // Carried as text; the command hands it to core unparsed.
  std::string smart_query;
  static const ArgsInfo& args();
};

struct RenameFolderArgs {
  std::string id;
  std::string name;
  static const ArgsInfo& args();
};

struct MoveAssetsArgs {
  std::vector<std::string> asset_ids;
  // A single target for the whole list of assets.
  std::string folder_id;
  static const ArgsInfo& args();
};

struct CollectionMemberArgs {
  std::string asset_id;
  std::string collection_id;
  static const ArgsInfo& args();
};

void create_folder(shell::CommandCall call);           // CreateFolderArgs
void create_smart_folder(shell::CommandCall call);     // CreateSmartFolderArgs
void rename_folder(shell::CommandCall call);           // RenameFolderArgs
void delete_folder(shell::CommandCall call);           // IdArgs
void list_folders(shell::CommandCall call);
void move_assets_to_folder(shell::CommandCall call);   // MoveAssetsArgs

void create_collection(shell::CommandCall call);             // NameArgs
void list_collections(shell::CommandCall call);
void list_asset_collections(shell::CommandCall call);        // AssetIdArgs
void add_asset_to_collection(shell::CommandCall call);       // CollectionMemberArgs
void remove_asset_from_collection(shell::CommandCall call);  // CollectionMemberArgs

}  // namespace lumenarch::commands::library
