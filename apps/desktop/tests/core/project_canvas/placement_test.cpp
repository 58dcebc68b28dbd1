// Placement of projected cards on a real migrated library.
#include "core/project_canvas/placement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/project_canvas/projection_fixture.hpp"
#include "db/transaction.hpp"
#include "json/parse.hpp"

namespace lumenarch::core::project_canvas {
namespace {

using namespace lumenarch::testing;

// Checks the geometry of projected cards, first as plain functions on sizes and parsed workflow
// documents, then on stored canvas rows. A new prompt takes its place from a workflow element, a
// usable anchor or the right edge of the content, in that order, and may later move beside its
// inputs; new references then go in rows of three around existing content. The placement functions
// work on a connection the caller has locked and leave the transaction to the caller. The last
// tests use very tall obstacles to check that the search jumps or fails quickly.
TEST(AssetCardHeight, RatioClampedPlusTitle) {
  struct Case {
    std::optional<std::uint32_t> w, h;
    double height;
  };
  // The height is 190 divided by the aspect ratio, kept within bounds, plus 30. A square gives 190
  // + 30 = 220; the extreme shapes stop at 112 + 30 and 242 + 30. If either side is missing or
  // zero there is no ratio, and the fallback of about 148.2 + 30 applies.
  const std::vector<Case> cases = {
      {640, 480, 172.5},
      {100, 100, 220},
      {1000, 10, 142},
      {10, 1000, 272},
      {std::nullopt, std::nullopt, 178.20000000000002},
      {640, std::nullopt, 178.20000000000002},
      {0, 480, 178.20000000000002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_card_height(c.w, c.h), c.height) << c.w.value_or(0) << "x" << c.h.value_or(0);
  }
}

// The lookups tested below return pointers into the parsed value, so the caller has to keep the
// result in a variable while it uses them.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

TEST(WorkflowDocument, DownstreamAndCoordinates) {
  const json::Value nodes = parse(R"([
    {"id":"w0","x":1000,"y":500,"sessionNodeIds":["other","P"]},
    {"id":"w1","x":1800,"y":0,"inputs":{"image":[{"nodeId":"w0","portId":"mask"},{"nodeId":"w0","portId":"image"}]}},
    {"id":"w2","x":"far","y":7,"sessionNodeIds":["S"]},
    {"id":"w3","x":720,"inputs":{"image":[{"portId":"image"}]}}
  ])");
  // "P" is second in the session list of w0, so the whole list has to be searched.
  const json::Value* a = workflow_node_for_canvas_node(&nodes, "P");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->find("id")->as_string(), "w0");
  EXPECT_EQ(workflow_node_for_canvas_node(&nodes, "nobody"), nullptr);
  EXPECT_EQ(workflow_node_for_canvas_node(nullptr, "P"), nullptr);

  // The first image input of w1 comes from w0 by another port. The second has both the node and
  // the port "image", so one matching entry among several is enough.
  const json::Value* b = downstream_image_node(a, &nodes);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->find("id")->as_string(), "w1");
  // 1410 leaves 90 free on both sides of a slot 300 wide in the gap from 1320 to 1800. Beside the
  // element, x is 1000 + 420, unless an x was already found.
  EXPECT_EQ(x_between_workflow_nodes(a, *b), 1410.0);
  EXPECT_EQ(x_between_workflow_nodes(nullptr, *b), std::nullopt);
  EXPECT_EQ(x_beside_workflow_node(std::nullopt, a), 1420.0);
  EXPECT_EQ(x_beside_workflow_node(5.0, a), 5.0);
  EXPECT_EQ(workflow_node_y(a), 500.0);

  // A string x counts as none for the card's own x and as 0 for the
  // downstream distance; both missing ids count as equal.
  const json::Value* s = workflow_node_for_canvas_node(&nodes, "S");
  const json::Value no_id = parse(R"({"x":0})");
  EXPECT_EQ(x_beside_workflow_node(std::nullopt, s), std::nullopt);
  EXPECT_EQ(workflow_node_y(s), 7.0);
  EXPECT_EQ(downstream_image_node(&no_id, &nodes)->find("id")->as_string(), "w3");
}

TEST(WorkflowDocument, SlotAgainstWorkflowCards) {
  const json::Value nodes = parse(R"([{"x":1000,"y":500},"not an object"])");
  // A workflow card blocks 344 to the right of its x, a width of 320 plus a margin of 24, so 343
  // meets it and 344 is just free.
  EXPECT_TRUE(slot_overlaps_workflow_cards(&nodes, 1000 + 343, 500));
  EXPECT_FALSE(slot_overlaps_workflow_cards(&nodes, 1000 + 344, 500 + 399));
  // The slot is 300 by 220, so from (-299, -219) it reaches one unit past the origin on both axes.
  EXPECT_TRUE(slot_overlaps_workflow_cards(&nodes, -299, -219));  // the element counted at (0, 0)
  EXPECT_FALSE(slot_overlaps_workflow_cards(&nodes, 700, 900));
  EXPECT_FALSE(slot_overlaps_workflow_cards(nullptr, 0, 0));
}

// Each helper holds the connection lock only for its one call. Tests that already hold the
// connection call the placement functions directly and do not use these helpers, which would lock
// again.
class Placement : public ProjectionFixture {
 protected:
  Result<PromptPlacement> place_prompt(const std::optional<records::CanvasNode>& anchor = std::nullopt,
                                       double right_edge = 0) {
    auto conn = lib.db().lock();
    return place_generation_prompt(conn.conn(), "p", "P", right_edge, anchor);
  }
  // The list names references made in the same run. They already have edges to the prompt but must
  // not count as its inputs when it is moved.
  Status after_inputs(const std::vector<std::string>& fresh) {
    auto conn = lib.db().lock();
    return place_prompt_after_inputs(conn.conn(), "p", "P", fresh);
  }
  Status references(const std::string& anchor, const std::vector<std::string>& ids, bool under_agent = false) {
    auto conn = lib.db().lock();
    return place_new_references(conn.conn(), "p", anchor, ids, under_agent);
  }
  void put_prompt(const std::string& id, double x, double y, const std::string& thread = "A") {
    put_node(id, "prompt", x, y, 260, 148, ", thread_id", ", '" + thread + "'");
  }
  // The default height of 220 is that of a square picture. The position is only a starting place
  // that the grid is expected to replace.
  void put_reference(const std::string& id, double x, double y, double h = 220) {
    put_node(id, "asset", x, y, 190, h, ", role, asset_id", ", 'reference', 'square'");
  }
  void edge(const std::string& id, const std::string& from, const std::string& to) {
    lib.exec("INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, created_at) "
             "VALUES ('" + id + "', 'p', 'A', '" + from + "', '" + to + "', 'input', 0, 1)");
  }
};

TEST_F(Placement, ContentExtentAndRightOfContent) {
  auto extent = [&] {
    auto conn = lib.db().lock();
    return ok(content_extent(conn.conn(), "p"));
  };
  ContentExtent empty = extent();
  EXPECT_EQ(empty.right, 0);
  EXPECT_EQ(empty.top_z, 0);
  put_node("n1", "note", 100, 0, 190, 50, ", z_index", ", 4");
  // A hidden card adds neither to the right edge nor to the top z-index, although it would win
  // both here with 5190 and 9.
  put_node("hidden", "note", 5000, 0, 190, 50, ", z_index, hidden_at", ", 9, 1");
  ContentExtent one = extent();
  auto conn = lib.db().lock();
  EXPECT_EQ(one.right, 290);
  EXPECT_EQ(one.top_z, 4);
  // The content ends at 100 + 190 = 290, and the prompt follows 72 further at 362. A place found
  // this way is not pinned.
  PromptPlacement p = ok(place_generation_prompt(conn.conn(), "p", "P", one.right, std::nullopt));
  EXPECT_EQ(p.x, 362);
  EXPECT_EQ(p.y, 88);
  EXPECT_FALSE(p.pinned);
}

TEST_F(Placement, WorkflowBindingBetweenAndBeside) {
  const std::string a = R"({"id":"w0","x":1000,"y":500,"sessionNodeIds":["P"]})";
  struct Case {
    std::string b_x;
    double x;
  };
  // With the elements 800 apart the prompt goes between them; 700 apart is too narrow, so it goes
  // beside w0 at 1000 + 420. Both places are pinned.
  for (const Case& c : {Case{"1800", 1410}, Case{"1700", 1420}}) {
    // The document of the previous round is removed first, so that each round sees a single
    // binding for the prompt.
    lib.exec("DELETE FROM canvas_workflows");
    put_workflow(R"({"schema_version":1,"nodes":[)" + a + R"(,{"id":"w1","x":)" + c.b_x +
                 R"(,"y":0,"inputs":{"image":[{"nodeId":"w0","portId":"image"}]}}]})");
    PromptPlacement p = ok(place_prompt());
    EXPECT_EQ(p.x, c.x) << c.b_x;
    EXPECT_EQ(p.y, 500) << c.b_x;
    EXPECT_TRUE(p.pinned);
  }
}

TEST_F(Placement, WorkflowStringXFallsBackButKeepsY) {
  put_workflow(R"({"schema_version":1,"nodes":[{"id":"w0","x":"left","y":-1000,"sessionNodeIds":["P"]}]})");
  put_prompt("anchor", 40, 60);
  // The string x puts the element at 0 for the card test, so the slot at
  // x 40 meets it and the search steps down from the kept y.
  PromptPlacement with_anchor = ok(place_prompt(node("anchor"), 500));
  EXPECT_EQ(with_anchor.x, 40);
  EXPECT_EQ(with_anchor.y, -1000 + 420);
  // Without an anchor x comes from the right edge, 500 + 72. That is clear of the element's area,
  // so the kept y needs no step down.
  PromptPlacement no_anchor = ok(place_prompt(std::nullopt, 500));
  EXPECT_EQ(no_anchor.x, 572);
  EXPECT_EQ(no_anchor.y, -1000);
  EXPECT_TRUE(no_anchor.pinned);
}

TEST_F(Placement, DocumentThatIsNotJsonFails) {
  // The database takes nesting the reader refuses.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  put_workflow(R"({"schema_version":1,"nodes":)" + deep + "}");
  // The text before the brackets fills columns 1 to 28, so column 155 is the 127th bracket. With
  // the outer object that is level 128, where the reader stops, and its error is passed on instead
  // of treating the document as absent.
  EXPECT_THAT(place_prompt(), FailsWith("json: recursion limit exceeded at line 1 column 155"));
}

TEST_F(Placement, AnchorWithoutWorkflowTakesItsPlace) {
  put_prompt("anchor", 40, 60);
  // The anchor's place is taken as it is, although the anchor card itself sits there, and the
  // right edge of 900 is ignored.
  PromptPlacement p = ok(place_prompt(node("anchor"), 900));
  EXPECT_EQ(p.x, 40);
  EXPECT_EQ(p.y, 60);
  EXPECT_TRUE(p.pinned);

  put_prompt("other-thread", 1, 1, "B");
  put_node("hidden-prompt", "prompt", 1, 1, 260, 148, ", thread_id, hidden_at", ", 'A', 5");
  for (const char* id : {"other-thread", "hidden-prompt"}) {
    // An anchor is usable only if it is visible and in the same project and thread. Otherwise the
    // result is empty, not an error.
    EXPECT_EQ(usable_anchor_prompt(node(id), "p", "A"), std::nullopt) << id;
  }
  EXPECT_EQ(usable_anchor_prompt(node("anchor"), "q", "A"), std::nullopt);
  EXPECT_EQ(usable_anchor_prompt(std::nullopt, "p", "A"), std::nullopt);
}

TEST_F(Placement, SlotOccupiedMarginOnLeftAndTopOnly) {
  auto occupied = [&](double x, double y) {
    auto conn = lib.db().lock();
    return ok(slot_is_occupied(conn.conn(), "p", "P", x, y));
  };
  put_box("left", 0, 1000, 100, 50);  // ends at 100
  // The box ends at 100 and the margin of 24 reaches to 124, so 120 is taken and 124 is the first
  // free x.
  EXPECT_TRUE(occupied(120, 1000));   // ends 20 left of the slot
  EXPECT_FALSE(occupied(124, 1000));
  put_box("right", 2000 + 320, 0, 100, 50);  // starts 20 beyond the slot's right edge
  EXPECT_FALSE(occupied(2000, 0));
  put_node("gone", "note", 2000, 0, 100, 50, ", hidden_at", ", 1");
  EXPECT_FALSE(occupied(2000, 0));
  // The card being placed is left out by its id, or a prompt that is already stored would block
  // its own slot.
  put_prompt("P", 2000, 0);  // the card being placed
  EXPECT_FALSE(occupied(2000, 0));
}

TEST_F(Placement, FreshPromptMovesRightOfItsInputs) {
  put_prompt("P", 500, 88);
  ok(after_inputs({}));
  EXPECT_EQ(position("P"), std::make_pair(500.0, 88.0));  // no inputs: stays

  put_reference("in", 0, 0);
  edge("e1", "in", "P");
  // The target is (190 + 72, 0). The blocker ends at 200, so the prompt drops to 240, where it
  // meets the lower box ending at 360, and then to 400. The far box starts exactly at the limit of
  // 882 and does not count.
  put_box("blocker", 600, 100, 100, 100);  // within 620 × 184 of (262, 0)
  put_box("lower", 262, 260, 100, 100);    // within reach once below the blocker
  put_box("far", 262 + 620, 0, 100, 1000);
  ok(after_inputs({}));
  EXPECT_EQ(position("P"), std::make_pair(262.0, 400.0));

  // A new reference is not an input yet; a grouped input counts with its group.
  put_reference("new", 3000, 0);
  edge("e2", "new", "P");
  put_group("g", -100, -50, 300, 40);
  lib.exec("INSERT INTO canvas_group_items (project_id, group_id, node_id, ordinal) VALUES ('p', 'g', 'in', 0)");
  // The earlier obstacles are deleted so that only the group and the excluded reference can affect
  // the new position.
  lib.exec("DELETE FROM canvas_nodes WHERE id IN ('blocker','lower','far')");
  ok(after_inputs({"new"}));
  // The group's right edge is -100 + 300 = 200, plus 72 gives 272. The input card alone would have
  // given 262.
  EXPECT_EQ(position("P"), std::make_pair(272.0, -50.0));  // right of the group's box, at its top
}

TEST_F(Placement, ReferenceGridRowsOfThree) {
  put_prompt("P", 0, 0);
  // The tallest card is the second, not the first, so the start of the next row shows that the row
  // takes its greatest height: 188 + 272 + 40.
  const std::vector<double> heights = {172.5, 272, 220, 142};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    ids.push_back("r" + std::to_string(i));
    // The starting places overlap the first grid column: r1 reaches from 42 down to 314. New cards
    // that are still waiting must therefore not count as obstacles for the ones placed before
    // them.
    put_reference(ids.back(), 24, 42.0 * i, heights[i]);
  }
  ok(references("P", ids));
  EXPECT_EQ(position("r0"), std::make_pair(0.0, 188.0));
  EXPECT_EQ(position("r1"), std::make_pair(230.0, 188.0));
  EXPECT_EQ(position("r2"), std::make_pair(460.0, 188.0));
  EXPECT_EQ(position("r3"), std::make_pair(0.0, 188.0 + 272 + 40));
}

TEST_F(Placement, ReferenceSlotsSkipGroupsAndContent) {
  put_prompt("P", 0, 0);
  put_group("g", 0, 200, 100, 100);                   // blocks column 0
  put_box("inside", 460, 200, 100, 100);              // grouped: no obstacle of its own
  lib.exec("INSERT INTO canvas_group_items (project_id, group_id, node_id, ordinal) VALUES ('p', 'g', 'inside', 0)");
  put_reference("r0", 24, 0);
  put_reference("r1", 24, 42);
  ok(references("P", {"r0", "r1"}));
  // The group takes column 0, so the first card moves on to 230. Column 460 stays usable because a
  // card inside a group is represented by the group's box alone, which ends at 100.
  EXPECT_EQ(position("r0"), std::make_pair(230.0, 188.0));
  EXPECT_EQ(position("r1"), std::make_pair(460.0, 188.0));
}

TEST_F(Placement, ReferencesUnderTheAgentCard) {
  put_prompt("P", 100, 100);
  put_reference("r0", 0, 0);
  ok(references("P", {"r0"}, true));
  // Without a linked agent card the references are set off from the prompt, 260 + 72 = 332 to the
  // right and 206 down.
  EXPECT_EQ(position("r0"), std::make_pair(100.0 + 332, 100.0 + 206));

  put_node("agent", "agent_group", 2000, 50, 300, 184, ", thread_id", ", 'A'");
  // The edge from the prompt to the agent card is how the agent is found. The references then
  // start at its left edge, 40 below its bottom.
  lib.exec("INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, created_at) "
           "VALUES ('ea', 'p', 'A', 'P', 'agent', 'input', 0, 1)");
  put_reference("r1", 0, 0);
  ok(references("P", {"r1"}, true));
  EXPECT_EQ(position("r1"), std::make_pair(2000.0, 50.0 + 184 + 40));
}

TEST_F(Placement, MissingAnchorOrReference) {
  put_prompt("P", 0, 0);
  put_reference("r0", 24, 0);
  EXPECT_THAT(references("nothing", {"r0"}), FailsWith("project canvas: missing reference anchor"));
  ok(references("nothing", {}));  // an empty list does not look

  // The reference moved before the failure stays only in the caller's
  // transaction, which the caller rolls back.
  {
    auto conn = lib.db().lock();
    auto tx = db::Transaction::begin(conn.conn());
    ASSERT_TRUE(tx);
    // The existing card comes first, so it is moved before the missing one causes the error.
    const std::vector<std::string> ids = {"r0", "gone"};
    EXPECT_THAT(place_new_references(conn.conn(), "p", "P", ids, false),
                FailsWith("project canvas: missing new reference"));
  }
  // The transaction was declared after the connection and is destroyed before it, without a
  // commit, so the first card is back in its starting place.
  EXPECT_EQ(position("r0"), std::make_pair(24.0, 0.0));
}

// Stepping one at a time, as the layout rule is written, for comparison.
double stepped_row(double y, double h, const std::vector<CanvasBox>& boxes, double left) {
  auto meets = [&](double x, double yy) {
    for (const CanvasBox& b : boxes) {
      if (b.x + b.width + 32 > x && x + 190 + 32 > b.x && b.y + b.height + 32 > yy && yy + h + 32 > b.y) return true;
    }
    return false;
  };
  int c = 0;
  double r = 0;
  double x = left;
  while (meets(x, y)) {
    r = std::max(r, h);
    if (++c == 3) {
      y = y + r + 40;
      c = 0;
      r = 0;
    }
    x = left + 230 * c;
  }
  return y;
}

TEST_F(Placement, TallContentIsClearedInOneMove) {
  put_prompt("P", 10, 0);
  // The group spans all three columns, so they come free together and the first one, at x = 10, is
  // taken. Each row adds 220 + 40 = 260, which is over 100,000 rows to the bottom.
  put_group("tall", -50, 300, 1000, 3e7);
  put_reference("r0", 24, 0);
  const auto start = std::chrono::steady_clock::now();
  ok(references("P", {"r0"}));
  // The expected value must lie on the same grid of rows. Jumping straight to the group's bottom
  // edge would give a different y. The stepping done here also counts towards the time limit
  // below.
  const double expected = stepped_row(188, 220, {{10, 0, 260, 148}, {-50, 300, 1000, 3e7}}, 10);
  EXPECT_GT(expected, 3e7);
  EXPECT_EQ(position("r0"), std::make_pair(10.0, expected));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Placement, EndlessContentFailsAtOnce) {
  put_prompt("P", 0, 0);
  // At a size near 1e300 adding a row height no longer changes a double, so stepping could never
  // get past the box. The search has to detect this and return an error.
  put_box("sky", -50, 300, 1000, 1e300);
  put_reference("r0", 24, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(references("P", {"r0"}), FailsWith("project canvas: no free slot within the canvas bounds"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  // Beside the workflow column.
  put_workflow(R"({"schema_version":1,"nodes":[{"id":"w0","x":5000,"y":0,"sessionNodeIds":["W"]}]})");
  put_box("tower", 5400, 0, 100, 1e300);
  start = std::chrono::steady_clock::now();
  auto conn = lib.db().lock();
  EXPECT_THAT(place_generation_prompt(conn.conn(), "p", "W", 0, std::nullopt),
              FailsWith("project canvas: no free slot within the canvas bounds"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Placement, WorkflowSearchJumpsToTheSteppedPosition) {
  put_workflow(R"({"schema_version":1,"nodes":[{"id":"w0","x":5000,"y":-30,"sessionNodeIds":["W"]}]})");
  put_box("tower", 5400, 0, 100, 5e6);
  auto conn = lib.db().lock();
  PromptPlacement p = ok(place_generation_prompt(conn.conn(), "p", "W", 0, std::nullopt));
  // The steps of 420 count from the element's own y of -30, and the slot must clear the tower's
  // bottom by the margin of 24. That takes 11905 steps and gives 5000070, which the jump must
  // reach exactly.
  double y = -30;
  while (y < 5e6 + 24) y += 420;
  EXPECT_EQ(p.x, 5420);
  EXPECT_EQ(p.y, y);
}

}  // namespace
}  // namespace lumenarch::core::project_canvas
