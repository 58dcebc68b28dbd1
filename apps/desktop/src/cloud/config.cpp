/*
 * Supplies the cloud address and key compiled into the build, which default to empty when the
 * build defines neither. In a test run the environment is asked first.
 */
#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "cloud/client.hpp"

#ifndef LUMENARCH_CLOUD_BASE_URL
#define LUMENARCH_CLOUD_BASE_URL ""
#endif
#ifndef LUMENARCH_CLOUD_PUBLISHABLE_KEY
#define LUMENARCH_CLOUD_PUBLISHABLE_KEY ""
#endif

namespace lumenarch::cloud::client {

namespace {

std::optional<std::string> value_of(const char* name, const char* built, bool test_run) {
  if (test_run) {
    // A variable that is set but empty means no value; it does not fall back to the built-in one.
    if (const char* e = std::getenv(name)) return *e ? std::optional<std::string>(e) : std::nullopt;
  }
  if (*built) return std::string(built);
  return std::nullopt;
}

}  // namespace

CloudConfig build_config() {
  const bool test_run = base::build_kind::test_run();
  return CloudConfig{
      .base_url = value_of("LUMENARCH_CLOUD_BASE_URL", LUMENARCH_CLOUD_BASE_URL, test_run),
      .publishable_key = value_of("LUMENARCH_CLOUD_PUBLISHABLE_KEY", LUMENARCH_CLOUD_PUBLISHABLE_KEY, test_run),
  };
}

}  // namespace lumenarch::cloud::client
