// The preview report: its exact text, the schema lineage, ledger counts, the
// distribution and canvas estimates, on hand-made files and a real library;
// the previewed file stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canvas_migrate/fixture.hpp"
#include "core/canvas_migrate/preview.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestDb;
using lumenarch::testing::write_file;

// A closed database made by `sql`, so the preview is its only reader.
struct MadeDb {
  // Holds the temporary file for as long as the fixture lives, so a path taken from it must not
  // outlive the MadeDb.
  TestDb db;
  // Runs `sql` as one script and closes the connection at once. With an empty string no statement
  // runs at all. After this the struct gives out only the path, since the connection is gone.
  explicit MadeDb(const std::string& sql) {
    if (!sql.empty()) db.exec(sql);
    db.close();
  }
  const std::filesystem::path& path() const { return db.path(); }
};

// Takes the preview's text through the JSON parser, for tests that look at single fields. Key
// order and spacing are lost here, so only the two text tests below pin them.
json::Value preview_value(const std::filesystem::path& p) { return test::parse(ok(preview(p))); }

// A file of zero bytes is a valid empty database to SQLite, with user_version 0 and no tables. The
// preview must therefore succeed and count every missing table as 0 instead of failing on it.
TEST(CanvasMigratePreview, EmptyFileText) {
  TempDir dir;
  write_file(dir / "empty.db", "");
  // Compared as raw text, which fixes the key order, the two-space indent, `[]` for empty lists
  // and the lack of a line feed after the last brace. With no sources the target project count
  // stays 0, though the shard rule still names its one project.
  EXPECT_EQ(ok(preview(dir / "empty.db")), R"({
  "backfillVersion": 2,
  "schemaVersion": 0,
  "migrationLineage": "formal-v20-or-earlier",
  "hasUnpublishedCreativeSessions": false,
  "hasProjectCanvases": false,
  "generation": {
    "discovered": 0,
    "migrated": 0,
    "skipped": 0,
    "failed": 0
  },
  "agent": {
    "discovered": 0,
    "migrated": 0,
    "skipped": 0,
    "failed": 0
  },
  "assetCount": 0,
  "generationConversationCount": 0,
  "agentRunCount": 0,
  "existingProjectCount": 0,
  "targetProjectCount": 0,
  "targetThreadCount": 0,
  "estimatedNodeCount": 0,
  "deterministicCorrelations": 0,
  "deterministicMerges": 0,
  "unscopedShardRule": "estimated unscoped nodes 0 <= 1000; one 未归档创作 project",
  "projectSourceDistribution": [],
  "canvases": []
})");
}

// One source with a project and one without. The conversation c1 names project P, while the run's
// project is NULL and so goes to the system project: 1 existing project but 2 target projects, 2
// threads, and 3 + 3 = 6 estimated nodes, of which 3 are unscoped.
TEST(CanvasMigratePreview, OneConversationAndOneRunText) {
  MadeDb made(std::string(test::kLooseSchema) +
              "INSERT INTO projects VALUES ('P','Mine');"
              "INSERT INTO assets VALUES ('A','img/a.png',1);"
              "INSERT INTO analyses VALUES ('m1','A','generation_meta',"
              "'{\"conversation_id\":\"c1\",\"project_id\":\"P\",\"prompt\":\"cat\",\"references\":[\"img/x.png\"]}',1700000000);"
              "INSERT INTO cloud_agent_runs VALUES ('r1','conv','skill','done','make','[\"A\"]',NULL,'{}',NULL,1700000100);");
  // The conversation is discovered through its generation_meta record, so `discovered` is 1 while
  // generationConversationCount stays 0: nothing was put into a conversations table. The run lists
  // asset A, which is c1's output, yet no correlation is counted across the two projects. The
  // system project shows as null in the distribution but under its own id and name in the
  // canvases.
  EXPECT_EQ(ok(preview(made.path())), R"({
  "backfillVersion": 2,
  "schemaVersion": 0,
  "migrationLineage": "formal-v20-or-earlier",
  "hasUnpublishedCreativeSessions": false,
  "hasProjectCanvases": false,
  "generation": {
    "discovered": 1,
    "migrated": 0,
    "skipped": 0,
    "failed": 0
  },
  "agent": {
    "discovered": 1,
    "migrated": 0,
    "skipped": 0,
    "failed": 0
  },
  "assetCount": 1,
  "generationConversationCount": 0,
  "agentRunCount": 1,
  "existingProjectCount": 1,
  "targetProjectCount": 2,
  "targetThreadCount": 2,
  "estimatedNodeCount": 6,
  "deterministicCorrelations": 0,
  "deterministicMerges": 0,
  "unscopedShardRule": "estimated unscoped nodes 3 <= 1000; one 未归档创作 project",
  "projectSourceDistribution": [
    {
      "projectId": null,
      "generationSources": 0,
      "agentSources": 1,
      "estimatedNodes": 3
    },
    {
      "projectId": "P",
      "generationSources": 1,
      "agentSources": 0,
      "estimatedNodes": 3
    }
  ],
  "canvases": [
    {
      "projectId": "P",
      "projectName": "Mine",
      "sourceCount": 1,
      "threadCount": 1,
      "estimatedNodes": 3,
      "estimatedWidth": 680.0,
      "estimatedHeight": 560.0
    },
    {
      "projectId": "system-unarchived-creations",
      "projectName": "未归档创作",
      "sourceCount": 1,
      "threadCount": 1,
      "estimatedNodes": 3,
      "estimatedWidth": 680.0,
      "estimatedHeight": 560.0
    }
  ]
})");
}

// The label follows from which tables exist as well as from the version. A creative_sessions table
// at 22 decides the result with or without project_canvases; project_canvases alone is enough even
// at version 5; with neither table, 20 and below is formal and 21 or 25 is unknown.
TEST(CanvasMigratePreview, MigrationLineage) {
  struct Case {
    const char* name;
    std::string sql;
    std::int64_t version;
    const char* lineage;
    bool sessions;
    bool canvases;
  };
  // One column is enough in each table, because the lineage depends on the table being there and
  // not on its shape or rows.
  const std::string sessions = "CREATE TABLE creative_sessions (id TEXT);";
  const std::string canvases = "CREATE TABLE project_canvases (project_id TEXT);";
  // Two edges are easy to break: -1 must count as an earlier version and not as an unknown one,
  // and a view called creative_sessions at version 25 must not set the sessions flag, so a lookup
  // by name alone would be wrong.
  const std::vector<Case> cases = {
      {"formal v20", "PRAGMA user_version=20;", 20, "formal-v20-or-earlier", false, false},
      {"sessions beside canvases", "PRAGMA user_version=22;" + sessions + canvases, 22,
       "unpublished-canvas-session-v21-v23; rebuild from v20 backup", true, true},
      {"sessions alone", "PRAGMA user_version=22;" + sessions, 22,
       "unpublished-canvas-session-v21-v23; rebuild from v20 backup", true, false},
      {"canvases at any version", "PRAGMA user_version=5;" + canvases, 5, "project-canvas-v21-v23", false, true},
      {"neither at 21", "PRAGMA user_version=21;", 21, "unknown-incompatible", false, false},
      {"neither at 25", "PRAGMA user_version=25;", 25, "unknown-incompatible", false, false},
      {"a negative version", "PRAGMA user_version=-1;", -1, "formal-v20-or-earlier", false, false},
      {"a view is not a table", "PRAGMA user_version=25; CREATE VIEW creative_sessions AS SELECT 1 AS id;", 25,
       "unknown-incompatible", false, false},
  };
  for (const Case& c : cases) {
    MadeDb made(c.sql);
    const json::Value v = preview_value(made.path());
    // The cast picks a constructor of json::Value that takes a signed integer, which the case with
    // version -1 needs.
    EXPECT_EQ(v["schemaVersion"], json::Value(static_cast<long long>(c.version))) << c.name;
    EXPECT_EQ(v["migrationLineage"], json::Value(c.lineage)) << c.name;
    EXPECT_EQ(v["hasUnpublishedCreativeSessions"], json::Value(c.sessions)) << c.name;
    EXPECT_EQ(v["hasProjectCanvases"], json::Value(c.canvases)) << c.name;
  }
}

// Ledger rows count only for backfill version 2 and by exact status: done and deleted add up to
// skipped, failed stays failed. `discovered` comes from the source tables instead, so the two need
// not agree.
TEST(CanvasMigratePreview, LedgerCounts) {
  MadeDb made(
      std::string(test::kLooseSchema) +
      "CREATE TABLE canvas_migrate_sources (backfill_version INTEGER, source_kind TEXT, source_id TEXT, status TEXT);"
      "INSERT INTO canvas_migrate_sources VALUES (2,'generation','a','done'),(2,'generation','b','done'),"
      "(2,'generation','c','done'),(2,'generation','d','deleted'),(2,'generation','e','failed'),"
      "(2,'generation','f','failed'),(2,'generation','g','pending'),(2,'generation','h','Done'),"
      "(1,'generation','i','done'),(1,'generation','j','failed'),(3,'agent','k','failed'),"
      "(2,'agent','l','failed'),(2,'agent','m','deleted');"
      "INSERT INTO cloud_agent_runs VALUES ('r1','conv','skill','done','make','[]',NULL,'{}',NULL,1);");
  // For generation a, b, c and d give 3 done + 1 deleted = 4 skipped, and e and f give 2 failed.
  // The pending row g, the capitalised `Done` of h and the version 1 rows i and j add nothing. No
  // generation source exists, hence 0 discovered beside 4 skipped.
  const json::Value v = preview_value(made.path());
  EXPECT_EQ(v["generation"], test::parse(R"({"discovered":0,"migrated":0,"skipped":4,"failed":2})"));
  // The agent side discovers the one run r1. Row m is skipped and l failed; k is failed too but
  // belongs to version 3, so the count is 1 and not 2.
  EXPECT_EQ(v["agent"], test::parse(R"({"discovered":1,"migrated":0,"skipped":1,"failed":1})"));
}

// Both lists are sorted by the bytes of the project id, whatever the order of insertion or the
// project name. Project `a` has no source and so appears in neither list.
TEST(CanvasMigratePreview, DistributionNullFirstAndByteOrder) {
  MadeDb made(std::string(test::kLooseSchema) +
              "INSERT INTO projects VALUES ('b','B'),('a','A'),('é','E'),('Z','z');"
              "INSERT INTO cloud_agent_runs VALUES ('r1','c','s','done','p','[]','é','{}',NULL,1),"
              "('r2','c','s','done','p','[]','b','{}','f',1),('r3','c','s','done','p','[]',NULL,'{}',NULL,1),"
              "('r4','c','s','done','p','[]','Z','{}',NULL,1);"
              "INSERT INTO task_queue VALUES ('j','generation','{\"project_id\":\"b\",\"references\":[\"x\"]}',1);");
  const json::Value v = preview_value(made.path());
  std::vector<json::Value> ids;
  for (const json::Value& e : v["projectSourceDistribution"].as_array()) ids.push_back(e["projectId"]);
  // The null project comes before every string. After it Z (0x5A) precedes b (0x62), and é follows
  // both because its first UTF-8 byte is 0xC3; an order that ignores case or follows a locale
  // would differ.
  EXPECT_EQ(ids, (std::vector<json::Value>{json::Value(), json::Value("Z"), json::Value("b"), json::Value("é")}));
  // Project b is the only one here with a source of each kind, the queued job j and the run r2, so
  // both counters and the node estimate have to add up in one entry.
  EXPECT_EQ(v["projectSourceDistribution"][2],
            test::parse(R"({"projectId":"b","generationSources":1,"agentSources":1,"estimatedNodes":5})"));
  std::vector<json::Value> canvases;
  for (const json::Value& e : v["canvases"].as_array()) canvases.push_back(e["projectId"]);
  // The system project sorts here by its real id, between b and é, and not first as null does in
  // the distribution. Code that pairs the two lists by index would mix up projects.
  EXPECT_EQ(canvases, (std::vector<json::Value>{json::Value("Z"), json::Value("b"),
                                                json::Value("system-unarchived-creations"), json::Value("é")}));
  // A second source widens the canvas and leaves its height alone: one source gives 680 by 560 in
  // the test above, two give 680 + 340 = 1020 by 560.
  EXPECT_EQ(v["canvases"][1]["estimatedWidth"], json::Value(1020.0));
  EXPECT_EQ(v["canvases"][1]["estimatedHeight"], json::Value(560.0));
}

// Runs the preview on the schema the program really creates, not the loose one, and checks that
// reading it twice changes neither the report nor the file.
TEST(CanvasMigratePreview, LibraryOfTheSharedMigrationsIsLeftAsItWas) {
  lumenarch::testing::TestLibrary lib;
  lib.add_project("P");
  lib.add_asset("A", ", store_path", ", 'images/a.png'");
  lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('m','A','generation_meta',"
           "'{\"conversation_id\":\"c\",\"project_id\":\"P\"}',5)");
  lib.exec("INSERT INTO generation_conversations (session_id, conversation_id, created_at) VALUES ('s','c',5)");
  lib.exec("INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids,"
           " project_id, snapshot_json, created_at, updated_at) VALUES ('r','c','s','done','p','[\"A\"]','P','{}',6,6)");
  // Moves everything from the write-ahead log into the main file. Without this the inserted rows
  // could still sit in the log, and a hash of the main file would not cover them.
  lib.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::filesystem::path path = lib.paths().db_path;
  const std::string before = test::file_sha256(path);

  const std::string first = ok(preview(path));
  // Equal text on the second call means the report carries nothing that changes from call to call,
  // such as a clock time or a fresh id.
  EXPECT_EQ(ok(preview(path)), first);
  EXPECT_EQ(test::file_sha256(path), before);
  const json::Value v = test::parse(first);
  // The schema is at 36, yet the lineage still reads v21-v23: that label stands for a library with
  // project_canvases and no creative_sessions, not for the version range it mentions.
  EXPECT_EQ(v["schemaVersion"], json::Value(36));
  EXPECT_EQ(v["migrationLineage"], json::Value("project-canvas-v21-v23"));
  EXPECT_EQ(v["hasProjectCanvases"], json::Value(true));
  EXPECT_EQ(v["assetCount"], json::Value(1));
  EXPECT_EQ(v["generationConversationCount"], json::Value(1));
  EXPECT_EQ(v["agentRunCount"], json::Value(1));
  EXPECT_EQ(v["existingProjectCount"], json::Value(1));
  // The run references the conversation's output in the same project.
  EXPECT_EQ(v["deterministicCorrelations"], json::Value(1));
  EXPECT_EQ(v["deterministicMerges"], json::Value(1));
  // The merge puts the conversation and the run into one thread, so two sources give 1 here where
  // the unmerged pair in the text test gives 2.
  EXPECT_EQ(v["targetThreadCount"], json::Value(1));
  EXPECT_EQ(v["canvases"][0]["projectName"], json::Value("P"));
}

// Each bad path fails in its own way, and the messages are compared whole, path included, so a
// change of wording shows up here.
TEST(CanvasMigratePreview, Failures) {
  TempDir dir;
  // The file must have content without the SQLite header. An empty one would be accepted, as the
  // first test shows.
  write_file(dir / "text.db", std::string(4096, 'x'));
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(error_text(preview(dir / "text.db")), "db: file is not a database");
  // A folder exists, so it gets past the lookup that stops the missing path, and is then refused
  // for its kind with the preview's own message and not one from the database layer.
  EXPECT_EQ(error_text(preview(dir / "folder")), "数据库路径不是文件: " + (dir / "folder").string());
  EXPECT_EQ(error_text(preview(dir / "missing.db")),
            "无法定位数据库 " + (dir / "missing.db").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
