#pragma once
// One saved layer workspace per asset: a JSON file in the library's "layers"
// folder, named by a fresh ULID on every save, and an analyses row of kind
// 'layer_workspace' naming the current file. A save writes its file whole
// before the row is switched to it and removes the old files only after the
// switch, so a row never names a half-written workspace.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::core::layers {

inline constexpr std::string_view kLayersFolder = "layers";
inline constexpr std::string_view kWorkspaceKind = "layer_workspace";
// The compact JSON text of a workspace, on save and when read back.
inline constexpr std::size_t kMaxWorkspaceBytes = 268'435'456;
inline constexpr std::string_view kMissingAssetMessage = "原素材已不存在";

// 26 characters a ULID decoder accepts (digits, letters of either case but
// I, L, O and U) and ".json": the only row payloads a file operation follows.
bool is_workspace_file_name(std::string_view name);

// Checks the workspace and stores it as the asset's current one; `root` is
// the library root. Takes the library write pass around its file and row
// writes.
Status save_workspace(const std::filesystem::path& root, db::DbState& db, std::string_view asset_id,
                      const json::Value& workspace);
// The same inside a write that holds the pass already.
Status save_workspace(const db::WritePass& held, const std::filesystem::path& root, db::DbState& db,
                      std::string_view asset_id, const json::Value& workspace);

// Points the asset's one workspace row at `file_name`, in one transaction;
// the payloads its rows held before.
Result<std::vector<std::string>> store_workspace_row(const db::WritePass& held, db::DbState& db,
                                                     std::string_view asset_id, std::string_view file_name);

// The newest stored workspace of the asset, checked again; null when it has
// none. Whether the asset still exists is not asked.
Result<json::Value> load_workspace(const std::filesystem::path& root, db::DbState& db, std::string_view asset_id);

// Every asset with a workspace row, each once, in the database's order.
Result<std::vector<std::string>> workspace_asset_ids(db::DbState& db);

}  // namespace lumenarch::core::layers
