/*
 * Writes rows into a temporary SQLite database, reads them back with the next_* readers and
 * compares the fields, or the exact error text, with what was stored. The usual path is exec to
 * insert, select_from to build a query from one of the shared column lists, and read_all to
 * prepare it and hand the statement and a reader to collect_rows. The fixture holds one connection
 * to loosely typed tables, so malformed cells can be stored. A separate test runs the column lists
 * and queries against the migrated schema through db::open_state. The last three tests need no
 * database and call the enumeration, document and edge helpers directly.
 */
#include "records/row_readers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "json/parse.hpp"
#include "support/test_support.hpp"

namespace lumenarch::records {
namespace {

using lumenarch::testing::TempDir;

// Tables without declared column types keep every value in the storage
// class it was written with, so a test can put a real into an integer column.
constexpr const char* kSchema = R"sql(
CREATE TABLE creative_threads(id,project_id,title,origin,archived_at,created_at,updated_at);
CREATE TABLE canvas_nodes(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,
                          z_index,position_locked,hidden_at,created_at,updated_at);
CREATE TABLE canvas_edges(id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at);
CREATE TABLE canvas_groups(id,project_id,name,role,x,y,width,height,z_index,created_at,updated_at);
CREATE TABLE canvas_group_items(project_id,group_id,node_id,ordinal);
CREATE TABLE cloud_agent_runs(run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,
                              project_id,snapshot_json,feedback_action,final_asset_id,created_at,
                              updated_at,thread_id,creative_launch_id);
CREATE TABLE assets(id,name,store_path);
)sql";

// GoogleTest builds a new fixture object for each test, so rows, dropped tables and updates do not
// carry over from one test to the next. Members are destroyed in reverse order, so conn_ goes
// before dir_; keep that declaration order, since the database file is created under dir_.
class RowReaders : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can use conn_ without
  // checking it again.
  void SetUp() override {
    auto c = db::open(dir_ / "library.db");
    ASSERT_TRUE(c) << c.error().display();
    conn_ = std::move(*c);
    auto st = conn_->execute_batch(kSchema);
    ASSERT_TRUE(st) << st.error().display();
  }

  // Runs one or more statements and prints the SQL on failure. ASSERT_TRUE needs a void function
  // and returns from this helper only; the calling test goes on with its next line, marked as
  // failed.
  void exec(const std::string& sql) {
    auto st = conn_->execute_batch(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().display();
  }

  // Reads every row of `sql` with `next`; the display text on failure.
  template <class Next>
  auto read_all(const std::string& sql, Next next) {
    // The check is an EXPECT because this function returns a value, which the bare return inside
    // ASSERT does not allow. No parameters are bound, so queries with ?1 are prepared by the tests
    // themselves. A reader's failure comes back inside the result for the caller to compare.
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    return collect_rows(*st, next);
  }

  TempDir dir_;
  std::unique_ptr<db::Connection> conn_;
};

// The order by rowid returns rows as they were inserted, which the indexed checks rely on. The
// clause is last so that a caller can append a limit, as in select_from(...) + " LIMIT 2". The
// position of a name in `columns` is the index that column type errors report.
std::string select_from(std::string_view columns, std::string_view table) {
  return fmt::format("SELECT {} FROM {} ORDER BY rowid", columns, table);
}

// One column of a valid node row replaced by a SQL expression.
std::string node_values(int column, const std::string& expr) {
  // Sixteen SQL literals in the order in which kSchema declares canvas_nodes. The INSERT names no
  // columns, so a change to that table has to be repeated here, and the column numbers in the test
  // table shift with it.
  std::vector<std::string> v = {"'n1'", "'p1'", "'t1'", "'prompt'", "'a1'", "'output'", "'{}'",
                                "1.5", "2.5", "100.0", "50.0", "3", "0", "NULL", "10", "11"};
  // A negative column keeps the valid row unchanged. The replacement is pasted in as SQL, so text
  // needs its own quotes, and expressions such as X'6E31' or a CAST can produce storage classes
  // and bytes that a plain literal could not.
  if (column >= 0) v[static_cast<std::size_t>(column)] = expr;
  return fmt::format("INSERT INTO canvas_nodes VALUES({})", fmt::join(v, ","));
}

// Changes one cell of a valid node at a time, so a failure can only come from that cell. The
// expected errors show two styles: storage class and UTF-8 faults name the real column index,
// while an unknown role or kind is reported at index 0 with a label instead.
TEST_F(RowReaders, NodeRowTable) {
  struct Case {
    // Zero-based position in the VALUES list of node_values, or -1 for no change. For storage
    // class faults the same number appears in the expected message, for example 11 for z_index.
    int column;
    std::string expr;
    std::string error;  // empty: the row reads
    std::function<void(const CanvasNode&)> check;
  };
  // Numbers convert in one direction only: the integer 100 is accepted for the floating x, but the
  // real 3.0 is refused for the integer z_index. Any nonzero integer tried for position_locked,
  // here 2, reads as true. In the two UTF-8 rows byte 0 is valid ASCII, so both faults start at
  // index 1: FF can never begin a sequence, while E4 B8 is a three-byte sequence cut off after
  // two.
  const std::vector<Case> cases = {
      {-1, "", "",
       [](const CanvasNode& n) {
         EXPECT_EQ(n.id, "n1");
         EXPECT_EQ(n.project_id, "p1");
         EXPECT_EQ(n.thread_id, "t1");
         EXPECT_EQ(n.kind, CanvasNodeKind::Prompt);
         EXPECT_EQ(n.asset_id, "a1");
         EXPECT_EQ(n.role, CanvasNodeRole::Output);
         EXPECT_EQ(n.payload_json, "{}");
         EXPECT_EQ(n.x, 1.5);
         EXPECT_EQ(n.width, 100.0);
         EXPECT_EQ(n.z_index, 3);
         EXPECT_FALSE(n.position_locked);
         EXPECT_EQ(n.hidden_at, std::nullopt);
         EXPECT_EQ(n.created_at, 10);
         EXPECT_EQ(n.updated_at, 11);
       }},
      {5, "NULL", "", [](const CanvasNode& n) { EXPECT_EQ(n.role, std::nullopt); }},
      {2, "NULL", "", [](const CanvasNode& n) { EXPECT_EQ(n.thread_id, std::nullopt); }},
      {7, "100", "", [](const CanvasNode& n) { EXPECT_EQ(n.x, 100.0); }},
      {12, "2", "", [](const CanvasNode& n) { EXPECT_TRUE(n.position_locked); }},
      {13, "77", "", [](const CanvasNode& n) { EXPECT_EQ(n.hidden_at, 77); }},
      {3, "'agent_group'", "", [](const CanvasNode& n) { EXPECT_EQ(n.kind, CanvasNodeKind::AgentGroup); }},
      {5, "'Reference'", "db: Conversion error from type Text at index: 0, invalid node role: Reference", {}},
      {3, "'Asset'", "db: Conversion error from type Text at index: 0, invalid node kind: Asset", {}},
      {3, "'asset '", "db: Conversion error from type Text at index: 0, invalid node kind: asset ", {}},
      {11, "3.0", "db: Invalid column type Real at index: 11, name: z_index", {}},
      {12, "1.0", "db: Invalid column type Real at index: 12, name: position_locked", {}},
      {14, "'10'", "db: Invalid column type Text at index: 14, name: created_at", {}},
      {6, "NULL", "db: Invalid column type Null at index: 6, name: payload_json", {}},
      {0, "X'6E31'", "db: Invalid column type Blob at index: 0, name: id", {}},
      {8, "'2.5'", "db: Invalid column type Text at index: 8, name: y", {}},
      {1, "CAST(X'70FF' AS TEXT)",
       "db: Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 1", {}},
      {4, "CAST(X'61E4B8' AS TEXT)",
       "db: Conversion error from type Text at index: 4, incomplete utf-8 byte sequence from index 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("column {} = {}", c.column, c.expr));
    // Without clearing the table first, rows from earlier passes would stay, and a bad one would
    // fail the later reads as well.
    exec("DELETE FROM canvas_nodes");
    exec(node_values(c.column, c.expr));
    auto nodes = read_all(select_from(kNodeColumns, "canvas_nodes"), next_node);
    // The empty error text selects the success branch. Failing rows carry an empty `check`, and
    // calling an empty std::function throws, so it must be called in this branch only.
    if (c.error.empty()) {
      ASSERT_TRUE(nodes) << nodes.error().display();
      ASSERT_EQ(nodes->size(), 1u);
      c.check(nodes->front());
    } else {
      ASSERT_FALSE(nodes);
      EXPECT_EQ(nodes.error().display(), c.error);
    }
  }
}

TEST_F(RowReaders, LeftmostFaultIsReported) {
  // Bad kind, bad role and a text x: the kind (column 3) is named.
  exec("INSERT INTO canvas_nodes VALUES('n','p',NULL,'Note',NULL,'Final','{}','x',0,1,1,0,0,NULL,1,1)");
  auto nodes = read_all(select_from(kNodeColumns, "canvas_nodes"), next_node);
  ASSERT_FALSE(nodes);
  // The index is 0 although kind is column 3, so the label and the quoted value are what identify
  // the field. A reader that checked the storage class of x before converting the kind would give
  // a different message here.
  EXPECT_EQ(nodes.error().display(), "db: Conversion error from type Text at index: 0, invalid node kind: Note");
}

// An edge needs a thread, whereas NodeRowTable shows that a node may have a null thread_id. The
// three reads cover a good row, a null thread and an unknown kind.
TEST_F(RowReaders, EdgeRequiresThread) {
  exec("INSERT INTO canvas_edges VALUES('e1','p','t','a','b','agent_step',2,5)");
  auto edges = read_all(select_from(kEdgeColumns, "canvas_edges"), next_edge);
  ASSERT_TRUE(edges) << edges.error().display();
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].kind, CanvasEdgeKind::AgentStep);
  EXPECT_EQ((*edges)[0].ordinal, 2);
  EXPECT_EQ((*edges)[0].thread_id, "t");

  // The valid e1 stays in the table, so this also shows that one bad row turns the result into an
  // error instead of a shorter list.
  exec("INSERT INTO canvas_edges VALUES('e2','p',NULL,'a','b','input',0,5)");
  edges = read_all(select_from(kEdgeColumns, "canvas_edges"), next_edge);
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().display(), "db: Invalid column type Null at index: 2, name: thread_id");

  // Both earlier rows have to go: e2 would otherwise be read first and report its null thread
  // before the kind of e3 was reached. 'Input' differs from the stored name only in its capital
  // letter.
  exec("DELETE FROM canvas_edges; INSERT INTO canvas_edges VALUES('e3','p','t','a','b','Input',0,5)");
  edges = read_all(select_from(kEdgeColumns, "canvas_edges"), next_edge);
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().display(), "db: Conversion error from type Text at index: 0, invalid edge kind: Input");
}

// The third thread has an origin that the reader does not know. Reading two rows, three rows and
// none separates a list that stops before the fault from one that reaches it.
TEST_F(RowReaders, ThreadListFailsAsAWhole) {
  exec(R"sql(
    INSERT INTO creative_threads VALUES('t1','p','One','direct',NULL,1,2);
    INSERT INTO creative_threads VALUES('t2','p','Two','merged_legacy',9,3,4);
    INSERT INTO creative_threads VALUES('t3','p','Three','imported',NULL,5,6);
  )sql");
  // The limit ends the query after t2, so the unknown origin of t3 is never read and the two good
  // rows come back.
  auto first_two = read_all(select_from(kThreadColumns, "creative_threads") + " LIMIT 2", next_thread);
  ASSERT_TRUE(first_two) << first_two.error().display();
  ASSERT_EQ(first_two->size(), 2u);
  EXPECT_EQ((*first_two)[0].origin, CreativeThreadOrigin::Direct);
  EXPECT_EQ((*first_two)[0].archived_at, std::nullopt);
  EXPECT_EQ((*first_two)[1].origin, CreativeThreadOrigin::MergedLegacy);
  EXPECT_EQ((*first_two)[1].archived_at, 9);

  // The same query without the limit reaches t3. The two threads already read are not returned;
  // the caller gets the error alone.
  auto all = read_all(select_from(kThreadColumns, "creative_threads"), next_thread);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "db: Conversion error from type Text at index: 0, invalid thread origin: imported");

  // A query without rows is a success with an empty list, not an error.
  auto none = read_all(select_from(kThreadColumns, "creative_threads") + " LIMIT 0", next_thread);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Covers groups with and without a role, then the members of one project's groups through the
// shared query, and last a role that cannot be read.
TEST_F(RowReaders, GroupsAndItems) {
  exec(R"sql(
    INSERT INTO canvas_groups VALUES('g1','p','Looks',NULL,0,0,300,200,1,1,2);
    INSERT INTO canvas_groups VALUES('g2','p','Styles','style',10,20,30,40,2,3,4);
    INSERT INTO canvas_group_items VALUES('p','g1','n2',1);
    INSERT INTO canvas_group_items VALUES('p','g1','n1',0);
    INSERT INTO canvas_group_items VALUES('q','g9','n9',0);
  )sql");
  auto groups = read_all(select_from(kGroupColumns, "canvas_groups"), next_group);
  ASSERT_TRUE(groups) << groups.error().display();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].role, std::nullopt);
  EXPECT_EQ((*groups)[1].role, CanvasGroupRole::Style);
  EXPECT_EQ((*groups)[1].height, 40.0);

  // This query has a parameter for the project, which read_all does not bind, so the statement is
  // prepared and bound here before its rows are collected.
  auto st = conn_->prepare(kGroupItemsQuery);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, "p"));
  auto items = collect_rows(*st, next_group_item);
  ASSERT_TRUE(items) << items.error().display();
  // Three items are stored, but the one of project q is filtered out. The remaining two come back
  // by ordinal, n1 with 0 before n2 with 1, the reverse of their insertion.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].node_id, "n1");
  EXPECT_EQ((*items)[1].ordinal, 1);

  // Only g1 changes. The role of g2 is still valid, yet the read as a whole fails.
  exec("UPDATE canvas_groups SET role='Base' WHERE id='g1'");
  groups = read_all(select_from(kGroupColumns, "canvas_groups"), next_group);
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().display(), "db: Conversion error from type Text at index: 0, invalid group role: Base");
}

// Three nodes share the asset and differ in thread, hidden_at and updated_at, which shows what the
// query by asset leaves out and in what order it answers. The smaller rectangle and anchor readers
// then run on the same rows.
TEST_F(RowReaders, NodeRefsRectsAndAnchors) {
  exec(R"sql(
    INSERT INTO canvas_nodes VALUES('n1','p',NULL,'asset','a',NULL,'{}',0,0,10,10,0,0,NULL,1,5);
    INSERT INTO canvas_nodes VALUES('n2','p','t','asset','a',NULL,'{}',20,0,10,10,0,0,NULL,1,9);
    INSERT INTO canvas_nodes VALUES('n3','p','t','asset','a',NULL,'{}',40,0,10,10,0,0,3,1,9);
  )sql");
  auto st = conn_->prepare(kNodeRefsByAssetQuery);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, "a"));
  auto refs = collect_rows(*st, next_node_ref);
  ASSERT_TRUE(refs) << refs.error().display();
  // n3 matches the asset but has hidden_at set and is left out. n2, updated at 9, comes before n1,
  // updated at 5, although n1 was inserted first.
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].node_id, "n2");
  EXPECT_EQ((*refs)[0].thread_id, "t");
  EXPECT_EQ((*refs)[1].node_id, "n1");
  EXPECT_EQ((*refs)[1].thread_id, std::nullopt);

  // This statement has no filter on hidden_at, so n3 is included and is the third rectangle, with
  // x 40. The reader takes its four values by position, so the order x, y, width, height matters.
  auto rects = read_all("SELECT x,y,width,height FROM canvas_nodes ORDER BY rowid", next_rect_row);
  ASSERT_TRUE(rects) << rects.error().display();
  ASSERT_EQ(rects->size(), 3u);
  EXPECT_EQ((*rects)[2].x, 40.0);
  EXPECT_EQ((*rects)[2].height, 10.0);

  auto anchors = read_all("SELECT x,y,width FROM canvas_nodes WHERE id='n2'", next_anchor_row);
  ASSERT_TRUE(anchors) << anchors.error().display();
  ASSERT_EQ(anchors->size(), 1u);
  EXPECT_EQ((*anchors)[0].x, 20.0);
  EXPECT_EQ((*anchors)[0].width, 10.0);

  // The alias is needed because the error quotes the column name of the statement, and a bare NULL
  // would not be called width. x and y are valid, so the fault is at index 2.
  auto bad = read_all("SELECT x,y,NULL AS width FROM canvas_nodes", next_anchor_row);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "db: Invalid column type Null at index: 2, name: width");
}

// The rows come from literals without a table, which shows that the reader goes by position and
// not by column name. The last column is a number and is read as a flag: 0 gives has_examples
// false, 5 gives true.
TEST_F(RowReaders, LabelRows) {
  auto labels = read_all(
      "SELECT 'tag1','室内','indoor scenes',1,12,0 UNION ALL SELECT 'tag2','人像','portraits',0,3,5",
      next_label);
  ASSERT_TRUE(labels) << labels.error().display();
  ASSERT_EQ(labels->size(), 2u);
  EXPECT_EQ((*labels)[0].name, "室内");
  EXPECT_TRUE((*labels)[0].enabled);
  EXPECT_EQ((*labels)[0].count, 12);
  EXPECT_FALSE((*labels)[0].has_examples);
  EXPECT_FALSE((*labels)[1].enabled);
  EXPECT_TRUE((*labels)[1].has_examples);

  // Only the third column needs an alias, as it is the one the message names.
  auto bad = read_all("SELECT 'tag1','n',NULL AS classification_description,1,1,0", next_label);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "db: Invalid column type Null at index: 2, name: classification_description");
}

// Text that is not usable JSON must not make a run unreadable: the reference list falls back to
// empty and the snapshot to null. This covers the content of the text only; the last part shows
// that a null snapshot column is still an error.
TEST_F(RowReaders, CloudAgentRunJsonColumnsNeverFail) {
  struct Case {
    std::string refs_sql;
    std::string snapshot_sql;
    std::vector<std::string> refs;
    std::string snapshot;  // compact text of the expected value
  };
  // The list is taken whole or not at all: ["a",3] gives no references, not just "a". The snapshot
  // accepts any JSON value, so [] and 1.5 are kept as they are, while the broken text { ends up
  // the same as a stored null.
  const Case cases[] = {
      {R"('["a1","a2"]')", R"('{"step":2,"ok":true}')", {"a1", "a2"}, R"({"ok":true,"step":2})"},
      {"'not json'", "'{'", {}, "null"},
      {"'[1,2]'", "'[]'", {}, "[]"},
      {R"('["a",3]')", "'null'", {}, "null"},
      {R"('{"a":"b"}')", "'1.5'", {}, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs_sql + " / " + c.snapshot_sql);
    exec("DELETE FROM cloud_agent_runs");
    // The two JSON cells are format arguments, not part of the format string, so their braces need
    // no escaping. The fourteen values follow the column order of cloud_agent_runs in kSchema.
    exec(fmt::format("INSERT INTO cloud_agent_runs VALUES('r1','c1','s1','running','make it',{},'p1',{},"
                     "NULL,'fa',100,200,NULL,'l1')",
                     c.refs_sql, c.snapshot_sql));
    auto runs = read_all(select_from(kCloudAgentRunColumns, "cloud_agent_runs"), next_run);
    ASSERT_TRUE(runs) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    const auto& r = runs->front();
    EXPECT_EQ(r.run_id, "r1");
    EXPECT_EQ(r.status, "running");
    EXPECT_EQ(r.reference_asset_ids, c.refs);
    // Compares parsed values rather than text, so the first case matches although it was stored
    // with step before ok.
    EXPECT_EQ(r.snapshot, *json::parse(c.snapshot));
    EXPECT_EQ(r.project_id, "p1");
    EXPECT_EQ(r.feedback_action, std::nullopt);
    EXPECT_EQ(r.final_asset_id, "fa");
    EXPECT_EQ(r.updated_at, 200);
    EXPECT_EQ(r.thread_id, std::nullopt);
    EXPECT_EQ(r.creative_launch_id, "l1");
  }

  // Changes the row left by the last pass of the loop. The storage class is checked before any
  // JSON is parsed, so the fallback to null does not apply.
  exec("UPDATE cloud_agent_runs SET snapshot_json=NULL");
  auto runs = read_all(select_from(kCloudAgentRunColumns, "cloud_agent_runs"), next_run);
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().display(), "db: Invalid column type Null at index: 7, name: snapshot_json");
}

TEST_F(RowReaders, NamesByStoredPath) {
  exec("INSERT INTO assets VALUES('a1','first.png','images/1.png'), ('a3','third.png','images/3.png')");
  const std::vector<std::string> paths = {"images/1.png", "images/2.png", "images/3.png"};
  auto names = asset_names_by_path(*conn_, paths);
  ASSERT_TRUE(names) << names.error().display();
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0], "first.png");
  EXPECT_EQ((*names)[1], std::nullopt);
  EXPECT_EQ((*names)[2], "third.png");

  // A failing query must surface as an error. If it gave three empty entries, it would look the
  // same as three unknown paths.
  exec("DROP TABLE assets");
  names = asset_names_by_path(*conn_, paths);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().display(), "db: no such table: assets");
}

// Values keep the order of the query, b before a, with no sorting. An integer is not turned into
// text, and one such row fails the whole read even after a good one; the name v comes from the
// first SELECT of the union.
TEST_F(RowReaders, StringColumn) {
  auto texts = read_all("SELECT 'b' UNION ALL SELECT 'a'", next_string_column);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"b", "a"}));
  auto bad = read_all("SELECT 'b' AS v UNION ALL SELECT 7", next_string_column);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "db: Invalid column type Integer at index: 0, name: v");
}

// The column lists and queries against the real, fully migrated tables.
TEST(RowReadersOnLibrary, ProjectLoadQueries) {
  TempDir dir;
  auto state = db::open_state(dir / "library.db");
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(db::migrate(**state));
  // conn is a reference obtained from this lock, so the lock has to live as long as conn is used,
  // which here means to the end of the test.
  auto lock = (*state)->lock();
  auto& conn = lock.conn();
  // Inserts without a column list, such as those for creative_threads and canvas_groups, depend on
  // the exact number and order of columns in the migrated table. A migration that adds a column
  // there makes this batch fail until the values are extended.
  auto st = conn.execute_batch(R"sql(
    INSERT INTO projects(id,name,workspace_path,workspace_key,created_at) VALUES('p','P','/w','k',1);
    INSERT INTO creative_threads VALUES('t','p','主线','direct',NULL,1,2);
    INSERT INTO canvas_nodes(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,
                             z_index,position_locked,hidden_at,created_at,updated_at)
      VALUES('n1','p','t','prompt',NULL,NULL,'{"schema_version":1}',0,0,200,100,1,1,NULL,3,3),
            ('n2','p','t','agent_group',NULL,NULL,'{"schema_version":1}',300,0,200,100,2,0,NULL,4,4),
            ('n3','p',NULL,'note',NULL,NULL,'{"schema_version":1}',0,300,120,80,0,0,NULL,5,5);
    INSERT INTO canvas_edges VALUES('e','p','t','n1','n2','input',0,6);
    INSERT INTO canvas_groups VALUES('g','p','组','style',-10,-10,520,130,0,7,7);
    INSERT INTO canvas_group_items VALUES('p','g','n2',0),('p','g','n1',1);
    INSERT INTO cloud_agent_runs(run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,
                                 project_id,snapshot_json,feedback_action,final_asset_id,created_at,
                                 updated_at,thread_id,creative_launch_id)
      VALUES('r','c','s','succeeded','画一只猫','["x"]','p','{"run":{}}','accept',NULL,8,9,'t','l');
    INSERT INTO workflow_templates VALUES('w1',1,'{"nodes":[]}',10),('w2',3,'{"edges":[]}',11);
  )sql");
  ASSERT_TRUE(st) << st.error().display();

  // The template is a runtime string, which fmt accepts only through fmt::runtime. Each query
  // passed in must have a ?1 parameter, which is bound to project p.
  auto all = [&](std::string_view templ, std::string_view columns, auto next) {
    auto stmt = conn.prepare(fmt::format(fmt::runtime(templ), columns));
    EXPECT_TRUE(stmt) << stmt.error().display();
    EXPECT_TRUE(stmt->bind_text(1, "p"));
    return collect_rows(*stmt, next);
  };
  auto threads = all("SELECT {} FROM creative_threads WHERE project_id=?1 ORDER BY created_at,id", kThreadColumns,
                     next_thread);
  ASSERT_TRUE(threads) << threads.error().display();
  ASSERT_EQ(threads->size(), 1u);
  EXPECT_EQ((*threads)[0].title, "主线");

  auto nodes = all("SELECT {} FROM canvas_nodes WHERE project_id=?1 ORDER BY z_index,created_at,id", kNodeColumns,
                   next_node);
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 3u);
  // By z_index the order is n3 with 0, n1 with 1 and n2 with 2, although n3 was inserted last.
  EXPECT_EQ((*nodes)[0].id, "n3");
  EXPECT_EQ((*nodes)[0].thread_id, std::nullopt);
  EXPECT_EQ((*nodes)[1].kind, CanvasNodeKind::Prompt);
  EXPECT_TRUE((*nodes)[1].position_locked);
  EXPECT_EQ((*nodes)[1].width, 200.0);
  EXPECT_EQ((*nodes)[2].kind, CanvasNodeKind::AgentGroup);

  auto edges = all("SELECT {} FROM canvas_edges WHERE project_id=?1 ORDER BY created_at,ordinal,id", kEdgeColumns,
                   next_edge);
  ASSERT_TRUE(edges) << edges.error().display();
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].from_node_id, "n1");
  EXPECT_EQ((*edges)[0].kind, CanvasEdgeKind::Input);

  auto groups = all("SELECT {} FROM canvas_groups WHERE project_id=?1 ORDER BY z_index,created_at,id",
                    kGroupColumns, next_group);
  ASSERT_TRUE(groups) << groups.error().display();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].role, CanvasGroupRole::Style);
  EXPECT_EQ((*groups)[0].width, 520.0);

  // This query is already complete, so the column text is empty; fmt ignores an argument that has
  // no placeholder.
  auto items = all(kGroupItemsQuery, "", next_group_item);
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].node_id, "n2");

  // The path for a single row: query_row binds "n2" to ?1 and passes the row to node_from_row,
  // which has to agree with the same column list that next_node reads.
  auto one = conn.query_row(fmt::format("SELECT {} FROM canvas_nodes WHERE id=?1", kNodeColumns),
                            [](db::Row row) { return node_from_row(row); }, "n2");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->x, 300.0);

  auto runs = all("SELECT {} FROM cloud_agent_runs WHERE project_id=?1 ORDER BY updated_at DESC",
                  kCloudAgentRunColumns, next_run);
  ASSERT_TRUE(runs) << runs.error().display();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].intent_prompt, "画一只猫");
  EXPECT_EQ((*runs)[0].reference_asset_ids, std::vector<std::string>{"x"});
  EXPECT_EQ((*runs)[0].thread_id, "t");
  EXPECT_EQ((*runs)[0].creative_launch_id, "l");

  // Template documents are read in two steps, first as plain text and then as JSON, so a database
  // fault and a parse fault come from different calls.
  auto docs_stmt = conn.prepare(kWorkflowTemplateDocumentsQuery);
  ASSERT_TRUE(docs_stmt);
  auto texts = collect_rows(*docs_stmt, next_string_column);
  ASSERT_TRUE(texts) << texts.error().display();
  auto docs = parse_document_rows(*texts);
  ASSERT_TRUE(docs) << docs.error().display();
  ASSERT_EQ(docs->size(), 2u);
  // The document with edges belongs to w2, stored with 11, and comes before that of w1, stored
  // with 10, although w1 was inserted first.
  EXPECT_TRUE((*docs)[0].find("edges"));
}

// Stored names must match exactly: no trimming, no change of case, no swap of hyphen and
// underscore. An absent optional value is fine, but an empty string is not absent and fails, with
// nothing after the label. The label depends on the enumeration, so it stays correct whichever
// parsing helper is used.
TEST(StoredEnumerations, ExactTextOrLabelledError) {
  // The lambda is generic because the helpers return results of different value types; it reduces
  // each to "ok" or the error text.
  auto shown = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
  const std::string prefix = "db: Conversion error from type Text at index: 0, ";
  EXPECT_EQ(shown(parse_stored_enum<CreativeThreadOrigin>("agent_backfill")), "ok");
  EXPECT_EQ(shown(parse_stored_enum<CreativeThreadOrigin>("")), prefix + "invalid thread origin: ");
  EXPECT_EQ(shown(parse_stored_enum<CanvasNodeKind>("note ")), prefix + "invalid node kind: note ");
  EXPECT_EQ(shown(parse_node_role(std::nullopt)), "ok");
  EXPECT_EQ(shown(parse_node_role(std::string("FINAL"))), prefix + "invalid node role: FINAL");
  EXPECT_EQ(shown(parse_edge_kind("agent-step")), prefix + "invalid edge kind: agent-step");
  EXPECT_EQ(shown(parse_stored_opt_enum<CanvasGroupRole>(std::string("candidate"))), "ok");
  EXPECT_EQ(shown(parse_stored_enum<CanvasGroupRole>("rejected\n")), prefix + "invalid group role: rejected\n");
  EXPECT_EQ(shown(parse_stored_enum<CanvasViewMode>("Canvas")), prefix + "invalid view mode: Canvas");
  EXPECT_EQ(shown(parse_stored_enum<TimelineScope>("none")), prefix + "invalid timeline scope: none");
  EXPECT_EQ(invalid_enum_value("node kind", "图片").display(), prefix + "invalid node kind: 图片");
  EXPECT_TRUE(invalid_enum_value("node kind", "x").is(AppError::Kind::Db));
}

// A document may be any JSON value, so the array in the second entry is accepted and no template
// structure is checked. One entry that does not parse fails the call.
TEST(WorkflowTemplateDocuments, ParseEachDocument) {
  const std::vector<std::string> good = {R"({"id":"w1","nodes":[]})", "[1, 2.0]"};
  auto docs = parse_document_rows(good);
  ASSERT_TRUE(docs) << docs.error().display();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], *json::parse(R"({"nodes":[],"id":"w1"})"));

  // The first entry is valid, so the error belongs to the second, and its line and column count
  // within that document alone. The error kind is Other, unlike the Db kind of the stored
  // enumeration errors.
  const std::vector<std::string> bad = {R"({"id":"w1"})", "{"};
  docs = parse_document_rows(bad);
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().is(AppError::Kind::Other));
  EXPECT_EQ(docs.error().display(), "json: EOF while parsing an object at line 1 column 1");
}

// An edge matches when its `from` equals the `id` of a node in either list. A missing key on
// either side counts as null, so an edge without `from` matches a node without `id`.
TEST(WorkflowTemplateEdges, FromMatchesNodeIds) {
  auto v = [](const char* text) { return *json::parse(text); };
  // The third node has no id and is the one that the null cases match. The object id in `extra` is
  // matched by a case below, which shows that the second list is searched too.
  const std::vector<json::Value> known = {v(R"({"id":"a"})"), v(R"({"id":1})"), v(R"({"label":"no id"})")};
  const std::vector<json::Value> extra = {v(R"({"id":{"k":[1,"x"]}})"), v("[]")};
  struct Case {
    const char* edge;
    bool matches;
  };
  // Equality is by JSON value and type: 1 does not match 1.0, text is case sensitive, and objects
  // are compared down to their nested elements, so changing "x" to "y" is enough to break a match.
  const Case cases[] = {
      {R"({"from":"a"})", true},
      {R"({"from":"A"})", false},
      {R"({"from":1})", true},
      {R"({"from":1.0})", false},
      {R"({"from":{"k":[1,"x"]}})", true},
      {R"({"from":{"k":[1,"y"]}})", false},
      {R"({"to":"a"})", true},  // no `from`: null, the node without `id`
      {R"("from")", true},      // not an object: null as well
      {R"({"from":null})", true},
      {R"({"from":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(edge_from_matches(v(c.edge), known, extra), c.matches);
  }
  // first(2) drops the node without id and the second list is empty, so the null `from` finds
  // nothing to match.
  EXPECT_FALSE(edge_from_matches(v(R"({"to":"a"})"), std::span<const json::Value>(known).first(2), {}));
  EXPECT_TRUE(edge_from_matches(v(R"({"to":"a"})"), {}, extra));  // [] counts as a node without id
}

}  // namespace
}  // namespace lumenarch::records
