#pragma once
// Finding the processes a launched program started.
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumenarch::testing {

// The running children of `parent` whose command name (at most 15
// characters of the program's name) is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

}  // namespace lumenarch::testing
