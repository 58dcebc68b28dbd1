/*
 * Maintains a side table of file digests keyed by asset. open_cache creates it, file_stamp
 * describes a file on disk, and remember stores a digest with the stamp its caller passes.
 * Triggers on assets remove rows that no longer apply.
 */
#include "core/ingest/digests.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/probes.hpp"

namespace lumenarch::core::ingest::digests {

namespace {

// The schema and the insert spell this name out again, so all three must change together.
constexpr std::string_view kTable = "lumenarch_aux_file_digests";

// Every expression is total: the triggers never fail a write of assets.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS lumenarch_aux_file_digests (
  asset_id TEXT PRIMARY KEY,
  store_path TEXT NOT NULL,
  stamp TEXT NOT NULL,
  digest TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS lumenarch_aux_file_digests_gone AFTER DELETE ON assets
BEGIN
  DELETE FROM lumenarch_aux_file_digests WHERE asset_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS lumenarch_aux_file_digests_moved AFTER UPDATE OF store_path, size ON assets
BEGIN
  DELETE FROM lumenarch_aux_file_digests WHERE asset_id = OLD.id;
END;
)sql";

}  // namespace

// Running it again changes nothing. An edited trigger body does not reach a database that already
// has a trigger of that name.
Status open_cache(db::DbState& db) {
  auto lock = db.lock();
  return lock->execute_batch(kSchema);
}

Result<bool> cache_present(db::Connection& conn) { return db::table_exists(conn, kTable); }

std::optional<std::string> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so the stamp describes the target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Nanoseconds are not zero-padded: 5 s and 40 ns gives "5.40". Compare stamps only as whole
  // text.
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

// Uses the caller's connection and takes no lock itself.
Status remember(db::Connection& conn, std::string_view asset_id, std::string_view store_path,
                std::string_view stamp, std::string_view digest) {
  TRY(conn.execute(
      "INSERT OR REPLACE INTO lumenarch_aux_file_digests (asset_id, store_path, stamp, digest) "
      "VALUES (?1, ?2, ?3, ?4)",
      asset_id, store_path, stamp, digest));
  return {};
}

}  // namespace lumenarch::core::ingest::digests
