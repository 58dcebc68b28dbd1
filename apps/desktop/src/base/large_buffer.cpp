#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace lumenarch::base {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(void* data, std::size_t size) {
  if (size < kLargeBuffer) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // Only advice: a kernel without transparent huge pages refuses it and the
  // buffer works the same.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_large(std::string& s, std::size_t capacity) {
  // Small ones grow as strings do.
  if (capacity <= s.capacity() || capacity < kLargeBuffer) return;
  // At least doubled, so appending piece by piece stays linear; an empty
  // string's reserve writes only its terminator.
  std::string bigger;
  bigger.reserve(std::max(capacity, 2 * s.capacity()));
  prefer_huge_pages(bigger.data(), bigger.capacity() + 1);
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace lumenarch::base
