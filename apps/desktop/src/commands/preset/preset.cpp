// The onboarding commands. Folders are found in the command task, the file
// and database work runs as one blocking job.
#include "commands/preset/preset.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "commands/preset/onboarding_result.hpp"
#include "commands/preset/sample_captions.hpp"
#include "commands/projects/projects.hpp"
#include "core/library/paths.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "core/onboarding_pack/sample_project.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands::preset {

namespace fs = std::filesystem;
namespace pack = core::onboarding_pack;
using records::Project;

namespace {

// Serves as the answer writer of create_onboarding_project, reducing the job's result to the
// project and its two counts.
std::string write_sample_project(const pack::SampleProject& s) {
  return onboarding_result(s.project, s.imported, s.members);
}

// "projects://changed", then "library://assets-changed".
struct EmitProjectsAndAssets {
  // Both events carry a null payload and the result is ignored, so listeners have to fetch the new
  // state themselves.
  void operator()(shell::App& app, const pack::SampleProject&) const {
    app.emit(events::kProjectsChanged, json::Value(nullptr));
    app.emit(events::kAssetsChanged, json::Value(nullptr));
  }
};

}  // namespace

// The array size is part of the declared return type, so another picture means changing the header
// too. The static array outlives the jobs that read it.
const std::array<SampleImage, 2>& sample_images() {
  static const std::array<SampleImage, 2> samples = {{
      {"preset-01.webp", "示例 · 护发产品", preset_01_caption()},
      {"preset-02.webp", "示例 · 蓝色配色参考", preset_02_caption()},
  }};
  return samples;
}

// Both folders are resolved before the job is queued, so a failure here answers at once and
// nothing is copied.
void release_preset_pack(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Platform& platform = f.app().platform();
  auto resources = platform.resources().resource_dir();
  if (!resources) return f.fail(resources.error());
  auto documents = platform.documents().documents_dir();
  // Only this failure gets a prefix; a resource folder error is answered with its own text.
  if (!documents) return f.fail(std::string(kDocumentsUnknown) + documents.error());
  const fs::path source = *resources / pack::kPackFolder;
  const fs::path parent = *documents / pack::kReleaseParent;
  std::move(f).run(
      [source, parent]() -> Result<std::string> {
        // The pack goes into a subfolder of parent, but the answer is parent itself, the folder
        // that contains the released one.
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
  // The error_code overload keeps is_directory from throwing. An unknown resource folder, a
  // missing samples folder and one that cannot be examined all end in the same message.
  if (!resources || !fs::is_directory(*resources / "samples", ec)) return f.fail(std::string(kSamplesNotFound));
  const fs::path samples = *resources / "samples";
  std::move(f).run(
      [paths, db, id = std::move(a.project_id), samples]() {
        // The project id comes from the caller; the job fills that project from the samples folder
        // and the picture list.
        return pack::make_sample_project(*paths, *db, id, samples, sample_images());
      },
      write_sample_project, EmitProjectsAndAssets{});
}

}  // namespace lumenarch::commands::preset
