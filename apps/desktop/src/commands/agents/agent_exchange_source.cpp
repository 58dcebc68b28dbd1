#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "commands/agents/agent_exchange.hpp"

#ifndef LUMENARCH_BACKEND_SOURCE_DIR
#define LUMENARCH_BACKEND_SOURCE_DIR ""
#endif

namespace lumenarch::commands::agent_qv {

stdfs::path backend_source_dir() {
  // Tests point it elsewhere, so they never write into the checkout.
  if (base::build_kind::test_run()) {
    if (const char* e = std::getenv("LUMENARCH_BACKEND_SOURCE_DIR"); e && *e) return stdfs::path(e);
  }
  return stdfs::path(LUMENARCH_BACKEND_SOURCE_DIR);
}

}  // namespace lumenarch::commands::agent_qv
