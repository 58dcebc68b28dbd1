#include "core/external/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::external {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;

Result<bool> is_external_asset(db::DbState& db, std::string_view asset_id) {
  auto conn = db.lock();
  return conn->query_row(
      "SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
      [](db::Row r) { return r.get_bool(0); }, asset_id);
}

namespace {

// Anything at the path, a dangling link included, takes the name.
bool name_taken(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// ".png" for an extension that is valid UTF-8 and not empty, else "".
std::string dot_extension(const stdfs::path& stored) {
  std::string ext = stored.extension().string();
  if (ext.size() <= 1 || !base::utf8::is_valid(ext)) return {};
  return ext;
}

}  // namespace

stdfs::path rename_target_path(const stdfs::path& stored, std::string_view new_name,
                               std::string_view asset_id) {
  const stdfs::path dir = stored.parent_path();
  const std::string ext = dot_extension(stored);
  const std::string name(new_name);

  stdfs::path first = dir / (name + ext);
  if (bfs::same_path(first, stored) || !name_taken(first)) return first;

  // Ids made close together share their first characters, so a longer part of
  // the id (and at last a counter) keeps the search going instead of failing.
  const std::size_t id_chars = base::utf8::char_count(asset_id);
  std::vector<std::size_t> lengths{6};
  for (std::size_t n : {std::size_t{10}, std::size_t{16}}) {
    if (n < id_chars) lengths.push_back(n);
  }
  if (id_chars > 6) lengths.push_back(id_chars);
  for (std::size_t n : lengths) {
    std::string suffix(base::utf8::take_chars(asset_id, n));
    stdfs::path p = dir / (name + "_" + suffix + ext);
    if (bfs::same_path(p, stored) || !name_taken(p)) return p;
  }
  const std::string id_all(asset_id);
  for (unsigned long long i = 2;; ++i) {
    stdfs::path p = dir / (name + "_" + id_all + "_" + std::to_string(i) + ext);
    if (bfs::same_path(p, stored) || !name_taken(p)) return p;
  }
}

Status move_file(const stdfs::path& source, const stdfs::path& target) {
  Status renamed = bfs::rename_noreplace(source, target);
  if (renamed) return {};
  if (const IoError* e = renamed.error().io_error(); e && e->code == EEXIST) {
    return renamed;  // the target is taken; a copy would not change that
  }
  TRY(bfs::copy_file(source, target, bfs::CopyMode::NoReplace));
  if (::unlink(source.c_str()) != 0) {
    AppError err = bfs::io_error(errno);
    ::unlink(target.c_str());
    return fail(std::move(err));
  }
  return {};
}

}  // namespace lumenarch::core::external
