#pragma once
// The allow-list of the interface's asset protocol: folders (with everything
// below them) and single files that the interface may load by path.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

class AssetScope {
 public:
  // Allows `dir` and everything below it. The path must be absolute.
  Status allow_directory(const std::filesystem::path& dir);
  // Allows exactly one file. The path must be absolute.
  Status allow_file(const std::filesystem::path& file);
  // True when `path` (absolute) is an allowed file or lies inside an allowed
  // folder. Paths are compared component by component after lexical
  // normalisation, so ".." cannot climb out of an allowed folder.
  bool is_allowed(const std::filesystem::path& path) const;
  // True when an allowed file resolves (links followed) to `real`. The file
  // the request named itself is tried first, so the usual request costs one
  // look-up, not one of every allowed file.
  bool names_file(const std::filesystem::path& requested, const std::filesystem::path& real) const;

  std::vector<std::filesystem::path> directories() const;
  std::vector<std::filesystem::path> files() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> files_;
  std::unordered_set<std::string> file_names_;  // files_, for look-ups
};

}  // namespace lumenarch::shell
