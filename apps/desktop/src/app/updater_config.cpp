/*
 * Builds the updater's configuration from values fixed at compile time, which environment
 * variables of the same names may replace in a test run only. The test-run question is asked once
 * and the answer handed to both helpers, so the three fields follow one decision.
 */
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/context.hpp"
#include "base/build_kind.hpp"

#ifndef LUMENARCH_UPDATE_ENDPOINT
#define LUMENARCH_UPDATE_ENDPOINT ""
#endif
#ifndef LUMENARCH_UPDATE_PUBKEY
#define LUMENARCH_UPDATE_PUBKEY ""
#endif
#ifndef LUMENARCH_UPDATE_MAX_BYTES
#define LUMENARCH_UPDATE_MAX_BYTES 536870912ull
#endif

namespace lumenarch::app {
namespace {

std::string value_of(const char* name, const char* built, bool test_run) {
  if (test_run) {
    // A variable that is set but empty still replaces the built value.
    if (const char* e = std::getenv(name)) return e;
  }
  return built;
}

// A positive byte count; anything else keeps the build's value.
std::uint64_t bytes_of(const char* name, std::uint64_t built, bool test_run) {
  if (!test_run) return built;
  const char* e = std::getenv(name);
  if (!e) return built;
  std::uint64_t v = 0;
  const char* end = e + std::strlen(e);
  auto [p, ec] = std::from_chars(e, end, v);
  // The whole text must be digits: "1024" is taken, while "1024k", "0" and a number over 64 bits
  // keep the built value.
  return ec == std::errc() && p == end && v > 0 ? v : built;
}

}  // namespace

UpdaterBuildConfig updater_build_config() {
  const bool test_run = base::build_kind::test_run();
  return UpdaterBuildConfig{
      .endpoint = value_of("LUMENARCH_UPDATE_ENDPOINT", LUMENARCH_UPDATE_ENDPOINT, test_run),
      .pubkey = value_of("LUMENARCH_UPDATE_PUBKEY", LUMENARCH_UPDATE_PUBKEY, test_run),
      .max_package_bytes = bytes_of("LUMENARCH_UPDATE_MAX_BYTES", LUMENARCH_UPDATE_MAX_BYTES, test_run),
  };
}

}  // namespace lumenarch::app
