// Canvas commands through the bridge on a real library: the snapshot and
// the canvas row, the lookups, the materialization of a layout, the title,
// draft and opening, threads and the stored view, with their exact answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// The ok value's text, or the error text.
std::string outcome(LibraryApp& app, std::string_view cmd, const std::string& args) {
  // Dropping the ok flag lets one table mix answers and refusals as plain text. A match therefore
  // shows the text and not whether the call succeeded, so tests that depend on success go through
  // app.call and check ok themselves.
  Answer a = app.call(cmd, args);
  return a.ok ? a.json : a.error;
}

// The draft and payload fields of an answer are JSON strings that hold JSON, not nested objects.
// Serializing the text as a string value adds the outer quotes and the escapes: {"a":1} becomes
// "{\"a\":1}".
std::string json_text(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

// The clock is not fixed in these tests, so the expected answer is rebuilt from the row that was
// stored. The project id goes unescaped into both the SQL and the JSON, so pass plain ids without
// quotes.
std::string canvas_json(LibraryApp& app, const std::string& project) {
  auto col = [&](const char* c) {
    return app.scalar(fmt::format("SELECT {} FROM project_canvases WHERE project_id = '{}'", c, project));
  };
  return fmt::format(R"({{"projectId":"{}","draftJson":{},"createdAt":{},"updatedAt":{}}})", project,
                     json_text(col("draft_json")), col("created_at"), col("updated_at"));
}

// Every row of the tables a canvas command may write, except the view.
std::vector<std::string> stored_rows(LibraryApp& app) {
  // The result is one flat list in a fixed order: projects, canvases, threads, nodes, then asset
  // links, each sorted. Expected lists must follow that order. COALESCE is needed on the nullable
  // columns because in SQL one NULL operand turns the whole || chain into NULL, which would lose
  // the row's text.
  std::vector<std::string> rows;
  for (const char* sql : {
           "SELECT id||'|'||name||'|'||workspace_key||'|'||kind||'|'||title_source||'|'||created_at||'|'||"
           "COALESCE(updated_at,'-')||'|'||COALESCE(last_opened_at,'-') FROM projects ORDER BY id",
           "SELECT project_id||'|'||draft_json||'|'||created_at||'|'||updated_at FROM project_canvases ORDER BY 1",
           "SELECT id||'|'||project_id||'|'||title||'|'||origin||'|'||COALESCE(archived_at,'-')||'|'||created_at||'|'||"
           "updated_at FROM creative_threads ORDER BY id",
           "SELECT id||'|'||project_id||'|'||COALESCE(thread_id,'-')||'|'||payload_json||'|'||COALESCE(hidden_at,'-')||"
           "'|'||created_at||'|'||updated_at FROM canvas_nodes ORDER BY id",
           "SELECT project_id||'|'||asset_id||'|'||created_at FROM project_assets ORDER BY 1",
       }) {
    for (std::string& r : column_values(app, sql)) rows.push_back(std::move(r));
  }
  return rows;
}

// The view is kept apart from stored_rows because a repeated materialize writes it again while the
// other tables must stay the same. Pan, panel width, focused thread and the two modes are not part
// of this text.
std::vector<std::string> view_rows(LibraryApp& app) {
  return column_values(app, "SELECT project_id||'|'||zoom||'|'||COALESCE(active_node_id,'-')||'|'||updated_at "
                            "FROM canvas_views ORDER BY 1");
}


// ---- snapshot and ensure

TEST(ProjectCanvasE2E, SnapshotOfNewAndFilledCanvas) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("p", "P");

  const std::string p = R"({"projectId":"p"})";
  // Reading does not create the canvas: project p exists, yet the call fails until ensure has run.
  // An empty id gets no check of its own here and is simply looked up, so the message ends right
  // after the space.
  EXPECT_EQ(outcome(app, "project_canvas_get", p), "not found: project canvas p");
  EXPECT_EQ(outcome(app, "project_canvas_get", R"({"projectId":""})"), "not found: project canvas ");
  // Unlike the read, ensure rejects a blank id before the lookup, and whitespace alone counts as
  // blank. An unknown project is reported as the project, not as the canvas.
  const std::vector<Refusal> ensure_refusals = {
      {R"({"projectId":" \t"})", "project canvas: project id must not be empty"},
      {R"({"projectId":"nope"})", "not found: project nope"},
      {"{}", "invalid args `projectId` for command `project_canvas_ensure`: command project_canvas_ensure missing "
             "required key projectId"},
  };
  expect_refusals(app, "project_canvas_ensure", ensure_refusals);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_canvases"), 0);

  // Ensure makes the row with the default draft; a second ensure answers it unchanged.
  Answer made = app.call("project_canvas_ensure", p);
  ASSERT_TRUE(made.ok) << made.error;
  // The first comparison ties the answer to the stored row, whose times cannot be known in
  // advance. The next two pin what the row alone would not prove: the default draft's exact text
  // and that both times start equal.
  EXPECT_EQ(made.json, canvas_json(app, "p"));
  EXPECT_EQ(made.value["draftJson"].as_string(), R"({"schema_version":1})");
  EXPECT_EQ(made.value["createdAt"], made.value["updatedAt"]);
  EXPECT_EQ(outcome(app, "project_canvas_ensure", p), made.json);
  // Two different times far from the present make a rewrite visible. If a second ensure touched
  // either column, 100 or 200 would be gone from the answer below.
  app.sql("UPDATE project_canvases SET created_at = 100, updated_at = 200 WHERE project_id = 'p'");
  EXPECT_EQ(outcome(app, "project_canvas_ensure", p),
            R"({"projectId":"p","draftJson":"{\"schema_version\":1}","createdAt":100,"updatedAt":200})");

  // Empty collections are answered as [] and a missing view as null, so the keys are present even
  // on a bare canvas.
  EXPECT_EQ(outcome(app, "project_canvas_get", p),
            R"({"canvas":{"projectId":"p","draftJson":"{\"schema_version\":1}","createdAt":100,"updatedAt":200},)"
            R"("threads":[],"nodes":[],"groups":[],"groupItems":[],"edges":[],"view":null})");

  // A canvas with everything: archived thread, hidden node, ties in the orders.
  const std::string draft = "{ \"b\": [1, 2],  \"schema_version\" : 1 }\n";
  app.add_project("q", "Q");
  // Doubled braces are fmt escapes for the braces in the payloads; the single {} takes the draft,
  // wrapped in SQL quotes in the last argument. That works because the draft has no apostrophe.
  // Its uneven spaces and trailing newline would vanish if the text were parsed and written again
  // on the way out.
  app.sql(fmt::format(
      "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES ('q',{},7,8);"
      "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,updated_at) VALUES "
      " ('t-b','q','B','direct',NULL,5,5),('t-a','q','A','agent_backfill',9,5,9);"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,z_index,"
      "position_locked,hidden_at,created_at,updated_at) VALUES "
      " ('n-p','q','t-b','prompt',NULL,NULL,'{{\"schema_version\":1,\"text\":\"hi\"}}',0,0,260,148,1,0,NULL,10,10),"
      " ('n-o2','q','t-b','asset',NULL,'output','{{\"schema_version\":1,\"snapshot\":{{\"name\":\"o2\"}}}}',300.5,-4,"
      "190,220,1,1,NULL,10,11),"
      " ('n-o1','q','t-b','asset',NULL,'output','{{\"schema_version\":1,\"snapshot\":{{\"name\":\"o1\"}}}}',300,300,"
      "190,220,1,0,20,12,20),"
      " ('n-z','q',NULL,'note',NULL,NULL,'{{\"schema_version\":1}}',5,5,100,100,0,0,NULL,50,50);"
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at) VALUES "
      " ('e-z','q','t-b','n-p','n-o2','produced',1,100),('e-b','q','t-b','n-p','n-o1','produced',0,200),"
      " ('e-a','q','t-b','n-p','n-o2','produced',0,200),('e-0','q','t-b','n-p','n-o1','produced',1,200);"
      "INSERT INTO canvas_groups (id,project_id,name,role,x,y,width,height,z_index,created_at,updated_at) VALUES "
      " ('g-1','q','G','candidate',0,0,500,500,0,3,3),('g-0','q','H',NULL,1,1,50,50,0,4,6);"
      "INSERT INTO canvas_group_items (project_id,group_id,node_id,ordinal) VALUES "
      " ('q','g-1','n-o2',1),('q','g-1','n-p',0),('q','g-0','n-z',0);"
      "INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,"
      "view_mode,timeline_scope,updated_at) VALUES ('q',1.5,-2,1,NULL,'n-p','t-b','timeline','all',42);",
      "'" + draft + "'"));

  // The thread, role and hidden arguments are spliced in as raw JSON, so callers pass null or a
  // value that already has its quotes. The geometry is a finished run of keys, while the payload
  // is plain text that still gets escaped here.
  auto node = [](const char* id, const char* thread, const char* kind, const char* role, const std::string& payload,
                 const char* geometry, int z, bool locked, const char* hidden, int created, int updated) {
    return fmt::format(
        R"({{"id":"{}","projectId":"q","threadId":{},"kind":"{}","assetId":null,"role":{},"payloadJson":{},{},)"
        R"("zIndex":{},"positionLocked":{},"hiddenAt":{},"createdAt":{},"updatedAt":{}}})",
        id, thread, kind, role, json_text(payload), geometry, z, locked, hidden, created, updated);
  };
  // Nodes come back by z index, then creation time, then id. n-z is the newest at 50 but has z 0,
  // so it leads; n-o2 and n-p tie on z 1 and time 10 and fall back to the id; n-o1 follows with
  // time 12. The archived thread and the hidden node are included, and whole numbers stored as
  // coordinates are written as 5.0 or -4.0.
  const std::string expected =
      R"({"canvas":{"projectId":"q","draftJson":)" + json_text(draft) + R"(,"createdAt":7,"updatedAt":8},)" +
      R"("threads":[{"id":"t-a","projectId":"q","title":"A","origin":"agent_backfill","archivedAt":9,"createdAt":5,)"
      R"("updatedAt":9},{"id":"t-b","projectId":"q","title":"B","origin":"direct","archivedAt":null,"createdAt":5,)"
      R"("updatedAt":5}],"nodes":[)" +
      node("n-z", "null", "note", "null", R"({"schema_version":1})",
           R"("x":5.0,"y":5.0,"width":100.0,"height":100.0)", 0, false, "null", 50, 50) + "," +
      node("n-o2", "\"t-b\"", "asset", "\"output\"", R"({"schema_version":1,"snapshot":{"name":"o2"}})",
           R"("x":300.5,"y":-4.0,"width":190.0,"height":220.0)", 1, true, "null", 10, 11) + "," +
      node("n-p", "\"t-b\"", "prompt", "null", R"({"schema_version":1,"text":"hi"})",
           R"("x":0.0,"y":0.0,"width":260.0,"height":148.0)", 1, false, "null", 10, 10) + "," +
      node("n-o1", "\"t-b\"", "asset", "\"output\"", R"({"schema_version":1,"snapshot":{"name":"o1"}})",
           R"("x":300.0,"y":300.0,"width":190.0,"height":220.0)", 1, false, "20", 12, 20) + "]," +
      R"("groups":[{"id":"g-1","projectId":"q","name":"G","role":"candidate","x":0.0,"y":0.0,"width":500.0,)"
      R"("height":500.0,"zIndex":0,"createdAt":3,"updatedAt":3},{"id":"g-0","projectId":"q","name":"H","role":null,)"
      R"("x":1.0,"y":1.0,"width":50.0,"height":50.0,"zIndex":0,"createdAt":4,"updatedAt":6}],)"
      R"("groupItems":[{"projectId":"q","groupId":"g-0","nodeId":"n-z","ordinal":0},)"
      R"({"projectId":"q","groupId":"g-1","nodeId":"n-p","ordinal":0},)"
      R"({"projectId":"q","groupId":"g-1","nodeId":"n-o2","ordinal":1}],)"
      R"("edges":[{"id":"e-z","projectId":"q","threadId":"t-b","fromNodeId":"n-p","toNodeId":"n-o2",)"
      R"("kind":"produced","ordinal":1,"createdAt":100},)"
      R"({"id":"e-a","projectId":"q","threadId":"t-b","fromNodeId":"n-p","toNodeId":"n-o2","kind":"produced",)"
      R"("ordinal":0,"createdAt":200},)"
      R"({"id":"e-b","projectId":"q","threadId":"t-b","fromNodeId":"n-p","toNodeId":"n-o1","kind":"produced",)"
      R"("ordinal":0,"createdAt":200},)"
      R"({"id":"e-0","projectId":"q","threadId":"t-b","fromNodeId":"n-p","toNodeId":"n-o1","kind":"produced",)"
      R"("ordinal":1,"createdAt":200}],)"
      R"("view":{"projectId":"q","panX":1.5,"panY":-2.0,"zoom":1.0,"sourcePanelWidth":null,"activeNodeId":"n-p",)"
      R"("focusedThreadId":"t-b","viewMode":"timeline","timelineScope":"all","updatedAt":42}})";
  // The whole text is compared, so key order and number format count too. Edges go by creation
  // time, ordinal, then id: e-z at 100 leads despite ordinal 1, e-a and e-b tie at 200 with
  // ordinal 0, and e-0 comes last with ordinal 1 although its id sorts first. Group g-1 precedes
  // g-0 because it was created earlier, while group items are sorted by group id and then ordinal.
  EXPECT_EQ(outcome(app, "project_canvas_get", R"({"projectId":"q"})"), expected);

  // A stored text the row reader rejects fails the whole read.
  app.sql("PRAGMA ignore_check_constraints = ON; UPDATE creative_threads SET origin = 'odd' WHERE id = 't-b'; "
          "PRAGMA ignore_check_constraints = OFF");
  Answer bad = app.call("project_canvas_get", R"({"projectId":"q"})");
  ASSERT_FALSE(bad.ok);
  // Only the part that names the bad value is pinned; the text around it may change without
  // breaking this test.
  EXPECT_NE(bad.error.find("invalid thread origin: odd"), std::string::npos) << bad.error;
  // Ensure writes a row but emits no event, and neither do the reads.
  EXPECT_TRUE(app.take_events().empty());
}

// ---- lookups

TEST(ProjectCanvasE2E, LookupsOfNodesAndAssets) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("p1", "P1");
  app.add_project("p2", "P2");
  for (const char* a : {"a1", "a2", "a3"}) app.add_asset({.id = a, .name = a, .created_at = 1});
  const std::string prompt = R"('{"schema_version":1,"text":"x"}')";
  const std::string asset = R"('{"schema_version":1,"snapshot":{"name":"a"}}')";
  // {0} and {1} are the prompt and asset payloads, which bring their own SQL quotes. fmt does not
  // scan inserted text for placeholders, so their braces need no doubling. The three h- nodes are
  // all hidden but differ in owner: another project, another thread of p1, and the very thread
  // that is asked for. That lets the cases below tell which check answers first.
  app.sql(fmt::format(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      " ('t1','p1','T1','direct',1,1),('t2','p1','T2','direct',1,1),('t3','p2','T3','direct',1,1);"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,"
      "hidden_at,created_at,updated_at) VALUES "
      " ('n1','p1','t1','prompt',NULL,NULL,{0},0,0,10,10,NULL,1,1),"
      " (' sp ','p1','t1','prompt',NULL,NULL,{0},0,0,10,10,NULL,1,1),"
      " ('h-other','p2','t3','prompt',NULL,NULL,{0},0,0,10,10,5,1,1),"
      " ('h-thread','p1','t2','prompt',NULL,NULL,{0},0,0,10,10,5,1,1),"
      " ('h-own','p1','t1','prompt',NULL,NULL,{0},0,0,10,10,5,1,1),"
      " ('ref','p1',NULL,'asset','a1','reference',{1},0,0,10,10,NULL,1,1),"
      " ('a1-h1','p1','t1','asset','a1','output',{1},0,0,10,10,5,1,9),"
      " ('a1-h2','p2','t3','asset','a1','output',{1},0,0,10,10,6,1,9),"
      " ('a2-1','p1','t1','asset','a2','output',{1},0,0,10,10,NULL,1,1),"
      " ('a2-2','p2','t3','asset','a2','output',{1},0,0,10,10,NULL,1,1),"
      " ('a3-h','p1','t1','asset','a3','final',{1},0,0,10,10,5,1,1);",
      prompt, asset));

  auto for_node = [](const char* project, const char* thread, const char* node) {
    return args_of({{"projectId", json::Value(project)}, {"threadId", json::Value(thread)},
                    {"nodeId", json::Value(node)}});
  };
  // The second field holds the expected text of either outcome, so successes sit beside refusals.
  // After the lookup come the project, the thread and last the visibility: h-other fails all three
  // and is reported for its project, h-thread for its thread, and only h-own as not visible. Ids
  // are matched exactly, so " sp " is found and "sp" is not. A node without a thread counts as
  // belonging to another one.
  const std::vector<Refusal> node_cases = {
      {for_node("p1", "t1", "n1"), R"({"projectId":"p1","nodeId":"n1","threadId":"t1"})"},
      {for_node("p1", "t1", " sp "), R"({"projectId":"p1","nodeId":" sp ","threadId":"t1"})"},
      {for_node("p1", "t1", "sp"), "not found: canvas node sp"},
      {for_node("p1", "t1", " n1"), "not found: canvas node  n1"},
      {for_node("p1", "t1", "ghost"), "not found: canvas node ghost"},
      {for_node("p1", "t1", "h-other"), "project canvas: node h-other belongs to another project"},
      {for_node("p1", "t1", "h-thread"), "project canvas: node h-thread belongs to another creative thread"},
      {for_node("p1", "t1", "h-own"), "not found: visible canvas node h-own"},
      {for_node("p1", "t1", "ref"), "project canvas: node ref belongs to another creative thread"},
      {for_node("p1", " t1", "n1"), "project canvas: node n1 belongs to another creative thread"},
      {for_node(" ", "", ""), "project canvas: project id must not be empty"},
      {for_node("p1", "\u3000", ""), "project canvas: thread id must not be empty"},
      {for_node("p1", "t1", "\n"), "project canvas: node id must not be empty"},
      {R"({"projectId":"p1","threadId":"t1"})",
       "invalid args `nodeId` for command `project_canvas_for_node`: command project_canvas_for_node missing "
       "required key nodeId"},
  };
  // The blank rows also pin the order of the argument checks. With all three blank the project is
  // named; with the project given, the thread is named before the node. A tab, a newline or an
  // ideographic space is as blank as nothing at all, although ids that are not blank keep their
  // spaces.
  for (const Refusal& c : node_cases) EXPECT_EQ(outcome(app, "project_canvas_for_node", c.args), c.error) << c.args;

  // Only visible nodes count. a1 has two hidden nodes and one visible, so the visible one is the
  // answer, with a null thread. a3 has just a hidden node and yields null, the same as an unknown
  // asset, where the node lookup would give an error. a2 is visible in two projects, and the
  // command refuses to choose between them.
  const std::vector<Refusal> asset_cases = {
      {R"({"assetId":"a1"})", R"({"projectId":"p1","nodeId":"ref","threadId":null})"},
      {R"({"assetId":" a1"})", "null"},
      {R"({"assetId":"a3"})", "null"},
      {R"({"assetId":"never"})", "null"},
      {R"({"assetId":"a2"})",
       "project canvas: asset a2 belongs to multiple visible canvas nodes; use project id, thread id and node id"},
      {R"({"assetId":" "})", "project canvas: asset id must not be empty"},
  };
  for (const Refusal& c : asset_cases) EXPECT_EQ(outcome(app, "project_canvas_for_asset", c.args), c.error) << c.args;
  EXPECT_TRUE(app.take_events().empty());
}

// ---- materialize

std::string layout(const std::string& value, const std::string& threads, const std::string& nodes,
                   const std::string& view = "") {
  // The parts are joined as ready JSON, so callers supply the brackets of the arrays. Without a
  // view the initialView key is left out altogether; the explicit null form is tried separately at
  // the end of the materialize test.
  std::string out = R"({"value":)" + value + R"(,"initialThreads":)" + threads + R"(,"initialNodes":)" + nodes;
  if (!view.empty()) out += R"(,"initialView":)" + view;
  return out + "}";
}

// Name and draft are pasted between JSON quotes without escaping, so they must arrive already
// escaped. In the default draft the raw string keeps its backslashes, and a name written as
// Moodboard\\t in C++ reaches the command with a real tab at its end. The workspace path follows
// from the id, while the key is separate so that two projects can be made to collide on it.
std::string project_value(const std::string& id, const std::string& name, const std::string& key,
                          const std::string& draft = R"({\"schema_version\":1,\"x\":[]})", const char* kind = "user") {
  return fmt::format(
      R"({{"projectId":"{}","name":"{}","workspacePath":"/w/{}","workspaceKey":"{}","kind":"{}",)"
      R"("titleSource":"default","draftJson":"{}"}})",
      id, name, id, key, kind, draft);
}

std::string thread_value(const std::string& id, const std::string& project, const std::string& title) {
  return fmt::format(R"({{"id":"{}","projectId":"{}","title":"{}","origin":"direct"}})", id, project, title);
}

// The payload is a JSON string inside JSON: the doubled braces become single ones in fmt, and the
// backslashes survive the raw string to escape the inner quotes. Content is fixed, so two calls
// with the same id differ just in project or thread.
std::string prompt_value(const std::string& id, const std::string& project, const std::string& thread) {
  return fmt::format(
      R"({{"id":"{}","projectId":"{}","threadId":"{}","kind":"prompt","payloadJson":"{{\"schema_version\":1,)"
      R"(\"text\":\"hi\"}}","x":0,"y":0,"width":260,"height":148,"zIndex":0,"positionLocked":false}})",
      id, project, thread);
}

// The thread is raw JSON here, unlike in prompt_value, because a reference node has none and needs
// a bare null. A real thread id must therefore be passed with its own quotes.
std::string asset_value(const std::string& id, const std::string& project, const char* thread, const char* role,
                        const char* asset) {
  return fmt::format(
      R"({{"id":"{}","projectId":"{}","threadId":{},"kind":"asset","role":"{}","assetId":"{}",)"
      R"("payloadJson":"{{\"schema_version\":1,\"snapshot\":{{\"name\":\"a\"}}}}","x":10,"y":20,"width":190,)"
      R"("height":220,"zIndex":1,"positionLocked":true}})",
      id, project, thread, role, asset);
}

// One library serves the whole test, and the steps build on each other. The rows and the view
// captured after the accepted calls are the baseline that each refusal is measured against, so a
// new step that writes must come after those loops or refresh the baseline.
TEST(ProjectCanvasE2E, MaterializeCreatesOnceAndRefusesWholly) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "a1", .name = "a1", .created_at = 1});
  app.add_asset({.id = "a2", .name = "a2", .created_at = 1});

  // The padded project name and thread title are meant to be stored trimmed, as Moodboard and
  // First. The ids and the workspace key carry no padding.
  const std::string value = project_value("m", "  Moodboard ", "key-m");
  const std::string threads = "[" + thread_value("mt1", "m", " First ") + "]";
  // Three shapes of node are covered: a prompt in a thread, an asset output in a thread, and an
  // asset reference with no thread.
  const std::string nodes = "[" + prompt_value("mp", "m", "mt1") + "," +
                            asset_value("ma", "m", "\"mt1\"", "output", "a1") + "," +
                            asset_value("mr", "m", "null", "reference", "a2") + "]";
  // A zoom of 3 lies above the upper limit and is stored as 2.4, so the view goes through the same
  // clamp as a direct view write.
  const std::string view =
      R"({"projectId":"m","panX":1,"panY":2,"zoom":3,"viewMode":"canvas","timelineScope":"focused",)"
      R"("activeNodeId":"mp"})";
  const std::string full = layout(value, threads, nodes, view);

  Answer made = app.call("project_canvas_materialize", full);
  ASSERT_TRUE(made.ok) << made.error;
  // Reading one time back and requiring it in every row below shows that the whole command uses a
  // single time stamp. If each insert took its own time, these rows could differ by a tick.
  const std::string now = app.scalar("SELECT created_at FROM projects WHERE id = 'm'");
  EXPECT_EQ(made.json, fmt::format(R"({{"projectId":"m","draftJson":"{{\"schema_version\":1,\"x\":[]}}",)"
                                   R"("createdAt":{0},"updatedAt":{0}}})",
                                   now));
  // The last two rows are asset links. The layout never lists them; they follow from the asset
  // nodes, for a1 as output and a2 as reference alike. A new project also starts with its updated
  // and last opened times set, not NULL.
  EXPECT_EQ(stored_rows(app), (std::vector<std::string>{
                                  fmt::format("m|Moodboard|key-m|user|default|{0}|{0}|{0}", now),
                                  fmt::format(R"(m|{{"schema_version":1,"x":[]}}|{0}|{0})", now),
                                  fmt::format("mt1|m|First|direct|-|{0}|{0}", now),
                                  fmt::format(R"(ma|m|mt1|{{"schema_version":1,"snapshot":{{"name":"a"}}}}|-|{0}|{0})", now),
                                  fmt::format(R"(mp|m|mt1|{{"schema_version":1,"text":"hi"}}|-|{0}|{0})", now),
                                  fmt::format(R"(mr|m|-|{{"schema_version":1,"snapshot":{{"name":"a"}}}}|-|{0}|{0})", now),
                                  fmt::format("m|a1|{}", now),
                                  fmt::format("m|a2|{}", now),
                              }));
  EXPECT_EQ(view_rows(app), (std::vector<std::string>{fmt::format("m|2.4|mp|{}", now)}));

  // The same call again: nothing but the view is written.
  const std::vector<std::string> rows = stored_rows(app);
  // The view is set to values the command would not store, so a rewrite can be seen even if the
  // replay happens within the same clock tick as the first call.
  app.sql("UPDATE canvas_views SET updated_at = 1, zoom = 1");
  EXPECT_EQ(outcome(app, "project_canvas_materialize", full), made.json);
  EXPECT_EQ(stored_rows(app), rows);
  // This inequality would already hold if either the time or the zoom had changed, so the next
  // line pins the zoom itself: back from 1 to the clamped 2.4.
  EXPECT_NE(view_rows(app), (std::vector<std::string>{"m|1.0|mp|1"}));
  EXPECT_EQ(app.scalar("SELECT zoom||'' FROM canvas_views"), "2.4");

  // Another name by surrounding spaces only, another draft, a trimmed thread title: accepted as stored.
  const std::string respaced = layout(project_value("m", "Moodboard\\t", "key-m", R"({\"schema_version\":1})"),
                                      "[" + thread_value("mt1", "m", "First") + "]", nodes);
  // The expected answer is the first one, so the command returns the stored draft with its x key
  // and not the shorter draft just sent. A differing draft is no conflict; it is ignored once the
  // canvas exists.
  EXPECT_EQ(outcome(app, "project_canvas_materialize", respaced), made.json);
  EXPECT_EQ(stored_rows(app), rows);

  // Refusals leave every row as it was.
  const std::vector<std::string> views = view_rows(app);
  // Several rows put a valid new item before the bad one: thread mt0 comes before the conflicting
  // mt1, and node mnew before a node of another project. Neither may remain. Node ids are unique
  // across projects, so mp is refused for m4 because m holds it. Project ids are compared with
  // case, so M is not m.
  const std::vector<Refusal> refusals = {
      {layout(project_value("m", "Other", "key-m"), threads, nodes, view),
       "project canvas: project m already exists with another title"},
      {layout(value, "[" + thread_value("mt0", "m", "New") + "," + thread_value("mt1", "m", "Second") + "]",
              "[" + prompt_value("mnew", "m", "mt0") + "]", view),
       "project canvas: stable thread id mt1 replayed with different content"},
      {layout(value, threads, "[" + prompt_value("mnew", "m", "mt1") + "," + prompt_value("x", "other", "mt1") + "]"),
       "project canvas: initial node belongs to another project"},
      {layout(value, threads, "[" + prompt_value("x", "M", "mt1") + "]"),
       "project canvas: initial node belongs to another project"},
      {layout(value, "[" + thread_value("mt1", "x", "First") + "]", nodes),
       "project canvas: initial thread belongs to another project"},
      {layout(value, threads, nodes, R"({"projectId":"x","panX":1,"panY":2,"zoom":3,"viewMode":"canvas","timelineScope":"focused"})"),
       "project canvas: initial view belongs to another project"},
      // A new project whose workspace key another project holds.
      {layout(project_value("m3", "Three", "key-m"), "[]", "[]"), "db: Query returned no rows"},
      // Refused after the project and canvas rows were written: they go back too.
      {layout(project_value("m4", "Four", "key-4"), "[" + thread_value("t4", "m4", " ") + "]", "[]"),
       "project canvas: thread title must not be empty"},
      {layout(project_value("m4", "Four", "key-4"), "[" + thread_value("t4", "m4", "T") + "]",
              "[" + prompt_value("mp", "m4", "t4") + "]"),
       "project canvas: stable node id mp replayed with different content"},
      {layout(project_value("m4", " ", "key-4"), "[]", "[]"), "project canvas: project name must not be empty"},
      {layout(project_value("m4", "Four", "key-4", "{}", ""), "[]", "[]"),
       "project canvas: project kind must not be empty"},
      {layout(project_value("m4", "Four", "key-4", "[1]"), "[]", "[]"),
       "project canvas: draft_json must use schema_version 1"},
      {layout(project_value("m4", "Four", "key-4", R"({\"schema_version\":)"), "[]", "[]"),
       "json: EOF while parsing a value at line 1 column 18"},
      {R"({"value":)" + value + R"(,"initialNodes":[]})",
       "invalid args `initialThreads` for command `project_canvas_materialize`: command project_canvas_materialize "
       "missing required key initialThreads"},
  };
  // Checking after each row names the input that left something behind. It also keeps the m4 rows
  // independent: they reuse one id, and that works only because each refusal leaves no m4 project.
  // The row with an empty kind sends the draft {} as well and still gets the kind error, so the
  // kind is checked first. The cut draft {"schema_version": is 18 characters long, hence column
  // 18.
  for (const Refusal& c : refusals) {
    EXPECT_EQ(outcome(app, "project_canvas_materialize", c.args), c.error) << c.args;
    EXPECT_EQ(stored_rows(app), rows) << c.args;
    EXPECT_EQ(view_rows(app), views) << c.args;
  }

  // A node the user hid fails the same layout; an archived thread is accepted again.
  app.sql("UPDATE canvas_nodes SET hidden_at = 5 WHERE id = 'mp'");
  EXPECT_EQ(outcome(app, "project_canvas_materialize", full),
            "project canvas: stable node id mp replayed with different content");
  // The node has to be shown again before the next call, or it would still cause the refusal and
  // hide the result for the archived thread.
  app.sql("UPDATE canvas_nodes SET hidden_at = NULL WHERE id = 'mp'; UPDATE creative_threads SET archived_at = 5");
  EXPECT_EQ(outcome(app, "project_canvas_materialize", full), made.json);

  // The seven-element array form, with no threads, nodes or view: project and canvas only.
  Answer bare = app.call("project_canvas_materialize",
                         R"({"value":["m5","Five","/w/5","key-5","blank","manual","{\"schema_version\":1}"],)"
                         R"("initialThreads":[],"initialNodes":[],"initialView":null})");
  // The array gives the fields by position, in the order project_value writes its keys: id, name,
  // path, key, kind, title source, draft. Swapping kind and title source would show in the scalar
  // check below, as blank and manual differ.
  ASSERT_TRUE(bare.ok) << bare.error;
  EXPECT_EQ(bare.json, canvas_json(app, "m5"));
  EXPECT_EQ(app.scalar("SELECT name||'|'||kind||'|'||title_source FROM projects WHERE id = 'm5'"), "Five|blank|manual");
  // The two projects are m and m5, so the refused m3 and m4 left nothing. The single view is still
  // the one of m; a null initial view creates no row.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_views"), 1);
  EXPECT_TRUE(app.take_events().empty());
}

// ---- title, draft and opening

TEST(ProjectCanvasE2E, TitleSourcesDraftAndTouch) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("d", "D");
  app.add_project("e", "E");  // no canvas row
  // The title source must be default, since a first prompt may name the project only in that
  // state. The times 5 for the canvas and 6 for the project are markers that show later which of
  // the two a command renewed.
  app.sql("INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
          "('d','{\"schema_version\":1}',3,5);"
          "UPDATE projects SET title_source = 'default', updated_at = 6 WHERE id = 'd'");
  auto title = [](const char* project, const char* t) {
    return args_of({{"projectId", json::Value(project)}, {"title", json::Value(t)}});
  };
  // The state is read from project d even in the steps that address an unknown project, which
  // shows that those calls changed nothing here.
  auto project_state = [&] {
    return app.scalar("SELECT name||'|'||title_source FROM projects WHERE id = 'd'");
  };
  struct Step {
    std::string cmd, args, answer, state;
  };
  // Order matters, because each step starts from the state the previous one left: default, then
  // first_prompt, then manual. Once the source has left default, a prompt title gets false, be it
  // Dog after Cat or Late after the rename. A blank title is an error even when the source would
  // have refused it anyway, so the title is checked first. An unknown project gives false, not an
  // error.
  const std::vector<Step> steps = {
      {"project_canvas_title_from_first_prompt", title("d", "  Cat\u3000"), "true", "Cat|first_prompt"},
      {"project_canvas_title_from_first_prompt", title("d", "Dog"), "false", "Cat|first_prompt"},
      {"project_canvas_rename", title("d", " Mine "), "true", "Mine|manual"},
      {"project_canvas_title_from_first_prompt", title("d", "Late"), "false", "Mine|manual"},
      {"project_canvas_rename", title("d", "\t"), "project canvas: project title must not be empty", "Mine|manual"},
      {"project_canvas_title_from_first_prompt", title("d", ""), "project canvas: project title must not be empty",
       "Mine|manual"},
      {"project_canvas_rename", title("nope", "x"), "false", "Mine|manual"},
      {"project_canvas_title_from_first_prompt", title("nope", "x"), "false", "Mine|manual"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(outcome(app, s.cmd, s.args), s.answer) << s.cmd << " " << s.args;
    EXPECT_EQ(project_state(), s.state) << s.cmd << " " << s.args;
  }
  // Naming renews the project's time and leaves the canvas's time at 5. Saving a draft, below,
  // does the reverse.
  EXPECT_NE(app.scalar("SELECT updated_at FROM projects WHERE id = 'd'"), "6");
  EXPECT_EQ(app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'd'"), "5");

  // The draft is stored as sent; the project's time is left alone.
  app.sql("UPDATE projects SET updated_at = 6 WHERE id = 'd'");
  // Uneven spaces, a key order that is not alphabetical, a character outside ASCII and trailing
  // blanks would each be at risk if the command parsed the draft and wrote it out again. Byte
  // equality after the call rules that out.
  const std::string draft = "{\"z\":[1, {}] ,  \"schema_version\":1,\"a\":\"\u732b\"}  ";
  auto draft_args = [](const char* project, const std::string& d) {
    return args_of({{"projectId", json::Value(project)}, {"draftJson", json::Value(d)}});
  };
  EXPECT_EQ(outcome(app, "project_canvas_update_draft", draft_args("d", draft)), "true");
  EXPECT_EQ(app.scalar("SELECT draft_json FROM project_canvases WHERE project_id = 'd'"), draft);
  EXPECT_NE(app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'd'"), "5");
  EXPECT_EQ(app.scalar("SELECT updated_at FROM projects WHERE id = 'd'"), "6");
  // Project e exists but has no canvas, and the answer is a plain false; the count below confirms
  // that no row was made for it. The version must be the integer 1: both 1.0 and the string "1"
  // are refused. Text that does not parse gets the parser's own error instead.
  const std::vector<Refusal> drafts = {
      {draft_args("e", draft), "false"},
      {draft_args("nope", draft), "false"},
      {draft_args("d", R"({"schema_version":1.0})"), "project canvas: draft_json must use schema_version 1"},
      {draft_args("d", R"({"schema_version":"1"})"), "project canvas: draft_json must use schema_version 1"},
      {draft_args("d", "{"), "json: EOF while parsing an object at line 1 column 1"},
  };
  for (const Refusal& c : drafts) EXPECT_EQ(outcome(app, "project_canvas_update_draft", c.args), c.error) << c.args;
  // After the refused drafts the accepted text is still in place.
  EXPECT_EQ(app.scalar("SELECT draft_json FROM project_canvases WHERE project_id = 'd'"), draft);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_canvases"), 1);

  // Opening: last_opened_at always, updated_at only while it is NULL, the canvas untouched.
  app.sql("UPDATE project_canvases SET updated_at = 5");
  EXPECT_EQ(outcome(app, "project_canvas_touch", R"({"projectId":"d"})"), "true");
  // Project d already had an update time, so opening keeps the 6 and only the last opened time
  // appears.
  EXPECT_EQ(app.scalar("SELECT updated_at FROM projects WHERE id = 'd'"), "6");
  EXPECT_NE(app.scalar("SELECT COALESCE(last_opened_at,'-') FROM projects WHERE id = 'd'"), "-");
  EXPECT_EQ(outcome(app, "project_canvas_touch", R"({"projectId":"e"})"), "true");
  // In SQL a comparison with NULL is never true, so a count of 1 proves that both columns were
  // filled as well as that they got the same time.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects WHERE id = 'e' AND updated_at = last_opened_at"), 1);
  EXPECT_EQ(outcome(app, "project_canvas_touch", R"({"projectId":"nope"})"), "false");
  EXPECT_EQ(app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'd'"), "5");
  EXPECT_TRUE(app.take_events().empty());
}

// ---- threads

TEST(ProjectCanvasE2E, ThreadsReplayArchiveAndRestore) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("p", "P");
  app.add_project("q", "Q");
  app.add_project("bare", "Bare");
  app.sql("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1),('q',1,1);"
          "UPDATE projects SET updated_at = 1");
  // Setting each project and canvas to 1 gives a baseline: a pair of 1|1 afterwards means the
  // command left both alone, and anything else means at least one was renewed. Call it before the
  // step under test, not after.
  auto reset_times = [&] { app.sql("UPDATE projects SET updated_at = 1; UPDATE project_canvases SET updated_at = 1"); };
  // The join yields no row for a project without a canvas, so this helper suits p and q but not
  // bare.
  auto times = [&](const char* project) {
    return app.scalar(fmt::format(
        "SELECT p.updated_at||'|'||c.updated_at FROM projects p JOIN project_canvases c ON c.project_id = p.id "
        "WHERE p.id = '{}'",
        project));
  };
  // The title is pasted into the JSON as it stands, so a backslash sequence written in C++ as \\t
  // arrives at the command as a JSON escape and becomes a real tab.
  auto create = [](const char* id, const char* project, const char* title, const char* origin = "direct") {
    return fmt::format(R"({{"value":{{"id":"{}","projectId":"{}","title":"{}","origin":"{}"}}}})", id, project, title,
                       origin);
  };

  Answer made = app.call("project_thread_create", create("t1", "p", "  Sketch \\t"));
  ASSERT_TRUE(made.ok) << made.error;
  // The thread's creation time is read back because the clock is free, and the project and the
  // canvas must then carry the same value: creating a thread stamps all three at once.
  const std::string now = app.scalar("SELECT created_at FROM creative_threads WHERE id = 't1'");
  EXPECT_EQ(made.json, fmt::format(R"({{"id":"t1","projectId":"p","title":"Sketch","origin":"direct",)"
                                   R"("archivedAt":null,"createdAt":{0},"updatedAt":{0}}})",
                                   now));
  EXPECT_EQ(times("p"), now + "|" + now);

  // Replays answer the stored thread and still renew the project's and canvas's times.
  for (const char* title : {"Sketch", "  Sketch \\t"}) {
    // Resetting inside the loop is essential, since the first replay already renews the times and
    // would make the check for the second title pass by itself. Both spellings trim to Sketch, so
    // both count as the same content.
    reset_times();
    EXPECT_EQ(outcome(app, "project_thread_create", create("t1", "p", title)), made.json) << title;
    EXPECT_NE(times("p"), "1|1") << title;
  }
  reset_times();
  // A replay is compared on title, origin and project, and a difference in one of them is a
  // conflict. Thread ids are unique across projects, so t1 is also refused in q. The blank cases
  // show the order of the checks: thread id, then project id, then title.
  const std::vector<Refusal> refusals = {
      {create("t1", "p", "Other"), "project canvas: stable thread id t1 replayed with different content"},
      {create("t1", "p", "Sketch", "agent_backfill"),
       "project canvas: stable thread id t1 replayed with different content"},
      {create("t1", "q", "Sketch"), "project canvas: stable thread id t1 replayed with different content"},
      {create("t2", "bare", "T"), "not found: project canvas bare"},
      {create("", " ", ""), "project canvas: thread id must not be empty"},
      {create("t2", " ", ""), "project canvas: project id must not be empty"},
      {create("t2", "p", "\\n"), "project canvas: thread title must not be empty"},
      {R"({"value":{"id":"t2","projectId":"p","title":"T"}})",
       "invalid args `value` for command `project_thread_create`: missing field `origin`"},
  };
  expect_refusals(app, "project_thread_create", refusals);
  // A replay renews the times but a refusal must not, neither for p, which owns t1, nor for q,
  // which tried to reuse its id.
  EXPECT_EQ(times("p"), "1|1");
  EXPECT_EQ(times("q"), "1|1");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM creative_threads"), 1);

  // Archive and restore: true once, then false without touching any time.
  app.sql("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,created_at,"
          "updated_at) VALUES ('n','p','t1','prompt','{\"schema_version\":1,\"text\":\"x\"}',0,0,10,10,1,1);"
          "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
          "('t2','p','Two','direct',1,1)");
  auto thread = [&](const char* id) {
    return app.scalar(fmt::format(
        "SELECT COALESCE(archived_at,'-')||'|'||updated_at FROM creative_threads WHERE id = '{}'", id));
  };
  EXPECT_EQ(outcome(app, "project_thread_archive", R"({"threadId":"t1"})"), "true");
  const std::string archived = thread("t1");
  // The text is split at the bar: the part before it is the archive time and the part after it the
  // update time, and archiving sets both to the same moment. Had archived_at stayed NULL, the
  // first part would be a dash and the two would differ.
  EXPECT_EQ(archived.substr(0, archived.find('|')), archived.substr(archived.find('|') + 1));
  EXPECT_NE(times("p"), "1|1");
  // Archiving marks the thread alone; its nodes stay visible and are not hidden along with it.
  EXPECT_EQ(app.scalar("SELECT COALESCE(hidden_at,'-') FROM canvas_nodes WHERE id = 'n'"), "-");
  reset_times();
  // The archive time moves to 50 so that a second archive, if it stamped the row again, would
  // replace it. The expected answer is false with 50 still in both columns.
  app.sql("UPDATE creative_threads SET archived_at = 50, updated_at = 50 WHERE id = 't1'");
  EXPECT_EQ(outcome(app, "project_thread_archive", R"({"threadId":"t1"})"), "false");
  EXPECT_EQ(thread("t1"), "50|50");
  EXPECT_EQ(times("p"), "1|1");
  EXPECT_EQ(outcome(app, "project_thread_restore", R"({"threadId":"t1"})"), "true");
  // The leading dash shows that the archive time is NULL again. The update time after the bar is
  // not compared, as restoring may set it to the current time.
  EXPECT_EQ(thread("t1").substr(0, 2), "-|");
  EXPECT_NE(times("p"), "1|1");
  reset_times();
  // Three kinds of thread have nothing to restore: t1, just restored; t2, never archived; and an
  // id that does not exist. The command does not tell them apart, and the text in the error field
  // is here an ordinary answer.
  const std::vector<ErrorCase> falses = {
      {"project_thread_restore", R"({"threadId":"t1"})", "false"},
      {"project_thread_restore", R"({"threadId":"t2"})", "false"},
      {"project_thread_restore", R"({"threadId":"ghost"})", "false"},
      {"project_thread_archive", R"({"threadId":"ghost"})", "false"},
  };
  for (const ErrorCase& c : falses) EXPECT_EQ(outcome(app, c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  EXPECT_EQ(thread("t2"), "-|1");
  EXPECT_EQ(times("p"), "1|1");
  EXPECT_TRUE(app.take_events().empty());
}

// ---- views

TEST(ProjectCanvasE2E, ViewsClampClearAndRefuse) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("p", "P");
  app.add_project("q", "Q");
  app.add_project("bare", "Bare");
  app.sql("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1),('q',1,1);"
          "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
          "('tp','p','T','direct',1,1),('tq','q','T','direct',1,1);"
          "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,created_at,"
          "updated_at) VALUES ('np','p','tp','prompt','{\"schema_version\":1,\"text\":\"x\"}',0,0,10,10,1,1),"
          "('nq','q','tq','prompt','{\"schema_version\":1,\"text\":\"x\"}',0,0,10,10,1,1)");
  // The zoom is pasted in without quotes, so it must be written as a JSON number. Extra keys must
  // begin with a comma, because they follow the last fixed key. This string does not go through
  // fmt, so the two closing braces are literal and end the inner and the outer object.
  auto view = [](const std::string& project, const std::string& extra, const char* zoom = "1") {
    return R"({"value":{"projectId":")" + project + R"(","panX":-3.5,"panY":2,"zoom":)" + zoom +
           R"(,"viewMode":"timeline","timelineScope":"all")" + extra + "}}";
  };
  // The answer for a stored row, with the time the canvas got.
  auto answer_for = [&](const std::string& zoom, const std::string& width, const std::string& active,
                        const std::string& focused) {
    // Besides building the text, this helper checks that the view, the canvas and the project
    // share one time. It reads the row as it is now, so call it after the command whose answer is
    // compared and before the next write to the view of p.
    const std::string t = app.scalar("SELECT updated_at FROM canvas_views WHERE project_id = 'p'");
    EXPECT_EQ(app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'p'"), t);
    EXPECT_EQ(app.scalar("SELECT updated_at FROM projects WHERE id = 'p'"), t);
    return fmt::format(
        R"({{"projectId":"p","panX":-3.5,"panY":2.0,"zoom":{},"sourcePanelWidth":{},"activeNodeId":{},)"
        R"("focusedThreadId":{},"viewMode":"timeline","timelineScope":"all","updatedAt":{}}})",
        zoom, width, active, focused, t);
  };
  struct Clamp {
    const char* sent_zoom;
    std::string extra, zoom, width;
  };
  // Zoom is held between 0.1 and 2.4. A width below 240 is raised to 240, and a given workspace
  // width caps it at 55 percent: 800 of 1000 becomes 550. The cap wins over the minimum, so a
  // workspace of 400 gives 220, below 240. The digits 220.00000000000003 are the double result of
  // 400 times 0.55. Without a workspace width no cap is seen and 300 stays.
  const std::vector<Clamp> clamps = {
      {"0.05", "", "0.1", "null"},
      {"3", "", "2.4", "null"},
      {"0.5", R"(,"sourcePanelWidth":100,"workspaceWidth":1000)", "0.5", "240.0"},
      {"1", R"(,"sourcePanelWidth":800,"workspaceWidth":1000)", "1.0", "550.0"},
      {"1", R"(,"sourcePanelWidth":400,"workspaceWidth":400)", "1.0", "220.00000000000003"},
      {"1", R"(,"sourcePanelWidth":300)", "1.0", "300.0"},
  };
  for (const Clamp& c : clamps) {
    std::string args = view("p", c.extra, c.sent_zoom);
    // The command runs in a statement of its own because C++ does not fix the order in which
    // function arguments are evaluated. Placed inside the comparison, it could run after
    // answer_for had already read the old row.
    const std::string got = outcome(app, "project_canvas_view_upsert", args);
    EXPECT_EQ(got, answer_for(c.zoom, c.width, "null", "null")) << args;
  }

  // Given keys are stored; omitted ones clear what was stored.
  const std::string full = view("p", R"(,"activeNodeId":"np","focusedThreadId":"tp","sourcePanelWidth":320)");
  const std::string kept = outcome(app, "project_canvas_view_upsert", full);
  EXPECT_EQ(kept, answer_for("1.0", "320.0", "\"np\"", "\"tp\""));
  // The view is replaced as a whole and not merged, so a caller must send the active node, the
  // focused thread and the width each time it wants to keep them.
  const std::string cleared = outcome(app, "project_canvas_view_flush", view("p", ""));
  EXPECT_EQ(cleared, answer_for("1.0", "null", "null", "null"));

  // Upsert and flush of one input store the same row.
  Answer upserted = app.call("project_canvas_view_upsert", full);
  // The full input fills every column in this chain. A NULL among them would turn the whole text
  // into NULL and make the comparison worthless. The update time is left out because the two calls
  // may fall on different ticks. No project filter is needed while p has the only view.
  const std::string by_upsert = app.scalar("SELECT pan_x||pan_y||zoom||source_panel_width||active_node_id||"
                                           "focused_thread_id||view_mode||timeline_scope FROM canvas_views");
  Answer flushed = app.call("project_canvas_view_flush", full);
  ASSERT_TRUE(upserted.ok && flushed.ok) << upserted.error << flushed.error;
  EXPECT_EQ(app.scalar("SELECT pan_x||pan_y||zoom||source_panel_width||active_node_id||focused_thread_id||view_mode||"
                       "timeline_scope FROM canvas_views"),
            by_upsert);
  // updatedAt is the last key of the answer, so cutting from its last occurrence removes the time
  // and the closing brace and keeps everything else.
  auto without_time = [](const std::string& s) { return s.substr(0, s.rfind(",\"updatedAt\"")); };
  EXPECT_EQ(without_time(flushed.json), without_time(upserted.json));
  EXPECT_EQ(flushed.json, answer_for("1.0", "320.0", "\"np\"", "\"tp\""));

  // Refusals leave the view and every time stamp as they were.
  app.sql("UPDATE canvas_views SET updated_at = 1; UPDATE project_canvases SET updated_at = 1; "
          "UPDATE projects SET updated_at = 1");
  // The update time is part of this text and was just set to 1, so a refusal that rewrote the same
  // values would still be noticed.
  const std::string stored = app.scalar("SELECT pan_x||zoom||source_panel_width||active_node_id||updated_at FROM "
                                        "canvas_views");
  // A width of 0 or a negative workspace width is refused rather than clamped. An unknown node
  // gets the same message as a node of another project. The empty project id is looked up like any
  // other, as in the read command. An unknown view mode already fails while the arguments are
  // read, so its message names the value argument.
  const std::vector<Refusal> refusals = {
      {view("", ""), "not found: project canvas "},
      {view("bare", ""), "not found: project canvas bare"},
      {view("p", R"(,"sourcePanelWidth":0)"), "project canvas: invalid source panel/workspace width"},
      {view("p", R"(,"sourcePanelWidth":300,"workspaceWidth":-1)"),
       "project canvas: invalid source panel/workspace width"},
      {view("p", R"(,"activeNodeId":"nq")"), "db: active canvas node belongs to another project"},
      {view("p", R"(,"activeNodeId":"ghost")"), "db: active canvas node belongs to another project"},
      {view("p", R"(,"focusedThreadId":"tq")"), "db: focused creative thread belongs to another project"},
      {R"({"value":{"projectId":"p","panX":0,"panY":0,"zoom":1,"viewMode":"grid","timelineScope":"all"}})",
       "invalid args `value` for command `project_canvas_view_upsert`: unknown variant `grid`, expected `canvas` or "
       "`timeline`"},
  };
  expect_refusals(app, "project_canvas_view_upsert", refusals);
  EXPECT_EQ(app.scalar("SELECT pan_x||zoom||source_panel_width||active_node_id||updated_at FROM canvas_views"), stored);
  // The counts cover both canvases and all three projects, so no refusal renewed a time, not even
  // in q, whose node and thread were named in the input. The single view shows that bare and q did
  // not gain one.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_canvases WHERE updated_at = 1"), 2);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM projects WHERE updated_at = 1"), 3);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_views"), 1);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
