/*
 * Gives canvas tests a freshly seeded library and short helpers that put rows in and read them
 * back. gtest builds the fixture anew for each test, so SetUp seeds the projects, canvases,
 * threads and assets first, and the put_ helpers then add nodes, groups or a workflow with plain
 * SQL on the shared `lib`. Afterwards node and position read single rows back through get_node,
 * while dump turns the tables into text so that two calls can be compared for a change.
 */
#pragma once
// A migrated library for the placement and projection tests: projects p and
// q with their canvases, threads A and B in p, Q in q, an archived thread X
// in p, and assets with stored paths and sizes. Every seeded time is 1, so a
// write by the code under test shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/project_canvas/project_canvas.hpp"
#include "db/connection.hpp"
#include "records/canvas_inputs.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::project_canvas {

class ProjectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.exec(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at) VALUES "
        "('p', 'P', '', 'blank:p', 1, 1), ('q', 'Q', '', 'blank:q', 1, 1);"
        "INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('p', 1, 1), ('q', 1, 1);"
        "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at, archived_at) VALUES "
        "('A', 'p', 'a', 'direct', 1, 1, NULL), ('B', 'p', 'b', 'direct', 1, 1, NULL),"
        "('Q', 'q', 'q', 'direct', 1, 1, NULL), ('X', 'p', 'x', 'direct', 1, 1, 1);");
    // The last two arguments name extra columns and their SQL values, so strings in them carry
    // their own quotes. `bare` is given no size, which leaves one asset with a stored path but no
    // dimensions.
    lib.add_named_asset("wide", "wide.png", 1, "store_path, width, height", "'/lib/wide.png', 640, 480");
    lib.add_named_asset("square", "square.png", 1, "store_path, width, height", "'/lib/square.png', 100, 100");
    lib.add_named_asset("bare", "bare.png", 1, "store_path", "'/lib/bare.png'");
  }

  // Inserts a node row directly (no checks), visible unless `hidden`.
  void put_node(const std::string& id, const std::string& kind, double x, double y, double w, double h,
                const std::string& extra_columns = "", const std::string& extra_values = "",
                const std::string& project = "p") {
    // The payload follows the kind, and a kind other than prompt or note falls through to the
    // asset snapshot. A misspelt kind would therefore get an asset payload here.
    const std::string payload = kind == "prompt" ? R"({"schema_version":1,"text":"t"})"
                                : kind == "note" ? R"({"schema_version":1,"text":""})"
                                                 : R"({"schema_version":1,"snapshot":{"name":"n"}})";
    // The extra texts are pasted right after the fixed columns and values, so each must begin with
    // a comma and both must hold the same number of items, as in `, thread_id` with `, 'A'`. Ids
    // are pasted unescaped and must not contain a single quote.
    lib.exec("INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, "
             "updated_at" + extra_columns + ") VALUES ('" + id + "', '" + project + "', '" + kind + "', '" + payload +
             "', " + num(x) + ", " + num(y) + ", " + num(w) + ", " + num(h) + ", 1, 1" + extra_values + ")");
  }
  // A visible note (no thread, no role) as plain content.
  void put_box(const std::string& id, double x, double y, double w, double h) { put_node(id, "note", x, y, w, h); }
  void put_group(const std::string& id, double x, double y, double w, double h) {
    lib.exec("INSERT INTO canvas_groups (id, project_id, name, x, y, width, height, created_at, updated_at) VALUES ('" +
             id + "', 'p', 'g', " + num(x) + ", " + num(y) + ", " + num(w) + ", " + num(h) + ", 1, 1)");
  }
  void put_workflow(const std::string& document) {
    lib.exec("INSERT INTO canvas_workflows (project_id, revision, document_json) VALUES ('p', 1, " +
             testing::sql_text(document) + ")");
  }

  records::CanvasNode node(const std::string& id) {
    auto conn = lib.db().lock();
    auto found = testing::ok(get_node(conn.conn(), id));
    // A missing row records a failure but does not stop the test. The caller goes on with a
    // default node, so later comparisons may fail too.
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(records::CanvasNode{});
  }
  std::pair<double, double> position(const std::string& id) {
    records::CanvasNode n = node(id);
    return {n.x, n.y};
  }

  // Every row of the canvas tables and links, and the times a projection
  // moves, as one text.
  std::string dump() {
    std::string s;
    // Each query sorts in a subselect before json_group_array folds the rows together, so the text
    // does not depend on insertion order. Only listed columns show: a thread's changed title, for
    // example, would leave the dump as it was.
    for (const char* q : {
             "SELECT json_group_array(json_array(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
             "height,z_index,position_locked,hidden_at,created_at,updated_at)) FROM (SELECT * FROM canvas_nodes ORDER "
             "BY id)",
             "SELECT json_group_array(json_array(id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
             "created_at)) FROM (SELECT * FROM canvas_edges ORDER BY id)",
             "SELECT json_group_array(json_array(thread_id,generation_conversation_id,created_at)) FROM (SELECT * FROM "
             "thread_generation_links ORDER BY 1,2)",
             "SELECT json_group_array(json_array(project_id,asset_id)) FROM (SELECT * FROM project_assets ORDER BY 1,2)",
             "SELECT json_group_array(json_array(id,updated_at)) FROM (SELECT * FROM projects ORDER BY id)",
             "SELECT json_group_array(json_array(project_id,updated_at)) FROM (SELECT * FROM project_canvases ORDER BY "
             "1)",
             "SELECT json_group_array(json_array(id,updated_at)) FROM (SELECT * FROM creative_threads ORDER BY id)",
         }) {
      s += lib.scalar(q);
      s += '\n';
    }
    return s;
  }

  // Seventeen significant digits carry a double through SQL text unchanged, where std::to_string
  // would cut it to six decimals. The longest output is 24 characters, so the buffer is ample.
  static std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  testing::TestLibrary lib;
};

}  // namespace lumenarch::core::project_canvas
