// The auxiliary structures of this build. A new one is an entry here; raise
// an entry's version whenever its SQL changes, and libraries rebuild it.
//
// Every trigger and index expression is total: JSON is read only behind
// json_valid, values are cast to text, NULL keys are skipped, so no payload,
// address or value a writer stores can make its statement fail.
#include <fmt/format.h>

#include "db/aux.hpp"

namespace lumenarch::db::aux {

namespace {

// Trigram text of what the library search matches by substring: one
// document per asset (name and source address), one per asset with caption
// text (as the search reads each body), one per prompt body. Docs
// are deleted and inserted, never updated or replaced, so the external
// content index always sees the text it holds.
// The caption text of an asset: every section body, and the whole text of
// a caption that has no section body (a plain description).
std::string caption_text(std::string_view asset) {
  return fmt::format(
      "(SELECT group_concat(t, char(10)) FROM (SELECT CAST(CASE WHEN s.type = 'object' THEN json_extract(s.value, "
      "'$.body') END AS TEXT) AS t FROM analyses an, json_each(CASE WHEN json_valid(an.payload) THEN an.payload END, "
      "'$.sections') s WHERE an.asset_id = {0} AND an.kind = 'caption' UNION ALL SELECT CAST(CASE WHEN "
      "json_valid(an.payload) THEN json_extract(an.payload, '$.text') END AS TEXT) FROM analyses an WHERE "
      "an.asset_id = {0} AND an.kind = 'caption' AND NOT EXISTS(SELECT 1 FROM json_each(CASE WHEN "
      "json_valid(an.payload) THEN an.payload END, '$.sections') s WHERE s.type = 'object' AND "
      "json_extract(s.value, '$.body') IS NOT NULL)))",
      asset);
}

std::string caption_doc(std::string_view asset) {
  return fmt::format(
      "DELETE FROM lumenarch_aux_text_docs WHERE kind = 'caption' AND ref = {0};\n"
      "INSERT INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'caption', {0}, {0}, b FROM (SELECT "
      "{1} AS b) WHERE b IS NOT NULL AND {0} IS NOT NULL;\n",
      asset, caption_text(asset));
}

std::string asset_body(std::string_view row) {
  return fmt::format("IFNULL(CAST({0}.name AS TEXT), '') || char(10) || IFNULL(CAST({0}.source_url AS TEXT), '')",
                     row);
}

std::string asset_doc(std::string_view row) {
  return fmt::format(
      "DELETE FROM lumenarch_aux_text_docs WHERE kind = 'asset' AND ref = {0}.id;\n"
      "INSERT INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'asset', {0}.id, {0}.id, {1} WHERE "
      "{0}.id IS NOT NULL;\n",
      row, asset_body(row));
}

std::string prompt_doc(std::string_view row) {
  return fmt::format(
      "DELETE FROM lumenarch_aux_text_docs WHERE kind = 'prompt' AND ref = {0}.id;\n"
      "INSERT INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'prompt', {0}.id, NULL, "
      "IFNULL(CAST({0}.body AS TEXT), '') WHERE {0}.id IS NOT NULL;\n",
      row);
}

Structure text_index() {
  Structure s;
  s.name = "lumenarch_aux_text";
  s.version = 2;
  s.create = fmt::format(
      "CREATE TABLE IF NOT EXISTS lumenarch_aux_text_docs (doc INTEGER PRIMARY KEY, kind TEXT NOT NULL, ref NOT "
      "NULL, asset_id, body TEXT NOT NULL);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS lumenarch_aux_text_docs_ref ON lumenarch_aux_text_docs (kind, ref);\n"
      "CREATE VIRTUAL TABLE IF NOT EXISTS lumenarch_aux_text USING fts5(body, content='lumenarch_aux_text_docs', "
      "content_rowid='doc', tokenize='trigram case_sensitive 0');\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_docs_ai AFTER INSERT ON lumenarch_aux_text_docs BEGIN\n"
      "  INSERT INTO lumenarch_aux_text (rowid, body) VALUES (new.doc, new.body);\nEND;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_docs_ad AFTER DELETE ON lumenarch_aux_text_docs BEGIN\n"
      "  INSERT INTO lumenarch_aux_text (lumenarch_aux_text, rowid, body) VALUES ('delete', old.doc, old.body);\n"
      "END;\n"
      // An insert also rebuilds the caption document of its id: captions
      // whose asset row was missing belong to it from now on.
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_assets_ai AFTER INSERT ON assets BEGIN\n{0}{1}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_assets_au AFTER UPDATE OF id, name, source_url ON assets "
      "BEGIN\n  DELETE FROM lumenarch_aux_text_docs WHERE kind = 'asset' AND ref = old.id;\n{0}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_assets_au_id AFTER UPDATE OF id ON assets WHEN old.id IS NOT "
      "new.id BEGIN\n{1}{2}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_assets_ad AFTER DELETE ON assets BEGIN\n"
      "  DELETE FROM lumenarch_aux_text_docs WHERE kind = 'asset' AND ref = old.id;\nEND;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_analyses_ai AFTER INSERT ON analyses WHEN new.kind = "
      "'caption' BEGIN\n{3}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_analyses_au AFTER UPDATE OF asset_id, kind, payload ON "
      "analyses WHEN old.kind = 'caption' OR new.kind = 'caption' BEGIN\n{4}{3}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_analyses_ad AFTER DELETE ON analyses WHEN old.kind = "
      "'caption' BEGIN\n{4}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_prompts_ai AFTER INSERT ON prompts BEGIN\n{5}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_prompts_au AFTER UPDATE OF id, body ON prompts BEGIN\n"
      "  DELETE FROM lumenarch_aux_text_docs WHERE kind = 'prompt' AND ref = old.id;\n{5}END;\n"
      "CREATE TRIGGER IF NOT EXISTS lumenarch_aux_text_prompts_ad AFTER DELETE ON prompts BEGIN\n"
      "  DELETE FROM lumenarch_aux_text_docs WHERE kind = 'prompt' AND ref = old.id;\nEND;\n",
      asset_doc("new"), caption_doc("new.id"), caption_doc("old.id"), caption_doc("new.asset_id"),
      caption_doc("old.asset_id"), prompt_doc("new"));
  s.objects = {"lumenarch_aux_text_docs",        "lumenarch_aux_text_docs_ref",     "lumenarch_aux_text",
               "lumenarch_aux_text_docs_ai",     "lumenarch_aux_text_docs_ad",      "lumenarch_aux_text_assets_ai",
               "lumenarch_aux_text_assets_au",   "lumenarch_aux_text_assets_au_id", "lumenarch_aux_text_assets_ad",
               "lumenarch_aux_text_analyses_ai", "lumenarch_aux_text_analyses_au",  "lumenarch_aux_text_analyses_ad",
               "lumenarch_aux_text_prompts_ai",  "lumenarch_aux_text_prompts_au",   "lumenarch_aux_text_prompts_ad"};
  for (std::size_t i = 3; i < s.objects.size(); ++i) s.drop += "DROP TRIGGER IF EXISTS " + s.objects[i] + ";\n";
  s.drop += "DROP TABLE IF EXISTS lumenarch_aux_text;\nDROP TABLE IF EXISTS lumenarch_aux_text_docs;\n";
  s.passes = {
      {"assets", "INSERT OR IGNORE INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'asset', a.id, "
                 "a.id, " +
                     asset_body("a") + " FROM assets a WHERE a.rowid BETWEEN ?1 AND ?2 AND a.id IS NOT NULL"},
      {"assets",
       "INSERT OR IGNORE INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'caption', id, id, b FROM "
       "(SELECT a.id AS id, " +
           caption_text("a.id") +
           " AS b FROM assets a WHERE a.rowid BETWEEN ?1 AND ?2 AND a.id IS NOT NULL) WHERE b IS NOT NULL"},
      {"prompts",
       "INSERT OR IGNORE INTO lumenarch_aux_text_docs (kind, ref, asset_id, body) SELECT 'prompt', p.id, NULL, "
       "IFNULL(CAST(p.body AS TEXT), '') FROM prompts p WHERE p.rowid BETWEEN ?1 AND ?2 AND p.id IS NOT NULL"},
  };
  return s;
}

// A plain index, built at open once; nothing to fill or keep by hand.
Structure index(std::string name, std::string definition, int version = 1) {
  Structure s;
  s.objects = {name};
  s.drop = "DROP INDEX IF EXISTS " + name + ";";
  s.finish = "CREATE INDEX IF NOT EXISTS " + name + " " + definition + ";";
  s.name = std::move(name);
  s.version = version;
  return s;
}

std::vector<Structure> make_all() {
  std::vector<Structure> all;
  all.push_back(text_index());
  // Assets of a tag, for the search's tag candidates.
  all.push_back(index("lumenarch_aux_asset_tags_tag", "ON asset_tags (tag_id)"));
  // Counts and member checks read visibility from the index alone. Its
  // condition is written "IS 0", which the statements with
  // "library_hidden=0" do not imply: their plans, and with them the order
  // of rows with equal times, stay as they were. The flag is a column of
  // it too: the planner does not take the condition for one, and without
  // it every entry met costs a look-up of its assets row.
  all.push_back(
      index("lumenarch_aux_assets_visible", "ON assets (id, library_hidden) WHERE library_hidden IS 0", 2));
  // A folder's visible assets counted from the index alone, as a folder's
  // view shows its count with its first page.
  all.push_back(index("lumenarch_aux_assets_folder_visible",
                      "ON assets (folder_id, library_hidden) WHERE library_hidden IS 0"));
  // A colour's view ordered from the indexes alone: its members by bucket,
  // and each visible asset's time and name by its id (the flag a column
  // again, as above).
  all.push_back(index("lumenarch_aux_asset_colors_bucket", "ON asset_colors (bucket, asset_id)"));
  all.push_back(index("lumenarch_aux_assets_visible_created",
                      "ON assets (id, created_at, library_hidden, name) WHERE library_hidden IS 0"));
  // The visible generated assets' times and names alone, as the generation
  // groups read their ids and count them: a few of the library's rows
  // instead of a scan of every one.
  all.push_back(index("lumenarch_aux_assets_generated_visible",
                      "ON assets (created_at, name, library_hidden, generation_session_id) WHERE library_hidden IS 0 AND "
                      "generation_session_id IS NOT NULL"));
  // The names and files of the assets indexed from outside the library, as
  // a project's list of references orders and checks all of them: a few
  // thousand entries of their own instead of as many scattered assets rows.
  all.push_back(index("lumenarch_aux_assets_external",
                      "ON assets (id, source, name, store_path) WHERE source = 'external'"));
  // Assets by stored path, as the references of a generation history are
  // resolved; rows of one path keep their rowid order.
  all.push_back(index("lumenarch_aux_assets_store_path", "ON assets (store_path)"));
  // The outputs of a generation session, and of a job, without reading
  // every analysis.
  all.push_back(index("lumenarch_aux_generation_session",
                      "ON analyses (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.session_id') END) "
                      "WHERE kind = 'generation_meta'"));
  all.push_back(index("lumenarch_aux_generation_job",
                      "ON analyses (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.job_id') END) "
                      "WHERE kind = 'generation_meta'"));
  // Edges by their ends: the cycle check of every new edge walks them from
  // its head, and a card's inputs are found by their target.
  all.push_back(index("lumenarch_aux_canvas_edges_from", "ON canvas_edges (project_id, from_node_id, to_node_id)"));
  all.push_back(index("lumenarch_aux_canvas_edges_to", "ON canvas_edges (to_node_id)"));
  // Visible nodes by their right edge (the right end of a canvas), by
  // their left edge and by width (the nodes that reach into a band of x):
  // a spot of a canvas without reading the whole canvas.
  all.push_back(index("lumenarch_aux_canvas_nodes_right",
                      "ON canvas_nodes (project_id, x + width) WHERE hidden_at IS NULL"));
  all.push_back(index("lumenarch_aux_canvas_nodes_left", "ON canvas_nodes (project_id, x) WHERE hidden_at IS NULL"));
  all.push_back(
      index("lumenarch_aux_canvas_nodes_width", "ON canvas_nodes (project_id, width) WHERE hidden_at IS NULL"));
  // Queued generation jobs by conversation and by id, as a conversation's
  // jobs are stamped with its thread.
  all.push_back(index("lumenarch_aux_generation_task_conversation",
                      "ON task_queue (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.conversation_id') "
                      "END) WHERE kind = 'generation'"));
  all.push_back(index("lumenarch_aux_generation_task_id",
                      "ON task_queue (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.id') END) WHERE "
                      "kind = 'generation'"));
  return all;
}

}  // namespace

std::span<const Structure> structures() {
  static const std::vector<Structure> all = make_all();
  return all;
}

}  // namespace lumenarch::db::aux
