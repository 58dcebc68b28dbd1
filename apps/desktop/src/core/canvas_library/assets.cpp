#include "core/canvas_library/assets.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/name_order.hpp"
#include "core/library/assets.hpp"
#include "db/connection.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_library {

namespace {

struct Card {
  std::int64_t time = 0;
  std::string id;
  std::int64_t rowid = 0;  // its asset's
  std::string name_key;    // the name order's only
};

struct Picture {
  std::int64_t rowid = 0;
  std::string name_key;
};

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
  CanvasAssetsPage page;
  auto conn = db::read(db);
  // The cards, their assets and the page from one snapshot.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  // A few thousand cards at most: read by the index of a project's visible
  // cards (first: the CROSS JOIN keeps that order) and ordered here, which
  // costs less than the database's window and sorter over them. Each
  // card's asset is found in the ids' index, which holds its rowid: only
  // the name order reads the assets' rows. A card whose asset is gone finds
  // none and is left out.
  const bool by_name = sort == library::ViewSort::Name;
  TRY_ASSIGN(db::Statement cards_st,
             conn->prepare_cached(fmt::format(
                 "SELECT n.created_at, n.id, a.rowid{} FROM canvas_nodes n CROSS JOIN assets a ON a.id = n.asset_id "
                 "WHERE n.project_id = ?1 AND n.hidden_at IS NULL AND n.kind = 'asset' AND n.asset_id IS NOT NULL",
                 by_name ? ", a.name" : "")));
  TRY(cards_st.bind_all(project_id));
  TRY_ASSIGN(std::vector<Card> cards, cards_st.query_map([by_name](db::Row r) -> Result<Card> {
    Card c;
    TRY_ASSIGN(c.time, r.get_i64(0));
    TRY_ASSIGN(c.id, r.get_text(1));
    TRY_ASSIGN(c.rowid, r.get_i64(2));
    if (by_name) {
      TRY_ASSIGN(std::optional<std::string> name, r.get_opt_text(3));
      if (name) c.name_key = base::name_sort_key(*name);
    }
    return c;
  }));
  std::sort(cards.begin(), cards.end(),
            [](const Card& a, const Card& b) { return a.time != b.time ? a.time > b.time : a.id > b.id; });
  // Each asset at its newest card.
  std::unordered_set<std::int64_t> seen;
  std::vector<Picture> pictures;
  for (Card& c : cards) {
    if (!seen.insert(c.rowid).second) continue;
    pictures.push_back(Picture{c.rowid, std::move(c.name_key)});
  }
  if (sort == library::ViewSort::Oldest) std::reverse(pictures.begin(), pictures.end());
  if (sort == library::ViewSort::Name)
    std::stable_sort(pictures.begin(), pictures.end(),
                     [](const Picture& a, const Picture& b) { return a.name_key < b.name_key; });
  page.count = static_cast<std::int64_t>(pictures.size());
  const auto first = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, offset)), pictures.size());
  const auto last = limit < 0 ? pictures.size() : std::min(pictures.size(), first + static_cast<std::size_t>(limit));
  TRY_ASSIGN(db::Statement row_st,
             conn->prepare_cached(fmt::format("SELECT {} FROM assets WHERE rowid = ?1", library::ASSET_COLUMNS)));
  for (std::size_t i = first; i < last; ++i) {
    TRY(row_st.reset());
    TRY(row_st.bind_i64(1, pictures[i].rowid));
    TRY_ASSIGN(bool has_row, row_st.step());
    if (!has_row) continue;
    TRY_ASSIGN(records::AssetRecord a, library::asset_from_row(row_st.row()));
    page.assets.push_back(std::move(a));
  }
  TRY(row_st.reset());
  TRY(tx.commit());
  return page;
}

}  // namespace lumenarch::core::canvas_library
