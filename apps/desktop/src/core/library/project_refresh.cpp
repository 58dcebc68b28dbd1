/*
 * Brings files the library has not met into it and attaches them to a project. The known origin
 * paths are loaded once, the candidates are filtered against them, the rest go through the batch
 * import, and the resulting assets become members in one call. A single write pass covers both the
 * import and the memberships.
 */
#include "core/library/project_refresh.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/ingest/ingest.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::library {

namespace {
constexpr std::string_view kLogTarget = log_targets::kLibrary;
}

Result<ProjectRefreshResult> refresh_project_files(db::DbState& db, const library::LibraryPaths& paths,
                                                   std::string_view project_id,
                                                   std::span<const std::filesystem::path> files) {
  // One pass for the imports and the memberships: a relocation never copies
  // files imported for the project without their membership.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  std::unordered_set<std::string> known;
  {
    // The lock lives only in this block, so it is released before import_batch and add_assets are
    // handed the same database.
    auto conn = db.lock();
    TRY_ASSIGN(db::Statement st,
               conn->prepare_cached("SELECT origin_path FROM assets WHERE origin_path IS NOT NULL AND id NOT IN "
                                    "(SELECT asset_id FROM external_assets)"));
    TRY(st.for_each([&](db::Row r) -> Status {
      TRY_ASSIGN(std::string p, r.get_text(0));
      known.insert(std::move(p));
      return {};
    }));
  }

  ProjectRefreshResult out;
  std::unordered_map<std::string, std::size_t> position;  // asset id -> index in out.imported
  std::vector<std::filesystem::path> unknown;
  for (const std::filesystem::path& file : files) {
    if (!known.contains(base::utf8::from_lossy(file.native()))) unknown.push_back(file);
  }
  // The index i counts within `unknown`, not `files`. Both outcomes return true, so one failed
  // file does not end the batch.
  ingest::import_batch(pass, paths, db, unknown, false, [&](std::size_t i, Result<records::AssetRecord> imported) {
    if (!imported) {
      log::warn(kLogTarget, "refresh ingest failed for {}: {}", base::utf8::from_lossy(unknown[i].native()),
                imported.error().display());
      return true;
    }
    // The size passed in is the slot the record is about to fill. If two files resolve to the same
    // asset, the first takes slot 0 and the second finds 0 and overwrites it, so the id list below
    // holds no repeats.
    auto [it, inserted] = position.try_emplace(imported->id, out.imported.size());
    if (inserted) {
      out.imported.push_back(std::move(*imported));
    } else {
      out.imported[it->second] = std::move(*imported);  // a later record replaces the earlier
    }
    return true;
  });
  // With nothing imported the project is left alone and new_memberships stays 0.
  if (out.imported.empty()) return out;

  std::vector<std::string> ids;
  ids.reserve(out.imported.size());
  for (const auto& a : out.imported) ids.push_back(a.id);
  TRY_ASSIGN(out.new_memberships, projects::add_assets(pass, db, project_id, ids));
  return out;
}

}  // namespace lumenarch::core::library
