#pragma once
// The setup step: runs once on the main thread before any command is served.
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

Status setup(shell::App& app);

// The same with the receiver of this launch's arguments, which setup()
// gives to the sign-in callback handler.
using LaunchArgHandler = std::function<void(shell::App&, std::string_view)>;
Status setup_with(shell::App& app, const LaunchArgHandler& hand_over);

}  // namespace lumenarch::app
