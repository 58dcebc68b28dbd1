/*
 * Keeps one layer workspace per asset: the JSON text goes into a file under a fresh name, and an
 * analyses row holds that name. Saving checks the workspace, writes and flushes the file, swaps
 * the row in a transaction, and only then deletes the files the old rows named, so a failed save
 * leaves the earlier workspace in place. Loading starts at the row and checks both the name and
 * the content again. The file and row writes run under a db::WritePass, which one save_workspace
 * takes itself and the other gets from its caller.
 */
#include "core/layers/workspace_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "core/layers/workspace_check.hpp"
#include "core/library/analyses.hpp"
#include "core/library/assets.hpp"
#include "db/statement.hpp"
#include "db/transaction.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::core::layers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonSuffix = ".json";
constexpr std::size_t kUlidLength = 26;

// The ULID alphabet, Crockford's Base32, has no I, L, O or U; lower case is accepted too.
bool is_ulid_char(char c) {
  if (c >= '0' && c <= '9') return true;
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return upper >= 'A' && upper <= 'Z' && upper != 'I' && upper != 'L' && upper != 'O' && upper != 'U';
}

// The compact text of a workspace the asset may store, or why not.
Result<std::string> workspace_text(db::DbState& db, std::string_view asset_id, const json::Value& workspace) {
  TRY_ASSIGN(std::optional<library::AssetRecord> asset, library::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other(std::string(kMissingAssetMessage)));
  std::string text = json::to_string(workspace);
  // The cheap size test comes before the full check, which may decode many images.
  if (text.size() > kMaxWorkspaceBytes) return fail(invalid_layer_data());
  TRY(check_workspace_json(workspace));
  return text;
}

// A new file holding `text`, flushed to disk. Whatever part of it was
// written is removed again on failure: no row names it, so nothing else
// would ever clean it up.
Status write_workspace_file(const fs::path& path, std::string_view text) {
  // If creation fails, this returns before the unlink below, so a file already at that path is not
  // deleted.
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::create_exclusive(path, 0666));
  Status st = base::fs::write_all(fd.get(), text);
  if (st && ::fsync(fd.get()) != 0) st = fail(base::fs::io_error());
  // release gives up the descriptor before close, so `fd` does not close it a second time. An
  // interrupted close counts as done, since fsync has already flushed the data.
  if (st && ::close(fd.release()) != 0 && errno != EINTR) st = fail(base::fs::io_error());
  if (!st) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return st;
}

Status store_text(const db::WritePass& held, const fs::path& root, db::DbState& db, std::string_view asset_id,
                  std::string_view text) {
  const fs::path folder = root / kLayersFolder;
  TRY(base::fs::create_dir_all(folder));
  const std::string file_name = base::ids::new_ulid_string() + std::string(kJsonSuffix);
  const fs::path file = folder / file_name;
  TRY(write_workspace_file(file, text));
  auto previous = store_workspace_row(held, db, asset_id, file_name);
  // The row change failed, so no row names the new file and it is removed; the old files are not
  // touched.
  if (!previous) {
    ::unlink(file.c_str());
    return fail(std::move(previous).error());
  }
  // Only names of our own making lead to a file operation; a payload that
  // points anywhere else stays untouched.
  for (const std::string& name : *previous) {
    if (is_workspace_file_name(name)) ::unlink((folder / name).c_str());
  }
  return {};
}

}  // namespace

// Exactly 31 characters: 26 and then ".json". None of the first 26 can be a slash or a dot, so an
// accepted name cannot lead out of the folder.
bool is_workspace_file_name(std::string_view name) {
  if (name.size() != kUlidLength + kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) return false;
  for (char c : name.substr(0, kUlidLength)) {
    if (!is_ulid_char(c)) return false;
  }
  return true;
}

Status save_workspace(const fs::path& root, db::DbState& db, std::string_view asset_id,
                      const json::Value& workspace) {
  // The check may decode hundreds of images; a relocation need not wait
  // for it, only for the writes.
  TRY_ASSIGN(std::string text, workspace_text(db, asset_id, workspace));
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return store_text(pass, root, db, asset_id, text);
}

// For a caller that already holds the pass; here the check runs while it is held.
Status save_workspace(const db::WritePass& held, const fs::path& root, db::DbState& db, std::string_view asset_id,
                      const json::Value& workspace) {
  TRY_ASSIGN(std::string text, workspace_text(db, asset_id, workspace));
  return store_text(held, root, db, asset_id, text);
}

// Swaps the asset's row and returns the payloads of the rows it replaced, so that the caller can
// delete their files after the commit. The unnamed WritePass is not read; it makes callers show
// that they hold one.
Result<std::vector<std::string>> store_workspace_row(const db::WritePass&, db::DbState& db, std::string_view asset_id,
                                                     std::string_view file_name) {
  auto lock = db.lock();
  // Immediate takes SQLite's write lock at the start, so no other connection can change the rows
  // between the select and the delete.
  TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(lock.conn(), db::TxMode::Immediate));
  TRY_ASSIGN(db::Statement select,
             lock->prepare_cached("SELECT payload FROM analyses WHERE asset_id=?1 AND kind='layer_workspace'"));
  TRY(select.bind_all(asset_id));
  TRY_ASSIGN(std::vector<std::string> previous, select.query_map([](db::Row r) { return r.get_text(0); }));
  TRY(lock->execute("DELETE FROM analyses WHERE asset_id=?1 AND kind='layer_workspace'", asset_id));
  TRY(lock->execute("INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES(?1,?2,'layer_workspace',?3,?4)",
                    base::ids::new_ulid_string(), asset_id, file_name, base::time::now_unix_seconds()));
  TRY(tx.commit());
  return previous;
}

// An asset without a row gives a null value, while a row whose file is missing gives an error.
Result<json::Value> load_workspace(const fs::path& root, db::DbState& db, std::string_view asset_id) {
  TRY_ASSIGN(std::vector<library::AnalysisRecord> rows, library::list_analyses_by_asset(db, asset_id));
  const library::AnalysisRecord* current = nullptr;
  for (const auto& row : rows) {
    if (row.kind == kWorkspaceKind) {
      current = &row;
      break;
    }
  }
  if (!current) return json::Value(nullptr);
  // A payload is never followed outside the folder.
  if (!is_workspace_file_name(current->payload)) return fail(invalid_layer_data());
  const fs::path file = root / kLayersFolder / current->payload;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return fail(base::fs::io_error());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWorkspaceBytes) return fail(invalid_layer_data());
  TRY_ASSIGN(std::string text, base::fs::read_file(file));
  if (text.size() > kMaxWorkspaceBytes) return fail(invalid_layer_data());  // grew since the stat
  auto value = json::parse(text);
  if (!value) return fail(json::app_error(value.error()));
  // The file may have changed on disk since it was saved, so it has to pass the same check again.
  TRY(check_workspace_json(*value));
  return std::move(*value);
}

// Goes by the rows alone; whether their files exist is not looked at.
Result<std::vector<std::string>> workspace_asset_ids(db::DbState& db) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached("SELECT DISTINCT asset_id FROM analyses WHERE kind='layer_workspace'"));
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

}  // namespace lumenarch::core::layers
