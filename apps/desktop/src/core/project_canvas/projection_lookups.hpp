#pragma once
// What the projections of generation jobs and agent runs share: the replay-
// tolerant write of a projected node, the payload texts they store, and the
// lookups and checks that find the rows they attach to. Everything but the
// thread lookup by execution link runs on the caller's locked connection
// inside its transaction and never commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/canvas_inputs.hpp"
#include "records/canvas_payloads.hpp"
#include "records/canvas_rows_json.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::project_canvas {

// The identity of a file a projected asset card shows.
struct ReferenceAsset {
  std::optional<std::string> asset_id;  // none when no asset holds the file
  std::string name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// An asset's name and sizes, sizes kept only when 0 ≤ value < 2^32.
struct AssetNameAndSize {
  std::string name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// An asset found by its stored path.
struct StoredPathAsset {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Inserts the node, or on a replay replaces only its payload and updated_at
// (position, size, z, pin and hidden state stay). A stored node of another
// project, thread, kind, asset or role is refused.
Result<records::CanvasNode> upsert_projected_node(db::Connection& conn, const records::NewCanvasNode& node,
                                                  std::int64_t now);

// The compact prompt payload, every key present (absent values as null).
Result<std::string> prompt_payload_json(const records::PromptNodePayloadV1& payload);
Result<std::string> asset_payload_json(const records::AssetNodePayloadV1& payload);

Result<std::optional<std::string>> thread_for_generation_conversation(db::Connection& conn,
                                                                      std::string_view generation_conversation_id);

// The two execution links a thread can hold; nothing else is ever looked up,
// so no outside text names a table.
enum class ExecutionLink { Generation, Agent };
// The thread of a generation conversation or an agent run, none when it has
// no link; takes the lock itself for its one query.
Result<std::optional<std::string>> lookup_thread_id(db::DbState& db, ExecutionLink link, std::string_view key);
// The newest asset holding the stored path.
Result<std::optional<StoredPathAsset>> asset_by_store_path(db::Connection& conn, std::string_view store_path);
// The source of the edge when it belongs to the project and shows the asset
// stored at the path (hidden sources count).
Result<std::optional<std::string>> input_edge_source(db::Connection& conn, std::string_view edge_id,
                                                     std::string_view project_id, std::string_view store_path);
// The oldest visible asset card of the project showing the stored path.
Result<std::optional<std::string>> asset_node_for_store_path(db::Connection& conn, std::string_view project_id,
                                                             std::string_view store_path);
// The one visible output, intermediate or final card of the asset in the
// thread; two of them are refused.
Result<std::optional<std::string>> continuation_node_for_asset(db::Connection& conn, std::string_view project_id,
                                                               std::string_view thread_id, std::string_view asset_id);
Result<bool> asset_has_store_path(db::Connection& conn, std::string_view asset_id, std::string_view store_path);
Result<std::optional<AssetNameAndSize>> asset_name_and_size(db::Connection& conn, std::string_view asset_id);
// NotFound "asset {id}" without a row.
Result<AssetNameAndSize> require_asset_found(std::optional<AssetNameAndSize> found, std::string_view asset_id);
Result<std::optional<std::string>> edge_source(db::Connection& conn, std::string_view edge_id);

// A visible output, intermediate or final asset card of the project and
// thread.
Result<records::CanvasNode> require_parent_node(db::Connection& conn, std::string_view project_id,
                                                std::string_view thread_id, std::string_view parent_node_id);
// A visible asset card of the project showing the stored path (any thread).
Result<records::CanvasNode> require_reference_node(db::Connection& conn, std::string_view project_id,
                                                   std::string_view reference_node_id, std::string_view store_path);

// The asset row's identity, or the file's own name ("参考素材" when the path
// has no usable last component).
ReferenceAsset reference_asset(const std::optional<StoredPathAsset>& asset, std::string_view store_path);

}  // namespace lumenarch::core::project_canvas
