/*
 * Derives the library's paths from one root and makes its two folders; library.db is only named,
 * not created.
 */
#include "core/paths.hpp"

#include "base/fs.hpp"

namespace lumenarch::core::paths {

Result<LibraryPaths> LibraryPaths::create(std::filesystem::path root) {
  LibraryPaths p;
  p.images = root / "images";
  p.thumbnails = root / "thumbnails";
  p.db = root / "library.db";
  // Moved last, because the lines above still read `root`.
  p.root = std::move(root);
  TRY(base::fs::create_dir_all(p.images));
  TRY(base::fs::create_dir_all(p.thumbnails));
  return p;
}

}  // namespace lumenarch::core::paths
