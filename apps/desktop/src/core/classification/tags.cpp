/*
 * Replaces one asset's tag list and turns the difference from the previous list into examples for
 * the classifier. Names become tag ids first, and these are compared with the ids already linked
 * under the same source: an id that dropped out becomes a rejection, an added one a 'manual' link
 * with a queued job. Links, rejections, jobs and the raised revision share one transaction.
 */
#include "core/classification/tags.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ids.hpp"
#include "core/classification/store.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::classification {

Status set_asset_tags_manual(db::DbState& db, std::string_view asset_id, std::span<const std::string> names,
                             std::string_view source) {
  if (source != "manual" && source != "auto") return fail(AppError::other(std::string(kTagSourceMessage)));
  TRY_ASSIGN(std::vector<std::string> cleaned, normalize_tag_names(names));

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();

  std::vector<std::string> new_ids;
  new_ids.reserve(cleaned.size());
  for (const std::string& name : cleaned) {
    // The lookup runs inside the transaction, so a repeated name finds the row just inserted: for
    // a new "Cat" followed by "cat" one tag is created and its id enters new_ids twice, which the
    // later statements tolerate.
    TRY_ASSIGN(db::Statement find, conn.prepare_cached("SELECT id FROM tags WHERE name=?1 COLLATE NOCASE"));
    TRY(find.bind_all(name));
    TRY_ASSIGN(bool found, find.step());
    std::string id;
    if (found) {
      TRY_ASSIGN(id, find.row().get_text(0));
    } else {
      id = base::ids::new_ulid_string();
      TRY(conn.execute("INSERT INTO tags(id,name,source) VALUES(?1,?2,?3)", id, name, source));
    }
    new_ids.push_back(std::move(id));
  }

  // Has to be read before the links change, or the new links would pass for old ones.
  std::vector<std::string> old_ids;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT a.tag_id FROM asset_tags a JOIN tags t ON "
                                                     "t.id=a.tag_id WHERE a.asset_id=?1 AND t.source=?2"));
    TRY(st.bind_all(asset_id, source));
    TRY_ASSIGN(old_ids, st.query_map([](db::Row r) { return r.get_text(0); }));
  }
  auto contains = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  for (const std::string& old : old_ids) {
    if (contains(new_ids, old)) continue;
    TRY(conn.execute("INSERT OR IGNORE INTO local_tag_rejections VALUES(?1,?2)", asset_id, old));
    TRY(conn.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2", asset_id, old));
  }
  for (const std::string& id : new_ids) {
    // A link whose tag has the other source is missing from old_ids, so it counts as new here: its
    // origin turns to 'manual' and a job is queued.
    const bool kept = contains(old_ids, id);
    TRY(conn.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1 AND tag_id=?2", asset_id, id));
    TRY(conn.execute("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,'manual') "
                     "ON CONFLICT(asset_id,tag_id) DO UPDATE SET origin=CASE WHEN ?3 THEN asset_tags.origin "
                     "ELSE 'manual' END",
                     asset_id, id, kept));
    if (!kept) TRY(conn.execute("INSERT OR IGNORE INTO local_label_jobs VALUES(?1)", id));
  }
  TRY(bump_revision(conn));
  return tx.commit();
}

}  // namespace lumenarch::core::classification
