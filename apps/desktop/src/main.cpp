// Process entry: the auxiliary modes selected by the first argument, else
// the application.
#include <cstring>

#include "app/agent_wait.hpp"
#include "app/run.hpp"
#include "app/video_thumbnail_worker.hpp"
#include "cloud/auth_reset.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--agent-wait-generation") == 0)
    return lumenarch::app::run_agent_wait(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], lumenarch::app::kVideoThumbnailSelector) == 0)
    return lumenarch::app::video_thumbnail_worker(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--reset-install-auth") == 0)
    return lumenarch::cloud::auth::reset_install_auth_cli();  // further words are ignored
  return lumenarch::app::run(argc, argv);
}
