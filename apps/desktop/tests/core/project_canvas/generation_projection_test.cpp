// The projection of generation jobs and the prompt status on a real
// migrated library.
#include "core/project_canvas/generation_projection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/project_canvas/projection_fixture.hpp"

namespace lumenarch::core::project_canvas {
namespace {

using namespace lumenarch::testing;

// Runs the projection of a generation job against a library database and reads the stored rows
// back. The usual path is a job input passed to project_generation_job, which writes the prompt
// card with its reference and parent cards, then project_generation_outputs, which hangs result
// cards on that prompt and marks it done. set_prompt_node_status changes only the status and
// session of an existing prompt. The calls are tied together by project, thread, job "J" and turn
// "T", from which the card and edge ids are built, so outputs and status updates need the job
// projected first.
constexpr const char* kPrompt = "gen-prompt:J:T:0";

class GenerationProjectionTest : public ProjectionFixture {
 protected:
  // Smallest input the tests project successfully: no references, parent or anchor. Tests change
  // single fields of it, so the job and turn must stay "J" and "T" to match kPrompt and the ids
  // written out in the expectations.
  static GenerationProjectionInput job() {
    GenerationProjectionInput in;
    in.project_id = "p";
    in.thread_id = "A";
    in.generation_conversation_id = "conv";
    in.generation_job_id = "J";
    in.turn_key = "T";
    in.prompt = "a cat";
    return in;
  }
  // Built in memory only; nothing is stored by this helper. Width and height stay optional because
  // a missing or unusable size leads to a different card height.
  static records::AssetRecord record(const std::string& id, std::optional<std::int64_t> w,
                                     std::optional<std::int64_t> h) {
    records::AssetRecord a;
    a.id = id;
    a.name = id + ".png";
    a.width = w;
    a.height = h;
    return a;
  }
  // Job and turn are fixed to those of job(), so a prompt projected from job() is the one these
  // outputs attach to. Passing another thread checks that the prompt is not found from there.
  Result<std::vector<std::string>> outputs(const std::vector<records::AssetRecord>& assets,
                                           std::optional<std::string> session = std::nullopt,
                                           const std::string& thread = "A") {
    return project_generation_outputs(lib.db(), "p", thread, "J", "T", session, assets);
  }
  // The inner ORDER BY gives group_concat its rows in id order, so the whole edge table can be
  // compared with one string, and an unexpected extra edge fails the comparison too.
  std::string edges() {
    return lib.scalar(
        "SELECT group_concat(id||'|'||from_node_id||'|'||to_node_id||'|'||kind||'|'||ordinal, ' ') FROM (SELECT * "
        "FROM canvas_edges ORDER BY id)");
  }
  // Every stored column but updated_at, which a replay moves to its own time.
  std::string rows_but_times() {
    return lib.scalar(
               "SELECT json_group_array(json_array(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
               "height,z_index,position_locked,hidden_at,created_at)) FROM (SELECT * FROM canvas_nodes ORDER BY id)") +
           lib.scalar("SELECT json_group_array(json_array(id,from_node_id,to_node_id,kind,ordinal,created_at)) FROM "
                      "(SELECT * FROM canvas_edges ORDER BY id)") +
           lib.scalar("SELECT json_group_array(json_array(thread_id,generation_conversation_id,created_at)) FROM "
                      "thread_generation_links") +
           lib.scalar("SELECT COUNT(*) FROM project_assets");
  }
  // Width 190 and height 220 are fixed, so the right edge is x + 190 in the expected positions.
  // The creation time is set by a second statement, which lets a test give two cards of one asset
  // different ages.
  void put_asset_card(const std::string& id, const std::string& asset, const std::string& role,
                      const std::string& thread, double x, double y, std::int64_t created = 1) {
    put_node(id, "asset", x, y, 190, 220, ", role, asset_id, thread_id", ", '" + role + "', '" + asset + "', '" + thread + "'");
    lib.exec("UPDATE canvas_nodes SET created_at=" + std::to_string(created) + " WHERE id='" + id + "'");
  }
};

TEST_F(GenerationProjectionTest, EmptyCanvasPromptCard) {
  GenerationProjection out = ok(project_generation_job(lib.db(), job()));
  EXPECT_EQ(out.prompt_node_id, kPrompt);
  EXPECT_TRUE(out.reference_node_ids.empty());
  EXPECT_EQ(out.parent_node_id, std::nullopt);
  records::CanvasNode p = node(kPrompt);
  // With no content the right edge is 0, so x is 0 + 72; y is the fixed start of 88. The z-index
  // of 1 below is one above the empty canvas's 0.
  EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(72.0, 88.0));
  EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(260.0, 148.0));
  EXPECT_EQ(p.z_index, 1);
  EXPECT_FALSE(p.position_locked);
  EXPECT_EQ(p.payload_json,
            R"({"schema_version":1,"text":"a cat","applied_prompt":null,"provider":null,"provider_session_id":null,)"
            R"("job_id":"J","turn_key":"T","ratio":null,"visual_profile":null,"status":"running"})");
  // A job without references or parent has nothing to connect, yet it still links its conversation
  // to the thread and updates the times of the thread and the canvas.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges"), 0);
  EXPECT_EQ(lib.scalar("SELECT thread_id FROM thread_generation_links WHERE generation_conversation_id='conv'"), "A");
  EXPECT_NE(lib.scalar("SELECT updated_at FROM creative_threads WHERE id='A'"), "1");
  EXPECT_NE(lib.scalar("SELECT updated_at FROM project_canvases WHERE project_id='p'"), "1");
}

TEST_F(GenerationProjectionTest, ReferenceCardUnderThePrompt) {
  GenerationProjectionInput in = job();
  in.references = {"/lib/wide.png", "/lib/bare.png"};
  GenerationProjection out = ok(project_generation_job(lib.db(), in));
  EXPECT_EQ(out.reference_node_ids, (std::vector<std::string>{"gen-reference:J:T:0", "gen-reference:J:T:1"}));
  records::CanvasNode wide = node("gen-reference:J:T:0");
  // The row starts 40 below the prompt: 88 + 148 + 40 = 276. The second card is one column
  // further, 72 + 190 + 40 = 302.
  EXPECT_EQ(std::make_pair(wide.x, wide.y), std::make_pair(72.0, 276.0));
  // 640 by 480 scaled to a width of 190 gives 142.5, plus 30 makes 172.5. The bare asset has no
  // size to scale by and gets the fallback height instead.
  EXPECT_EQ(wide.height, 172.5);
  EXPECT_EQ(wide.z_index, 2);
  EXPECT_EQ(wide.asset_id, "wide");
  EXPECT_EQ(wide.payload_json,
            R"({"schema_version":1,"snapshot":{"name":"wide.png","width":640,"height":480},)"
            R"("execution":{"job_id":"J","turn_key":"T","run_id":null,"artifact_id":null}})");
  records::CanvasNode bare = node("gen-reference:J:T:1");
  EXPECT_EQ(bare.height, 178.20000000000002);
  EXPECT_EQ(std::make_pair(bare.x, bare.y), std::make_pair(302.0, 276.0));
  EXPECT_EQ(bare.z_index, 3);
  // Input edges run from the reference to the prompt, and the ordinal is the position in the
  // reference list.
  EXPECT_EQ(edges(), "gen-edge:J:T:input-0|gen-reference:J:T:0|gen-prompt:J:T:0|input|0 "
                     "gen-edge:J:T:input-1|gen-reference:J:T:1|gen-prompt:J:T:0|input|1");
  EXPECT_EQ(lib.scalar("SELECT group_concat(asset_id) FROM (SELECT asset_id FROM project_assets ORDER BY 1)"),
            "bare,wide");
}

TEST_F(GenerationProjectionTest, RepeatedParentAndSharedPaths) {
  // Both cards show the same asset in thread B while the job runs in thread A. The first has the
  // earlier creation time, 3 against 4, and is the one expected as the input, so a reference may
  // reuse a card of another thread in the project.
  put_asset_card("b-card", "square", "output", "B", 5000, 5000, 3);
  put_asset_card("b-newer", "square", "reference", "B", 6000, 5000, 4);
  GenerationProjectionInput in = job();
  // Four paths give two inputs: the second wide path repeats the first, and the bare path is also
  // the parent, so neither adds a card or an edge.
  in.references = {"/lib/wide.png", "/lib/wide.png", "/lib/square.png", "/lib/bare.png"};
  in.parent_asset_path = "/lib/bare.png";
  GenerationProjection out = ok(project_generation_job(lib.db(), in));
  EXPECT_EQ(out.reference_node_ids, (std::vector<std::string>{"gen-reference:J:T:0", "b-card"}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id LIKE 'gen-reference:%'"), 1);
  // Ordinals keep the position in the original list, so the skipped duplicate leaves a gap and the
  // square asset gets input-2, not input-1.
  EXPECT_EQ(edges(), "gen-edge:J:T:input-0|gen-reference:J:T:0|gen-prompt:J:T:0|input|0 "
                     "gen-edge:J:T:input-2|b-card|gen-prompt:J:T:0|input|2");
  // The bare asset has no continuation card in the thread, so a parent card
  // is made left of the prompt (no relation, no edge).
  EXPECT_EQ(out.parent_node_id, "gen-parent:J:T:0");
  // It is placed from the prompt card right of the content (6262, 88),
  // before the fresh prompt card moves after its existing input b-card.
  records::CanvasNode parent = node("gen-parent:J:T:0");
  EXPECT_EQ(std::make_pair(parent.x, parent.y), std::make_pair(6262.0 - 240, 88.0));
  EXPECT_EQ(parent.role, records::CanvasNodeRole::Output);
  EXPECT_EQ(parent.height, 178.20000000000002);
  EXPECT_EQ(parent.z_index, 2);
  // The prompt goes 72 right of b-card and level with its top. The newly made wide reference does
  // not count as an existing input here.
  EXPECT_EQ(position(kPrompt), std::make_pair(5000.0 + 190 + 72, 5000.0));
}

TEST_F(GenerationProjectionTest, FreshPromptMovesAfterAnExistingInput) {
  put_asset_card("have", "wide", "reference", "A", 0, 0);
  GenerationProjectionInput in = job();
  in.references = {"/lib/wide.png"};
  ok(project_generation_job(lib.db(), in));
  // The first placement gives (190 + 72, 88). The move after the input keeps x at 262 but takes
  // the input's top, so y = 0 is what shows that the move happened.
  EXPECT_EQ(position(kPrompt), std::make_pair(262.0, 0.0));
}

// The anchor's place wins over the move after inputs: the existing wide card would otherwise draw
// the new prompt to its right, as in the test above. The prompt is also stored as locked.
TEST_F(GenerationProjectionTest, RetryAnchorPinsThePrompt) {
  put_node("anchor", "prompt", 500, 600, 260, 148, ", thread_id", ", 'A'");
  put_asset_card("have", "wide", "reference", "A", 0, 0);
  GenerationProjectionInput in = job();
  in.retry_anchor_node_id = "anchor";
  in.references = {"/lib/wide.png"};
  in.parent_node_id = "out";
  in.parent_asset_path = "/lib/square.png";
  in.creative_relation = records::CreativeRelation::Retry;
  // The parent card must exist before the job is projected, because the input names it by id. Its
  // asset is the one behind parent_asset_path; a mismatch would be refused.
  put_asset_card("out", "square", "output", "A", 900, 900);
  GenerationProjection out = ok(project_generation_job(lib.db(), in));
  records::CanvasNode p = node(kPrompt);
  EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(500.0, 600.0));
  EXPECT_TRUE(p.position_locked);
  EXPECT_EQ(out.parent_node_id, "out");
  // The parent edge has a fixed id without an ordinal, and its kind comes from the creative
  // relation. Without a relation no such edge is written.
  EXPECT_EQ(lib.scalar("SELECT kind FROM canvas_edges WHERE id='gen-edge:J:T:parent'"), "retry");
}

TEST_F(GenerationProjectionTest, WorkflowBoundPrompt) {
  // The document names the prompt's id before the card exists. That works because the id follows
  // from job and turn alone.
  put_workflow(R"({"schema_version":1,"nodes":[{"id":"w0","x":1000,"y":500,"sessionNodeIds":["gen-prompt:J:T:0"]},)"
               R"({"id":"w1","x":1800,"y":0,"inputs":{"image":[{"nodeId":"w0","portId":"image"}]}}]})");
  ok(project_generation_job(lib.db(), job()));
  records::CanvasNode p = node(kPrompt);
  // 1410 lies between the two workflow cards at 1000 and 1800, and y is that of w0, the element
  // the prompt is bound to. The place counts as pinned, hence the lock.
  EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(1410.0, 500.0));
  EXPECT_TRUE(p.position_locked);
}

TEST_F(GenerationProjectionTest, ReplaysWriteNothingNewAndMoveNothing) {
  put_asset_card("have", "square", "reference", "B", 0, 0);
  GenerationProjectionInput in = job();
  // The three paths cover a new card, a card reused from thread B, and a path that still gets a
  // card of its own, gen-reference:J:T:2, read further down.
  in.references = {"/lib/wide.png", "/lib/square.png", "/nowhere/ghost.png"};
  in.parent_asset_path = "/lib/bare.png";
  in.creative_relation = records::CreativeRelation::Continued;
  ok(project_generation_job(lib.db(), in));
  ok(outputs({record("square", 100, 100), record("wide", 640, 480)}, "sess"));
  // Setting the node times to 1 marks the rows, so a later value other than 1 shows that the
  // replay wrote that row.
  lib.exec("UPDATE canvas_nodes SET updated_at=1");
  const std::string before = rows_but_times();

  ok(project_generation_job(lib.db(), in));
  // Projecting the job again puts the finished prompt back to running. Only the replay of the
  // outputs makes it done again, so the comparison with the earlier rows has to come after both
  // calls.
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='gen-prompt:J:T:0'"),
            "running");
  ok(outputs({record("square", 100, 100), record("wide", 640, 480)}, "sess"));
  EXPECT_EQ(rows_but_times(), before);
  // Cards written under their stable ids got the replay's time; cards found
  // again as input or continuation (and the user's card) were not written.
  EXPECT_EQ(lib.scalar("SELECT group_concat(id) FROM (SELECT id FROM canvas_nodes WHERE updated_at=1 ORDER BY id)"),
            "gen-parent:J:T:0,gen-reference:J:T:0,have");

  // Cards the user moved or hid keep their place and state.
  lib.exec("UPDATE canvas_nodes SET x=-7, y=-9 WHERE id IN ('gen-prompt:J:T:0','gen-reference:J:T:0');"
           "UPDATE canvas_nodes SET hidden_at=5, updated_at=1 WHERE id='gen-reference:J:T:2'");
  // Content still follows the input on a replay: the text changes while position and hidden state
  // stay. The hidden card is written, as its new time shows, but it is not made visible.
  in.prompt = "a dog";
  ok(project_generation_job(lib.db(), in));
  EXPECT_EQ(position(kPrompt), std::make_pair(-7.0, -9.0));
  EXPECT_EQ(position("gen-reference:J:T:0"), std::make_pair(-7.0, -9.0));
  records::CanvasNode ghost = node("gen-reference:J:T:2");
  EXPECT_EQ(ghost.hidden_at, 5);
  EXPECT_NE(ghost.updated_at, 1);
  EXPECT_EQ(lib.scalar("SELECT json_extract(payload_json,'$.text') FROM canvas_nodes WHERE id='gen-prompt:J:T:0'"),
            "a dog");
}

TEST_F(GenerationProjectionTest, OutputCards) {
  GenerationProjectionInput in = job();
  in.provider_session_id = "first";
  ok(project_generation_job(lib.db(), in));
  // A width of -1 counts as no size, so that card gets the fallback height. The repeated record
  // returns the same id twice and makes one card.
  auto ids = ok(outputs({record("square", 100, 100), record("wide", -1, 480), record("square", 100, 100)}));
  EXPECT_EQ(ids, (std::vector<std::string>{"gen-output:J:T:square", "gen-output:J:T:wide", "gen-output:J:T:square"}));
  records::CanvasNode first = node("gen-output:J:T:square");
  records::CanvasNode second = node("gen-output:J:T:wide");
  // The first output is 72 right of the prompt, 260 + 72 = 332. The second is another 190 + 28 =
  // 218 further, which makes 550. Both keep the prompt's top.
  EXPECT_EQ(std::make_pair(first.x, first.y), std::make_pair(72.0 + 332, 88.0));
  EXPECT_EQ(std::make_pair(second.x, second.y), std::make_pair(72.0 + 550, 88.0));
  EXPECT_EQ(first.z_index, 2);
  EXPECT_EQ(second.z_index, 3);
  EXPECT_EQ(first.height, 220);
  EXPECT_EQ(second.height, 178.20000000000002);
  // Edges are numbered by position in the list, so the repeated square asset has two of them,
  // produced-0 and produced-2, ending at the same card.
  EXPECT_EQ(edges(), "gen-edge:J:T:produced-0|gen-prompt:J:T:0|gen-output:J:T:square|produced|0 "
                     "gen-edge:J:T:produced-1|gen-prompt:J:T:0|gen-output:J:T:wide|produced|1 "
                     "gen-edge:J:T:produced-2|gen-prompt:J:T:0|gen-output:J:T:square|produced|2");
  const std::string status = "SELECT json_extract(payload_json,'$.status')||'/'||"
                             "json_extract(payload_json,'$.provider_session_id') FROM canvas_nodes WHERE id='" +
                             std::string(kPrompt) + "'";
  EXPECT_EQ(lib.scalar(status), "done/first");
  // An empty output list still completes the prompt and stores a given session. The call before it
  // passed no session and left "first" in place.
  ok(outputs({}, "second"));
  EXPECT_EQ(lib.scalar(status), "done/second");
}

// The rows set up here each serve one or more refused inputs, such as two continuation cards for
// the square asset and a conversation already linked to thread B. The whole dump is compared after
// each case, so a partial write before the error would show.
TEST_F(GenerationProjectionTest, FailuresRollBackEverything) {
  put_asset_card("b-out", "wide", "output", "B", 0, 0);
  put_asset_card("out1", "square", "output", "A", 0, 0);
  put_asset_card("out2", "square", "final", "A", 0, 0);
  put_asset_card("a-out", "bare", "output", "A", 0, 0);
  put_node("q-ref", "asset", 0, 0, 190, 220, ", role, asset_id", ", 'reference', 'wide'", "q");
  lib.exec("INSERT INTO thread_generation_links (thread_id, generation_conversation_id, created_at) VALUES ('B', "
           "'taken', 1)");
  struct Case {
    std::string name;
    std::function<void(GenerationProjectionInput&)> change;
    std::string error;
  };
  // Node ids for references run parallel to the paths, and nullopt leaves that entry to its path.
  // In the reference case the first entry is usable and the second fails, so work done for the
  // first must be undone too. A turn key of one blank counts as empty.
  const std::vector<Case> cases = {
      {"conversation", [](auto& in) { in.generation_conversation_id = "taken"; },
       "project canvas: generation conversation already belongs to another creative thread"},
      {"parent thread", [](auto& in) { in.parent_node_id = "b-out"; },
       "project canvas: parent node b-out belongs to another creative thread"},
      {"parent path", [](auto& in) { in.parent_node_id = "a-out"; in.parent_asset_path = "/lib/wide.png"; },
       "project canvas: parent node a-out does not match parent asset path"},
      {"continuation", [](auto& in) { in.parent_asset_path = "/lib/square.png"; },
       "project canvas: asset square matches multiple visible continuation nodes in project p thread A; use an exact "
       "node id"},
      {"reference", [](auto& in) { in.references = {"/lib/bare.png", "/lib/wide.png"}; in.reference_node_ids = {std::nullopt, "q-ref"}; },
       "project canvas: reference node q-ref belongs to another project"},
      {"archived", [](auto& in) { in.thread_id = "X"; }, "not found: active creative thread X in project p"},
      {"empty", [](auto& in) { in.turn_key = " "; }, "project canvas: turn key must not be empty"},
      {"empty prompt", [](auto& in) { in.prompt = ""; }, "project canvas: prompt must not be empty"},
  };
  const std::string before = dump();
  for (const Case& c : cases) {
    GenerationProjectionInput in = job();
    // Each case starts with a usable reference, which gives the call something to write before it
    // fails. A case may replace the list.
    in.references = {"/lib/bare.png"};
    c.change(in);
    EXPECT_EQ(error_text(project_generation_job(lib.db(), in)), c.error) << c.name;
    EXPECT_EQ(dump(), before) << c.name;
  }

  // Outputs need the prompt card of their job and do not create it.
  EXPECT_EQ(error_text(outputs({record("wide", 1, 1)})), "not found: project prompt node gen-prompt:J:T:0");
  ok(project_generation_job(lib.db(), job()));
  const std::string projected = dump();
  // The prompt exists now, but in thread A, so thread B does not see it. For thread X the error
  // names the thread and not the prompt, so that check comes first.
  EXPECT_EQ(error_text(outputs({record("wide", 1, 1)}, std::nullopt, "B")),
            "not found: project prompt node gen-prompt:J:T:0");
  EXPECT_EQ(error_text(outputs({record("wide", 1, 1)}, std::nullopt, "X")),
            "not found: active creative thread X in project p");
  EXPECT_EQ(dump(), projected);
}

TEST_F(GenerationProjectionTest, PromptStatus) {
  ok(project_generation_job(lib.db(), job()));
  lib.exec("UPDATE canvas_nodes SET updated_at=1; UPDATE project_canvases SET updated_at=1; UPDATE projects SET "
           "updated_at=1; UPDATE creative_threads SET updated_at=1");
  const std::string before = dump();
  // A prompt that is not found in the given thread or for the given turn is no error here: the
  // result is false and nothing is written, not even a time.
  for (const char* thread : {"B", "Q"}) {
    EXPECT_FALSE(ok(set_prompt_node_status(lib.db(), "p", thread, "J", "T", "failed", "s")));
  }
  EXPECT_FALSE(ok(set_prompt_node_status(lib.db(), "p", "A", "J", "other", "failed", "s")));
  EXPECT_EQ(dump(), before);

  EXPECT_TRUE(ok(set_prompt_node_status(lib.db(), "p", "A", "J", "T", "querying", std::nullopt)));
  const std::string read = "SELECT json_extract(payload_json,'$.status')||'/'||"
                           "COALESCE(json_extract(payload_json,'$.provider_session_id'),'none') FROM canvas_nodes";
  EXPECT_EQ(lib.scalar(read), "querying/none");
  EXPECT_TRUE(ok(set_prompt_node_status(lib.db(), "p", "A", "J", "T", "running", "sub-1")));
  // A missing session keeps the stored one, so "sub-1" outlives the change to cancelled. Passing
  // nullopt therefore cannot clear a session.
  EXPECT_TRUE(ok(set_prompt_node_status(lib.db(), "p", "A", "J", "T", "cancelled", std::nullopt)));
  EXPECT_EQ(lib.scalar(read), "cancelled/sub-1");
  for (const char* q : {"SELECT updated_at FROM project_canvases WHERE project_id='p'",
                        "SELECT updated_at FROM projects WHERE id='p'", "SELECT updated_at FROM creative_threads WHERE id='A'",
                        "SELECT updated_at FROM canvas_nodes"}) {
    EXPECT_NE(lib.scalar(q), "1") << q;
  }
  // Only the prompt's own thread is touched; a status change must not make other threads look
  // recently used.
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM creative_threads WHERE id='B'"), "1");
}

}  // namespace
}  // namespace lumenarch::core::project_canvas
