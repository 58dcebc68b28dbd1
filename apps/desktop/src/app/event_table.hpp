#pragma once
// Every event the back end emits: its name (from the vocabulary), what its
// payload holds, and who emits it besides the commands, whose own entries
// name the events they emit. docs/events.md is written from it.
#include <span>
#include <string_view>

#include "app/command_doc.hpp"

namespace lumenarch::app {

struct EventEntry {
  std::string_view name;
  std::string_view payload;
  // The background work that emits it (the commands are listed from the
  // command table); empty when only commands do.
  std::string_view also_emitted_by = {};
  // The record the payload is written from, when it is one.
  AnswerDescription payload_record = nullptr;
  // The payload's TypeScript type where no record writes it.
  std::string_view payload_type = "unknown";
};

// All entries, sorted by name.
std::span<const EventEntry> event_table();

// The entry whose name equals `name`, or null.
const EventEntry* find_event(std::string_view name);

}  // namespace lumenarch::app
