#include "app/command_reference.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "commands/args.hpp"

namespace lumenarch::app {

namespace {

std::string presence_text(json::Presence presence, const std::string& fallback) {
  switch (presence) {
    case json::Presence::Required:
      return "required";
    case json::Presence::Optional:
      return "optional";
    case json::Presence::Defaulted:
      return fallback.empty() ? std::string("optional, with a default") : fmt::format("optional, default `{}`", fallback);
  }
  return {};
}

// The heading's anchor as Markdown renderers make it: "struct Name" -> "struct-name".
std::string anchor_of(std::string_view expecting) {
  std::string a;
  for (char c : expecting) a += c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return a;
}

// A type name as the reader gives it, with a record's name linked to its section.
std::string linked(const std::string& type, const json::RecordInfo& (*record)()) {
  if (!record) return type;
  const json::RecordInfo& r = record();
  if (type != r.expecting) return type;
  return fmt::format("[{}](#{})", type, anchor_of(r.expecting));
}

std::string type_text(const std::string& type, const std::string& item, const json::RecordInfo& (*record)(),
                      const json::EnumInfo& (*enumeration)()) {
  std::string out = item.empty() ? linked(type, record) : type + " of " + linked(item, record);
  if (enumeration) {
    std::string names;
    for (std::string_view n : enumeration().names) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", n);
    out += fmt::format(" ({})", names);
  }
  return out;
}

std::string describe(const commands::ArgField& f) {
  return fmt::format("`{}`: {}, {}", f.key, type_text(f.type, f.item, f.record, f.enumeration),
                     presence_text(f.presence, f.fallback));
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

// Every record an argument reads, and the records those read, by name.
std::map<std::string, const json::RecordInfo*> argument_records(std::span<const CommandEntry> table) {
  std::map<std::string, const json::RecordInfo*> found;
  std::vector<const json::RecordInfo*> todo;
  auto add = [&](const json::RecordInfo& (*record)()) {
    if (!record) return;
    const json::RecordInfo& r = record();
    if (found.emplace(r.expecting, &r).second) todo.push_back(&r);
  };
  for (const CommandEntry& e : table) {
    if (!e.body) continue;
    if (const commands::ArgsInfo* args = e.arguments())
      for (const auto& f : args->fields) add(f.record);
  }
  while (!todo.empty()) {
    const json::RecordInfo* r = todo.back();
    todo.pop_back();
    for (const json::FieldInfo& f : r->fields) add(f.doc.record);
  }
  return found;
}

std::string record_section(const json::RecordInfo& r) {
  std::string out = fmt::format("### {}\n\n", r.expecting);
  out += fmt::format(
      "An object with the keys below; keys it does not list are {}. It may also be given as an array of the values "
      "in this order, where trailing keys with a default may be left off.\n\n",
      r.unknown == json::Unknown::Reject ? "refused" : "ignored");
  out += "| key | type | presence |\n|---|---|---|\n";
  for (const json::FieldInfo& f : r.fields) {
    out += fmt::format("| `{}` | {} | {} |\n", f.key,
                       type_text(f.doc.type, f.doc.item, f.doc.record, f.doc.enumeration),
                       presence_text(f.presence, f.doc.fallback));
  }
  return out;
}

// A reader's type name as TypeScript: what the page may send for it.
std::string ts_of(std::string_view name, const json::RecordInfo& (*record)(), const json::EnumInfo& (*enumeration)()) {
  if (name == "a string") return "string";
  if (name == "a boolean") return "boolean";
  if (name == "any value") return "unknown";
  if (name == "a sequence") return "unknown[]";
  if (name == "a map") return "Record<string, unknown>";
  if (name == "string or map") {
    if (!enumeration) return "string";
    std::string out;
    for (std::string_view n : enumeration().names) out += fmt::format("{}\"{}\"", out.empty() ? "" : " | ", n);
    return out;
  }
  if (name.starts_with("struct ")) {
    if (record && record().expecting == name) return std::string(name.substr(7));
    return "Record<string, unknown>";
  }
  static constexpr std::string_view numbers[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64"};
  if (std::ranges::find(numbers, name) != std::end(numbers)) return "number";
  return "unknown";
}

std::string ts_type(const std::string& type, const std::string& item, const json::RecordInfo& (*record)(),
                    const json::EnumInfo& (*enumeration)()) {
  if (type == "a sequence" && !item.empty()) return fmt::format("Array<{}>", ts_of(item, record, enumeration));
  if (type == "a map" && !item.empty()) return fmt::format("Record<string, {}>", ts_of(item, record, enumeration));
  return ts_of(type, record, enumeration);
}

std::string ts_member(std::string_view key, json::Presence presence, const std::string& type) {
  if (presence == json::Presence::Required) return fmt::format("{}: {};", key, type);
  return fmt::format("{}?: {} | null;", key, type);
}

}  // namespace

std::string command_reference_typescript() {
  const auto table = command_table();
  std::string out =
      "// Generated from the command table by app::command_reference_typescript(); do not edit.\n"
      "// Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference\n"
      "/* eslint-disable */\n\n";
  for (const auto& [name, record] : argument_records(table)) {
    out += fmt::format("export interface {} {{\n", name.substr(7));
    for (const json::FieldInfo& f : record->fields)
      out += "  " +
             ts_member(f.key, f.presence, ts_type(f.doc.type, f.doc.item, f.doc.record, f.doc.enumeration)) + "\n";
    out += "}\n\n";
  }
  out += "// The arguments of every command the back end serves.\nexport interface CommandArgs {\n";
  for (const CommandEntry& e : table) {
    if (!e.body) continue;
    const commands::ArgsInfo* args = e.arguments();
    if (!args || args->fields.empty()) {
      out += fmt::format("  {}: Record<string, never>;\n", e.name);
      continue;
    }
    out += fmt::format("  {}: {{\n", e.name);
    for (const auto& f : args->fields)
      out += "    " + ts_member(f.key, f.presence, ts_type(f.type, f.item, f.record, f.enumeration)) + "\n";
    out += "  };\n";
  }
  out += "}\n\nexport type CommandName = keyof CommandArgs;\n\n";
  out += "// Commands that change the library, refused while it is being relocated.\nexport const WRITES_LIBRARY: ReadonlySet<CommandName> = new Set<CommandName>([\n";
  for (const CommandEntry& e : table)
    if (e.body && e.writes) out += fmt::format("  \"{}\",\n", e.name);
  out += "]);\n";
  return out;
}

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
  const auto records = argument_records(table);
  if (records.empty()) return out;
  out +=
      "\n## Records\n\n"
      "The records that arguments take, sorted by name, each with its keys in the order they are read. The presence "
      "words mean what they mean for arguments; `optional, with a default` is a default that has no short form.\n";
  for (const auto& [name, record] : records) out += "\n" + record_section(*record);
  return out;
}

}  // namespace lumenarch::app
