// The projection of cloud agent runs on a real migrated library.
#include "core/project_canvas/agent_projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/library/assets.hpp"
#include "core/project_canvas/projection_fixture.hpp"
#include "json/parse.hpp"

namespace lumenarch::core::project_canvas {
namespace {

using namespace lumenarch::testing;

// The prompt's id carries the launch id and the group's the run id. As both are derived from the
// input, a replay finds the same rows instead of adding new ones.
constexpr const char* kPrompt = "agent-prompt:L:0:0";
constexpr const char* kGroup = "agent-group:R:0:0";

// Tests here call the projection functions directly and then read the tables back with SQL. Cards
// are compared after the layout through node() and position(), and before it through the
// `inserted` table, which a trigger fills.
class AgentProjectionTest : public ProjectionFixture {
 protected:
  void SetUp() override {
    ProjectionFixture::SetUp();
    // R carries the same ids as the record that run() builds. R2 shares the thread but has launch
    // L2, which no test projects, so it has no link and no group card until a test adds one.
    lib.exec(
        "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
        "reference_asset_ids, project_id, snapshot_json, created_at, updated_at, thread_id, creative_launch_id) "
        "VALUES ('R', 'conv', 'poster', 'running', 'p', '[]', 'p', '{}', 1, 1, 'A', 'L'),"
        "('R2', 'conv2', 'poster', 'running', 'p', '[]', 'p', '{}', 1, 1, 'A', 'L2')");
    // Every row insert of canvas_nodes, as it was written before any layout.
    lib.exec("CREATE TEMP TABLE inserted (id TEXT, x REAL, y REAL, z INTEGER);"
             "CREATE TEMP TRIGGER record_insert AFTER INSERT ON canvas_nodes BEGIN "
             "INSERT INTO inserted VALUES (NEW.id, NEW.x, NEW.y, NEW.z_index); END");
  }

  // A launch that succeeds as it stands; failure tests change one member of it, so the error can
  // be traced to that member.
  static records::ProjectAgentLaunchInput launch(std::vector<std::string> refs = {}) {
    records::ProjectAgentLaunchInput in;
    in.project_id = "p";
    in.thread_id = "A";
    in.launch_id = "L";
    in.prompt = "a poster";
    in.provider = "cloud";
    in.reference_asset_ids = std::move(refs);
    return in;
  }
  // The snapshot is given as JSON text. A text that does not parse fails the test but still
  // returns a record, because an ASSERT cannot be used in a function that returns a value.
  static records::CloudAgentRun run(const std::string& snapshot = "{}", std::string status = "running") {
    records::CloudAgentRun r;
    r.run_id = "R";
    r.conversation_id = "conv";
    r.skill_id = "poster";
    r.status = std::move(status);
    r.project_id = "p";
    r.thread_id = "A";
    r.creative_launch_id = "L";
    auto parsed = json::parse(snapshot);
    EXPECT_TRUE(parsed) << snapshot;
    if (parsed) r.snapshot = std::move(*parsed);
    return r;
  }
  // A missing asset fails the expectation and yields an empty record, so the optional is never
  // dereferenced while empty.
  records::AssetRecord asset(const std::string& id) {
    auto found = ok(library::get_asset(lib.db(), id));
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(records::AssetRecord{});
  }
  // The arguments are pasted into SQL text, so they must not contain a single quote. `created` is
  // set by a second statement because the search for a reusable reference card depends on it.
  void put_asset_card(const std::string& id, const std::string& asset_id, const std::string& role,
                      const std::string& thread, double x, double y, std::int64_t created = 1) {
    put_node(id, "asset", x, y, 190, 220, ", role, asset_id, thread_id",
             ", '" + role + "', '" + asset_id + "', '" + thread + "'");
    lib.exec("UPDATE canvas_nodes SET created_at=" + std::to_string(created) + " WHERE id='" + id + "'");
  }
  // The inner ORDER BY fixes the order in which group_concat sees the rows, so the result can be
  // compared as one string sorted by edge id.
  std::string edges() {
    return lib.scalar(
        "SELECT group_concat(id||'|'||from_node_id||'|'||to_node_id||'|'||kind||'|'||ordinal, ' ') FROM (SELECT * "
        "FROM canvas_edges ORDER BY id)");
  }
  // Reads the recorded insert, not the card, since the layout may have moved the card afterwards.
  // x and y are REAL and come back as "24.0", while z is an integer.
  std::string first_insert(const std::string& id) {
    return lib.scalar("SELECT x||','||y||','||z FROM inserted WHERE id='" + id + "' LIMIT 1");
  }
  std::string payload(const std::string& id) {
    return lib.scalar("SELECT payload_json FROM canvas_nodes WHERE id='" + id + "'");
  }
  // ifnull matters here: joining a NULL with || gives NULL, and group_concat skips it, so a row
  // without asset or card would vanish from the result.
  std::string mappings() {
    return lib.scalar(
        "SELECT group_concat(run_id||'|'||artifact_id||'|'||ifnull(asset_id,'-')||'|'||ifnull(node_id,'-'), ' ') "
        "FROM (SELECT * FROM cloud_agent_artifact_assets ORDER BY artifact_id)");
  }
  // Every stored column but updated_at, and the links.
  std::string rows_but_times() {
    // created_at is included, so a card that was deleted and written again would be noticed.
    // json_array keeps NULL apart from text, and project_assets is compared by its number of rows
    // alone.
    return lib.scalar(
               "SELECT json_group_array(json_array(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
               "height,z_index,position_locked,hidden_at,created_at)) FROM (SELECT * FROM canvas_nodes ORDER BY id)") +
           edges() + lib.scalar("SELECT json_group_array(json_array(thread_id,run_id)) FROM thread_agent_links") +
           lib.scalar("SELECT COUNT(*) FROM project_assets");
  }
};

// The worked example: an empty canvas, one reference, a run with a final and
// a stage artifact.
TEST_F(AgentProjectionTest, WorkedExample) {
  // Launching alone writes the prompt and reference cards; the group card needs the run and comes
  // with project_agent_run further down.
  AgentLaunchProjection out = ok(project_agent_launch(lib.db(), launch({"wide"})));
  EXPECT_EQ(out.prompt_node_id, kPrompt);
  EXPECT_EQ(out.reference_node_ids, std::vector<std::string>{"agent-reference:L:0:0"});
  EXPECT_EQ(out.parent_node_id, std::nullopt);

  records::CanvasNode prompt = node(kPrompt);
  EXPECT_EQ(std::make_pair(prompt.x, prompt.y), std::make_pair(72.0, 88.0));
  EXPECT_EQ(std::make_pair(prompt.width, prompt.height), std::make_pair(260.0, 148.0));
  EXPECT_EQ(prompt.z_index, 1);
  EXPECT_EQ(prompt.payload_json,
            R"({"schema_version":1,"text":"a poster","applied_prompt":null,"provider":"cloud",)"
            R"("provider_session_id":null,"job_id":null,"turn_key":"L","ratio":null,"visual_profile":null,)"
            R"("status":"creating"})");
  // Written at max(72 - 230, 24), 88, then laid out under the Agent card the
  // run will add at (404, 70), 184 high.
  EXPECT_EQ(first_insert("agent-reference:L:0:0"), "24.0,88.0,2");
  // Same card after the layout: the Agent card's place ends at 70 + 184 = 254, and 40 below that
  // is 294.
  records::CanvasNode ref = node("agent-reference:L:0:0");
  EXPECT_EQ(std::make_pair(ref.x, ref.y), std::make_pair(404.0, 294.0));
  // The height follows the picture's shape: 190 × 480 / 640 = 142.5, and 30 more makes 172.5. For
  // the 100 × 100 asset below the same sum gives 190 + 30 = 220.
  EXPECT_EQ(ref.height, 172.5);
  EXPECT_EQ(ref.role, records::CanvasNodeRole::Reference);
  // No run exists yet at launch, so the reference's run_id holds the launch id L; artifact cards
  // carry the real run id R.
  EXPECT_EQ(ref.payload_json, R"({"schema_version":1,"snapshot":{"name":"wide.png","width":640,"height":480},)"
                              R"("execution":{"job_id":null,"turn_key":null,"run_id":"L","artifact_id":null}})");

  // The two artifacts differ on purpose: "stg" has a step id but no user_visible, "fin" the
  // reverse. The payload must fill the gaps with false and null. The event's goal has to come out
  // as its summary.
  const std::string snapshot =
      R"({"run":{"agent_runtime":"cloud-v2","current_step":"render","progress":40,"budget_credits":12,)"
      R"("actual_credits":-1},"events":[{"seq":1,"type":"step.started","step":"plan","progress":10,)"
      R"("display_payload":{"goal":"lay out"}}],"artifacts":[)"
      R"({"id":"fin","role":"final_result","mime":"image/png","user_visible":true},)"
      R"({"id":"stg","role":"stage_result","mime":"image/png","step_id":"s1"}]})";
  // With final_asset_id set, and a final_result artifact in the snapshot, this one call also
  // places the card of "fin" and maps it to the asset "square".
  records::CloudAgentRun r = run(snapshot, "succeeded");
  r.final_asset_id = "square";
  ok(project_agent_run(lib.db(), r));

  records::CanvasNode group = node(kGroup);
  // The group starts 72 right of the prompt, 72 + 260 + 72 = 404, and is centred on it: the
  // prompt's middle is 88 + 148 / 2 = 162, and 162 - 184 / 2 = 70.
  EXPECT_EQ(std::make_pair(group.x, group.y), std::make_pair(404.0, 70.0));
  EXPECT_EQ(std::make_pair(group.width, group.height), std::make_pair(286.0, 184.0));
  // One above the prompt's 1, and equal to the value the reference card was inserted with, so z
  // values are not unique on the canvas.
  EXPECT_EQ(group.z_index, 2);
  EXPECT_EQ(group.kind, records::CanvasNodeKind::AgentGroup);
  EXPECT_EQ(group.payload_json,
            R"({"schema_version":1,"run_id":"R","conversation_id":"conv","skill_id":"poster","status":"succeeded",)"
            R"("agent_runtime":"cloud-v2","current_step":"render","progress":40,"budget_credits":12,)"
            R"("actual_credits":-1,"visual_profile":null,"events":[{"seq":1,"event_type":"step.started",)"
            R"("step":"plan","progress":10,"summary":"lay out"}],"approvals":[],"clarifications":[],)"
            R"("artifacts":[{"artifact_id":"fin","role":"final_result","step_id":null,"mime":"image/png",)"
            R"("user_visible":true},{"artifact_id":"stg","role":"stage_result","step_id":"s1",)"
            R"("mime":"image/png","user_visible":false}]})");
  // The run also writes its status into the prompt card, which the launch had left at "creating".
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='agent-prompt:L:0:0'"),
            "succeeded");
  EXPECT_EQ(lib.scalar("SELECT thread_id FROM thread_agent_links WHERE run_id='R'"), "A");

  // The final asset's primary artifact, projected after the commit.
  records::CanvasNode fin = node("agent-artifact:R:0:fin");
  // Again 72 to the right of the card before: 404 + 286 + 72 = 762, level with the top of the
  // group.
  EXPECT_EQ(std::make_pair(fin.x, fin.y), std::make_pair(762.0, 70.0));
  EXPECT_EQ(fin.z_index, 3);
  EXPECT_EQ(fin.height, 220.0);
  EXPECT_EQ(fin.role, records::CanvasNodeRole::Final);
  EXPECT_EQ(fin.asset_id, "square");
  EXPECT_EQ(fin.payload_json, R"({"schema_version":1,"snapshot":{"name":"square.png","width":100,"height":100},)"
                              R"("execution":{"job_id":null,"turn_key":null,"run_id":"R","artifact_id":"fin"}})");

  // An imported stage artifact at its visible position 1.
  EXPECT_EQ(ok(project_agent_artifacts(lib.db(), "R", "stg", "stage_result", 1, asset("bare"))),
            "agent-artifact:R:0:stg");
  records::CanvasNode stg = node("agent-artifact:R:0:stg");
  // Position 1 is one column further right: 762 + 218 = 980. Position 0 is the column of "fin".
  EXPECT_EQ(std::make_pair(stg.x, stg.y), std::make_pair(980.0, 70.0));
  EXPECT_EQ(stg.z_index, 4);
  EXPECT_EQ(stg.role, records::CanvasNodeRole::Intermediate);
  // Doubles are compared exactly here; 178.2 is a different double, so the long literal is needed.
  EXPECT_EQ(stg.height, 178.20000000000002);

  // The artifact's role decides the edge kind: the final result is "produced", the stage result
  // "agent_step". The ordinal is the artifact's visible position. Sorting by id puts the run's own
  // edge last.
  EXPECT_EQ(edges(),
            "agent-edge:L:0:input-0|agent-reference:L:0:0|agent-prompt:L:0:0|input|0 "
            "agent-edge:R:0:artifact-fin|agent-group:R:0:0|agent-artifact:R:0:fin|produced|0 "
            "agent-edge:R:0:artifact-stg|agent-group:R:0:0|agent-artifact:R:0:stg|agent_step|1 "
            "agent-edge:R:0:run|agent-prompt:L:0:0|agent-group:R:0:0|input|0");
  // The row of "fin" was written by project_agent_run, the one of "stg" by
  // project_agent_artifacts; both calls lead to the same kind of mapping.
  EXPECT_EQ(mappings(), "R|fin|square|agent-artifact:R:0:fin R|stg|bare|agent-artifact:R:0:stg");
  // The reference, the final asset and the imported stage asset all have to end up as assets of
  // the project.
  EXPECT_EQ(lib.scalar("SELECT group_concat(asset_id) FROM (SELECT asset_id FROM project_assets ORDER BY 1)"),
            "bare,square,wide");
}

TEST_F(AgentProjectionTest, RepeatedAndParentReferences) {
  // The only card of "bare" in the thread. The launch below names just the asset, so the parent
  // card must be found by looking for that asset's output.
  put_asset_card("out", "bare", "output", "A", 0, 0);
  records::ProjectAgentLaunchInput in = launch({"wide", "square", "wide", "bare"});
  in.parent_asset_id = "bare";
  AgentLaunchProjection out = ok(project_agent_launch(lib.db(), in));
  EXPECT_EQ(out.parent_node_id, "out");
  // Four references become two cards: the second "wide" is a duplicate, and "bare" is the parent,
  // which is joined by the "continued" edge instead of an input edge.
  EXPECT_EQ(out.reference_node_ids, (std::vector<std::string>{"agent-reference:L:0:0", "agent-reference:L:0:1"}));
  EXPECT_EQ(edges(), "agent-edge:L:0:input-0|agent-reference:L:0:0|agent-prompt:L:0:0|input|0 "
                     "agent-edge:L:0:input-1|agent-reference:L:0:1|agent-prompt:L:0:0|input|1 "
                     "agent-edge:L:0:parent|out|agent-prompt:L:0:0|continued|0");
  // Right of the parent card: prompt at 262; references at 262 - 230 and
  // 88 + 340 × i before the layout, z above the parent's 0.
  EXPECT_EQ(first_insert(kPrompt), "262.0,88.0,1");
  EXPECT_EQ(first_insert("agent-reference:L:0:0"), "32.0,88.0,2");
  EXPECT_EQ(first_insert("agent-reference:L:0:1"), "32.0,428.0,3");
}

TEST_F(AgentProjectionTest, GivenAndSharedReferenceCards) {
  // Every card set up here is unfit as a given reference for "wide" for a reason of its own: an
  // output card, a hidden card, a card of another project, and a card of another asset. The id
  // "zz" in the table has no card at all.
  put_asset_card("out-wide", "wide", "output", "A", 0, 0);
  put_asset_card("hidden-ref", "wide", "reference", "A", 0, 300);
  lib.exec("UPDATE canvas_nodes SET hidden_at=2 WHERE id='hidden-ref'");
  put_node("q-ref", "asset", 0, 300, 190, 220, ", role, asset_id, thread_id", ", 'reference', 'wide', 'Q'", "q");
  put_asset_card("sq-ref", "square", "reference", "A", 0, 600);
  struct Case {
    // Optional because an entry of reference_node_ids may be null, meaning that the projection has
    // to find a card itself. Entries pair up by position with reference_asset_ids.
    std::optional<std::string> given;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"out-wide", "project canvas: invalid Agent canvas reference node"},
      {"hidden-ref", "project canvas: invalid Agent canvas reference node"},
      {"q-ref", "project canvas: invalid Agent canvas reference node"},
      {"sq-ref", "project canvas: invalid Agent canvas reference node"},
      {"zz", "not found: reference node zz"},
  };
  // One dump serves all cases: if an earlier refusal had written something, the comparison after
  // the loop would fail too.
  const std::string before = dump();
  for (const auto& c : refused) {
    records::ProjectAgentLaunchInput in = launch({"wide"});
    in.reference_node_ids = {c.given};
    EXPECT_THAT(project_agent_launch(lib.db(), in), FailsWith(c.error)) << *c.given;
  }
  EXPECT_EQ(dump(), before);

  // Null: the oldest visible reference card of the asset anywhere in the
  // project (created_at, then id) is reused, and nothing new is written.
  put_asset_card("b-newer", "wide", "reference", "B", 900, 900, 3);
  put_asset_card("b-old", "wide", "reference", "B", 900, 900, 2);
  put_asset_card("b-old-too", "wide", "reference", "B", 900, 900, 2);
  // For "wide" the candidates were created at 3, 2 and 2. The tie at 2 goes to the smaller id,
  // "b-old" before "b-old-too". "hidden-ref" was created at 1 but is hidden, and "out-wide" is not
  // a reference card.
  records::ProjectAgentLaunchInput in = launch({"wide", "square"});
  in.reference_node_ids = {std::nullopt, std::string("sq-ref")};
  AgentLaunchProjection out = ok(project_agent_launch(lib.db(), in));
  EXPECT_EQ(out.reference_node_ids, (std::vector<std::string>{"b-old", "sq-ref"}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id LIKE 'agent-reference:%'"), 0);
  // The reused card belongs to thread B, yet the edge is filed under A, the thread that launched.
  EXPECT_EQ(lib.scalar("SELECT thread_id FROM canvas_edges WHERE id='agent-edge:L:0:input-0'"), "A");
}

TEST_F(AgentProjectionTest, LaunchReplays) {
  // This card makes the launch reuse something for "square", so the replay below has to cope with
  // new and reused cards side by side.
  put_asset_card("old-ref", "square", "reference", "B", 3000, 3000);
  records::ProjectAgentLaunchInput in = launch({"wide", "square", "bare"});
  ok(project_agent_launch(lib.db(), in));
  ok(project_agent_run(lib.db(), run()));
  lib.exec("UPDATE canvas_nodes SET updated_at=1");
  const std::string before = rows_but_times();
  AgentLaunchProjection again = ok(project_agent_launch(lib.db(), in));
  // The reused card leaves a gap in the numbering: the third reference is still 2, since the id
  // takes the position in the list and not a count of new cards.
  EXPECT_EQ(again.reference_node_ids,
            (std::vector<std::string>{"agent-reference:L:0:0", "old-ref", "agent-reference:L:0:2"}));
  // Only the prompt's status went back to "creating".
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='agent-prompt:L:0:0'"),
            "creating");
  // Projecting the run again brings the prompt's status back from "creating" to "running"; only
  // then can all rows be compared with the state before the replay.
  ok(project_agent_run(lib.db(), run()));
  EXPECT_EQ(rows_but_times(), before);

  // Moved cards stay where the user put them; a moved card that feeds the
  // prompt is found again through its edge even when an older card of the
  // asset is nearer.
  lib.exec("UPDATE canvas_nodes SET x=-50, y=-60 WHERE id IN ('agent-prompt:L:0:0','agent-reference:L:0:0')");
  // With created_at 0 this card would come first in the search for the oldest reference of "wide",
  // so keeping the moved card proves that the existing edge is looked at before it.
  put_asset_card("oldest-wide", "wide", "reference", "B", 0, 0, 0);
  // A changed prompt text under the same launch id still counts as the same launch and must not
  // lead to new cards.
  in.prompt = "a second poster";
  AgentLaunchProjection third = ok(project_agent_launch(lib.db(), in));
  EXPECT_EQ(third.reference_node_ids[0], "agent-reference:L:0:0");
  EXPECT_EQ(position(kPrompt), std::make_pair(-50.0, -60.0));
  EXPECT_EQ(position("agent-reference:L:0:0"), std::make_pair(-50.0, -60.0));
  // Four inserts over three launches and two runs: the prompt, references 0 and 2, and the group.
  // "old-ref" does not match the pattern.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM inserted WHERE id LIKE 'agent-%'"), 4);
}

TEST_F(AgentProjectionTest, LaunchFailuresWriteNothing) {
  // "out" and "out2" give the mismatch case a real card and a real asset that do not belong
  // together. "dup1" and "dup2" are two cards of "wide", so an asset alone does not settle which
  // one is the parent.
  put_asset_card("out", "bare", "output", "A", 0, 0);
  put_asset_card("out2", "square", "output", "A", 500, 0);
  put_asset_card("dup1", "wide", "output", "A", 900, 0);
  put_asset_card("dup2", "wide", "intermediate", "A", 900, 400);
  struct Case {
    std::function<void(records::ProjectAgentLaunchInput&)> change;
    std::string error;
  };
  // In the "ghost" case the first reference is valid, so it also shows that nothing is kept of the
  // references that were fine before the failing one.
  const std::vector<Case> cases = {
      {[](auto& in) { in.thread_id = "X"; }, "not found: active creative thread X in project p"},
      {[](auto& in) { in.thread_id = "Q"; }, "not found: active creative thread Q in project p"},
      {[](auto& in) { in.launch_id = " "; }, "project canvas: agent launch id must not be empty"},
      {[](auto& in) { in.prompt = ""; }, "project canvas: agent prompt must not be empty"},
      {[](auto& in) { in.reference_asset_ids = {"wide", "ghost"}; }, "not found: asset ghost"},
      {[](auto& in) {
         in.parent_node_id = "out";
         in.parent_asset_id = "square";
       },
       "project canvas: parent node out does not match parent asset square"},
      {[](auto& in) { in.parent_asset_id = "square-less"; },
       "project canvas: agent parent asset is not an output of this thread"},
  };
  const std::string before = dump();
  for (const auto& c : cases) {
    // A fresh valid launch for each case, so that changes do not carry over from one case to the
    // next.
    records::ProjectAgentLaunchInput in = launch({"wide"});
    c.change(in);
    EXPECT_THAT(project_agent_launch(lib.db(), in), FailsWith(c.error)) << c.error;
  }
  // The output and the intermediate card of "wide" both qualify as parent, and the launch is
  // refused instead of picking one. Only the kind of the error is pinned, not its text.
  records::ProjectAgentLaunchInput dup = launch();
  dup.parent_asset_id = "wide";
  auto failed = project_agent_launch(lib.db(), dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(dump(), before);
  // The recording trigger runs within the statement that inserts, so when an insert is rolled back
  // its record goes too; zero means that no insert lasted.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM inserted WHERE id LIKE 'agent-%'"), 0);
}

TEST_F(AgentProjectionTest, RunWithoutCanvasIsLeftAlone) {
  const std::string before = dump();
  // Each round clears one of project, thread and launch id and leaves the other two set. One
  // missing id is enough to skip the projection, and skipping counts as success.
  for (int missing = 0; missing < 3; ++missing) {
    records::CloudAgentRun r = run();
    (missing == 0 ? r.project_id : missing == 1 ? r.thread_id : r.creative_launch_id).reset();
    ok(project_agent_run(lib.db(), r));
  }
  EXPECT_EQ(dump(), before);
}

// The smallest event the projection accepts: a numeric seq and a type. The broken ones in the next
// test differ by a text as seq.
std::string event(int seq) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"type":"tick"})";
}

TEST_F(AgentProjectionTest, RunCardWindowsAndValues) {
  // 120 events: the last 96 from the 25th on, of which three are unreadable.
  std::string events = "[";
  // The window is cut before unreadable events are dropped: events 24 to 119 are taken, then 30,
  // 31 and 119 fall out, which leaves 93. Filtering first would have left a full 96.
  for (int i = 0; i < 120; ++i) {
    if (i) events += ",";
    events += (i == 30 || i == 31 || i == 119) ? R"({"seq":"x","type":"tick"})" : event(i);
  }
  events += "]";
  std::string approvals = "[";
  // Twenty approvals against a window of 16: the newest are kept, so the first one left is a4. In
  // the same way ten clarifications shrink to eight, starting at c2.
  for (int i = 0; i < 20; ++i)
    approvals += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","kind":"k","status":"open"})";
  approvals += "]";
  std::string clarifications = "[";
  for (int i = 0; i < 10; ++i)
    clarifications += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","status":"open"})";
  clarifications += "]";
  // "bad" has no role or mime and is dropped without using up a place. Artifacts are cut at the
  // other end from events: the first 64 readable ones stay, x0 to x63.
  std::string artifacts = R"([{"id":"bad"})";
  for (int i = 0; i < 70; ++i)
    artifacts += R"(,{"id":"x)" + std::to_string(i) + R"(","role":"stage_result","mime":"image/png"})";
  artifacts += "]";
  ok(project_agent_launch(lib.db(), launch()));
  ok(project_agent_run(lib.db(), run(R"({"events":)" + events + R"(,"approvals":)" + approvals +
                                     R"(,"clarifications":)" + clarifications + R"(,"artifacts":)" + artifacts + "}")));
  EXPECT_EQ(lib.count("SELECT json_array_length(payload_json,'$.events') FROM canvas_nodes WHERE id='" +
                      std::string(kGroup) + "'"),
            93);
  // Reads the first or last entry next to each length, because a length alone would not show which
  // end of the list was cut.
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.events[0].seq')||','||"
                       "json_extract(payload_json,'$.events[92].seq')||'|'||"
                       "json_array_length(payload_json,'$.approvals')||','||"
                       "json_extract(payload_json,'$.approvals[0].id')||'|'||"
                       "json_array_length(payload_json,'$.clarifications')||','||"
                       "json_extract(payload_json,'$.clarifications[0].id')||'|'||"
                       "json_array_length(payload_json,'$.artifacts')||','||"
                       "json_extract(payload_json,'$.artifacts[63].artifact_id') FROM canvas_nodes WHERE id='" +
                       std::string(kGroup) + "'"),
            "24,118|16,a4|8,c2|64,x63");

  struct Case {
    std::string run_member;
    std::string expected;  // progress|budget|actual|visual_profile
  };
  // Progress above 100 is lowered to 100, but a negative or fractional one becomes null. Credits
  // may be negative and must be whole numbers within 64 bits, so one above the largest value gives
  // null. A visual profile needs an id, a whole-number version and a hash: the id is trimmed, and
  // a numeric hash turns into text.
  const std::vector<Case> cases = {
      {R"({"progress":250,"budget_credits":-3,"actual_credits":9223372036854775807})",
       "100|-3|9223372036854775807|null"},
      {R"({"progress":-3,"budget_credits":9223372036854775808,"actual_credits":1.5})", "null|null|null|null"},
      {R"({"progress":12.5})", "null|null|null|null"},
      {R"({"visual_profile_id":"vp","visual_profile_hash":"h"})", "null|null|null|null"},
      {R"({"visual_profile_id":"vp","visual_profile_version":"2","visual_profile_hash":"h"})", "null|null|null|null"},
      {R"({"visual_profile_id":" vp ","visual_profile_version":-2,"visual_profile_hash":7})",
       R"(null|null|null|{"profile_id":"vp","version":-2,"hash":"7"})"},
  };
  for (const auto& c : cases) {
    // The same group card is rewritten in every round, so a null also proves that the value of the
    // round before was replaced and not merged.
    ok(project_agent_run(lib.db(), run(R"({"run":)" + c.run_member + "}")));
    // ifnull turns a JSON null, which json_extract returns as SQL NULL, into the word "null";
    // otherwise the whole joined string would be NULL.
    EXPECT_EQ(lib.scalar("SELECT ifnull(json_extract(payload_json,'$.progress'),'null')||'|'||"
                         "ifnull(json_extract(payload_json,'$.budget_credits'),'null')||'|'||"
                         "ifnull(json_extract(payload_json,'$.actual_credits'),'null')||'|'||"
                         "ifnull(json_extract(payload_json,'$.visual_profile'),'null') FROM canvas_nodes WHERE id='" +
                         std::string(kGroup) + "'"),
              c.expected)
        << c.run_member;
  }
}

TEST_F(AgentProjectionTest, RunStatusIsCopiedVerbatim) {
  ok(project_agent_launch(lib.db(), launch()));
  // The last status is not an English word, which shows that the text is passed on without being
  // checked against a list. Prompt and group card must agree after every run.
  for (const char* status : {"settlement_pending", "queued", "失败"}) {
    ok(project_agent_run(lib.db(), run("{}", status)));
    EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='" +
                         std::string(kPrompt) + "'"),
              status);
    EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='" +
                         std::string(kGroup) + "'"),
              status);
  }
  // A hidden prompt card is found all the same; the group card keeps its place.
  lib.exec("UPDATE canvas_nodes SET hidden_at=3 WHERE id='agent-prompt:L:0:0';"
           "UPDATE canvas_nodes SET x=1, y=2 WHERE id='agent-group:R:0:0'");
  ok(project_agent_run(lib.db(), run("{}", "succeeded")));
  EXPECT_EQ(position(kGroup), std::make_pair(1.0, 2.0));
  // The run was projected four times for the same thread, and the link was not added again.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_agent_links"), 1);
}

TEST_F(AgentProjectionTest, RunFailures) {
  ok(project_agent_launch(lib.db(), launch()));
  // Claims the run for thread B in advance, while the launch above put its prompt card into thread
  // A.
  lib.exec("INSERT INTO thread_agent_links (thread_id, run_id, created_at) VALUES ('B', 'R', 1)");
  const std::string before = dump();
  // The prompt card is found in the mirror's thread first, then the link
  // conflicts.
  EXPECT_THAT(project_agent_run(lib.db(), run()),
              FailsWith("project canvas: Agent Run already belongs to another thread"));
  // A mirror whose thread has no prompt card fails at the prompt.
  records::CloudAgentRun in_b = run();
  in_b.thread_id = "B";
  EXPECT_THAT(project_agent_run(lib.db(), in_b), FailsWith("not found: agent prompt agent-prompt:L:0:0"));
  records::CloudAgentRun archived = run();
  archived.thread_id = "X";
  EXPECT_THAT(project_agent_run(lib.db(), archived), FailsWith("not found: active creative thread X in project p"));
  // Covers all three refusals at once, including the first, which had already found its prompt
  // card when the link stopped it.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM inserted WHERE id LIKE 'agent-group:%'"), 0);
}

TEST_F(AgentProjectionTest, FinalAssetWithoutPrimaryArtifact) {
  ok(project_agent_launch(lib.db(), launch()));
  // A stage result does not qualify as the primary artifact of this skill, so the final asset has
  // no artifact it could be tied to.
  records::CloudAgentRun r =
      run(R"({"artifacts":[{"id":"s","role":"stage_result","mime":"image/png"}]})", "succeeded");
  r.final_asset_id = "bare";
  ok(project_agent_run(lib.db(), r));
  // The final asset still joins the project, but without a primary artifact it gets neither a card
  // nor a mapping row.
  EXPECT_EQ(lib.scalar("SELECT group_concat(asset_id) FROM project_assets WHERE project_id='p'"), "bare");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
  // A final asset id of no asset is done after the commit.
  r.final_asset_id = "ghost";
  // An unknown final asset does not turn the run into a failure: the call still has to return
  // success.
  ok(project_agent_run(lib.db(), r));
}

// Pins which artifact counts as the primary one, and its index. No library is needed, as
// render_manifest_outputs works on the run record alone.
TEST(RenderManifestOutputs, Table) {
  struct Case {
    std::string skill;
    std::string snapshot;
    std::optional<PrimaryAgentArtifact> expected;
  };
  auto art = [](const std::string& id, const std::string& role) {
    return R"({"id":")" + id + R"(","role":")" + role + R"(","mime":"image/png"})";
  };
  // Manifest entries name the artifact by "artifactId", while the artifacts list uses "id"; the
  // two helpers keep the spellings apart.
  auto outputs = [](std::vector<std::pair<std::string, std::string>> list) {
    std::string s = R"("renderManifest":{"outputs":[)";
    for (std::size_t i = 0; i < list.size(); ++i)
      s += std::string(i ? "," : "") + R"({"artifactId":")" + list[i].first + R"(","role":")" + list[i].second +
           R"("})";
    return s + "]}";
  };
  const std::string layout = "lumenarch-html-layout-render";
  // The order v, f, s differs from the order in the manifests below, so the expected index tells
  // which of the two lists was counted.
  const std::string shots = R"("artifacts":[)" + art("v", "viewport_screenshot") + "," +
                            art("f", "full_page_screenshot") + "," + art("s", "slice_screenshot") + "]";
  // For manifest outputs a full page goes before a viewport, and a viewport before a slice. The
  // index is the place in the manifest: "f" is 2 in the first case, though it is 1 among the
  // artifacts. A layout run without a manifest has no primary artifact. Other skills take the
  // first final_result, here "b" at index 1, and ignore the later "c".
  const std::vector<Case> cases = {
      {layout,
       "{" + shots + "," + outputs({{"s", "slice_screenshot"}, {"v", "viewport_screenshot"}, {"f", "full_page_screenshot"}}) + "}",
       PrimaryAgentArtifact{"f", "full_page_screenshot", 2}},
      {layout, "{" + shots + "," + outputs({{"s", "slice_screenshot"}, {"v", "viewport_screenshot"}}) + "}",
       PrimaryAgentArtifact{"v", "viewport_screenshot", 1}},
      {layout, "{" + shots + "," + outputs({{"s", "slice_screenshot"}}) + "}",
       PrimaryAgentArtifact{"s", "slice_screenshot", 0}},
      // Manifest outputs make any skill a layout run.
      {"poster", "{" + shots + "," + outputs({{"v", "viewport_screenshot"}, {"f", "full_page_screenshot"}}) + "}",
       PrimaryAgentArtifact{"f", "full_page_screenshot", 1}},
      {layout, "{" + shots + "}", std::nullopt},
      {"poster",
       R"({"artifacts":[)" + art("a", "stage_result") + "," + art("b", "final_result") + "," + art("c", "final_result") +
           "]}",
       PrimaryAgentArtifact{"b", "final_result", 1}},
      {"poster", R"({"artifacts":[)" + art("a", "stage_result") + "," + art("c", "control_reference") + "]}",
       std::nullopt},
      {"poster", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    records::CloudAgentRun r;
    r.run_id = "R";
    r.skill_id = c.skill;
    auto parsed = json::parse(c.snapshot);
    ASSERT_TRUE(parsed) << c.snapshot;
    r.snapshot = std::move(*parsed);
    EXPECT_EQ(render_manifest_outputs(r), c.expected) << c.snapshot;
  }
}

TEST_F(AgentProjectionTest, ArtifactMapping) {
  ok(project_agent_launch(lib.db(), launch()));
  ok(project_agent_run(lib.db(), run()));
  // The card id is made from the run and artifact id alone. The asset is not part of it, which is
  // why a second asset for "a1" later meets the same card.
  const std::string k = "agent-artifact:R:0:a1";
  EXPECT_EQ(ok(project_agent_artifacts(lib.db(), "R", "a1", "final", 0, asset("wide"))), k);
  // Repeating the call with the same asset is harmless: same card, and still one mapping row.
  EXPECT_EQ(ok(project_agent_artifacts(lib.db(), "R", "a1", "final", 0, asset("wide"))), k);
  EXPECT_EQ(mappings(), "R|a1|wide|" + k);

  // A row written earlier without its card gets the card filled in.
  lib.exec("INSERT INTO cloud_agent_artifact_assets (run_id, artifact_id, asset_id, node_id, created_at) VALUES "
           "('R', 'a2', NULL, NULL, 1)");
  EXPECT_EQ(ok(project_agent_artifacts(lib.db(), "R", "a2", "viewport_screenshot", 1, asset("square"))),
            "agent-artifact:R:0:a2");
  // The NULLs were filled in place; created_at is still 1, so the old row was kept and not
  // replaced by a new one.
  EXPECT_EQ(lib.scalar("SELECT asset_id||'|'||node_id||'|'||created_at FROM cloud_agent_artifact_assets WHERE "
                       "artifact_id='a2'"),
            "square|agent-artifact:R:0:a2|1");

  // A second asset for a projected artifact fails at the card.
  EXPECT_THAT(project_agent_artifacts(lib.db(), "R", "a1", "final", 0, asset("square")),
              FailsWith("project canvas: stable projection node id agent-artifact:R:0:a1 replayed with different "
                        "identity"));

  // Mapped to another asset or another run: the card stays, the row too.
  lib.exec("INSERT INTO cloud_agent_artifact_assets (run_id, artifact_id, asset_id, node_id, created_at) VALUES "
           "('R', 'a3', 'bare', NULL, 1), ('R2', 'a4', NULL, NULL, 1)");
  // Taken after the two rows are inserted: "a3" is already tied to the asset "bare", and "a4" is
  // registered under run R2.
  const std::string rows = mappings();
  EXPECT_THAT(project_agent_artifacts(lib.db(), "R", "a3", "stage_result", 2, asset("square")),
              FailsWith("Agent artifact a3 local projection cannot change after ingest"));
  EXPECT_THAT(project_agent_artifacts(lib.db(), "R", "a4", "stage_result", 3, asset("square")),
              FailsWith("Agent artifact a4 local projection cannot change after ingest"));
  EXPECT_EQ(mappings(), rows);
  // Unlike a failed launch, this refusal comes after the card was written. The card shows "square"
  // while the mapping still says "bare".
  EXPECT_EQ(node("agent-artifact:R:0:a3").asset_id, "square");
  EXPECT_EQ(lib.scalar("SELECT kind FROM canvas_edges WHERE id='agent-edge:R:0:artifact-a4'"), "agent_step");

  // Without a link or a group card.
  EXPECT_THAT(project_agent_artifacts(lib.db(), "R2", "a5", "final", 0, asset("square")),
              FailsWith("not found: Agent Run canvas link R2"));
  // With the link in place the call gets past the first check and stops at the next one, the
  // missing group card.
  lib.exec("INSERT INTO thread_agent_links (thread_id, run_id, created_at) VALUES ('X', 'R2', 1)");
  EXPECT_THAT(project_agent_artifacts(lib.db(), "R2", "a5", "final", 0, asset("square")),
              FailsWith("not found: Agent group agent-group:R2:0:0"));
}

TEST_F(AgentProjectionTest, CardsWithoutMappingRows) {
  ok(project_agent_launch(lib.db(), launch()));
  ok(project_agent_run(lib.db(), run()));
  // place_agent_artifact builds the same card id as project_agent_artifacts but leaves the mapping
  // table alone, as the count below shows.
  EXPECT_EQ(ok(place_agent_artifact(lib.db(), "R", "legacy", "final_result", 0, asset("wide"))),
            "agent-artifact:R:0:legacy");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
}

// A run whose group payload has exactly `size` bytes: long event, approval
// and clarification texts, then artifacts until the size is in reach of one
// clarification question of 1 to 400 characters.
records::CloudAgentRun run_of_payload_size(records::CloudAgentRun base, std::size_t size) {
  const std::string long_text(400, 'w');
  std::string events, approvals, clarifications;
  // The counts of 96 events, 16 approvals and 8 clarifications (seven here plus "last") match the
  // windows of the payload, so none of the filling is cut away.
  for (int i = 0; i < 96; ++i)
    events += std::string(i ? "," : "") + R"({"seq":)" + std::to_string(i) + R"(,"type":"t","step":")" + long_text + R"(","display_payload":{"summary":")" + long_text + R"("}})";
  for (int i = 0; i < 16; ++i)
    approvals += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + long_text + R"(","kind":")" +
                 long_text + R"(","status":"open","proposal_hash":")" + long_text + R"(","proposal":{"title":")" +
                 long_text + R"(","summary":")" + long_text + R"("}})";
  for (int i = 0; i < 7; ++i)
    clarifications += R"({"id":"c)" + std::to_string(i) + R"(","status":"open"},)";
  // Builds the whole run anew for a number of artifacts and a question length, the two values by
  // which the size is tuned: roughly with the first, to the byte with the second.
  auto build = [&](std::size_t artifact_count, std::size_t question) {
    std::string artifacts;
    for (std::size_t i = 0; i < artifact_count; ++i)
      artifacts += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + std::string(150, 'x') +
                   R"(","role":"stage_result","mime":"image/png"})";
    records::CloudAgentRun r = base;
    auto parsed = json::parse(R"({"events":[)" + events + R"(],"approvals":[)" + approvals +
                              R"(],"clarifications":[)" + clarifications +
                              R"({"id":"last","status":"open","question":{"question":")" + std::string(question, 'q') +
                              R"("}}],"artifacts":[)" + artifacts + "]}");
    r.snapshot = parsed ? std::move(*parsed) : json::Value();
    return r;
  };
  // Adds artifacts until the payload with the longest question reaches `size`. It stops at 64,
  // since further artifacts would be cut and the size would no longer grow.
  std::size_t count = 0;
  while (count < 64 && agent_group_payload_json(build(count, 400)).size() < size) ++count;
  // Measured with a question of one character. Each further "q" adds one byte, so if this gives
  // 65400 and 65536 is wanted, the question needs 1 + 136 = 137 characters. An artifact adds about
  // 250 bytes, less than the 399 the question can make up, so the target stays within reach.
  const std::size_t shortest = agent_group_payload_json(build(count, 1)).size();
  // The subtraction below is unsigned and would wrap if the shortest payload were already larger
  // than `size`.
  EXPECT_LE(shortest, size);
  records::CloudAgentRun r = build(count, 1 + size - shortest);
  EXPECT_EQ(agent_group_payload_json(r).size(), size);
  return r;
}

TEST_F(AgentProjectionTest, GroupPayloadSizeLimit) {
  ok(project_agent_launch(lib.db(), launch()));
  // Exactly at the limit is still accepted, and the stored text has the same length as the payload
  // that was measured.
  ok(project_agent_run(lib.db(), run_of_payload_size(run(), 65536)));
  const std::string accepted = payload(kGroup);
  EXPECT_EQ(accepted.size(), 65536u);
  const std::string before = dump();
  // One byte more is refused. The status differs from the first run, "failed" instead of
  // "running", so that a partial write would be visible in the cards.
  EXPECT_THAT(project_agent_run(lib.db(), run_of_payload_size(run("{}", "failed"), 65537)),
              FailsWith("project canvas: creative node payload exceeds 65536 bytes"));
  EXPECT_EQ(dump(), before);
  // The prompt card keeps the status of the accepted run: its update and the group's payload
  // succeed or fail together.
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='" +
                       std::string(kPrompt) + "'"),
            "running");
}

}  // namespace
}  // namespace lumenarch::core::project_canvas
