#include "db/page_prefetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fs.hpp"

namespace lumenarch::db {

namespace {

// Page types of the file format's b-tree pages.
constexpr unsigned char kInteriorIndex = 2;
constexpr unsigned char kInteriorTable = 5;
constexpr unsigned char kLeafIndex = 10;
constexpr unsigned char kLeafTable = 13;
// A file changed under the walk could make it wander: it stops here.
constexpr std::size_t kMaxInnerPages = 1u << 20;

std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

class File {
 public:
  File(int fd, std::size_t page_size, std::uint64_t pages) : fd_(fd), size_(page_size), pages_(pages), buf_(page_size) {}

  // The page's bytes, or null when it cannot be read whole.
  const unsigned char* read(std::uint32_t page) {
    if (page == 0 || page > pages_) return nullptr;
    const ssize_t n = ::pread(fd_, buf_.data(), size_, static_cast<off_t>(page - 1) * static_cast<off_t>(size_));
    return n == static_cast<ssize_t>(size_) ? buf_.data() : nullptr;
  }
  std::size_t page_size() const { return size_; }
  std::uint64_t pages() const { return pages_; }

 private:
  int fd_;
  std::size_t size_;
  std::uint64_t pages_;
  std::vector<unsigned char> buf_;
};

// The children of an interior page, or none when the page is a leaf or no
// b-tree page.
bool children_of(File& f, std::uint32_t page, std::vector<std::uint32_t>& out, bool& leaf) {
  const unsigned char* p = f.read(page);
  if (p == nullptr) return false;
  const unsigned char* h = p + (page == 1 ? 100 : 0);
  leaf = h[0] == kLeafIndex || h[0] == kLeafTable;
  if (leaf) return true;
  if (h[0] != kInteriorIndex && h[0] != kInteriorTable) return false;
  const std::size_t cells = u16(h + 3);
  const std::size_t header_end = static_cast<std::size_t>(h - p) + 12;
  if (header_end + 2 * cells > f.page_size()) return false;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t cell = u16(h + 12 + 2 * i);
    if (cell + 4 > f.page_size()) return false;
    out.push_back(u32(p + cell));
  }
  out.push_back(u32(h + 8));
  return true;
}

}  // namespace

Result<PrefetchCount> prefetch_btrees(const std::filesystem::path& file, std::span<const BtreeRoot> roots) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::fs::io_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  unsigned char header[100];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::string_view(reinterpret_cast<const char*>(header), 16) != std::string_view("SQLite format 3\0", 16))
    return fail(AppError::other("not a database file: " + file.string()));
  std::size_t page_size = u16(header + 16);
  if (page_size == 1) page_size = 65536;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (page_size < 512 || end < 0) return fail(AppError::other("not a database file: " + file.string()));
  File f(fd, page_size, static_cast<std::uint64_t>(end) / page_size);

  PrefetchCount count;
  std::vector<std::uint32_t> leaves;
  std::unordered_set<std::uint32_t> seen;
  for (const BtreeRoot& root : roots) {
    // Level by level: every leaf of a b-tree is as deep as the others, so
    // once a page of a level is a leaf, the whole level is.
    std::vector<std::uint32_t> level{root.page}, next;
    while (!level.empty() && count.inner_pages < kMaxInnerPages) {
      next.clear();
      bool leaf = false;
      for (std::uint32_t page : level) {
        if (!seen.insert(page).second) continue;
        if (!children_of(f, page, next, leaf) || leaf) break;
        ++count.inner_pages;
      }
      if (leaf) {
        // A tree of one page.
        if (root.whole) leaves.push_back(root.page);
        break;
      }
      // The pages under the last inner level are leaves: asked for, not read.
      bool below_are_leaves = false;
      if (!next.empty()) {
        std::vector<std::uint32_t> probe;
        bool probe_leaf = false;
        if (children_of(f, next.front(), probe, probe_leaf) && probe_leaf) below_are_leaves = true;
      }
      if (below_are_leaves) {
        if (root.whole) leaves.insert(leaves.end(), next.begin(), next.end());
        break;
      }
      level.swap(next);
    }
  }

  // Runs of adjacent pages, each one request.
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  count.leaf_pages = leaves.size();
  for (std::size_t i = 0; i < leaves.size();) {
    std::size_t j = i + 1;
    while (j < leaves.size() && leaves[j] == leaves[j - 1] + 1) ++j;
    if (leaves[i] >= 1 && leaves[j - 1] <= f.pages()) {
      (void)::posix_fadvise(fd, static_cast<off_t>(leaves[i] - 1) * static_cast<off_t>(page_size),
                            static_cast<off_t>(j - i) * static_cast<off_t>(page_size), POSIX_FADV_WILLNEED);
    }
    i = j;
  }
  return count;
}

}  // namespace lumenarch::db
