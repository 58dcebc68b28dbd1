#pragma once
// Folder import: the pictures of a folder tree, walked and imported as one
// batch with the exact-duplicate test. Runs on a blocking worker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ingest/ingest.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::ingest {

// The extension of a file name as the folder walk sees it: the text after
// the last dot, none when there is no dot or the only dot leads the name
// (".png" has none, ".x.png" has "png"), none when it is not valid UTF-8.
std::optional<std::string> file_name_extension(std::string_view name);

// jpg, jpeg, png, gif, bmp, webp, tif and tiff, compared after lower-casing.
bool is_folder_image_name(std::string_view name);

// The picture files below `folder`, in walk order: a stack of folders, the
// folder pushed last listed next; a folder's entries in listing order, its
// sub-folders (links followed) walked after it. A folder reached a second
// time (same device and inode, e.g. through a link back up the tree) is not
// walked again, so every tree ends. Folders that cannot be listed give
// nothing; a missing `folder` gives an empty list. `passed_over`, when
// given, receives the other regular files of the tree in the same order,
// hidden ones (a name starting with a dot) left out.
std::vector<std::filesystem::path> folder_image_files(const std::filesystem::path& folder,
                                                      std::vector<std::filesystem::path>* passed_over = nullptr);

// A file of a folder import that was not imported, and why.
using FolderImportFailure = std::function<void(const std::filesystem::path& file, const AppError& error)>;
// A file of the folder that the import does not take, as no picture.
using FolderPassedOver = std::function<void(const std::filesystem::path& file)>;

// Imports every file of folder_image_files as a batch; a file that fails is
// logged as "ingest failed for {}: {}", told to `on_failure` and skipped (the
// files that are no pictures are told to `on_passed_over` first); once
// the write gate is closed the import stops there. Never fails: the answer
// holds one asset per imported file (a file already stored answers that
// asset, so one asset can occur more than once).
std::vector<records::AssetRecord> import_folder(const library::LibraryPaths& paths, db::DbState& db,
                                                const std::filesystem::path& folder,
                                                const BatchOptions& options = {},
                                                const FolderImportFailure& on_failure = {},
                                                const FolderPassedOver& on_passed_over = {});

}  // namespace lumenarch::core::ingest
