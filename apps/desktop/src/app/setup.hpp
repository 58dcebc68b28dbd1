#pragma once
// The setup step: runs once on the main thread before any command is served.
#include "base/error.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

Status setup(shell::App& app);

}  // namespace lumenarch::app
