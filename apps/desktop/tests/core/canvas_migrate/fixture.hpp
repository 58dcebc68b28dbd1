/*
 * Starts the built tool as a child process and gives tests two ways to compare state before and
 * after a run: a hash of a file's bytes and a text dump of a database's tables. run_tool gets its
 * command from tool_command, waits for the process and hands back exit code and output as a
 * ToolRun. Setup trouble such as a process that will not start or a database that will not open
 * becomes a test failure plus an empty result, so the calling test goes on and its own checks
 * still run.
 */
#pragma once
// Shared pieces of the canvas_migrate tests: running the built program,
// hand-made databases with just the tables discovery reads, and looks at
// files and databases that must stay as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::canvas_migrate::test {

// A code of -1 means no exit code was obtained, so a run that did not start cannot pass for a
// success with code 0.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline base::process::Command tool_command(std::vector<std::string> args,
                                           std::optional<std::filesystem::path> cwd = std::nullopt) {
  base::process::Command cmd(LUMENARCH_CANVAS_MIGRATE_BIN, std::move(args));
  if (cwd) cmd.in_dir(*cwd);
  return cmd;
}

inline ToolRun run_tool(std::vector<std::string> args, std::optional<std::filesystem::path> cwd = std::nullopt,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  base::process::Command cmd = tool_command(std::move(args), std::move(cwd));
  for (auto& [k, v] : env) cmd.set_env(k, v);
  auto r = base::process::run(cmd, std::chrono::seconds(60));
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns a ToolRun.
  EXPECT_FALSE(r->timed_out);
  return ToolRun{r->status.code.value_or(-1), std::move(r->stdout_data), std::move(r->stderr_data)};
}

// The tables discovery reads, without the constraints of the real schema, so
// a test can store what the program never would.
inline constexpr const char* kLooseSchema =
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT);"
    "CREATE TABLE assets (id TEXT PRIMARY KEY, store_path TEXT, created_at INTEGER);"
    "CREATE TABLE generation_conversations (session_id TEXT PRIMARY KEY, conversation_id TEXT);"
    "CREATE TABLE analyses (id TEXT PRIMARY KEY, asset_id TEXT, kind TEXT, payload TEXT, created_at INTEGER);"
    "CREATE TABLE task_queue (id TEXT PRIMARY KEY, kind TEXT, payload TEXT, created_at INTEGER);"
    "CREATE TABLE cloud_agent_runs (run_id TEXT PRIMARY KEY, conversation_id TEXT, skill_id TEXT, status TEXT,"
    " intent_prompt TEXT, reference_asset_ids TEXT, project_id TEXT, snapshot_json TEXT, final_asset_id TEXT,"
    " created_at INTEGER);";

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

inline std::string file_sha256(const std::filesystem::path& p) {
  return base::sha256_hex(lumenarch::testing::read_file(p));
}

// Every table of a database with its SQL and its rows, values typed.
inline std::string dump(const std::filesystem::path& p) {
  // Read-only without the create flag: a missing file is reported as a failure instead of becoming
  // a new empty database.
  auto conn = db::open_with_flags(p, SQLITE_OPEN_READONLY);
  if (!conn) {
    ADD_FAILURE() << conn.error().display();
    return {};
  }
  std::string out;
  std::vector<std::pair<std::string, std::string>> tables;
  // Sorting by name makes two dumps equal even when the tables were created in another order.
  // Indexes, triggers and views are not part of the dump.
  auto st = (*conn)->prepare("SELECT name,sql FROM sqlite_master WHERE type='table' ORDER BY name");
  EXPECT_TRUE(st);
  while (st && *st->step()) tables.emplace_back(*st->row().get_text(0), *st->row().get_text(1));
  for (const auto& [name, sql] : tables) {
    out += sql + "\n";
    // The rowid order keeps the text stable between calls. A table declared WITHOUT ROWID has no
    // such column and fails the check on the next line.
    auto rows = (*conn)->prepare("SELECT * FROM \"" + name + "\" ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows && *rows->step()) {
      db::Row r = rows->row();
      for (int i = 0; i < r.column_count(); ++i) {
        switch (r.column_type(i)) {
          case db::ColumnType::Null: out += "NULL"; break;
          case db::ColumnType::Integer: out += std::to_string(*r.get_i64(i)); break;
          // Seventeen significant digits tell any two doubles apart; 0.1 is written as
          // 0.10000000000000001.
          case db::ColumnType::Real: out += fmt::format("{:.17g}", *r.get_f64(i)); break;
          // The quotes keep the text '1' distinct from the integer 1.
          case db::ColumnType::Text: out += "'" + *r.get_text(i) + "'"; break;
          case db::ColumnType::Blob: {
            const auto b = *r.get_blob(i);
            // A blob goes in as its hash, so it takes 65 characters whatever its size.
            out += "x" + base::sha256_hex(std::string(b.begin(), b.end()));
            break;
          }
        }
        out += "|";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace lumenarch::core::canvas_migrate::test
