#include "core/external/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

// Whether anything is at the path, a dangling link included. Any failure
// other than "nothing there" ends a name search with that failure.
Result<bool> name_taken(const stdfs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(bfs::io_error());
}

// ".png" for an extension that is valid UTF-8 and not empty, else "".
std::string dot_extension(const stdfs::path& stored) {
  std::string ext = stored.extension().string();
  if (ext.size() <= 1 || !base::utf8::is_valid(ext)) return {};
  return ext;
}

// A file name is at most this many bytes on the file systems we write to.
constexpr std::size_t kNameMax = 255;
// Counters tried after every id suffix before the search gives up.
constexpr unsigned kCounterLimit = 1000;

// The longest start of `s` of at most `max` bytes that ends between characters.
std::string_view fit_bytes(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + base::utf8::decode_at(s, end).length;
    if (next > max) break;
    end = next;
  }
  return s.substr(0, end);
}

// `stem` cut so that it, `suffix` and `ext` fit one file name.
std::string fitted_name(std::string_view stem, std::string_view suffix, std::string_view ext) {
  const std::size_t room = suffix.size() + ext.size() >= kNameMax ? 0 : kNameMax - suffix.size() - ext.size();
  std::string name(fit_bytes(stem, room));
  name += suffix;
  name += ext;
  return name;
}

}  // namespace

Result<stdfs::path> rename_target_path(const stdfs::path& stored, std::string_view new_name,
                                       std::string_view asset_id) {
  const stdfs::path dir = stored.parent_path();
  const std::string ext = dot_extension(stored);
  auto free_or_stored = [&](const std::string& suffix) -> Result<std::optional<stdfs::path>> {
    stdfs::path p = dir / fitted_name(new_name, suffix, ext);
    if (bfs::same_path(p, stored)) return std::optional<stdfs::path>(std::move(p));
    TRY_ASSIGN(bool taken, name_taken(p));
    if (taken) return std::optional<stdfs::path>{};
    return std::optional<stdfs::path>(std::move(p));
  };

  TRY_ASSIGN(auto first, free_or_stored(""));
  if (first) return std::move(*first);

  // Ids made close together share their first characters, so a longer part of
  // the id (and at last a counter) keeps the search going instead of failing.
  const std::size_t id_chars = base::utf8::char_count(asset_id);
  std::vector<std::size_t> lengths{6};
  for (std::size_t n : {std::size_t{10}, std::size_t{16}}) {
    if (n < id_chars) lengths.push_back(n);
  }
  if (id_chars > 6) lengths.push_back(id_chars);
  for (std::size_t n : lengths) {
    TRY_ASSIGN(auto p, free_or_stored("_" + std::string(base::utf8::take_chars(asset_id, n))));
    if (p) return std::move(*p);
  }
  const std::string id_all(asset_id);
  for (unsigned i = 2; i < 2 + kCounterLimit; ++i) {
    TRY_ASSIGN(auto p, free_or_stored("_" + id_all + "_" + std::to_string(i)));
    if (p) return std::move(*p);
  }
  return fail(bfs::io_error(EEXIST));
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
