#pragma once
// Children that end with the program, however it ends.
#include <sys/types.h>

#include <optional>
#include <string>

namespace lumenarch::base::process {

// Starts the supervisor: a process outside ours that is told of every group
// recorded by this module and kills those left when this program ends, also
// when it is killed. Call it while the program has one thread, before
// anything else.
void supervise_children();

// What tells a process apart from any other that ever had or will have its
// id: the boot and its start time. None when no such process runs (an ended
// one not reaped yet runs no more).
std::optional<std::string> process_identity(pid_t pid);

}  // namespace lumenarch::base::process
