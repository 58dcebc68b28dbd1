// Interface form of the canvas rows.
#include "records/canvas_rows_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::written;

// Hands the row's own to_json a writer through `written` and returns the resulting text. The tests
// compare that text character for character, so key order, number form and escaping are all part
// of what they fix.
template <class R>
std::string json_of(const R& r) {
  return written([&](json::Writer& w) { r.to_json(w); });
}

// Baseline node that NodeKindsRolesAndHidden, NonFiniteGeometryIsNull and WholeCanvas build on.
// Changing a value here also changes expected text elsewhere: the kinds test still relies on id,
// project and both times, and the geometry test on the width of 320.
CanvasNode note_node() {
  return CanvasNode{.id = "n1",
                    .project_id = "p",
                    .thread_id = std::nullopt,
                    .kind = CanvasNodeKind::Note,
                    .asset_id = std::nullopt,
                    .role = std::nullopt,
                    .payload_json = R"({"schema_version":1,"text":"say \"hi\""})",
                    .x = 2.2 * 100,  // 220.00000000000003
                    .y = -40,
                    .width = 320,
                    .height = 0.1,
                    .z_index = -3,
                    .position_locked = false,
                    .hidden_at = std::nullopt,
                    .created_at = 10,
                    .updated_at = 11};
}

// Absent optionals keep their key and are written as null, so a reader finds threadId, assetId,
// role and hiddenAt on a node outside a thread too.
TEST(CanvasRowsJson, NodeOutsideThread) {
  EXPECT_EQ(json_of(note_node()),
            R"({"id":"n1","projectId":"p","threadId":null,"kind":"note","assetId":null,"role":null,)"
            R"("payloadJson":"{\"schema_version\":1,\"text\":\"say \\\"hi\\\"\"}","x":220.00000000000003,)"
            R"("y":-40.0,"width":320.0,"height":0.1,"zIndex":-3,"positionLocked":false,"hiddenAt":null,)"
            R"("createdAt":10,"updatedAt":11})");
}

TEST(CanvasRowsJson, NodeKindsRolesAndHidden) {
  struct Case {
    CanvasNodeKind kind;
    std::optional<CanvasNodeRole> role;
    // Both texts carry their own quotes, because the role may also be a bare null. That way either
    // form can be spliced into the expected JSON without a special case.
    const char* kind_text;
    const char* role_text;
  };
  const Case cases[] = {
      {CanvasNodeKind::Asset, CanvasNodeRole::Reference, "\"asset\"", "\"reference\""},
      {CanvasNodeKind::Asset, CanvasNodeRole::Output, "\"asset\"", "\"output\""},
      {CanvasNodeKind::Asset, CanvasNodeRole::Intermediate, "\"asset\"", "\"intermediate\""},
      {CanvasNodeKind::Asset, CanvasNodeRole::Final, "\"asset\"", "\"final\""},
      {CanvasNodeKind::Prompt, std::nullopt, "\"prompt\"", "null"},
      {CanvasNodeKind::AgentGroup, std::nullopt, "\"agent_group\"", "null"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy and replaces every field except id, project_id,
    // created_at and updated_at, which is why the expected text still ends in 10 and 11.
    CanvasNode n = note_node();
    n.kind = c.kind;
    n.role = c.role;
    n.thread_id.emplace("t");
    n.asset_id.emplace("a");
    n.payload_json = "{}";
    n.x = 1;
    n.y = 2;
    n.width = 3;
    n.height = 4;
    n.z_index = 0;
    n.position_locked = true;
    n.hidden_at = 99;
    // The first literal is wrapped in std::string because two character pointers cannot be joined
    // with +.
    EXPECT_EQ(json_of(n), std::string(R"({"id":"n1","projectId":"p","threadId":"t","kind":)") + c.kind_text +
                              R"(,"assetId":"a","role":)" + c.role_text +
                              R"(,"payloadJson":"{}","x":1.0,"y":2.0,"width":3.0,"height":4.0,"zIndex":0,)"
                              R"("positionLocked":true,"hiddenAt":99,"createdAt":10,"updatedAt":11})");
  }
}

// JSON has no form for NaN or infinity. The writer puts null in their place, which keeps the
// document parseable, and the finite width that follows is unaffected.
TEST(CanvasRowsJson, NonFiniteGeometryIsNull) {
  CanvasNode n = note_node();
  n.x = std::nan("");
  n.y = INFINITY;
  std::string s = json_of(n);
  // Checks a fragment instead of the whole row, and prints the full text when the fragment is
  // missing.
  EXPECT_NE(s.find(R"("x":null,"y":null,"width":320.0)"), std::string::npos) << s;
}

TEST(CanvasRowsJson, ThreadOrigins) {
  // These names are bare, unlike those in the node table, because the expected string supplies the
  // quotes around them.
  const std::pair<CreativeThreadOrigin, const char*> cases[] = {
      {CreativeThreadOrigin::Direct, "direct"},
      {CreativeThreadOrigin::GenerationBackfill, "generation_backfill"},
      {CreativeThreadOrigin::AgentBackfill, "agent_backfill"},
      {CreativeThreadOrigin::MergedLegacy, "merged_legacy"},
  };
  for (const auto& [origin, text] : cases) {
    // Fields are filled by position, so the nullopt is the archive time and 5 and 6 are the
    // created and updated times. The Chinese title must come out as raw UTF-8, not as escape
    // sequences.
    CreativeThread t{"t1", "p", "线程 1", origin, std::nullopt, 5, 6};
    EXPECT_EQ(json_of(t), std::string(R"({"id":"t1","projectId":"p","title":"线程 1","origin":")") + text +
                              R"(","archivedAt":null,"createdAt":5,"updatedAt":6})");
  }
  // With an archive time set, the same key holds the bare number 7 instead of null.
  CreativeThread archived{"t2", "p", "x", CreativeThreadOrigin::Direct, 7, 5, 6};
  EXPECT_EQ(json_of(archived),
            R"({"id":"t2","projectId":"p","title":"x","origin":"direct","archivedAt":7,"createdAt":5,"updatedAt":6})");
}

TEST(CanvasRowsJson, EdgesAndEntry) {
  // Multi-word kinds are written in snake case, so AgentStep becomes agent_step. Renaming a text
  // here means changing what readers of the JSON receive.
  const std::pair<CanvasEdgeKind, const char*> kinds[] = {
      {CanvasEdgeKind::Input, "input"},         {CanvasEdgeKind::Produced, "produced"},
      {CanvasEdgeKind::Continued, "continued"}, {CanvasEdgeKind::Retry, "retry"},
      {CanvasEdgeKind::Branch, "branch"},       {CanvasEdgeKind::AgentStep, "agent_step"},
  };
  for (const auto& [kind, text] : kinds) {
    CanvasEdge e{"e", "p", "t", "a", "b", kind, 2, 9};
    EXPECT_EQ(json_of(e), std::string(R"({"id":"e","projectId":"p","threadId":"t","fromNodeId":"a","toNodeId":"b","kind":")") +
                              text + R"(","ordinal":2,"createdAt":9})");
  }
  std::vector<CanvasEdge> edges{{"e1", "p", "t", "a", "b", CanvasEdgeKind::Input, 0, 1}};
  // write_edges_entry emits the key together with its array, so an object must already be open.
  // Calling it twice yields the key twice: the writer does not merge or reject repeats. An empty
  // list still gives an array, not null.
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              CanvasEdge::write_edges_entry(w, {});
              CanvasEdge::write_edges_entry(w, edges);
              w.end_object();
            }),
            R"({"edges":[],"edges":[{"id":"e1","projectId":"p","threadId":"t","fromNodeId":"a","toNodeId":"b",)"
            R"("kind":"input","ordinal":0,"createdAt":1}]})");
}

TEST(CanvasRowsJson, GroupsAndItems) {
  // A group without a role writes null for it. The whole-number size of 100 by 50 gains a
  // fraction, while z index 2 stays an integer.
  CanvasGroup g{"g", "p", "风格", std::nullopt, 0.5, -0.5, 100, 50, 2, 3, 4};
  EXPECT_EQ(json_of(g), R"({"id":"g","projectId":"p","name":"风格","role":null,"x":0.5,"y":-0.5,)"
                        R"("width":100.0,"height":50.0,"zIndex":2,"createdAt":3,"updatedAt":4})");
  const std::pair<CanvasGroupRole, const char*> roles[] = {
      {CanvasGroupRole::Base, "base"},           {CanvasGroupRole::Style, "style"},
      {CanvasGroupRole::Composition, "composition"}, {CanvasGroupRole::Candidate, "candidate"},
      {CanvasGroupRole::Rejected, "rejected"},
  };
  for (const auto& [role, text] : roles) {
    // The same group is reused and just its role changes, so looking for the role member is
    // enough; the full row was compared above.
    g.role = role;
    EXPECT_NE(json_of(g).find(std::string(R"("role":")") + text + "\""), std::string::npos);
  }
  std::vector<CanvasGroupItem> items{{"p", "g", "n1", 0}, {"p", "g", "n2", 1}};
  // Unlike write_edges_entry, write_group_items emits a bare array without a key, so it can stand
  // at the top level. The caller has to write the key when the array belongs in an object.
  EXPECT_EQ(written([&](json::Writer& w) { write_group_items(w, items); }),
            R"([{"projectId":"p","groupId":"g","nodeId":"n1","ordinal":0},)"
            R"({"projectId":"p","groupId":"g","nodeId":"n2","ordinal":1}])");
  EXPECT_EQ(written([&](json::Writer& w) { write_group_items(w, {}); }), "[]");
}

TEST(CanvasRowsJson, Views) {
  // The three nullopt values are the source panel width, the active node and the focused thread,
  // in that order. Each is written as null.
  CanvasView v{"p", 0, -12.5, 1, std::nullopt, std::nullopt, std::nullopt,
               CanvasViewMode::Canvas, TimelineScope::Focused, 8};
  EXPECT_EQ(json_of(v), R"({"projectId":"p","panX":0.0,"panY":-12.5,"zoom":1.0,"sourcePanelWidth":null,)"
                        R"("activeNodeId":null,"focusedThreadId":null,"viewMode":"canvas","timelineScope":"focused",)"
                        R"("updatedAt":8})");
  // Sets the optionals and switches both enums on the same view. The pan values are left alone, so
  // they must appear unchanged in the second text.
  v.source_panel_width = 280;
  v.active_node_id = "n";
  v.focused_thread_id = "t";
  v.view_mode = CanvasViewMode::Timeline;
  v.timeline_scope = TimelineScope::All;
  v.zoom = 0.1;
  EXPECT_EQ(json_of(v), R"({"projectId":"p","panX":0.0,"panY":-12.5,"zoom":0.1,"sourcePanelWidth":280.0,)"
                        R"("activeNodeId":"n","focusedThreadId":"t","viewMode":"timeline","timelineScope":"all",)"
                        R"("updatedAt":8})");
  // An absent view still writes its key, with null as the value, so the enclosing object keeps its
  // shape.
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              CanvasView::write_view_entry(w, std::nullopt);
              w.end_object();
            }),
            R"({"view":null})");
}

TEST(CanvasRowsJson, WholeCanvas) {
  // A snapshot with just its canvas filled in writes every list as an empty array and the view as
  // null, so no key goes missing.
  CanvasSnapshot empty;
  empty.canvas = {"p", R"({"schema_version":1})", 1, 2};
  EXPECT_EQ(json_of(empty),
            R"({"canvas":{"projectId":"p","draftJson":"{\"schema_version\":1}","createdAt":1,"updatedAt":2},)"
            R"("threads":[],"nodes":[],"groups":[],"groupItems":[],"edges":[],"view":null})");

  // Starts as a copy of the empty snapshot, so the canvas part of the expected text is the same in
  // both checks.
  CanvasSnapshot full = empty;
  full.threads.push_back({"t", "p", "T", CreativeThreadOrigin::Direct, std::nullopt, 1, 1});
  full.nodes.push_back(note_node());
  full.groups.push_back({"g", "p", "G", CanvasGroupRole::Base, 0, 0, 1, 1, 0, 1, 1});
  full.group_items.push_back({"p", "g", "n1", 0});
  // This edge joins a and b although the snapshot holds just node n1. Rows are written as given,
  // and references between them are not checked here.
  full.edges.push_back({"e", "p", "t", "a", "b", CanvasEdgeKind::Retry, 1, 1});
  full.view = CanvasView{"p", 1, 2, 2.4, 10.25, std::nullopt, "t", CanvasViewMode::Timeline, TimelineScope::All, 3};
  // The node's text is taken from json_of instead of being spelled out, since NodeOutsideThread
  // already fixes it. What this adds is the order of the sections and that each row is nested
  // unchanged.
  EXPECT_EQ(json_of(full),
            R"({"canvas":{"projectId":"p","draftJson":"{\"schema_version\":1}","createdAt":1,"updatedAt":2},)"
            R"("threads":[{"id":"t","projectId":"p","title":"T","origin":"direct","archivedAt":null,"createdAt":1,"updatedAt":1}],)"
            R"("nodes":[)" + json_of(note_node()) + R"(],)"
            R"("groups":[{"id":"g","projectId":"p","name":"G","role":"base","x":0.0,"y":0.0,"width":1.0,"height":1.0,"zIndex":0,"createdAt":1,"updatedAt":1}],)"
            R"("groupItems":[{"projectId":"p","groupId":"g","nodeId":"n1","ordinal":0}],)"
            R"("edges":[{"id":"e","projectId":"p","threadId":"t","fromNodeId":"a","toNodeId":"b","kind":"retry","ordinal":1,"createdAt":1}],)"
            R"("view":{"projectId":"p","panX":1.0,"panY":2.0,"zoom":2.4,"sourcePanelWidth":10.25,"activeNodeId":null,)"
            R"("focusedThreadId":"t","viewMode":"timeline","timelineScope":"all","updatedAt":3}})");
}

}  // namespace
}  // namespace lumenarch::records
