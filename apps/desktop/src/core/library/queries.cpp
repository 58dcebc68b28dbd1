#include "core/library/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "core/library/assets.hpp"
#include "core/library/view.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::library {

namespace {

// The 21 asset columns with the "a." prefix, for statements on the alias a.
const std::string& aliased_columns() {
  static const std::string cols = [] {
    std::string out;
    std::string_view rest = ASSET_COLUMNS;
    while (!rest.empty()) {
      std::size_t comma = rest.find(", ");
      std::string_view name = rest.substr(0, comma);
      if (!out.empty()) out += ", ";
      out += "a.";
      out += name;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    return out;
  }();
  return cols;
}

std::string with_columns(std::string_view sql_before, std::string_view sql_after) {
  return fmt::format("{}{}{}", sql_before, ASSET_COLUMNS, sql_after);
}

template <class... A>
Result<std::vector<AssetRecord>> query_assets(db::Connection& conn, std::string_view sql, const A&... args) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(args...));
  return st.query_map([](db::Row r) { return asset_from_row(r); });
}

// Project filter and hide rule are written into each statement with its own
// parameter numbers; these builders keep the texts identical everywhere.
const std::string& page_sql() {
  static const std::string sql = with_columns(
      "SELECT ",
      " FROM assets WHERE library_hidden=0 AND (?1 IS NULL OR folder_id IS ?1) AND (?2 IS NULL OR "
      "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?2)) "
      "AND (?3 = 0 OR ?2 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = "
      "assets.id)) ORDER BY created_at DESC, rowid ASC LIMIT ?4 OFFSET ?5");
  return sql;
}

const std::string& tag_term_sql() {
  static const std::string sql = with_columns(
      "SELECT ",
      " FROM assets WHERE library_hidden=0 AND id IN (SELECT at.asset_id FROM asset_tags at JOIN tags t ON "
      "t.id = at.tag_id WHERE t.name = ?4) AND (?3 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
      "pa.asset_id = assets.id AND pa.project_id IS ?3)) AND (?5 = 0 OR ?3 IS NOT NULL OR NOT EXISTS(SELECT 1 "
      "FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  return sql;
}

std::string value_term_sql(std::string_view condition) {
  return fmt::format(
      "SELECT {} FROM assets WHERE library_hidden=0 AND {} AND (?4 IS NULL OR EXISTS(SELECT 1 FROM "
      "project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?4)) AND (?5 = 0 OR ?4 IS NOT NULL "
      "OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER BY created_at DESC "
      "LIMIT ?1 OFFSET ?2",
      ASSET_COLUMNS, condition);
}

std::string session_term_sql(std::string_view condition) {
  return fmt::format(
      "SELECT {} FROM assets WHERE library_hidden=0 AND {} AND (?3 IS NULL OR EXISTS(SELECT 1 FROM "
      "project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?3)) AND (?4 = 0 OR ?3 IS NOT NULL "
      "OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER BY created_at DESC "
      "LIMIT ?1 OFFSET ?2",
      ASSET_COLUMNS, condition);
}

const std::string& color_page_sql() {
  static const std::string sql = with_columns(
      "SELECT ",
      " FROM assets WHERE library_hidden=0 AND (?3 IS NULL OR folder_id IS ?3) AND (?4 IS NULL OR "
      "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?4)) AND id IN "
      "(SELECT asset_id FROM asset_colors WHERE bucket = ?5) AND (?6 = 0 OR ?4 IS NOT NULL OR NOT EXISTS(SELECT "
      "1 FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  return sql;
}

std::int64_t flag(bool b) { return b ? 1 : 0; }

// One term's clause, every placeholder numbered k. The caption part hands
// json_each only valid payloads and json_extract only object sections, so a
// malformed caption cannot fail the whole search; for valid data the
// matches are the same.
// A caption without any section body is matched by its whole text.
std::string unsectioned_text_match(std::size_t k) {
  return fmt::format(
      "(NOT EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(an.payload) THEN an.payload END, '$.sections') s "
      "WHERE s.type = 'object' AND json_extract(s.value, '$.body') IS NOT NULL) AND CAST(CASE WHEN "
      "json_valid(an.payload) THEN json_extract(an.payload, '$.text') END AS TEXT) LIKE ?{0} ESCAPE '\\')",
      k);
}

std::string term_clause(std::size_t k) {
  return fmt::format(
      "(a.name LIKE ?{0} ESCAPE '\\' OR a.source_url LIKE ?{0} ESCAPE '\\' OR EXISTS(SELECT 1 FROM asset_tags "
      "at JOIN tags t ON t.id = at.tag_id WHERE at.asset_id = a.id AND t.name LIKE ?{0} ESCAPE '\\') OR "
      "EXISTS(SELECT 1 FROM asset_prompts ap JOIN prompts pm ON pm.id = ap.prompt_id WHERE ap.asset_id = a.id "
      "AND pm.body LIKE ?{0} ESCAPE '\\') OR EXISTS(SELECT 1 FROM analyses an, json_each(CASE WHEN "
      "json_valid(an.payload) THEN an.payload END, '$.sections') s WHERE an.asset_id = a.id AND an.kind = "
      "'caption' AND CASE WHEN s.type = 'object' THEN json_extract(s.value, '$.body') END LIKE ?{0} ESCAPE "
      "'\\') OR EXISTS(SELECT 1 FROM analyses an WHERE an.asset_id = a.id AND an.kind = 'caption' AND {1}) OR "
      "EXISTS(SELECT 1 FROM folders f WHERE f.id = a.folder_id AND f.name LIKE ?{0} ESCAPE '\\') OR "
      "EXISTS(SELECT 1 FROM project_assets pa JOIN projects pr ON pr.id = pa.project_id WHERE pa.asset_id = "
      "a.id AND pr.name LIKE ?{0} ESCAPE '\\'))",
      k, unsectioned_text_match(k));
}

}  // namespace

Result<std::vector<AssetRecord>> list_assets(db::DbState& db, std::optional<std::string_view> folder_id,
                                             ProjectId project_id, bool hide_project_assets,
                                             std::int64_t limit, std::int64_t offset) {
  if (folder_id) {
    std::optional<std::string> smart_query;
    bool is_smart = false;
    {
      auto conn = db::read(db);
      TRY_ASSIGN(db::Statement st,
                 conn->prepare_cached("SELECT id, name, parent_id, kind, smart_query FROM folders WHERE id = ?1"));
      TRY(st.bind_all(*folder_id));
      TRY_ASSIGN(bool has_row, st.step());
      if (has_row) {
        db::Row row = st.row();
        TRY_ASSIGN(std::optional<std::string> kind, row.get_opt_text(3));
        TRY_ASSIGN(smart_query, row.get_opt_text(4));
        is_smart = kind && *kind == "smart";
      }
    }
    if (is_smart) {
      return list_assets_by_smart_query(db, smart_query.value_or(""), project_id, hide_project_assets, limit,
                                        offset);
    }
  }
  // The grid's default view: its pages from the whole library's kept
  // order, since an offset here walks every asset before the page.
  if (!folder_id && !project_id && limit >= 0) return list_library_newest(db, hide_project_assets, limit, offset);
  auto conn = db::read(db);
  return query_assets(conn.conn(), page_sql(), folder_id, project_id, flag(hide_project_assets), limit, offset);
}

Result<std::vector<AssetRecord>> list_assets_by_smart_query(db::DbState& db, std::string_view query,
                                                            ProjectId project_id, bool hide_project_assets,
                                                            std::int64_t limit, std::int64_t offset) {
  const std::int64_t hide = flag(hide_project_assets);
  auto conn = db::read(db);
  if (query.starts_with("tag:")) {
    return query_assets(conn.conn(), tag_term_sql(), limit, offset, project_id, query.substr(4), hide);
  }
  if (query == "source:!generated" || query == "source:generated") {
    static const std::string not_generated = session_term_sql("generation_session_id IS NULL");
    static const std::string generated = session_term_sql("generation_session_id IS NOT NULL");
    return query_assets(conn.conn(), query == "source:generated" ? generated : not_generated, limit, offset,
                        project_id, hide);
  }
  static const std::string by_source = value_term_sql("source = ?3");
  static const std::string by_ext = value_term_sql("ext = ?3");
  static const std::string everything = value_term_sql("1=1");
  if (query.starts_with("source:")) {
    return query_assets(conn.conn(), by_source, limit, offset, query.substr(7), project_id, hide);
  }
  if (query.starts_with("ext:")) {
    return query_assets(conn.conn(), by_ext, limit, offset, query.substr(4), project_id, hide);
  }
  return query_assets(conn.conn(), everything, limit, offset, std::string_view{}, project_id, hide);
}

Result<std::vector<AssetRecord>> reference::list_assets_by_color(db::DbState& db,
                                                                 std::optional<std::string_view> folder_id,
                                                                 ProjectId project_id, std::string_view bucket,
                                                                 bool hide_project_assets, std::int64_t limit,
                                                                 std::int64_t offset) {
  auto conn = db::read(db);
  return query_assets(conn.conn(), color_page_sql(), limit, offset, folder_id, project_id, bucket,
                      flag(hide_project_assets));
}

Result<std::vector<AssetRecord>> list_assets_by_collection(db::DbState& db, std::string_view collection_id,
                                                           ProjectId project_id, bool hide_project_assets,
                                                           std::int64_t limit, std::int64_t offset) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM assets a JOIN asset_collections ac ON ac.asset_id = a.id WHERE a.library_hidden=0 AND "
      "ac.folder_id = ?1 AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id AND "
      "pa.project_id IS ?2)) AND (?5 = 0 OR ?2 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE "
      "pa.asset_id = a.id)) ORDER BY a.created_at DESC LIMIT ?3 OFFSET ?4",
      aliased_columns());
  auto conn = db::read(db);
  return query_assets(conn.conn(), sql, collection_id, project_id, limit, offset, flag(hide_project_assets));
}

std::string like_pattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

struct Terms {
  std::vector<std::string_view> positive;
  std::vector<std::string_view> negative;
};

Terms split_terms(std::string_view query) {
  Terms out;
  for (std::string_view term : base::utf8::split_white_space(query)) {
    if (term.size() > 1 && term.front() == '-') {
      out.negative.push_back(term.substr(1));
    } else {
      out.positive.push_back(term);
    }
  }
  return out;
}

}  // namespace

std::optional<SearchStatement> build_search_statement(std::string_view query) {
  auto [positive, negative] = split_terms(query);
  if (positive.empty()) return std::nullopt;

  SearchStatement out;
  std::string condition;
  std::size_t k = 0;
  for (std::string_view term : positive) {
    if (k > 0) condition += " AND ";
    condition += term_clause(++k);
    out.patterns.push_back(like_pattern(term));
  }
  // A clause over a row whose source address is NULL can be NULL rather
  // than false; NOT NULL would then drop the row although the term matches
  // none of its fields.
  for (std::string_view term : negative) {
    condition += " AND NOT IFNULL(";
    condition += term_clause(++k);
    condition += ", 0)";
    out.patterns.push_back(like_pattern(term));
  }
  const std::size_t n = k;
  out.sql = fmt::format(
      "SELECT {0} FROM assets a WHERE a.library_hidden=0 AND {1} AND (?{2} IS NULL OR EXISTS(SELECT 1 FROM "
      "project_assets pf WHERE pf.asset_id = a.id AND pf.project_id IS ?{2})) AND (?{3} = 0 OR ?{2} IS NOT NULL "
      "OR NOT EXISTS(SELECT 1 FROM project_assets pg WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC "
      "LIMIT ?{4}",
      aliased_columns(), condition, n + 1, n + 2, n + 3);
  return out;
}

Result<std::vector<AssetRecord>> reference::search_assets(db::DbState& db, std::string_view query,
                                                          ProjectId project_id, bool hide_project_assets,
                                                          std::int64_t limit) {
  std::optional<SearchStatement> search = build_search_statement(query);
  if (!search) return std::vector<AssetRecord>{};
  const int n = static_cast<int>(search->patterns.size());

  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(search->sql));
  for (int i = 0; i < n; ++i) TRY(st.bind_text(i + 1, search->patterns[static_cast<std::size_t>(i)]));
  TRY(st.bind(n + 1, project_id));
  TRY(st.bind_i64(n + 2, flag(hide_project_assets)));
  TRY(st.bind_i64(n + 3, limit));
  return st.query_map([](db::Row r) { return asset_from_row(r); });
}

Result<std::int64_t> reference::count_assets(db::DbState& db, ProjectId project_id, bool hide_project_assets) {
  auto conn = db.lock();
  return conn->query_row(
      "SELECT COUNT(*) FROM assets a WHERE a.library_hidden=0 AND (?1 IS NULL OR EXISTS(SELECT 1 FROM "
      "project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?1)) AND (?2 = 0 OR ?1 IS NOT NULL OR NOT "
      "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id))",
      [](db::Row r) { return r.get_i64(0); }, project_id, flag(hide_project_assets));
}

namespace {

// Whether a caption payload holding no backslash may be passed over when its
// raw text does not hold the term. Without escapes a string body is a piece
// of the raw text, and so is each token of an object or array body, which a
// term free of JSON punctuation and blanks cannot span. A number or
// true/false body reads as digits, sign, point, exponent or "Inf", which a
// term with any other character cannot match.
bool raw_caption_test_holds(std::string_view term) {
  constexpr std::string_view kPunctuation = "\"\\,:[]{} \t\n\r";
  constexpr std::string_view kNumberText = "0123456789.+-eEiInNfF";
  bool other = false;
  for (char c : term) {
    if (kPunctuation.find(c) != std::string_view::npos) return false;
    if (kNumberText.find(c) == std::string_view::npos) other = true;
  }
  return other;
}

// How a term's clause reaches the other tables: row by row through the
// indexes on asset ids (cheap while the scan ends early), or through sets
// of asset ids built once per statement (cheap when every row is looked at).
enum class Reach { PerRow, Sets };

// The same matches as term_clause: only whether a clause is true matters,
// positive terms keep true rows and negative ones drop them.
std::string fast_term_clause(std::size_t k, std::string_view term, Reach reach) {
  const std::string pre =
      raw_caption_test_holds(term)
          ? fmt::format("(an.payload LIKE ?{0} ESCAPE '\\' OR an.payload GLOB '*\\*') AND ", k)
          : std::string{};
  const std::string body_match = fmt::format(
      "(EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(an.payload) THEN an.payload END, '$.sections') s "
      "WHERE CASE WHEN s.type = 'object' THEN json_extract(s.value, '$.body') END LIKE ?{0} ESCAPE '\\') OR {1})",
      k, unsectioned_text_match(k));
  if (reach == Reach::PerRow) {
    return fmt::format(
        "(a.name LIKE ?{0} ESCAPE '\\' OR a.source_url LIKE ?{0} ESCAPE '\\' OR (EXISTS(SELECT 1 FROM tags t "
        "WHERE t.name LIKE ?{0} ESCAPE '\\') AND EXISTS(SELECT 1 FROM asset_tags at WHERE at.asset_id = a.id AND "
        "at.tag_id IN (SELECT t.id FROM tags t WHERE t.name LIKE ?{0} ESCAPE '\\'))) OR EXISTS(SELECT 1 FROM "
        "asset_prompts ap JOIN prompts pm ON pm.id = ap.prompt_id WHERE ap.asset_id = a.id AND pm.body LIKE ?{0} "
        "ESCAPE '\\') OR EXISTS(SELECT 1 FROM analyses an WHERE an.asset_id = a.id AND an.kind = 'caption' AND "
        "{1}{2}) OR a.folder_id IN (SELECT f.id FROM folders f WHERE f.name LIKE ?{0} ESCAPE '\\') OR "
        "(EXISTS(SELECT 1 FROM projects pr WHERE pr.name LIKE ?{0} ESCAPE '\\') AND EXISTS(SELECT 1 FROM "
        "project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IN (SELECT pr.id FROM projects pr WHERE "
        "pr.name LIKE ?{0} ESCAPE '\\'))))",
        k, pre, body_match);
  }
  // asset_tags has no index on tag_id: its scan is only worth it when some
  // tag matches.
  return fmt::format(
      "(a.name LIKE ?{0} ESCAPE '\\' OR a.source_url LIKE ?{0} ESCAPE '\\' OR (EXISTS(SELECT 1 FROM tags t WHERE "
      "t.name LIKE ?{0} ESCAPE '\\') AND a.id IN (SELECT at.asset_id FROM asset_tags at WHERE at.tag_id IN "
      "(SELECT t.id FROM tags t WHERE t.name LIKE ?{0} ESCAPE '\\'))) OR a.id IN (SELECT ap.asset_id FROM prompts "
      "pm CROSS JOIN asset_prompts ap ON ap.prompt_id = pm.id WHERE pm.body LIKE ?{0} ESCAPE '\\') OR a.id IN (SELECT "
      "an.asset_id FROM analyses an WHERE an.kind = 'caption' AND {1}{2}) OR a.folder_id IN (SELECT f.id FROM "
      "folders f WHERE f.name LIKE ?{0} ESCAPE '\\') OR a.id IN (SELECT pa.asset_id FROM projects pr CROSS JOIN "
      "project_assets pa ON pa.project_id = pr.id WHERE pr.name LIKE ?{0} ESCAPE '\\'))",
      k, pre, body_match);
}

// The search, its first term reaching the other tables as `reach` says.
// With a window, only the newest ?{n+4} assets in index order are looked at;
// without, the table is read in storage order and the hits sorted, cheaper
// than a row look-up per index entry when most rows miss. The explicit rowid
// tie-break is the order the plain statement's index scan yields.
std::string fast_search_sql(const Terms& terms, Reach reach, bool windowed) {
  std::string condition;
  std::size_t k = 0;
  // Only the first term meets every row; the later ones meet the rows it let
  // through, few when it is rare, so they go row by row.
  for (std::string_view term : terms.positive) {
    condition += " AND ";
    condition += fast_term_clause(k + 1, term, k == 0 ? reach : Reach::PerRow);
    ++k;
  }
  for (std::string_view term : terms.negative) {
    condition += " AND NOT IFNULL(";
    condition += fast_term_clause(++k, term, Reach::PerRow);
    condition += ", 0)";
  }
  const std::size_t n = k;
  const std::string from =
      windowed ? fmt::format("(SELECT rowid AS r FROM assets ORDER BY created_at DESC, rowid LIMIT ?{}) w CROSS "
                             "JOIN assets a ON a.rowid = w.r",
                             n + 4)
               : std::string("assets a NOT INDEXED");
  return fmt::format(
      "SELECT {0} FROM {1} WHERE a.library_hidden=0{2} AND (?{3} IS NULL OR EXISTS(SELECT 1 FROM project_assets pf "
      "WHERE pf.asset_id = a.id AND pf.project_id IS ?{3})) AND (?{4} = 0 OR ?{3} IS NOT NULL OR NOT EXISTS(SELECT "
      "1 FROM project_assets pg WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC, a.rowid LIMIT ?{5}",
      aliased_columns(), from, condition, n + 1, n + 2, n + 3);
}

Result<std::vector<AssetRecord>> run_search(db::Connection& conn, const std::string& sql,
                                            const std::vector<std::string>& patterns, ProjectId project_id,
                                            bool hide_project_assets, std::int64_t limit,
                                            std::optional<std::int64_t> window) {
  const int n = static_cast<int>(patterns.size());
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  for (int i = 0; i < n; ++i) TRY(st.bind_text(i + 1, patterns[static_cast<std::size_t>(i)]));
  TRY(st.bind(n + 1, project_id));
  TRY(st.bind_i64(n + 2, flag(hide_project_assets)));
  TRY(st.bind_i64(n + 3, limit));
  if (window) TRY(st.bind_i64(n + 4, *window));
  return st.query_map([](db::Row r) { return asset_from_row(r); });
}

// The newest assets a page first looks among: a page of common words fills
// there, a rare word leaves it short and the whole library is searched.
constexpr std::int64_t kMinWindow = 2048;
constexpr std::int64_t kWindowPerRow = 16;
constexpr std::int64_t kMaxWindowedLimit = 4096;
// What a candidate of the index costs (looked up, tested, sorted), in rows
// of a walk through the library.
constexpr std::int64_t kCandidateCost = 16;

// The structure whose trigram index holds names, addresses, caption texts
// and prompt bodies.
constexpr std::string_view kTextIndex = "lumenarch_aux_text";

// A term the trigram index can answer for: three characters or more, as
// valid UTF-8 without NUL (LIKE ends a text at NUL, the index does not, so
// only a superset is safe to assume).
bool indexable(std::string_view term) {
  if (!base::utf8::is_valid(term) || term.find('\0') != std::string_view::npos) return false;
  std::size_t chars = 0;
  for (char c : term)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars >= 3;
}

// The term as one FTS5 phrase: quoted, inner quotes doubled. The trigram
// tokenizer folds case beyond ASCII, so its matches hold every LIKE match.
std::string phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Ids of the assets a term may match, ?{fts} its phrase and ?{like} its
// pattern: indexed text of the asset and its captions, linked prompts whose
// text matches, and the few tags, folders and projects whose names do. A
// superset: every candidate still passes the whole search condition. The
// index's matches are read once, from the matches themselves (never through
// the kind index, which would read every prompt document): a prompt document
// gives the assets it is linked to, any other its own asset (an unlinked
// prompt gives NULL, which no id equals).
std::string candidate_ids_sql(std::size_t fts, std::size_t like) {
  return fmt::format(
      "SELECT CASE WHEN d.kind = 'prompt' THEN ap.asset_id ELSE d.asset_id END FROM lumenarch_aux_text_docs d LEFT "
      "JOIN asset_prompts ap ON d.kind = 'prompt' AND ap.prompt_id = d.ref WHERE d.doc IN (SELECT rowid FROM "
      "lumenarch_aux_text WHERE lumenarch_aux_text MATCH ?{0}) UNION ALL SELECT at.asset_id "
      "FROM asset_tags at WHERE at.tag_id IN (SELECT t.id FROM tags t WHERE t.name LIKE ?{1} ESCAPE '\\') UNION ALL "
      "SELECT f.id FROM assets f WHERE f.folder_id IN (SELECT fo.id FROM folders fo WHERE fo.name LIKE ?{1} ESCAPE "
      "'\\') UNION ALL SELECT pa.asset_id FROM project_assets pa WHERE pa.project_id IN (SELECT pr.id FROM projects "
      "pr WHERE pr.name LIKE ?{1} ESCAPE '\\')",
      fts, like);
}


// The search over the candidates of the term at ?{chosen} (phrase at
// ?{n+4}), assets without id (which no index entry names) always among
// them; every term's whole clause decides.
std::string candidate_search_sql(const Terms& terms, std::size_t chosen) {
  std::string condition;
  std::size_t k = 0;
  for (std::string_view term : terms.positive) {
    condition += " AND ";
    condition += fast_term_clause(++k, term, Reach::PerRow);
  }
  for (std::string_view term : terms.negative) {
    condition += " AND NOT IFNULL(";
    condition += fast_term_clause(++k, term, Reach::PerRow);
    condition += ", 0)";
  }
  const std::size_t n = k;
  // The hits are sorted as bare keys and only the page's rows read whole.
  return fmt::format(
      "SELECT {0} FROM (SELECT a.rowid AS k, a.created_at AS c FROM (SELECT rowid AS r FROM assets WHERE id IN ({1}) "
      "UNION ALL SELECT rowid FROM assets WHERE id IS NULL) w CROSS JOIN assets a ON a.rowid = w.r WHERE "
      "a.library_hidden=0{2} AND (?{3} IS NULL OR EXISTS(SELECT 1 FROM project_assets pf WHERE pf.asset_id = a.id "
      "AND pf.project_id IS ?{3})) AND (?{4} = 0 OR ?{3} IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pg "
      "WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC, a.rowid LIMIT ?{5}) t CROSS JOIN assets a ON a.rowid = "
      "t.k ORDER BY t.c DESC, t.k",
      aliased_columns(), candidate_ids_sql(n + 4, chosen), condition, n + 1, n + 2, n + 3);
}

// The page through the trigram index, or none when no positive term is
// indexable or every indexable one has too many candidates.
Result<std::optional<std::vector<AssetRecord>>> indexed_search(db::Connection& conn, const Terms& terms,
                                                              const std::vector<std::string>& patterns,
                                                              ProjectId project_id, bool hide_project_assets,
                                                              std::int64_t limit) {
  using Page = std::optional<std::vector<AssetRecord>>;
  // The positive term with the fewest indexed documents, counted up to the
  // rows the creation-order walk would look at: with no more candidates
  // than that, they are the cheaper way to the page.
  const std::int64_t window = std::max(kMinWindow, std::max<std::int64_t>(limit, 0) * kWindowPerRow);
  std::int64_t cap = window;
  if (limit > 0 && limit <= kMaxWindowedLimit) {
    // The walk's window of the newest rows holds about window * C / rows of
    // C matches. Fewer than the page leave it short and the whole library
    // is searched, which costs less only past rows / kCandidateCost
    // candidates.
    TRY_ASSIGN(std::int64_t rows, conn.query_row("SELECT IFNULL(MAX(rowid), 0) FROM assets",
                                                 [](db::Row r) { return r.get_i64(0); }));
    cap = std::max(window, std::min(limit * rows / window, rows / kCandidateCost));
  } else if (limit < 0 || limit > kMaxWindowedLimit) {
    // Every hit is wanted: the whole library is searched unless the
    // candidates are fewer than rows / kCandidateCost.
    TRY_ASSIGN(std::int64_t rows, conn.query_row("SELECT IFNULL(MAX(rowid), 0) FROM assets",
                                                 [](db::Row r) { return r.get_i64(0); }));
    cap = std::max(window, rows / kCandidateCost);
  }
  std::optional<std::size_t> best;
  std::int64_t best_count = cap + 1;
  static const std::string count_sql =
      "SELECT COUNT(*) FROM (SELECT rowid FROM lumenarch_aux_text WHERE lumenarch_aux_text MATCH ?1 LIMIT ?2)";
  for (std::size_t i = 0; i < terms.positive.size(); ++i) {
    if (!indexable(terms.positive[i])) continue;
    TRY_ASSIGN(std::int64_t count, conn.query_row(count_sql, [](db::Row r) { return r.get_i64(0); },
                                                  phrase(terms.positive[i]), cap + 1));
    if (count < best_count) {
      best = i;
      best_count = count;
    }
  }
  if (!best) return Page();
  const int n = static_cast<int>(patterns.size());
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(candidate_search_sql(terms, *best + 1)));
  for (int i = 0; i < n; ++i) TRY(st.bind_text(i + 1, patterns[static_cast<std::size_t>(i)]));
  TRY(st.bind(n + 1, project_id));
  TRY(st.bind_i64(n + 2, flag(hide_project_assets)));
  TRY(st.bind_i64(n + 3, limit));
  TRY(st.bind_text(n + 4, phrase(terms.positive[*best])));
  TRY_ASSIGN(std::vector<AssetRecord> page, st.query_map([](db::Row r) { return asset_from_row(r); }));
  return Page(std::move(page));
}


}  // namespace

Result<std::vector<AssetRecord>> search_assets(db::DbState& db, std::string_view query, ProjectId project_id,
                                               bool hide_project_assets, std::int64_t limit) {
  const Terms terms = split_terms(query);
  if (terms.positive.empty()) return std::vector<AssetRecord>{};
  std::vector<std::string> patterns;
  for (std::string_view t : terms.positive) patterns.push_back(like_pattern(t));
  for (std::string_view t : terms.negative) patterns.push_back(like_pattern(t));

  auto conn = db::read(db);
  if (db::aux::ready(conn.conn(), kTextIndex)) {
    // A failure here (the index dropped behind the program's back) leaves
    // the plain path, which answers or fails on its own.
    auto page = indexed_search(conn.conn(), terms, patterns, project_id, hide_project_assets, limit);
    if (page && *page) return std::move(**page);
  }
  // The window is a prefix of the page order, so a window that yields a
  // full page yields the page.
  if (limit >= 0 && limit <= kMaxWindowedLimit) {
    const std::int64_t window = std::max(kMinWindow, limit * kWindowPerRow);
    TRY_ASSIGN(std::vector<AssetRecord> page,
               run_search(conn.conn(), fast_search_sql(terms, Reach::PerRow, true), patterns, project_id,
                          hide_project_assets, limit, window));
    if (static_cast<std::int64_t>(page.size()) == limit) return page;
  }
  return run_search(conn.conn(), fast_search_sql(terms, Reach::Sets, false), patterns, project_id,
                    hide_project_assets, limit, std::nullopt);
}

Result<std::int64_t> count_assets(db::DbState& db, ProjectId project_id, bool hide_project_assets) {
  auto conn = db::read(db);
  // The visible assets' ids as an index of their own once it is built:
  // counts and member checks then never read an assets row. library_hidden
  // is NOT NULL, so "IS 0" is "= 0".
  const bool indexed = db::aux::ready(conn.conn(), "lumenarch_aux_assets_visible");
  auto count = [&](std::string_view sql, const auto&... args) {
    return conn->query_row(sql, [](db::Row r) { return r.get_i64(0); }, args...);
  };
  // A project's members through its key range; project_assets holds each
  // pair once and asset ids are unique, so pairs count assets.
  if (project_id) {
    if (indexed) {
      return count(
          "SELECT COUNT(*) FROM project_assets pa JOIN assets a INDEXED BY lumenarch_aux_assets_visible ON "
          "a.library_hidden IS 0 AND a.id = pa.asset_id WHERE pa.project_id = ?1",
          *project_id);
    }
    return count(
        "SELECT COUNT(*) FROM project_assets pa JOIN assets a ON a.id = pa.asset_id WHERE pa.project_id = ?1 AND "
        "a.library_hidden=0",
        *project_id);
  }
  if (!hide_project_assets) {
    if (indexed) {
      return count(
          "SELECT COUNT(*) FROM assets INDEXED BY lumenarch_aux_assets_visible WHERE library_hidden IS 0");
    }
    return count("SELECT COUNT(*) FROM assets WHERE library_hidden=0");
  }
  // Visible assets less the visible members: one look-up per membership,
  // in the members' id order, instead of one per asset. Ids are unique, so
  // distinct member ids that find a visible asset count each once however
  // many projects hold it; an asset without id matches none and stays
  // counted.
  if (indexed) {
    return count(
        "SELECT (SELECT COUNT(*) FROM assets INDEXED BY lumenarch_aux_assets_visible WHERE library_hidden IS 0) - "
        "(SELECT COUNT(DISTINCT pa.asset_id) FROM project_assets pa JOIN assets a INDEXED BY "
        "lumenarch_aux_assets_visible ON a.library_hidden IS 0 AND a.id = pa.asset_id)");
  }
  // The members as one list built once instead of an index look-up per
  // asset.
  return count(
      "SELECT COUNT(*) FROM assets a WHERE a.library_hidden=0 AND (a.id IS NULL OR a.id NOT IN (SELECT asset_id "
      "FROM project_assets))");
}

Result<std::vector<AssetRecord>> list_assets_by_color(db::DbState& db, std::optional<std::string_view> folder_id,
                                                      ProjectId project_id, std::string_view bucket,
                                                      bool hide_project_assets, std::int64_t limit,
                                                      std::int64_t offset) {
  auto conn = db::read(db);
  TRY_ASSIGN(std::int64_t carriers, conn->query_row("SELECT COUNT(*) FROM asset_colors WHERE bucket = ?1",
                                                    [](db::Row r) { return r.get_i64(0); }, bucket));
  TRY_ASSIGN(std::int64_t assets, conn->query_row("SELECT IFNULL(MAX(rowid), 0) FROM assets",
                                                  [](db::Row r) { return r.get_i64(0); }));
  // Walking the creation order reads about (offset + limit) * assets /
  // carriers rows until the page is full; the plain statement reads and
  // sorts every carrier. Both give the same page.
  const double wanted = static_cast<double>(std::max<std::int64_t>(offset, 0)) + static_cast<double>(limit);
  const double c = static_cast<double>(carriers);
  if (limit < 0 || wanted * static_cast<double>(assets) >= 1.5 * c * c) {
    return query_assets(conn.conn(), color_page_sql(), limit, offset, folder_id, project_id, bucket,
                        flag(hide_project_assets));
  }
  // The plain statement draws the carriers from the bucket's id list in
  // ascending id order and sorts them stably: ties on created_at come by id.
  static const std::string sql = with_columns(
      "SELECT ",
      " FROM assets WHERE library_hidden=0 AND (?3 IS NULL OR folder_id IS ?3) AND (?4 IS NULL OR "
      "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?4)) AND "
      "EXISTS(SELECT 1 FROM asset_colors c WHERE c.asset_id = assets.id AND c.bucket = ?5) AND (?6 = 0 OR ?4 IS "
      "NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER BY created_at "
      "DESC, id LIMIT ?1 OFFSET ?2");
  return query_assets(conn.conn(), sql, limit, offset, folder_id, project_id, bucket, flag(hide_project_assets));
}

Result<std::vector<AssetRecord>> list_generation_group(db::DbState& db, std::string_view asset_id,
                                                       ProjectId project_id) {
  static const std::string sql = with_columns(
      "SELECT ",
      " FROM assets WHERE library_hidden=0 AND generation_session_id IN ( SELECT gc.session_id FROM "
      "generation_conversations gc WHERE gc.conversation_id = ( SELECT conversation_id FROM "
      "generation_conversations WHERE session_id = (SELECT generation_session_id FROM assets WHERE "
      "library_hidden=0 AND id = ?1)) UNION ALL SELECT generation_session_id FROM assets WHERE library_hidden=0 "
      "AND id = ?1) AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND "
      "pa.project_id IS ?2)) ORDER BY id ASC");
  auto conn = db::read(db);
  return query_assets(conn.conn(), sql, asset_id, project_id);
}

Result<std::vector<AssetRecord>> get_assets_by_ids(db::DbState& db, std::span<const std::string> ids) {
  static const std::string sql = with_columns("SELECT ", " FROM assets WHERE id = ?1");
  auto conn = db::read(db);
  // One snapshot for the whole list, as the one lock gave before.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  TRY_ASSIGN(db::Statement st, conn->prepare_cached(sql));
  std::vector<AssetRecord> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    TRY(st.reset());
    TRY(st.bind_all(id));
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) continue;
    TRY_ASSIGN(AssetRecord rec, asset_from_row(st.row()));
    out.push_back(std::move(rec));
  }
  TRY(st.reset());
  TRY(tx.commit());
  return out;
}

}  // namespace lumenarch::core::library
