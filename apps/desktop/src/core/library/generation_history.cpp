/*
 * Rebuilds the generation session an asset belongs to from the payloads stored in analyses.
 * generation_history finds the session id and calls generation_history_for_session on the same
 * connection, which reads the rows in time order, folds neighbouring images into turns and then
 * replaces reference paths by asset records. prompted_assets_by_store_path does that look-up,
 * first in the assets table and then, for paths still open, among the picture files of the
 * annotations folder. Provider, visual profile and session references come from the first row,
 * while media, ratio and video options come from the first turn.
 */
#include "core/library/generation_history.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/captions/caption.hpp"
#include "core/library/assets.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/probe.hpp"

namespace lumenarch::core::library {

namespace stdfs = std::filesystem;

namespace {

// Malformed payloads count as payloads without keys, so one damaged row
// cannot fail the whole history (json_extract raises on malformed JSON).
constexpr std::string_view kSessionSql =
    "SELECT CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.prompt') END, "
    "CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.prompt_raw') END, a.store_path, an.payload "
    "FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE an.kind = 'generation_meta' AND "
    "CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.session_id') END = ?1 AND "
    "(?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?2)) "
    "ORDER BY an.created_at ASC, an.id ASC";

constexpr std::string_view kMemberSql =
    "SELECT EXISTS(SELECT 1 FROM project_assets WHERE project_id = ?1 AND asset_id = ?2)";

// With a null ?2 the project does not matter. Otherwise an asset outside the project yields no
// row, just like an unknown id.
constexpr std::string_view kAssetSessionSql =
    "SELECT generation_session_id FROM assets a WHERE a.id = ?1 AND (?2 IS NULL OR EXISTS(SELECT 1 FROM "
    "project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?2))";

// The pointer borrows from `payload` and is good only while that value lives unchanged.
const json::Value* member(const json::Value& payload, std::string_view key) {
  return payload.is_object() ? payload.as_object().find(key) : nullptr;
}

// A value of another type counts as absent, so callers need no separate error path for odd
// payloads.
std::optional<std::string> text_of(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Entries that are not strings are dropped and the rest keep their order: ["a", 3, "b"] gives a,
// b.
std::vector<std::string> strings_of(const json::Value& payload, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(payload, key);
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Strings and nulls only; anything else gives no ids at all.
std::vector<std::optional<std::string>> node_ids_of(const json::Value& payload) {
  // A null keeps its place, so positions stay true: ["n1", null, "n2"] gives three entries, while
  // ["n1", 3] gives none.
  std::vector<std::optional<std::string>> out;
  const json::Value* v = member(payload, "reference_node_ids");
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->as_array()) {
    if (e.is_string())
      out.emplace_back(e.as_string());
    else if (e.is_null())
      out.emplace_back(std::nullopt);
    else
      return {};
  }
  return out;
}

// Holds copies of one result row, so the statement can be finished before the look-ups that
// follow.
struct SessionRow {
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_raw;
  std::optional<std::string> store_path;
  json::Value payload;
};

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// A turn key on the last turn decides alone: with "k1" there, a row with "k1" joins whatever its
// prompt, and a row without a key does not. If the last turn has no key, the row must have none
// either and must agree on prompt, applied prompt and submit id, where two absent values count as
// equal.
bool joins(const GenerationTurn& last, const std::string& prompt, const std::optional<std::string>& applied,
           const std::optional<std::string>& turn_key, const std::optional<std::string>& submit_id) {
  if (last.turn_key) return turn_key && *turn_key == *last.turn_key;
  return !turn_key && prompt == last.prompt && same_optional(applied, last.applied_prompt) &&
         same_optional(submit_id, last.submit_id);
}

// File names may hold bytes that are not valid UTF-8, and those must not get into a record's text.
std::optional<std::string> utf8_text(const stdfs::path& p) {
  std::string s = p.string();
  if (!base::utf8::is_valid(s)) return std::nullopt;
  return s;
}

// A picture of the annotations folder described by itself and its sidecar.
std::optional<PromptedAssetRecord> annotation_export(const std::string& path, const stdfs::path& folder) {
  // The overloads taking `ec` report failure without throwing. canonical also fails for a path
  // that does not exist, so a deleted picture simply gives no record.
  std::error_code ec;
  // Links and ".." resolved first, so neither can lead out of the folder.
  const stdfs::path real_folder = stdfs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const stdfs::path file(path);
  const stdfs::path real_file = stdfs::canonical(file, ec);
  if (ec) return std::nullopt;
  if (!base::fs::is_inside(real_file, real_folder) || base::fs::same_path(real_file, real_folder)) return std::nullopt;
  if (!stdfs::is_regular_file(real_file, ec) || ec) return std::nullopt;
  // Taken from the path as listed, not from the resolved one: abc.png gets the id "abc" and the
  // sidecar abc.json beside it, even when it is a link to another file in the folder.
  std::optional<std::string> stem = utf8_text(file.stem());
  if (!stem) return std::nullopt;
  auto probed = media::probe::probe_media(real_file);
  if (!probed) return std::nullopt;

  PromptedAssetRecord rec;
  records::AssetRecord& a = rec.asset;
  a.id = *stem;
  a.name = *stem;
  std::optional<std::string> ext = utf8_text(file.extension());
  // The extension includes its dot, so ".jpg" becomes "jpg". A name with no extension, or with a
  // bare dot at its end, falls back to "png".
  a.ext = ext && ext->size() > 1 ? ext->substr(1) : std::string("png");
  a.store_path = path;
  a.thumb_path = path;
  a.size = static_cast<std::int64_t>(probed->size);
  a.width = static_cast<std::int64_t>(probed->width);
  a.height = static_cast<std::int64_t>(probed->height);
  a.duration = 0.0;
  a.source = "annotation";

  stdfs::path sidecar = file;
  sidecar.replace_extension(".json");
  auto text = base::fs::read_file(sidecar);
  // The record is usable from here on. A sidecar that is missing, malformed or not an object costs
  // its extra details and not the picture.
  if (!text) return rec;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return rec;
  // Name and extension from the sidecar replace those of the file; the id remains the stem.
  if (auto name = text_of(*parsed, "name")) a.name = *name;
  if (auto e = text_of(*parsed, "ext")) a.ext = *e;
  if (const json::Value* annotation = member(*parsed, "annotation")) {
    auto section = captions::annotation_section(json::to_string(*annotation),
                                                std::string(captions::kAnnotationIdPrefix) + *stem);
    // An annotation that gives no section leaves `sections` unset, and the record is still
    // returned.
    if (section) rec.sections = std::vector<records::CaptionSection>{std::move(*section)};
  }
  return rec;
}

}  // namespace

void GenerationSession::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("session_id", session_id);
  w.field("media", media);
  records::write_video_options(w, video_options);
  w.field("ratio", ratio);
  GenerationTurn::write_turns_entry(w, turns);
  PromptedAssetRecord::write_entry(w, "references", references);
  // The key is left out when there are none, whereas references go to their writer even when
  // empty.
  if (!dimension_assets.empty()) PromptedAssetRecord::write_entry(w, "dimension_assets", dimension_assets);
  w.field("provider", provider);
  records::write_visual_profile(w, visual_profile);
  w.end_object();
}

stdfs::path annotations_folder(const stdfs::path& library_root) { return library_root / "annotations"; }

Result<std::unordered_map<std::string, PromptedAssetRecord>> prompted_assets_by_store_path(
    db::Connection& conn, std::span<const std::string> store_paths, const std::optional<std::string>& project_id,
    const std::optional<stdfs::path>& annotations) {
  std::unordered_map<std::string, PromptedAssetRecord> out;
  if (store_paths.empty()) return out;

  std::string sql = fmt::format("SELECT {} FROM assets WHERE store_path IN (", records::ASSET_COLUMNS);
  // Three paths give "IN (?1, ?2, ?3". SQLite numbers placeholders from 1, hence i + 1 here and in
  // the binding below.
  for (std::size_t i = 0; i < store_paths.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 1);
  sql += ")";
  // Not cached, since the text changes with the number of paths.
  TRY_ASSIGN(db::Statement st, conn.prepare(sql));
  for (std::size_t i = 0; i < store_paths.size(); ++i) TRY(st.bind_text(static_cast<int>(i + 1), store_paths[i]));
  for (;;) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TRY_ASSIGN(records::AssetRecord a, asset_from_row(st.row()));
    if (project_id) {
      TRY_ASSIGN(bool is_member, conn.query_row(kMemberSql, [](db::Row r) { return r.get_bool(0); }, *project_id, a.id));
      // A path dropped here is missing from `out`, so the annotations loop below tries it as well.
      if (!is_member) continue;
    }
    if (!a.store_path) continue;
    // Copied before the record is moved away. When two rows share a path, the one read last stays
    // in the map.
    std::string key = *a.store_path;
    PromptedAssetRecord rec;
    rec.asset = std::move(a);
    out.insert_or_assign(std::move(key), std::move(rec));
  }

  if (annotations) {
    for (const std::string& path : store_paths) {
      // A row from the table wins over the file, and a path listed twice is not probed again once
      // it has a record.
      if (out.contains(path)) continue;
      if (auto rec = annotation_export(path, *annotations)) out.emplace(path, std::move(*rec));
    }
  }
  return out;
}

Result<GenerationSession> generation_history_for_session(db::Connection& conn, std::string_view session_id,
                                                         const std::optional<std::string>& project_id,
                                                         const std::optional<stdfs::path>& annotations) {
  std::vector<SessionRow> rows;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(kSessionSql));
    TRY(st.bind_all(session_id, project_id));
    for (;;) {
      TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      db::Row r = st.row();
      SessionRow row;
      TRY_ASSIGN(row.prompt, r.get_opt_text(0));
      TRY_ASSIGN(row.prompt_raw, r.get_opt_text(1));
      TRY_ASSIGN(row.store_path, r.get_opt_text(2));
      TRY_ASSIGN(std::string payload, r.get_text(3));
      // A payload the parser refuses leaves the default value in place, and the row is kept.
      if (auto parsed = json::parse(payload)) row.payload = std::move(*parsed);
      rows.push_back(std::move(row));
    }
  }

  GenerationSession session;
  session.session_id = std::string(session_id);
  std::vector<std::string> session_refs;
  std::vector<std::string> dimension_sources;
  if (!rows.empty()) {
    // Taken before rows are filtered, so the first row supplies these values even if it lacks a
    // prompt or path and adds no turn.
    const json::Value& first = rows.front().payload;
    session_refs = strings_of(first, "references");
    dimension_sources = strings_of(first, "dimension_sources");
    session.provider = text_of(first, "provider");
    if (const json::Value* c = member(first, "visual_profile_capsule")) {
      auto capsule = records::VisualProfileCapsule::from_value(*c);
      if (capsule) session.visual_profile = std::move(*capsule);
    }
  }

  for (SessionRow& row : rows) {
    // Without a prompt there is no turn to match or start, and without a store path there is no
    // image to add.
    if (!row.prompt || !row.store_path) continue;
    const json::Value& p = row.payload;
    std::optional<std::string> applied = text_of(p, "applied_prompt");
    std::optional<std::string> turn_key = text_of(p, "turn_key");
    std::optional<std::string> submit_id = text_of(p, "submit_id");
    // Only the latest turn is compared. Rows without keys and with prompts A, A, B, A therefore
    // give three turns, of two, one and one images. A joining row adds its image and nothing else;
    // the other fields stay those of the row that opened the turn.
    if (!session.turns.empty() && joins(session.turns.back(), *row.prompt, applied, turn_key, submit_id)) {
      session.turns.back().images.push_back(std::move(*row.store_path));
      continue;
    }
    GenerationTurn t;
    // The moves below are fine only after joins has compared these values.
    t.submit_id = std::move(submit_id);
    t.project_id = text_of(p, "project_id");
    t.provider = text_of(p, "provider");
    t.reference_node_ids = node_ids_of(p);
    t.prompt = std::move(*row.prompt);
    t.media = text_of(p, "media").value_or("image");
    // An explicit null is treated like a missing key.
    if (const json::Value* v = member(p, "video_options"); v && !v->is_null()) t.video_options = *v;
    t.ratio = text_of(p, "ratio");
    t.turn_key = std::move(turn_key);
    t.applied_prompt = std::move(applied);
    t.prompt_raw = std::move(row.prompt_raw);
    t.images.push_back(std::move(*row.store_path));
    t.references = strings_of(p, "references");
    session.turns.push_back(std::move(t));
  }

  if (!session_refs.empty()) {
    TRY_ASSIGN(auto found, prompted_assets_by_store_path(conn, session_refs, project_id, annotations));
    // `found` has no order of its own, so the payload's list is walked and repeats are dropped: a,
    // b, a gives a, b. A path without a record is left out.
    std::unordered_set<std::string> seen;
    for (const std::string& path : session_refs) {
      if (!seen.insert(path).second) continue;
      if (auto it = found.find(path); it != found.end()) session.references.push_back(it->second);
    }
  }

  std::vector<std::string> turn_refs;
  for (const GenerationTurn& t : session.turns) turn_refs.insert(turn_refs.end(), t.references.begin(), t.references.end());
  // One query serves the references of all turns. unique removes only neighbouring repeats, so the
  // list must be sorted first.
  std::sort(turn_refs.begin(), turn_refs.end());
  turn_refs.erase(std::unique(turn_refs.begin(), turn_refs.end()), turn_refs.end());
  if (!turn_refs.empty()) {
    TRY_ASSIGN(auto found, prompted_assets_by_store_path(conn, turn_refs, project_id, annotations));
    // Each turn keeps its own order and repeats. Records are copied, as several turns may share
    // one.
    for (GenerationTurn& t : session.turns)
      for (const std::string& path : t.references)
        if (auto it = found.find(path); it != found.end()) t.ref_assets.push_back(it->second);
  }

  std::unordered_set<std::string> seen_ids;
  // These are asset ids and not paths, so they are looked up one at a time; one with no result is
  // left out.
  for (const std::string& id : dimension_sources) {
    if (!seen_ids.insert(id).second) continue;
    if (auto found = captions::find_prompted_asset(conn, id)) session.dimension_assets.push_back(std::move(*found));
  }

  // Without turns these fields keep their defaults.
  if (!session.turns.empty()) {
    const GenerationTurn& first = session.turns.front();
    session.media = first.media;
    session.ratio = first.ratio;
    session.video_options = first.video_options;
  }
  return session;
}

Result<GenerationSession> generation_history(db::DbState& db, std::string_view asset_id,
                                             const std::optional<std::string>& project_id,
                                             const stdfs::path& annotations) {
  auto conn = db::read(db);
  // One snapshot from the session look-up to the last reference.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn.conn()));
  std::optional<std::string> session_id;
  {
    TRY_ASSIGN(db::Statement st, conn->prepare_cached(kAssetSessionSql));
    TRY(st.bind_all(asset_id, project_id));
    TRY_ASSIGN(bool found, st.step());
    if (found) {
      TRY_ASSIGN(session_id, st.row().get_opt_text(0));
    }
  }
  // An unknown asset, one outside the project and one with no session id all end here with an
  // empty session and no error. Leaving without the commit loses nothing, as only reads have run.
  if (!session_id) return GenerationSession{};
  TRY_ASSIGN(GenerationSession session, generation_history_for_session(*conn, *session_id, project_id, annotations));
  TRY(tx.commit());
  return session;
}

}  // namespace lumenarch::core::library
