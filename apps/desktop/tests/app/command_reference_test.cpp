// The command reference: its rows, and the committed docs/commands.md kept
// equal to what the table says now.
#include "app/command_reference.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "commands/args.hpp"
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
  EXPECT_EQ(rows.size(), 230u);
  const std::string expected[] = {
      "| `create_folder` | task | yes | `name`: a string, required<br>`parentId`: a string, optional |",
      "| `delete_asset` | task | yes | `id`: a string, required |",
      "| `external_files_update` | task | no | `assetId`: a string, required<br>`path`: a string, required<br>"
      "`acceptChanges`: a boolean, required |",
      "| `list_assets` | task | no | `folderId`: a string, optional<br>`projectId`: a string, optional<br>"
      "`limit`: i64, optional, default `500`<br>`offset`: i64, optional, default `0` |",
      "| `list_folders` | task | no | none |",
      "| `move_assets_to_folder` | task | yes | `assetIds`: a sequence of a string, required<br>"
      "`folderId`: a string, required |",
      "| `update_caption_sections` | task | yes | `id`: a string, required<br>"
      "`sections`: a sequence of [struct CaptionSection](#struct-captionsection), required |",
      "| `screenshot_output` | task | no | `data`: a string, required<br>`action`: a string, required<br>"
      "`session`: a string, optional |",
      "| `screenshot_session` | inline | no | none |",
      "| `workflow_template_save` | inline | yes | `document`: any value, required<br>"
      "`expectedRevision`: i64, required |",
      "| `workflow_templates_list` | inline | no | none |",
  };
  for (const auto& row : expected) EXPECT_NE(std::ranges::find(rows, row), rows.end()) << row;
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

}  // namespace
}  // namespace lumenarch::app
