#pragma once
// The command reference (docs/commands.md), written from the command table
// and the commands' argument descriptions.
#include <string>

namespace lumenarch::app {

// The whole file: every command of the table, sorted by name, with what it
// does, answers and emits, its mode, whether it writes the library, and its
// arguments, or that it is not built yet.
std::string command_reference_markdown();

// docs/events.md: every event of the event table with its payload, the
// commands whose entries emit it and the background work that does.
std::string event_reference_markdown();

// docs/canvas-payloads.md: the payload of a canvas node for each node kind,
// its size limit and its keys, with the records those keys read.
std::string canvas_payload_reference_markdown();

// The front end's apps/desktop/frontend/src/bridge/commands.gen.ts: the
// built commands with their argument types, and the records they take.
std::string command_reference_typescript();

}  // namespace lumenarch::app
