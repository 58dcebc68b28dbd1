/*
 * Keeps workflow templates as opaque JSON texts, each with a revision that guards against lost
 * updates. A caller reads a document, then saves or deletes it by naming the revision it knows; a
 * mismatch answers false and changes nothing, while database failures come back as errors.
 */
#include "core/workflow_templates/store.hpp"

#include "db/transaction.hpp"

namespace lumenarch::core::workflow_templates {

Result<std::vector<std::string>> list_documents(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT document_json FROM workflow_templates ORDER BY updated_at DESC,id"));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

Result<std::string> document_of(db::DbState& db, std::string_view id) {
  auto lock = db.lock();
  return lock->query_row(
      "SELECT document_json FROM workflow_templates WHERE id=?1", [](db::Row r) { return r.get_text(0); }, id);
}

Result<bool> save_document(db::DbState& db, std::string_view id, std::int64_t expected_revision,
                           std::string_view document_json, std::int64_t updated_at_ms) {
  // The write pass and the lock span both the read and the write, so the revision cannot move
  // between the comparison and the upsert.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
  std::int64_t stored = 0;  // a template without a row counts as revision 0
  {
    TRY_ASSIGN(db::Statement read, tx->prepare_cached("SELECT revision FROM workflow_templates WHERE id=?1"));
    TRY(read.bind_all(id));
    TRY_ASSIGN(const bool has_row, read.step());
    if (has_row) {
      TRY_ASSIGN(stored, read.row().get_i64(0));
    }
  }
  if (stored != expected_revision) return false;  // rolled back by the guard
  // Expected 0 without a row inserts revision 1; expected 3 with 3 stored updates the row to 4.
  TRY(tx->execute(
      "INSERT INTO workflow_templates(id,revision,document_json,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO "
      "UPDATE SET revision=excluded.revision,document_json=excluded.document_json,updated_at=excluded.updated_at",
      id, expected_revision + 1, document_json, updated_at_ms));
  TRY(tx.commit());
  return true;
}

Result<bool> delete_document(db::DbState& db, std::string_view id, std::int64_t revision) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  // The revision test sits in the WHERE clause, so check and delete are one step. False covers
  // both an unknown id and another revision.
  TRY_ASSIGN(std::int64_t deleted,
             lock->execute("DELETE FROM workflow_templates WHERE id=?1 AND revision=?2", id, revision));
  return deleted > 0;
}

}  // namespace lumenarch::core::workflow_templates
