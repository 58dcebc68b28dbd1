/*
 * Builds a project from built-in pictures, or answers the one already stored under the same id.
 * make_sample_project checks the id and the picture files first, then writes the project row and
 * its canvas, and runs add_sample for each picture in order. These are separate writes and not one
 * transaction, so a failing picture is answered by deleting the project. The workspace key derived
 * from the id is what later tells a sample project from an ordinary one.
 */
#include "core/onboarding_pack/sample_project.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/analyses.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/projects/project_delete.hpp"
#include "core/projects/projects.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::core::onboarding_pack {

namespace fs = std::filesystem;
using records::Project;

namespace {

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

// One sample as an asset of the project, named and captioned.
Status add_sample(const library::LibraryPaths& paths, db::DbState& db, const std::string& project_id,
                  const fs::path& samples, const SampleImage& sample) {
  TRY_ASSIGN(records::AssetRecord asset,
             ingest::ingest_generated_image(paths, db, samples / sample.file, std::nullopt, "imported"));
  const std::string ids[] = {asset.id};
  TRY(projects::add_assets(db, project_id, ids));
  {
    // The block ends the write pass and the lock before insert_analysis, which is handed `db` and
    // not this locked connection.
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto lock = db.lock();
    // The asset keeps no trace of the program's own file.
    TRY(lock->execute("UPDATE assets SET name=?1, origin_path=NULL WHERE id=?2", sample.name, asset.id));
  }
  if (!sample.caption.empty()) {
    TRY(library::insert_analysis(db, {.id = base::ids::new_ulid_string(),
                                      .asset_id = asset.id,
                                      .kind = "caption",
                                      .payload = std::string(sample.caption),
                                      .provider = std::string(kCaptionProvider)}));
  }
  return {};
}

}  // namespace

Result<SampleProject> make_sample_project(const library::LibraryPaths& paths, db::DbState& db, const std::string& id,
                                          const fs::path& samples, std::span<const SampleImage> images) {
  if (id.size() > kSampleIdMaxBytes || !id.starts_with(kSampleIdPrefix)) return fail(other(kInvalidSampleId));
  // The id "onboarding-a" gives the key "onboarding:v2:onboarding-a". It is compared on later
  // calls, so a changed format would make stored sample projects count as foreign.
  const std::string key = fmt::format("onboarding:v2:{}", id);
  // Checked for all pictures before the first write, so a missing file leaves no project to undo.
  for (const SampleImage& s : images)
    if (!base::fs::is_regular_file(samples / s.file)) return fail(other(kSampleMissing));

  TRY_ASSIGN(std::optional<Project> existing, projects::get_project(db, id));
  if (existing) {
    // An id alone proves nothing: a project with this id but another workspace key is refused, not
    // answered as the sample.
    if (existing->workspace_path != key) return fail(other(kNotSampleProject));
    // Nothing was imported by this call, and the member count is the project's present one, which
    // may differ from the number of pictures.
    const auto members = static_cast<std::uint64_t>(existing->asset_count);
    return SampleProject{std::move(*existing), 0, members};
  }

  TRY(projects::insert_project(db, id, kSampleProjectName, key, key, "blank"));
  TRY(project_canvas::ensure_canvas(db, id));
  for (const SampleImage& s : images) {
    if (auto added = add_sample(paths, db, id, samples, s); !added) {
      // Undo the half-made project; the assets imported so far stay.
      (void)projects::delete_project(db, id);
      return fail(std::move(added).error());
    }
  }
  // Read again so that the answer holds the row as stored after the pictures joined it.
  TRY_ASSIGN(std::optional<Project> made, projects::get_project(db, id));
  if (!made) return fail(other(kSampleNotSaved));
  return SampleProject{std::move(*made), images.size(), images.size()};
}

}  // namespace lumenarch::core::onboarding_pack
