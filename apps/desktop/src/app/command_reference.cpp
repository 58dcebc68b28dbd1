#include "app/command_reference.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "app/event_table.hpp"
#include "commands/args.hpp"
#include "records/canvas_payloads.hpp"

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

std::string answer_text(const AnswerInfo& a) {
  if (a.record.empty()) return a.before + a.after;
  return fmt::format("{}[{}](#{}){}", a.before, a.record, anchor_of(a.record), a.after);
}

std::string emits_text(const CommandDoc& d) {
  std::string out;
  for (std::string_view e : d.emits)
    if (!e.empty()) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", e);
  return out;
}

std::string doc_cell(const CommandEntry& e) {
  const CommandDoc& d = e.doc;
  if (d.does.empty()) return "—";
  std::string out(d.does);
  if (d.answers) {
    const std::string answers = answer_text(d.answers());
    if (!answers.empty()) out += fmt::format("<br>Answers {}.", answers);
  }
  if (std::string emits = emits_text(d); !emits.empty()) out += fmt::format("<br>Emits {}.", emits);
  return out;
}

// Every record an answer (or an event's payload) is written from, by name.
void add_answer_record(std::map<std::string, const AnswerInfo*>& found, AnswerDescription answers) {
  if (!answers) return;
  const AnswerInfo& a = answers();
  if (!a.record.empty()) found.emplace(a.record, &a);
}

std::string answer_record_section(const AnswerInfo& a) {
  std::string keys;
  for (const std::string& k : a.keys) keys += fmt::format("{}`{}`", keys.empty() ? "" : ", ", k);
  if (keys.empty()) return fmt::format("### {}\n\nIts writer writes no keys for a default record.\n", a.record);
  return fmt::format("### {}\n\n{}\n", a.record, keys);
}

std::string answer_records_part(const std::map<std::string, const AnswerInfo*>& records) {
  std::string out;
  for (const auto& [name, info] : records) out += "\n" + answer_record_section(*info);
  return out;
}

// A shape "{ a: T; b?: U }" as interface members, one a line; inner
// objects stay on their line.
std::string ts_members(std::string_view body) {
  std::string out;
  std::string_view inner = body.substr(2, body.size() - 4);
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i < inner.size()) {
      const char c = inner[i];
      if (quoted) {
        if (c == '\\') ++i;
        else if (c == '"') quoted = false;
        continue;
      }
      if (c == '"') quoted = true;
      else if (c == '{' || c == '<' || c == '(') ++depth;
      else if (c == '}' || c == '>' || c == ')') --depth;
      if (!(depth == 0 && c == ';')) continue;
    }
    std::string_view member = inner.substr(start, i - start);
    while (member.starts_with(' ')) member.remove_prefix(1);
    if (!member.empty()) out += fmt::format("  {};\n", member);
    start = i + 1;
  }
  return out;
}

bool is_object_shape(std::string_view body) { return body.starts_with("{ ") && body.ends_with(" }"); }

// Every record the answers and the event payloads name, by name; a name
// given two shapes is a fault of the tables.
std::map<std::string, std::string> answer_shapes(std::span<const CommandEntry> table) {
  std::map<std::string, std::string> found;
  auto add = [&](AnswerDescription d) {
    if (!d) return;
    for (const auto& [name, shape] : d().ts_records) {
      auto [it, inserted] = found.emplace(name, shape);
      if (!inserted && it->second != shape)
        throw std::logic_error(fmt::format("two answer records are named {}: {} and {}", name, it->second, shape));
    }
  };
  for (const CommandEntry& e : table)
    if (e.body) add(e.doc.answers);
  for (const EventEntry& ev : event_table()) add(ev.payload_record);
  return found;
}

// "library://assets-changed" -> "libraryAssetsChanged".
std::string event_constant(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      upper = !out.empty();
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// `text` with every whole word found in `renamed` replaced.
std::string renamed_words(std::string_view text, const std::map<std::string, std::string, std::less<>>& renamed) {
  if (renamed.empty()) return std::string(text);
  std::string out;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') quoted = !quoted;
    if (quoted || !word_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    auto it = renamed.find(word);
    out += it == renamed.end() ? std::string(word) : it->second;
    i = j;
  }
  return out;
}

std::string typescript_answers(std::span<const CommandEntry> table,
                               const std::map<std::string, const json::RecordInfo*>& argument_interfaces) {
  std::string out =
      "// Free JSON: a document an answer hands back as it was stored, or a reply as it came.\n"
      "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n\n"
      "// The records answers and event payloads are written from, as their writers write them; one\n"
      "// that shares its name with an argument record is known with \"Answer\" after it.\n";
  const auto shapes = answer_shapes(table);
  std::map<std::string, std::string, std::less<>> renamed;
  for (const auto& [name, shape] : shapes)
    if (argument_interfaces.contains("struct " + name)) renamed.emplace(name, name + "Answer");
  for (const auto& [name, shape] : shapes) {
    const std::string own = renamed.contains(name) ? renamed.at(name) : name;
    const std::string body = renamed_words(shape, renamed);
    if (is_object_shape(body)) out += fmt::format("export interface {} {{\n{}}}\n\n", own, ts_members(body));
    else out += fmt::format("export type {} = {};\n\n", own, body);
  }
  out += "// What every command the back end serves answers.\nexport interface CommandAnswers {\n";
  for (const CommandEntry& e : table) {
    if (!e.body) continue;
    out += fmt::format("  {}: {};\n", e.name,
                       e.doc.answers ? renamed_words(e.doc.answers().ts, renamed) : std::string("unknown"));
  }
  out += "}\n\n";
  out += "// Every event the back end emits, with its payload.\nexport interface EventPayloads {\n";
  for (const EventEntry& ev : event_table())
    out += fmt::format("  \"{}\": {};\n", ev.name,
                       ev.payload_record ? renamed_words(ev.payload_record().ts, renamed) : std::string(ev.payload_type));
  out += "}\n\nexport type EventName = keyof EventPayloads;\n\n";
  out += "export const EVENT = {\n";
  for (const EventEntry& ev : event_table()) out += fmt::format("  {}: \"{}\",\n", event_constant(ev.name), ev.name);
  out += "} as const satisfies Record<string, EventName>;\n";
  return out;
}

}  // namespace

std::string command_reference_typescript() {
  const auto table = command_table();
  std::string out =
      "// Generated from the command table by app::command_reference_typescript(); do not edit.\n"
      "// Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference\n"
      "/* eslint-disable */\n\n";
  auto records = argument_records(table);
  // Records an answer is the reader's form of.
  std::vector<const json::RecordInfo*> todo;
  for (const CommandEntry& e : table)
    if (e.body && e.doc.answers && e.doc.answers().reader) {
      const json::RecordInfo& r = e.doc.answers().reader();
      if (records.emplace(r.expecting, &r).second) todo.push_back(&r);
    }
  while (!todo.empty()) {
    const json::RecordInfo* r = todo.back();
    todo.pop_back();
    for (const json::FieldInfo& f : r->fields)
      if (f.doc.record && records.emplace(f.doc.record().expecting, &f.doc.record()).second)
        todo.push_back(&f.doc.record());
  }
  for (const auto& [name, record] : records) {
    out += fmt::format("export interface {} {{\n", name.substr(7));
    for (const json::FieldInfo& f : record->fields)
      out += "  " +
             ts_member(f.key, f.presence, ts_type(f.doc.type, f.doc.item, f.doc.record, f.doc.enumeration)) + "\n";
    out += "}\n\n";
  }
  out += "// The arguments of every command the back end serves.\nexport interface CommandArgs {\n";
  for (const CommandEntry& e : table) {
    if (!e.body) continue;
    if (!e.doc.does.empty()) out += fmt::format("  /** {} */\n", e.doc.does);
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
  out += "]);\n\n";
  out += typescript_answers(table, records);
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
      "absent or null; `optional, default` means the default when absent or null.\n"
      "- what it does: one sentence, then what it answers (a record links to its keys under "
      "[Answer records](#answer-records)) and the events it emits, in the order it emits them "
      "(their payloads are in [events.md](events.md)).\n\n"
      "| command | what it does | mode | writes the library | arguments |\n"
      "|---|---|---|---|---|\n";
  std::map<std::string, const AnswerInfo*> answers;
  for (const CommandEntry& e : table) {
    const char* mode = e.mode == CommandMode::Inline ? "inline" : "task";
    const char* writes = !e.body ? "—" : (e.writes ? "yes" : "no");
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", e.name, doc_cell(e), mode, writes, arguments_cell(e));
    add_answer_record(answers, e.doc.answers);
  }
  if (!answers.empty()) {
    out +=
        "\n## Answer records\n\n"
        "The records answers are written from, sorted by name, each with the keys its writer writes, in that "
        "order. A key the writer leaves out while it has no value is not listed.\n";
    out += answer_records_part(answers);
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

std::string event_reference_markdown() {
  std::string out =
      "<!-- Generated from the event table by app::event_reference_markdown(); do not edit. "
      "Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference -->\n"
      "# Interface events\n\n";
  out += fmt::format(
      "Every event the back end emits, sorted by name: {} events. Each goes to every window (and every bridge "
      "client) in the order emitted, unless its payload says it goes to one window. The commands are those whose "
      "entry in [commands.md](commands.md) names the event; other emitters are the background work that sends it. "
      "A record payload links to its keys.\n\n",
      event_table().size());
  out += "| event | payload | commands | also emitted by |\n|---|---|---|---|\n";
  std::map<std::string, const AnswerInfo*> records;
  for (const EventEntry& ev : event_table()) {
    std::string commands;
    for (const CommandEntry& e : command_table())
      if (std::ranges::find(e.doc.emits, ev.name) != e.doc.emits.end())
        commands += fmt::format("{}`{}`", commands.empty() ? "" : ", ", e.name);
    std::string payload(ev.payload);
    if (ev.payload_record) payload += fmt::format(": {}", answer_text(ev.payload_record()));
    add_answer_record(records, ev.payload_record);
    out += fmt::format("| `{}` | {} | {} | {} |\n", ev.name, payload, commands.empty() ? "—" : commands,
                       ev.also_emitted_by.empty() ? "—" : std::string(ev.also_emitted_by));
  }
  if (!records.empty()) out += "\n## Payload records\n\nThe keys each writer writes, in that order.\n" + answer_records_part(records);
  return out;
}

std::string canvas_payload_reference_markdown() {
  using records::CanvasNodeKind;
  struct Kind {
    CanvasNodeKind kind;
    const json::RecordInfo& (*record)();
  };
  const Kind kinds[] = {
      {CanvasNodeKind::Asset, &records::AssetNodePayloadV1::json_record},
      {CanvasNodeKind::Prompt, &records::PromptNodePayloadV1::json_record},
      {CanvasNodeKind::AgentGroup, &records::AgentGroupNodePayloadV1::json_record},
      {CanvasNodeKind::Note, &records::NoteNodePayloadV1::json_record},
  };
  std::string out =
      "<!-- Generated from the payload records by app::canvas_payload_reference_markdown(); do not edit. "
      "Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference -->\n"
      "# Canvas node payloads\n\n"
      "A canvas node's `payloadJson` (see [CanvasNode](commands.md#canvasnode)) is a JSON object whose keys "
      "depend on the node's `kind`. A stored or given payload is checked in this order, and the first failure is "
      "the answer: its size, its JSON syntax, `schema_version` (a non-negative integer; 1 is the only version "
      "read), the record of its kind below, and for notes the table rules (the rows of `cells`, the line height, "
      "the bubble tail and the grid sizes). The payload itself is always an object; the records inside it may be "
      "given in either form the record below allows.\n\n"
      "| kind | record | size limit |\n|---|---|---|\n";
  std::map<std::string, const json::RecordInfo*> found;
  std::vector<const json::RecordInfo*> todo;
  auto add = [&](const json::RecordInfo& (*record)()) {
    if (!record) return;
    const json::RecordInfo& r = record();
    if (found.emplace(r.expecting, &r).second) todo.push_back(&r);
  };
  for (const Kind& k : kinds) {
    const json::RecordInfo& r = k.record();
    out += fmt::format("| `{}` | [{}](#{}) | {} bytes |\n", records::EnumInfo<CanvasNodeKind>::texts[static_cast<int>(k.kind)],
                       r.expecting, anchor_of(r.expecting), records::payload_limit(k.kind));
    add(k.record);
  }
  while (!todo.empty()) {
    const json::RecordInfo* r = todo.back();
    todo.pop_back();
    for (const json::FieldInfo& f : r->fields) add(f.doc.record);
  }
  out += "\n## Records\n\nThe payload records and the records their keys read, sorted by name.\n";
  for (const auto& [name, record] : found) out += "\n" + record_section(*record);
  return out;
}

}  // namespace lumenarch::app
