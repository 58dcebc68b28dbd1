// Projected node writes, payload texts, lookups and checks on a real
// migrated library.
#include "core/project_canvas/projection_lookups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project_canvas/projection_fixture.hpp"

namespace lumenarch::core::project_canvas {
namespace {

using namespace lumenarch::testing;
using records::CanvasNodeKind;
using records::CanvasNodeRole;

// Adds a ready-made asset card, lock-holding wrappers for calls that need a connection, and a
// shortcut for asset rows with a role, thread and creation time.
class Lookups : public ProjectionFixture {
 protected:
  // A complete valid card in project p and thread A. Tests copy it and change single fields, so a
  // different result can be traced to the field that was changed.
  static records::NewCanvasNode card(std::string id) {
    records::NewCanvasNode n;
    n.id = std::move(id);
    n.project_id = "p";
    n.thread_id = "A";
    n.kind = CanvasNodeKind::Asset;
    n.role = CanvasNodeRole::Output;
    n.asset_id = "wide";
    n.payload_json = R"({"schema_version":1,"snapshot":{"name":"one"}})";
    n.x = 10;
    n.y = 20;
    n.width = 190;
    n.height = 172.5;
    n.z_index = 3;
    return n;
  }
  // The time is passed in rather than read from a clock, which lets tests tell a first write at
  // 100 from a replay at 200.
  Result<records::CanvasNode> upsert(const records::NewCanvasNode& n, std::int64_t now) {
    auto conn = lib.db().lock();
    return upsert_projected_node(conn.conn(), n, now);
  }
  // Runs f while the connection lock is held and returns its result by value, so nothing handed
  // back should point into the connection.
  template <class F>
  auto on_conn(F&& f) {
    auto conn = lib.db().lock();
    return f(conn.conn());
  }
  void put_asset_card(const std::string& id, const std::string& asset, const std::string& role,
                      const std::string& thread = "A", std::int64_t created = 1, bool hidden = false,
                      const std::string& project = "p") {
    // Uses the extra column texts of put_node for what a plain node lacks. The hidden time is 1 or
    // SQL NULL, and NULL means visible.
    put_node(id, "asset", 0, 0, 190, 220, ", role, asset_id, thread_id, hidden_at",
             ", '" + role + "', '" + asset + "', '" + thread + "', " + (hidden ? "1" : "NULL"), project);
    // put_node fixes created_at at 1, so the wanted time is set afterwards. updated_at stays 1.
    lib.exec("UPDATE canvas_nodes SET created_at=" + std::to_string(created) + " WHERE id='" + id + "'");
  }
};

// Replaying the same id refreshes the payload and updated_at but leaves position, size, stacking,
// lock and created_at as stored. This is what keeps a card where it was put when its content is
// projected again.
TEST_F(Lookups, UpsertInsertsThenKeepsGeometry) {
  records::CanvasNode first = ok(upsert(card("n"), 100));
  EXPECT_EQ(first.x, 10);
  // The first write also makes the asset a member of the project. The seeded library had no such
  // row, so the count of 1 comes from the upsert.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM project_assets WHERE project_id='p' AND asset_id='wide'"), "1");

  // Every geometry field that is checked below gets a value unlike the stored one, so an upsert
  // that overwrote it would show. For instance y goes from 20 to 999 and must still read 20.
  records::NewCanvasNode again = card("n");
  again.payload_json = R"({"schema_version":1,"snapshot":{"name":"two"}})";
  again.x = 999;
  again.y = 999;
  again.height = 50;
  again.z_index = 9;
  again.position_locked = true;
  records::CanvasNode second = ok(upsert(again, 200));
  EXPECT_EQ(second.payload_json, again.payload_json);
  EXPECT_EQ(second.updated_at, 200);
  EXPECT_EQ(second.created_at, 100);
  EXPECT_EQ(second.x, 10);
  EXPECT_EQ(second.y, 20);
  EXPECT_EQ(second.height, 172.5);
  EXPECT_EQ(second.z_index, 3);
  EXPECT_FALSE(second.position_locked);

  // A replay must not bring a hidden card back: hidden_at stays 150 while the payload returns to
  // the first text and updated_at moves to 300.
  lib.exec("UPDATE canvas_nodes SET hidden_at=150 WHERE id='n'");
  records::CanvasNode hidden = ok(upsert(card("n"), 300));
  EXPECT_EQ(hidden.hidden_at, 150);
  EXPECT_EQ(hidden.updated_at, 300);
  EXPECT_EQ(hidden.payload_json, card("n").payload_json);
}

// Role, asset, thread and project are part of what a stable id stands for, so a replay that
// changes one of them fails instead of rewriting the row.
TEST_F(Lookups, UpsertRefusesAnotherIdentity) {
  ok(upsert(card("n"), 100));
  const std::string refused = "project canvas: stable projection node id n replayed with different identity";
  // Five copies of the same card, each with one difference. The last drops the thread altogether,
  // which counts as a change just as much as naming thread B.
  std::vector<records::NewCanvasNode> changed(5, card("n"));
  changed[0].role = CanvasNodeRole::Final;
  changed[1].asset_id = "square";
  changed[2].thread_id = "B";
  changed[3].project_id = "q";
  changed[4].thread_id = std::nullopt;
  for (const auto& n : changed) EXPECT_THAT(upsert(n, 200), FailsWith(refused));
  // Here the identity matches but the payload lacks its snapshot, so the payload check is what
  // refuses it.
  records::NewCanvasNode bad = card("n");
  bad.payload_json = R"({"schema_version":1})";
  EXPECT_THAT(upsert(bad, 200), FailsWith("project canvas: invalid creative JSON: missing field `snapshot`"));
  // The time is still that of the first write, which shows that none of the six refused calls
  // touched the row.
  EXPECT_EQ(lib.scalar("SELECT updated_at FROM canvas_nodes WHERE id='n'"), "100");
}

// Compares whole texts, so member order, spacing and escaping are all fixed. Unset optional fields
// are written as null rather than left out.
TEST_F(Lookups, PayloadTexts) {
  records::PromptNodePayloadV1 p;
  p.text = "a \"cat\"";
  p.job_id = "J";
  EXPECT_EQ(ok(prompt_payload_json(p)),
            R"({"schema_version":1,"text":"a \"cat\"","applied_prompt":null,"provider":null,)"
            R"("provider_session_id":null,"job_id":"J","turn_key":null,"ratio":null,"visual_profile":null,)"
            R"("status":null})");
  // Filling the two optional fields changes only their own places in the text; the profile
  // reference becomes a nested object with profile_id, version and hash.
  p.visual_profile = records::VisualProfileRefV1{"vp", 2, "h"};
  p.status = "running";
  EXPECT_EQ(ok(prompt_payload_json(p)),
            R"({"schema_version":1,"text":"a \"cat\"","applied_prompt":null,"provider":null,)"
            R"("provider_session_id":null,"job_id":"J","turn_key":null,"ratio":null,)"
            R"("visual_profile":{"profile_id":"vp","version":2,"hash":"h"},"status":"running"})");
  // The null rule holds inside nested objects as well: the missing height, run_id and artifact_id
  // each appear as null.
  records::AssetNodePayloadV1 a;
  a.snapshot = {"x.png", 640, std::nullopt};
  a.execution = records::AssetExecutionRefV1{"J", "T", std::nullopt, std::nullopt};
  EXPECT_EQ(ok(asset_payload_json(a)),
            R"({"schema_version":1,"snapshot":{"name":"x.png","width":640,"height":null},)"
            R"("execution":{"job_id":"J","turn_key":"T","run_id":null,"artifact_id":null}})");
}

// Three assets share one stored path. The rows created at 9 win over the one created at 5, and of
// those two the lookup must settle on new-b.
TEST_F(Lookups, AssetsByStoredPath) {
  lib.add_named_asset("old", "old", 5, "store_path, width, height", "'/lib/same.png', -1, 4294967296");
  lib.add_named_asset("new-b", "b", 9, "store_path, width, height", "'/lib/same.png', 4294967295, 0");
  lib.add_named_asset("new-a", "a", 9, "store_path", "'/lib/same.png'");
  auto found = on_conn([](db::Connection& c) { return asset_by_store_path(c, "/lib/same.png"); });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "new-b");
  // 4294967295 is the largest value of an unsigned 32-bit integer and is kept, as is 0. The bounds
  // themselves are valid sizes.
  EXPECT_EQ((*found)->width, 4294967295u);
  EXPECT_EQ((*found)->height, 0u);
  auto sized = on_conn([](db::Connection& c) { return asset_name_and_size(c, "old"); });
  ASSERT_TRUE(sized && *sized);
  // Sizes outside the unsigned 32-bit range read as absent instead of wrapping: -1 is below it and
  // 4294967296 is one above it. The lookup itself still succeeds.
  EXPECT_EQ((*sized)->width, std::nullopt);
  EXPECT_EQ((*sized)->height, std::nullopt);
  // Turns an empty lookup result into an error naming the id, and passes a found asset through
  // unchanged.
  EXPECT_EQ(error_text(require_asset_found(std::nullopt, "zz")), "not found: asset zz");
  EXPECT_EQ(ok(require_asset_found(**sized, "old")).name, "old");
  // An unknown path is a successful call with an empty result, not an error.
  EXPECT_FALSE(ok(on_conn([](db::Connection& c) { return asset_by_store_path(c, "/nowhere"); })).has_value());
  EXPECT_TRUE(ok(on_conn([](db::Connection& c) { return asset_has_store_path(c, "wide", "/lib/wide.png"); })));
  EXPECT_FALSE(ok(on_conn([](db::Connection& c) { return asset_has_store_path(c, "wide", "/lib/square.png"); })));
}

TEST_F(Lookups, ReferenceAssetNames) {
  StoredPathAsset row{"wide", "wide.png", 640, 480};
  // When a row was found its name and size are used and the path is ignored, even though the path
  // ends in another file name.
  ReferenceAsset from_row = reference_asset(row, "/elsewhere/x.png");
  EXPECT_EQ(from_row.asset_id, "wide");
  EXPECT_EQ(from_row.name, "wide.png");
  EXPECT_EQ(from_row.height, 480u);
  // Without a row the name comes from the last path component. A trailing slash is ignored, so
  // `/shots/dir/` gives `dir`, while a path with no usable last component, or one that is not
  // valid UTF-8, gets the fixed fallback name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/shots/cat.final.png", "cat.final.png"},
      {"/shots/dir/", "dir"},
      {"plain", "plain"},
      {"/shots/\xff\xfe.png", "参考素材"},
      {"/", "参考素材"},
      {"", "参考素材"},
      {"/shots/..", "参考素材"},
  };
  for (const auto& [path, name] : names) {
    ReferenceAsset r = reference_asset(std::nullopt, path);
    EXPECT_EQ(r.name, name) << path;
    EXPECT_EQ(r.asset_id, std::nullopt);
    EXPECT_EQ(r.width, std::nullopt);
  }
}

// Several rows break more than one rule at once, so the message shows which check comes first.
// Reordering the checks would change the reported error even if the same nodes were refused.
TEST_F(Lookups, ParentChecksInOrder) {
  put_asset_card("out", "wide", "output");
  put_asset_card("fin-hidden", "wide", "final", "A", 1, true);
  put_asset_card("other-hidden", "wide", "output", "B", 1, true);
  put_asset_card("ref", "wide", "reference");
  put_asset_card("q-out", "wide", "output", "Q", 1, false, "q");
  put_node("prompt", "prompt", 0, 0, 260, 148, ", thread_id", ", 'A'");
  put_node("loose", "asset", 0, 0, 190, 220, ", role, asset_id", ", 'reference', 'wide'");
  // q-out lies in another project and another thread, and the project is reported. other-hidden is
  // hidden and in thread B, and the thread is reported. loose has no thread and the wrong role,
  // and again the thread is reported. A blank id of two spaces counts as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out", "<ok>"},
      {"  ", "project canvas: parent node id must not be empty"},
      {"none", "not found: canvas parent node none"},
      {"q-out", "project canvas: parent node q-out belongs to another project"},
      {"other-hidden", "project canvas: parent node other-hidden belongs to another creative thread"},
      {"loose", "project canvas: parent node loose belongs to another creative thread"},
      {"fin-hidden", "not found: visible canvas parent node fin-hidden"},
      {"ref", "project canvas: parent node ref must be an output, intermediate, or final asset"},
      {"prompt", "project canvas: parent node prompt must be an output, intermediate, or final asset"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(error_text(on_conn([&](db::Connection& c) { return require_parent_node(c, "p", "A", id); })), expected)
        << id;
  }
}

// References are looser than parents: neither the thread nor the role has to match. The card must
// be a visible asset of the project whose stored path is the given one.
TEST_F(Lookups, ReferenceChecksInOrder) {
  put_asset_card("card-b", "wide", "output", "B");  // another thread is fine
  put_asset_card("hidden", "wide", "reference", "A", 1, true);
  put_asset_card("q-card", "wide", "reference", "Q", 1, false, "q");
  put_node("prompt", "prompt", 0, 0, 260, 148, ", thread_id", ", 'A'");
  put_node("no-asset", "asset", 0, 0, 190, 220, ", role", ", 'reference'");
  put_asset_card("square-card", "square", "reference");
  // no-asset has an asset kind but a null asset_id, so it has no path to compare and gets the same
  // mismatch error as square-card, whose path is a different file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"card-b", "<ok>"},
      {"", "project canvas: reference node id must not be empty"},
      {"none", "not found: canvas reference node none"},
      {"q-card", "project canvas: reference node q-card belongs to another project"},
      {"hidden", "not found: visible canvas reference node hidden"},
      {"prompt", "project canvas: reference node prompt must be an asset"},
      {"no-asset", "project canvas: reference node no-asset does not match reference asset path"},
      {"square-card", "project canvas: reference node square-card does not match reference asset path"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(error_text(on_conn([&](db::Connection& c) { return require_reference_node(c, "p", id, "/lib/wide.png"); })),
              expected)
        << id;
  }
}

TEST_F(Lookups, ContinuationAndCardsOfAPath) {
  // Runs the lookup afresh on each call, so the same question can be asked again as cards are
  // added.
  auto continuation = [&] {
    return on_conn([](db::Connection& c) { return continuation_node_for_asset(c, "p", "A", "wide"); });
  };
  // Having no card to continue from is an ordinary empty result.
  EXPECT_EQ(ok(continuation()), std::nullopt);
  put_asset_card("vis-out", "wide", "output", "A", 5);
  put_asset_card("hid-final", "wide", "final", "A", 6, true);
  put_asset_card("ref", "wide", "reference", "A", 7);
  put_asset_card("other-thread", "wide", "output", "B", 8);
  // Four cards show the asset, but one is hidden, one is a reference and one is in thread B. That
  // leaves vis-out as the single match.
  EXPECT_EQ(ok(continuation()), "vis-out");
  // A second visible match makes the lookup fail rather than choose the newer one, since a guess
  // could continue from the wrong card.
  put_asset_card("vis-inter", "wide", "intermediate", "A", 9);
  EXPECT_EQ(error_text(continuation()),
            "project canvas: asset wide matches multiple visible continuation nodes in project p thread A; use an "
            "exact node id");

  // The oldest visible card of the project, any role and thread.
  put_asset_card("hidden-oldest", "wide", "reference", "A", 1, true);
  // Of the visible cards the creation times are 5, 7, 8 and 9, so vis-out wins with 5. The hidden
  // card created at 1 is older but is passed over.
  EXPECT_EQ(ok(on_conn([](db::Connection& c) { return asset_node_for_store_path(c, "p", "/lib/wide.png"); })),
            "vis-out");
  EXPECT_EQ(ok(on_conn([](db::Connection& c) { return asset_node_for_store_path(c, "q", "/lib/wide.png"); })),
            std::nullopt);

  // Draws an input edge from the hidden card to a prompt, so the next checks can tell edge lookups
  // from the visible-card lookup above.
  lib.exec("INSERT INTO canvas_nodes (id, project_id, thread_id, kind, payload_json, x, y, width, height, created_at, "
           "updated_at) VALUES ('P', 'p', 'A', 'prompt', '{\"schema_version\":1,\"text\":\"t\"}', 0, 0, 260, 148, 1, 1);"
           "INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind, ordinal, created_at) "
           "VALUES ('e', 'p', 'A', 'hidden-oldest', 'P', 'input', 0, 1)");
  auto source = [&](std::string project, std::string path) {
    return ok(on_conn([&](db::Connection& c) { return input_edge_source(c, "e", project, path); }));
  };
  EXPECT_EQ(source("p", "/lib/wide.png"), "hidden-oldest");  // hidden sources count
  // The edge exists in both of the next calls, yet its source has the wrong stored path in the
  // first and lies in another project in the second. Each mismatch gives an empty result, not an
  // error.
  EXPECT_EQ(source("p", "/lib/square.png"), std::nullopt);
  EXPECT_EQ(source("q", "/lib/wide.png"), std::nullopt);
  // This lookup takes only the edge id, so neither path nor project can filter the source out.
  EXPECT_EQ(ok(on_conn([](db::Connection& c) { return edge_source(c, "e"); })), "hidden-oldest");
  EXPECT_EQ(ok(on_conn([](db::Connection& c) { return edge_source(c, "none"); })), std::nullopt);
  EXPECT_EQ(ok(on_conn([](db::Connection& c) { return thread_for_generation_conversation(c, "c"); })), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::core::project_canvas
