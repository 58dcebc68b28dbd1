/*
 * Runs the statements behind folders, smart folders and collections, which share one table and
 * differ by `kind`. Reads go through query_folders, which maps rows with folder_from_row; writes
 * go through run, which takes the write pass and then the lock. run does not pass on how many rows
 * changed, so an update or delete that matches nothing counts as success.
 */
#include "core/library/folders.hpp"

#include "json/write.hpp"

namespace lumenarch::core::library {

namespace {

// Reads by position: a select used with it must list id, name, parent_id, kind and smart_query in
// this order.
Result<FolderRecord> folder_from_row(db::Row r) {
  FolderRecord f;
  TRY_ASSIGN(f.id, r.get_text(0));
  TRY_ASSIGN(f.name, r.get_text(1));
  TRY_ASSIGN(f.parent_id, r.get_opt_text(2));
  TRY_ASSIGN(f.kind, r.get_opt_text(3));
  TRY_ASSIGN(f.smart_query, r.get_opt_text(4));
  return f;
}

// The arguments bind to ?1, ?2 and so on in the order given. The lock lasts until the rows have
// been copied into records.
template <class... A>
Result<std::vector<FolderRecord>> query_folders(db::DbState& db, std::string_view sql, const A&... args) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached(sql));
  TRY(st.bind_all(args...));
  return st.query_map(folder_from_row);
}

// Pass and lock are both held until the statement has run and are let go on return.
template <class... A>
Status run(db::DbState& db, std::string_view sql, const A&... args) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY(lock->execute(sql, args...));
  return {};
}

}  // namespace

void FolderRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("parent_id", parent_id);
  w.field("kind", kind);
  w.field("smart_query", smart_query);
  w.end_object();
}

Status create_folder(db::DbState& db, std::string_view id, std::string_view name,
                     const std::optional<std::string>& parent_id) {
  return run(db,
             "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, ?2, ?3, 'folder', "
             "strftime('%s','now'))",
             id, name, parent_id);
}

// Stores the query text as it comes, without parsing it, and places the folder at the top level.
Status create_smart_folder(db::DbState& db, std::string_view id, std::string_view name,
                           std::string_view query) {
  return run(db,
             "INSERT INTO folders (id, name, parent_id, kind, smart_query, created_at) VALUES (?1, ?2, NULL, "
             "'smart', ?3, strftime('%s','now'))",
             id, name, query);
}

Status create_collection(db::DbState& db, std::string_view id, std::string_view name) {
  return run(db,
             "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, ?2, NULL, 'collection', "
             "strftime('%s','now'))",
             id, name);
}

// Has no filter on kind, so smart folders and collections come back too and the caller tells them
// apart by `kind`.
Result<std::vector<FolderRecord>> list_folders(db::DbState& db) {
  return query_folders(db, "SELECT id, name, parent_id, kind, smart_query FROM folders ORDER BY name");
}

Result<std::vector<FolderRecord>> list_collections(db::DbState& db) {
  return query_folders(
      db, "SELECT id, name, parent_id, kind, smart_query FROM folders WHERE kind = 'collection' ORDER BY name");
}

Result<std::vector<FolderRecord>> list_asset_collections(db::DbState& db, std::string_view asset_id) {
  return query_folders(db,
                       "SELECT f.id, f.name, f.parent_id, f.kind, f.smart_query FROM folders f JOIN "
                       "asset_collections ac ON ac.folder_id = f.id WHERE ac.asset_id = ?1 AND f.kind = "
                       "'collection' ORDER BY f.name",
                       asset_id);
}

// For 'root' or an unknown id the WHERE matches nothing, and the caller still gets success.
Status rename_folder(db::DbState& db, std::string_view id, std::string_view new_name) {
  return run(db, "UPDATE folders SET name = ?1 WHERE id = ?2 AND id != 'root'", new_name, id);
}

// Takes a row of any kind, so smart folders and collections are deleted through here as well.
Status delete_folder(db::DbState& db, std::string_view id) {
  return run(db, "DELETE FROM folders WHERE id = ?1 AND id != 'root'", id);
}

// An insert that clashes with an existing membership is ignored, which leaves the earlier row and
// its created_at as they were.
Status add_asset_to_collection(db::DbState& db, std::string_view asset_id, std::string_view collection_id) {
  return run(db,
             "INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, created_at) VALUES (?1, ?2, "
             "strftime('%s','now'))",
             asset_id, collection_id);
}

// Deletes the membership and leaves the asset itself alone; removing an asset that is not a member
// succeeds.
Status remove_asset_from_collection(db::DbState& db, std::string_view asset_id,
                                    std::string_view collection_id) {
  return run(db, "DELETE FROM asset_collections WHERE asset_id = ?1 AND folder_id = ?2", asset_id,
             collection_id);
}

}  // namespace lumenarch::core::library
