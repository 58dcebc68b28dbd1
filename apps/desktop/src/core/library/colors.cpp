/*
 * Maintains the rows that tie assets to colour buckets and counts them for the palette.
 * recompute_colors lists the stored colours and then passes asset after asset to
 * replace_asset_colors, under one write pass. palette_overview has two routes: library_palette
 * walks two ordered reads for the whole library, and a grouping query serves a project or steps in
 * when the walk declines. Both routes build their lines with palette_entry and must agree on order
 * and length.
 */
#include "core/library/colors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "db/aux.hpp"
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
  // The delete and the inserts become visible together at the commit; a failing insert returns
  // before it. An empty bucket list leaves the asset with no rows.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(lock.conn()));
  TRY(tx->execute("DELETE FROM asset_colors WHERE asset_id = ?1", asset_id));
  for (const auto& key : buckets) {
    // A row that would break a uniqueness constraint is skipped, so a key repeated in the list
    // does not fail the replacement.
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
  // The list is copied out so that the lock ends with this lambda. replace_asset_colors takes it
  // again for each asset, which lets other work in between.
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
    // Calling an empty std::function throws, so a rebuild without a listener has to be caught
    // here.
    if (sink) sink(p);
  };
  const auto total = static_cast<std::int64_t>(rows->size());
  // Two assets give {0,2}, {1,2}, {2,2} and {2,2,ended}. An empty list still gives {0,0} and
  // {0,0,ended}, so the receiver sees an end.
  send({0, total, false});
  std::int64_t i = 0;
  for (const auto& item : *rows) {
    // Counted whatever the replacement returns, so the progress reaches the total even when an
    // asset fails.
    ++i;
    (void)replace_asset_colors(*pass, db, item.id, media::color::buckets_for_colors(item.colors));
    send({i, total, false});
  }
  send({total, total, true});
}

namespace {

// Must equal the LIMIT in palette_overview's query, or the two routes would return lists of
// different length.
constexpr std::size_t kPaletteSize = 12;

PaletteEntry palette_entry(std::string key, std::int64_t count) {
  PaletteEntry e;
  e.key = std::move(key);
  e.count = count;
  // Stays for a key that matches no entry of COLOR_BUCKETS, so its count is still shown.
  e.hex = "#888888";
  for (const auto& b : media::color::COLOR_BUCKETS) {
    if (b.key == e.key) e.hex = std::string(b.hex);
  }
  return e;
}

// The library's counts read by one walk of two indexes in id order: the
// colour rows by asset and the visible assets' ids, the walk counting the
// colour rows whose asset it meets. A join looks each colour row's asset up
// instead, several times the cost at 250,000 assets. Nothing when an id is
// not text, whose order the walk does not know.
Result<std::optional<std::vector<PaletteEntry>>> library_palette(db::Connection& conn) {
  using Palette = std::optional<std::vector<PaletteEntry>>;
  // An empty optional means "use the query instead"; an empty list inside it would mean that
  // nothing was counted. The test comes first because SQLite refuses to prepare a statement whose
  // INDEXED BY names a missing index.
  if (!db::aux::ready(conn, "lumenarch_aux_assets_visible")) return Palette();
  // Both statements have to see the same snapshot, or an asset changed between them would be
  // miscounted.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  TRY_ASSIGN(db::Statement colours, conn.prepare_cached("SELECT asset_id, bucket FROM asset_colors ORDER BY asset_id"));
  TRY_ASSIGN(db::Statement visible,
             conn.prepare_cached("SELECT id FROM assets INDEXED BY lumenarch_aux_assets_visible WHERE library_hidden "
                                 "IS 0 ORDER BY id"));
  // The view points into SQLite's memory and lasts until that statement is stepped or reset.
  // Stepping `colours` therefore leaves `id` intact.
  auto text = [](sqlite3_stmt* st, int i) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                            static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  };
  // The ordered map hands the keys to the stable sort in byte order, and std::less<> lets find
  // take a view without building a string.
  std::map<std::string, std::int64_t, std::less<>> counts;
  TRY_ASSIGN(bool more_visible, visible.step());
  std::string_view id;
  if (more_visible) {
    if (sqlite3_column_type(visible.raw(), 0) != SQLITE_TEXT) return Palette();
    id = text(visible.raw(), 0);
  }
  while (true) {
    TRY_ASSIGN(bool has_row, colours.step());
    if (!has_row) break;
    sqlite3_stmt* c = colours.raw();
    if (sqlite3_column_type(c, 0) != SQLITE_TEXT || sqlite3_column_type(c, 1) != SQLITE_TEXT) return Palette();
    const std::string_view asset = text(c, 0);
    // Moves the visible side up to the colour row's asset. With visible a, c and colour rows a, a,
    // b, c, both a rows count, b moves `id` on to c and is skipped as not visible, and c counts.
    // The comparison is bytewise, so both reads must be ordered that way.
    while (more_visible && id < asset) {
      TRY_ASSIGN(more_visible, visible.step());
      if (!more_visible) break;
      if (sqlite3_column_type(visible.raw(), 0) != SQLITE_TEXT) return Palette();
      id = text(visible.raw(), 0);
    }
    // No later colour row can match now, and the bytes behind `id` went with the last step, so the
    // loop has to end before comparing them.
    if (!more_visible) break;
    if (id != asset) continue;
    const std::string_view bucket = text(c, 1);
    auto it = counts.find(bucket);
    if (it == counts.end()) it = counts.emplace(std::string(bucket), 0).first;
    ++it->second;
  }
  // The loop may stop with rows pending, and an unfinished read would keep the snapshot open past
  // the commit.
  TRY(colours.reset());
  TRY(visible.reset());
  TRY(tx.commit());
  std::vector<PaletteEntry> out;
  for (auto& [key, count] : counts) out.push_back(palette_entry(key, count));
  // Most first, ties in the buckets' order, as GROUP BY gives them.
  std::stable_sort(out.begin(), out.end(), [](const PaletteEntry& a, const PaletteEntry& b) { return a.count > b.count; });
  if (out.size() > kPaletteSize) out.resize(kPaletteSize);
  return Palette(std::move(out));
}

}  // namespace

Result<std::vector<PaletteEntry>> palette_overview(db::DbState& db,
                                                   const std::optional<std::string>& project_id) {
  // A read connection: the swatches never wait for a writer (at start the
  // background fills write for a while).
  auto lock = db::read(db);
  if (!project_id) {
    TRY_ASSIGN(auto palette, library_palette(lock.conn()));
    if (palette) return std::move(*palette);
  }
  // A null ?1 switches the project test off, which makes the same statement the fallback for the
  // whole library.
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
                 "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
                 "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
                 "ORDER BY cnt DESC LIMIT 12"));
  TRY(st.bind_all(project_id));
  return st.query_map([](db::Row r) -> Result<PaletteEntry> {
    TRY_ASSIGN(std::string key, r.get_text(0));
    TRY_ASSIGN(std::int64_t count, r.get_i64(1));
    return palette_entry(std::move(key), count);
  });
}

}  // namespace lumenarch::core::library
