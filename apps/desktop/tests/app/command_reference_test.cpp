// The command and event references: their rows, what they are generated
// from, and the committed docs/commands.md and docs/events.md kept equal to
// what the tables say now.
#include "app/command_reference.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_doc.hpp"
#include "app/command_table.hpp"
#include "app/event_table.hpp"
#include "commands/args.hpp"
#include "core/library/folders.hpp"
#include "records/library_rows_json.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandReference, ListsEveryCommandWithItsModeWritesAndArguments) {
  const auto lines = lines_of(command_reference_markdown());
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    if (l == "## Records") break;  // the command table ends there
    if (l.starts_with("| `")) rows.push_back(l);
  }
  EXPECT_EQ(rows.size(), 234u);
  // The columns after the sentence: mode, writes, arguments.
  std::map<std::string, std::string> tail_of;
  for (const auto& row : rows) {
    const auto name_end = row.find("` |");
    std::size_t bar = row.find(" | ", name_end + 3);  // after the sentence cell
    tail_of[row.substr(3, name_end - 3)] = row.substr(bar + 3);
  }
  const std::pair<std::string, std::string> expected[] = {
      {"create_folder", "task | yes | `name`: a string, required<br>`parentId`: a string, optional |"},
      {"delete_asset", "task | yes | `id`: a string, required |"},
      {"external_files_update",
       "task | no | `assetId`: a string, required<br>`path`: a string, required<br>`acceptChanges`: a boolean, "
       "required |"},
      {"list_assets",
       "task | no | `folderId`: a string, optional<br>`projectId`: a string, optional<br>`limit`: i64, optional, "
       "default `500`<br>`offset`: i64, optional, default `0` |"},
      {"list_folders", "task | no | none |"},
      {"move_assets_to_folder",
       "task | yes | `assetIds`: a sequence of a string, required<br>`folderId`: a string, required |"},
      {"update_caption_sections",
       "task | yes | `id`: a string, required<br>`sections`: a sequence of [struct "
       "CaptionSection](#struct-captionsection), required |"},
      {"screenshot_output",
       "task | no | `data`: a string, required<br>`action`: a string, required<br>`session`: a string, optional<br>"
       "`regionX`: f64, optional<br>`regionY`: f64, optional |"},
      {"screenshot_session", "inline | no | none |"},
      {"workflow_template_save", "inline | yes | `document`: any value, required<br>`expectedRevision`: i64, required |"},
      {"workflow_templates_list", "inline | no | none |"},
  };
  for (const auto& [name, tail] : expected) EXPECT_EQ(tail_of[name], tail) << name;
}

// The sentence cell says what the command does, then what it answers and
// emits, from the table entry.
TEST(CommandReference, TheSentenceCellSaysWhatItAnswersAndEmits) {
  const std::string text = command_reference_markdown();
  const std::string expected[] = {
      "| `list_assets` | Lists a page of assets, newest first and one per generation session, in a folder or project "
      "when one is given.<br>Answers an array of [AssetRecord](#assetrecord). |",
      "| `create_collection` | Creates a collection and answers its id.<br>Answers a string.<br>Emits "
      "`library://assets-changed`. |",
      "| `set_canvas_asset_library_visibility` | Shows or hides a project canvas's asset in the library.<br>Answers "
      "null.<br>Emits `projects://changed`, `library://assets-changed`. |",
      "| `get_prompted_asset` | Reads an asset with its newest caption, its newest annotation joined as one more "
      "section, or null when no asset has the id.<br>Answers [PromptedAssetRecord](#promptedassetrecord) or null. |",
  };
  for (const auto& piece : expected) EXPECT_NE(text.find(piece), std::string::npos) << piece;
}

// Someone scripting the bridge can look up every record an argument takes,
// and every record such a record holds.
TEST(CommandReference, EveryRecordNamedHasItsSection) {
  const std::string text = command_reference_markdown();
  std::set<std::string> named, sections;
  static const std::regex mention(R"(struct ([A-Za-z0-9_]+))");
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("### struct ")) {
      sections.insert(line.substr(11));
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), mention), end; it != end; ++it) named.insert((*it)[1]);
  }
  ASSERT_TRUE(named.contains("NewCanvasNode"));
  ASSERT_TRUE(named.contains("ScreenshotShortcuts")) << "a record inside a record is named too";
  for (const auto& n : named) EXPECT_TRUE(sections.contains(n)) << "no section for struct " << n;
  for (const auto& s : sections) EXPECT_TRUE(named.contains(s)) << "a section no argument reaches: " << s;

  // A section lists the record's keys with their types and presence.
  const auto at = text.find("### struct CaptionSection\n");
  ASSERT_NE(at, std::string::npos);
  const std::string section = text.substr(at, text.find("\n### ", at + 1) - at);
  EXPECT_NE(section.find("| `title` | a string | required |"), std::string::npos) << section;
}

// Whether a key's name says it names a file or folder.
bool names_a_file(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view end : {"path", "root", "images", "sources"})
    if (lower.ends_with(end)) return true;
  return false;
}

// Every argument and every key of a record an argument reads whose name says
// it is a path is declared one, so a NUL in it is refused before any use.
TEST(CommandTable, EveryArgumentThatNamesAFileIsDeclaredAPath) {
  std::vector<std::string> undeclared;
  std::set<std::string> seen_records;
  std::vector<const json::RecordInfo*> records;
  std::size_t paths = 0;
  auto check = [&](std::string_view where, std::string_view key, bool path) {
    paths += path;
    if (names_a_file(key) && !path) undeclared.push_back(fmt::format("{} `{}`", where, key));
  };
  auto add_record = [&](const json::RecordInfo& (*record)()) {
    if (record && seen_records.insert(record().expecting).second) records.push_back(&record());
  };
  for (const CommandEntry& e : command_table()) {
    const commands::ArgsInfo* args = e.arguments();
    if (!args) continue;
    for (const commands::ArgField& f : args->fields) {
      check(e.name, f.key, f.path);
      add_record(f.record);
    }
  }
  while (!records.empty()) {
    const json::RecordInfo* r = records.back();
    records.pop_back();
    for (const json::FieldInfo& f : r->fields) {
      check(r->expecting, f.key, f.doc.path);
      add_record(f.doc.record);
    }
  }
  EXPECT_TRUE(undeclared.empty()) << fmt::format("{}", fmt::join(undeclared, "\n"));
  EXPECT_GE(paths, 20u);  // the walk reached the arguments at all
}

// A generated file checked in beside the sources: equal to what the table
// gives now, or rewritten when asked to.
void expect_current(const std::filesystem::path& file, const std::string& now) {
  const char* update = std::getenv("LUMENARCH_UPDATE_DOCS");
  if (update && std::string(update) == "1") lumenarch::testing::write_file(file, now);
  const std::string committed = std::filesystem::exists(file) ? lumenarch::testing::read_file(file) : "";
  if (committed == now) return;
  const auto a = lines_of(committed), b = lines_of(now);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  ADD_FAILURE() << file.string() << " is stale at line " << i + 1 << ":\n  committed: "
                << (i < a.size() ? a[i] : "(end)") << "\n  now:       " << (i < b.size() ? b[i] : "(end)")
                << "\nRegenerate it with: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference";
}

TEST(CommandReference, TheCommittedFileIsCurrent) {
  expect_current(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "docs" / "commands.md", command_reference_markdown());
}

TEST(CommandReference, TheCommittedPayloadReferenceIsCurrent) {
  expect_current(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "docs" / "canvas-payloads.md",
                 canvas_payload_reference_markdown());
}

// Each node kind points at its record, and the records a payload nests are
// there too, with the keys a stored payload is read by.
TEST(CommandReference, PayloadReferenceCoversEveryKindAndWhatItNests) {
  const std::string md = canvas_payload_reference_markdown();
  for (const char* row : {"| `asset` | [struct AssetNodePayloadV1](#struct-assetnodepayloadv1) | 65536 bytes |",
                          "| `prompt` | [struct PromptNodePayloadV1](#struct-promptnodepayloadv1) | 65536 bytes |",
                          "| `note` | [struct NoteNodePayloadV1](#struct-notenodepayloadv1) | 4194304 bytes |"})
    EXPECT_NE(md.find(row), std::string::npos) << row;
  EXPECT_NE(md.find("| `agent_group` |"), std::string::npos);
  for (const char* section : {"### struct AssetSnapshotV1", "### struct AgentGroupNodePayloadV1"})
    EXPECT_NE(md.find(section), std::string::npos) << section;
  const std::size_t note = md.find("### struct NoteNodePayloadV1");
  ASSERT_NE(note, std::string::npos);
  EXPECT_LT(md.find("| `schema_version` |", note), md.find("| `cells` |", note));
}

// The front end's typed command names come from the same table.
TEST(CommandReference, TheCommittedTypeScriptIsCurrent) {
  expect_current(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "apps" / "desktop" / "frontend" / "src" / "bridge" /
                     "commands.gen.ts",
                 command_reference_typescript());
}

TEST(CommandReference, TypeScriptTypesFollowTheReader) {
  const std::string ts = command_reference_typescript();
  const std::string expected[] = {
      "  create_folder: {\n    name: string;\n    parentId?: string | null;\n  };\n",
      "  list_folders: Record<string, never>;\n",
      "    limit?: number | null;\n",
      "    assetIds: Array<string>;\n",
      "    sections: Array<CaptionSection>;\n",
      "    filter: LibraryViewFilter;\n",
      "export interface CaptionSection {\n  title: string;\n",
      "  theme?: \"light\" | \"dark\" | null;\n",
      "  \"move_assets_to_folder\",\n",
  };
  for (const auto& piece : expected) EXPECT_NE(ts.find(piece), std::string::npos) << piece;
  EXPECT_EQ(ts.find("  \"list_folders\",\n"), std::string::npos) << "a read-only command is not a write";
}

// Answers and event payloads are typed from the records' writers.
TEST(CommandReference, TypeScriptAnswersFollowTheWriters) {
  const std::string ts = command_reference_typescript();
  const std::string expected[] = {
      "  list_folders: Array<FolderRecord>;\n",
      "  count_assets: number;\n",
      "  get_assets_by_ids: Array<AssetRecord>;\n",
      "  restart_app: never;\n",
      "  screenshot_image: ArrayBuffer;\n",
      "  project_canvas_for_asset: CanvasNodeRef | null;\n",
      "  get_settings: AppSettingsAnswer;\n",
      "export interface FolderRecord {\n  id: string;\n  name: string;\n  parent_id: string | null;\n",
      // A record both read and written is known apart in its written form.
      "export interface CanvasGroupAnswer {\n",
      "  role: \"base\" | \"style\" | \"composition\" | \"candidate\" | \"rejected\" | null;\n",
      // A record's records by their names, so the page knows one type each.
      "  nodes: Array<CanvasNode>;\n",
      "  groups: Array<CanvasGroupAnswer>;\n",
      // A document given back as stored is free JSON, of the one JSON type.
      "export type JsonValue = ",
      "  layer_workspace_load: JsonValue;\n",
      "  \"cloud://auth-changed\": AuthSnapshot;\n",
      "  \"projects://changed\": null;\n",
      "  libraryAssetsChanged: \"library://assets-changed\",\n",
  };
  for (const auto& piece : expected) EXPECT_NE(ts.find(piece), std::string::npos) << piece;
}

// Every served command declares what it answers, so the page's call is
// typed; a JSON value answered as it is has no type for the page.
TEST(CommandTable, EveryServedCommandDeclaresItsAnswer) {
  std::vector<std::string_view> undeclared;
  for (const CommandEntry& e : command_table())
    if (e.body && (!e.doc.answers || e.doc.answers().ts == "unknown")) undeclared.push_back(e.name);
  EXPECT_TRUE(undeclared.empty()) << fmt::format("{}", fmt::join(undeclared, ", "));
}

TEST(CommandReference, TheCommittedEventsFileIsCurrent) {
  expect_current(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "docs" / "events.md", event_reference_markdown());
}

// Every command says in one sentence what it does, and names only events
// the event table knows.
TEST(CommandTable, EveryCommandSaysWhatItDoesAndEmitsOnlyKnownEvents) {
  std::vector<std::string> faults;
  for (const CommandEntry& e : command_table()) {
    const std::string_view does = e.doc.does;
    if (does.empty()) faults.push_back(fmt::format("{}: no description", e.name));
    else if (!does.ends_with('.') || does.find_first_of("|\n") != std::string_view::npos)
      faults.push_back(fmt::format("{}: not one sentence for a table cell: {}", e.name, does));
    for (std::string_view ev : e.doc.emits)
      if (!ev.empty() && !find_event(ev)) faults.push_back(fmt::format("{}: emits {}, not in the event table", e.name, ev));
  }
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

// An answer record's keys are the ones its writer writes, in its order.
TEST(CommandReference, AnswerKeysComeFromTheRecordsWriter) {
  const AnswerInfo& folders = answer<std::vector<core::library::FolderRecord>>();
  EXPECT_EQ(folders.before, "an array of ");
  EXPECT_EQ(folders.record, "FolderRecord");
  EXPECT_EQ(folders.keys, answer_detail::object_keys(json::to_json_string(core::library::FolderRecord{})));
  ASSERT_FALSE(folders.keys.empty());
  EXPECT_EQ(folders.keys.front(), "id");

  const AnswerInfo& asset = answer<std::optional<records::AssetRecord>>();
  EXPECT_EQ(asset.record, "AssetRecord");
  EXPECT_EQ(asset.after, " or null");
  EXPECT_NE(std::ranges::find(asset.keys, "store_path"), asset.keys.end());

  // Nested objects and arrays, and keys inside strings, are not the record's keys.
  EXPECT_EQ(answer_detail::object_keys(R"({"a":1,"b":{"c":2},"d":[{"e":"x\":"}],"f":"{\"g\":1}"})"),
            (std::vector<std::string>{"a", "b", "d", "f"}));
  EXPECT_EQ(answer_detail::short_type_name(
                "const AnswerInfo& f() [with T = lumenarch::records::Pair<lumenarch::a::B, int>; U = int]"),
            "Pair<lumenarch::a::B, int>");

  const std::string text = command_reference_markdown();
  const auto at = text.find("\n### AssetRecord\n\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find("`store_path`", at), std::string::npos);
}

// The event names as the vocabulary spells them, by constant.
std::map<std::string, std::string> vocabulary_events() {
  const std::string text =
      lumenarch::testing::read_file(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/src/base/vocabulary.hpp");
  const auto begin = text.find("namespace events {");
  const auto end = text.find("}  // namespace events");
  static const std::regex constant(R"re(inline constexpr std::string_view (k\w+) = "([^"]+)";)re");
  std::map<std::string, std::string> out;
  const std::string part = text.substr(begin, end - begin);
  for (std::sregex_iterator it(part.begin(), part.end(), constant), stop; it != stop; ++it)
    out.emplace((*it)[1], (*it)[2]);
  return out;
}

// The event argument of every emit call in the sources: the call's first
// argument, or its second for the calls that name a window first.
struct EmitSite {
  std::string file;
  std::string argument;
};

std::vector<EmitSite> emit_sites(const std::filesystem::path& src) {
  static const std::regex call(R"((?:(?:\.|->)(emit|emit_json|emit_to|emit_to_json)|\b(emit_after|emit_to_main))\()");
  std::vector<EmitSite> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string text = lumenarch::testing::read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), stop; it != stop; ++it) {
      const std::string fn = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      std::vector<std::string> args(1);
      int depth = 0;
      for (std::size_t i = it->position() + it->length(); i < text.size(); ++i) {
        const char c = text[i];
        if (depth == 0 && c == ')') break;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (depth == 0 && c == ',') args.emplace_back();
        else args.back() += c;
      }
      const std::size_t index = fn.starts_with("emit_to") ? 1 : 0;
      if (index >= args.size()) continue;
      std::string a = args[index];
      a.erase(0, a.find_first_not_of(" \n"));
      a.erase(a.find_last_not_of(" \n") + 1);
      static const std::regex declaration(R"([\w:<>]+ \w+)");
      if (std::regex_match(a, declaration)) continue;  // the function's own definition
      out.push_back({entry.path().lexically_relative(src).generic_string(), a});
    }
  }
  return out;
}

// Every event the back end emits is named by a vocabulary constant and listed
// in the event table, and the table lists nothing the back end never emits.
TEST(EventTable, ListsEveryEventTheSourcesEmitAndNoOther) {
  // Calls that pass on an event name they were given, and one emit that is
  // not an event at all.
  const std::set<std::pair<std::string, std::string>> passing_on = {
      {"commands/frame.hpp", "event"},                   // a command's success hook
      {"commands/capture/source_browser.cpp", "event"},  // to the main window
      {"app/facilities/app_info.cpp", "a.event"},        // pages' own events, sent on
      {"shell/shell.cpp", "event"},                      // the shell's broadcast
      {"shell/runtime.cpp", "asio::cancellation_type::terminal"},  // a cancellation signal
  };
  const auto vocabulary = vocabulary_events();
  ASSERT_GE(vocabulary.size(), 20u);
  const auto sites = emit_sites(std::filesystem::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/src");
  std::set<std::string> emitted;
  std::vector<std::string> faults;
  for (const EmitSite& s : sites) {
    if (passing_on.contains({s.file, s.argument})) continue;
    const std::string constant = s.argument.starts_with("events::") ? s.argument.substr(8) : "";
    const auto named = vocabulary.find(constant);
    if (named == vocabulary.end()) {
      faults.push_back(fmt::format("{} emits {}, not a vocabulary event", s.file, s.argument));
      continue;
    }
    emitted.insert(named->second);
    if (!find_event(named->second)) faults.push_back(fmt::format("{} emits {}, not in the event table", s.file, named->second));
  }
  ASSERT_GE(sites.size(), 50u) << "the scan reached the emit calls";
  for (const EventEntry& e : event_table())
    if (!emitted.contains(std::string(e.name))) faults.push_back(fmt::format("{} is listed but never emitted", e.name));
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

TEST(EventTable, TheReferenceListsEachEventWithItsPayloadAndEmitters) {
  const std::string text = event_reference_markdown();
  EXPECT_EQ(std::ranges::count(lines_of(text), true, [](const std::string& l) { return l.starts_with("| `"); }),
            static_cast<std::ptrdiff_t>(event_table().size()));
  const std::string expected[] = {
      // Commands from their entries, the rest from the event table.
      "| `presets://changed` | null | `create_preset`, `delete_preset`, `update_preset` | — |",
      "| `local-classification://progress` | the classification status: "
      "[LocalClassificationStatus](#localclassificationstatus) | `local_classification_start`, `reclassify_all` | the "
      "local classifier |",
  };
  for (const auto& piece : expected) EXPECT_NE(text.find(piece), std::string::npos) << piece;
  EXPECT_NE(text.find("\n### LocalClassificationStatus\n"), std::string::npos);
}

}  // namespace
}  // namespace lumenarch::app
