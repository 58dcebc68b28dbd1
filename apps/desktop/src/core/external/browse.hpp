#pragma once
// The interface's own file browser over the local disk: one folder at a
// time, sub-folders and supported images only, a page at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/write.hpp"

namespace lumenarch::core::external {

inline constexpr std::size_t kBrowsePageSize = 120;

struct BrowseEntry {
  std::string path;
  std::string name;
  bool directory = false;

  void to_json(json::Writer& w) const;
};

struct BrowseResult {
  std::string path;
  std::optional<std::string> parent;
  std::vector<BrowseEntry> entries;
  std::uint64_t total = 0;

  void to_json(json::Writer& w) const;
};

// The folder to list when the caller names none: HOME, else USERPROFILE,
// else "/".
std::string default_browse_folder();

// Lists `folder` (canonicalised first): folders before files, each group by
// the Unicode lower case of the name compared as bytes, then by full path;
// hidden entries, links and other files are left out.
Result<BrowseResult> browse_folder(const std::string& folder, std::uint64_t offset);

}  // namespace lumenarch::core::external
