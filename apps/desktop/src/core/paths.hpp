#pragma once
// The library root and the paths derived from it.
#include <filesystem>

#include "base/error.hpp"

namespace lumenarch::core::paths {

struct LibraryPaths {
  std::filesystem::path root;
  std::filesystem::path images;      // root/images
  std::filesystem::path thumbnails;  // root/thumbnails
  std::filesystem::path db;          // root/library.db

  // Computes the four paths and creates `images`, then `thumbnails`, with
  // their missing parents. The first failure is returned and no record made.
  static Result<LibraryPaths> create(std::filesystem::path root);
};

}  // namespace lumenarch::core::paths
