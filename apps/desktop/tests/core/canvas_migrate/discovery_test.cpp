// Discovery on hand-made databases: missing tables, the conversation-key
// rules, projects and times of a conversation, and the agent run columns.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/canvas_migrate/discovery.hpp"
#include "core/canvas_migrate/fixture.hpp"
#include "support/results.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using lumenarch::testing::TestDb;

// Each call gets a fresh database, so rows of one case cannot reach the next. The inventory is
// returned by value and outlives the database it was read from.
SourceInventory discover(const std::string& sql) {
  TestDb db;
  db.exec(test::kLooseSchema);
  if (!sql.empty()) db.exec(sql);
  return ok(discover_sources(db.state()));
}

// source id -> (items, jobs)
std::map<std::string, std::pair<std::size_t, std::size_t>> shape(const SourceInventory& inv) {
  // Reduces each source to two counts, so a case can state its whole result: `{"c1", {1, 0}}` is
  // source `c1` with one item and no jobs.
  std::map<std::string, std::pair<std::size_t, std::size_t>> out;
  for (const auto& [id, s] : inv.generation_sources) out[id] = {s.items.size(), s.jobs.size()};
  return out;
}

TEST(CanvasMigrateDiscovery, NoTablesNoSources) {
  TestDb db;
  // A database without a single table is not an error; it gives an empty inventory.
  const SourceInventory inv = ok(discover_sources(db.state()));
  EXPECT_TRUE(inv.project_names.empty());
  EXPECT_TRUE(inv.assets_by_store_path.empty());
  EXPECT_TRUE(inv.generation_sources.empty());
  EXPECT_TRUE(inv.agent_sources.empty());

  // Without `projects` a recorded project never counts.
  db.exec("CREATE TABLE analyses (id TEXT, asset_id TEXT, kind TEXT, payload TEXT, created_at INTEGER);"
          "INSERT INTO analyses VALUES ('m1','a1','generation_meta','{\"conversation_id\":\"c\",\"project_id\":\"P\"}',1)");
  const SourceInventory one = ok(discover_sources(db.state()));
  // Asserted first, because `at("c")` below would throw if the source were missing.
  ASSERT_EQ(one.generation_sources.size(), 1u);
  EXPECT_EQ(one.generation_sources.at("c").project_id, std::nullopt);
}

TEST(CanvasMigrateDiscovery, ConversationKeys) {
  using Shape = std::map<std::string, std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::string sql;
    Shape sources;
  };
  // The JSON is passed as an argument, not as part of the format string, so its braces need no
  // doubling. It sits inside an SQL literal and must not contain a single quote.
  auto meta = [](const char* id, const char* payload) {
    return fmt::format("INSERT INTO analyses VALUES ('{}','a-{}','generation_meta','{}',1);", id, id, payload);
  };
  auto job = [](const char* id, const char* payload) {
    return fmt::format("INSERT INTO task_queue VALUES ('{}','generation','{}',5);", id, payload);
  };
  // For an item the trimmed conversation id comes first, then the trimmed session id, which is
  // replaced by its mapped conversation if there is one. `" s1 "` finds the row of `s1` and yields
  // `" conv "` with its spaces, since a mapped value is not trimmed. With neither key the item is
  // dropped. A job uses its conversation id, then its own id, then the row id. The row id helps
  // only when the id is absent: the number 7 or a blank gives no source. In the last case an item
  // and a job meet under `j1`.
  const std::vector<Case> cases = {
      {"trimmed conversation id", meta("m", R"({"conversation_id":"  c1  "})"), {{"c1", {1, 0}}}},
      {"numeric conversation id and nothing else", meta("m", R"({"conversation_id":42})"), {}},
      {"mapped session, conversation as stored",
       "INSERT INTO generation_conversations VALUES ('s1',' conv ');" + meta("m", R"({"session_id":" s1 "})"),
       {{" conv ", {1, 0}}}},
      {"unmapped session", meta("m", R"({"session_id":"s2"})"), {{"s2", {1, 0}}}},
      {"conversation id before the session",
       "INSERT INTO generation_conversations VALUES ('s1','mapped');" +
           meta("m", R"({"conversation_id":"c","session_id":"s1"})"),
       {{"c", {1, 0}}}},
      {"neither key", meta("m", R"({"prompt":"p"})"), {}},
      {"not JSON", meta("m", "{oops"), {}},
      {"other analysis kinds", "INSERT INTO analyses VALUES ('m','a','caption','{\"conversation_id\":\"c\"}',1);", {}},
      {"job named by its row", job("j9", R"({"prompt":"p"})"), {{"j9", {0, 1}}}},
      {"job conversation before its id", job("j", R"({"id":"x","conversation_id":"c"})"), {{"c", {0, 1}}}},
      {"job payload null", job("j", "null"), {{"j", {0, 1}}}},
      {"job payload an array", job("j", "[1]"), {}},
      {"job payload a string", job("j", R"("text")"), {}},
      {"job id the number 7", job("j", R"({"id":7})"), {}},
      {"job id blank", job("j", R"({"id":"   "})"), {}},
      {"other task kinds", "INSERT INTO task_queue VALUES ('j','classification','{}',5);", {}},
      {"session and job row of one name", meta("m", R"({"session_id":"j1"})") + job("j1", "{}"), {{"j1", {1, 1}}}},
  };
  // The whole map is compared, so an unexpected extra source fails a case too.
  for (const Case& c : cases) EXPECT_EQ(shape(discover(c.sql)), c.sources) << c.name;
}

TEST(CanvasMigrateDiscovery, JobsAreCompleted) {
  // Only absent fields are filled in from the row. `j1` has a null payload and becomes an object
  // with the row's id and its time, -4 included. `j2` has both fields and keeps them as written,
  // even the time `"late"` and the spaces in its id.
  const SourceInventory inv = discover(
      "INSERT INTO task_queue VALUES ('j1','generation','null',-4);"
      "INSERT INTO task_queue VALUES ('j2','generation','{\"id\":\" j2 \",\"created_at\":\"late\",\"prompt\":\"p\"}',8);");
  EXPECT_EQ(inv.generation_sources.at("j1").jobs, std::vector<json::Value>{test::parse(R"({"created_at":-4,"id":"j1"})")});
  // The source key is the trimmed `j2`, while the job stored under it still says `" j2 "`.
  EXPECT_EQ(inv.generation_sources.at("j2").jobs,
            std::vector<json::Value>{test::parse(R"({"created_at":"late","id":" j2 ","prompt":"p"})")});
}

TEST(CanvasMigrateDiscovery, ProjectOfAConversation) {
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::string> project;
  };
  const std::string projects = "INSERT INTO projects VALUES ('P','p'),('Q','q');";
  // A conversation gets a project only when its items and jobs name exactly one that exists. In
  // the first case `P`, `gone` and `" P "` come down to `P`: the unknown one is ignored and the
  // last is trimmed. `P` together with `Q` is ambiguous and leaves the project unset.
  const std::vector<Case> cases = {
      {"one project twice and a missing one",
       "INSERT INTO analyses VALUES ('m1','a','generation_meta','{\"conversation_id\":\"c\",\"project_id\":\"P\"}',1),"
       "('m2','b','generation_meta','{\"conversation_id\":\"c\",\"project_id\":\"gone\"}',2);"
       "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"project_id\":\" P \"}',3);",
       "P"},
      {"two existing projects",
       "INSERT INTO analyses VALUES ('m1','a','generation_meta','{\"conversation_id\":\"c\",\"project_id\":\"P\"}',1);"
       "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"project_id\":\"Q\"}',3);",
       std::nullopt},
      {"only a missing project",
       "INSERT INTO analyses VALUES ('m1','a','generation_meta','{\"conversation_id\":\"c\",\"project_id\":\"x\"}',1);",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const SourceInventory inv = discover(projects + c.sql);
    EXPECT_EQ(inv.generation_sources.at("c").project_id, c.project) << c.name;
  }
}

TEST(CanvasMigrateDiscovery, EarliestPositiveTime) {
  struct Case {
    const char* name;
    std::string sql;
    std::int64_t created_at;
  };
  // An item at time 0 does not count as a time, so in the cases built on it the job alone decides.
  const std::string item0 = "INSERT INTO analyses VALUES ('m','a','generation_meta','{\"conversation_id\":\"c\"}',0);";
  // The result is the smallest time above zero among items and jobs, or 0 if there is none. Of 40,
  // -3, NULL and 30 it is 30. The value `1.7e9` equals 1700000000 but is not written as an integer
  // and is passed over; the row time 9 does not step in, because the job does have a `created_at`.
  const std::vector<Case> cases = {
      {"job time beside an item at 0",
       item0 + "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"created_at\":1700000000}',0);",
       1700000000},
      {"job time with an exponent does not count",
       item0 + "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"created_at\":1.7e9}',9);",
       0},
      {"row time given to a job without one",
       item0 + "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\"}',9);", 9},
      {"smallest positive of several",
       "INSERT INTO analyses VALUES ('m1','a','generation_meta','{\"conversation_id\":\"c\"}',40),"
       "('m2','b','generation_meta','{\"conversation_id\":\"c\"}',-3),('m3','d','generation_meta','{\"conversation_id\":\"c\"}',NULL);"
       "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"created_at\":30}',0);",
       30},
      {"only times at or before the epoch",
       "INSERT INTO analyses VALUES ('m','a','generation_meta','{\"conversation_id\":\"c\"}',-1);"
       "INSERT INTO task_queue VALUES ('j','generation','{\"conversation_id\":\"c\",\"created_at\":-5}',0);",
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(discover(c.sql).generation_sources.at("c").created_at, c.created_at) << c.name;
}

TEST(CanvasMigrateDiscovery, ItemsInTimeOrderAndSourcesInIdOrder) {
  const SourceInventory inv = discover(
      "INSERT INTO analyses VALUES ('m2','a2','generation_meta','{\"conversation_id\":\"a\"}',5),"
      "('m1','a1','generation_meta','{\"conversation_id\":\"a\"}',5),('m0','a0','generation_meta','{\"conversation_id\":\"a\"}',9),"
      "('x','a3','generation_meta','{\"conversation_id\":\"b\"}',1),('y','a4','generation_meta','{\"conversation_id\":\"a10\"}',1),"
      "('z','a5','generation_meta','{\"conversation_id\":\"é\"}',1);");
  std::vector<std::string> ids;
  for (const auto& [id, s] : inv.generation_sources) ids.push_back(id);
  // Ids are ordered by their bytes, not by number or language: `a10` comes before `b`, and `é`
  // comes last because its first UTF-8 byte, C3, is above all of ASCII.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a10", "b", "é"}));
  std::vector<std::string> items;
  for (const GenerationItem& i : inv.generation_sources.at("a").items) items.push_back(i.id);
  // `m1` and `m2` share time 5, so the id breaks the tie although `m2` was inserted first. `m0`
  // has the lowest id but time 9, so it comes last.
  EXPECT_EQ(items, (std::vector<std::string>{"m1", "m2", "m0"}));
}

TEST(CanvasMigrateDiscovery, SharedStorePathsKeepTheLastAsset) {
  const SourceInventory inv = discover(
      "INSERT INTO assets VALUES ('late','p1',20),('early','p1',10),"
      "('b','p2',5),('a','p2',5),('none',NULL,1);");
  // For `p1` the asset with time 20 wins over the one with 10, though it was inserted first. For
  // `p2` both have time 5 and the higher id, `b`, wins. The asset without a store path has no
  // entry.
  EXPECT_EQ(inv.assets_by_store_path, (std::unordered_map<std::string, std::string>{{"p1", "late"}, {"p2", "b"}}));
}

TEST(CanvasMigrateDiscovery, AgentRuns) {
  struct Case {
    const char* name;
    const char* refs;
    std::vector<std::string> expected;
  };
  // References count only if the whole text is one JSON array made up of strings. A single number
  // or trailing text discards the entire list, not just the bad part. Accepted strings are neither
  // trimmed nor deduplicated, and empty ones are kept.
  const std::vector<Case> cases = {
      {"strings unchanged", R"([" a ", "", "b"])", {" a ", "", "b"}},
      {"duplicates stay", R"(["a","a"])", {"a", "a"}},
      {"a number among strings", R"(["a", 1])", {}},
      {"comma-separated text", "a,b", {}},
      {"empty text", "", {}},
      {"an object", R"({"a":1})", {}},
      {"text after the array", R"(["a"] x)", {}},
  };
  for (const Case& c : cases) {
    // The doubled braces are the format library's escape and put a plain `{}` into the snapshot
    // column.
    const SourceInventory inv = discover(fmt::format(
        "INSERT INTO cloud_agent_runs VALUES ('r','conv','skill','done','make','{}',NULL,'{{}}',NULL,7)", c.refs));
    EXPECT_EQ(inv.agent_sources.at("r").reference_asset_ids, c.expected) << c.name;
  }

  // `r1` is a well-formed run without a time. `r2` names a project that has no row and has a
  // snapshot that is not JSON.
  const SourceInventory inv = discover(
      "INSERT INTO projects VALUES ('P','p');"
      "INSERT INTO cloud_agent_runs VALUES ('r1','conv','skill','done','make','[]','P','{\"artifacts\":[]}','f',NULL),"
      "('r2','c2','s2','failed','ask','[]','deleted','not json',NULL,3);");
  const AgentSource& r1 = inv.agent_sources.at("r1");
  EXPECT_EQ(r1.project_id, "P");
  EXPECT_EQ(r1.final_asset_id, "f");
  // A NULL time is read as 0.
  EXPECT_EQ(r1.created_at, 0);
  EXPECT_EQ(r1.snapshot, test::parse(R"({"artifacts":[]})"));
  EXPECT_EQ(r1.intent_prompt, "make");
  const AgentSource& r2 = inv.agent_sources.at("r2");
  // `deleted` is not in `projects`, so the run is kept but has no project.
  EXPECT_EQ(r2.project_id, std::nullopt);
  // An unreadable snapshot becomes null instead of failing the whole discovery.
  EXPECT_TRUE(r2.snapshot.is_null());
  EXPECT_EQ(r2.status, "failed");
  EXPECT_EQ(r2.created_at, 3);
}

TEST(CanvasMigrateDiscovery, UnreadableColumnsAreDatabaseErrors) {
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  };
  // Broken JSON is tolerated elsewhere, but a column of the wrong SQL type stops discovery. The
  // index counts the selected columns from zero, and the name is the text of the selected
  // expression. `COALESCE` turns a NULL time into 0, whereas 1.5 stays a real and is refused.
  const std::vector<Case> cases = {
      {"NULL payload", "INSERT INTO analyses VALUES ('m','a','generation_meta',NULL,1)",
       "db: Invalid column type Null at index: 2, name: payload"},
      {"real time", "INSERT INTO task_queue VALUES ('j','generation','{}',1.5)",
       "db: Invalid column type Real at index: 2, name: COALESCE(created_at,0)"},
      {"NULL project name", "INSERT INTO projects VALUES ('P',NULL)", "db: Invalid column type Null at index: 1, name: name"},
  };
  for (const Case& c : cases) {
    // A new database for each case, since a bad row left behind would make the following cases
    // fail for the wrong reason.
    TestDb db;
    db.exec(test::kLooseSchema);
    db.exec(c.sql);
    // Calls `discover_sources` directly, because the `discover` helper above expects success.
    EXPECT_EQ(error_text(discover_sources(db.state())), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
