/*
 * Sets or clears an asset's library_hidden flag once a row of checks has passed. The write pass
 * comes first, then the external check, and only then the connection lock and the transaction,
 * which hold the remaining checks and the update together. Every refusal returns before the
 * UPDATE, so the flag keeps its value.
 */
#include "core/canvas_library/visibility.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/external/files.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"

namespace lumenarch::core::canvas_library {

namespace {

constexpr std::array<std::string_view, 11> kImageExts = {"png", "jpg",  "gif",  "svg",  "bmp", "ico",
                                                         "tif", "jpeg", "webp", "avif", "tiff"};

// Works on its own copy, so folding the ASCII capitals in place does not touch the caller's
// string. "JPG" matches "jpg"; ".png" with its dot matches nothing.
bool is_image_ext(std::string ext) {
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view e : kImageExts) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

Status set_library_visibility(db::DbState& db, std::string_view project_id, std::string_view asset_id,
                              bool visible) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  if (visible) {
    // Asked only when showing: hiding an external asset goes straight on to the checks below.
    TRY_ASSIGN(bool external, external::is_external_asset(db, asset_id));
    if (external) return fail(AppError::other("外部引用请使用「复制到素材库」"));
  }
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT ext,store_path FROM assets WHERE id=?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return fail(AppError::not_found(fmt::format("asset {}", asset_id)));
  db::Row row = st.row();
  TRY_ASSIGN(std::optional<std::string> ext, row.get_opt_text(0));
  TRY_ASSIGN(std::optional<std::string> store, row.get_opt_text(1));
  if (!ext || !is_image_ext(*ext) || !store || store->empty()) {
    return fail(AppError::other("仅支持已保存的图片"));
  }
  // Membership in project_assets is needed as well as the node, and a node with hidden_at set does
  // not count.
  TRY_ASSIGN(bool on_canvas,
             conn->query_row("SELECT EXISTS(SELECT 1 FROM canvas_nodes n JOIN project_assets pa\n"
                             "             ON pa.project_id=n.project_id AND pa.asset_id=n.asset_id\n"
                             "             WHERE n.project_id=?1 AND n.asset_id=?2 AND n.kind='asset' AND "
                             "n.hidden_at IS NULL)",
                             [](db::Row r) { return r.get_bool(0); }, project_id, asset_id));
  if (!on_canvas) return fail(AppError::other("请先将图片放到当前画布，再调整素材库归属"));
  // The column holds the opposite of `visible`, so true writes 0. It sits on the asset row, not on
  // a project's, so the change holds in every project using the asset.
  TRY(conn->execute("UPDATE assets SET library_hidden=?2 WHERE id=?1", asset_id, visible ? 0 : 1));
  TRY(tx.commit());
  return {};
}

}  // namespace lumenarch::core::canvas_library
