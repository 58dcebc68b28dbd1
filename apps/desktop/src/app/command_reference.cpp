#include "app/command_reference.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "commands/args.hpp"

namespace lumenarch::app {

namespace {

std::string presence_text(const commands::ArgField& f) {
  switch (f.presence) {
    case json::Presence::Required:
      return "required";
    case json::Presence::Optional:
      return "optional";
    case json::Presence::Defaulted:
      return fmt::format("optional, default `{}`", f.fallback);
  }
  return {};
}

std::string describe(const commands::ArgField& f) {
  std::string type = f.type;
  if (!f.item.empty()) type += " of " + f.item;
  return fmt::format("`{}`: {}, {}", f.key, type, presence_text(f));
}

std::string arguments_cell(const CommandEntry& e) {
  if (!e.body) return "not built yet";
  const commands::ArgsInfo* args = e.arguments();
  if (!args || args->fields.empty()) return "none";
  std::string out;
  for (const auto& f : args->fields) {
    if (!out.empty()) out += "<br>";
    out += describe(f);
  }
  return out;
}

}  // namespace

std::string command_reference_markdown() {
  const auto table = command_table();
  const auto built = std::ranges::count_if(table, [](const CommandEntry& e) { return e.body != nullptr; });
  std::string out =
      "<!-- Generated from the command table by app::command_reference_markdown(); do not edit. "
      "Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference -->\n"
      "# Interface commands\n\n";
  out += fmt::format(
      "Every command the interface may call, sorted by name: {} commands, {} of them built. A command that is not "
      "built yet is not served: the bridge answers it with \"Command {{name}} not found\".\n\n",
      table.size(), built);
  out +=
      "- mode: `inline` commands run on the main thread, `task` commands on the runtime.\n"
      "- writes the library: the command changes the library, so it is refused before it starts while the library "
      "is being relocated (each write also takes its own pass, so one already running holds the relocation back). "
      "Commands that are refused only by their writes inside their work (the external-file commands and the "
      "relocation itself) show no; a command not built yet shows —.\n"
      "- arguments: the keys of the call's `args` object with their types as the reader names them. They are read "
      "in the order shown and the first that fails is the answer. `required` must be present; `optional` may be "
      "absent or null; `optional, default` means the default when absent or null.\n\n"
      "| command | mode | writes the library | arguments |\n"
      "|---|---|---|---|\n";
  for (const CommandEntry& e : table) {
    const char* mode = e.mode == CommandMode::Inline ? "inline" : "task";
    const char* writes = !e.body ? "—" : (e.writes ? "yes" : "no");
    out += fmt::format("| `{}` | {} | {} | {} |\n", e.name, mode, writes, arguments_cell(e));
  }
  return out;
}

}  // namespace lumenarch::app
