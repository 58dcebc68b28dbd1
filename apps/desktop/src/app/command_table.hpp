#pragma once
// The fixed table of interface commands: every name the interface may call,
// its mode, whether it writes the library and, once built, its body and its
// arguments. A name whose body is not built is not served: the dispatcher
// answers it as an unknown command.
#include <cstddef>
#include <span>
#include <string_view>

#include "app/command_doc.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands {
struct ArgsInfo;
}

namespace lumenarch::app {

enum class CommandMode { Inline, Task };

using CommandBody = void (*)(shell::CommandCall call);
// The description of a command's argument struct (its `args()`).
using ArgsDescription = const commands::ArgsInfo& (*)();

struct CommandEntry {
  constexpr CommandEntry(std::string_view name, CommandMode mode, CommandBody body, bool writes = false,
                         ArgsDescription args = nullptr, CommandDoc doc = {})
      : name(name), mode(mode), body(body), writes(writes), args(args), doc(doc) {}
  constexpr CommandEntry(std::string_view name, CommandMode mode, CommandBody body, bool writes, CommandDoc doc)
      : CommandEntry(name, mode, body, writes, nullptr, doc) {}

  std::string_view name;
  CommandMode mode;
  CommandBody body;  // null: not built into this program
  // Changes the library (its database or its files): dispatch turns it away
  // while a relocation holds the write gate. The writes themselves take
  // their passes in core; commands refused only there are not marked.
  bool writes = false;
  ArgsDescription args = nullptr;  // null: takes no arguments, or not built
  CommandDoc doc;                  // what the reference says of it

  // The argument description, or null.
  const commands::ArgsInfo* arguments() const { return args ? &args() : nullptr; }
};

// All entries, sorted by name.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` exactly (bytes and length), or null.
const CommandEntry* find_command(std::string_view name);

}  // namespace lumenarch::app
