// Canvas item commands through the bridge on a real migrated library: nodes
// (create, layout, removal, restore), notes, edges and groups, with their
// exact answers and the rows they leave.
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

// Folds an answer into one string so that a single comparison covers success and refusal. A string
// result keeps its JSON quotes, so the answer hidden arrives as "hidden" with the quotes, while an
// error is the bare message.
std::string outcome(LibraryApp& app, std::string_view cmd, const std::string& args) {
  Answer a = app.call(cmd, args);
  return a.ok ? a.json : a.error;
}

// Encodes text as a JSON string literal, quotes and escapes included. payloadJson is a string that
// itself holds JSON, so {"a":1} has to travel as "{\"a\":1}" and not as a nested object.
std::string json_text(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

// Small payloads reused for the prompt, asset and note kinds. add_node also pastes them between
// single quotes in SQL, so they must not contain a single quote.
const char* const kPrompt = R"({"schema_version":1,"text":"x"})";
const char* const kAsset = R"({"schema_version":1,"snapshot":{"name":"a"}})";
const char* const kNote = R"({"schema_version":1,"text":""})";

// Projects p and q with canvases, bare without; threads t1, t2 of p and tq of
// q; every time 1.
void seed(LibraryApp& app) {
  // bare gets no project_canvases row below, and that is what makes commands on it answer "not
  // found: project canvas bare".
  app.add_project("p", "P");
  app.add_project("q", "Q");
  app.add_project("bare", "Bare");
  // With every stored time at 1, any other value read later shows that a command wrote it. Thread
  // tb belongs to bare, so a refusal there comes from the missing canvas and not from a missing
  // thread.
  app.sql("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1),('q',1,1);"
          "UPDATE projects SET updated_at = 1;"
          "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
          "('t1','p','T1','direct',1,1),('t2','p','T2','direct',1,1),('tq','q','TQ','direct',1,1),"
          "('tb','bare','TB','direct',1,1)");
}

// One canvas_nodes row with defaults for a visible, unlocked note of p. Fields marked SQL go into
// the statement unquoted, so a caller passes NULL or a value with its own quotes such as 't1';
// hidden works the same way, as NULL or a bare number. Designated initializers must follow the
// declaration order, so a field inserted here has to fit the order used in the tests.
struct NodeSeed {
  std::string id;
  std::string project = "p";
  std::string thread = "NULL";  // SQL
  std::string kind = "note";
  std::string role = "NULL";  // SQL
  std::string asset = "NULL";  // SQL
  std::string payload = kNote;
  std::string hidden = "NULL";
  int locked = 0;
};

// Inserts straight into the table and so gets around the command's checks. That allows states the
// create command refuses, such as a node in a project without a canvas.
void add_node(LibraryApp& app, const NodeSeed& n) {
  // The arguments follow the column list, not the struct: asset comes before role and locked
  // before hidden. Position 1,2, size 10 by 20, z-index 0 and times of 1 are fixed here and come
  // back in the exact answers expected further down.
  app.sql(fmt::format(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,z_index,"
      "position_locked,hidden_at,created_at,updated_at) VALUES ('{}','{}',{},'{}',{},{},'{}',1,2,10,20,0,{},{},1,1)",
      n.id, n.project, n.thread, n.kind, n.asset, n.role, n.payload, n.locked, n.hidden));
}

// Inserts an edge of project p directly, created at 1. The table's insert triggers still run, so
// the endpoints must already exist in a combination they accept.
void add_edge(LibraryApp& app, const char* id, const char* thread, const char* from, const char* to, const char* kind,
              int ordinal = 0) {
  // The ordinal is part of the table's unique key, together with project, thread, endpoints and
  // kind, so two otherwise equal edges need different ordinals.
  app.sql(fmt::format("INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
                      "created_at) VALUES ('{}','p','{}','{}','{}','{}',{},1)",
                      id, thread, from, to, kind, ordinal));
}

// "{project updated_at}|{canvas updated_at}".
std::string times(LibraryApp& app, const char* project = "p") {
  // Both times are read together because a command that touches the canvas stamps the two with the
  // same value: "1|1" means untouched and "now|now" means touched once. The join yields a row only
  // for a project with a canvas, so this serves p and q but not bare.
  return app.scalar(fmt::format(
      "SELECT p.updated_at||'|'||c.updated_at FROM projects p JOIN project_canvases c ON c.project_id = p.id "
      "WHERE p.id = '{}'",
      project));
}
// Puts the markers back to 1 in every project, so that the next check sees only what the following
// commands wrote. Node, edge and group times are left alone.
void reset_times(LibraryApp& app) {
  app.sql("UPDATE projects SET updated_at = 1; UPDATE project_canvases SET updated_at = 1");
}

// "{hidden_at}|{updated_at}" of a node, "gone" without its row.
std::string node_state(LibraryApp& app, const std::string& id) {
  // COALESCE is needed because joining NULL with || gives NULL, which would lose updated_at for a
  // visible node. A visible node last written at 1 reads "-|1".
  const std::vector<std::string> rows = column_values(
      app, fmt::format("SELECT COALESCE(hidden_at,'-')||'|'||updated_at FROM canvas_nodes WHERE id = '{}'", id));
  // An empty result means that the row itself was deleted, which the removal test must tell apart
  // from a row that is merely hidden.
  return rows.empty() ? "gone" : rows.front();
}

// Snapshot of the nodes, compared before and after refused commands. thread_id, role, asset_id and
// created_at are not in it, so a change in one of those needs its own check.
std::vector<std::string> node_rows(LibraryApp& app) {
  return column_values(app, "SELECT id||'|'||project_id||'|'||kind||'|'||payload_json||'|'||x||','||y||','||width||','||"
                            "height||'|'||z_index||'|'||position_locked||'|'||COALESCE(hidden_at,'-')||'|'||"
                            "updated_at FROM canvas_nodes ORDER BY id");
}

// ---- removal

TEST(ProjectCanvasItemsE2E, RemovalHidesOrDeletesByTheTable) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  // Both assets start with library_hidden set, meaning that they live on the canvas only. The end
  // of this test watches that flag return to 0.
  app.add_asset({.id = "solo", .name = "solo", .created_at = 1, .hidden = true});
  app.add_asset({.id = "twice", .name = "twice", .created_at = 1, .hidden = true});
  // A reference whose payload has an execution object is kept as hidden on removal, even without
  // edges.
  const std::string exec = R"({"schema_version":1,"snapshot":{"name":"a"},"execution":{"job_id":"j"}})";
  // Here execution is a number instead of an object. The removal does not fail on it but treats
  // the node like a plain reference, so ref-bad is expected to be deleted.
  const std::string unreadable = R"({"schema_version":1,"snapshot":{"name":"a"},"execution":5})";
  // Ids ending in -e are the nodes that get an edge below; their namesakes without the suffix have
  // none, so each pair shows whether an edge changes the outcome. solo-1, twice-1, twice-2 and
  // stray are not in the answer table and are removed one by one afterwards.
  const std::vector<NodeSeed> nodes = {
      {.id = "prompt", .thread = "'t1'", .kind = "prompt", .payload = kPrompt},
      {.id = "prompt-e", .thread = "'t1'", .kind = "prompt", .payload = kPrompt},
      {.id = "agent", .thread = "'t1'", .kind = "agent_group",
       .payload = R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"running"})"},
      {.id = "output", .thread = "'t1'", .kind = "asset", .role = "'output'", .payload = kAsset},
      {.id = "output-e", .thread = "'t1'", .kind = "asset", .role = "'output'", .payload = kAsset},
      {.id = "inter", .thread = "'t1'", .kind = "asset", .role = "'intermediate'", .payload = kAsset},
      {.id = "final", .thread = "'t1'", .kind = "asset", .role = "'final'", .payload = kAsset},
      {.id = "ref-exec", .kind = "asset", .role = "'reference'", .payload = exec},
      {.id = "ref-exec-e", .kind = "asset", .role = "'reference'", .payload = exec},
      {.id = "ref", .kind = "asset", .role = "'reference'", .payload = kAsset},
      {.id = "ref-e", .kind = "asset", .role = "'reference'", .payload = kAsset},
      {.id = "ref-bad", .kind = "asset", .role = "'reference'", .payload = unreadable},
      {.id = "note"},
      {.id = "note-e"},
      {.id = "solo-1", .kind = "asset", .role = "'reference'", .asset = "'solo'", .payload = kAsset},
      {.id = "twice-1", .thread = "'t1'", .kind = "asset", .role = "'output'", .asset = "'twice'", .payload = kAsset},
      {.id = "twice-2", .thread = "'t1'", .kind = "asset", .role = "'output'", .asset = "'twice'", .payload = kAsset},
      {.id = "stray", .project = "bare", .kind = "asset", .role = "'reference'", .payload = kAsset},
  };
  for (const NodeSeed& n : nodes) add_node(app, n);
  // e1 and e2 both feed prompt-e, with ordinals 0 and 1. Together with e3 and e4 they give each -e
  // node at least one edge.
  add_edge(app, "e1", "t1", "ref-e", "prompt-e", "input");
  add_edge(app, "e2", "t1", "ref-exec-e", "prompt-e", "input", 1);
  add_edge(app, "e3", "t1", "prompt-e", "output-e", "produced");
  // A note joined by an edge is older than the edge trigger, which refuses it now.
  const std::string trigger =
      app.scalar("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'canvas_edges_validate_insert'");
  // The trigger's SQL had to be read before this, since dropping a trigger also removes its row
  // from sqlite_master.
  app.sql("DROP TRIGGER canvas_edges_validate_insert");
  add_edge(app, "e4", "t1", "note-e", "prompt-e", "input");
  // The saved text is the complete CREATE TRIGGER statement, so running it puts the schema back
  // for the rest of the test.
  app.sql(trigger);

  // Expected result for one node. The answer is kept in JSON form with its quotes, as outcome
  // returns it.
  struct Row {
    const char* node;
    const char* answer;
  };
  // Prompts, agent groups and output, intermediate or final assets are hidden with or without
  // edges. Notes and plain references depend on edges: ref and note are deleted, ref-e and note-e
  // are hidden.
  const std::vector<Row> table = {
      {"prompt", "\"hidden\""},   {"prompt-e", "\"hidden\""}, {"agent", "\"hidden\""},
      {"output", "\"hidden\""},   {"output-e", "\"hidden\""}, {"inter", "\"hidden\""},
      {"final", "\"hidden\""},    {"ref-exec", "\"hidden\""}, {"ref-exec-e", "\"hidden\""},
      {"ref", "\"deleted\""},     {"ref-e", "\"hidden\""},    {"ref-bad", "\"deleted\""},
      {"note", "\"deleted\""},    {"note-e", "\"hidden\""},
  };
  for (const Row& r : table) {
    // Without a reset for each row, the time left by the previous removal would satisfy the checks
    // even if this call wrote nothing.
    reset_times(app);
    // Doubled braces are fmt's escape for literal ones, so the text for prompt becomes
    // {"nodeId":"prompt"}.
    const std::string args = fmt::format(R"({{"nodeId":"{}"}})", r.node);
    EXPECT_EQ(outcome(app, "project_canvas_node_remove", args), r.answer) << r.node;
    // The command takes its time from a running clock, so the test reads the value back and
    // compares the other columns with it.
    const std::string now = app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'p'");
    // Needed because the next comparison alone would also pass for an untouched canvas, where now
    // is 1 and the times read "1|1".
    EXPECT_NE(now, "1") << r.node;
    EXPECT_EQ(times(app), now + "|" + now) << r.node;
    // A hidden node gets the canvas time in both hidden_at and updated_at; a deleted one has no
    // row left.
    EXPECT_EQ(node_state(app, r.node), std::string(r.answer) == "\"hidden\"" ? now + "|" + now : "gone") << r.node;
  }
  // Edges stay with their hidden nodes.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_edges"), 4);

  // A second removal keeps the first hidden_at; a hidden reference without edges goes for good.
  app.sql("UPDATE canvas_nodes SET hidden_at = 50, updated_at = 50 WHERE id IN ('prompt','ref-e')");
  // e1 was the only edge of ref-e. With it gone, the node that answered "hidden" above falls under
  // the rule for a reference without edges.
  app.sql("DELETE FROM canvas_edges WHERE id = 'e1'");
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"prompt"})"), "\"hidden\"");
  const std::string now = app.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'p'");
  // The repeated removal renews updated_at but leaves hidden_at at the 50 set above, so the moment
  // of the first hiding is not lost.
  EXPECT_EQ(node_state(app, "prompt"), "50|" + now);
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"ref-e"})"), "\"deleted\"");
  EXPECT_EQ(node_state(app, "ref-e"), "gone");

  // The last visible node of a canvas-only asset gives it back to the library.
  auto library_hidden = [&](const char* asset) {
    return app.scalar(fmt::format("SELECT library_hidden FROM assets WHERE id = '{}'", asset));
  };
  // twice has two visible nodes. Hiding the first leaves one visible, so the flag stays 1; hiding
  // the second leaves none and the flag drops to 0.
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"twice-1"})"), "\"hidden\"");
  EXPECT_EQ(library_hidden("twice"), "1");
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"twice-2"})"), "\"hidden\"");
  EXPECT_EQ(library_hidden("twice"), "0");
  // solo is still in use by solo-1, so releasing twice must not have changed it.
  EXPECT_EQ(library_hidden("solo"), "1");
  // A plain reference without edges is deleted rather than hidden, and that frees its asset just
  // as hiding did for twice.
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"solo-1"})"), "\"deleted\"");
  EXPECT_EQ(library_hidden("solo"), "0");

  // Unknown ids answer null and write nothing; a project without canvas takes the removal back.
  reset_times(app);
  // Taken after all the successful removals, so the comparison below covers only the three calls
  // that must change nothing.
  const std::vector<std::string> rows = node_rows(app);
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"ghost"})"), "null");
  // stray is a plain reference without edges, the sort that is deleted elsewhere. Its row in the
  // snapshot comparison shows that the missing canvas undoes the removal as a whole.
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", R"({"nodeId":"stray"})"), "not found: project canvas bare");
  EXPECT_EQ(outcome(app, "project_canvas_node_remove", "{}"),
            "invalid args `nodeId` for command `project_canvas_node_remove`: command project_canvas_node_remove "
            "missing required key nodeId");
  EXPECT_EQ(node_rows(app), rows);
  EXPECT_EQ(times(app), "1|1");
  // The list covers the whole test, so the successful removals left no event either.
  EXPECT_TRUE(app.take_events().empty());
}

// ---- create, update, restore

std::string new_node(const std::string& fields) {
  // Builds a create request with fixed id, project, geometry and z-index. The fields are pasted as
  // raw JSON after a comma, so they must not be empty and must not begin or end with a comma.
  return R"({"value":{"id":"n","projectId":"p","x":1,"y":2,"width":30,"height":40,"zIndex":3,)"
         R"("positionLocked":false,)" +
         fields + "}}";
}
// The payload is encoded as a string, while extra is pasted as raw JSON after a comma and so must
// not be empty. By default it supplies the thread that a prompt needs.
std::string prompt_fields(const std::string& payload, const std::string& extra = R"("threadId":"t1")") {
  return R"("kind":"prompt","payloadJson":)" + json_text(payload) + "," + extra;
}

// A note payload of exactly `size` bytes, padded with spaces.
std::string padded_note(std::size_t size) {
  // The text so far is 29 characters long and lacks its closing brace. For 4194304 bytes the next
  // line adds 4194274 spaces, and the brace makes up the last byte. A size below 30 would wrap the
  // unsigned subtraction. Spaces before the brace are legal JSON, so only the length can be
  // refused.
  std::string s = R"({"schema_version":1,"text":"")";
  s.append(size - s.size() - 1, ' ');
  return s + "}";
}

TEST(ProjectCanvasItemsE2E, NodeCreateChecksInOrderAndReplays) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  app.add_asset({.id = "a1", .name = "a1", .created_at = 1});
  // Common start of the messages for payloads that fail to parse or do not fit the expected
  // fields.
  const std::string invalid = "project canvas: invalid creative JSON: ";
  const std::string prompt_keys =
      "one of `schema_version`, `text`, `applied_prompt`, `provider`, `provider_session_id`, `job_id`, `turn_key`, "
      "`ratio`, `visual_profile`, `status`";
  // Same request as new_node but with a free projectId, for the cases where the canvas itself is
  // the problem.
  auto with_project = [](const char* project, const std::string& fields) {
    return R"({"value":{"id":"n","projectId":")" + std::string(project) +
           R"(","x":1,"y":2,"width":30,"height":40,"zIndex":3,"positionLocked":false,)" + fields + "}}";
  };
  // Many entries carry more than one fault and expect only the first to be reported, which pins
  // the order. The payload x is not JSON, yet the id, role, asset_id and thread errors win over
  // it. The blank id also wins over a width of 0. In the trailing comma case, column 32 is the
  // closing brace after the comma at 31.
  const std::vector<Refusal> refusals = {
      // The touch comes first, before the node's own checks.
      {with_project("", prompt_fields(kPrompt)), "not found: project canvas "},
      {with_project("bare", prompt_fields("x", "\"threadId\":\"tb\",\"role\":\"output\"")),
       "not found: project canvas bare"},
      {R"({"value":{"id":" ","projectId":"p","x":1,"y":2,"width":0,"height":40,"zIndex":3,"positionLocked":false,)" +
           prompt_fields("x") + "}}",
       "project canvas: node id must not be empty"},
      {new_node(prompt_fields("x", R"("threadId":"t1","role":"output")")),
       "project canvas: node n has incompatible role Some(Output) for kind Prompt"},
      {new_node(R"("kind":"asset","payloadJson":"x")"),
       "project canvas: node n has incompatible role None for kind Asset"},
      {new_node(R"("kind":"note","assetId":"a1","payloadJson":"x")"),
       "project canvas: only asset nodes may carry asset_id"},
      {new_node(prompt_fields("x", R"("threadId":null)")), "project canvas: node n requires a creative thread"},
      {new_node(R"("kind":"asset","role":"final","payloadJson":"x")"),
       "project canvas: node n requires a creative thread"},
      {new_node(prompt_fields(R"({"schema_version":1,"text":"x",})")),
       invalid + "trailing comma at line 1 column 32"},
      {new_node(prompt_fields(R"({"schema_version":1.0,"text":"x"})")),
       "project canvas: creative node payload is missing integer schema_version"},
      {new_node(prompt_fields(R"({"schema_version":2,"text":"x"})")),
       "project canvas: unsupported creative node payload schema_version 2"},
      {new_node(prompt_fields(R"({"schema_version":1,"text":"x","prompt":"y"})")),
       invalid + "unknown field `prompt`, expected " + prompt_keys},
      {new_node(prompt_fields(R"({"schema_version":1,"text":5})")),
       invalid + "invalid type: integer `5`, expected a string"},
      {new_node(R"("kind":"note","payloadJson":)" +
                json_text(R"({"schema_version":1,"text":"","note_type":"bubble"})")),
       "project canvas: bubble notes require one cell and an edge position between 0 and 100"},
      {new_node(R"("kind":"note","payloadJson":)" + json_text(padded_note(4194305))),
       "project canvas: creative node payload exceeds 4194304 bytes"},
      {R"({"value":{"id":"n","projectId":"p","x":1,"y":2,"width":0,"height":40,"zIndex":3,"positionLocked":false,)" +
           prompt_fields(kPrompt) + "}}",
       "project canvas: geometry width and height must be positive"},
      // An unknown thread gets past the checks and fails on the schema's key.
      {new_node(prompt_fields(kPrompt, R"("threadId":"nope")")), "db: FOREIGN KEY constraint failed"},
      {R"({"value":{"id":"n","projectId":"p","kind":"prompt","payloadJson":"x"}})",
       "invalid args `value` for command `project_canvas_node_create`: missing field `x`"},
  };
  expect_refusals(app, "project_canvas_node_create", refusals);
  // The canvas is touched before the node's checks, so unchanged times show that a refusal rolls
  // the touch back together with the node.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(times(app), "1|1");
  EXPECT_EQ(times(app, "q"), "1|1");

  // A note at the size limit is stored; the asset of an asset node joins the project.
  Answer big = app.call("project_canvas_node_create",
                        R"({"value":{"id":"big","projectId":"p","x":0,"y":0,"width":1,"height":1,"zIndex":0,)"
                        R"("positionLocked":false,"kind":"note","payloadJson":)" +
                            json_text(padded_note(4194304)) + "}}");
  ASSERT_TRUE(big.ok) << big.error;
  // SQLite's length counts characters of text, which equals bytes here because the padded note is
  // pure ASCII.
  EXPECT_EQ(app.count("SELECT length(payload_json) FROM canvas_nodes WHERE id = 'big'"), 4194304);

  // Kept in a variable because the replay below has to send exactly the same request.
  const std::string asset_node = new_node(R"("kind":"asset","role":"reference","assetId":"a1","payloadJson":)" +
                                          json_text(kAsset));
  Answer made = app.call("project_canvas_node_create", asset_node);
  ASSERT_TRUE(made.ok) << made.error;
  const std::string now = app.scalar("SELECT created_at FROM canvas_nodes WHERE id = 'n'");
  // The comparison is on the exact text, so key order counts too. Integers sent for the geometry
  // come back as reals, 30 as 30.0, and the omitted threadId comes back as null.
  EXPECT_EQ(made.json, fmt::format(R"({{"id":"n","projectId":"p","threadId":null,"kind":"asset","assetId":"a1",)"
                                   R"("role":"reference","payloadJson":{},"x":1.0,"y":2.0,"width":30.0,)"
                                   R"("height":40.0,"zIndex":3,"positionLocked":false,"hiddenAt":null,)"
                                   R"("createdAt":{},"updatedAt":{}}})",
                                   json_text(kAsset), now, now));
  EXPECT_EQ(times(app), now + "|" + now);
  // The link to the project is written by the create command itself and carries the same time as
  // the node.
  EXPECT_EQ(app.scalar("SELECT project_id||'|'||created_at FROM project_assets WHERE asset_id = 'a1'"), "p|" + now);

  // A replay answers the stored node and renews the canvas time; other content is refused.
  reset_times(app);
  // 7 and 8 differ from each other and from any time the clock would give, so the answer can only
  // contain them if it comes from the stored row.
  app.sql("UPDATE canvas_nodes SET created_at = 7, updated_at = 8 WHERE id = 'n'");
  const std::string stored = outcome(app, "project_canvas_node_create", asset_node);
  EXPECT_NE(stored.find(R"("createdAt":7,"updatedAt":8})"), std::string::npos) << stored;
  // The replay writes no node row but still counts as activity on the canvas.
  EXPECT_NE(times(app), "1|1");
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes WHERE id = 'n'"), 1);
  reset_times(app);
  // The request describes a visible node, so a stored node that has since been hidden no longer
  // matches it, although nothing else differs.
  app.sql("UPDATE canvas_nodes SET hidden_at = 9 WHERE id = 'n'");
  EXPECT_EQ(outcome(app, "project_canvas_node_create", asset_node),
            "project canvas: stable node id n replayed with different content");
  // Makes the node visible again, so that the next refusal comes from the other kind and payload
  // and not from hidden_at.
  app.sql("UPDATE canvas_nodes SET hidden_at = NULL WHERE id = 'n'");
  EXPECT_EQ(outcome(app, "project_canvas_node_create", new_node(R"("kind":"note","payloadJson":)" + json_text(kNote))),
            "project canvas: stable node id n replayed with different content");
  EXPECT_EQ(times(app), "1|1");
  EXPECT_TRUE(app.take_events().empty());
}

TEST(ProjectCanvasItemsE2E, NodeUpdateAndRestore) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  // The three nodes cover a locked node, a hidden one and one whose project has no canvas.
  add_node(app, {.id = "locked", .thread = "'t1'", .kind = "prompt", .payload = kPrompt, .locked = 1});
  add_node(app, {.id = "hidden", .hidden = "40"});
  add_node(app, {.id = "stray", .project = "bare"});
  // The width is passed as text to go into the JSON unchanged, and extra is appended inside value
  // after positionLocked, so it has to bring its own leading comma.
  auto layout = [](const char* node, const char* width, const std::string& extra = "") {
    return fmt::format(R"({{"nodeId":"{}","value":{{"x":-5.5,"y":6,"width":{},"height":70,"zIndex":-2,)"
                       R"("positionLocked":false{}}}}})",
                       node, width, extra);
  };
  const std::vector<std::string> rows = node_rows(app);
  // ghost with width 0 gets the geometry error, while ghost with width 50 gets null further down.
  // The last entry shows that an unknown key in value refuses the whole request instead of being
  // ignored.
  const std::vector<Refusal> refusals = {
      // The geometry is checked before the node is read.
      {layout("ghost", "0"), "project canvas: geometry width and height must be positive"},
      {layout("locked", "-1"), "project canvas: geometry width and height must be positive"},
      {layout("hidden", "50"), "project canvas: hidden canvas node hidden cannot be moved"},
      {layout("stray", "50"), "not found: project canvas bare"},
      {layout("locked", "50", R"(,"locked":true)"),
       "invalid args `value` for command `project_canvas_node_update`: unknown field `locked`, expected one of `x`, "
       "`y`, `width`, `height`, `zIndex`, `positionLocked`"},
  };
  expect_refusals(app, "project_canvas_node_update", refusals);
  // An unknown node is an empty result, not an error, and the canvas times stay as they were.
  EXPECT_EQ(outcome(app, "project_canvas_node_update", layout("ghost", "50")), "null");
  EXPECT_EQ(node_rows(app), rows);
  EXPECT_EQ(times(app), "1|1");

  // A locked node is moved, and unlocked by the value given.
  Answer moved = app.call("project_canvas_node_update", layout("locked", "50"));
  ASSERT_TRUE(moved.ok) << moved.error;
  const std::string now = app.scalar("SELECT updated_at FROM canvas_nodes WHERE id = 'locked'");
  // Negative positions and a negative z-index are accepted; only width and height have to be
  // positive. createdAt keeps the seeded 1 while updatedAt takes the command's time.
  EXPECT_EQ(moved.json, fmt::format(R"({{"id":"locked","projectId":"p","threadId":"t1","kind":"prompt",)"
                                    R"("assetId":null,"role":null,"payloadJson":{},"x":-5.5,"y":6.0,"width":50.0,)"
                                    R"("height":70.0,"zIndex":-2,"positionLocked":false,"hiddenAt":null,)"
                                    R"("createdAt":1,"updatedAt":{}}})",
                                    json_text(kPrompt), now));
  EXPECT_EQ(times(app), now + "|" + now);

  // Restore: across projects refused, unknown null, the node back where it was.
  reset_times(app);
  // The caller names the project as well as the node, and the two must agree. hidden belongs to p,
  // so asking for it through q is refused.
  auto restore = [](const char* project, const char* node) {
    return fmt::format(R"({{"projectId":"{}","nodeId":"{}"}})", project, node);
  };
  EXPECT_EQ(outcome(app, "project_canvas_node_restore", restore("q", "hidden")),
            "project canvas: restore node crosses projects");
  EXPECT_EQ(outcome(app, "project_canvas_node_restore", restore("p", "ghost")), "null");
  EXPECT_EQ(outcome(app, "project_canvas_node_restore", restore("bare", "stray")), "not found: project canvas bare");
  // The refused calls left hidden_at at 40, so the node is still hidden for the successful restore
  // below.
  EXPECT_EQ(node_state(app, "hidden"), "40|1");
  EXPECT_EQ(node_state(app, "stray"), "-|1");
  EXPECT_EQ(times(app), "1|1");
  Answer back = app.call("project_canvas_node_restore", restore("p", "hidden"));
  ASSERT_TRUE(back.ok) << back.error;
  const std::string later = app.scalar("SELECT updated_at FROM canvas_nodes WHERE id = 'hidden'");
  // Position and size are those that add_node seeded. Only hiddenAt and updatedAt differ from the
  // row before the restore.
  EXPECT_EQ(back.json, fmt::format(R"({{"id":"hidden","projectId":"p","threadId":null,"kind":"note","assetId":null,)"
                                   R"("role":null,"payloadJson":{},"x":1.0,"y":2.0,"width":10.0,"height":20.0,)"
                                   R"("zIndex":0,"positionLocked":false,"hiddenAt":null,"createdAt":1,)"
                                   R"("updatedAt":{}}})",
                                   json_text(kNote), later));
  EXPECT_EQ(times(app), later + "|" + later);
  EXPECT_TRUE(app.take_events().empty());
}

// ---- notes

TEST(ProjectCanvasItemsE2E, NoteUpdateStoresTheTextAndAddsImages) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  app.add_asset({.id = "img-q", .name = "img-q", .created_at = 1});
  app.add_asset({.id = "img-p", .name = "img-p", .created_at = 1});
  // Gives project_assets its single starting row. img-p belongs to no project yet, and img-q
  // belongs to q but not to p.
  app.add_to_project("q", "img-q");
  add_node(app, {.id = "note"});
  add_node(app, {.id = "hidden-note", .hidden = "5"});
  add_node(app, {.id = "prompt", .thread = "'t1'", .kind = "prompt", .payload = kPrompt});
  add_node(app, {.id = "stray", .project = "bare"});
  auto update = [](const char* node, const std::string& payload) {
    return fmt::format(R"({{"nodeId":"{}","payloadJson":{}}})", node, json_text(payload));
  };
  // A fragment, not valid JSON by itself: it leaves image_refs open so that each use can add its
  // own references and close the cell.
  const std::string cell = R"({"text":"","bold":false,"italic":false,"align":"left","image_refs":[)";
  // One row of two cells; the first refers to img-q and the missing ghost, the second to img-p.
  // The uneven spacing, the key order, the non-ASCII text and the trailing blanks are there so
  // that any rewriting of the payload on its way to the table would show.
  const std::string card = R"({ "text":"卡", "note_type":"text","schema_version":1, "cells":[[)" + cell +
                           R"({"asset_id":"img-q","token":"q"},{"asset_id":"ghost","token":"g"}]},)" + cell +
                           R"({"asset_id":"img-p","token":"p"}]}]] }  )";
  const std::vector<std::string> rows = node_rows(app);
  // ghost gets the payload error when its payload is bad and "note not found" only when it is
  // good. The stray entry uses the card with images, so its refusal must also leave no asset links
  // behind.
  const std::vector<Refusal> refusals = {
      // The payload is read before the node is looked up.
      {update("ghost", R"({"schema_version":1})"), "project canvas: invalid creative JSON: missing field `text`"},
      {update("ghost", padded_note(4194305)), "project canvas: creative node payload exceeds 4194304 bytes"},
      {update("note", R"({"schema_version":1,"text":"","line_height_percent":99})"),
       "project canvas: text card line height must be between 100 and 300 percent"},
      {update("ghost", kNote), "project canvas: note not found"},
      {update("prompt", kNote), "project canvas: only visible notes can be edited"},
      {update("hidden-note", kNote), "project canvas: only visible notes can be edited"},
      {update("stray", card), "not found: project canvas bare"},
  };
  expect_refusals(app, "project_canvas_note_update", refusals);
  EXPECT_EQ(node_rows(app), rows);
  EXPECT_EQ(times(app), "1|1");
  // Still only the seeded link of img-q to q.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets"), 1);

  Answer edited = app.call("project_canvas_note_update", update("note", card));
  ASSERT_TRUE(edited.ok) << edited.error;
  const std::string now = app.scalar("SELECT updated_at FROM canvas_nodes WHERE id = 'note'");
  EXPECT_EQ(edited.json, fmt::format(R"({{"id":"note","projectId":"p","threadId":null,"kind":"note","assetId":null,)"
                                     R"("role":null,"payloadJson":{},"x":1.0,"y":2.0,"width":10.0,"height":20.0,)"
                                     R"("zIndex":0,"positionLocked":false,"hiddenAt":null,"createdAt":1,)"
                                     R"("updatedAt":{}}})",
                                     json_text(card), now));
  // The stored text equals the sent text character for character, trailing blanks included.
  EXPECT_EQ(app.scalar("SELECT payload_json FROM canvas_nodes WHERE id = 'note'"), card);
  EXPECT_EQ(times(app), now + "|" + now);
  // A reference to an asset that does not exist is skipped without failing the update. img-q is
  // added to p and keeps its link to q, since an asset may belong to several projects.
  EXPECT_EQ(column_values(app, "SELECT project_id||'|'||asset_id FROM project_assets ORDER BY 1"),
            (std::vector<std::string>{"p|img-p", "p|img-q", "q|img-q"}));

  // Images dropped from the note stay in the project; a note at the size limit is stored.
  EXPECT_EQ(app.call("project_canvas_note_update", update("note", kNote)).ok, true);
  // The payload now names no images, yet both links made by the card remain.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'p'"), 2);
  EXPECT_TRUE(app.call("project_canvas_note_update", update("note", padded_note(4194304))).ok);
  EXPECT_EQ(app.count("SELECT length(payload_json) FROM canvas_nodes WHERE id = 'note'"), 4194304);
  EXPECT_TRUE(app.take_events().empty());
}

// ---- edges

std::string edge(const char* id, const char* project, const char* thread, const char* from, const char* to,
                 const char* kind, int ordinal = 0) {
  // The ids are pasted into the JSON without escaping, so a C++ argument of "\\t" reaches the
  // parser as the escape for a tab.
  return fmt::format(R"({{"value":{{"id":"{}","projectId":"{}","threadId":"{}","fromNodeId":"{}","toNodeId":"{}",)"
                     R"("kind":"{}","ordinal":{}}}}})",
                     id, project, thread, from, to, kind, ordinal);
}

TEST(ProjectCanvasItemsE2E, EdgesCheckInOrderReplayAndDelete) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  // pa and oa are a prompt and its output in t1, pb and ob the same in t2. r is a hidden reference
  // without a thread, and qn lies in the other project.
  add_node(app, {.id = "pa", .thread = "'t1'", .kind = "prompt", .payload = kPrompt});
  add_node(app, {.id = "pb", .thread = "'t2'", .kind = "prompt", .payload = kPrompt});
  add_node(app, {.id = "oa", .thread = "'t1'", .kind = "asset", .role = "'output'", .payload = kAsset});
  add_node(app, {.id = "ob", .thread = "'t2'", .kind = "asset", .role = "'output'", .payload = kAsset});
  add_node(app, {.id = "r", .kind = "asset", .role = "'reference'", .payload = kAsset, .hidden = "3"});
  add_node(app, {.id = "qn", .project = "q", .thread = "'tq'", .kind = "prompt", .payload = kPrompt});
  auto edge_rows = [&] {
    return column_values(app, "SELECT id||'|'||thread_id||'|'||from_node_id||'|'||to_node_id||'|'||kind||'|'||"
                              "ordinal||'|'||created_at FROM canvas_edges ORDER BY id");
  };

  // As with nodes, later faults are present but not reported: the first entry has a blank id,
  // empty project and thread ids and equal endpoints, and only the id is named. The ideographic
  // space U+3000 counts as blank too. The source node is looked up before the target. oa to pb is
  // refused under t1 but accepted below under t2, the thread of its target.
  const std::vector<Refusal> refusals = {
      {edge("  ", "", "", "x", "x", "input"), "project canvas: edge id must not be empty"},
      {edge("e", "\\t", "", "x", "x", "input"), "project canvas: project id must not be empty"},
      {edge("e", "p", "\u3000", "x", "x", "input"), "project canvas: thread id must not be empty"},
      // Before the lock: no canvas and no nodes are needed for these.
      {edge("e", "bare", "t1", "pa", "r", "input", -1), "project canvas: invalid edge ordinal or endpoints"},
      {edge("e", "bare", "t1", "ghost", "ghost", "input"), "project canvas: invalid edge ordinal or endpoints"},
      {edge("e", "bare", "t1", "ghost", "ghost2", "input"), "not found: project canvas bare"},
      {edge("e", "p", "t1", "ghost", "ghost2", "input"), "not found: canvas node ghost"},
      {edge("e", "p", "t1", "r", "ghost2", "input"), "not found: canvas node ghost2"},
      {edge("e", "p", "t1", "r", "qn", "input"), "project canvas: edge crosses projects"},
      {edge("e", "p", "t2", "pa", "pb", "input"), "project canvas: edge crosses creative threads"},
      {edge("e", "p", "t1", "oa", "pb", "input"), "project canvas: edge crosses creative threads"},
      {edge("e", "p", "t1", "pa", "r", "produced"), "project canvas: invalid edge endpoints"},
      {edge("e", "p", "t1", "r", "pa", "continued"), "project canvas: invalid edge endpoints"},
      {edge("e", "p", "t1", "pa", "oa", "agent_step"), "project canvas: invalid edge endpoints"},
      {edge("e", "p", "t1", "r", "pa", "sideways"),
       "invalid args `value` for command `project_canvas_edge_create`: unknown variant `sideways`, expected one of "
       "`input`, `produced`, `continued`, `retry`, `branch`, `agent_step`"},
  };
  expect_refusals(app, "project_canvas_edge_create", refusals);
  EXPECT_TRUE(edge_rows().empty());
  EXPECT_EQ(times(app), "1|1");

  // A shared reference (hidden, no thread) feeds any thread; an archived thread is accepted.
  app.sql("UPDATE creative_threads SET archived_at = 2 WHERE id = 't2'");
  // The id is checked for being blank but not trimmed, so the spaces around e1 are stored and
  // every later request has to repeat them.
  Answer made = app.call("project_canvas_edge_create", edge(" e1 ", "p", "t1", "r", "pa", "input"));
  ASSERT_TRUE(made.ok) << made.error;
  // This is the only edge so far, so the query needs no condition.
  const std::string now = app.scalar("SELECT created_at FROM canvas_edges");
  EXPECT_EQ(made.json, fmt::format(R"({{"id":" e1 ","projectId":"p","threadId":"t1","fromNodeId":"r",)"
                                   R"("toNodeId":"pa","kind":"input","ordinal":0,"createdAt":{}}})",
                                   now));
  EXPECT_EQ(times(app), now + "|" + now);
  // Builds the chain pa, oa, pb, ob across both threads, with e3 as the crossing, and lets r feed
  // pb as well as pa. The edges in t2 go in after that thread was archived. e4 has ordinal 5
  // without any lower ones, so gaps are allowed.
  for (const std::string& args : {edge("e2", "p", "t1", "pa", "oa", "produced"),
                                  edge("e3", "p", "t2", "oa", "pb", "input"),
                                  edge("e4", "p", "t2", "pb", "ob", "produced", 5),
                                  edge("e5", "p", "t2", "r", "pb", "input")}) {
    Answer a = app.call("project_canvas_edge_create", args);
    EXPECT_TRUE(a.ok) << args << ": " << a.error;
  }

  // Replays answer the stored edge with its first createdAt; other content, the unique key and a cycle are refused.
  app.sql("UPDATE canvas_edges SET created_at = 5 WHERE id = ' e1 '");
  reset_times(app);
  // The stored 5 in createdAt shows that the answer comes from the first row and not from a new
  // insert.
  EXPECT_EQ(outcome(app, "project_canvas_edge_create", edge(" e1 ", "p", "t1", "r", "pa", "input")),
            R"({"id":" e1 ","projectId":"p","threadId":"t1","fromNodeId":"r","toNodeId":"pa","kind":"input",)"
            R"("ordinal":0,"createdAt":5})");
  EXPECT_NE(times(app), "1|1");
  reset_times(app);
  // Taken after created_at was set to 5, so the comparison below also catches a refused replay
  // that rewrites that row.
  const std::vector<std::string> rows = edge_rows();
  // The first entry reuses the id with another ordinal. The second has a new id but the same
  // project, thread, endpoints, kind and ordinal as the stored edge, so the unique key stops it.
  // The double spaces in the first message are the spaces of the id itself.
  const std::vector<Refusal> later = {
      {edge(" e1 ", "p", "t1", "r", "pa", "input", 1),
       "project canvas: stable edge id  e1  replayed with different content"},
      {edge("e1b", "p", "t1", "r", "pa", "input"),
       "db: UNIQUE constraint failed: canvas_edges.project_id, canvas_edges.thread_id, canvas_edges.from_node_id, "
       "canvas_edges.to_node_id, canvas_edges.kind, canvas_edges.ordinal"},
      // pa -> oa (t1) -> pb -> ob (t2) and back to pa in t1.
      {edge("e6", "p", "t1", "ob", "pa", "input"), "db: canvas edge would create a cycle"},
  };
  expect_refusals(app, "project_canvas_edge_create", later);
  EXPECT_EQ(edge_rows(), rows);
  EXPECT_EQ(times(app), "1|1");

  // Delete: true once, with the canvas touched; false after, with nothing touched.
  EXPECT_EQ(outcome(app, "project_canvas_edge_delete", R"({"edgeId":"e5"})"), "true");
  EXPECT_NE(times(app), "1|1");
  reset_times(app);
  EXPECT_EQ(outcome(app, "project_canvas_edge_delete", R"({"edgeId":"e5"})"), "false");
  EXPECT_EQ(times(app), "1|1");
  // Five edges were made and only e5 was deleted; the second delete found nothing to remove.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_edges"), 4);
  EXPECT_TRUE(app.take_events().empty());
}

// ---- groups

std::string new_group(const char* id, const char* project, const char* name, const char* ids,
                      const char* width = "100", const char* role = R"("style")") {
  // ids, width and role are pasted as raw JSON, so a role needs its own quotes or is the bare
  // null. nodeIds stands beside value, not inside it.
  return fmt::format(R"({{"value":{{"id":"{}","projectId":"{}","name":"{}","role":{},"x":1,"y":-2,"width":{},)"
                     R"("height":50,"zIndex":4}},"nodeIds":{}}})",
                     id, project, name, role, width, ids);
}

TEST(ProjectCanvasItemsE2E, GroupsKeepOneGroupPerNode) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  seed(app);
  // Three visible notes of p, followed by a hidden one of p and a visible one of q.
  for (const char* id : {"n1", "n2", "n3"}) add_node(app, {.id = id});
  add_node(app, {.id = "nh", .hidden = "5"});
  add_node(app, {.id = "nq", .project = "q"});
  // Sorting is on the joined text, so rows come by group and node, not by ordinal: g1|n1|1 stands
  // before g1|n2|0.
  auto items = [&] {
    return column_values(app, "SELECT group_id||'|'||node_id||'|'||ordinal FROM canvas_group_items ORDER BY 1");
  };
  auto groups = [&] {
    return column_values(app, "SELECT id||'|'||project_id||'|'||name||'|'||COALESCE(role,'-')||'|'||x||','||y||','||"
                              "width||','||height||'|'||z_index||'|'||created_at||'|'||updated_at FROM canvas_groups "
                              "ORDER BY id");
  };

  // The order shown is group id, project id, name, geometry, canvas, duplicates, membership. A
  // width of 0 wins over the missing canvas, and the missing canvas over the repeated ghost.
  // Members are checked in list order, so nq is reported before ghost, and an unknown node gets
  // the same message as one from another project.
  const std::vector<Refusal> refusals = {
      {new_group(" ", "", "", "[]", "0"), "project canvas: group id must not be empty"},
      {new_group("g1", " ", "", "[]", "0"), "project canvas: project id must not be empty"},
      {new_group("g1", "p", "\\n", "[]", "0"), "project canvas: group name must not be empty"},
      {new_group("g1", "bare", "G", "[\"ghost\",\"ghost\"]", "0"),
       "project canvas: geometry width and height must be positive"},
      {new_group("g1", "bare", "G", "[\"ghost\",\"ghost\"]"), "not found: project canvas bare"},
      {new_group("g1", "p", "G", "[\"ghost\",\"n1\",\"ghost\"]"), "project canvas: group node list contains duplicates"},
      {new_group("g1", "p", "G", "[\"n1\",\"nq\",\"ghost\"]"),
       "project canvas: node nq does not belong to group project"},
      {new_group("g1", "p", "G", "[\"n1\",\"ghost\"]"), "project canvas: node ghost does not belong to group project"},
      {new_group("g1", "p", "G", "[]", "100", R"("odd")"),
       "invalid args `value` for command `project_canvas_group_create`: unknown variant `odd`, expected one of "
       "`base`, `style`, `composition`, `candidate`, `rejected`"},
  };
  expect_refusals(app, "project_canvas_group_create", refusals);
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(times(app), "1|1");

  // Trimmed name, ordinals in list order; a hidden node is a member like any other.
  Answer made = app.call("project_canvas_group_create", new_group("g1", "p", "  Mood \\t", R"(["n2","n1"])"));
  ASSERT_TRUE(made.ok) << made.error;
  const std::string now = app.scalar("SELECT created_at FROM canvas_groups WHERE id = 'g1'");
  // {0} is used twice because a new group has the same time in createdAt and updatedAt. The blanks
  // and the tab around Mood are gone from the answer.
  EXPECT_EQ(made.json, fmt::format(R"({{"id":"g1","projectId":"p","name":"Mood","role":"style","x":1.0,"y":-2.0,)"
                                   R"("width":100.0,"height":50.0,"zIndex":4,"createdAt":{0},"updatedAt":{0}}})",
                                   now));
  EXPECT_EQ(times(app), now + "|" + now);
  // Asserted rather than expected, because the following cases rely on g2 existing with nh as its
  // member.
  ASSERT_TRUE(app.call("project_canvas_group_create", new_group("g2", "p", "Two", R"(["nh"])", "100", "null")).ok);
  // n2 was named first and so has ordinal 0, although it sorts after n1 here.
  EXPECT_EQ(items(), (std::vector<std::string>{"g1|n1|1", "g1|n2|0", "g2|nh|0"}));

  // An existing id is the primary key's refusal; a node of another group the unique key's.
  reset_times(app);
  const std::vector<std::string> before = groups();
  // In the first set_items case n3 is free but n1 still belongs to g1, so the list as a whole must
  // be refused.
  const std::vector<ErrorCase> conflicts = {
      {"project_canvas_group_create", new_group("g1", "p", "Other", "[]"),
       "db: UNIQUE constraint failed: canvas_groups.project_id, canvas_groups.id"},
      {"project_canvas_group_set_items", R"({"groupId":"g2","nodeIds":["n3","n1"]})",
       "db: UNIQUE constraint failed: canvas_group_items.project_id, canvas_group_items.node_id"},
      {"project_canvas_group_set_items", R"({"groupId":"g2","nodeIds":["x","x"]})",
       "project canvas: group node list contains duplicates"},
      {"project_canvas_group_set_items", R"({"groupId":"g2","nodeIds":["nq"]})",
       "project canvas: node nq does not belong to group project"},
      {"project_canvas_group_set_items", R"({"groupId":"ghost","nodeIds":[]})", "not found: canvas group ghost"},
      {"project_canvas_group_set_items", R"({"groupId":"g2"})",
       "invalid args `nodeIds` for command `project_canvas_group_set_items`: command project_canvas_group_set_items "
       "missing required key nodeIds"},
  };
  expect_errors(app, conflicts);
  EXPECT_EQ(groups(), before);
  // nh is still in g2 and n3 is in no group, so a failed replacement neither drops the old members
  // nor keeps part of the new ones.
  EXPECT_EQ(items(), (std::vector<std::string>{"g1|n1|1", "g1|n2|0", "g2|nh|0"}));
  EXPECT_EQ(times(app), "1|1");

  // Once n1 leaves g1 the same call succeeds.
  EXPECT_EQ(outcome(app, "project_canvas_group_set_items", R"({"groupId":"g1","nodeIds":["n2"]})"),
            R"([{"projectId":"p","groupId":"g1","nodeId":"n2","ordinal":0}])");
  EXPECT_NE(times(app), "1|1");
  // The list replaces the members instead of adding to them: nh was in g2 and is absent from the
  // answer.
  EXPECT_EQ(outcome(app, "project_canvas_group_set_items", R"({"groupId":"g2","nodeIds":["n3","n1"]})"),
            R"([{"projectId":"p","groupId":"g2","nodeId":"n3","ordinal":0},)"
            R"({"projectId":"p","groupId":"g2","nodeId":"n1","ordinal":1}])");
  // An empty list is valid; it removes the members but leaves the group, which the update below
  // still finds.
  EXPECT_EQ(outcome(app, "project_canvas_group_set_items", R"({"groupId":"g1","nodeIds":[]})"), "[]");
  EXPECT_EQ(items(), (std::vector<std::string>{"g2|n1|1", "g2|n3|0"}));

  // Update: geometry before name; another project answers false; the times are the command's own.
  auto update = [](const char* project, const char* name, const char* width) {
    // Sends 999 for both times so that the stored row can show whether the command takes over the
    // caller's values.
    return fmt::format(R"({{"value":{{"id":"g1","projectId":"{}","name":"{}","role":null,"x":7,"y":8,"width":{},)"
                       R"("height":9,"zIndex":-1,"createdAt":999,"updatedAt":999}}}})",
                       project, name, width);
  };
  reset_times(app);
  // 3 differs from the 999 sent and from the marker 1, so the created time in the final row can be
  // traced to the stored one.
  app.sql("UPDATE canvas_groups SET created_at = 3, updated_at = 3 WHERE id = 'g1'");
  const std::vector<std::string> kept = groups();
  const std::vector<Refusal> update_refusals = {
      {update("p", " ", "0"), "project canvas: geometry width and height must be positive"},
      {update("p", " ", "9"), "project canvas: group name must not be empty"},
  };
  expect_refusals(app, "project_canvas_group_update", update_refusals);
  // g1 belongs to p, so the request through q finds no group to change. That is reported as false
  // rather than as an error, and the canvas of p stays untouched.
  EXPECT_EQ(outcome(app, "project_canvas_group_update", update("q", "New", "9")), "false");
  EXPECT_EQ(groups(), kept);
  EXPECT_EQ(times(app), "1|1");
  EXPECT_EQ(outcome(app, "project_canvas_group_update", update("p", " New ", "9")), "true");
  const std::string later = app.scalar("SELECT updated_at FROM canvas_groups WHERE id = 'g1'");
  // The name is trimmed, the null role clears the earlier style, and created_at keeps its 3. The
  // geometry reads 7.0 rather than 7 because it is stored as reals.
  EXPECT_EQ(groups().front(), "g1|p|New|-|7.0,8.0,9.0,9.0|-1|3|" + later);
  EXPECT_EQ(times(app), later + "|" + later);

  // Delete takes the members, not the nodes.
  EXPECT_EQ(outcome(app, "project_canvas_group_delete", R"({"groupId":"g2"})"), "true");
  // g1 was emptied earlier, so deleting g2 with n3 and n1 leaves no membership at all.
  EXPECT_TRUE(items().empty());
  // n1, n2, n3, nh and nq are all still there.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes"), 5);
  reset_times(app);
  EXPECT_EQ(outcome(app, "project_canvas_group_delete", R"({"groupId":"g2"})"), "false");
  EXPECT_EQ(times(app), "1|1");
  // g1 remains, since deleting a group does not affect the others of the same project.
  EXPECT_EQ(groups().size(), 1u);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
