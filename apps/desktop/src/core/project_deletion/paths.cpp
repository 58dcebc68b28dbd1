/*
 * Decides whether a file may be removed from the library and names the places a staged deletion
 * uses. The guard first judges the path as written, then its resolved form, and returns the
 * resolved path.
 */
#include "core/project_deletion/paths.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace lumenarch::core::project_deletion {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;

namespace {

// The path rebuilt from its components: "/a//b/./c/" -> "/a/b/c".
stdfs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  stdfs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

}  // namespace

std::string normalize_path_text(std::string_view text) {
  std::string out = base::utf8::from_lossy(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // Runs after the backslashes are turned, so "\\?\C:\x" is first "//?/C:/x" and then "C:/x".
  if (out.starts_with("//?/")) out.erase(0, 4);
  return out;
}

std::string normalize_path_text(const stdfs::path& path) { return normalize_path_text(std::string_view(path.native())); }

// Follows all links and needs an existing path; a missing one is an error.
Result<stdfs::path> resolve(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(path, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return out;
}

Result<stdfs::path> guard_deletable_file(const stdfs::path& root, const stdfs::path& file) {
  const std::vector<std::string> parts = bfs::components(file);
  bool dotdot = false;
  for (const std::string& c : parts) dotdot = dotdot || c == "..";
  if (!file.is_absolute() || dotdot) return fail(AppError::other("文件路径不安全"));

  TRY_ASSIGN(stdfs::path real_file, resolve(file));
  TRY_ASSIGN(stdfs::path real_root, resolve(root));
  if (!bfs::is_inside(real_file, real_root)) return fail(AppError::other("文件不在中央库内"));
  const auto file_parts = bfs::components(real_file);
  const std::size_t root_len = bfs::components(real_root).size();
  // The length test comes first, because the root itself has no component at root_len. Whole
  // components are compared, so "images2" is refused.
  if (file_parts.size() <= root_len ||
      (file_parts[root_len] != "images" && file_parts[root_len] != "thumbnails")) {
    return fail(AppError::other("文件不在中央素材目录内"));
  }

  // The file itself and every folder up to the root, as written: a link on
  // the way could lead the removal somewhere else later.
  const std::string root_text = normalize_path_text(from_components(bfs::components(root), bfs::components(root).size()));
  // With root "/lib", the file "/lib/images/a.png" has itself and "/lib/images" checked; the walk
  // stops at "/lib", so the root may itself be a link. lstat is needed because stat would follow
  // the link and hide it.
  for (std::size_t n = parts.size(); n > 0; --n) {
    const stdfs::path p = from_components(parts, n);
    if (normalize_path_text(p) == root_text) break;
    if (n == 1) break;  // "/" has no parent
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return fail(AppError::io_errno());
    if (S_ISLNK(st.st_mode)) return fail(AppError::other("不删除链接文件"));
  }

  struct stat st;
  if (::stat(real_file.c_str(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(AppError::other("不删除目录"));
  return real_file;
}

// The original file name is not part of the staged name, so two files in one folder differ only by
// position.
stdfs::path staged_name(const stdfs::path& file, std::string_view operation, std::size_t position) {
  return file.parent_path() / fmt::format(".lumenarch-delete-{}-{}", operation, position);
}

// A staging folder that is a link to elsewhere resolves to its target and fails the comparison.
// The folder must already exist.
Status check_staging_folder(const stdfs::path& root, const stdfs::path& staging) {
  TRY_ASSIGN(stdfs::path real_staging, resolve(staging));
  TRY_ASSIGN(stdfs::path real_root, resolve(root));
  if (!bfs::same_path(real_staging, real_root / kStagingFolder)) return fail(AppError::other("删除恢复目录不安全"));
  return {};
}

}  // namespace lumenarch::core::project_deletion
