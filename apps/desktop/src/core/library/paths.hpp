#pragma once
// The library root and the names of every file the library keeps under it.
// These rules are the only way stored media and thumbnails are named.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::core::library {

// Built once per root (at start-up and by a relocation) and shared read-only.
struct LibraryPaths {
  std::filesystem::path root;
  std::filesystem::path images;      // root/images: stored media
  std::filesystem::path thumbnails;  // root/thumbnails: thumbnails and posters
  std::filesystem::path db_path;     // root/library.db

  // Computes the four paths and creates `images`, then `thumbnails`, with
  // their missing parents (so a missing root is made too). The first failure
  // is returned and no record is made. Nothing else is created or checked.
  static Result<LibraryPaths> create(std::filesystem::path root);
};

// Whether `root` may become the library root: an absolute path, stored as
// text as it is (UTF-8, no NUL), to a folder that exists, or to one that can
// be made in the nearest folder that does, where this process can create
// folders. Nothing stays behind: the check makes one folder and removes it.
Status check_library_root(const std::filesystem::path& root);

// A folder's path must be text as it is for the library to record the paths
// under it: paths that are not UTF-8 are refused with `what` named.
Status check_path_is_text(const std::filesystem::path& path, std::string_view what);

// thumbnails/XX/key.jpg where XX is the first two characters (Unicode scalar
// values) of the key, or the whole key when shorter. Creates nothing.
std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails, std::string_view key);

}  // namespace lumenarch::core::library

namespace lumenarch::core::ingest {

// images/YYYY/MM/stem.ext with year and month of the current local time.
// Stem and extension are joined by exactly one dot (an empty extension leaves
// a trailing dot). Creates nothing; the writer makes the month folder.
std::filesystem::path dated_store_path(const std::filesystem::path& images, std::string_view stem,
                                       std::string_view ext);

}  // namespace lumenarch::core::ingest
