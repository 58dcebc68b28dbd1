// A caption through the program's bridge with the fake Codex tool: the new
// row and its event, and the naming that an import starts once the setting
// is on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codex/fake_codex.hpp"
#include "support/images.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace std::chrono_literals;
using namespace lumenarch::testing;
namespace fx = lumenarch::testing::images;

TEST(DescribeE2E, ACaptionIsStoredAndAnnounced) {
  codex::testing::FakeCodex fake;
  // The shell's printf turns the escaped \n into a line break, so the tool answers with two
  // labelled lines.
  fake.scenario("each", "thread th-9; agent \"$(printf '**氛围**：安静\\n**色调**：冷')\"");
  TempDir dir;
  const std::string picture = (dir / "p.png").string();
  write_file(picture, fx::png(fx::flat(10, 10, 1, 2, 3)));
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.sql(fmt::format("INSERT INTO assets (id, name, created_at, store_path) VALUES ('a', 'a', 1, {})",
                      sql_text(picture)));

  Answer a = app.call("codex_describe_asset", R"({"assetId":"a","jobId":"j"})");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(a.value.is_string());
  // The bridge answer is the id of the new analysis row. Two labelled lines are stored as mood and
  // palette, and the parse status is partial.
  EXPECT_EQ(app.scalar("SELECT id || '|' || provider || '|' || json_extract(payload, '$.parse_status') FROM analyses"),
            a.value.as_string() + "|codex|partial");
  EXPECT_EQ(app.scalar("SELECT json_extract(payload, '$.dimensions') FROM analyses"), R"({"mood":"安静","palette":"冷"})");
  const auto events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "analyses://changed");
  EXPECT_EQ(events[0].payload, R"({"asset_id":"a","kind":"caption"})");
  // Cancelling a job that has already finished is no error and answers null.
  EXPECT_EQ(app.call("cancel_codex_describe", R"({"jobId":"j"})").json, "null");
}

TEST(DescribeE2E, AnImportIsNamedOnlyWithTheSettingOn) {
  codex::testing::FakeCodex fake;
  // The first line of this answer becomes the asset's name and the second the caption text.
  fake.scenario("each", "agent \"$(printf '红色方块\\n一块红色')\"");
  TempDir dir;
  LibraryApp app;
  ASSERT_TRUE(app.started());
  // The shade gives each import a different picture. Doubled braces are fmt's escape for single
  // ones, and the path goes into the JSON unescaped, so it must hold no quotes or backslashes. A
  // failed import yields an empty id instead of throwing.
  auto import = [&](const std::string& file, std::uint8_t shade) {
    const std::string p = (dir / file).string();
    write_file(p, fx::png(fx::flat(10, 10, shade, 0, 0)));
    Answer a = app.call("import_files", fmt::format(R"({{"sources":["{}"]}})", p));
    EXPECT_TRUE(a.ok) << a.error;
    return a.value.is_array() ? a.value.as_array().at(0)["id"].as_string() : std::string();
  };
  const std::string off = import("off.png", 100);
  ASSERT_TRUE(app.call("update_settings", R"({"settings":{"auto_analyze_on_ingest":true}})").ok);
  const std::string on = import("on.png", 200);
  // The naming runs after the import call has returned, so the rows are read only once both events
  // are in.
  ASSERT_TRUE(app.wait_events("codex://auto-active", 2));
  EXPECT_EQ(app.scalar("SELECT name FROM assets WHERE id = " + sql_text(on)), "红色方块");
  EXPECT_EQ(app.scalar("SELECT json_extract(payload, '$.text') FROM analyses WHERE asset_id = " + sql_text(on)),
            "一块红色");
  // One call for two imports shows that the picture imported with the setting off never reached
  // the tool.
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(app.scalar("SELECT name FROM assets WHERE id = " + sql_text(off)), "off");
}

}  // namespace
}  // namespace lumenarch::e2e
