/*
 * Declares the asset listing commands and the arguments of those that take a page. Each struct
 * here is filled from the call through the table its args() returns, and run_listing hands it to a
 * query together with the hide flag. The members' initial values are the defaults for a call that
 * leaves them out.
 */
#pragma once
// Asset listing: pages of the library, counts, reads by id, search, smart
// queries and pages of a collection.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "commands/library/listing_support.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct ListAssetsArgs {
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  std::int64_t limit = kDefaultPageLimit;
  std::int64_t offset = 0;
  static const ArgsInfo& args();
};

// Has no offset, unlike the other page arguments here: a search answers from its start only.
struct SearchAssetsArgs {
  std::string query;
  std::optional<std::string> project_id;
  std::int64_t limit = kDefaultPageLimit;
  static const ArgsInfo& args();
};

struct SmartListArgs {
  std::string query;
  std::optional<std::string> project_id;
  std::int64_t limit = kDefaultPageLimit;
  std::int64_t offset = 0;
  static const ArgsInfo& args();
};

struct CollectionPageArgs {
  std::string collection_id;
  std::optional<std::string> project_id;
  std::int64_t limit = kDefaultPageLimit;
  std::int64_t offset = 0;
  static const ArgsInfo& args();
};

void list_assets(shell::CommandCall call);         // ListAssetsArgs
void count_assets(shell::CommandCall call);        // ProjectScopeArgs
void get_assets_by_ids(shell::CommandCall call);   // AssetIdsArgs
void search_assets(shell::CommandCall call);       // SearchAssetsArgs
void list_assets_smart(shell::CommandCall call);   // SmartListArgs
void list_assets_by_collection(shell::CommandCall call);  // CollectionPageArgs

}  // namespace lumenarch::commands::library
