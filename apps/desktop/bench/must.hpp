#pragma once
// A benchmark stops at its first failure, named, with the program's name:
// a figure measured past a failed step would measure something else.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace lumenarch::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The value of a result, or the end of the program with its error.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*r);
}

}  // namespace lumenarch::bench
