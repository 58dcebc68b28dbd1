#include "core/library/colors.hpp"

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "media/color.hpp"

namespace lumenarch::core::library {

namespace {
constexpr std::string_view kTarget = log_targets::kLibrary;
}

void ColorRebuildProgress::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("done", done);
  w.field("total", total);
  if (ended) w.field("ended", true);
  w.end_object();
}

void PaletteEntry::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("key", key);
  w.field("count", count);
  w.field("hex", hex);
  w.end_object();
}

Status replace_asset_colors(db::DbState& db, std::string_view asset_id,
                            const std::vector<std::string>& buckets) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return replace_asset_colors(pass, db, asset_id, buckets);
}

Status replace_asset_colors(const db::WritePass&, db::DbState& db, std::string_view asset_id,
                            const std::vector<std::string>& buckets) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(lock.conn()));
  TRY(tx->execute("DELETE FROM asset_colors WHERE asset_id = ?1", asset_id));
  for (const auto& key : buckets) {
    TRY(tx->execute("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)", asset_id, key));
  }
  return tx.commit();
}

void recompute_colors(const ColorProgressSink& sink, db::DbState& db) {
  struct Item {
    std::string id;
    std::string colors;
  };
  // One pass for the whole rebuild: a relocation waits for it to end rather
  // than copying a library rebuilt in part.
  auto pass = db.write_pass();
  if (!pass) {
    log::warn(kTarget, "recompute_colors: {}", pass.error().display());
    return;
  }
  Result<std::vector<Item>> rows = [&]() -> Result<std::vector<Item>> {
    auto lock = db.lock();
    TRY_ASSIGN(db::Statement st, lock->prepare("SELECT id, colors FROM assets WHERE colors IS NOT NULL"));
    return st.query_map([](db::Row r) -> Result<Item> {
      TRY_ASSIGN(std::string id, r.get_text(0));
      TRY_ASSIGN(std::string colors, r.get_text(1));
      return Item{std::move(id), std::move(colors)};
    });
  }();
  if (!rows) {
    log::warn(kTarget, "recompute_colors list: {}", rows.error().display());
    return;
  }
  auto send = [&](ColorRebuildProgress p) {
    if (sink) sink(p);
  };
  const auto total = static_cast<std::int64_t>(rows->size());
  send({0, total, false});
  std::int64_t i = 0;
  for (const auto& item : *rows) {
    ++i;
    (void)replace_asset_colors(*pass, db, item.id, media::color::buckets_for_colors(item.colors));
    send({i, total, false});
  }
  send({total, total, true});
}

Result<std::vector<PaletteEntry>> palette_overview(db::DbState& db,
                                                   const std::optional<std::string>& project_id) {
  // A read connection: the swatches never wait for a writer (at start the
  // background fills write for a while).
  auto lock = db::read(db);
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
                 "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
                 "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
                 "ORDER BY cnt DESC LIMIT 12"));
  TRY(st.bind_all(project_id));
  return st.query_map([](db::Row r) -> Result<PaletteEntry> {
    PaletteEntry e;
    TRY_ASSIGN(e.key, r.get_text(0));
    TRY_ASSIGN(e.count, r.get_i64(1));
    e.hex = "#888888";
    for (const auto& b : media::color::COLOR_BUCKETS) {
      if (b.key == e.key) e.hex = std::string(b.hex);
    }
    return e;
  });
}

}  // namespace lumenarch::core::library
