#pragma once
// Sign-in callback URLs handed to the program: by this launch's arguments,
// by a later launch's, or by the system opening a URL of our scheme.
#include <string_view>

#include "shell/app.hpp"

namespace lumenarch::app {

// A text that starts as a WeChat or e-mail callback URL starts the sign-in
// completion as a task and returns at once; anything else is ignored.
void handle_auth_deep_link(shell::App& app, std::string_view text);

}  // namespace lumenarch::app
