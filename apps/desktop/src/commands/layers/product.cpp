/*
 * Files a layer product through the core export, with the library paths and the database taken
 * from the application state. The arguments are moved into a core request before the job is
 * queued, so the job owns its data and does not depend on the call. An assets-changed event is
 * attached as the step after the export.
 */
#include "commands/layers/product.hpp"

#include <utility>

#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "core/layers/product_export.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::layers {

const ArgsInfo& ExportProductArgs::args() {
  using A = ExportProductArgs;
  static const ArgsInfo info = args_info<A>({required<&A::asset_id>("assetId"), required<&A::document>("document"),
                                             required<&A::data_url>("dataUrl"), optional<&A::project_id>("projectId"),
                                             optional<&A::workflow>("workflow")});
  return info;
}

void layer_export(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ExportProductArgs>());
  // Designated initializers must keep the field order of ProductExport. A missing workflow flag
  // becomes false, while a missing project id is passed on as absent.
  core::layers::ProductExport request{.asset_id = std::move(a.asset_id),
                                      .document = std::move(a.document),
                                      .data_url = std::move(a.data_url),
                                      .project_id = std::move(a.project_id),
                                      .workflow = a.workflow.value_or(false)};
  std::move(f).run([paths, db, request = std::move(request)] {
    return core::layers::export_layer_product(*paths, *db, request);
  }, write_json, emit_after(events::kAssetsChanged));
}

}  // namespace lumenarch::commands::layers
