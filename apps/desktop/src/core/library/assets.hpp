#pragma once
// Asset rows: the one row reader, reads by id, the insert of a new asset,
// the near-duplicate scan of the import, and the file paths of one asset.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::library {

using records::AssetRecord;
using records::ASSET_COLUMNS;

// Reads the 21 fields by column name (ASCII case-insensitive, first match),
// so column order and extra columns do not matter. Strict storage classes.
Result<AssetRecord> asset_from_row(const db::Row& row);

// The asset with this id whatever its visibility; none for an unknown id.
Result<std::optional<AssetRecord>> get_asset(db::DbState& db, std::string_view id);
// The same on a connection the caller already holds.
Result<std::optional<AssetRecord>> get_asset_locked(db::Connection& conn, std::string_view id);

// Inserts the first 19 columns; reference_count and library_hidden keep the
// schema defaults.
Status insert_asset(db::DbState& db, const AssetRecord& asset);
// The same inside a write that holds the pass already.
Status insert_asset(const db::WritePass& held, db::DbState& db, const AssetRecord& asset);

// The stored asset whose hash differs from `phash` by at most 8 bits, the one
// with the largest area (first in scan order on equal areas). None without a
// usable hash.
Result<std::optional<AssetRecord>> find_near_duplicate(db::DbState& db, std::string_view phash);

// Where an asset's files are; both none for an unknown id.
struct AssetFilePaths {
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
};
Result<AssetFilePaths> get_asset_file_paths(db::DbState& db, std::string_view id);

// The first asset stored at `store_path`, with its thumbnail path.
struct StoredAssetThumb {
  std::string id;
  std::optional<std::string> thumb_path;
};
Result<std::optional<StoredAssetThumb>> find_asset_by_store_path(db::DbState& db, std::string_view store_path);

// Records `thumb_path` on the asset while it is still stored at
// `store_path`; false when it was deleted or moved meanwhile.
Result<bool> set_thumb_path_if_stored_at(db::DbState& db, std::string_view id, std::string_view store_path,
                                         std::string_view thumb_path);

}  // namespace lumenarch::core::library
