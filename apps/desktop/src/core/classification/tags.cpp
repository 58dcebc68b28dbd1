#include "core/classification/tags.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::classification {

namespace utf8 = base::utf8;

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Result<std::string> normalize_label_name(std::string_view raw) {
  std::string_view name = utf8::trim(raw);
  while (name.starts_with('#')) name.remove_prefix(1);
  name = utf8::trim(name);
  const std::size_t chars = utf8::char_count(name);
  if (chars < 1 || chars > 40) return fail(AppError::other(std::string(kLabelNameMessage)));
  for (char32_t cp : utf8::to_u32(name)) {
    if (is_control(cp)) return fail(AppError::other(std::string(kLabelNameMessage)));
  }
  return std::string(name);
}

Status set_asset_tags_manual(db::DbState& db, std::string_view asset_id, std::span<const std::string> names,
                             std::string_view source) {
  if (source != "manual" && source != "auto") return fail(AppError::other(std::string(kTagSourceMessage)));
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  for (const std::string& raw : names) {
    TRY_ASSIGN(std::string name, normalize_label_name(raw));
    cleaned.push_back(std::move(name));
  }

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();

  std::vector<std::string> new_ids;
  new_ids.reserve(cleaned.size());
  for (const std::string& name : cleaned) {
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
    const bool kept = contains(old_ids, id);
    TRY(conn.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1 AND tag_id=?2", asset_id, id));
    TRY(conn.execute("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,'manual') "
                     "ON CONFLICT(asset_id,tag_id) DO UPDATE SET origin=CASE WHEN ?3 THEN asset_tags.origin "
                     "ELSE 'manual' END",
                     asset_id, id, kept));
    if (!kept) TRY(conn.execute("INSERT OR IGNORE INTO local_label_jobs VALUES(?1)", id));
  }
  TRY(conn.execute("UPDATE local_classification_state SET revision=revision+1 WHERE id=1"));
  return tx.commit();
}

}  // namespace lumenarch::core::classification
