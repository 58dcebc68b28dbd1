#include "core/library/paths.hpp"

#include <string>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace lumenarch::core::library {

Result<LibraryPaths> LibraryPaths::create(std::filesystem::path root) {
  LibraryPaths p;
  p.images = root / "images";
  p.thumbnails = root / "thumbnails";
  p.db_path = root / "library.db";
  p.root = std::move(root);
  TRY(base::fs::create_dir_all(p.images));
  TRY(base::fs::create_dir_all(p.thumbnails));
  return p;
}

std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails, std::string_view key) {
  std::string prefix(base::utf8::take_chars(key, 2));
  std::string name(key);
  name += ".jpg";
  return thumbnails / prefix / name;
}

}  // namespace lumenarch::core::library

namespace lumenarch::core::ingest {

std::filesystem::path dated_store_path(const std::filesystem::path& images, std::string_view stem,
                                       std::string_view ext) {
  std::string year = "1970";
  std::string month = "01";
  // localtime_r cannot fail for the present moment; keep the epoch folder if it ever does.
  if (auto parts = base::time::local_parts(base::time::now_unix_seconds())) {
    year = fmt::format("{:04}", parts->year);
    month = fmt::format("{:02}", parts->month);
  }
  std::string name(stem);
  name += '.';
  name += ext;
  return images / year / month / name;
}

}  // namespace lumenarch::core::ingest
