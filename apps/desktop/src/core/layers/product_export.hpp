#pragma once
// Layer products: the image the editor flattened, filed as a new library
// asset named after its source, with its own layer workspace so it can be
// edited again. A workflow export is hidden from the library views and
// linked to its source and document by a key, so exporting the same document
// again answers the product made the first time.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::layers {

inline constexpr std::string_view kProductSource = "layer-edit";
inline constexpr std::string_view kProductLinkKind = "workflow_layer_product";
inline constexpr std::string_view kOrdinaryLabel = "分层编辑";
inline constexpr std::string_view kWorkflowLabel = "分层产物";
inline constexpr std::string_view kMissingProjectMessage = "目标项目已不存在";
inline constexpr std::string_view kWorkflowNeedsProjectMessage = "工作流产物必须归属画板";

struct ProductExport {
  std::string asset_id;
  json::Value document;
  std::string data_url;
  std::optional<std::string> project_id;
  bool workflow = false;
};

// Lower-case hex SHA-256 of the asset id, one zero byte and the document's
// compact text (keys in byte order, numbers as read: 1 and 1.0 differ).
std::string workflow_key(std::string_view asset_id, const json::Value& document);

// The source's name, "-" and the label: "分层编辑" for an ordinary export;
// for a workflow export the text `name` of the first visible layer, else
// "分层产物".
std::string product_name(std::string_view source_name, const json::Value& document, bool workflow);

// The newest product linked to the key whose stored file is still there.
Result<std::optional<records::AssetRecord>> find_layer_product(db::DbState& db, std::string_view key);

// Files the product and answers its record. Workflow exports run one at a
// time in the process. A failure after the ingest takes the new asset and
// its workspace file away again, so nothing half-made stays behind.
Result<records::AssetRecord> export_layer_product(const library::LibraryPaths& paths, db::DbState& db,
                                                  const ProductExport& request);

}  // namespace lumenarch::core::layers
