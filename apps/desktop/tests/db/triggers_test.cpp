// What the schema's triggers and checks refuse and allow, case by case, with
// their exact messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

// Two projects; threads tA, tB in p1 and tC in p2; nodes of every kind.
const char* kCanvas = R"sql(
  INSERT INTO assets (id, name) VALUES ('a1', 'one'), ('a2', 'two');
  INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
    ('p1', 'P1', '/w/1', 'k1', 1), ('p2', 'P2', '/w/2', 'k2', 1);
  INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES
    ('tA', 'p1', 'A', 'direct', 1, 1), ('tB', 'p1', 'B', 'direct', 1, 1), ('tC', 'p2', 'C', 'direct', 1, 1);
  INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, height,
                            created_at, updated_at) VALUES
    ('prA',   'p1', 'tA', 'prompt',      NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('prA2',  'p1', 'tA', 'prompt',      NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('prB',   'p1', 'tB', 'prompt',      NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('agA',   'p1', 'tA', 'agent_group', NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('outA',  'p1', 'tA', 'asset',       'a1', 'output',       '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('outA2', 'p1', 'tA', 'asset',       'a1', 'output',       '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('intA',  'p1', 'tA', 'asset',       'a1', 'intermediate', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('finA',  'p1', 'tA', 'asset',       'a1', 'final',        '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('refA',  'p1', 'tA', 'asset',       'a1', 'reference',    '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('outB',  'p1', 'tB', 'asset',       'a1', 'output',       '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('refB',  'p1', 'tB', 'asset',       'a1', 'reference',    '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('free',  'p1', NULL, 'asset',       'a1', 'reference',    '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('note',  'p1', NULL, 'note',        NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('prC',   'p2', 'tC', 'prompt',      NULL, NULL,           '{"schema_version":1}', 0, 0, 1, 1, 1, 1);
)sql";

// All five strings an edge needs but its project are positional, so order counts: kind, from-node,
// to-node, then thread. The members share one type, and swapped values still compile. The ids are
// those that kCanvas inserts, apart from "missing", which names no node.
struct Edge {
  const char* kind;
  const char* from;
  const char* to;
  // The thread written on the edge row itself, chosen freely and not taken from the two nodes.
  // That is how a case can put an edge of tB between prA and refA, which both belong to tA.
  const char* thread;
};

// Builds the INSERT for one edge of project p1 with the id 'e' plus n, so n = 3 gives 'e3'. The
// leading std::string makes each + join text instead of working on pointers. The strings go
// between quotes as they are, so they must not contain a quote themselves.
std::string edge_sql(const Edge& e, int n) {
  return std::string("INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, "
                     "created_at) VALUES ('e") +
         std::to_string(n) + "', 'p1', '" + e.thread + "', '" + e.from + "', '" + e.to + "', '" + e.kind + "', 0, 1)";
}

// The exact texts the edge cases expect. When an edge breaks more than one rule the choice of text
// shows the order of the checks: prA to refA as "produced" in tB gives kCross, although the same
// edge in tA gives kEndpoints.
const char* kCross = "canvas edge crosses creative threads";
const char* kEndpoints = "invalid canvas edge endpoints";
const char* kCycle = "canvas edge would create a cycle";

// Tries one edge per case against a schema of a given version. The same edge may appear under
// several versions to pin where a rule changed: the input outB to prA in tA is refused at 21 and
// 24 and allowed at 25 and 34. In the long cycle cases the path outA, prA, outA2, prA2 is laid
// first; prA2 to outA closes it, while prA2 to finA does not, since no edge leaves finA.
TEST(EdgeTrigger, RefusesAndAllowsPerVersion) {
  struct Case {
    int version;
    // Edges put in before the tested one, in this order. They are setup, so each must pass the
    // triggers by itself at the case's version.
    std::vector<Edge> existing;
    Edge edge;
    const char* error;  // "" when allowed
  } cases[] = {
      // Endpoints, by edge kind.
      {21, {}, {"input", "outA", "prA", "tA"}, ""},
      {21, {}, {"input", "refA", "agA", "tA"}, ""},
      {21, {}, {"input", "prA", "agA", "tA"}, ""},
      {21, {}, {"input", "agA", "prA", "tA"}, kEndpoints},
      {21, {}, {"input", "outA", "outA2", "tA"}, kEndpoints},
      {21, {}, {"produced", "prA", "outA", "tA"}, ""},
      {21, {}, {"produced", "agA", "finA", "tA"}, ""},
      {21, {}, {"produced", "prA", "refA", "tA"}, kEndpoints},
      {21, {}, {"produced", "prA", "intA", "tA"}, kEndpoints},
      {21, {}, {"continued", "outA", "prA", "tA"}, ""},
      {21, {}, {"retry", "intA", "prA", "tA"}, ""},
      {21, {}, {"branch", "finA", "prA", "tA"}, ""},
      {21, {}, {"continued", "refA", "prA", "tA"}, kEndpoints},
      {21, {}, {"branch", "outA", "agA", "tA"}, kEndpoints},
      {21, {}, {"agent_step", "agA", "intA", "tA"}, ""},
      {21, {}, {"agent_step", "agA", "outA", "tA"}, kEndpoints},
      {21, {}, {"agent_step", "prA", "finA", "tA"}, kEndpoints},
      {21, {}, {"input", "prC", "prA", "tA"}, kEndpoints},  // a node of another project
      {21, {}, {"input", "outA", "missing", "tA"}, kEndpoints},
      {21, {}, {"input", "free", "prA", "tA"}, ""},  // free nodes belong to no thread
      // Threads: strict in 21, reference inputs shared in 24, any asset input in 25.
      {21, {}, {"produced", "prB", "outA", "tA"}, kCross},
      {21, {}, {"produced", "prA", "outB", "tA"}, kCross},
      {21, {}, {"input", "refB", "prA", "tA"}, kCross},
      {24, {}, {"input", "refB", "prA", "tA"}, ""},
      {21, {}, {"input", "outB", "prA", "tA"}, kCross},
      {24, {}, {"input", "outB", "prA", "tA"}, kCross},
      {25, {}, {"input", "outB", "prA", "tA"}, ""},
      {34, {}, {"input", "outB", "prA", "tA"}, ""},
      {34, {}, {"produced", "prB", "outA", "tA"}, kCross},
      {34, {}, {"input", "outA", "prB", "tA"}, kCross},  // the to-node always counts
      {34, {}, {"produced", "prA", "refA", "tB"}, kCross},  // crossing is checked before endpoints
      // Cycles.
      {21, {{"input", "outA", "prA", "tA"}}, {"produced", "prA", "outA", "tA"}, kCycle},
      {21,
       {{"input", "outA", "prA", "tA"}, {"produced", "prA", "outA2", "tA"}, {"continued", "outA2", "prA2", "tA"}},
       {"produced", "prA2", "outA", "tA"},
       kCycle},
      {21,
       {{"input", "outA", "prA", "tA"}, {"produced", "prA", "outA2", "tA"}, {"continued", "outA2", "prA2", "tA"}},
       {"produced", "prA2", "finA", "tA"},
       ""},
      {34, {}, {"input", "prA", "prA", "tA"}, kCycle},  // an edge onto itself
      // Since 25 the search follows every thread of the project.
      {34,
       {{"input", "outA", "prA", "tA"}, {"produced", "prA", "outA2", "tA"}, {"input", "outA2", "prB", "tB"},
        {"produced", "prB", "outB", "tB"}},
       {"input", "outB", "prA", "tA"},
       kCycle},
      {34,
       {{"input", "outA", "prA", "tA"}, {"produced", "prA", "outA2", "tA"}, {"input", "outA2", "prB", "tB"},
        {"produced", "prB", "outB", "tB"}},
       {"input", "outB", "prA2", "tA"},
       ""},
  };
  // In the last two cases the existing path is outA, prA, outA2, prB, outB, running through tA and
  // tB. Adding outB to prA returns to a node already on the path and is refused. Adding outB to
  // prA2 is allowed, as no edge leaves prA2.
  for (const auto& c : cases) {
    // The label leaves out the existing edges, so two cases read alike: "21 produced prA->outA in
    // tA" is allowed on an empty canvas and a cycle once outA feeds prA. Tell them apart by the
    // expected text.
    SCOPED_TRACE(std::to_string(c.version) + " " + c.edge.kind + " " + c.edge.from + "->" + c.edge.to + " in " +
                 c.edge.thread);
    // Each case needs its own database, because kCanvas inserts fixed ids and the edge numbers
    // start again at 1.
    TestDb db;
    // The migration comes first: kCanvas needs the tables, and the rows must be judged by the
    // triggers of the version under test.
    db.migrate_to(c.version);
    db.exec(kCanvas);
    // Counts on through the existing edges to the tested one. With three existing edges they
    // become e1 to e3 and the tested edge e4, so a refusal can't come from a repeated id.
    int n = 0;
    for (const auto& e : c.existing) db.exec(edge_sql(e, ++n));
    // An empty string means the insert went through, so allowed and refused cases share one
    // comparison.
    EXPECT_EQ(db.try_exec(edge_sql(c.edge, ++n)), c.error);
  }
}

// Checks that a view's active node and focused thread belong to the view's project, on insert and
// on update, with the same answers at both versions. A node id that doesn't exist gets the same
// text as one of another project. When both references are wrong, as with 'prC' and 'tC', the
// message about the node is the one reported.
TEST(ViewTriggers, ProjectOfTheActiveNodeAndFocusedThread) {
  for (int version : {21, 34}) {  // 28 rebuilds the table and its triggers
    SCOPED_TRACE(version);
    // The statements build on each other within one database. The first four inserts must fail and
    // leave no row; the fifth creates the view of p1 that the three updates then change. Without
    // that row an UPDATE would match nothing, fire no row trigger and come back without an error.
    struct Case {
      const char* sql;
      const char* error;
    } cases[] = {
        {"INSERT INTO canvas_views (project_id, active_node_id, focused_thread_id, updated_at) "
         "VALUES ('p1', 'prC', NULL, 1)",
         "active canvas node belongs to another project"},
        {"INSERT INTO canvas_views (project_id, active_node_id, focused_thread_id, updated_at) "
         "VALUES ('p1', NULL, 'tC', 1)",
         "focused creative thread belongs to another project"},
        {"INSERT INTO canvas_views (project_id, active_node_id, focused_thread_id, updated_at) "
         "VALUES ('p1', 'prC', 'tC', 1)",
         "active canvas node belongs to another project"},
        {"INSERT INTO canvas_views (project_id, active_node_id, focused_thread_id, updated_at) "
         "VALUES ('p1', 'missing', NULL, 1)",
         "active canvas node belongs to another project"},
        {"INSERT INTO canvas_views (project_id, active_node_id, focused_thread_id, updated_at) "
         "VALUES ('p1', 'prA', 'tA', 1)",
         ""},
        {"UPDATE canvas_views SET active_node_id = 'prC' WHERE project_id = 'p1'",
         "active canvas node belongs to another project"},
        {"UPDATE canvas_views SET focused_thread_id = 'tC' WHERE project_id = 'p1'",
         "focused creative thread belongs to another project"},
        {"UPDATE canvas_views SET focused_thread_id = 'tB', active_node_id = 'note' WHERE project_id = 'p1'", ""},
    };
    TestDb db;
    db.migrate_to(version);
    db.exec(kCanvas);
    // Runs in array order on the shared database, so moving a case can change the result of those
    // after it.
    for (const auto& c : cases) EXPECT_EQ(db.try_exec(c.sql), c.error) << c.sql;
    // Deleting the focused thread clears it without error; its nodes go too.
    db.exec("UPDATE canvas_views SET focused_thread_id = 'tA', active_node_id = 'prA'");
    // The view points at both tA and prA, a node of tA, when the thread goes. Clearing those
    // references changes the view row, and the triggers that guard them must let that pass.
    EXPECT_EQ(db.try_exec("DELETE FROM creative_threads WHERE id = 'tA'"), "");
    // COALESCE turns each cleared column into '-', because joining NULL with || would make the
    // whole result NULL. Both columns cleared therefore read "--". One view row exists, so the
    // query needs no WHERE.
    EXPECT_EQ(db.scalar("SELECT COALESCE(active_node_id, '-') || COALESCE(focused_thread_id, '-') FROM canvas_views"),
              "--");
  }
}

// Walks the edges of the allowed zoom range. The lower bound is 0.35 up to version 27 and 0.1 from
// 28, so 0.1 is refused at 27 and accepted at 28. The upper bound of 2.4 belongs to the range,
// while 2.41 falls outside it.
TEST(ViewChecks, ZoomRangeBeforeAndAfterTheRebuild) {
  struct Case {
    int version;
    // Kept as text so that the SQL and the trace carry the digits as written; std::to_string would
    // turn 0.1 into 0.100000.
    const char* zoom;
    const char* error;
  } cases[] = {
      {21, "0.35", ""},
      {21, "0.3", "CHECK constraint failed: zoom BETWEEN 0.35 AND 2.4"},
      {27, "0.1", "CHECK constraint failed: zoom BETWEEN 0.35 AND 2.4"},
      {28, "0.1", ""},
      {34, "0.09", "CHECK constraint failed: zoom BETWEEN 0.1 AND 2.4"},
      {34, "2.4", ""},
      {34, "2.41", "CHECK constraint failed: zoom BETWEEN 0.1 AND 2.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.zoom);
    TestDb db;
    db.migrate_to(c.version);
    db.exec(kCanvas);
    // SQLite names an unnamed CHECK by its expression, so the expected text follows the schema's
    // own wording. Rewriting the expression there, even with the same meaning, changes this
    // message.
    EXPECT_EQ(db.try_exec(std::string("INSERT INTO canvas_views (project_id, zoom, updated_at) VALUES ('p1', ") +
                          c.zoom + ", 1)"),
              c.error);
  }
}

// Asks only whether a node is refused, not with which message, since several rules are at work
// here. The first case is the accepted one: an output without an asset may stand if its payload
// carries a snapshot. The others each break a rule about asset, role, kind, thread, payload or
// size.
TEST(NodeChecks, RefuseInvalidNodes) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  // thread, asset and role arrive as finished SQL, so a caller writes "'tA'" with its quotes or a
  // bare NULL. kind and payload get their quotes here and must come without them. size sets the
  // width alone; the height stays 1, so the case with "0" tests a width of zero. The id is 'n' for
  // each node.
  auto node = [](const std::string& thread, const std::string& kind, const std::string& asset, const std::string& role,
                 const std::string& payload, const std::string& size = "1") {
    return "INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, "
           "height, created_at, updated_at) VALUES ('n', 'p1', " +
           thread + ", '" + kind + "', " + asset + ", " + role + ", '" + payload + "', 0, 0, " + size + ", 1, 1, 1)";
  };
  // The smallest payload that passes the version check. It holds no snapshot, so it suits an asset
  // node only when asset_id is set.
  const std::string ok = "{\"schema_version\":1}";
  struct Case {
    std::string sql;
    bool refused;
  } cases[] = {
      {node("'tA'", "asset", "NULL", "'output'", "{\"schema_version\":1,\"snapshot\":{}}"), false},
      {node("'tA'", "asset", "NULL", "'output'", ok), true},       // no asset and no snapshot
      {node("'tA'", "asset", "'a1'", "NULL", ok), true},           // asset without role
      {node("'tA'", "prompt", "NULL", "'output'", ok), true},      // role on a prompt
      {node("'tA'", "image", "NULL", "NULL", ok), true},           // unknown kind
      {node("NULL", "prompt", "NULL", "NULL", ok), true},          // free prompt
      {node("NULL", "asset", "'a1'", "'output'", ok), true},       // free output
      {node("'tA'", "note", "NULL", "NULL", "{\"schema_version\":2}"), true},
      {node("'tA'", "note", "NULL", "NULL", "not json"), true},
      {node("'tA'", "note", "NULL", "NULL", "{}"), true},
      {node("'tA'", "note", "NULL", "NULL", ok, "0"), true},
      {node("'tC'", "note", "NULL", "NULL", ok), true},            // thread of another project
  };
  // Both outcomes take the same path, and the statement is printed on a mismatch because the cases
  // have no label of their own.
  for (const auto& c : cases) {
    std::string err = db.try_exec(c.sql);
    if (c.refused) EXPECT_NE(err, "") << c.sql;
    else EXPECT_EQ(err, "") << c.sql;
    // Frees the id 'n' for the next case. If an accepted node stayed, later inserts would fail on
    // the repeated id and seem refused for the reason under test. After a refused insert this
    // deletes nothing.
    db.exec("DELETE FROM canvas_nodes WHERE id = 'n'");
  }
  // Deleting an asset clears asset_id of its nodes; a node with no snapshot
  // then fails its check, and the deletion with it.
  EXPECT_NE(db.try_exec("DELETE FROM assets WHERE id = 'a1'"), "");
  // The error alone doesn't show what became of the row. SQLite undoes a statement that fails a
  // constraint, so the asset must still be counted.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets WHERE id = 'a1'"), 1);
}

// Pins what counts as running work when a project is deleted. A queued or running task blocks its
// own project, but one of p2 doesn't block p1. A cloud run that succeeded, failed or was cancelled
// lets the deletion pass. For workflows the document itself is read: a status of waiting or
// running in "run" blocks, and so does one running entry among finished ones in the "runs" array.
TEST(ProjectDeletion, RunningWorkBlocksIt) {
  struct Case {
    int version;
    // The statement that adds the work. It runs after kCanvas, because its rows refer to p1 or p2.
    const char* setup;
    const char* error;
  } cases[] = {
      {34, "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES ('t','k','{}','queued',1,'p1')",
       "project has running generation or Agent work"},
      {34, "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES ('t','k','{}','running',1,'p1')",
       "project has running generation or Agent work"},
      {34, "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES ('t','k','{}','done',1,'p1')",
       ""},
      {34, "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES ('t','k','{}','queued',1,'p2')",
       ""},
      {34,
       "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
       "project_id, snapshot_json, created_at, updated_at) VALUES ('r','c','s','running','i','[]','p1','{}',1,1)",
       "project has running generation or Agent work"},
      {34,
       "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
       "project_id, snapshot_json, created_at, updated_at) VALUES ('r1','c','s','succeeded','i','[]','p1','{}',1,1),"
       "('r2','c','s','failed','i','[]','p1','{}',1,1), ('r3','c','s','cancelled','i','[]','p1','{}',1,1)",
       ""},
      {34, R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"run":{"status":"waiting"}}'))",
       "请先停止项目内的工作流"},
      {34, R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"run":{"status":"running"}}'))",
       "请先停止项目内的工作流"},
      {34,
       R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"runs":[{"status":"done"},{"status":"running"}]}'))",
       "请先停止项目内的工作流"},
      {31,  // before 32 only the single run counts
       R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"runs":[{"status":"running"}]}'))", ""},
      {31, R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"run":{"status":"waiting"}}'))",
       "请先停止项目内的工作流"},
      {34,
       R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"run":{"status":"done"},"runs":[{"status":"failed"},{"status":"done"}]}'))",
       ""},
      {34, R"(INSERT INTO canvas_workflows VALUES ('p1', 1, '{"schema_version":1,"runs":{"status":"running"}}'))",
       ""},  // not an array
  };
  // Each case gets a new database, as the deletion may succeed and take the canvas with it, and
  // the task and workflow rows reuse their keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    TestDb db;
    db.migrate_to(c.version);
    db.exec(kCanvas);
    db.exec(c.setup);
    // Two texts are possible: the English one for tasks and cloud runs, and the Chinese one, which
    // asks to stop the project's workflows first.
    EXPECT_EQ(db.try_exec("DELETE FROM projects WHERE id = 'p1'"), c.error);
    // *c.error is the first character of the expected text, which is zero for "". A refused
    // deletion must leave the project row in place (1), an allowed one must remove it (0).
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM projects WHERE id = 'p1'"), *c.error ? 1 : 0);
  }
}

// Gives p1 a row in each table that hangs on a project and deletes it once. Canvas data must go
// with the project, while the task stays and only loses its references. The task is 'done' on
// purpose: a queued or running one would block the deletion.
TEST(ProjectDeletion, CascadesAndKeepsJobRows) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  db.exec(R"sql(
    INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, created_at)
      VALUES ('e1', 'p1', 'tA', 'outA', 'prA', 'input', 0, 1);
    INSERT INTO canvas_groups (id, project_id, name, x, y, width, height, created_at, updated_at)
      VALUES ('g', 'p1', 'G', 0, 0, 1, 1, 1, 1);
    INSERT INTO canvas_group_items VALUES ('p1', 'g', 'prA', 0);
    INSERT INTO canvas_views (project_id, updated_at) VALUES ('p1', 1);
    INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('p1', 1, 1);
    INSERT INTO thread_generation_links VALUES ('tA', 'conv', 1);
    INSERT INTO task_queue (id, kind, payload, status, created_at, project_id, thread_id)
      VALUES ('t', 'k', '{}', 'done', 1, 'p1', 'tA');
  )sql");
  EXPECT_EQ(db.try_exec("DELETE FROM projects WHERE id = 'p1'"), "");
  // thread_generation_links is reached through its thread, so it is counted whole with the
  // condition "1", which is true for every row. That works because its single row belongs to tA, a
  // thread of the deleted project. The other tables are filtered by project_id.
  for (const char* table : {"canvas_nodes", "canvas_edges", "canvas_groups", "canvas_group_items", "canvas_views",
                            "project_canvases", "thread_generation_links"})
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " +
                       (std::string(table) == "thread_generation_links" ? "1" : "project_id = 'p1'")),
              0)
        << table;
  // The task row must survive with project and thread both NULL, which reads "--".
  EXPECT_EQ(db.scalar("SELECT COALESCE(project_id, '-') || COALESCE(thread_id, '-') FROM task_queue"), "--");
}

// Follows the ledger rows through a thread deletion and then a project deletion. Rows that are
// 'done' become 'deleted' and get a diagnostic; one that is 'failed' keeps its status and text.
// The references are cleared in both kinds of row.
TEST(LedgerTriggers, MarkDoneRowsDeleted) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  db.exec(R"sql(
    INSERT INTO canvas_migrate_sources (backfill_version, source_kind, source_id, status, project_id, thread_id,
                                        diagnostic, created_at, updated_at) VALUES
      (2, 'generation', 'g1', 'done',   'p1', 'tA', NULL,   1, 1),
      (2, 'generation', 'g2', 'done',   'p1', 'tB', 'note', 1, 1),
      (2, 'agent',      'a1', 'failed', 'p1', 'tA', 'kept', 1, 1),
      (2, 'agent',      'a2', 'done',   'p2', 'tC', NULL,   1, 1);
  )sql");
  // tC goes while p2 stays, so the row of a2 loses its thread but keeps its project.
  db.exec("DELETE FROM creative_threads WHERE id = 'tC'");
  // diagnostic stands without COALESCE here: were it still NULL, the joined text would be NULL too
  // and the comparison would fail.
  EXPECT_EQ(db.scalar("SELECT status || '|' || COALESCE(project_id, '-') || '|' || COALESCE(thread_id, '-') || '|' || "
                      "diagnostic FROM canvas_migrate_sources WHERE source_id = 'a2'"),
            "deleted|p2|-|thread deleted after backfill");
  // This clears thread_id as well, yet the diagnostics expected below name the project alone and
  // hold no second text about the thread. The 'note' of g2 is kept and the new text joined to it
  // with "; ".
  db.exec("DELETE FROM projects WHERE id = 'p1'");
  // Joins the four columns of one source into a single text, with '-' for NULL, so that one
  // comparison covers the whole row. It reads the database when called, so its result reflects the
  // deletions made so far.
  auto row = [&](const char* id) {
    return db.scalar(std::string("SELECT status || '|' || COALESCE(project_id, '-') || '|' || COALESCE(thread_id, "
                                 "'-') || '|' || COALESCE(diagnostic, '-') FROM canvas_migrate_sources WHERE "
                                 "source_id = '") +
                     id + "'");
  };
  EXPECT_EQ(row("g1"), "deleted|-|-|project deleted after backfill");
  EXPECT_EQ(row("g2"), "deleted|-|-|note; project deleted after backfill");
  EXPECT_EQ(row("a1"), "failed|-|-|kept");  // only the foreign keys clear it
  // The rows were inserted with updated_at 1. The minimum over the three deleted ones, a2, g1 and
  // g2, shows that each was given a new time when it was marked. a1 is not among them, as its
  // status is still 'failed'.
  EXPECT_GT(db.count("SELECT MIN(updated_at) FROM canvas_migrate_sources WHERE status = 'deleted'"), 1700000000);
}

// An asset hidden from the library gets its flag back to 0 when the last node showing it
// disappears. The steps reach that in different ways: a node is deleted, hidden through hidden_at,
// or given another asset. Each step starts from the state the one before it left.
TEST(CanvasOnlyAssets, ReturnToTheLibraryWithTheLastVisibleNode) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  db.exec("UPDATE assets SET library_hidden = 1");
  // Leaves a1 with three visible nodes, so the flag set just before stays at 1. a2 has no node at
  // all and stays hidden too: the flag falls when a node leaves, not merely because none exists.
  db.exec("DELETE FROM canvas_nodes WHERE asset_id = 'a1' AND id NOT IN ('outA', 'outA2', 'intA')");
  auto hidden = [&](const char* id) {
    return db.count(std::string("SELECT library_hidden FROM assets WHERE id = '") + id + "'");
  };
  struct Step {
    const char* sql;
    // Expected flags after the step, 1 for hidden. a1 goes from three visible nodes to two, one
    // and none, which gives 1, 1, 0. The fourth step hides it again by hand, so that the fifth,
    // which concerns a2, can show that a1 is left alone.
    std::int64_t a1_hidden;
    std::int64_t a2_hidden;
  } steps[] = {
      {"DELETE FROM canvas_nodes WHERE id = 'outA'", 1, 1},                  // two visible nodes remain
      {"UPDATE canvas_nodes SET hidden_at = 5 WHERE id = 'outA2'", 1, 1},    // one remains
      {"UPDATE canvas_nodes SET asset_id = 'a2' WHERE id = 'intA'", 0, 1},   // a1 loses its last visible node
      {"UPDATE assets SET library_hidden = 1 WHERE id = 'a1'", 1, 1},
      {"UPDATE canvas_nodes SET hidden_at = 6 WHERE id = 'intA'", 1, 0},     // a2's last one hidden
  };
  // Both assets are read after each step, so a change that touches the wrong one is noticed as
  // well.
  for (const auto& s : steps) {
    db.exec(s.sql);
    EXPECT_EQ(hidden("a1"), s.a1_hidden) << s.sql;
    EXPECT_EQ(hidden("a2"), s.a2_hidden) << s.sql;
  }
  EXPECT_EQ(db.try_exec("UPDATE assets SET library_hidden = 2 WHERE id = 'a1'"),
            "CHECK constraint failed: library_hidden IN (0, 1)");
}

// While an asset has a row in external_assets, setting library_hidden to 0 raises no error but
// doesn't last: the flag is 1 again afterwards. Once that row is deleted, the same update holds.
TEST(ExternalAssets, StayHiddenUntilTheirRowGoes) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  // Keeps outA as the one node of a1, so that deleting it below is the loss of the last visible
  // node and starts the cleanup.
  db.exec("DELETE FROM canvas_nodes WHERE asset_id = 'a1' AND id <> 'outA';"
          "UPDATE assets SET library_hidden = 1 WHERE id = 'a1';"
          "INSERT INTO external_assets (asset_id, fingerprint) VALUES ('a1', 'fp');");
  db.exec("DELETE FROM canvas_nodes WHERE id = 'outA'");  // the canvas cleanup sets 0 ...
  EXPECT_EQ(db.count("SELECT library_hidden FROM assets WHERE id = 'a1'"), 1);  // ... and is turned back
  // The same rule must hold for a direct update, not just for the one the canvas cleanup makes.
  db.exec("UPDATE assets SET library_hidden = 0 WHERE id = 'a1'");
  EXPECT_EQ(db.count("SELECT library_hidden FROM assets WHERE id = 'a1'"), 1);
  // Only after this row is gone may the flag change, which is why the same UPDATE is run again and
  // now expected to give 0.
  db.exec("DELETE FROM external_assets WHERE asset_id = 'a1'");
  db.exec("UPDATE assets SET library_hidden = 0 WHERE id = 'a1'");
  EXPECT_EQ(db.count("SELECT library_hidden FROM assets WHERE id = 'a1'"), 0);
}

// Cases of unrelated tables that share one database and run in order. The second onboarding import
// is refused because the first is there, and 'r4' because 'r1' already holds the launch id 'L'.
// Two runs without a launch id are fine, since UNIQUE doesn't treat NULLs as equal.
TEST(OtherConstraints, RefuseAndAllow) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  // One folder of each kind, of which only the collection 'c' may hold assets. A folder id that
  // doesn't exist gets the same message as the wrong kinds.
  db.exec("INSERT INTO folders (id, name, kind) VALUES ('f', 'F', 'folder'), ('s', 'S', 'smart'), "
          "('c', 'C', 'collection')");
  // For the JSON checks, a missing schema_version makes json_extract return NULL. COALESCE turns
  // that into 0, because a CHECK whose result is NULL would pass. A version given as the string
  // "1" is refused too, as it doesn't equal the number 1. A workflow template, by contrast,
  // accepts text that isn't JSON.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO asset_collections VALUES ('a1', 'f', 1)",
       "asset_collections.folder_id must reference a collection folder"},
      {"INSERT INTO asset_collections VALUES ('a1', 's', 1)",
       "asset_collections.folder_id must reference a collection folder"},
      {"INSERT INTO asset_collections VALUES ('a1', 'nope', 1)",
       "asset_collections.folder_id must reference a collection folder"},
      {"INSERT INTO asset_collections VALUES ('a1', 'c', 1)", ""},
      {"INSERT INTO onboarding_imports VALUES ('p1', 'v1', 1)", ""},
      {"INSERT INTO onboarding_imports VALUES ('p1', 'v1', 2)",
       "UNIQUE constraint failed: onboarding_imports.project_id, onboarding_imports.pack_version"},
      {"INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
       "snapshot_json, created_at, updated_at, creative_launch_id) VALUES "
       "('r1','c','s','done','i','[]','{}',1,1,'L'), ('r2','c','s','done','i','[]','{}',1,1,NULL), "
       "('r3','c','s','done','i','[]','{}',1,1,NULL)",
       ""},
      {"INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
       "snapshot_json, created_at, updated_at, creative_launch_id) VALUES ('r4','c','s','done','i','[]','{}',1,1,'L')",
       "UNIQUE constraint failed: cloud_agent_runs.creative_launch_id"},
      {R"(INSERT INTO canvas_workflows VALUES ('p2', 1, '{"run":{}}'))", "CHECK constraint failed: CASE WHEN "
       "json_valid(document_json) THEN COALESCE(json_extract(document_json, '$.schema_version') = 1, 0) ELSE 0 END"},
      {R"(INSERT INTO canvas_workflows VALUES ('p2', 1, '{"schema_version":"1"}'))", "CHECK constraint failed: CASE WHEN "
       "json_valid(document_json) THEN COALESCE(json_extract(document_json, '$.schema_version') = 1, 0) ELSE 0 END"},
      {R"(INSERT INTO canvas_workflows VALUES ('p2', 1, '{"schema_version":1}'))", ""},
      {"INSERT INTO canvas_workflows VALUES ('p2', 1, 'nope')", "CHECK constraint failed: json_valid(document_json)"},
      {"INSERT INTO workflow_templates VALUES ('w', 1, 'not json at all', 1)", ""},
      {"INSERT INTO workflow_templates VALUES ('w2', 0, '{}', 1)", "CHECK constraint failed: revision > 0"},
      {"INSERT INTO project_canvases (project_id, draft_json, created_at, updated_at) VALUES "
       "('p2', '{\"schema_version\":2}', 1, 1)",
       "CHECK constraint failed: CASE WHEN json_valid(draft_json) THEN COALESCE(json_extract(draft_json, "
       "'$.schema_version') = 1, 0) ELSE 0 END"},
      {"INSERT INTO project_canvases (project_id, draft_json, created_at, updated_at) VALUES ('p2', '{}', 1, 1)",
       "CHECK constraint failed: CASE WHEN json_valid(draft_json) THEN COALESCE(json_extract(draft_json, "
       "'$.schema_version') = 1, 0) ELSE 0 END"},
      {"INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('p2', 1, 1)", ""},
      {"INSERT INTO canvas_migrate_sources (backfill_version, source_kind, source_id, status, created_at, updated_at)"
       " VALUES (1, 'agent', 'x', 'done', 1, 1)",
       "CHECK constraint failed: backfill_version >= 2"},
  };
  // Keep the array order: the duplicate cases need the rows that earlier cases inserted.
  for (const auto& c : cases) EXPECT_EQ(db.try_exec(c.sql), c.error) << c.sql;
}

}  // namespace
}  // namespace lumenarch::testing

namespace lumenarch::testing {
namespace {

// Deletes an asset, a thread and a project in turn from one set of rows, and checks which
// dependents vanish and which only lose the reference. The node 'snap' lies in tB and carries a
// snapshot, so it can lose its asset without failing its check and isn't touched when tA goes. The
// cloud run has succeeded, so it doesn't block the final deletion.
TEST(ForeignKeyActions, CascadesAndSetNulls) {
  TestDb db;
  db.migrate_to(34);
  db.exec(kCanvas);
  db.exec(R"sql(
    INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, updated_at)
      VALUES ('l', 's', 'a2', 'running', 'p', '{}', 1, 1);
    INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids,
        project_id, snapshot_json, final_asset_id, created_at, updated_at)
      VALUES ('r', 'c', 's', 'succeeded', 'i', '[]', 'p1', '{}', 'a2', 1, 1);
    INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x, y, width, height,
                              created_at, updated_at)
      VALUES ('snap', 'p1', 'tB', 'asset', 'a2', 'output', '{"schema_version":1,"snapshot":{"name":"two"}}',
              0, 0, 1, 1, 1, 1);
    INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, created_at)
      VALUES ('e1', 'p1', 'tA', 'outA', 'prA', 'input', 0, 1), ('e2', 'p1', 'tA', 'free', 'prA', 'input', 1, 1);
    INSERT INTO canvas_groups (id, project_id, name, x, y, width, height, created_at, updated_at)
      VALUES ('g', 'p1', 'G', 0, 0, 1, 1, 1, 1);
    INSERT INTO canvas_group_items VALUES ('p1', 'g', 'prA', 0), ('p1', 'g', 'note', 1);
  )sql");
  // An asset with a snapshot node, an agent run and a cloud run.
  db.exec("DELETE FROM assets WHERE id = 'a2'");
  // The local run goes with its target asset even though its status is 'running', while the cloud
  // run below stays and only has final_asset_id cleared.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM local_agent_runs"), 0);
  EXPECT_EQ(db.scalar("SELECT COALESCE(final_asset_id, '-') FROM cloud_agent_runs"), "-");
  EXPECT_EQ(db.scalar("SELECT COALESCE(asset_id, '-') FROM canvas_nodes WHERE id = 'snap'"), "-");
  // A thread takes its nodes, edges and their group items; free nodes stay.
  db.exec("DELETE FROM creative_threads WHERE id = 'tA'");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM canvas_nodes WHERE thread_id = 'tA'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM canvas_nodes WHERE id IN ('free', 'note')"), 2);
  // Both edges must go, including e2 from 'free': its start node stays, but its thread and its end
  // node prA are deleted.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM canvas_edges"), 0);
  // The group held prA and note. group_concat joins whatever is left, so "note" alone proves that
  // one item went and the other stayed.
  EXPECT_EQ(db.scalar("SELECT group_concat(node_id) FROM canvas_group_items"), "note");
  // A project sets its cloud runs' project to null.
  db.exec("DELETE FROM projects WHERE id = 'p1'");
  EXPECT_EQ(db.scalar("SELECT COALESCE(project_id, '-') FROM cloud_agent_runs"), "-");
}

// Checks the listed values of the visual profile tables at version 18. The cases run in order: the
// profile 'v' is first refused with the status 'final', then stored as 'draft', and the later rule
// and asset rows refer to it.
TEST(ProfileChecks, ListedValuesOnly) {
  TestDb db;
  db.migrate_to(18);
  // The folder, asset and project that the profile rows refer to, made here because this test
  // doesn't load kCanvas.
  db.exec("INSERT INTO folders (id, name) VALUES ('f', 'F');"
          "INSERT INTO assets (id, name) VALUES ('a', 'a');"
          "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p', 'P', '/', 'k', 1);");
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
       "source_scope_hash, source_payload, created_at) VALUES ('v', 'p', 'f', 'N', 1, 'final', 'h', '{}', 1)",
       "CHECK constraint failed: status IN ('draft', 'confirmed', 'archived')"},
      {"INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, "
       "source_scope_hash, source_payload, created_at) VALUES ('v', 'p', 'f', 'N', 1, 'draft', 'h', '{}', 1)",
       ""},
      {"INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity) VALUES ('r', 'v', 'c', 'x', 'may')",
       "CHECK constraint failed: polarity IN ('must', 'prefer', 'avoid')"},
      {"INSERT INTO visual_profile_assets VALUES ('v', 'a', 'anchor')",
       "CHECK constraint failed: role IN ('source', 'validation', 'approved_anchor')"},
      {"INSERT INTO visual_profile_assets VALUES ('v', 'a', 'approved_anchor')", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db.try_exec(c.sql), c.error) << c.sql;
}

}  // namespace
}  // namespace lumenarch::testing
