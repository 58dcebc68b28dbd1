// One source onto its canvas on migrated copies: the project and thread
// set-up, the generation turns and the agent runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canvas_migrate/apply.hpp"
#include "core/canvas_migrate/copy_fixture.hpp"
#include "support/results.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using Strings = std::vector<std::string>;

// Computes a thread's id from its source key, so a test can find the row without reading it from
// the plan.
std::string thread_of(const std::string& root) { return stable_id("thread", root); }

TEST(CanvasMigrateSetUp, ThreadTitles) {
  // The character takes three bytes in UTF-8, so the first 64 characters are 64 * 3 bytes. A cut
  // by bytes would give a shorter title or split a character.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "画";
    return s;
  }();
  struct Case {
    const char* name;
    std::string candidate;
    std::string title;
  };
  // The title comes from the first line that is not blank, with each run of white space turned
  // into one blank. A line holding only an ideographic space is blank too, and if nothing is left
  // a fixed title is used.
  const std::vector<Case> cases = {
      {"first non-blank line, words joined", "\n  \n  Make   three \tvariants  \r\nsecond line", "Make three variants"},
      {"cut to 64 characters", hundred, hundred.substr(0, 64 * 3)},
      {"empty", "", "历史创作"},
      {"only blank lines", " \n\t\r\n　", "历史创作"},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_title(c.candidate), c.title) << c.name;
}

TEST(CanvasMigrateSetUp, SystemProjectAndItsCanvasAreMadeOnce) {
  test::Copy copy;
  // The two runs name no project, so the plan sends both to the system project.
  copy.run("r1", "first", "[]", "{}", "", 100);
  copy.run("r2", "second", "[]", "{}", "", 200);
  // Planning reads the rows as they are now; the sources have to be in place before it, and
  // apply() depends on it.
  copy.discover();
  const std::string project = copy.target_of("agent:r1").project_id;
  ASSERT_EQ(project, "system-unarchived-creations");

  ok(copy.apply("agent:r1"));
  // Made with one stamp; the thread's projection later touches updated_at,
  // which on a busy machine may be a second on.
  EXPECT_EQ(copy.scalar("SELECT json_array(name,kind,title_source,workspace_path,workspace_key,created_at<=updated_at,"
                        "updated_at>=last_opened_at) FROM projects"),
            R"(["未归档创作","builtin","manual","system:system-unarchived-creations","system:system-unarchived-creations",1,1])");
  // The project gets its canvas in the same step, with a draft that holds nothing but its version.
  EXPECT_EQ(copy.scalar("SELECT draft_json FROM project_canvases"), R"({"schema_version":1})");
  const std::string thread = thread_of("agent:r1");
  // Dated back to its source; the projection then touches updated_at.
  EXPECT_EQ(copy.scalar("SELECT json_array(title,origin,created_at,updated_at>100) FROM creative_threads WHERE id='" +
                        thread + "'"),
            R"(["first","agent_backfill",100,1])");
  // Kept for comparison after the second source: an equal time, with a count of one, shows that
  // the project row was reused.
  const std::string created = copy.scalar("SELECT created_at FROM projects");

  ok(copy.apply("agent:r2"));
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(copy.scalar("SELECT created_at FROM projects"), created);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM project_canvases"), 1);
}

TEST(CanvasMigrateSetUp, ExistingProjectGetsItsCanvasAndKeepsItsName) {
  test::Copy copy;
  copy.project("p", "Mine");
  copy.run("r1", "go", "[]", "{}", "", 100);
  // Has to come before discover(), or the run would be planned into the system project.
  copy.exec("UPDATE cloud_agent_runs SET project_id='p'");
  copy.discover();
  // Renamed after planning, so the plan still holds the old name. An ordinary project is taken as
  // it is stored, and the plan's name must not be written back.
  copy.exec("UPDATE projects SET name='Renamed since'");
  ok(copy.apply("agent:r1"));
  EXPECT_EQ(copy.scalar("SELECT name FROM projects"), "Renamed since");
  EXPECT_EQ(copy.scalar("SELECT draft_json FROM project_canvases WHERE project_id='p'"), R"({"schema_version":1})");
}

TEST(CanvasMigrateSetUp, SystemProjectStoredUnderAnotherName) {
  test::Copy copy;
  copy.run("r1", "go", "[]", "{}", "", 100);
  copy.discover();
  // Stored after planning under the id that the plan is about to create. For this project a
  // different name is an error, unlike the renamed project in the test above.
  copy.exec("INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) VALUES "
            "('system-unarchived-creations','Someone else','','k',1)");
  EXPECT_EQ(error_text(copy.apply("agent:r1")),
            "project canvas: project system-unarchived-creations already exists with another title");
  // The refusal comes before a canvas is added, so the foreign project is left alone.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM project_canvases"), 0);
}

TEST(CanvasMigrateSetUp, MergedThreadTakesItsEarliestSource) {
  test::Copy copy;
  // r2 and r3 share the earliest time, 200. r3 is inserted first, yet r2 must win, so the tie is
  // broken by the source's key and not by the order of insertion.
  copy.run("r1", "later", "[]", "{}", "", 300);
  copy.run("r3", "tie loses", "[]", "{}", "", 200);
  copy.run("r2", "tie wins", "[]", "{}", "", 200);
  copy.discover();
  // Three sources planned into one thread, as a merge of correlated sources.
  const std::string thread = copy.target_of("agent:r1").thread_id;
  // The plan is edited directly, as these runs have nothing in common that would merge them.
  for (const char* key : {"agent:r2", "agent:r3"}) copy.planned.sources[key].thread_id = thread;

  // r1 is the latest source but is applied first. Title and time still come from r2, because the
  // thread is made from all sources planned into it and not from the one being applied.
  ok(copy.apply("agent:r1"));
  EXPECT_EQ(copy.scalar("SELECT json_array(title,origin,created_at) FROM creative_threads"),
            R"(["tie wins","merged_legacy",200])");
  // A thread already stored is used as it is.
  copy.exec("UPDATE creative_threads SET title='kept',created_at=7");
  // Applying another source of the same thread must not set title or time back.
  ok(copy.apply("agent:r3"));
  EXPECT_EQ(copy.scalar("SELECT json_array(title,origin,created_at) FROM creative_threads"),
            R"(["kept","merged_legacy",7])");
}

TEST(CanvasMigrateSetUp, GenerationThreadTitles) {
  test::Copy copy;
  copy.asset("a", "/lib/a.png");
  copy.asset("b", "/lib/b.png");
  // The title is built from the prompt by the same rule as for agent runs: first line, words
  // joined.
  copy.meta("m1", "a", R"({"conversation_id":"c1","prompt":"  A  cat \n more"})", 10);
  // Without a prompt the generation side has its own fixed title, different from the one for agent
  // runs.
  copy.meta("m2", "b", R"({"conversation_id":"c2"})", 20);
  copy.discover();
  ok(copy.apply("generation:c1"));
  ok(copy.apply("generation:c2"));
  EXPECT_EQ(copy.column("SELECT title||' '||origin||' '||created_at FROM creative_threads ORDER BY created_at"),
            (Strings{"A cat generation_backfill 10", "历史生成 generation_backfill 20"}));
}

// ---- generation

struct Node {
  double x, y;
  std::int64_t created_at;
};

class CanvasMigrateGeneration : public ::testing::Test {
 protected:
  void SetUp() override { copy.project("p", "P"); }

  // Position and time are read as one text and parsed together, to keep the tests to one query per
  // card.
  Node node(const std::string& id) {
    const std::string row = copy.scalar("SELECT x||' '||y||' '||created_at FROM canvas_nodes WHERE id='" + id + "'");
    Node n{};
    std::sscanf(row.c_str(), "%lf %lf %ld", &n.x, &n.y, &n.created_at);
    return n;
  }
  // Taken from the plan, so it is only usable after discover().
  std::string thread() { return copy.target_of("generation:c1").thread_id; }

  test::Copy copy;
};

TEST_F(CanvasMigrateGeneration, OneTurnOnAnEmptyCanvas) {
  // There is no asset for /lib/r1.png, which the payload below names as a reference.
  for (const char* id : {"o1", "o2", "o3"}) copy.asset(id, std::string("/lib/") + id + ".png");
  copy.asset("r2", "/lib/r2.png");
  // All three outputs carry this payload. The same job and turn key make them one turn with three
  // outputs instead of three turns.
  const std::string payload =
      R"({"conversation_id":"c1","project_id":"p","job_id":"j1","turn_key":"t1","prompt":"sky",)"
      R"("references":["/lib/r1.png","/lib/r2.png"]})";
  copy.meta("m1", "o1", payload, 1000);
  copy.meta("m2", "o2", payload, 1001);
  copy.meta("m3", "o3", payload, 1002);
  // Five jobs for the link-up: q1 names the conversation, q2 has it as its own id, q3 cannot be
  // parsed, q4 is of another kind and q5 belongs to another conversation. Only the first two may
  // be tied to the thread.
  copy.job("q1", R"({"id":"j1","conversation_id":"c1"})");
  copy.job("q2", R"({"id":"c1"})");
  copy.job("q3", "{not json");
  copy.job("q4", R"({"conversation_id":"c1"})", 1, "caption");
  copy.job("q5", R"({"conversation_id":"other"})");
  copy.discover();

  // The ids come back in the order prompt, references, outputs. Each is built from job and turn,
  // so a later attempt finds the same cards; references end in their position, outputs in their
  // asset id.
  const Strings nodes = ok(copy.apply("generation:c1"));
  EXPECT_EQ(nodes, (Strings{"gen-prompt:j1:t1:0", "gen-reference:j1:t1:0", "gen-reference:j1:t1:1",
                            "gen-output:j1:t1:o1", "gen-output:j1:t1:o2", "gen-output:j1:t1:o3"}));
  // The prompt stands at the top left, the references in a row below it 230 apart, and the outputs
  // to its right on the prompt's own row 218 apart.
  const std::vector<std::pair<double, double>> spots = {{72, 88}, {72, 276}, {302, 276}, {404, 88}, {622, 88}, {840, 88}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node n = node(nodes[i]);
    EXPECT_EQ(std::make_pair(n.x, n.y), spots[i]) << nodes[i];
    // Every card takes the time of the turn's first output, 1000, although the other two outputs
    // are dated 1001 and 1002.
    EXPECT_EQ(n.created_at, 1000) << nodes[i];
  }
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM canvas_nodes WHERE created_at<>updated_at"), 0);
  EXPECT_EQ(copy.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='gen-prompt:j1:t1:0'"),
            "done");
  // The reference without an asset still gets its card, named after the file in its path.
  EXPECT_EQ(copy.scalar("SELECT snapshot FROM (SELECT json_extract(payload_json,'$.snapshot.name') snapshot FROM "
                        "canvas_nodes WHERE id='gen-reference:j1:t1:0')"),
            "r1.png");
  EXPECT_EQ(copy.column("SELECT thread_id||' '||generation_conversation_id FROM thread_generation_links"),
            (Strings{thread() + " c1"}));
  // A tied job gets both project and thread; the other rows stay without either.
  EXPECT_EQ(copy.column("SELECT id||' '||COALESCE(project_id,'-')||' '||COALESCE(thread_id,'-') FROM task_queue "
                        "ORDER BY id"),
            (Strings{"q1 p " + thread(), "q2 p " + thread(), "q3 - -", "q4 - -", "q5 - -"}));
}

TEST_F(CanvasMigrateGeneration, ContinuedTurnRepeatedAndReusedReferences) {
  copy.asset("o1", "/lib/o1.png");
  copy.asset("o2", "/lib/o2.png");
  copy.asset("shown", "/lib/shown.png");
  // The reference already stands on the canvas, in another thread.
  copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
            "('other','p','o','direct',1,1);"
            "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,role,asset_id,payload_json,x,y,width,height,"
            "created_at,updated_at) VALUES ('held','p','other','asset','reference','shown',"
            "'{\"schema_version\":1,\"snapshot\":{\"name\":\"s\"}}',0,0,190,220,1,1)");
  // The same path twice in one turn: it must give one card and one edge.
  copy.meta("m1", "o1",
            R"({"conversation_id":"c1","project_id":"p","job_id":"j1","turn_key":"t1",)"
            R"("references":["/lib/x.png","/lib/x.png"]})",
            100);
  // The first reference is an output of turn one, so it makes that card the parent instead of
  // getting a reference card. The second already has a card in another thread of the project, and
  // that card is used again.
  copy.meta("m2", "o2",
            R"({"conversation_id":"c1","project_id":"p","job_id":"j2","turn_key":"t2",)"
            R"("references":["/lib/o1.png","/lib/shown.png"]})",
            200);
  copy.discover();

  const Strings nodes = ok(copy.apply("generation:c1"));
  EXPECT_EQ(nodes, (Strings{"gen-prompt:j1:t1:0", "gen-reference:j1:t1:0", "gen-output:j1:t1:o1",
                            "gen-prompt:j2:t2:0", "held", "gen-output:j2:t2:o2"}));
  // The input edge keeps the reference's position in the list: "shown" is second, so it is input-1
  // with ordinal 1 even though the first reference became the parent edge.
  EXPECT_EQ(copy.column("SELECT id||' '||from_node_id||' '||kind||' '||ordinal FROM canvas_edges WHERE to_node_id="
                        "'gen-prompt:j2:t2:0' ORDER BY id"),
            (Strings{"gen-edge:j2:t2:input-1 held input 1", "gen-edge:j2:t2:parent gen-output:j1:t1:o1 continued 0"}));
  EXPECT_EQ(copy.column("SELECT id FROM canvas_edges WHERE to_node_id='gen-prompt:j1:t1:0'"),
            (Strings{"gen-edge:j1:t1:input-0"}));
  // The continued prompt stands right of its parent; reused nodes keep their time.
  const Node parent = node("gen-output:j1:t1:o1");
  // 190 is the width of the parent card and 72 the gap beside it.
  EXPECT_EQ(node("gen-prompt:j2:t2:0").x, parent.x + 190 + 72);
  // The reused card was not made by this turn, so the time stamp of 200 must not reach it.
  EXPECT_EQ(node("held").created_at, 1);
  EXPECT_EQ(node("gen-prompt:j2:t2:0").created_at, 200);
  EXPECT_EQ(node("gen-output:j1:t1:o1").created_at, 100);
}

TEST_F(CanvasMigrateGeneration, ReplayAfterAPartialAttempt) {
  copy.asset("o1", "/lib/o1.png");
  copy.meta("m1", "o1", R"({"conversation_id":"c1","project_id":"p","job_id":"j1","turn_key":"t1"})", 100);
  copy.discover();
  const Strings first = ok(copy.apply("generation:c1"));
  // Imitates an attempt that stopped halfway and a user who moved the card: another position,
  // other times, and a prompt still marked as running.
  copy.exec("UPDATE canvas_nodes SET x=x+1000,created_at=5,updated_at=5,"
            "payload_json=json_set(payload_json,'$.status','running') WHERE kind='prompt'");

  // The second attempt must return the same ids, as it meets its own cards and does not add new
  // ones.
  EXPECT_EQ(ok(copy.apply("generation:c1")), first);
  // The prompt was first placed at 72 and moved by 1000. A replay repairs times and status but
  // keeps the position.
  EXPECT_EQ(node("gen-prompt:j1:t1:0").x, 1072);
  // Both cards, prompt and output, are dated back to the turn again.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM canvas_nodes WHERE created_at=100"), 2);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM thread_generation_links"), 1);
  EXPECT_EQ(copy.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE kind='prompt'"), "done");
}

TEST_F(CanvasMigrateGeneration, BackStampPatternsAreLikePatterns) {
  copy.asset("o1", "/lib/o1.png");
  copy.asset("o2", "/lib/o2.png");
  copy.meta("m1", "o1", R"({"conversation_id":"c1","project_id":"p","job_id":"ab","turn_key":"t1"})", 100);
  // "_" matches any character and the match ignores ASCII case: turn 2's
  // stamp reaches turn 1's nodes too.
  copy.meta("m2", "o2", R"({"conversation_id":"c1","project_id":"p","job_id":"A_","turn_key":"t2"})", 200);
  copy.discover();
  ok(copy.apply("generation:c1"));
  // "A" matches "a" and "_" matches "b", so the stamp for job "A_" also fits the cards of job
  // "ab". Turn 2 is stamped last, so its 200 replaces the 100 of turn 1.
  EXPECT_EQ(copy.column("SELECT id||' '||created_at FROM canvas_nodes ORDER BY id"),
            (Strings{"gen-output:A_:t2:o2 200", "gen-output:ab:t1:o1 200", "gen-prompt:A_:t2:0 200",
                     "gen-prompt:ab:t1:0 200"}));
}

TEST_F(CanvasMigrateGeneration, SourceWithoutTurnsFailsAfterTheSetUp) {
  // A conversation that has no stored output at all; the job in the next line is its only trace.
  copy.exec("INSERT INTO generation_conversations (session_id,conversation_id,created_at) VALUES ('s','c1',1)");
  copy.job("q1", R"({"conversation_id":"c1","prompt":"x"})", 50);
  copy.discover();
  // Only a queued job: one turn from it, no outputs; the prompt still ends "done".
  const Strings nodes = ok(copy.apply("generation:c1"));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(copy.scalar("SELECT json_extract(payload_json,'$.status')||' '||created_at FROM canvas_nodes"), "done 50");

  // Takes the last trace away after planning, so the source is still known but has nothing to
  // build a turn from. This is an error and not an empty result.
  copy.inventory.generation_sources["c1"].jobs.clear();
  EXPECT_EQ(error_text(copy.apply("generation:c1")), "generation source has no recoverable turn");
}

// ---- agent

class CanvasMigrateAgent : public ::testing::Test {
 protected:
  // Four assets for references and final results; the tests add their own runs.
  void SetUp() override {
    copy.project("p", "P");
    copy.asset("a1", "/lib/a1.png");
    copy.asset("a2", "/lib/a2.png");
    copy.asset("a3", "/lib/a3.png");
    copy.asset("f", "/lib/f.png");
  }
  // A run of project p.
  void run(const std::string& id, const std::string& refs, const std::string& snapshot,
           const std::string& final_asset = "") {
    // The run is stored without a project and moved into p by the update. Both must happen before
    // discover(), which plans by the stored project.
    copy.run(id, "make it", refs, snapshot, final_asset, 10);
    copy.exec("UPDATE cloud_agent_runs SET project_id='p' WHERE run_id='" + id + "'");
  }
  // A migrated run gets a launch id derived from its run id, which makes the ids of its cards
  // predictable.
  std::string launch(const std::string& run) { return stable_id("agent-launch", run); }
  std::string payload_of(const std::string& node, const std::string& path) {
    // "absent" covers a missing member as well as one that is null.
    return copy.scalar("SELECT COALESCE(json_extract(payload_json,'" + path +
                       "'),'absent') FROM canvas_nodes WHERE id='" + node + "'");
  }

  test::Copy copy;
};

TEST_F(CanvasMigrateAgent, RunWithoutReferencesOrFinalAsset) {
  // The snapshot has events but no "run" member, so the group card must be built from the lists
  // alone.
  run("r1", "[]", R"({"events":[{"seq":1,"type":"step"}]})");
  copy.discover();
  const Strings nodes = ok(copy.apply("agent:r1"));
  const std::string prompt = "agent-prompt:" + launch("r1") + ":0:0";
  EXPECT_EQ(nodes, (Strings{prompt, "agent-group:r1:0:0"}));
  // No run member: the group card has its lists and nothing of the run object.
  EXPECT_EQ(payload_of("agent-group:r1:0:0", "$.agent_runtime"), "absent");
  // The event's "type" is stored on the card under the name event_type.
  EXPECT_EQ(payload_of("agent-group:r1:0:0", "$.events[0].event_type"), "step");
  EXPECT_EQ(payload_of(prompt, "$.status"), "completed");
  // The run row itself is given its owner and launch, so that it belongs to the new thread from
  // now on.
  EXPECT_EQ(copy.scalar("SELECT json_array(project_id,thread_id,creative_launch_id) FROM cloud_agent_runs"),
            "[\"p\",\"" + copy.target_of("agent:r1").thread_id + "\",\"" + launch("r1") + "\"]");
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM thread_agent_links WHERE run_id='r1'"), 1);
}

TEST_F(CanvasMigrateAgent, ParentIsTheFirstReferenceShownAsAResult) {
  run("r1", R"(["a1","a3","a2","gone"])", "{}");
  copy.discover();
  // The thread is stored by hand under its planned id, so that its cards can exist before the run
  // is applied.
  const std::string thread = copy.target_of("agent:r1").thread_id;
  copy.exec("INSERT INTO project_canvases (project_id,created_at,updated_at) VALUES ('p',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES ('" + thread +
            "','p','t','direct',1,1);");
  // `hidden` goes into the SQL as it is, so it must be NULL or a number.
  const auto put = [&](const std::string& id, const std::string& asset, const std::string& role,
                       const std::string& hidden) {
    copy.exec("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,role,asset_id,payload_json,x,y,width,height,"
              "hidden_at,created_at,updated_at) VALUES ('" + id + "','p','" + thread + "','asset','" + role + "','" +
              asset + "','{\"schema_version\":1,\"snapshot\":{\"name\":\"n\"}}',0,0,190,220," + hidden + ",1,1)");
  };
  // The three cards settle the choice of parent in reference order: a1 is shown only as a
  // reference, a3 is a result but hidden, and a2 is a visible result. So a2 becomes the parent
  // although it comes third.
  put("only-reference", "a1", "reference", "NULL");
  put("hidden-output", "a3", "output", "5");
  put("shown-output", "a2", "output", "NULL");

  const Strings nodes = ok(copy.apply("agent:r1"));
  const std::string prompt = "agent-prompt:" + launch("r1") + ":0:0";
  // The parent is no reference card; the deleted asset gets none either.
  EXPECT_EQ(nodes, (Strings{prompt, "only-reference", "agent-reference:" + launch("r1") + ":0:1",
                            "agent-group:r1:0:0"}));
  // The parent is tied to the prompt by an edge of kind "continued" and not by an input edge.
  EXPECT_EQ(copy.scalar("SELECT from_node_id FROM canvas_edges WHERE to_node_id='" + prompt + "' AND kind='continued'"),
            "shown-output");
}

TEST_F(CanvasMigrateAgent, VisualProfileAndRunMembers) {
  struct Case {
    const char* name;
    std::string run_member;
    std::string profile;  // the prompt's and the group's visual profile
    std::string progress;
  };
  // A profile is taken only when all three members have the right type: the version given as text
  // drops the whole profile, while a negative number passes. Progress is cut to at most 100, so
  // 250 becomes 100, and the fraction 42.5 is left out instead of being rounded.
  const std::vector<Case> cases = {
      {"all three", R"({"visual_profile_id":"v","visual_profile_version":-3,"visual_profile_hash":"h","progress":250})",
       R"({"profile_id":"v","version":-3,"hash":"h"})", "100"},
      {"version as text", R"({"visual_profile_id":"v","visual_profile_version":"3","visual_profile_hash":"h",)"
                          R"("progress":42.5})",
       "absent", "absent"},
      {"run not an object", "7", "absent", "absent"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new run id per case, because the cases share one copy and the earlier runs stay in it.
    const std::string id = "r" + std::to_string(++n);
    run(id, "[]", R"({"run":)" + c.run_member + "}");
    copy.discover();
    ok(copy.apply("agent:" + id));
    const std::string prompt = "agent-prompt:" + launch(id) + ":0:0";
    EXPECT_EQ(payload_of(prompt, "$.visual_profile"), c.profile) << c.name;
    // Prompt and group card must show the same profile, as both take it from the run's snapshot.
    EXPECT_EQ(payload_of("agent-group:" + id + ":0:0", "$.visual_profile"), c.profile) << c.name;
    EXPECT_EQ(payload_of("agent-group:" + id + ":0:0", "$.progress"), c.progress) << c.name;
  }
}

TEST_F(CanvasMigrateAgent, FinalArtifacts) {
  // The artifact card is named after the first artifact the user may see. Here x is not visible,
  // so y is used, with the blanks around its id removed.
  run("visible", "[]", R"({"artifacts":[{"id":"x","user_visible":false},{"id":"  y  "}]})", "f");
  // The first visible artifact has no id. The search does not go on to "late"; the card gets the
  // fixed ending "legacy-final", as it does for a run without artifacts.
  run("legacy1", "[]", R"({"artifacts":[{"user_visible":true},{"id":"late"}]})", "f");
  run("legacy2", "[]", "{}", "f");
  copy.asset("lost", "/lib/lost.png");
  run("lost", "[]", "{}", "lost");
  // Foreign keys are off just for the delete, so that the run can keep pointing to an asset that
  // is gone, and on again before anything is applied.
  copy.exec("PRAGMA foreign_keys=OFF; DELETE FROM assets WHERE id='lost'; PRAGMA foreign_keys=ON;");
  copy.discover();

  const struct {
    const char* run;
    std::string last;  // the artifact card, or "" for none
  } cases[] = {{"visible", "agent-artifact:visible:0:y"},
               {"legacy1", "agent-artifact:legacy1:0:legacy-final"},
               {"legacy2", "agent-artifact:legacy2:0:legacy-final"},
               {"lost", ""}};
  for (const auto& c : cases) {
    const Strings nodes = ok(copy.apply(std::string("agent:") + c.run));
    ASSERT_FALSE(nodes.empty()) << c.run;
    // Prompt and group are placed for every run; the third card needs a final asset that still
    // exists.
    EXPECT_EQ(nodes.size(), c.last.empty() ? 2u : 3u) << c.run;
    if (!c.last.empty()) {
      EXPECT_EQ(nodes.back(), c.last) << c.run;
      EXPECT_EQ(copy.scalar("SELECT role||' '||asset_id FROM canvas_nodes WHERE id='" + c.last + "'"), "final f");
    }
  }
  // The cards are placed without recording which artifact belongs to which asset.
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
}

TEST_F(CanvasMigrateAgent, BlankIntentPromptPlacesNothing) {
  // Stored through the copy itself, since the fixture's run() has a fixed prompt that is not
  // blank.
  copy.run("r1", "  ", "[]", "{}", "", 10);
  copy.discover();
  EXPECT_EQ(error_text(copy.apply("agent:r1")), "project canvas: agent prompt must not be empty");
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  // The thread was set up before the prompt was refused and is still there afterwards, with the
  // fixed title for a blank prompt. A failed apply() can thus leave its set-up behind, and a later
  // attempt meets it.
  EXPECT_EQ(copy.scalar("SELECT title FROM creative_threads"), "历史创作");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
