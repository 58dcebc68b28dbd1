// The two data hooks of the migration list, run inside the migration
// transaction right after their scripts.
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/dhash_text.hpp"
#include "db/migrate.hpp"
#include "json/parse.hpp"

namespace lumenarch::db::migrations {

namespace {

// A product that does not fit is clamped by its sign instead of wrapping, so a huge image still
// compares as the larger: 2^32 by 2^32 gives INT64_MAX.
std::int64_t saturating_area(std::int64_t w, std::int64_t h) {
  std::int64_t out;
  if (!__builtin_mul_overflow(w, h, &out)) return out;
  return ((w < 0) != (h < 0)) ? INT64_MIN : INT64_MAX;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct HashedAsset {
  std::string id;
  std::string phash;
  std::int64_t width;
  std::int64_t height;
  std::int64_t created_at;
};

}  // namespace

// Compares every pair of usable hashes and puts the lesser asset of each near-identical pair into
// one collection. Asset rows are neither deleted nor changed.
Status merge_dhash_duplicates(Connection& conn) {
  std::vector<HashedAsset> rows;
  {
    // The rows are copied out and the statement's scope ends before the first write below.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT id, phash, width, height, created_at FROM assets WHERE phash IS NOT NULL"));
    TRY(st.for_each([&](Row r) -> Status {
      HashedAsset a;
      TRY_ASSIGN(a.id, r.get_text(0));
      TRY_ASSIGN(a.phash, r.get_text(1));
      TRY_ASSIGN(auto w, r.get_opt_i64(2));
      TRY_ASSIGN(auto h, r.get_opt_i64(3));
      TRY_ASSIGN(auto c, r.get_opt_i64(4));
      // A missing size counts as area 0, so the asset loses to one with a positive area; a missing
      // date counts as the oldest.
      a.width = w.value_or(0);
      a.height = h.value_or(0);
      a.created_at = c.value_or(0);
      rows.push_back(std::move(a));
      return {};
    }));
  }

  std::vector<bool> usable(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) usable[i] = base::dhash::is_usable(rows[i].phash);

  std::vector<std::size_t> to_file;  // in order of first filing
  std::vector<bool> filed(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!usable[i]) continue;
    // Starting at i + 1 meets each pair once; the work grows with the square of the number of
    // usable rows.
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      if (!usable[j]) continue;
      auto d = base::dhash::hamming_distance(rows[i].phash, rows[j].phash);
      // The limit itself is already too far apart, and a pair whose distance cannot be computed is
      // passed over.
      if (!d || *d >= base::dhash::kNearDuplicateDistance) continue;
      const std::int64_t ai = saturating_area(rows[i].width, rows[i].height);
      const std::int64_t aj = saturating_area(rows[j].width, rows[j].height);
      std::size_t mover;
      // The smaller area is filed: 800 by 600 loses to 1600 by 1200. At equal areas the newer one
      // is filed, and at equal dates too, the one read later.
      if (ai != aj) mover = ai < aj ? i : j;
      else if (rows[i].created_at != rows[j].created_at) mover = rows[i].created_at > rows[j].created_at ? i : j;
      else mover = j;
      // An asset can lose to several others but is listed once.
      if (!filed[mover]) {
        filed[mover] = true;
        to_file.push_back(mover);
      }
    }
  }
  // Without duplicates the collection is not created at all.
  if (to_file.empty()) return {};

  TRY(conn.execute(
      "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, '已合并去重（重复）', NULL, "
      "'collection', strftime('%s','now'))",
      "merged_duplicates"));
  for (std::size_t idx : to_file) {
    TRY(conn.execute("INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, created_at) VALUES (?1, ?2, ?3)",
                     rows[idx].id, "merged_duplicates", now_seconds()));
  }
  return {};
}

// Counts in how many generation_meta payloads each path is referenced, then adds the totals to the
// assets stored under those paths.
Status backfill_reference_counts(Connection& conn) {
  std::vector<std::string> payloads;
  {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT payload FROM analyses WHERE kind = 'generation_meta'"));
    TRY(st.for_each([&](Row r) -> Status {
      TRY_ASSIGN(std::string p, r.get_text(0));
      payloads.push_back(std::move(p));
      return {};
    }));
  }

  // A payload counts only as a JSON object whose "references" member is an
  // array; of its elements the non-empty strings count, each once per payload.
  std::map<std::string, std::int64_t> totals;
  for (const std::string& p : payloads) {
    auto doc = json::parse(p);
    // An unreadable payload is skipped and does not fail the migration.
    if (!doc || !doc->is_object()) continue;
    const json::Value* refs = doc->find("references");
    if (!refs || !refs->is_array()) continue;
    // A new set for each payload: a path named twice in one payload adds 1, named in two payloads
    // it adds 2.
    std::set<std::string_view> seen;
    for (const json::Value& v : refs->as_array()) {
      if (!v.is_string() || v.as_string().empty()) continue;
      if (seen.insert(v.as_string()).second) ++totals[v.as_string()];
    }
  }

  // Adds to the stored count, so a second run would count everything twice; the version number
  // keeps it to one. A path that matches no asset changes no row and is no error.
  for (const auto& [path, n] : totals)
    TRY(conn.execute("UPDATE assets SET reference_count = reference_count + ?1 WHERE store_path = ?2", n, path));
  return {};
}

}  // namespace lumenarch::db::migrations
