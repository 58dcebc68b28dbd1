#pragma once
// The fixed table of interface commands: every name the interface may call,
// its mode and, once built, its body. A name whose body is not built is not
// served: the dispatcher answers it as an unknown command.
#include <cstddef>
#include <span>
#include <string_view>

#include "shell/command.hpp"

namespace lumenarch::app {

enum class CommandMode { Inline, Task };

using CommandBody = void (*)(shell::CommandCall call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandBody body;  // null: not built into this program
};

// All entries, sorted by name.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` exactly (bytes and length), or null.
const CommandEntry* find_command(std::string_view name);

// Whether the command changes the library (its database or its files) and so
// must hold a pass of the library write gate while it runs. Commands that
// take their own passes inside their work (the external-file commands) and
// the relocation itself are not listed.
bool writes_library(std::string_view name);

}  // namespace lumenarch::app
