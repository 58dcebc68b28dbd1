/*
 * Reads and writes the classification state in the database: labels, queued label jobs, candidate
 * images, examples and the results of a judgement. A revision number in the single state row ties
 * them together. bump_revision raises it, and store_judgement and finish_label_job act only while
 * it still equals the revision their caller passes in, so work based on older labels changes
 * nothing. Functions that take a DbState lock it themselves, and those that write take the write
 * pass first. The helpers that take a Connection leave locking and the transaction to their
 * caller.
 */
#include "core/classification/store.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::classification {

namespace utf8 = base::utf8;

namespace {

// Covers the characters below the space, DEL and the range 0x80 to 0x9F, which includes line
// breaks and tabs.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

constexpr std::string_view kRevisionQuery = "SELECT revision FROM local_classification_state WHERE id=1";

// Works on a connection that is already locked, so store_judgement can read the revision inside
// its own transaction.
Result<std::int64_t> read_revision(db::Connection& conn) {
  return conn.query_row(kRevisionQuery, [](db::Row r) { return r.get_i64(0); });
}

// Parameters must be bound before this call, as it steps through the rows.
Result<std::vector<std::string>> string_column(db::Statement& st) {
  return records::collect_rows(st, records::next_string_column);
}

bool contains(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Gives the form in which discovered names are looked up and stored. " ## cat " is trimmed to "##
// cat", loses its leading signs and is trimmed again to "cat". A # further inside the name stays,
// and a name made only of # signs ends up empty and is refused.
Result<std::string> normalize_tag_name(std::string_view raw) {
  std::string_view name = utf8::trim(raw);
  while (name.starts_with('#')) name.remove_prefix(1);
  // Removing the signs may have exposed new white space, as in "# cat".
  name = utf8::trim(name);
  // The limit of 40 counts characters and not bytes, so a Chinese name may take 120 bytes in
  // UTF-8.
  const std::size_t chars = utf8::char_count(name);
  if (chars < 1 || chars > 40) return fail(AppError::other(std::string(kTagNameMessage)));
  for (char32_t cp : utf8::to_u32(name)) {
    if (is_control(cp)) return fail(AppError::other(std::string(kTagNameMessage)));
  }
  return std::string(name);
}

// The first bad name fails the whole list. Order is kept and duplicates are not removed, so two
// inputs such as "cat" and "#cat" give "cat" twice.
Result<std::vector<std::string>> normalize_tag_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& raw : names) {
    TRY_ASSIGN(std::string name, normalize_tag_name(raw));
    out.push_back(std::move(name));
  }
  return out;
}

// The left join keeps labels without any asset. COUNT(l.tag_id) skips the null of such a row and
// gives 0, where COUNT(*) would give 1. The last column is true when the label has at least one
// example of either kind, a manual link or a rejection. Labels with the same count are ordered by
// name.
Result<std::vector<records::LocalLabel>> list_labels(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT t.id, t.name, t.classification_description, t.classification_enabled, COUNT(l.tag_id), "
                 "EXISTS (SELECT 1 FROM asset_tags m WHERE m.tag_id = t.id AND m.origin = 'manual') "
                 "OR EXISTS (SELECT 1 FROM local_tag_rejections r WHERE r.tag_id = t.id) "
                 "FROM tags t LEFT JOIN asset_tags l ON l.tag_id = t.id "
                 "GROUP BY t.id ORDER BY COUNT(l.tag_id) DESC, t.name ASC"));
  return records::collect_rows(st, records::next_label);
}

// The write pass is taken before the lock, as in the other writers here. Keep that order in new
// ones, since mixed orders can deadlock. The revision does not move, so this switch alone does not
// make a running judgement stale.
Status set_enabled(db::DbState& db, bool enabled) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY(lock->execute("UPDATE local_classification_state SET enabled=?1 WHERE id=1", enabled));
  return {};
}

Result<bool> is_enabled(db::DbState& db) {
  auto lock = db.lock();
  return lock->query_row("SELECT enabled FROM local_classification_state WHERE id=1",
                         [](db::Row r) { return r.get_bool(0); });
}

Result<std::int64_t> current_revision(db::DbState& db) {
  auto lock = db.lock();
  return read_revision(*lock);
}

// Runs on the caller's connection, so the raise can share a transaction with the edit that calls
// for it. Once it goes from 7 to 8, a judgement that began at 7 is dropped by store_judgement.
Status bump_revision(db::Connection& conn) {
  TRY(conn.execute("UPDATE local_classification_state SET revision=revision+1 WHERE id=1"));
  return {};
}

// Lists images that have a thumbnail and a supported extension, oldest first, with the id settling
// equal times. With pending_only false, the ?1 = 0 test admits them all. With it true, an image is
// left out only if its observation came from this same model, so changing the model makes earlier
// images pending again.
Result<std::vector<std::string>> candidate_assets(db::DbState& db, bool pending_only, std::string_view model) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT id FROM assets WHERE thumb_path IS NOT NULL "
                 "AND lower(COALESCE(ext, '')) IN ('jpg', 'jpeg', 'png', 'webp', 'gif', 'bmp') "
                 "AND (?1 = 0 OR NOT EXISTS (SELECT 1 FROM local_visual_observations o "
                 "WHERE o.asset_id = assets.id AND o.model = ?2)) "
                 "ORDER BY created_at ASC, id ASC"));
  TRY(st.bind_all(pending_only, model));
  // The lock is still held while the rows are read, and the result owns its strings.
  return string_column(st);
}

// When the revision has moved, nothing is deleted and the call still succeeds. The job then stays
// in the queue, and next_label_job can offer the label again.
Status finish_label_job(db::DbState& db, std::string_view tag_id, std::int64_t revision) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // One statement, so the revision it tests is the one it deletes under.
  TRY(lock->execute("DELETE FROM local_label_jobs WHERE tag_id=?1 AND "
                    "(SELECT revision FROM local_classification_state WHERE id=1)=?2",
                    tag_id, revision));
  return {};
}

// Only looks at the front of the queue and removes nothing: until finish_label_job deletes the
// job, the next call can return the same label. Jobs of disabled labels are skipped but stay
// queued.
Result<std::optional<std::string>> next_label_job(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached(
                                   "SELECT j.tag_id FROM local_label_jobs j JOIN tags t ON t.id = j.tag_id "
                                   "WHERE t.classification_enabled = 1 ORDER BY j.rowid LIMIT 1"));
  TRY_ASSIGN(bool found, st.step());
  // An empty queue is a normal result and not an error.
  if (!found) return std::optional<std::string>();
  TRY_ASSIGN(std::string tag, st.row().get_text(0));
  return std::optional<std::string>(std::move(tag));
}

// An unknown asset and an asset without a thumbnail both give an empty optional, so the caller
// cannot tell them apart; a database error is a failure.
Result<std::optional<std::string>> thumb_path(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT thumb_path FROM assets WHERE id=?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>();
  return st.row().get_opt_text(0);
}

// Returns at most three examples, up to two positive ones followed by up to one negative. The
// target asset is left out, so an image is not offered as an example for itself. Only manual links
// count as positive, which keeps the model's own earlier results from serving as examples. Sorting
// by asset id makes the choice repeatable for the same data.
Result<std::vector<LabelExample>> label_examples(db::DbState& db, std::string_view tag_id,
                                                 std::string_view target_asset_id) {
  auto lock = db.lock();
  std::vector<LabelExample> out;
  {
    // The inner block ends this statement before the second query is prepared.
    TRY_ASSIGN(db::Statement st, lock->prepare_cached(
                                     "SELECT l.asset_id FROM asset_tags l JOIN assets a ON a.id = l.asset_id "
                                     "WHERE l.tag_id = ?1 AND l.origin = 'manual' AND l.asset_id <> ?2 "
                                     "AND a.thumb_path IS NOT NULL ORDER BY l.asset_id ASC LIMIT 2"));
    TRY(st.bind_all(tag_id, target_asset_id));
    TRY_ASSIGN(std::vector<std::string> ids, string_column(st));
    for (auto& id : ids) out.push_back({std::move(id), true});
  }
  TRY_ASSIGN(db::Statement st, lock->prepare_cached(
                                   "SELECT r.asset_id FROM local_tag_rejections r JOIN assets a ON a.id = r.asset_id "
                                   "WHERE r.tag_id = ?1 AND r.asset_id <> ?2 "
                                   "AND a.thumb_path IS NOT NULL ORDER BY r.asset_id ASC LIMIT 1"));
  TRY(st.bind_all(tag_id, target_asset_id));
  TRY_ASSIGN(std::vector<std::string> ids, string_column(st));
  // The flag false marks the rejected asset as a negative example.
  for (auto& id : ids) out.push_back({std::move(id), false});
  return out;
}

// Stores one image's result as a whole. It returns false, before anything is written, when the
// revision has moved or the asset is gone; a database error or a bad discovered name is a failure
// instead. In order, it removes local links that no longer hold, turns discovered names into tag
// ids, links the tags and saves the observation. Returning early skips the commit.
Result<bool> store_judgement(db::DbState& db, std::string_view asset_id, std::int64_t expected_revision,
                             const ImageJudgement& judgement, bool store_observation,
                             std::span<const std::string> judged_label_ids, std::string_view model,
                             std::span<const records::NewLabel> proposals) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  db::Connection& conn = tx.conn();

  // A manual edit since the judgement began wins: its result is stale.
  TRY_ASSIGN(std::int64_t revision, read_revision(conn));
  // This comparison runs inside the transaction that does the writing, so no edit made under the
  // same lock can slip in between the test and the links.
  if (revision != expected_revision) return false;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT 1 FROM assets WHERE id=?1"));
    TRY(st.bind_all(asset_id));
    TRY_ASSIGN(bool exists, st.step());
    // The asset may have been deleted while it was being judged; links and an observation would
    // then refer to nothing.
    if (!exists) return false;
  }

  // Only labels that were really judged can lose their link. With A and B judged and only A
  // matched, the local link to B goes, while a label C outside the judged list keeps its link. The
  // origin test spares links the user made by hand.
  for (const std::string& judged : judged_label_ids) {
    if (contains(judgement.matched_tag_ids, judged)) continue;
    TRY(conn.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2 AND origin='local'", asset_id, judged));
  }

  // A copy, because the judgement is const and ids of discovered tags are added below.
  std::vector<std::string> link_ids = judgement.matched_tag_ids;
  for (const std::string& raw : judgement.discovered_tag_names) {
    // Names must be normalized before the lookup, or "#cat" would miss the existing "cat" and
    // create a second tag.
    TRY_ASSIGN(std::string name, normalize_tag_name(raw));
    // NOCASE ignores case for ASCII letters only. The query also sees tags inserted earlier in
    // this loop, so "Cat" and "cat" in one result share one tag.
    TRY_ASSIGN(db::Statement find,
               conn.prepare_cached("SELECT id, classification_enabled FROM tags WHERE name=?1 COLLATE NOCASE"));
    TRY(find.bind_all(name));
    TRY_ASSIGN(bool found, find.step());
    if (found) {
      TRY_ASSIGN(bool enabled, find.row().get_bool(1));
      // The user switched this label off: discovery must not revive it.
      if (!enabled) continue;
      TRY_ASSIGN(std::string id, find.row().get_text(0));
      link_ids.push_back(std::move(id));
      continue;
    }
    // The proposal is matched by exact, case-sensitive comparison with the normalized name, so
    // proposals have to carry names in that form. Without a match the new tag gets an empty
    // description.
    auto proposal = std::find_if(proposals.begin(), proposals.end(),
                                 [&](const records::NewLabel& p) { return p.name == name; });
    const std::string definition = proposal == proposals.end() ? std::string() : proposal->definition;
    std::string id = base::ids::new_ulid_string();
    TRY(conn.execute("INSERT INTO tags(id, name, source, classification_description) VALUES(?1, ?2, 'auto', ?3)", id,
                     name, definition));
    // The id is moved only after the insert above has used it.
    link_ids.push_back(std::move(id));
  }

  // One statement per link, so a tag deleted or disabled meanwhile, or a
  // rejection, inserts nothing and an existing link keeps its origin.
  for (const std::string& id : link_ids) {
    // The select yields one row or none, so a refused link is skipped without an error. The ignore
    // clause also covers a tag that appears twice in link_ids, once as a match and once through
    // its discovered name.
    TRY(conn.execute("INSERT OR IGNORE INTO asset_tags(asset_id, tag_id, origin) SELECT ?1, t.id, 'local' FROM tags t "
                     "WHERE t.id=?2 AND t.classification_enabled=1 AND NOT EXISTS (SELECT 1 FROM "
                     "local_tag_rejections r WHERE r.asset_id=?1 AND r.tag_id=t.id)",
                     asset_id, id));
  }

  // An asset has one observation row, so a new one replaces the description, model and time of the
  // old. The stored model is what candidate_assets compares to decide whether the image is still
  // pending.
  if (store_observation) {
    TRY(conn.execute("INSERT INTO local_visual_observations(asset_id, model, description, created_at) "
                     "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(asset_id) DO UPDATE SET model=excluded.model, "
                     "description=excluded.description, created_at=excluded.created_at",
                     asset_id, model, judgement.description, base::time::now_unix_seconds()));
  }
  // Removed links, new tags, new links and the observation take effect together here, so a reader
  // never finds a new tag from a half-stored result.
  TRY(tx.commit());
  return true;
}

}  // namespace lumenarch::core::classification
