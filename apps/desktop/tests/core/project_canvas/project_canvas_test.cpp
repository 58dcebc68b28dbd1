// The canvas checks and store operations on a real migrated library.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::project_canvas {
namespace {

using namespace lumenarch::testing;
using records::CanvasEdgeKind;
using records::CanvasNodeKind;
using records::CanvasNodeRole;
using records::NewCanvasEdge;
using records::NewCanvasNode;

// Both non-finite constants feed the geometry table and the refused view inputs, so either check
// would be caught letting an infinity or a NaN through.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Passed wherever a store function takes its time as an argument, so stored times can be compared
// exactly. ensure_canvas and mark_project_opened take no time, which is why their results are
// tested against a lower bound instead.
constexpr std::int64_t kNow = 1000;

// Folds a Status into one string so that success and failure fit the same expected column.
// Comparing the whole display text also pins the "project canvas: " or "json: " prefix.
std::string outcome(const Status& s) { return s ? "ok" : s.error().display(); }

TEST(CanvasChecks, RequireNonEmptyAndErrorForms) {
  EXPECT_EQ(outcome(require_non_empty("   ", "project id")), "project canvas: project id must not be empty");
  // U+3000 is the ideographic space, several bytes long in UTF-8. The blank test must therefore
  // know Unicode white space; a check of single ASCII bytes would accept this id.
  EXPECT_EQ(outcome(require_non_empty("\u3000\n", "node id")), "project canvas: node id must not be empty");
  // Surrounding blanks do not make a value empty. The check returns a Status, so the caller gets
  // no trimmed copy and goes on with the text it passed in.
  EXPECT_EQ(outcome(require_non_empty(" p ", "project id")), "ok");
  EXPECT_EQ(canvas_error("x").display(), "project canvas: x");
  EXPECT_EQ(json_error(json::Error{"expected value", 1, 1}).display(), "json: expected value at line 1 column 1");
}

TEST(CanvasChecks, GeometryFinitenessComesFirst) {
  const std::string finite = "project canvas: geometry must contain only finite numbers";
  const std::string positive = "project canvas: geometry width and height must be positive";
  struct Case {
    double x, y, w, h;
    std::string expected;
  };
  // Position may be negative, size must be strictly above zero. Two rows break both rules to fix
  // the order: x infinite with width 0, and width of minus infinity, each expect the finite
  // message. The NaN height matters because NaN compares false with everything, so a test such as
  // h <= 0 would not stop it.
  const std::vector<Case> cases = {
      {0, 0, 0.5, 0.5, "ok"},       {-10, -10, 1, 1, "ok"},     {0, 0, 0, 1, positive},
      {0, 0, 1, -1, positive},      {kInf, 0, 0, 1, finite},    {0, kNaN, 1, 1, finite},
      {0, 0, -kInf, 1, finite},     {0, 0, 1, kNaN, finite},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_geometry(c.x, c.y, c.w, c.h)), c.expected) << c.x << " " << c.y << " " << c.w << " " << c.h;
  }
}

TEST(CanvasChecks, DraftForms) {
  const std::string version = "project canvas: draft_json must use schema_version 1";
  // schema_version must be the integer 1: 1.0 is refused although it is numerically equal, and so
  // is the string "1". Further keys are accepted. Valid JSON with the wrong root, such as [1],
  // gets the version message, while text that does not parse keeps the parser's error. The
  // truncated draft is 18 bytes long, hence column 18.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema_version":1})", "ok"},
      {R"({"schema_version":1,"nodes":[]})", "ok"},
      {R"({"schema_version":1.0})", version},
      {R"({"schema_version":"1"})", version},
      {R"({"schema_version":2})", version},
      {R"({"schema_version":-1})", version},
      {R"({})", version},
      {R"([1])", version},
      {R"({"schema_version":)", "json: EOF while parsing a value at line 1 column 18"},
  };
  for (const auto& [draft, expected] : cases) EXPECT_EQ(outcome(validate_draft_json(draft)), expected) << draft;
}

TEST(CanvasChecks, EdgeKindAgainstEndpoints) {
  using K = CanvasNodeKind;
  using R = CanvasNodeRole;
  using E = CanvasEdgeKind;
  using Role = std::optional<R>;
  // Roles are optional because asset nodes are the ones that carry them; {} in the table stands
  // for no role.
  struct Case {
    E edge;
    K from;
    Role from_role;
    K to;
    Role to_role;
    bool fits;
  };
  // Rows are grouped by edge kind. Input runs from an asset or prompt into a prompt or agent
  // group. Continued, Retry and Branch lead from a made asset, not a Reference one, back to a
  // prompt. Produced and AgentStep both accept a Final target but part on the others: Produced
  // takes Output and refuses Intermediate, AgentStep takes Intermediate from an agent group and
  // refuses Output.
  const std::vector<Case> cases = {
      {E::Input, K::Asset, R::Reference, K::Prompt, {}, true},
      {E::Input, K::Asset, R::Final, K::AgentGroup, {}, true},
      {E::Input, K::Prompt, {}, K::Prompt, {}, true},
      {E::Input, K::Note, {}, K::Prompt, {}, false},
      {E::Input, K::Asset, R::Output, K::Asset, R::Output, false},
      {E::Produced, K::Prompt, {}, K::Asset, R::Output, true},
      {E::Produced, K::AgentGroup, {}, K::Asset, R::Final, true},
      {E::Produced, K::Prompt, {}, K::Asset, R::Reference, false},
      {E::Produced, K::Prompt, {}, K::Asset, R::Intermediate, false},
      {E::Produced, K::Asset, R::Output, K::Asset, R::Output, false},
      {E::Continued, K::Asset, R::Output, K::Prompt, {}, true},
      {E::Retry, K::Asset, R::Intermediate, K::Prompt, {}, true},
      {E::Branch, K::Asset, R::Final, K::Prompt, {}, true},
      {E::Branch, K::Asset, R::Reference, K::Prompt, {}, false},
      {E::Continued, K::Prompt, {}, K::Prompt, {}, false},
      {E::Retry, K::Asset, R::Output, K::AgentGroup, {}, false},
      {E::AgentStep, K::AgentGroup, {}, K::Asset, R::Intermediate, true},
      {E::AgentStep, K::AgentGroup, {}, K::Asset, R::Final, true},
      {E::AgentStep, K::AgentGroup, {}, K::Asset, R::Output, false},
      {E::AgentStep, K::Prompt, {}, K::Asset, R::Final, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The index printed on failure counts from zero, so adding a row in the middle of the table
    // shifts the numbers after it.
    EXPECT_EQ(edge_kind_fits_endpoints(c.edge, c.from, c.from_role, c.to, c.to_role), c.fits) << "case " << i;
  }
}

// The thread rule is separate from the kind rule. The last row, a note feeding a prompt, passes
// here, yet the same pairing is refused by edge_kind_fits_endpoints. An insert needs both answers,
// as the ProjectionEdges test shows.
TEST(CanvasChecks, EndpointsInThread) {
  // These two builders set just the kind and the thread, the inputs the thread rule is expected to
  // depend on; ids and the other fields keep their defaults.
  auto node = [](CanvasNodeKind kind, std::optional<std::string> thread) {
    records::CanvasNode n;
    n.kind = kind;
    n.thread_id = std::move(thread);
    return n;
  };
  auto edge = [](CanvasEdgeKind kind, std::string thread) {
    NewCanvasEdge e;
    e.kind = kind;
    e.thread_id = std::move(thread);
    return e;
  };
  using K = CanvasNodeKind;
  using E = CanvasEdgeKind;
  struct Case {
    E kind;
    std::string edge_thread;
    records::CanvasNode from, to;
    bool in_thread;
  };
  // A node without a thread matches whatever thread the edge names, as the row with thread Z
  // shows. The exemption for asset sources belongs to Input edges: the Continued row also starts
  // at an asset of another thread and is refused. Produced from A to B fails under both names
  // because each choice leaves one endpoint outside.
  const std::vector<Case> cases = {
      {E::Input, "B", node(K::Asset, "A"), node(K::Prompt, "B"), true},    // an asset feeds across threads
      {E::Input, "A", node(K::Asset, "A"), node(K::Prompt, "B"), false},   // the target must be in the edge's thread
      {E::Input, "B", node(K::Prompt, "A"), node(K::Prompt, "B"), false},  // only an asset source is exempt
      {E::Produced, "A", node(K::Prompt, "A"), node(K::Asset, "B"), false},
      {E::Produced, "B", node(K::Prompt, "A"), node(K::Asset, "B"), false},
      {E::Produced, "A", node(K::Prompt, "A"), node(K::Asset, "A"), true},
      {E::Continued, "A", node(K::Asset, "B"), node(K::Prompt, "A"), false},
      {E::Input, "Z", node(K::Asset, std::nullopt), node(K::Note, std::nullopt), true},
      {E::Input, "A", node(K::Note, std::nullopt), node(K::Prompt, "A"), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(edge_endpoints_in_thread(edge(c.kind, c.edge_thread), c.from, c.to), c.in_thread) << "case " << i;
  }
}

TEST(CanvasChecks, StableIdsAndSnapshots) {
  EXPECT_EQ(stable_id("gen-prompt", "p1", "c1", "t1"), "gen-prompt:p1:c1:t1");
  // Parts are joined with colons and not escaped, so a part that holds a colon is kept as it is.
  // An id can be compared as a whole but not split back into its parts.
  EXPECT_EQ(stable_id("agent-prompt", "a:b", "0", "0"), "agent-prompt:a:b:0:0");

  records::AssetRecord a;
  a.name = "red.png";
  a.width = 640;
  a.height = 480;
  records::AssetNodePayloadV1 payload;
  // The payload's execution is left unset and must be written as an explicit null, not dropped.
  // The comparison is on text, so key order counts as well.
  payload.snapshot = asset_snapshot_from_record(a);
  EXPECT_EQ(json::to_json_string(payload),
            R"({"schema_version":1,"snapshot":{"name":"red.png","width":640,"height":480},"execution":null})");
  // The record's sizes are signed and wider than the snapshot's, which hold up to 4294967295.
  // Values outside that range become absent and do not wrap: a plain cast to 32 bits would turn -1
  // into 4294967295 and 4294967296 into 0.
  a.width = -1;
  a.height = 4294967296;
  auto s = asset_snapshot_from_record(a);
  EXPECT_FALSE(s.width);
  EXPECT_FALSE(s.height);
  a.height = 4294967295;
  EXPECT_EQ(asset_snapshot_from_record(a).height, 4294967295u);
}

// A library with projects p and q, threads A and B in p and Q in q, a canvas
// for p, and assets a1, a2.
class CanvasStore : public ::testing::Test {
 protected:
  // Projects go in before the canvas and threads that refer to them. Project q is left without a
  // canvas so that ensure_canvas has one to create. The seeded times differ by column (1, 2, 3,
  // and 5 for the canvas), which lets a test tell which column was written.
  void SetUp() override {
    lib.exec(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at, last_opened_at) VALUES "
        "('p', 'P', '', 'blank:p', 1, 2, 3), ('q', 'Q', '', 'blank:q', 1, 2, 3);"
        "INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('p', 5, 5);"
        "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES "
        "('A', 'p', 'a', 'direct', 1, 1), ('B', 'p', 'b', 'direct', 1, 1), ('Q', 'q', 'q', 'direct', 1, 1);");
    // The assets exist in the library but belong to no project yet, so a later row in
    // project_assets must come from the code under test.
    lib.add_asset("a1");
    lib.add_asset("a2");
  }

  // The defaults form a node that inserts without error: a Reference asset may stand outside a
  // thread. Output and Final nodes need a thread passed in.
  static NewCanvasNode asset_node(std::string id, std::optional<std::string> thread = std::nullopt,
                                  CanvasNodeRole role = CanvasNodeRole::Reference, std::string asset = "a1") {
    NewCanvasNode n;
    n.id = std::move(id);
    n.project_id = "p";
    n.thread_id = std::move(thread);
    n.kind = CanvasNodeKind::Asset;
    n.asset_id = std::move(asset);
    n.role = role;
    n.payload_json = R"({"schema_version":1,"snapshot":{"name":"a"}})";
    n.x = 1;
    n.y = 2;
    n.width = 190;
    n.height = 220;
    return n;
  }
  // The thread has no default here because a prompt without one is refused; callers that pass
  // nullopt do so to provoke that error.
  static NewCanvasNode prompt_node(std::string id, std::optional<std::string> thread) {
    NewCanvasNode n;
    n.id = std::move(id);
    n.project_id = "p";
    n.thread_id = std::move(thread);
    n.kind = CanvasNodeKind::Prompt;
    n.payload_json = R"({"schema_version":1,"text":"hi"})";
    n.width = 260;
    n.height = 148;
    return n;
  }
  // The second argument is raw JSON spliced in behind the text field, so it has to start with a
  // comma and leave out the closing brace. Passing "," plus a cells member gives a note with no
  // note_type.
  static NewCanvasNode note_node(std::string id, const std::string& type_and_cells) {
    NewCanvasNode n;
    n.id = std::move(id);
    n.project_id = "p";
    n.kind = CanvasNodeKind::Note;
    n.payload_json = R"({"schema_version":1,"text":"")" + type_and_cells + "}";
    n.width = 100;
    n.height = 100;
    return n;
  }

  // Takes the lock for this one call and opens no transaction. Tests that already hold a
  // connection call insert_node on it directly.
  Result<records::CanvasNode> insert(const NewCanvasNode& n) {
    auto conn = lib.db().lock();
    return insert_node(conn.conn(), n, kNow);
  }
  Status insert_edge(const NewCanvasEdge& e) {
    auto conn = lib.db().lock();
    return insert_projection_edge(conn.conn(), e, kNow);
  }
  // Counts the members of project p alone, whereas nodes() counts across projects.
  std::int64_t members() { return lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'p'"); }
  std::int64_t nodes() { return lib.count("SELECT COUNT(*) FROM canvas_nodes"); }

  // GoogleTest builds a new fixture object for each test, so rows written by one test are not seen
  // by the next.
  TestLibrary lib;
};

TEST_F(CanvasStore, EnsureTouchAndOpen) {
  // New canvas: the first draft, both times now; existing: untouched.
  auto made = ok(ensure_canvas(lib.db(), "q"));
  EXPECT_EQ(made.draft_json, R"({"schema_version":1})");
  // Equal times show that one clock reading serves both columns of a new row.
  EXPECT_EQ(made.created_at, made.updated_at);
  EXPECT_GT(made.created_at, 1600000000);
  // The stored draft is made different from the initial one first; otherwise an unwanted reset to
  // the first draft could not be seen.
  lib.exec(R"(UPDATE project_canvases SET draft_json = '{"schema_version":1,"x":2}' WHERE project_id = 'p')");
  auto kept = ok(ensure_canvas(lib.db(), "p"));
  EXPECT_EQ(kept.draft_json, R"({"schema_version":1,"x":2})");
  EXPECT_EQ(kept.created_at, 5);
  EXPECT_EQ(kept.updated_at, 5);
  EXPECT_THAT(ensure_canvas(lib.db(), "nope"), FailsWith("not found: project nope"));
  EXPECT_THAT(ensure_canvas(lib.db(), "  "), FailsWith("project canvas: project id must not be empty"));
  // The seeded canvas of p and the new one of q. The two failed calls added no row.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_canvases"), 2);

  {
    // The lock is confined to this block and is released before the library helpers read the
    // results below.
    auto conn = lib.db().lock();
    ok(touch_canvas(conn.conn(), "p", 77));
    // A touch names the missing canvas, while get_canvas and project_name pass on the database's
    // own no-row error. Callers that need a readable message have to map it themselves.
    EXPECT_THAT(touch_canvas(conn.conn(), "nope", 77), FailsWith("not found: project canvas nope"));
    EXPECT_EQ(ok(get_canvas(conn.conn(), "p")).updated_at, 77);
    EXPECT_THAT(get_canvas(conn.conn(), "nope"), FailsWith("db: Query returned no rows"));
    EXPECT_EQ(ok(project_name(conn.conn(), "p")), "P");
    EXPECT_THAT(project_name(conn.conn(), "nope"), FailsWith("db: Query returned no rows"));
    auto id = ok(thread_identity(conn.conn(), "A"));
    EXPECT_EQ(id.project_id, "p");
    EXPECT_EQ(id.title, "a");
    EXPECT_EQ(id.origin, "direct");
    EXPECT_FALSE(text_triple_differs(id, ThreadIdentity{"p", "a", "direct"}));
    // Only the origin differs here, which is enough: a change in one of the three texts makes the
    // triples differ.
    EXPECT_TRUE(text_triple_differs(id, ThreadIdentity{"p", "a", "merged_legacy"}));
  }
  // touch_canvas carries its time to the owning project too, so 77 appears in both tables.
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM projects WHERE id = 'p'"), "77");
  // A canvas that was never made: no touch, no project time change.
  lib.exec("DELETE FROM project_canvases WHERE project_id = 'q'");
  {
    auto conn = lib.db().lock();
    EXPECT_THAT(touch_canvas(conn.conn(), "q", 88), FailsWith("not found: project canvas q"));
  }
  // Still the seeded 2, not 88: a touch that finds no canvas leaves no half-done write on the
  // project.
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM projects WHERE id = 'q'"), "2");

  // Opening moves last_opened_at only; the canvas time stays.
  EXPECT_TRUE(ok(mark_project_opened(lib.db(), "p")));
  EXPECT_GT(std::stoll(lib.scalar("SELECT last_opened_at FROM projects WHERE id = 'p'")), 1600000000);
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM projects WHERE id = 'p'"), "77");
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM project_canvases WHERE project_id = 'p'"), "77");
  // A project with no updated_at is the exception to that rule: opening fills it with the same
  // time as last_opened_at. The SQL comparison gives 1 only if both are set and equal, since
  // comparing with NULL gives NULL.
  lib.exec("UPDATE projects SET updated_at = NULL WHERE id = 'q'");
  EXPECT_TRUE(ok(mark_project_opened(lib.db(), "q")));
  EXPECT_EQ(lib.scalar("SELECT updated_at = last_opened_at FROM projects WHERE id = 'q'"), "1");
  // An unknown project is reported as false, not as an error, unlike in ensure_canvas.
  EXPECT_FALSE(ok(mark_project_opened(lib.db(), "nope")));
}

TEST_F(CanvasStore, ThreadsAndNodeReads) {
  lib.exec("UPDATE creative_threads SET archived_at = 9 WHERE id = 'B'");
  auto b = ok(get_thread(lib.db(), "B"));
  ASSERT_TRUE(b);
  // get_thread also returns archived threads. Code that is about to write into a thread needs
  // require_active_thread, which refuses this same one.
  EXPECT_EQ(b->archived_at, 9);
  EXPECT_FALSE(ok(get_thread(lib.db(), "nope")));
  auto conn = lib.db().lock();
  ok(require_active_thread(conn.conn(), "p", "A"));
  // B is archived, Q belongs to project q and X does not exist. The three give the same message,
  // so a caller cannot tell the reasons apart.
  for (auto [project, thread] : std::vector<std::pair<std::string, std::string>>{{"p", "B"}, {"p", "Q"}, {"p", "X"}}) {
    EXPECT_THAT(require_active_thread(conn.conn(), project, thread),
                FailsWith("not found: active creative thread " + thread + " in project " + project));
  }
  // require_node turns get_node's empty result into an error. The id is passed a second time
  // because an empty result has none to put in the message.
  EXPECT_THAT(require_node(get_node(conn.conn(), "n"), "n"), FailsWith("not found: canvas node n"));
}

TEST_F(CanvasStore, InsertNodeChecksInOrder) {
  const std::string payload_bad = R"({"schema_version":2})";
  // Most of these nodes break a later rule as well as the one named, so the expected message
  // proves which check runs first. Reordering the checks in insert_node changes these errors.
  struct Case {
    const char* what;
    NewCanvasNode node;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto n = asset_node(" ");
    n.role.reset();
    cases.push_back({"node id before everything", n, "project canvas: node id must not be empty"});
  }
  {
    auto n = asset_node("n1");
    n.project_id = "";
    n.role.reset();
    cases.push_back({"project id next", n, "project canvas: project id must not be empty"});
  }
  {
    auto n = asset_node("n1");
    n.role.reset();
    cases.push_back({"asset without role", n, "project canvas: node n1 has incompatible role None for kind Asset"});
  }
  {
    // Two faults at once: a prompt may carry neither a role nor an asset id. The role message
    // wins.
    auto n = prompt_node("n1", std::nullopt);
    n.role = CanvasNodeRole::Output;
    n.asset_id = "a1";
    cases.push_back({"role before asset id", n,
                     "project canvas: node n1 has incompatible role Some(Output) for kind Prompt"});
  }
  {
    auto n = prompt_node("n1", std::nullopt);
    n.asset_id = "a1";
    cases.push_back({"asset id before thread", n, "project canvas: only asset nodes may carry asset_id"});
  }
  {
    auto n = prompt_node("n1", std::nullopt);
    n.payload_json = payload_bad;
    cases.push_back({"thread before payload", n, "project canvas: node n1 requires a creative thread"});
  }
  {
    auto n = asset_node("n1", std::nullopt, CanvasNodeRole::Final);
    cases.push_back({"an output-like asset needs a thread", n, "project canvas: node n1 requires a creative thread"});
  }
  {
    // The payload has schema_version 2 and the width is 0; the payload is reported because it is
    // checked before the geometry.
    auto n = asset_node("n1");
    n.payload_json = payload_bad;
    n.width = 0;
    cases.push_back({"payload before geometry", n,
                     "project canvas: unsupported creative node payload schema_version 2"});
  }
  {
    auto n = asset_node("n1");
    n.width = kInf;
    cases.push_back({"geometry", n, "project canvas: geometry must contain only finite numbers"});
  }
  for (const Case& c : cases) EXPECT_EQ(error_text(insert(c.node)), c.error) << c.what;
  // Refusal comes before the first write, so neither a node nor a project membership is left
  // behind.
  EXPECT_EQ(nodes(), 0);
  EXPECT_EQ(members(), 0);

  // A thread of another project is the composite key's refusal; the caller's
  // transaction takes the membership written before it back.
  {
    auto conn = lib.db().lock();
    // Never committed. tx is declared after conn and is therefore destroyed first, while the
    // connection is still locked. Thread Q does exist, but in project q, so it is the pair of
    // project p and thread Q that the foreign key rejects.
    auto tx = db::Transaction::begin(conn.conn());
    ASSERT_TRUE(tx);
    EXPECT_EQ(error_text(insert_node(conn.conn(), asset_node("n1", "Q", CanvasNodeRole::Output), kNow)),
              "db: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(nodes(), 0);
  EXPECT_EQ(members(), 0);

  // Validation passes, so a stored row with other content is only then a
  // replay failure: geometry comes before it.
  ok(insert(asset_node("n1")));
  auto bad_geometry = asset_node("n1");
  // Height -1 and z_index 4 both differ from the stored n1, so a replay comparison made first
  // would have given the stable id message.
  bad_geometry.height = -1;
  bad_geometry.z_index = 4;
  EXPECT_EQ(error_text(insert(bad_geometry)), "project canvas: geometry width and height must be positive");
}

TEST_F(CanvasStore, InsertNodeReplays) {
  const NewCanvasNode n = asset_node("n1", "A", CanvasNodeRole::Output);
  auto first = ok(insert(n));
  EXPECT_EQ(first.created_at, kNow);
  EXPECT_EQ(first.thread_id, "A");
  EXPECT_EQ(first.role, CanvasNodeRole::Output);
  EXPECT_EQ(first.payload_json, n.payload_json);
  EXPECT_EQ(members(), 1);  // the asset became a member

  // An identical replay writes nothing at all, not even the membership.
  lib.exec("DELETE FROM project_assets");
  lib.exec("UPDATE canvas_nodes SET updated_at = 5");
  // SQLite's total_changes() is a running count of rows changed on a connection. Read after the
  // setup statements, it also reveals an update that writes the same values again.
  const std::int64_t before = lib.count("SELECT total_changes()");
  auto again = insert(n);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->updated_at, 5);
  EXPECT_EQ(lib.count("SELECT total_changes()"), before);
  EXPECT_EQ(members(), 0);
  EXPECT_EQ(nodes(), 1);

  const std::string replay = "project canvas: stable node id n1 replayed with different content";
  auto z = n;
  z.z_index = 1;
  EXPECT_EQ(error_text(insert(z)), replay);
  auto payload = n;
  // One space before the last brace is the whole difference. Payloads are compared as text, not as
  // parsed JSON, so a caller that replays an id must serialize it in exactly the same way.
  payload.payload_json = R"({"schema_version":1,"snapshot":{"name":"a"} })";
  EXPECT_EQ(error_text(insert(payload)), replay);
  // Here the incoming node is unchanged and the stored one is hidden. That counts as different
  // content too, so a replay does not bring a hidden node back.
  lib.exec("UPDATE canvas_nodes SET hidden_at = 9");
  EXPECT_EQ(error_text(insert(n)), replay);
  EXPECT_EQ(members(), 0);
}

TEST_F(CanvasStore, NoteImageReferencesJoinTheProject) {
  // One reference names a library asset and the other, ghost, names none. The notes below must
  // still insert, with the unknown id passed over.
  const std::string refs = R"("cells":[[{"text":"","bold":false,"italic":false,"align":"left","image_refs":[)"
                           R"({"asset_id":"a1","token":"t"},{"asset_id":"ghost","token":"u"}]}]])";
  ok(insert(note_node("bubble", R"(,"note_type":"bubble",)" + refs)));
  ok(insert(note_node("section", R"(,"note_type":"section",)" + refs)));
  ok(insert(note_node("plain", "," + refs)));  // no note type
  // Bubble, section and untyped notes are stored, but their references are ignored even though the
  // cells are the same.
  EXPECT_EQ(members(), 0);
  ok(insert(note_node("images", R"(,"note_type":"images",)" + refs)));
  EXPECT_EQ(column_of(lib.db(), "SELECT asset_id FROM project_assets"), std::vector<std::string>{"a1"});
  // Cleared so that the member counted next can only come from the text note.
  lib.exec("DELETE FROM project_assets");
  ok(insert(note_node("text", R"(,"note_type":"text",)" + refs)));
  EXPECT_EQ(members(), 1);

  // Odd shapes are passed over; text that is not JSON is the json error.
  auto conn = lib.db().lock();
  // Each level has a wrong shape once: a row that is the number 1, a cell that is 2, a reference
  // that is 3 and an asset_id that is the number 4. The walk has to test the type at each step
  // before it goes deeper.
  ok(attach_note_image_refs(conn.conn(), "p", R"({"note_type":"images","cells":[1,[2,{"image_refs":[3,{"asset_id":4}]}]]})", kNow));
  EXPECT_THAT(attach_note_image_refs(conn.conn(), "p", "{", kNow),
              FailsWith("json: EOF while parsing an object at line 1 column 1"));
}

TEST_F(CanvasStore, ProjectionEdges) {
  ok(insert(asset_node("refA", "A", CanvasNodeRole::Reference)));
  ok(insert(prompt_node("promptA", "A")));
  ok(insert(prompt_node("promptB", "B")));
  ok(insert(asset_node("outB", "B", CanvasNodeRole::Output, "a2")));

  auto edge = [](std::string id, std::string thread, std::string from, std::string to, CanvasEdgeKind kind,
                 std::int64_t ordinal = 0) {
    NewCanvasEdge e;
    e.id = std::move(id);
    e.project_id = "p";
    e.thread_id = std::move(thread);
    e.from_node_id = std::move(from);
    e.to_node_id = std::move(to);
    e.kind = kind;
    e.ordinal = ordinal;
    return e;
  };
  // The kind rule and the thread rule share this message, so the text alone does not say which of
  // them refused an edge.
  const std::string invalid = "project canvas: invalid project/thread projection edge";
  // An asset of thread A feeds a prompt of thread B, recorded in B; not in A.
  ok(insert_edge(edge("e1", "B", "refA", "promptB", CanvasEdgeKind::Input)));
  EXPECT_EQ(error_text(insert_edge(edge("e2", "A", "refA", "promptB", CanvasEdgeKind::Input))), invalid);
  // Produced across threads is refused whichever thread it names.
  EXPECT_EQ(error_text(insert_edge(edge("e3", "A", "promptA", "outB", CanvasEdgeKind::Produced))), invalid);
  EXPECT_EQ(error_text(insert_edge(edge("e3", "B", "promptA", "outB", CanvasEdgeKind::Produced))), invalid);
  // Kind against endpoints: produced into a reference asset.
  EXPECT_EQ(error_text(insert_edge(edge("e4", "A", "promptA", "refA", CanvasEdgeKind::Produced))), invalid);
  // Both endpoints are looked up before the rules are applied, since the rules need their kinds
  // and threads. A missing source and a missing target give the same form of error.
  EXPECT_EQ(error_text(insert_edge(edge("e5", "B", "ghost", "promptB", CanvasEdgeKind::Input))),
            "not found: canvas node ghost");
  EXPECT_EQ(error_text(insert_edge(edge("e5", "B", "refA", "ghost", CanvasEdgeKind::Input))),
            "not found: canvas node ghost");

  // Replays: the same content is a no-op, other content is refused.
  ok(insert_edge(edge("e1", "B", "refA", "promptB", CanvasEdgeKind::Input)));
  // Only the ordinal changed, from 0 to 1, so it is part of the content that a replay has to
  // match.
  EXPECT_EQ(error_text(insert_edge(edge("e1", "B", "refA", "promptB", CanvasEdgeKind::Input, 1))),
            "project canvas: stable projection edge id e1 replayed with different content");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges"), 1);
  EXPECT_EQ(lib.scalar("SELECT created_at FROM canvas_edges WHERE id = 'e1'"), std::to_string(kNow));

  // The trigger still runs: a loop is the database's refusal.
  ok(insert_edge(edge("e6", "B", "promptB", "outB", CanvasEdgeKind::Produced)));
  EXPECT_EQ(error_text(insert_edge(edge("e7", "B", "outB", "promptB", CanvasEdgeKind::Continued))),
            "db: canvas edge would create a cycle");
}

TEST_F(CanvasStore, SaveViewClampsAndReplaces) {
  ok(insert(asset_node("n1")));
  struct Case {
    double zoom;
    std::optional<double> panel, workspace;
    // Compared as text, so an absent width reads as null and the exact digits count.
    std::string stored;  // zoom and width as the JSON writer gives them
  };
  // Zoom is held between 0.1 and 2.4. With a workspace of 1000 the panel is held between 240 and
  // 550. Both limits shrink with a workspace of 400: 100 is raised to 168, and 400 is cut to
  // 220.00000000000003, the floating-point product of 400 and 0.55. Without a workspace width
  // there is nothing to measure against, so a panel of 5 is kept.
  const std::vector<Case> cases = {
      {5, std::nullopt, std::nullopt, "2.4 null"},
      {0.01, std::nullopt, std::nullopt, "0.1 null"},
      {1, 500, 1000, "1.0 500.0"},
      {1, 100, 1000, "1.0 240.0"},
      {1, 900, 1000, "1.0 550.0"},
      {1, 400, 400, "1.0 220.00000000000003"},
      {1, 100, 400, "1.0 168.0"},
      {1, std::nullopt, 1000, "1.0 null"},
      {1, 5, std::nullopt, "1.0 5.0"},
  };
  // Held to the end of the test, which is why n1 is inserted earlier through the helper that takes
  // its own lock.
  auto conn = lib.db().lock();
  for (const Case& c : cases) {
    records::CanvasViewInput in;
    in.project_id = "p";
    in.pan_x = -3.5;
    in.pan_y = 2;
    in.zoom = c.zoom;
    in.source_panel_width = c.panel;
    in.workspace_width = c.workspace;
    auto v = ok(save_view(conn.conn(), in, kNow));
    EXPECT_EQ(json::to_json_string(v.zoom) + " " + json::to_json_string(v.source_panel_width), c.stored)
        << c.zoom << " " << c.panel.value_or(-1) << " " << c.workspace.value_or(-1);
    EXPECT_EQ(v.pan_x, -3.5);
  }

  // Every column is replaced: an absent value clears the stored one.
  records::CanvasViewInput full;
  full.project_id = "p";
  full.zoom = 1;
  full.active_node_id = "n1";
  full.focused_thread_id = "A";
  full.view_mode = records::CanvasViewMode::Timeline;
  full.timeline_scope = records::TimelineScope::All;
  auto v = ok(save_view(conn.conn(), full, kNow + 1));
  EXPECT_EQ(v.active_node_id, "n1");
  EXPECT_EQ(v.view_mode, records::CanvasViewMode::Timeline);
  EXPECT_EQ(v.timeline_scope, records::TimelineScope::All);
  EXPECT_EQ(v.updated_at, kNow + 1);
  records::CanvasViewInput bare;
  bare.project_id = "p";
  bare.zoom = 1;
  v = ok(save_view(conn.conn(), bare, kNow));
  EXPECT_FALSE(v.active_node_id);
  EXPECT_FALSE(v.focused_thread_id);
  // The mode is replaced as well: Timeline gives way to the input's default, Canvas.
  EXPECT_EQ(v.view_mode, records::CanvasViewMode::Canvas);

  struct Refused {
    records::CanvasViewInput in;
    std::string error;
  };
  // Starts from a copy of bare, which has just been saved without error, so the one change is the
  // sole cause of each refusal.
  auto with = [&](auto change) {
    records::CanvasViewInput in = bare;
    change(in);
    return in;
  };
  const std::string width = "project canvas: invalid source panel/workspace width";
  // Bad values are refused before clamping: an infinite zoom is not cut to 2.4, nor is a width of
  // -1 raised to the minimum. An infinite panel width gets the width message, not the finite one.
  // The last two errors come from the database, and a node id that does not exist is reported
  // there as belonging to another project.
  const std::vector<Refused> refused = {
      {with([](auto& in) { in.project_id = " "; }), "project canvas: project id must not be empty"},
      {with([](auto& in) { in.pan_x = kNaN; }), "project canvas: view values must be finite"},
      {with([](auto& in) { in.zoom = kInf; }), "project canvas: view values must be finite"},
      {with([](auto& in) { in.workspace_width = 0; }), width},
      {with([](auto& in) { in.source_panel_width = -1; }), width},
      {with([](auto& in) { in.source_panel_width = kInf; }), width},
      {with([](auto& in) { in.active_node_id = "elsewhere"; }),
       "db: active canvas node belongs to another project"},
      {with([](auto& in) { in.focused_thread_id = "Q"; }), "db: focused creative thread belongs to another project"},
  };
  for (const Refused& r : refused) EXPECT_EQ(error_text(save_view(conn.conn(), r.in, kNow)), r.error);
  // The view of p is still there after the refusals. Project q never saved one, and get_view
  // passes on the raw no-row error instead of making up a default view.
  EXPECT_EQ(ok(get_view(conn.conn(), "p")).zoom, 1.0);
  EXPECT_THAT(get_view(conn.conn(), "q"), FailsWith("db: Query returned no rows"));
}

}  // namespace
}  // namespace lumenarch::core::project_canvas
