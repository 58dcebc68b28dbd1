#pragma once
// Ordinary folders, smart folders and collections (rows of `folders`) and
// collection memberships. Each operation is one statement; the 'root' folder
// is never renamed or deleted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::library {

struct FolderRecord {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> kind;
  std::optional<std::string> smart_query;

  void to_json(json::Writer& w) const;  // keys in field order
  bool operator==(const FolderRecord&) const = default;
};

Status create_folder(db::DbState& db, std::string_view id, std::string_view name,
                     const std::optional<std::string>& parent_id);
Status create_smart_folder(db::DbState& db, std::string_view id, std::string_view name,
                           std::string_view query);
Status create_collection(db::DbState& db, std::string_view id, std::string_view name);
Result<std::vector<FolderRecord>> list_folders(db::DbState& db);
Result<std::vector<FolderRecord>> list_collections(db::DbState& db);
Result<std::vector<FolderRecord>> list_asset_collections(db::DbState& db, std::string_view asset_id);
Status rename_folder(db::DbState& db, std::string_view id, std::string_view new_name);
// Sub-folders go with it (cascade); assets that lay in them move to the top.
Status delete_folder(db::DbState& db, std::string_view id);
// Refused by the schema's trigger when the folder is not a collection.
Status add_asset_to_collection(db::DbState& db, std::string_view asset_id, std::string_view collection_id);
Status remove_asset_from_collection(db::DbState& db, std::string_view asset_id,
                                    std::string_view collection_id);

}  // namespace lumenarch::core::library
