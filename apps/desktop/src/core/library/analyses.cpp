/*
 * Stores analysis rows, whose payload is JSON text, and turns captions and annotations into the
 * records the prompt views show. Writes take the write pass before the connection lock, or are
 * handed a pass by the caller; plain reads take just the lock. Both prompted listings share one
 * path: prompted_sql builds the query, read_prompted turns its rows into records, and
 * merge_annotation_of adds the asset's newest annotation, so an asset looks the same in the full
 * list and in a page. Editing a caption reads the row, rebuilds the derived fields in memory and
 * then writes the payload back.
 */
#include "core/library/analyses.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "core/captions/caption.hpp"
#include "core/library/assets.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

namespace {

// Reads by position, so a SELECT that feeds it must list id, asset_id, kind, payload, provider,
// created_at in this order. Provider and created_at may be NULL in the row and then stay empty
// here.
Result<AnalysisRecord> analysis_from_row(db::Row r) {
  AnalysisRecord a;
  TRY_ASSIGN(a.id, r.get_text(0));
  TRY_ASSIGN(a.asset_id, r.get_text(1));
  TRY_ASSIGN(a.kind, r.get_text(2));
  TRY_ASSIGN(a.payload, r.get_text(3));
  TRY_ASSIGN(a.provider, r.get_opt_text(4));
  TRY_ASSIGN(a.created_at, r.get_opt_i64(5));
  return a;
}

}  // namespace

void AnalysisRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("asset_id", asset_id);
  w.field("kind", kind);
  w.field("payload", payload);
  w.field("provider", provider);
  w.field("created_at", created_at);
  w.end_object();
}

// The pass is held until the inner call has returned, so the insert runs wholly under it.
Status insert_analysis(db::DbState& db, const NewAnalysis& a) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return insert_analysis(pass, db, a);
}

// The unnamed pass is not used in the body; it makes the caller show that it holds one. created_at
// counts whole seconds, so two rows inserted within the same second tie, and a query that sorts by
// created_at alone leaves their order open.
Status insert_analysis(const db::WritePass&, db::DbState& db, const NewAnalysis& a) {
  auto lock = db.lock();
  TRY(lock->execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "strftime('%s','now'))",
      a.id, a.asset_id, a.kind, a.payload, a.provider));
  return {};
}

// Newest first; SQLite sorts NULL lowest, so rows without a time come last.
Result<std::vector<AnalysisRecord>> list_analyses_by_asset(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT id, asset_id, kind, payload, provider, created_at FROM analyses WHERE "
                                  "asset_id = ?1 ORDER BY created_at DESC"));
  TRY(st.bind_all(asset_id));
  return st.query_map(analysis_from_row);
}

// SELECT EXISTS yields one row holding 0 or 1 even when nothing matches, so an unknown asset is a
// plain false and not a missing row.
Result<bool> has_analysis(db::DbState& db, std::string_view asset_id, std::string_view kind) {
  auto lock = db.lock();
  return lock->query_row("SELECT EXISTS(SELECT 1 FROM analyses WHERE asset_id = ?1 AND kind = ?2)",
                         [](db::Row r) { return r.get_bool(0); }, asset_id, kind);
}

// Just the newest caption is looked at: if it has no text and an older one does, the answer is
// still absent. json_extract gives NULL for a missing key but raises an error for malformed JSON,
// so a broken payload fails the call instead of counting as absent.
Result<std::optional<std::string>> latest_caption_text(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT json_extract(payload, '$.text') FROM analyses WHERE asset_id = ?1 AND "
                                  "kind = 'caption' ORDER BY created_at DESC LIMIT 1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<std::string>{};
  return st.row().get_opt_text(0);
}

// Works as latest_caption_text does, with the same split between a missing key (absent) and
// malformed JSON (an error).
Result<std::optional<std::string>> latest_generation_prompt(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT json_extract(payload, '$.prompt') FROM analyses WHERE asset_id = ?1 AND "
                                  "kind = 'generation_meta' ORDER BY created_at DESC LIMIT 1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<std::string>{};
  return st.row().get_opt_text(0);
}

Result<bool> asset_name_manual(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT name_manual FROM assets WHERE id = ?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return false;
  TRY_ASSIGN(std::int64_t manual, st.row().get_i64(0));
  return manual != 0;
}

// The number of deleted rows is not looked at, so an unknown id succeeds.
Status delete_analysis(db::DbState& db, std::string_view analysis_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY(lock->execute("DELETE FROM analyses WHERE id = ?1", analysis_id));
  return {};
}

Result<std::vector<std::string>> list_captioned_asset_ids(db::DbState& db,
                                                          const std::optional<std::string>& project_id) {
  auto lock = db.lock();
  // The captions' assets looked up rather than every asset looked at: far
  // fewer rows in a large library.
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 "SELECT assets.id FROM assets WHERE id IN (SELECT asset_id FROM analyses WHERE kind = 'caption') "
                 "AND (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND "
                 "pa.project_id IS ?1))"));
  // An absent project id is bound as NULL, which makes the ?1 IS NULL branch true and switches the
  // project filter off. An asset with several captions still appears once, because the captions
  // are matched through IN and not joined.
  TRY(st.bind_all(project_id));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

namespace {

// The assets with a caption or an annotation; WHERE_MORE narrows them.
std::string prompted_sql(std::string_view where_more, std::string_view tail) {
  // The placeholders take, in order, the asset columns, the caption text expression, where_more
  // and tail. The last two are pasted in as SQL, so values belong in bound parameters: ?1 is the
  // project, and ?2 is free for where_more. Both caption subqueries use the same filter and order;
  // for an asset that has just an annotation they give NULL. The row id settles ties between
  // assets created in the same second.
  return fmt::format(
      "SELECT {}, (SELECT {} FROM analyses WHERE asset_id = assets.id AND kind = 'caption' ORDER BY created_at "
      "DESC LIMIT 1) AS caption, (SELECT payload FROM analyses WHERE asset_id = "
      "assets.id AND kind = 'caption' ORDER BY created_at DESC LIMIT 1) AS caption_payload FROM assets WHERE "
      "EXISTS (SELECT 1 FROM analyses WHERE asset_id = assets.id AND kind IN ('caption', 'annotation')) AND (?1 "
      "IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS "
      "?1)){} ORDER BY created_at DESC, assets.rowid DESC{}",
      ASSET_COLUMNS, captions::kCaptionTextSql, where_more, tail);
}

// Runs a query made by prompted_sql; the binds must follow its numbering, project id first.
// Annotations are not merged here, so the callers do that afterwards.
template <class... Binds>
Result<std::vector<PromptedAssetRecord>> read_prompted(db::Connection& conn, const std::string& sql,
                                                       const Binds&... binds) {
  std::vector<PromptedAssetRecord> records;
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(binds...));
  int caption_col = -1, payload_col = -1;
  TRY(st.for_each([&](db::Row row) -> Status {
    // The two caption columns stand behind the asset columns, whose number is set elsewhere, so
    // they are found by name. The first row settles the positions for the whole statement; with no
    // rows the lookup never runs.
    if (caption_col < 0) {
      for (int i = 0; i < row.column_count(); ++i) {
        const std::string name = row.column_name(i);
        if (name == "caption") caption_col = i;
        else if (name == "caption_payload") payload_col = i;
      }
    }
    PromptedAssetRecord rec;
    TRY_ASSIGN(std::optional<std::string> payload, row.get_opt_text(payload_col));
    captions::CaptionPayload view = captions::read_caption_payload(payload);
    TRY_ASSIGN(rec.asset, asset_from_row(row));
    TRY_ASSIGN(rec.caption, row.get_opt_text(caption_col));
    rec.sections = std::move(view.sections);
    rec.dimensions = std::move(view.dimensions);
    rec.parse_status = std::move(view.parse_status);
    records.push_back(std::move(rec));
    return {};
  }));
  return records;
}

// The section id is the prefix plus the annotation's own id, so the same annotation gets the same
// section id on each read. A payload that yields no section leaves the record as it was.
void merge_annotation_of(PromptedAssetRecord& rec, const std::string& annotation_id, const std::string& payload) {
  if (auto section =
          captions::annotation_section(payload, std::string(captions::kAnnotationIdPrefix) + annotation_id)) {
    captions::merge_annotation(rec.sections, std::move(*section));
  }
}

}  // namespace

Result<std::vector<PromptedAssetRecord>> list_prompted_assets(db::DbState& db,
                                                              const std::optional<std::string>& project_id) {
  static const std::string sql = prompted_sql("", "");
  std::vector<PromptedAssetRecord> records;
  std::unordered_map<std::string, std::pair<std::string, std::string>> annotations;
  {
    // Both reads share one hold of the lock. The merge after this block works on memory alone and
    // runs without it.
    auto lock = db.lock();
    TRY_ASSIGN(records, read_prompted(lock.conn(), sql, project_id));
    TRY_ASSIGN(db::Statement an,
               lock->prepare_cached("SELECT asset_id, id, payload FROM analyses WHERE kind = 'annotation' ORDER "
                                    "BY created_at ASC, rowid ASC"));
    TRY(an.for_each([&](db::Row row) -> Status {
      TRY_ASSIGN(std::string asset_id, row.get_text(0));
      TRY_ASSIGN(std::string id, row.get_text(1));
      TRY_ASSIGN(std::string payload, row.get_text(2));
      // Rows come oldest first and each assignment replaces the one before, so the newest
      // annotation remains: rows n1 then n2 for one asset leave n2. Annotations of assets outside
      // the requested project are loaded too and simply never looked up.
      annotations[std::move(asset_id)] = {std::move(id), std::move(payload)};
      return {};
    }));
  }
  for (auto& rec : records) {
    auto it = annotations.find(rec.asset.id);
    if (it != annotations.end()) merge_annotation_of(rec, it->second.first, it->second.second);
  }
  return records;
}

void PromptedAssetsPage::to_json(json::Writer& w) const {
  w.begin_object();
  PromptedAssetRecord::write_entry(w, "assets", assets);
  // The length of the whole listing and not of the array above, so a page of 20 may carry a count
  // of 500.
  w.field("count", count);
  w.end_object();
}

Result<PromptedAssetsPage> list_prompted_assets_page(db::DbState& db, const std::optional<std::string>& project_id,
                                                     std::int64_t offset, std::int64_t limit, ViewSort sort) {
  // The page's rows by their row ids in the kept order: the count is the
  // order's length, and a deep page costs its own rows only.
  static const std::string row_sql = prompted_sql(" AND assets.rowid = ?2", "");
  PromptedAssetsPage page;
  // The callback works on the connection it is handed and does not call db.lock() itself. An error
  // inside it becomes the result of the whole call.
  TRY(prompted_order(db, project_id, sort, [&](db::Connection& conn, const std::vector<std::int64_t>& order) -> Status {
    page.count = static_cast<std::int64_t>(order.size());
    // The offset is clamped into the list: with 12 rows, -5 becomes 0, and 50 becomes 12, which
    // gives an empty page that still reports a count of 12.
    const auto first = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, offset)), order.size());
    // With 12 rows, an offset of 10 and a limit of 5, last is 12 and not 15, so the loop reads two
    // rows.
    const auto last = limit < 0 ? order.size() : std::min(order.size(), first + static_cast<std::size_t>(limit));
    for (std::size_t i = first; i < last; ++i) {
      // Each query gives at most one record. A row id that no longer passes the filters gives
      // none, so a page can be shorter than its limit.
      TRY_ASSIGN(std::vector<PromptedAssetRecord> one, read_prompted(conn, row_sql, project_id, order[i]));
      for (auto& rec : one) page.assets.push_back(std::move(rec));
    }
    // Only the page's annotations: the newest of each asset, as the whole
    // listing keeps it.
    TRY_ASSIGN(db::Statement an, conn.prepare_cached("SELECT id, payload FROM analyses WHERE asset_id = ?1 AND kind = "
                                                     "'annotation' ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    for (auto& rec : page.assets) {
      // One statement serves the whole page; SQLite refuses new bindings on a statement that has
      // been stepped and not reset.
      TRY(an.reset());
      TRY(an.bind_all(rec.asset.id));
      TRY_ASSIGN(bool has_row, an.step());
      if (!has_row) continue;
      TRY_ASSIGN(std::string id, an.row().get_text(0));
      TRY_ASSIGN(std::string payload, an.row().get_text(1));
      merge_annotation_of(rec, id, payload);
    }
    // The last step may have left the statement on a row, and in SQLite an unreset statement keeps
    // its read open.
    return an.reset();
  }));
  return page;
}

Result<std::optional<PromptedAssetRecord>> get_prompted_asset(db::DbState& db, std::string_view asset_id) {
  auto lock = db.lock();
  return captions::load_prompted_asset(lock.conn(), asset_id);
}

Result<std::string> update_caption_sections(db::DbState& db, std::string_view analysis_id,
                                            const std::vector<CaptionSection>& edited) {
  std::optional<AnalysisRecord> row;
  {
    auto lock = db.lock();
    TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT id, asset_id, kind, payload, provider, created_at "
                                                      "FROM analyses WHERE id = ?1"));
    TRY(st.bind_all(analysis_id));
    TRY_ASSIGN(bool has_row, st.step());
    if (has_row) {
      TRY_ASSIGN(AnalysisRecord a, analysis_from_row(st.row()));
      row = std::move(a);
    }
  }
  if (!row) return fail(AppError::other("反推结果不存在"));
  if (row->kind != "caption") return fail(AppError::other("仅反推（caption）结果支持编辑维度"));
  auto parsed = json::parse(row->payload);
  // A payload that is not a JSON object is refused rather than replaced, which keeps the stored
  // text as it is.
  if (!parsed || !parsed->is_object()) return fail(AppError::other("原反推结果无法解析，编辑失败"));
  json::Object& payload = parsed->as_object();

  std::vector<CaptionSection> stored;
  if (const auto* s = payload.find("sections")) {
    // Stored sections are needed just for their ids. If they are missing or unreadable the list
    // stays empty, and edited sections without an id get new ones.
    if (auto list = captions::read_sections(*s)) stored = std::move(*list);
  }
  std::vector<CaptionSection> next;
  next.reserve(edited.size());
  for (const auto& e : edited) {
    CaptionSection s{e.title, e.body, e.id};
    // An id sent with the edit wins; otherwise the first stored section with the same title and an
    // id lends its own; otherwise a new ULID is made. So a body edit sent without an id keeps the
    // section's identity, while a changed title sent without one starts a new identity.
    if (!s.id) {
      for (const auto& old : stored) {
        if (old.title == e.title && old.id) {
          s.id = old.id;
          break;
        }
      }
    }
    if (!s.id) s.id = base::ids::new_ulid_string();
    next.push_back(std::move(s));
  }
  captions::StructuredCaption structured = captions::parse_structured_caption(next);

  json::Object dims;
  for (const auto& [k, v] : structured.dimensions) dims.insert_or_assign(k, json::Value(v));
  std::string text;
  // One line per section, with a newline between lines and none at the end: two sections give two
  // lines and a single newline.
  for (std::size_t i = 0; i < structured.sections.size(); ++i) {
    if (i) text += '\n';
    text += fmt::format("- **{}**：{}", structured.sections[i].title, structured.sections[i].body);
  }
  // These four keys are replaced together so that they describe the same sections;
  // latest_caption_text, for one, reads text. Other keys in the payload are kept.
  payload.insert_or_assign("sections", captions::sections_json(structured.sections));
  payload.insert_or_assign("dimensions", json::Value(std::move(dims)));
  payload.insert_or_assign("parse_status", json::Value(structured.parse_status));
  payload.insert_or_assign("text", json::Value(std::move(text)));
  // payload refers into *parsed, so the changes above are part of this text.
  const std::string out = json::to_string(*parsed);
  {
    TRY_ASSIGN(db::WritePass pass, db.write_pass());
    auto lock = db.lock();
    // created_at is left alone, so editing an older caption does not make it the newest one.
    TRY(lock->execute("UPDATE analyses SET payload = ?2 WHERE id = ?1", analysis_id, out));
  }
  return row->asset_id;
}

}  // namespace lumenarch::core::library
