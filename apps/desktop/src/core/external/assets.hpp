#pragma once
// The blocking parts of the external-file commands: indexing an outside
// image, the status of a project's references, relocating or accepting a
// changed file, and copying the bytes into the library. Each runs on a
// blocking worker; announcing the change is the caller's part.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::external {

using records::AssetRecord;

// The asset registered for the file at `path`, made when the path is new.
Result<AssetRecord> index_external(const library::LibraryPaths& paths, db::DbState& db,
                                   const std::filesystem::path& path);

struct ReferenceEntry {
  AssetRecord asset;
  std::string status;  // "available", "changed" or "missing"

  void to_json(json::Writer& w) const;
};

// The still-external assets of a project with the state of their files.
Result<std::vector<ReferenceEntry>> list_references(db::DbState& db, std::string_view project_id);

// One page of those in the order the interface shows them: the missing
// files, then the changed ones, then the rest, each by name (the
// interface's name order) and id; with how many there are of each.
struct ReferencesPage {
  std::vector<ReferenceEntry> entries;
  std::int64_t count = 0;
  std::int64_t missing = 0;
  std::int64_t changed = 0;

  void to_json(json::Writer& w) const;  // keys entries, count, missing, changed
};
// A limit below 0 reads to the end; an offset below 0 counts as 0.
Result<ReferencesPage> list_references_page(db::DbState& db, std::string_view project_id, std::int64_t offset,
                                            std::int64_t limit);

// Points the asset at `path`: the same picture elsewhere (relocation), or,
// with accept_changes, whatever the file now holds.
Result<AssetRecord> update_external(const library::LibraryPaths& paths, db::DbState& db,
                                    std::string_view asset_id, const std::filesystem::path& path,
                                    bool accept_changes);

// Copies an external asset's bytes into the library; the asset becomes an
// ordinary library asset. Other assets come back unchanged.
Result<AssetRecord> copy_into_library(const library::LibraryPaths& paths, db::DbState& db,
                                      std::string_view asset_id);

}  // namespace lumenarch::core::external
