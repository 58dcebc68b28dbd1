/*
 * Turns the arguments of one command into an image request and hands it to the OpenAI images call,
 * which runs asynchronously with the library paths and the database. The result goes back as JSON,
 * and the event for changed assets is tied to the end of the run.
 */
#include "commands/generation/openai_images.hpp"

#include "base/vocabulary.hpp"
#include "codex/openai_api.hpp"
#include "commands/frame_async.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::generation {

const ArgsInfo& OpenAiImageArgs::args() {
  using A = OpenAiImageArgs;
  // The defaulted members start from the initialisers in the struct: n = 1, size "1024x1024",
  // quality "auto".
  static const ArgsInfo info = args_info<A>({required<&A::prompt>("prompt"),
                                             required_path<&A::reference_images>("referenceImages"),
                                             defaulted<&A::n>("n"), defaulted<&A::size>("size"),
                                             defaulted<&A::quality>("quality")});
  return info;
}

void openai_spike_generate_image(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<OpenAiImageArgs>());
  // Taken before `f` is moved into the run below.
  shell::Runtime& rt = f.app().runtime();
  codex::openai_api::ImageRequest request{std::move(a.prompt), std::move(a.reference_images), a.n,
                                          std::move(a.size), std::move(a.quality)};
  (void)std::move(f).run_async(
      [&rt, paths, db, request = std::move(request)]() {
        return codex::openai_api::generate(rt, request, *paths, *db);
      },
      write_json, emit_after(events::kAssetsChanged));
}

}  // namespace lumenarch::commands::generation
