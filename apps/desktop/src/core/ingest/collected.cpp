/*
 * Imports one file, restamps the asset row with its web source and optionally links it to a
 * project. The pass is taken first and handed to both the import and the link, while the
 * connection lock covers only the update between them.
 */
#include "core/ingest/collected.hpp"

#include "base/utf8.hpp"
#include "core/ingest/ingest.hpp"
#include "core/projects/projects.hpp"

namespace lumenarch::core::ingest {

Result<CollectedAsset> import_collected(const library::LibraryPaths& paths, db::DbState& db,
                                        const std::filesystem::path& file, std::string_view source_url,
                                        const std::optional<std::string>& project_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  TRY_ASSIGN(records::AssetRecord a, import_file(pass, paths, db, file, false));
  // An origin equal to this path marks the asset as new. A stored duplicate with another origin
  // keeps it.
  const bool fresh = a.origin_path && *a.origin_path == base::utf8::from_lossy(file.string());
  {
    auto lock = db.lock();
    if (fresh) {
      TRY(lock->execute("UPDATE assets SET source='extension', source_url=?1, origin_path=NULL WHERE id=?2",
                        source_url, a.id));
    } else {
      TRY(lock->execute("UPDATE assets SET source='extension', source_url=?1 WHERE id=?2", source_url, a.id));
    }
  }
  // Mirrors the update in the returned record, which is not read again.
  a.source = "extension";
  a.source_url = std::string(source_url);
  if (fresh) a.origin_path.reset();
  CollectedAsset out{std::move(a), std::nullopt};
  if (project_id) {
    const std::string ids[] = {out.asset.id};
    // By now the asset is filed, so a failed link is reported beside it instead of failing the
    // call.
    if (auto linked = projects::add_assets(pass, db, *project_id, ids); !linked) out.link_error = linked.error();
  }
  return out;
}

}  // namespace lumenarch::core::ingest
