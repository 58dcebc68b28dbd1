/*
 * Turns rows of the assets table into records and writes new ones. A whole AssetRecord is built by
 * asset_from_row, which finds its columns by name, so a select that feeds it lists ASSET_COLUMNS;
 * the narrower look-ups pick two columns and read them by position. A function given a DbState
 * holds its lock while the statement runs, and get_asset_locked serves callers that hold a
 * connection already. insert_asset needs a write pass before it takes the lock. Failures travel
 * back through TRY and TRY_ASSIGN, while a missing row is an ordinary empty result.
 */
#include "core/library/assets.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "media/phash.hpp"

namespace lumenarch::core::library {

namespace {

// The fields are read in the order the statements select them, so the
// column after the last one found is tried first: one name per field
// instead of a walk over the row's names.
Result<int> column_index(const db::Row& row, std::string_view name, int& next) {
  // With the columns (name, id), a read of "id" misses at 0, is found by the loop at 1 and sets
  // next to 2; "name" then has no column 2 to try, is found at 0 and sets next to 1.
  const int n = row.column_count();
  if (next < n && base::ascii::iequal(row.column_name(next), name)) return next++;
  for (int i = 0; i < n; ++i) {
    if (base::ascii::iequal(row.column_name(i), name)) {
      next = i + 1;
      return i;
    }
  }
  // A missing column is an error and not an empty field, so a select that forgets a column cannot
  // pass for one that holds nulls.
  return fail(AppError(DbError{0, 0, fmt::format("Invalid column name: {}", name)}));
}

// Saturating width × height with absent sides as 0.
std::int64_t area_of(const AssetRecord& a) {
  std::int64_t w = a.width.value_or(0), h = a.height.value_or(0);
  std::int64_t out = 0;
  // Signed overflow is undefined in C++, hence the builtin. 4294967296 × 4294967296 is 2^64 and
  // gives the maximum; with one side negative it gives the minimum. A zero side cannot overflow,
  // so the two signs settle the direction.
  if (__builtin_mul_overflow(w, h, &out)) {
    return ((w < 0) != (h < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Text that is not UTF-8 would reach the interface as broken JSON; it fails
// the read like a value of the wrong storage class.
template <class T>
Status check_utf8(int i, std::string_view name, const T& value) {
  // Stays null for numbers, booleans and empty optionals, which then pass the check unread.
  const std::string* text = nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    text = &value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) text = &*value;
  }
  if (!text || base::utf8::is_valid(*text)) return {};
  return fail(AppError(DbError{
      0, 0, fmt::format("Conversion error from type Text at index: {}, name: {}, invalid utf-8", i, name)}));
}

// Reads one field by name with the getter of its type.
template <class T, class Getter>
Status read_field(const db::Row& row, std::string_view name, T& out, Getter getter, int& next) {
  // The getter is a pointer to a Row member, so the caller's choice of getter decides which column
  // values are accepted. `out` is already assigned when the UTF-8 check fails; asset_from_row
  // drops the whole record in that case.
  TRY_ASSIGN(int i, column_index(row, name, next));
  TRY_ASSIGN(out, (row.*getter)(i));
  return check_utf8(i, name, out);
}

}  // namespace

Result<AssetRecord> asset_from_row(const db::Row& row) {
  using R = db::Row;
  AssetRecord a;
  // Starts over for each row. The reads below work in another order too, but a name that is not at
  // `next` costs a walk. A field added here must also be in ASSET_COLUMNS, or the read fails with
  // "Invalid column name".
  int next = 0;
  TRY(read_field(row, "id", a.id, &R::get_text, next));
  TRY(read_field(row, "name", a.name, &R::get_text, next));
  TRY(read_field(row, "ext", a.ext, &R::get_opt_text, next));
  TRY(read_field(row, "origin_path", a.origin_path, &R::get_opt_text, next));
  TRY(read_field(row, "store_path", a.store_path, &R::get_opt_text, next));
  TRY(read_field(row, "thumb_path", a.thumb_path, &R::get_opt_text, next));
  TRY(read_field(row, "size", a.size, &R::get_opt_i64, next));
  TRY(read_field(row, "width", a.width, &R::get_opt_i64, next));
  TRY(read_field(row, "height", a.height, &R::get_opt_i64, next));
  TRY(read_field(row, "duration", a.duration, &R::get_opt_f64, next));
  TRY(read_field(row, "phash", a.phash, &R::get_opt_text, next));
  TRY(read_field(row, "colors", a.colors, &R::get_opt_text, next));
  TRY(read_field(row, "rating", a.rating, &R::get_opt_i64, next));
  TRY(read_field(row, "source", a.source, &R::get_opt_text, next));
  TRY(read_field(row, "source_url", a.source_url, &R::get_opt_text, next));
  TRY(read_field(row, "folder_id", a.folder_id, &R::get_opt_text, next));
  TRY(read_field(row, "created_at", a.created_at, &R::get_opt_i64, next));
  TRY(read_field(row, "file_mtime", a.file_mtime, &R::get_opt_i64, next));
  TRY(read_field(row, "generation_session_id", a.generation_session_id, &R::get_opt_text, next));
  TRY(read_field(row, "reference_count", a.reference_count, &R::get_i64, next));
  TRY(read_field(row, "library_hidden", a.library_hidden, &R::get_bool, next));
  return a;
}

Result<std::optional<AssetRecord>> get_asset_locked(db::Connection& conn, std::string_view id) {
  // Built once, on the first call. The id is bound rather than written into the text, so one
  // cached statement serves all ids.
  static const std::string sql = fmt::format("SELECT {} FROM assets WHERE id = ?1", ASSET_COLUMNS);
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
  TRY(st.bind_all(id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<AssetRecord>{};
  TRY_ASSIGN(AssetRecord a, asset_from_row(st.row()));
  return std::optional<AssetRecord>(std::move(a));
}

Result<std::optional<AssetRecord>> get_asset(db::DbState& db, std::string_view id) {
  auto lock = db.lock();
  return get_asset_locked(lock.conn(), id);
}

Status insert_asset(db::DbState& db, const AssetRecord& a) {
  // Pass first, lock second: the overload called here takes the lock while this pass is still
  // alive.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return insert_asset(pass, db, a);
}

Status insert_asset(const db::WritePass&, db::DbState& db, const AssetRecord& a) {
  auto lock = db.lock();
  // Columns, placeholders and arguments match by position, so a new column has to be added at the
  // same place in all three lists.
  TRY(lock->execute(
      "INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, height, "
      "duration, phash, colors, rating, source, source_url, folder_id, created_at, file_mtime, "
      "generation_session_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
      a.id, a.name, a.ext, a.origin_path, a.store_path, a.thumb_path, a.size, a.width, a.height,
      a.duration, a.phash, a.colors, a.rating, a.source, a.source_url, a.folder_id, a.created_at,
      a.file_mtime, a.generation_session_id));
  return {};
}

Result<std::optional<AssetRecord>> find_near_duplicate(db::DbState& db, std::string_view phash) {
  // Answers before the lock is taken, as the scan below reads each row that has a hash.
  if (!media::phash::phash_is_usable(phash)) return std::optional<AssetRecord>{};
  static const std::string sql = fmt::format("SELECT {} FROM assets WHERE phash IS NOT NULL", ASSET_COLUMNS);
  std::optional<AssetRecord> best;
  std::int64_t best_area = 0;
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached(sql));
  TRY(st.for_each([&](db::Row row) -> Status {
    TRY_ASSIGN(AssetRecord a, asset_from_row(row));
    // A row with an unusable hash is passed over, whereas a row that cannot be read ends the scan
    // with its error.
    if (!a.phash || !media::phash::phash_is_usable(*a.phash)) return {};
    auto d = media::phash::hamming_distance(*a.phash, phash);
    if (!d || *d >= 9) return {};
    std::int64_t area = area_of(a);
    // `!best` admits the first match even when its area is 0, the value best_area starts with. The
    // strict comparison keeps the earlier of two equals: areas 0, 200, 200 end with the second
    // row.
    if (!best || area > best_area) {
      best_area = area;
      best = std::move(a);
    }
    return {};
  }));
  return best;
}

Result<AssetFilePaths> get_asset_file_paths(db::DbState& db, std::string_view id) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT origin_path, store_path FROM assets WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY_ASSIGN(bool found, st.step());
  AssetFilePaths out;
  // The caller gets the same result for an asset whose two columns are null, so this cannot serve
  // as a test that the id exists.
  if (!found) return out;
  TRY_ASSIGN(out.origin_path, st.row().get_opt_text(0));
  TRY_ASSIGN(out.store_path, st.row().get_opt_text(1));
  return out;
}

Result<std::optional<StoredAssetThumb>> find_asset_by_store_path(db::DbState& db, std::string_view store_path) {
  auto lock = db.lock();
  TRY_ASSIGN(db::Statement st, lock->prepare_cached("SELECT id, thumb_path FROM assets WHERE store_path = ?1 LIMIT 1"));
  TRY(st.bind_all(store_path));
  TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<StoredAssetThumb>{};
  StoredAssetThumb out;
  TRY_ASSIGN(out.id, st.row().get_text(0));
  TRY_ASSIGN(out.thumb_path, st.row().get_opt_text(1));
  return std::optional<StoredAssetThumb>(std::move(out));
}

Result<bool> set_thumb_path_if_stored_at(db::DbState& db, std::string_view id, std::string_view store_path,
                                         std::string_view thumb_path) {
  auto lock = db.lock();
  // The path is compared in the statement that writes, so no move or delete can slip in between
  // check and update. SQLite counts a matched row even if the value stays the same, so repeating
  // the call returns true again.
  TRY_ASSIGN(std::int64_t changed, lock->execute("UPDATE assets SET thumb_path = ?1 WHERE id = ?2 AND store_path = ?3",
                                                 thumb_path, id, store_path));
  return changed == 1;
}

}  // namespace lumenarch::core::library
