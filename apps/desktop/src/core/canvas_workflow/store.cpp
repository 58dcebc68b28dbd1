/*
 * Keeps one JSON document per project under optimistic locking. A caller takes the document and
 * its revision from get, edits it, and hands the same revision back to save, which stores the text
 * only if that number is still the stored one. Both functions treat a project without a row as
 * revision 0, so the first save names 0 and creates revision 1.
 */
#include "core/canvas_workflow/store.hpp"

#include <limits>
#include <optional>

#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::canvas_workflow {

void Workflow::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("revision", revision);
  w.field("document", document);
  w.end_object();
}

json::Value default_document() {
  return json::Object{{"nodes", json::Value::array()}, {"run", nullptr}, {"schema_version", 1}};
}

Result<Workflow> get(db::DbState& db, std::string_view project_id) {
  std::optional<std::int64_t> revision;
  std::string text;
  {
    auto conn = db.lock();
    TRY_ASSIGN(db::Statement st,
               conn->prepare_cached("SELECT revision,document_json FROM canvas_workflows WHERE project_id=?1"));
    TRY(st.bind_all(project_id));
    TRY_ASSIGN(bool found, st.step());
    if (!found) return Workflow{0, default_document()};
    db::Row row = st.row();
    TRY_ASSIGN(revision, row.get_i64(0));
    TRY_ASSIGN(text, row.get_text(1));
  }
  // Parsing waits until the block above has ended, so neither the connection nor the cached
  // statement is held while a long document is parsed.
  auto document = json::parse(text);
  if (!document) return fail(json::app_error(document.error()));
  return Workflow{*revision, std::move(*document)};
}

Result<std::int64_t> save(db::DbState& db, std::string_view project_id, std::int64_t revision,
                          const std::set<std::string>& asset_ids, std::string_view document_json) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Deferred));

  TRY_ASSIGN(db::Statement st, conn->prepare_cached("SELECT revision FROM canvas_workflows WHERE project_id=?1"));
  TRY(st.bind_all(project_id));
  TRY_ASSIGN(bool found, st.step());
  std::int64_t stored = 0;
  if (found) {
    TRY_ASSIGN(stored, st.row().get_i64(0));
  }
  // Ends the read before the same table is written below.
  TRY(st.reset());
  // Two windows that both loaded revision 4 show the rule: the first save stores 5, the second
  // still names 4 and stops here, before anything is written.
  if (stored != revision) return fail(AppError::other(std::string(kStaleRevisionMessage)));
  // Only a row written outside the program can hold the largest revision.
  if (revision == std::numeric_limits<std::int64_t>::max())
    return fail(AppError::db(DbError{0, 0, "integer overflow"}));

  // Membership times are whole seconds, like every other writer of the column.
  for (const std::string& asset_id : asset_ids)
    TRY(conn->execute("INSERT OR IGNORE INTO project_assets(project_id,asset_id,created_at) "
                      "SELECT ?1,id,strftime('%s','now') FROM assets WHERE id=?2",
                      project_id, asset_id));
  // The check for the largest value above keeps this addition from overflowing.
  const std::int64_t next = revision + 1;
  TRY(conn->execute("INSERT INTO canvas_workflows(project_id,revision,document_json) VALUES (?1,?2,?3) "
                    "ON CONFLICT(project_id) DO UPDATE SET revision=excluded.revision,"
                    "document_json=excluded.document_json",
                    project_id, next, document_json));
  TRY(tx.commit());
  return next;
}

}  // namespace lumenarch::core::canvas_workflow
