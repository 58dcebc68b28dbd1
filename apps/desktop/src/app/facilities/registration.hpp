#pragma once
// The start of the facilities that keep state: the updater reads the
// context's "updater" settings; the file system keeps its open line readers.
#include "app/context.hpp"
#include "base/error.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

// Registers the facilities' state objects; an install of the updater
// replaces this process's own executable.
Status register_facilities(shell::App& app, const Context& context);

// Its parts.
Status register_updater(shell::App& app, const Context& context);
Status register_line_readers(shell::App& app);

}  // namespace lumenarch::app
