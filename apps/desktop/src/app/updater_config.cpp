#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/context.hpp"

#ifndef LUMENARCH_UPDATE_ENDPOINT
#define LUMENARCH_UPDATE_ENDPOINT ""
#endif
#ifndef LUMENARCH_UPDATE_PUBKEY
#define LUMENARCH_UPDATE_PUBKEY ""
#endif

namespace lumenarch::app {
namespace {

std::string value_of(const char* name, const char* built, bool test_run) {
  if (test_run) {
    if (const char* e = std::getenv(name)) return e;
  }
  return built;
}

}  // namespace

UpdaterBuildConfig updater_build_config() {
  const char* t = std::getenv("LUMENARCH_TEST");
  const bool test_run = t && std::strcmp(t, "1") == 0;
  return UpdaterBuildConfig{
      .endpoint = value_of("LUMENARCH_UPDATE_ENDPOINT", LUMENARCH_UPDATE_ENDPOINT, test_run),
      .pubkey = value_of("LUMENARCH_UPDATE_PUBKEY", LUMENARCH_UPDATE_PUBKEY, test_run),
  };
}

}  // namespace lumenarch::app
