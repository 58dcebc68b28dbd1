#pragma once
// The application's built-in configuration.
#include <string>

namespace lumenarch::app {

struct Context {
  std::string identifier;    // reverse-domain identifier; names the app data folder
  std::string product_name;
};

Context generated_context();

// Builds the configuration on its own thread with an 8 MiB stack and waits
// for it. Ends the process: with status 101 when the build fails on that
// thread, and with a fatal message when the thread cannot be created.
Context build_context_on_config_thread();

}  // namespace lumenarch::app
