#include "core/canvas_library/assets.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/library/assets.hpp"
#include "db/connection.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_library {

namespace {

// Each asset's newest visible card, numbered first within the asset.
constexpr std::string_view kCards =
    "(SELECT asset_id AS card_asset, created_at AS card_time, id AS card_id, ROW_NUMBER() OVER (PARTITION BY "
    "asset_id ORDER BY created_at DESC, id DESC) AS card_rank FROM canvas_nodes WHERE project_id = ?1 AND kind = "
    "'asset' AND hidden_at IS NULL AND asset_id IS NOT NULL)";

std::string_view order_of(library::ViewSort sort) {
  switch (sort) {
    case library::ViewSort::Oldest:
      return "card_time ASC, card_id ASC";
    case library::ViewSort::Name:
      return "lumenarch_name_key(name), card_time DESC, card_id DESC";
    case library::ViewSort::Newest:
      break;
  }
  return "card_time DESC, card_id DESC";
}

}  // namespace

void CanvasAssetsPage::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("assets");
  records::AssetRecord::write_json_array(w, assets);
  w.field("count", count);
  w.end_object();
}

Result<CanvasAssetsPage> list_canvas_assets(db::DbState& db, std::string_view project_id, library::ViewSort sort,
                                            std::int64_t offset, std::int64_t limit) {
  static const std::string count_sql = fmt::format(
      "SELECT COUNT(*) FROM {} JOIN assets ON assets.id = card_asset WHERE card_rank = 1", kCards);
  const std::string page_sql =
      fmt::format("SELECT {} FROM {} JOIN assets ON assets.id = card_asset WHERE card_rank = 1 ORDER BY {} LIMIT ?2 "
                  "OFFSET ?3",
                  library::ASSET_COLUMNS, kCards, order_of(sort));
  CanvasAssetsPage page;
  auto conn = db::read(db);
  // The page and its count from one snapshot.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(page.count, conn->query_row(count_sql, [](db::Row r) { return r.get_i64(0); }, project_id));
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(page_sql));
  TRY(st.bind_all(project_id, limit < 0 ? std::int64_t{-1} : limit, std::max<std::int64_t>(0, offset)));
  TRY_ASSIGN(page.assets, st.query_map([](db::Row r) { return library::asset_from_row(r); }));
  TRY(tx.commit());
  return page;
}

}  // namespace lumenarch::core::canvas_library
