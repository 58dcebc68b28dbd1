/*
 * Keeps the allow-list and answers whether a path falls inside it. Paths are brought to one
 * lexical form by normalised() before they are stored or looked up, so equal paths compare equal.
 * is_allowed works on names alone, while names_file goes to disk to follow links. Look-ups share
 * the mutex and additions take it alone.
 */
#include "shell/asset_scope.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace lumenarch::shell {
namespace fs = std::filesystem;

namespace {

Result<fs::path> normalised(const fs::path& p) {
  if (p.empty() || !p.is_absolute())
    return fail(AppError::other(fmt::format("asset scope needs an absolute path, got \"{}\"", p.string())));
  // "/a/b/../c/" becomes "/a/c/" and then "/a/c"; links are not followed, so the path need not
  // exist.
  fs::path n = p.lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty last element; drop it.
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

bool within(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin(), de = dir.end();
  auto q = p.begin(), qe = p.end();
  for (; d != de; ++d, ++q) {
    if (q == qe || *d != *q) return false;
  }
  return true;
}

}  // namespace

Status AssetScope::allow_directory(const fs::path& dir) {
  TRY_ASSIGN(fs::path n, normalised(dir));
  std::unique_lock lock(mutex_);
  if (std::find(dirs_.begin(), dirs_.end(), n) == dirs_.end()) dirs_.push_back(std::move(n));
  return {};
}

Status AssetScope::allow_file(const fs::path& file) {
  TRY_ASSIGN(fs::path n, normalised(file));
  std::unique_lock lock(mutex_);
  // The set decides and the list follows under one lock, so both hold the same files, each once.
  if (file_names_.insert(n.string()).second) files_.push_back(std::move(n));
  return {};
}

bool AssetScope::is_allowed(const fs::path& path) const {
  auto n = normalised(path);
  if (!n) return false;
  std::shared_lock lock(mutex_);
  if (file_names_.contains(n->string())) return true;
  return std::any_of(dirs_.begin(), dirs_.end(), [&](const fs::path& d) { return within(d, *n); });
}

bool AssetScope::names_file(const fs::path& requested, const fs::path& real) const {
  auto resolves_to_real = [&](const fs::path& f) {
    std::error_code e;
    return fs::canonical(f, e) == real && !e;
  };
  // The lock ends with this block: files() below takes the same mutex, which a thread must not
  // lock twice, and the scan then works on a copy, so its disk look-ups hold up no writer.
  if (auto n = normalised(requested)) {
    std::shared_lock lock(mutex_);
    if (file_names_.contains(n->string()) && resolves_to_real(*n)) return true;
  }
  // Reached through a folder or a link: any allowed file may be the one.
  const auto all = files();
  return std::any_of(all.begin(), all.end(), resolves_to_real);
}

std::vector<fs::path> AssetScope::directories() const {
  std::shared_lock lock(mutex_);
  return dirs_;
}

std::vector<fs::path> AssetScope::files() const {
  std::shared_lock lock(mutex_);
  return files_;
}

}  // namespace lumenarch::shell
