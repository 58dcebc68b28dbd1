#pragma once
// Bringing media into the library: the file import with its duplicate checks,
// the ingest of results the program produced, and the import of picture bytes
// fetched from the web. Every function is synchronous, runs on a blocking
// worker and may run in parallel with others: the database lock is held only
// for single statements or transactions, never while files are read, decoded
// or written. Each import holds a pass of the library's write gate from start
// to end, so a relocation waits for it or refuses it whole. None of them
// announces changes; callers do.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::ingest {

using records::AssetRecord;

inline constexpr std::size_t kFetchedMediaLimit = 52428800;  // 50 MiB
inline constexpr std::uint32_t kFetchedMaxEdge = 32768;
inline constexpr std::uint64_t kFetchedMaxPixels = 100000000;

// Imports one file. Exact mode (near_duplicate false) returns the stored asset
// whose file has the same bytes; near-duplicate mode returns the stored asset
// of largest area whose hash is within 8 bits. Otherwise the file is copied
// into the dated store, measured, thumbnailed, hashed and coloured, and a new
// row is inserted. The source is never changed. Imports of the same bytes
// at once take turns from the duplicate check to the insert, so they give
// one asset, as imports one after another do.
Result<AssetRecord> import_file(const library::LibraryPaths& paths, db::DbState& db,
                                const std::filesystem::path& source, bool near_duplicate);
// The same inside a write that holds the pass already.
Result<AssetRecord> import_file(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                                const std::filesystem::path& source, bool near_duplicate);

// How a batch import runs. The defaults suit the machine; tests choose.
struct BatchOptions {
  // Files prepared at once; 0: one per core.
  std::size_t workers = 0;
  // Bytes of decoded pictures alive at once; 0: the budget every import of
  // the process shares.
  std::uint64_t decoded_bytes = 0;
  // Tests only: runs on the caller's thread between a file's preparation
  // and its duplicate test.
  std::function<void(std::size_t index)> before_decision = {};
};

// Called in the batch's order with each file's answer; false ends the batch.
using BatchAnswer = std::function<bool(std::size_t index, Result<AssetRecord> answer)>;

// Imports `files` as import_file does one after another, with the same
// answers, rows and stored files: reading, hashing, decoding, copying and
// thumbnails run for several files at once, while each file's duplicate
// test and row are decided in the batch's order. Each file holds its own
// pass from its first write to its row.
void import_batch(const library::LibraryPaths& paths, db::DbState& db, std::span<const std::filesystem::path> files,
                  bool near_duplicate, const BatchAnswer& answer, const BatchOptions& options = {});
// The same inside a write that holds the pass already.
void import_batch(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                  std::span<const std::filesystem::path> files, bool near_duplicate, const BatchAnswer& answer,
                  const BatchOptions& options = {});

// Stores the colour buckets of a new asset, inside the import's write;
// failures are logged, not returned.
void link_colors(const db::WritePass& held, db::DbState& db, std::string_view asset_id,
                 const std::optional<std::string>& colors);

// Files a produced result (generated image or video, layer export, …) as a new
// asset without any duplicate check; the file stays where it is.
Result<AssetRecord> ingest_generated_image(const library::LibraryPaths& paths, db::DbState& db,
                                           const std::filesystem::path& file,
                                           const std::optional<std::string>& session_id,
                                           std::string_view source);
// The same inside a write that holds the pass already.
Result<AssetRecord> ingest_generated_image(const db::WritePass& held, const library::LibraryPaths& paths,
                                           db::DbState& db, const std::filesystem::path& file,
                                           const std::optional<std::string>& session_id, std::string_view source);

// Checks fetched picture bytes, writes them to a private temporary file and
// imports that with import_with_source; the temporary folder is removed.
Result<AssetRecord> import_fetched_media(const library::LibraryPaths& paths, db::DbState& db,
                                         std::span<const std::uint8_t> bytes, std::string_view source_url,
                                         const std::optional<std::string>& file_name_hint,
                                         const std::optional<std::string>& content_type,
                                         std::string_view source);
// The same inside a write that holds the pass already.
Result<AssetRecord> import_fetched_media(const db::WritePass& held, const library::LibraryPaths& paths,
                                         db::DbState& db, std::span<const std::uint8_t> bytes,
                                         std::string_view source_url,
                                         const std::optional<std::string>& file_name_hint,
                                         const std::optional<std::string>& content_type, std::string_view source);

// Imports (near-duplicate mode when the address is not empty) and records
// source and address on the asset; a new asset forgets the temporary origin.
Result<AssetRecord> import_with_source(const library::LibraryPaths& paths, db::DbState& db,
                                       const std::filesystem::path& file, std::string_view source_url,
                                       std::string_view source);
Result<AssetRecord> import_with_source(const db::WritePass& held, const library::LibraryPaths& paths,
                                       db::DbState& db, const std::filesystem::path& file,
                                       std::string_view source_url, std::string_view source);

// The text without " * / : < > ? \ |, cut to its first 80 characters.
std::string sanitize_file_stem(std::string_view text);

}  // namespace lumenarch::core::ingest
