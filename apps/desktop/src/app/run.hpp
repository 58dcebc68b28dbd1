#pragma once
// Application start-up: everything the process does when no auxiliary mode
// is selected. Returns the process exit status.

namespace lumenarch::app {

int run(int argc, char** argv);

}  // namespace lumenarch::app
