/*
 * Stores prompt presets in one table and reads them back as records that can be written as JSON.
 * The three writers follow one pattern: take a write pass, then the lock, then run a single
 * statement. Listing needs only the lock.
 */
#include "core/library/presets.hpp"

#include "json/write.hpp"

namespace lumenarch::core::library {

void PresetRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("body", body);
  w.field("created_at", created_at);
  w.field("updated_at", updated_at);
  w.end_object();
}

Status create_preset(db::DbState& db, std::string_view id, std::string_view name, std::string_view body) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // SQLite keeps 'now' fixed within one statement, so a new preset starts with equal created_at
  // and updated_at.
  TRY(lock->execute(
      "INSERT INTO presets (id, name, body, created_at, updated_at) VALUES (?1, ?2, ?3, strftime('%s','now'), "
      "strftime('%s','now'))",
      id, name, body));
  return {};
}

Status update_preset(db::DbState& db, std::string_view id, std::string_view name, std::string_view body) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY(lock->execute("UPDATE presets SET name = ?1, body = ?2, updated_at = strftime('%s','now') WHERE id = ?3",
                    name, body, id));
  return {};
}

Status delete_preset(db::DbState& db, std::string_view id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // A DELETE that matches no row is no error in SQL, so an unknown id also returns success.
  TRY(lock->execute("DELETE FROM presets WHERE id = ?1", id));
  return {};
}

Result<std::vector<PresetRecord>> list_presets(db::DbState& db) {
  auto lock = db.lock();
  // Name is the only sort key, so presets of the same name come in no promised order.
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT id, name, body, created_at, updated_at FROM presets ORDER BY name"));
  // The columns are read by position and must match the SELECT. Both times may be NULL; the three
  // texts are read as required.
  return st.query_map([](db::Row r) -> Result<PresetRecord> {
    PresetRecord p;
    TRY_ASSIGN(p.id, r.get_text(0));
    TRY_ASSIGN(p.name, r.get_text(1));
    TRY_ASSIGN(p.body, r.get_text(2));
    TRY_ASSIGN(p.created_at, r.get_opt_i64(3));
    TRY_ASSIGN(p.updated_at, r.get_opt_i64(4));
    return p;
  });
}

}  // namespace lumenarch::core::library
