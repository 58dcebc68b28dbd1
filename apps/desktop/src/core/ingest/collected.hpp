#pragma once
// Filing an image the browser extension sent for: the import, the
// extension's source fields and the active project's membership, under one
// pass of the write gate so a relocation never sees the asset half-filed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::ingest {

struct CollectedAsset {
  records::AssetRecord asset;
  // The membership that could not be added; the asset is filed regardless.
  std::optional<AppError> link_error;
};

// Imports `file` (exact duplicates give the stored asset), marks it as from
// the extension with `source_url` (a new asset forgets its temporary origin)
// and, with a project, adds it there.
Result<CollectedAsset> import_collected(const library::LibraryPaths& paths, db::DbState& db,
                                        const std::filesystem::path& file, std::string_view source_url,
                                        const std::optional<std::string>& project_id);

}  // namespace lumenarch::core::ingest
