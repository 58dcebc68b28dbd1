/*
 * Names the places where the library keeps its files and tests whether a folder can serve as its
 * root. Creating LibraryPaths and checking a root touch the disk, while the thumbnail and dated
 * paths are only joined from their parts. Callers therefore still have to make the parent folders
 * of those two.
 */
#include "core/library/paths.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <string>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace lumenarch::core::library {

Result<LibraryPaths> LibraryPaths::create(std::filesystem::path root) {
  LibraryPaths p;
  p.images = root / "images";
  p.thumbnails = root / "thumbnails";
  p.db_path = root / "library.db";
  // The root is moved last because the three paths above are built from it.
  p.root = std::move(root);
  TRY(base::fs::create_dir_all(p.images));
  TRY(base::fs::create_dir_all(p.thumbnails));
  return p;
}

Status check_path_is_text(const std::filesystem::path& path, std::string_view what) {
  if (base::utf8::is_valid(path.native())) return {};
  return fail(AppError::other(fmt::format("{}的路径不是 UTF-8 文本，无法记录：{}", what,
                                          base::utf8::from_lossy(path.native()))));
}

Status check_library_root(const std::filesystem::path& root) {
  const std::string& text = root.native();
  // The system calls below take C strings and would stop at a NUL, testing a shorter path than the
  // one given.
  if (text.find('\0') != std::string::npos || !base::utf8::is_valid(text))
    return fail(AppError::other("素材库位置不是有效的路径文本"));
  if (!root.is_absolute()) return fail(AppError::other("素材库位置必须是绝对路径"));
  // The folder itself, or the nearest folder above it that exists.
  std::filesystem::path existing = root.lexically_normal();
  struct stat st {};
  // Climbs only while the path is missing. For /data/a/b with just /data present, two ENOENT
  // results lead to /data. Any other error ends the check, as does reaching the top, where a path
  // is its own parent.
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || existing == existing.parent_path())
      return fail(AppError::other(fmt::format("素材库位置无法使用：{}", IoError::from_errno(errno).display())));
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::other("素材库位置不是文件夹"));
  // Making a folder tests what the process can really do here, including on a read-only mount. The
  // fresh ULID keeps the name from meeting an existing entry.
  const std::filesystem::path probe = existing / (".lumenarch-root-probe-" + base::ids::new_ulid_string());
  if (::mkdir(probe.c_str(), 0700) != 0)
    return fail(AppError::other(fmt::format("素材库位置无法使用：{}", IoError::from_errno(errno).display())));
  ::rmdir(probe.c_str());
  return {};
}

std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails, std::string_view key) {
  // Counting characters rather than bytes keeps a multi-byte character whole. Key "ab12" gives
  // ab/ab12.jpg under the thumbnails folder.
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
    // Zero padding keeps folder names in date order: March becomes "03" and sorts before "10".
    year = fmt::format("{:04}", parts->year);
    month = fmt::format("{:02}", parts->month);
  }
  std::string name(stem);
  name += '.';
  name += ext;
  return images / year / month / name;
}

}  // namespace lumenarch::core::ingest
