#pragma once
// Content digests of stored files, kept so that the exact-duplicate test reads
// the bytes of a stored file only when its digest equals the new file's.
//
// The digests live in an auxiliary table beside the schema, created at open.
// Each row carries the stored file's identity (device, inode, size and both
// file times) as it was when hashed; a row whose file no longer matches it is
// hashed again, so a file changed behind the program's back is judged by its
// present bytes. Triggers drop the row when its asset goes or its stored file
// is replaced. The table only ever narrows which files are compared: the
// answer is still decided by comparing bytes.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::ingest::digests {

// Creates the table and its triggers when missing. Called at open.
Status open_cache(db::DbState& db);

// Whether the table exists (a database opened without open_cache has none,
// and then every same-size file is compared byte by byte).
Result<bool> cache_present(db::Connection& conn);

// The identity of a file as the cache records it, or none when it cannot be
// examined (missing, not a regular file).
std::optional<std::string> file_stamp(const std::filesystem::path& path);

// Records (or replaces) the digest of an asset's stored file.
Status remember(db::Connection& conn, std::string_view asset_id, std::string_view store_path,
                std::string_view stamp, std::string_view digest);

}  // namespace lumenarch::core::ingest::digests
