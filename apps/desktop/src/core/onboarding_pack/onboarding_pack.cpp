/*
 * Checks a sample pack against the built-in manifest and installs its rows and files into a
 * project. install_into_project drives the work: verify yields the Pack, remap_rows gives its rows
 * fresh ids, and install copies the samples, inserts the rows table by table and commits. Rows are
 * edited in place along the way, so ids must be remapped before install derives file names from
 * them. The database undoes itself by rollback, but copied files do not, so their paths are
 * collected in `copied` and removed when the install fails.
 */
#include "core/onboarding_pack/onboarding_pack.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/external/files.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::onboarding_pack {

namespace fs = std::filesystem;

namespace {

// The order the rows go in: every table before the ones that refer to it.
constexpr std::array<std::string_view, 11> kInstallOrder = {
    "project_canvases", "assets",        "project_assets",     "asset_colors", "analyses",     "creative_threads",
    "canvas_nodes",     "canvas_groups", "canvas_group_items", "canvas_edges", "canvas_views",
};

// Malformed manifests, rows and values share this one error, which does not name the field at
// fault.
AppError invalid_field() { return AppError::other(std::string(kInvalidField)); }

// Column names are spliced into the statements; the pack's own are plain
// lower-case words, and nothing else is let through even if a caller hands
// over rows of its own.
bool plain_column(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A missing key and a value of another kind fail alike, so callers receive a real string or stop.
Result<std::string> text_member(const json::Object& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (!v || !v->is_string()) return fail(invalid_field());
  return v->as_string();
}

std::string path_text(const fs::path& p) { return base::utf8::from_lossy(p.string()); }

// Copies one sample into the library and records it as written.
Status copy_sample(const fs::path& from, const fs::path& to, std::vector<fs::path>& copied) {
  // The dated store folder may not exist yet, so the parents are made before the copy.
  TRY(base::fs::create_dir_all(to.parent_path()));
  // Never over an existing file: what is listed is removed on failure, so
  // only files this install made may be listed.
  TRY(base::fs::copy_file(from, to, base::fs::CopyMode::NoReplace));
  // Listed only after the copy succeeded; a path listed earlier could name somebody else's file,
  // which the cleanup would then delete.
  copied.push_back(to);
  return {};
}

// Copies the samples of one asset row and rewrites its path columns from pack-relative names to
// the places in the library. The destinations come from the row's id, so the id must already be
// the fresh one.
Status place_asset_files(const fs::path& folder, json::Object& row, const library::LibraryPaths& paths,
                         std::vector<fs::path>& copied) {
  TRY_ASSIGN(std::string id, text_member(row, "id"));
  TRY_ASSIGN(std::string ext, text_member(row, "ext"));
  TRY_ASSIGN(std::string origin, text_member(row, "origin_path"));
  // Both columns must be present, though they may be null: the loop below dereferences what `find`
  // returns without checking it again.
  if (!row.contains("store_path") || !row.contains("thumb_path")) return fail(invalid_field());
  const fs::path store = ingest::dated_store_path(paths.images, id, ext);
  const fs::path thumb = library::thumbnail_path(paths.thumbnails, id);
  row.insert_or_assign("origin_path", json::Value(path_text(folder / origin)));
  for (auto [column, dest] : {std::pair<std::string_view, const fs::path*>{"store_path", &store},
                              std::pair<std::string_view, const fs::path*>{"thumb_path", &thumb}}) {
    json::Value* v = row.find(column);
    // A null path means the asset has no such sample; the column is then stored unchanged.
    if (!v->is_string()) continue;
    TRY(copy_sample(folder / v->as_string(), *dest, copied));
    *v = json::Value(path_text(*dest));
  }
  return {};
}

Status bind_value(db::Statement& st, int idx, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return st.bind_null(idx);
    case json::Kind::Unsigned:
      // SQLite integers are signed 64-bit. 9223372036854775808, one above the maximum, would turn
      // negative in the cast, so it is bound as a floating-point number instead.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return st.bind_f64(idx, static_cast<double>(v.as_unsigned()));
      return st.bind_i64(idx, static_cast<std::int64_t>(v.as_unsigned()));
    case json::Kind::Negative: return st.bind_i64(idx, v.as_negative());
    case json::Kind::Float: return st.bind_f64(idx, v.as_float());
    case json::Kind::String: return st.bind_text(idx, v.as_string());
    // These kinds have no column form here. JSON content has to arrive already written as text, as
    // the payload and draft columns do.
    case json::Kind::Bool:
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
  return fail(invalid_field());
}

// Builds the statement from the row's own keys: members "id" and "name" for table assets give
// "INSERT INTO assets (id,name) VALUES (?,?)". Both loops walk the same object in the same order,
// which is what pairs each value with its column.
Status insert_row(db::Connection& conn, std::string_view table, const json::Object& row) {
  std::string columns, marks;
  for (const json::Member& m : row) {
    // A column name cannot be a bound parameter, so it must pass this check before it becomes part
    // of the SQL text.
    if (!plain_column(m.key)) return fail(invalid_field());
    if (!columns.empty()) {
      columns += ',';
      marks += ',';
    }
    columns += m.key;
    marks += '?';
  }
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, marks)));
  int idx = 0;
  // SQLite numbers parameters from 1, hence the increment before the bind.
  for (const json::Member& m : row) TRY(bind_value(st, ++idx, m.value));
  TRY(st.execute());
  return {};
}

template <class... A>
Result<bool> exists(db::Connection& conn, std::string_view sql, const A&... args) {
  return conn.query_row(sql, [](db::Row r) { return r.get_bool(0); }, args...);
}

}  // namespace

Result<Pack> read_builtin() {
  auto value = json::parse(builtin_manifest());
  if (!value) return fail(json::app_error(value.error()));
  Pack pack;
  const json::Value& v = *value;
  // The three members are checked together up front, so the accessors below are used on the kinds
  // they expect.
  if (!v["version"].is_string() || !v["files"].is_object() || !v["tables"].is_object())
    return fail(invalid_field());
  pack.version = v["version"].as_string();
  for (const json::Member& m : v["files"].as_object()) {
    if (!m.value.is_string()) return fail(invalid_field());
    pack.files.emplace(m.key, m.value.as_string());
  }
  for (const json::Member& t : v["tables"].as_object()) {
    if (!t.value.is_array()) return fail(invalid_field());
    Rows rows;
    rows.reserve(t.value.as_array().size());
    for (const json::Value& row : t.value.as_array()) {
      if (!row.is_object()) return fail(invalid_field());
      rows.push_back(row.as_object());
    }
    pack.tables.emplace(t.key, std::move(rows));
  }
  return pack;
}

Result<Pack> verify(const fs::path& folder) {
  TRY_ASSIGN(std::string manifest, base::fs::read_file(folder / kManifestName));
  // Comparing the whole text comes first, so the file names and digests used below are the
  // built-in ones and not whatever the folder claims.
  if (manifest != builtin_manifest()) return fail(AppError::other(std::string(kVersionMismatch)));
  TRY_ASSIGN(Pack pack, read_builtin());
  for (const auto& [name, digest] : pack.files) {
    TRY_ASSIGN(std::string actual, external::file_fingerprint(folder / name));
    if (actual != digest) return fail(AppError::other(std::string(kFileDamaged) + name));
  }
  return pack;
}

void remap_ids(json::Value& value, const IdMap& ids) {
  switch (value.kind()) {
    case json::Kind::String: {
      auto it = ids.find(value.as_string());
      // The replacement is not looked up again, so a new id that happened to equal another key
      // would stay as it is.
      if (it != ids.end()) value.as_string() = it->second;
      return;
    }
    case json::Kind::Array:
      for (json::Value& item : value.as_array()) remap_ids(item, ids);
      return;
    case json::Kind::Object:
      for (json::Member& m : value.as_object()) remap_ids(m.value, ids);
      return;
    default: return;
  }
}

Status install(db::Transaction tx, const fs::path& folder, std::string_view version,
               std::map<std::string, Rows>& tables, const library::LibraryPaths& paths,
               std::string_view project_id, std::vector<fs::path>& copied) {
  // Every table must be present before the first file is copied. It also means the `at` calls
  // below cannot throw; a table without rows needs an empty array.
  for (std::string_view table : kInstallOrder)
    if (!tables.contains(std::string(table))) return fail(invalid_field());

  // Files go first because this step writes the final library paths into the asset rows that are
  // inserted afterwards.
  for (json::Object& row : tables.at("assets")) TRY(place_asset_files(folder, row, paths, copied));

  db::Connection& conn = tx.conn();
  for (std::string_view table : kInstallOrder) {
    if (table == "project_canvases") {
      TRY_ASSIGN(bool has_canvas,
                 exists(conn, "SELECT EXISTS(SELECT 1 FROM project_canvases WHERE project_id=?1)", project_id));
      if (has_canvas) continue;  // the project keeps its own canvas row and draft
    }
    // The pack brings its own view rows, so the ones the project already has make way for them.
    if (table == "canvas_views") TRY(conn.execute("DELETE FROM canvas_views WHERE project_id=?1", project_id));
    for (const json::Object& row : tables.at(std::string(table))) TRY(insert_row(conn, table, row));
  }
  // Written in the same transaction as the rows, so the "already present" check in
  // install_into_project finds this record only when the whole pack was committed.
  TRY(conn.execute("INSERT INTO onboarding_imports(project_id,pack_version,imported_at) VALUES (?1,?2,unixepoch())",
                   project_id, version));
  return tx.commit();
}

namespace {

// Each row id and the project placeholder become fresh ids, inside the JSON
// texts of payloads and drafts as well.
Status remap_rows(std::map<std::string, Rows>& tables, std::string_view project_id) {
  // The placeholder maps to the real project id, so rows that carry "pack:project" end up pointing
  // at the receiving project.
  IdMap ids{{"pack:project", std::string(project_id)}};
  // All ids are collected before one is replaced, because a row may refer to a table visited
  // later: the map is sorted by name, so "analyses" comes before the "assets" its rows can point
  // to.
  for (auto& [table, rows] : tables)
    for (const json::Object& row : rows)
      if (const json::Value* id = row.find("id"); id && id->is_string()) ids[id->as_string()] = base::ids::new_ulid_string();
  for (auto& [table, rows] : tables) {
    for (json::Object& row : rows) {
      for (json::Member& m : row) {
        // These columns hold JSON as text, and the text as a whole never equals an id. It has to
        // be parsed, remapped inside and written back; text that does not parse fails the install.
        if ((m.key == "payload_json" || m.key == "draft_json") && m.value.is_string()) {
          auto parsed = json::parse(m.value.as_string());
          if (!parsed) return fail(json::app_error(parsed.error()));
          remap_ids(*parsed, ids);
          m.value = json::Value(json::to_string(*parsed));
        } else {
          remap_ids(m.value, ids);
        }
      }
    }
  }
  return {};
}

}  // namespace

Result<ProjectInstall> install_into_project(const library::LibraryPaths& paths, db::DbState& db, const fs::path& folder,
                                            const std::string& project_id) {
  // Reading and hashing the files is done before the write pass and the lock are taken, so other
  // writers do not wait for it.
  TRY_ASSIGN(Pack pack, verify(folder));
  const auto assets = pack.tables.find("assets");
  const auto count = static_cast<std::int64_t>(assets == pack.tables.end() ? 0 : assets->second.size());

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  std::vector<fs::path> copied;
  // The lambda bounds the lock and the transaction: whichever way it returns, both have ended
  // before the cleanup below removes files.
  Result<bool> installed = [&]() -> Result<bool> {
    auto lock = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
    TRY_ASSIGN(bool live, exists(*lock, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1 AND archived_at IS NULL)",
                                 project_id));
    if (!live) return fail(AppError::other(std::string(kPackNeedsProject)));
    TRY_ASSIGN(bool present,
               exists(*lock, "SELECT EXISTS(SELECT 1 FROM onboarding_imports WHERE project_id=?1 AND pack_version=?2)",
                      project_id, pack.version));
    if (present) return false;  // already in this project: rolled back, nothing written
    TRY(remap_rows(pack.tables, project_id));
    TRY(install(std::move(tx), folder, pack.version, pack.tables, paths, project_id, copied));
    return true;
  }();
  if (!installed) {
    // A file that cannot be removed is passed over, so the caller gets the install's own error and
    // the remaining files are still tried.
    for (const fs::path& p : copied) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    return fail(std::move(installed).error());
  }
  // The count is the pack's number of assets even when nothing was installed: a second import of a
  // pack with 5 assets answers 5 and false.
  return ProjectInstall{count, *installed};
}

}  // namespace lumenarch::core::onboarding_pack
