/*
 * Lists one folder of the local disk for a picker. The folder is resolved to its real path, its
 * entries are filtered and sorted as a whole, and then one page is cut out. Nothing is kept
 * between calls, so each page reads the folder again and an offset refers to the folder as it is
 * then.
 */
#include "core/external/browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/external/files.hpp"

namespace lumenarch::core::external {

namespace stdfs = std::filesystem;

void BrowseEntry::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("name", name);
  w.field("directory", directory);
  w.end_object();
}

void BrowseResult::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("parent", parent);
  w.field("entries", entries);
  w.field("total", total);
  w.end_object();
}

std::string default_browse_folder() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return "/";
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An entry with its sort keys. raw_path keeps the original bytes, which the UTF-8 text in the
// entry may not.
struct Listed {
  BrowseEntry entry;
  std::string key;
  std::string raw_path;
};

}  // namespace

Result<BrowseResult> browse_folder(const std::string& folder, std::uint64_t offset) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return fail(base::fs::io_error());
  const stdfs::path canonical(real.get());

  std::unique_ptr<DIR, DirCloser> dir(::opendir(canonical.c_str()));
  if (!dir) return fail(base::fs::io_error());
  // Borrowed from the open directory, which closes it; it must not be closed separately.
  const int dfd = ::dirfd(dir.get());

  std::vector<Listed> listed;
  while (dirent* d = ::readdir(dir.get())) {
    std::string_view name(d->d_name);
    if (name.starts_with('.')) continue;  // hidden, and "." and ".."
    struct stat st;
    // Not following links makes a link show up as neither folder nor regular file, so it is
    // dropped below. An entry that vanished meanwhile is skipped.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !(S_ISREG(st.st_mode) && is_supported_image_ext(stdfs::path(std::string(name))))) continue;
    stdfs::path full = canonical / std::string(name);
    Listed l;
    l.entry.name = base::utf8::from_lossy(name);
    l.entry.path = base::utf8::from_lossy(full.string());
    l.entry.directory = is_dir;
    l.key = base::utf8::to_lower(l.entry.name);
    l.raw_path = full.string();
    listed.push_back(std::move(l));
  }

  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    // Folder "z" precedes "a.png", and "a.png" precedes "B.png". "A.png" and "a.png" share a key,
    // so their paths decide.
    if (a.entry.directory != b.entry.directory) return a.entry.directory;
    if (a.key != b.key) return a.key < b.key;
    return a.raw_path < b.raw_path;
  });

  BrowseResult out;
  out.path = base::utf8::from_lossy(canonical.string());
  // The root's parent_path is the root itself, so it is given no parent.
  if (canonical.has_parent_path() && canonical != canonical.root_path()) {
    out.parent = base::utf8::from_lossy(canonical.parent_path().string());
  }
  out.total = listed.size();
  // With 130 entries, offset 120 yields the last 10; an offset past the end yields none, while
  // total stays 130.
  for (std::uint64_t i = offset; i < listed.size() && out.entries.size() < kBrowsePageSize; ++i) {
    out.entries.push_back(std::move(listed[i].entry));
  }
  return out;
}

}  // namespace lumenarch::core::external
