#pragma once
// Buffers of many megabytes (a bridge line, the text of a payload). Memory
// that a process touches for the first time is paid for page by page, and
// on a virtual machine a 4 KiB page costs far more than copying it: a large
// buffer asks for huge pages before it is written.
#include <cstddef>
#include <string>

namespace lumenarch::base {

// From this size on a buffer is worth the advice (below it the allocator's
// heap serves it, with pages already in use).
inline constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size);
// nothing for a buffer under kLargeBuffer, or where the system gives none.
void prefer_huge_pages(void* data, std::size_t size);

// Gives `s` room for at least `capacity` characters (at least twice what it
// had), its text kept, when that is a large buffer; a smaller one is left to
// grow as strings do. The buffer is advised before a byte of it is written,
// so even the copy of what `s` held lands on huge pages.
void reserve_large(std::string& s, std::size_t capacity);

}  // namespace lumenarch::base
