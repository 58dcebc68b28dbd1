/*
 * Orders names with an ICU collator, either pair by pair or through precomputed byte keys. Both
 * ways use the same per-thread collator with the same settings, which keeps their orders alike,
 * and both turn to the raw bytes when there is none.
 */
#include "base/name_order.hpp"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace lumenarch::base {

namespace {

struct CollatorClose {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// One collator per thread: a UCollator is not to be shared between threads
// that compare at the same time.
UCollator* collator() {
  // Runs once per thread, on first use. A failure is kept as null and not tried again in that
  // thread.
  thread_local std::unique_ptr<UCollator, CollatorClose> c = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorClose> made(ucol_open("zh", &status));
    if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorClose>();
    ucol_setAttribute(made.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorClose>();
    return made;
  }();
  return c.get();
}

}  // namespace

int compare_names(std::string_view a, std::string_view b) {
  if (UCollator* c = collator()) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &status);
    if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string name_sort_key(std::string_view name) {
  UCollator* c = collator();
  if (!c) return std::string(name);
  thread_local std::vector<UChar> text;
  // UTF-16 never needs more units than UTF-8 has bytes (three bytes of "图" become one unit), so
  // this always fits, with one place for the terminator.
  text.resize(name.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &len, name.data(),
                       static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(name);
  std::string key(name.size() * 3 + 16, '\0');
  int32_t need = ucol_getSortKey(c, text.data(), len, reinterpret_cast<uint8_t*>(key.data()),
                                 static_cast<int32_t>(key.size()));
  // ICU returns the full length needed even when the buffer was too small, so a second call with
  // exactly that size completes the key. The first guess for a 4-byte name is 28 bytes.
  if (need > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(need));
    need = ucol_getSortKey(c, text.data(), len, reinterpret_cast<uint8_t*>(key.data()), need);
  }
  // The key ends in a NUL that plain byte order does not need.
  key.resize(need > 0 ? static_cast<std::size_t>(need - 1) : 0);
  return key;
}

}  // namespace lumenarch::base
