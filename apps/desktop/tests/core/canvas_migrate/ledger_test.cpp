// The ledger rows, the cleanup of a failed source and the reconciliation,
// on migrated copies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/canvas_migrate/copy_fixture.hpp"
#include "core/canvas_migrate/fixture.hpp"
#include "core/canvas_migrate/ledger.hpp"
#include "core/canvas_migrate/report.hpp"
#include "json/parse.hpp"
#include "support/results.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using Strings = std::vector<std::string>;

// Project p with its canvas, the planned thread T and another thread U.
class CanvasMigrateLedger : public ::testing::Test {
 protected:
  // Rows go in from parent to child: project, canvas, threads. Nodes, links and ledger rows of the
  // tests name these ids. gtest builds a new fixture object for each test, so every test starts
  // from this state.
  void SetUp() override {
    copy.project("p", "P");
    copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
              "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
              "('T','p','t','direct',1,1),('U','p','u','direct',1,1);");
  }
  // A prompt card, or an output card of asset a.
  void node(const std::string& id, const std::string& thread, double x, double y, double w, double h,
            bool output = false) {
    // The fragment fills four columns in one go: kind, role, asset_id and payload_json. The output
    // form names asset 'a', so a test adds that asset before it asks for an output card.
    const std::string kind = output ? "'asset','output','a','{\"schema_version\":1,\"snapshot\":{\"name\":\"a\"}}'"
                                    : "'prompt',NULL,NULL,'{\"schema_version\":1,\"text\":\"t\"}'";
    copy.exec("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,role,asset_id,payload_json,x,y,width,height,"
              "created_at,updated_at) VALUES ('" + id + "','p','" + thread + "'," + kind + "," +
              std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) +
              ",1,1)");
  }
  // json_array keeps a NULL column (null) apart from an empty text (""). region_json is plain text
  // to SQLite, so it shows up as an escaped string inside the array and not as a nested object.
  std::string row(const std::string& id) {
    return copy.scalar("SELECT json_array(status,project_id,thread_id,region_json,diagnostic,created_at) FROM "
                       "canvas_migrate_sources WHERE source_id='" + id + "'");
  }
  // Every row a cleanup may touch.
  std::string state() {
    // Gives seven lines, one per query and in this order: nodes, edges, threads, generation links,
    // agent links, jobs, agent runs. The outer COALESCE turns an empty table into an empty line,
    // so the line positions hold whatever was deleted.
    std::string s;
    // A NULL thread is written as '-', because joining NULL to an id gives NULL and group_concat
    // would then drop the row from the text.
    for (const char* q : {"SELECT group_concat(id||'@'||COALESCE(thread_id,'-')) FROM (SELECT * FROM canvas_nodes "
                          "ORDER BY id)",
                          "SELECT group_concat(id) FROM (SELECT * FROM canvas_edges ORDER BY id)",
                          "SELECT group_concat(id) FROM (SELECT * FROM creative_threads ORDER BY id)",
                          "SELECT group_concat(generation_conversation_id) FROM (SELECT * FROM thread_generation_links "
                          "ORDER BY 2)",
                          "SELECT group_concat(run_id) FROM (SELECT * FROM thread_agent_links ORDER BY run_id)",
                          "SELECT group_concat(id||':'||COALESCE(thread_id,'-')) FROM (SELECT * FROM task_queue ORDER "
                          "BY id)",
                          "SELECT group_concat(run_id||':'||COALESCE(thread_id,'-')||':'||COALESCE(creative_launch_id,"
                          "'-')) FROM cloud_agent_runs"})
      s += copy.scalar(std::string("SELECT COALESCE((") + q + "),'')") + "\n";
    return s;
  }

  test::Copy copy;
};

// A region is the box around the nodes whose ids are passed in, stored with the number of nodes
// found. Nodes a and b reach from 0,0 to 400+300=700 and 100+220=320, hence width 700 and height
// 320.
TEST_F(CanvasMigrateLedger, Regions) {
  node("a", "T", 0, 0, 300, 220);
  node("b", "T", 400, 100, 300, 220);
  // Card c lies inside the box of a and b. A node count of 2 in those cases shows that the given
  // ids are counted, not whatever cards happen to lie in the area.
  node("c", "T", 10, 20, 300, 220);
  // A hidden card still belongs to its source and must stretch the region like a visible one;
  // without b the box would be 300 by 220.
  copy.exec("UPDATE canvas_nodes SET hidden_at=9 WHERE id='b'");
  struct Case {
    const char* name;
    Strings ids;
    std::string region;
  };
  // When no id leads to a node the column stays NULL instead of holding a box of size zero. A list
  // with some unknown ids uses the ones it finds.
  const std::vector<Case> cases = {
      {"no ids", {}, "NULL"},
      {"no node found", {"x", "y"}, "NULL"},
      {"one node", {"c"}, R"({"height":220.0,"nodeCount":1,"width":300.0,"x":10.0,"y":20.0})"},
      {"two nodes, one hidden", {"a", "b"}, R"({"height":320.0,"nodeCount":2,"width":700.0,"x":0.0,"y":0.0})"},
      {"a missing id skipped", {"a", "gone", "b"}, R"({"height":320.0,"nodeCount":2,"width":700.0,"x":0.0,"y":0.0})"},
  };
  for (const Case& c : cases) {
    // The case name doubles as source id, so each case writes a ledger row of its own and none
    // overwrites another.
    ok(record_source(copy.db(), "generation", c.name, LedgerEntry{.status = "done", .project_id = "p",
                                                                    .thread_id = "T", .diagnostic = std::nullopt},
                     c.ids));
    EXPECT_EQ(copy.scalar("SELECT COALESCE(region_json,'NULL') FROM canvas_migrate_sources WHERE source_id='" +
                          std::string(c.name) + "'"),
              c.region)
        << c.name;
  }
}

TEST_F(CanvasMigrateLedger, StatusAndRewrites) {
  // A source without a ledger row has no status at all, which is different from any stored status
  // such as "failed".
  EXPECT_EQ(ok(ledger_status(copy.db(), "generation", "c1")), std::nullopt);
  ok(record_source(copy.db(), "generation", "c1",
                   LedgerEntry{.status = "failed", .project_id = "p", .thread_id = std::nullopt,
                               .diagnostic = "generation c1: boom"},
                   {}));
  // The time comes from the clock, so the expected text reads it back from the table. That query
  // needs no WHERE because c1 is the single row so far.
  EXPECT_EQ(row("c1"), R"(["failed","p",null,null,"generation c1: boom",)" + copy.scalar(
                           "SELECT created_at FROM canvas_migrate_sources") + "]");
  EXPECT_EQ(ok(ledger_status(copy.db(), "generation", "c1")), "failed");
  // The source kind is part of the key: an agent run with the same id as a conversation has its
  // own status.
  EXPECT_EQ(ok(ledger_status(copy.db(), "agent", "c1")), std::nullopt);

  // A later write replaces everything but the first created_at.
  copy.exec("UPDATE canvas_migrate_sources SET created_at=5");
  node("n", "T", 1, 2, 3, 4);
  const Strings ids{"n"};
  ok(record_source(copy.db(), "generation", "c1",
                   LedgerEntry{.status = "done", .project_id = "p", .thread_id = "T", .diagnostic = std::nullopt}, ids));
  // The node at 1,2 with size 3 by 4 gives the region, the old diagnostic is back to null, and the
  // closing 5 is the kept created_at.
  EXPECT_EQ(row("c1"), R"(["done","p","T","{\"height\":4.0,\"nodeCount\":1,\"width\":3.0,\"x\":1.0,\"y\":2.0}",null,5])");

  // Rows of another backfill version are not this program's.
  copy.exec("INSERT INTO canvas_migrate_sources (backfill_version,source_kind,source_id,status,created_at,updated_at) "
            "VALUES (3,'agent','r9','done',1,1)");
  EXPECT_EQ(ok(ledger_status(copy.db(), "agent", "r9")), std::nullopt);

  // A thread that does not exist refuses the row.
  EXPECT_NE(error_text(record_source(copy.db(), "agent", "r1",
                                     LedgerEntry{.status = "done", .project_id = "p", .thread_id = "nowhere",
                                                 .diagnostic = std::nullopt},
                                     {})),
            "");
}

// Cleanup takes a failed source out again: its nodes by key, their edges, its link and the thread
// stamp on its jobs. The thread itself goes as soon as no link holds it.
TEST_F(CanvasMigrateLedger, GenerationCleanup) {
  node("gen-prompt:j:t:0", "T", 0, 0, 10, 10);
  copy.asset("a", "/lib/a.png");
  // The output card refers to asset a, which is why the asset is added on the line before.
  node("gen-output:j:t:o", "T", 0, 0, 10, 10, true);
  // Its id is not among the keys, so the first cleanup must leave it alone even though it sits in
  // the cleaned thread.
  node("left", "T", 0, 0, 10, 10);
  // Another source's node under the same key, in its own thread.
  node("gen-parent:j:t:0", "U", 0, 0, 10, 10);
  // Link c5 holds thread T after c1 is gone. Link c2 belongs to U and must survive both cleanups.
  copy.exec("INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at) VALUES "
            "('e','p','T','gen-prompt:j:t:0','gen-output:j:t:o','produced',0,1);"
            "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES ('T','c1',1),"
            "('U','c2',1),('T','c5',1);");
  // The jobs differ in how they name the conversation. q1 matches by conversation_id and q2 by id,
  // since it has no conversation_id; in q3 conversation_id c2 wins over id c1, so it does not
  // match. The unreadable payload of q4 is passed over without an error, and q5 has the payload of
  // q1 but kind caption.
  copy.job("q1", R"({"conversation_id":"c1"})");
  copy.job("q2", R"({"id":"c1"})");
  copy.job("q3", R"({"conversation_id":"c2","id":"c1"})");
  copy.job("q4", "{broken");
  copy.job("q5", R"({"conversation_id":"c1"})", 1, "caption");
  // Every job starts with a stamp, so a '-' in the result can come from nothing but the cleanup.
  copy.exec("UPDATE task_queue SET project_id='p',thread_id='T'");

  // A key may name a node that was not written, like gen-reference here, or one that lies in
  // another thread, like gen-parent. Deleting takes both a listed key and the cleaned thread.
  const Strings keys{"gen-prompt:j:t:0", "gen-parent:j:t:0", "gen-output:j:t:o", "gen-reference:j:t:0"};
  ok(cleanup_failed_source(copy.db(), "generation", "c1", "T", keys));
  // The foreign node stays; T stays for c5.
  EXPECT_EQ(state(),
            "gen-parent:j:t:0@U,left@T\n"
            "\n"
            "T,U\n"
            "c2,c5\n"
            "\n"
            "q1:-,q2:-,q3:T,q4:T,q5:T\n"
            "\n");
  // Once nothing links to it, the thread goes with its remaining nodes.
  copy.exec("DELETE FROM thread_generation_links WHERE generation_conversation_id='c5'");
  // The same call may be repeated: link and listed nodes of c1 are gone already, and this time T
  // has no link left, so it is removed together with the card named left.
  ok(cleanup_failed_source(copy.db(), "generation", "c1", "T", keys));
  EXPECT_EQ(copy.column("SELECT id||'@'||thread_id FROM canvas_nodes"), (Strings{"gen-parent:j:t:0@U"}));
  EXPECT_EQ(copy.column("SELECT id FROM creative_threads"), (Strings{"U"}));
}

TEST_F(CanvasMigrateLedger, AgentCleanup) {
  copy.run("r1", "p", "[]", "{}");
  copy.run("r2", "p", "[]", "{}");
  // Both runs are linked to T, but the row of r1 carries thread U. Link and run row can therefore
  // disagree, and the cleanup has to treat them separately.
  copy.exec("UPDATE cloud_agent_runs SET thread_id='U',creative_launch_id='L1' WHERE run_id='r1';"
            "UPDATE cloud_agent_runs SET thread_id='T',creative_launch_id='L2' WHERE run_id='r2';"
            "INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES ('T','r1',1),('T','r2',1);");
  node("agent-group:r1:0:0", "T", 0, 0, 10, 10);

  // The run row carries another thread: it stays, its link goes; T keeps r2.
  const Strings keys{"agent-group:r1:0:0"};
  ok(cleanup_failed_source(copy.db(), "agent", "r1", "T", keys));
  EXPECT_EQ(state(), "\n\nT,U\n\nr2\n\nr1:U:L1,r2:T:L2\n");

  // Run r2 does carry T, so its thread and its creative_launch_id are both cleared. Its link was
  // the last one on T, so the thread goes too. An empty key list is accepted.
  ok(cleanup_failed_source(copy.db(), "agent", "r2", "T", {}));
  EXPECT_EQ(state(), "\n\nU\n\n\n\nr1:U:L1,r2:-:-\n");

  // A thread that names no thread: nothing to delete.
  ok(cleanup_failed_source(copy.db(), "agent", "r9", "nowhere", keys));
}

TEST_F(CanvasMigrateLedger, FailingCleanupKeepsEverything) {
  node("gen-prompt:j:t:0", "T", 0, 0, 10, 10);
  copy.exec("INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES "
            "('T','c1',1);");
  copy.job("q1", R"({"conversation_id":"c1"})");
  // The order inside this call matters: the job gets its stamp first, because the trigger aborts
  // every later update of task_queue. A TEMP trigger belongs to the connection and is not stored
  // in the database file.
  copy.exec("UPDATE task_queue SET thread_id='T';"
            "CREATE TEMP TRIGGER block_unstamp BEFORE UPDATE ON task_queue BEGIN SELECT RAISE(ABORT,'blocked'); END;");
  const std::string before = state();
  const Strings keys{"gen-prompt:j:t:0"};
  // Looking for the trigger's own message proves that the cleanup failed at the job update and not
  // for some other reason.
  EXPECT_NE(error_text(cleanup_failed_source(copy.db(), "generation", "c1", "T", keys)).find("blocked"),
            std::string::npos);
  // Node and link must still be there as well: one failed step undoes the whole cleanup, whatever
  // had been deleted before it.
  EXPECT_EQ(state(), before);
}

// ---- reconciliation

TEST_F(CanvasMigrateLedger, Reconciliation) {
  copy.asset("a", "/lib/a.png");
  copy.exec("INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES "
            "('T','c1',1),('T','c2',1);");
  struct Case {
    const char* name;
    std::uint64_t migrated;  // generation sources the report says it projected
    // Runs between the two counts, standing in for what a backfill did to the database.
    std::function<void()> change;
    std::string differences;  // "" for a clean run
  };
  const std::vector<Case> cases = {
      {"nothing changed", 0, [] {}, ""},
      {"one link per migrated source", 1,
       [&] {
         copy.exec("INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) VALUES "
                   "('T','c3',1)");
       },
       ""},
      {"a link lost", 0, [&] { copy.exec("DELETE FROM thread_generation_links WHERE generation_conversation_id='c3'"); },
       "generation link delta -1 != migrated 0"},
      {"two differences in check order", 0,
       [&] {
         // Assets go from 1 to 2, and one agent link appears while the report claims no migrated
         // agent run. The two messages are joined with "; ", asset count first.
         copy.asset("b", "/lib/b.png");
         copy.exec("INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES ('T','r1',1)");
       },
       "asset count changed 1 -> 2; agent link delta 1 != migrated 0"},
      {"a done row without its link", 0,
       [&] {
         // Three rows, one difference: c9 is done but has no link, c1 is done and has one, and r8
         // failed and so needs none. Ledger rows do not change any of the compared counts, so no
         // other message appears.
         copy.exec("INSERT INTO canvas_migrate_sources (backfill_version,source_kind,source_id,status,thread_id,"
                   "created_at,updated_at) VALUES (2,'generation','c9','done','T',1,1),"
                   "(2,'generation','c1','done','T',1,1),(2,'agent','r8','failed',NULL,1,1)");
       },
       "1 completed ledger sources have no matching execution link"},
  };
  for (const Case& c : cases) {
    BackfillReport report{.report_id = std::string("R-") + c.name};
    report.generation.migrated = c.migrated;
    {
      db::DbLock lock = copy.db().lock();
      report.before = ok(count_tables(lock.conn()));
    }
    c.change();
    auto outcome = reconcile(copy.db(), report);
    if (c.differences.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << error_text(outcome);
    } else {
      EXPECT_EQ(error_text(outcome),
                "PB5 reconciliation failed (report R-" + std::string(c.name) + "): " + c.differences)
          << c.name;
    }
    // Stored either way, with the differences it found.
    const std::string stored = copy.scalar("SELECT payload_json FROM canvas_migrate_reports WHERE id='R-" +
                                           std::string(c.name) + "'");
    // reconcile fills in the caller's report as well, so serializing it afterwards must give
    // exactly the stored text.
    EXPECT_EQ(ok(report_json(report)), stored) << c.name;
    const json::Value payload = test::parse(stored);
    // The expected number follows from the expected text: empty means 0, no "; " means 1,
    // otherwise 2. A case with three differences would need this line changed.
    EXPECT_EQ(payload.find("unexplainedDifferences")->as_array().size(), c.differences.empty() ? 0u : 
              (c.differences.find("; ") == std::string::npos ? 1u : 2u))
        << c.name;
    // Takes the unlinked row away again, so that a case added after the last one does not inherit
    // its difference.
    copy.exec("DELETE FROM canvas_migrate_sources WHERE source_id='c9'");
  }
}

// Comparing the whole text fixes key order, the absence of spaces, the escaping of quotes and the
// unescaped output of non-ASCII characters. Any new or renamed field has to be entered here.
TEST(CanvasMigrateReport, CompactForm) {
  BackfillReport report{.report_id = "R1", .deterministic_correlations = 3, .deterministic_merges = 1,
                        .unexplained_differences = {"d \"q\""}, .failures = {"agent r1: 失败"}};
  report.generation = SourceKindSummary{.discovered = 2, .migrated = 1, .skipped = 0, .failed = 1};
  report.before.assets = 4;
  report.after.assets = 4;
  // Counts are signed: -1 must come out as -1 and not wrap around to a huge number.
  report.after.generation_links = -1;
  EXPECT_EQ(ok(report_json(report)),
            R"({"reportId":"R1","backfillVersion":2,"generation":{"discovered":2,"migrated":1,"skipped":0,"failed":1},)"
            R"("agent":{"discovered":0,"migrated":0,"skipped":0,"failed":0},"assetCountBefore":4,"assetCountAfter":4,)"
            R"("projectCountBefore":0,"projectCountAfter":0,"threadCountBefore":0,"threadCountAfter":0,)"
            R"("nodeCountBefore":0,"nodeCountAfter":0,"edgeCountBefore":0,"edgeCountAfter":0,)"
            R"("generationLinkCountBefore":0,"generationLinkCountAfter":-1,"agentLinkCountBefore":0,)"
            R"("agentLinkCountAfter":0,"assetCopies":0,"deterministicCorrelations":3,"deterministicMerges":1,)"
            R"("unexplainedDifferences":["d \"q\""],"failures":["agent r1: 失败"]})");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
