/*
 * Stores the user's edits to labels and their example images, and queues the labels that need work
 * afterwards. Each public function takes the write pass, then the lock, then begins a transaction,
 * and commits last, so the row changes, the revision bump and the queued job are committed
 * together. Input checks that need no database come before the write pass.
 */
#include "core/classification/labels.hpp"

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/classification/store.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::classification {

namespace utf8 = base::utf8;

namespace {

Status enqueue_label_job(db::Connection& conn, std::string_view tag_id) {
  // OR IGNORE skips a row that would break a uniqueness constraint, so a label that is already
  // queued is not an error.
  TRY(conn.execute("INSERT OR IGNORE INTO local_label_jobs(tag_id) VALUES(?1)", tag_id));
  return {};
}

}  // namespace

Result<std::string> save_label(db::DbState& db, const std::optional<std::string>& id, std::string_view name,
                               std::string_view description, bool enabled) {
  TRY_ASSIGN(std::string clean, normalize_tag_name(name));
  // Counted before trimming, as the user typed it.
  if (utf8::char_count(description) > kMaxDescriptionChars)
    return fail(AppError::other(std::string(kDescriptionTooLong)));
  const std::string_view trimmed = utf8::trim(description);

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();

  std::optional<std::string> found;
  {
    // NOCASE folds ASCII letters only, so "Cat" finds "cat", while "É" does not find "é". The
    // enclosing block ends the statement before the writes start.
    TRY_ASSIGN(db::Statement find, conn.prepare_cached("SELECT id FROM tags WHERE name=?1 COLLATE NOCASE"));
    TRY(find.bind_all(clean));
    TRY_ASSIGN(bool any, find.step());
    if (any) {
      TRY_ASSIGN(found, find.row().get_text(0));
    }
  }

  std::string saved;
  // Finding the label's own row is allowed, so "cat" can be renamed to "Cat". A new label has no
  // id, so for it any row found is a clash.
  if (found && (!id || *id != *found)) return fail(AppError::other(std::string(kNameTaken)));
  if (id) {
    TRY_ASSIGN(std::int64_t changed,
               conn.execute("UPDATE tags SET name=?2, classification_description=?3, classification_enabled=?4 "
                            "WHERE id=?1",
                            *id, clean, trimmed, enabled));
    // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
    // no tag has this id.
    if (changed == 0) return fail(AppError::other(std::string(kLabelGone)));
    saved = *id;
  } else {
    saved = base::ids::new_ulid_string();
    TRY(conn.execute("INSERT INTO tags(id, name, source, classification_description, classification_enabled) "
                     "VALUES(?1, ?2, 'manual', ?3, ?4)",
                     saved, clean, trimmed, enabled));
  }
  TRY(bump_revision(conn));
  if (enabled) TRY(enqueue_label_job(conn, saved));
  TRY(tx.commit());
  return saved;
}

Status delete_labels(db::DbState& db, std::span<const std::string> tag_ids) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();
  std::int64_t deleted = 0;
  for (const std::string& id : tag_ids) {
    TRY_ASSIGN(std::int64_t n, conn.execute("DELETE FROM tags WHERE id=?1", id));
    deleted += n;
  }
  // Unknown and repeated ids delete nothing and are not errors; if no row went, the revision stays
  // as it was.
  if (deleted > 0) TRY(bump_revision(conn));
  return tx.commit();
}

Status mark_examples(db::DbState& db, std::string_view tag_id, std::span<const std::string> asset_ids,
                     bool positive) {
  if (asset_ids.empty() || asset_ids.size() > kMaxExampleAssets)
    return fail(AppError::other(std::string(kExampleCount)));

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();
  for (const std::string& asset : asset_ids) {
    if (positive) {
      // Each branch first removes the opposite record, so an asset is not left both tagged with
      // the label and rejected for it.
      TRY(conn.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1 AND tag_id=?2", asset, tag_id));
      // An existing tag from another origin becomes 'manual' instead of failing on the conflict.
      TRY(conn.execute("INSERT INTO asset_tags(asset_id, tag_id, origin) VALUES(?1, ?2, 'manual') "
                       "ON CONFLICT(asset_id, tag_id) DO UPDATE SET origin='manual'",
                       asset, tag_id));
    } else {
      TRY(conn.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2", asset, tag_id));
      TRY(conn.execute("INSERT OR IGNORE INTO local_tag_rejections(asset_id, tag_id) VALUES(?1, ?2)", asset, tag_id));
    }
  }
  TRY(bump_revision(conn));
  // Queued whether or not the label is enabled: enabling it later finds it.
  TRY(enqueue_label_job(conn, tag_id));
  return tx.commit();
}

}  // namespace lumenarch::core::classification
