#include "core/ingest/folder.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::core::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log_targets::kIngest;

constexpr std::array<std::string_view, 8> kFolderImageExts = {"jpg", "jpeg", "png", "gif",
                                                               "bmp", "webp", "tif", "tiff"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> file_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!base::utf8::is_valid(ext)) return std::nullopt;
  return std::string(ext);
}

bool is_folder_image_name(std::string_view name) {
  const auto ext = file_name_extension(name);
  if (!ext) return false;
  // The eight extensions are ASCII, and no other character lower-cases to
  // ASCII letters that could complete one, so ASCII lower-casing is exact.
  const std::string lower = ascii_lower(*ext);
  return std::find(kFolderImageExts.begin(), kFolderImageExts.end(), lower) != kFolderImageExts.end();
}

std::vector<fs::path> folder_image_files(const fs::path& folder, std::vector<fs::path>* passed_over) {
  // The walk helper lists every folder once (its visited set ends link
  // loops); the entries are grouped by folder here, then taken in stack
  // order: a folder's files first, its sub-folders afterwards, the one
  // pushed last first.
  // A sub-folder's entries are keyed by the sub-folder's own entry path;
  // the root's are kept apart, as `folder` may be spelt with a final slash.
  std::vector<base::fs::WalkEntry> root_entries;
  std::map<fs::path, std::vector<base::fs::WalkEntry>> children;
  base::fs::WalkOptions options;
  options.follow_links = true;
  options.on_error = [](const fs::path&, const AppError&) {};  // unreadable folders are skipped
  Status walked = base::fs::walk(folder, options, [&](const base::fs::WalkEntry& e) {
    if (e.depth == 1) {
      root_entries.push_back(e);
    } else {
      children[e.path.parent_path()].push_back(e);
    }
    return base::fs::WalkAction::Continue;
  });
  if (!walked) return {};

  std::vector<fs::path> files;
  std::vector<fs::path> stack;
  auto take = [&](const std::vector<base::fs::WalkEntry>& entries) {
    for (const auto& e : entries) {
      if (e.is_dir) {
        if (!e.revisit) stack.push_back(e.path);
        continue;
      }
      // Only regular files (links followed): a pipe or device under a
      // picture's name would block the import or never end.
      if (!e.is_file) continue;
      const fs::path name = e.path.filename();
      if (is_folder_image_name(name.native())) files.push_back(e.path);
      else if (passed_over && !name.native().starts_with('.')) passed_over->push_back(e.path);
    }
  };
  take(root_entries);
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (auto it = children.find(dir); it != children.end()) take(it->second);
  }
  return files;
}

std::vector<records::AssetRecord> import_folder(const library::LibraryPaths& paths, db::DbState& db,
                                                const fs::path& folder, const BatchOptions& options,
                                                const FolderImportFailure& on_failure,
                                                const FolderPassedOver& on_passed_over) {
  std::vector<records::AssetRecord> assets;
  std::vector<fs::path> others;
  const std::vector<fs::path> files = folder_image_files(folder, on_passed_over ? &others : nullptr);
  for (const fs::path& f : others) on_passed_over(f);
  import_batch(
      paths, db, files, false,
      [&](std::size_t i, Result<records::AssetRecord> a) {
        if (!a) {
          log::warn(kTarget, "ingest failed for {}: {}", base::utf8::from_lossy(files[i].native()),
                    a.error().display());
          if (on_failure) on_failure(files[i], a.error());
          // A relocation closed the gate: every file left would be refused too.
          return !db.write_gate().is_closed();
        }
        assets.push_back(std::move(*a));
        return true;
      },
      options);
  return assets;
}

}  // namespace lumenarch::core::ingest
