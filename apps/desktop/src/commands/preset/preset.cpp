// The onboarding commands. Folders are found in the command task, the file
// and database work runs as one blocking job.
#include "commands/preset/preset.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "commands/preset/onboarding_result.hpp"
#include "commands/preset/sample_captions.hpp"
#include "commands/projects/projects.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/analyses.hpp"
#include "core/library/paths.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/projects/project_delete.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"
#include "db/write_gate.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands::preset {

namespace fs = std::filesystem;
namespace pack = core::onboarding_pack;
using records::Project;

namespace {

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

struct SampleProject {
  Project project;
  std::uint64_t imported = 0;
  std::uint64_t members = 0;
};

std::string write_sample_project(const SampleProject& s) {
  return onboarding_result(s.project, s.imported, s.members);
}

// "projects://changed", then "library://assets-changed".
struct EmitProjectsAndAssets {
  void operator()(shell::App& app, const SampleProject&) const {
    app.emit(events::kProjectsChanged, json::Value(nullptr));
    app.emit(events::kAssetsChanged, json::Value(nullptr));
  }
};

// One sample as an asset of the project, named and captioned.
Status add_sample(const core::library::LibraryPaths& paths, db::DbState& db, const std::string& project_id,
                  const fs::path& samples, const SampleImage& sample) {
  TRY_ASSIGN(records::AssetRecord asset,
             core::ingest::ingest_generated_image(paths, db, samples / sample.file, std::nullopt, "imported"));
  const std::string ids[] = {asset.id};
  TRY(core::projects::add_assets(db, project_id, ids));
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto lock = db.lock();
    // The asset keeps no trace of the program's own file.
    TRY(lock->execute("UPDATE assets SET name=?1, origin_path=NULL WHERE id=?2", sample.name, asset.id));
  }
  if (!sample.caption.empty()) {
    TRY(core::library::insert_analysis(db, {.id = base::ids::new_ulid_string(),
                                            .asset_id = asset.id,
                                            .kind = "caption",
                                            .payload = std::string(sample.caption),
                                            .provider = std::string(kCaptionProvider)}));
  }
  return {};
}

Result<SampleProject> make_sample_project(const core::library::LibraryPaths& paths, db::DbState& db,
                                          const std::string& id, const fs::path& samples) {
  if (id.size() > kSampleIdMaxBytes || !id.starts_with(kSampleIdPrefix)) return fail(other(kInvalidSampleId));
  const std::string key = fmt::format("onboarding:v2:{}", id);
  for (const SampleImage& s : sample_images())
    if (!base::fs::is_regular_file(samples / s.file)) return fail(other(kSampleMissing));

  TRY_ASSIGN(std::optional<Project> existing, core::projects::get_project(db, id));
  if (existing) {
    if (existing->workspace_path != key) return fail(other(kNotSampleProject));
    const auto members = static_cast<std::uint64_t>(existing->asset_count);
    return SampleProject{std::move(*existing), 0, members};
  }

  TRY(core::projects::insert_project(db, id, kSampleProjectName, key, key, "blank"));
  TRY(core::project_canvas::ensure_canvas(db, id));
  for (const SampleImage& s : sample_images()) {
    if (auto added = add_sample(paths, db, id, samples, s); !added) {
      // Undo the half-made project; the assets imported so far stay.
      (void)core::projects::delete_project(db, id);
      return fail(std::move(added).error());
    }
  }
  TRY_ASSIGN(std::optional<Project> made, core::projects::get_project(db, id));
  if (!made) return fail(other(kSampleNotSaved));
  return SampleProject{std::move(*made), sample_images().size(), sample_images().size()};
}

}  // namespace

const std::array<SampleImage, 2>& sample_images() {
  static const std::array<SampleImage, 2> samples = {{
      {"preset-01.webp", "示例 · 护发产品", preset_01_caption()},
      {"preset-02.webp", "示例 · 蓝色配色参考", preset_02_caption()},
  }};
  return samples;
}

void release_preset_pack(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Platform& platform = f.app().platform();
  auto resources = platform.resources().resource_dir();
  if (!resources) return f.fail(resources.error());
  auto documents = platform.documents().documents_dir();
  if (!documents) return f.fail(std::string(kDocumentsUnknown) + documents.error());
  const fs::path source = *resources / pack::kPackFolder;
  const fs::path parent = *documents / pack::kReleaseParent;
  std::move(f).run(
      [source, parent]() -> Result<std::string> {
        TRY(pack::release_pack(source, parent / pack::kReleaseFolder));
        return base::utf8::from_lossy(parent.string());
      },
      write_json, NoHook{});
}

void create_onboarding_project(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<projects::ProjectIdArgs>());
  auto resources = f.app().platform().resources().resource_dir();
  std::error_code ec;
  if (!resources || !fs::is_directory(*resources / "samples", ec)) return f.fail(std::string(kSamplesNotFound));
  const fs::path samples = *resources / "samples";
  std::move(f).run(
      [paths, db, id = std::move(a.project_id), samples]() {
        return make_sample_project(*paths, *db, id, samples);
      },
      write_sample_project, EmitProjectsAndAssets{});
}

}  // namespace lumenarch::commands::preset
