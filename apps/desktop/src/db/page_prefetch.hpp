#pragma once
// Asks the system to read the pages of some b-trees of a database file into
// its page cache ahead of their first use: a cold start would otherwise read
// them one at a time, in the order a query meets them. Only a hint: pages
// the file's write-ahead log holds newer, or a file changed meanwhile, make
// it read the wrong pages, never a wrong answer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace lumenarch::db {

struct BtreeRoot {
  std::uint32_t page = 0;
  // All its pages; otherwise only its inner pages, which every look-up in it
  // passes.
  bool whole = false;
};

struct PrefetchCount {
  std::size_t inner_pages = 0;  // read at once, to find the others
  std::size_t leaf_pages = 0;   // asked to be read ahead
};

// Reads the inner pages of each tree and hands its leaf pages to the
// system's read-ahead (POSIX_FADV_WILLNEED), in runs of adjacent pages.
Result<PrefetchCount> prefetch_btrees(const std::filesystem::path& file, std::span<const BtreeRoot> roots);

}  // namespace lumenarch::db
