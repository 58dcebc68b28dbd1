// The Vexo service's address is part of the build; only this file sees it.
#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "core/classification/vexo.hpp"

#ifndef LUMENARCH_VEXO_BASE_URL
#define LUMENARCH_VEXO_BASE_URL ""
#endif

namespace lumenarch::core::classification::vexo {

std::optional<std::string> endpoint_url() {
  std::string base = LUMENARCH_VEXO_BASE_URL;
  if (base::build_kind::test_run()) {
    if (const char* e = std::getenv("LUMENARCH_VEXO_BASE_URL")) base = e;
  }
  // The key is a bearer secret: never sent in the clear. The build refuses
  // such a value; a test run's counts as none.
  if (!base.starts_with("https://") || base.size() == std::strlen("https://")) return std::nullopt;
  return base + std::string(kEndpointPath);
}

}  // namespace lumenarch::core::classification::vexo
