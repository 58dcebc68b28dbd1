// The label commands of local classification through the bridge: answers and
// messages, the rows, revision and label jobs each leaves, the change event
// after a success and none after a failure; and the manual tag editor's
// examples for both tag sources.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Joins the rows of a one-column query with single spaces, so a test can compare a whole table as
// one string: rows "Cat" and "Dog" give "Cat Dog", no rows give "". The order is the query's own,
// so a caller without a fixed ORDER BY would compare by chance.
std::string joined(LibraryApp& app, const std::string& sql) {
  std::string out;
  for (const auto& v : column_values(app, sql)) out += (out.empty() ? "" : " ") + v;
  return out;
}

// Tests compare this with a value read earlier in the same test, as in `rev0 + 1`, so they do not
// depend on the number a launch starts with.
std::int64_t revision(LibraryApp& app) {
  return app.count("SELECT revision FROM local_classification_state WHERE id = 1");
}
// Sorted by rowid, not by name, so the text also shows the order of queueing: "other loc" and "loc
// other" are different results. The inner join drops a job whose tag row does not exist.
std::string jobs(LibraryApp& app) {
  return joined(app, "SELECT t.name FROM local_label_jobs j JOIN tags t ON t.id = j.tag_id ORDER BY j.rowid");
}
// "name/description/enabled" by name.
std::string labels(LibraryApp& app) {
  // An empty description leaves two slashes in a row, as in "two//1".
  return joined(app, "SELECT name || '/' || classification_description || '/' || classification_enabled FROM tags "
                     "ORDER BY name");
}
std::string links(LibraryApp& app) {
  // Sorts by the composed text, which makes the result independent of the order of insertion;
  // "a1:leg:…" comes before "a1:loc:…".
  return joined(app, "SELECT l.asset_id || ':' || t.name || ':' || l.origin FROM asset_tags l JOIN tags t ON "
                     "t.id = l.tag_id ORDER BY 1");
}
std::string rejections(LibraryApp& app) {
  return joined(app, "SELECT r.asset_id || ':' || t.name FROM local_tag_rejections r JOIN tags t ON t.id = r.tag_id "
                     "ORDER BY 1");
}

// `n` counts copies of `s`, not bytes. "字" takes three bytes in UTF-8, so 600 copies are 600
// characters but 1800 bytes, which tells a limit in characters from one in bytes. Zero or a
// negative `n` gives "".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON array of `n` asset ids "x0", "x1", ….
std::string many_ids(int n) {
  // The comma goes in front of each id but the first: two ids give ["x0","x1"], none give []. No
  // test adds assets with these names.
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  return out + "]";
}

// The state a refused call must leave alone.
struct Snapshot {
  // The order of the fields must match the initializer list in snapshot(). Four of them are
  // strings, so a swap there would still compile.
  std::int64_t revision;
  std::string labels, jobs, links, rejections;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(LibraryApp& app) {
  return {revision(app), labels(app), jobs(app), links(app), rejections(app)};
}

// GoogleTest builds a new fixture object for each test, so each test gets its own LibraryApp and
// no rows or events carry over between tests.
class LabelCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on against a
    // program that did not start.
    ASSERT_TRUE(app.started());
    // The tests compare the complete contents of the tag tables, so tags already there after the
    // launch would break them.
    app.sql("DELETE FROM tags");
    // These are the assets that links and rejections refer to; an id outside the library fails on
    // the foreign key, as the refusals of the example command show.
    for (const char* id : {"a1", "a2", "a3"}) app.add_asset({.id = id, .name = id, .created_at = 1});
  }
  // A call that must succeed with `answer` and send one change event, or
  // none when `event` is false.
  std::string succeed(std::string_view cmd, const std::string& args, bool event = true) {
    // Takes the events after the call, so the next call's count starts from none and a later check
    // for no events covers what came after the last success. The checks are EXPECTs: after a
    // failure the answer is still returned and the test goes on.
    auto a = app.call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " " << args << ": " << a.error;
    auto events = app.take_events();
    EXPECT_EQ(count_events(events, "library://assets-changed"), event ? 1u : 0u) << cmd << " " << args;
    return a.json;
  }
  LibraryApp app;
};

TEST_F(LabelCommandsE2E, SavingCreatesRenamesAndRefusesWithTheExactMessages) {
  const std::int64_t rev0 = revision(app);
  const std::string cat = succeed("local_classification_save_label",
                                  R"({"name":"  #Cat ","description":"  四条腿  ","enabled":true})");
  // Fatal because the next line cuts the id out with substr(1, 26), which throws on an empty
  // answer. 28 characters less the two quotes leave the 26 of the id.
  ASSERT_EQ(cat.size(), 28u) << cat;  // a quoted ULID
  const std::string cat_id = cat.substr(1, 26);
  // The name arrived as "  #Cat " and the description with spaces around it: both are trimmed and
  // the leading # is dropped before storing.
  EXPECT_EQ(labels(app), "Cat/四条腿/1");
  EXPECT_EQ(app.scalar("SELECT source FROM tags"), "manual");
  EXPECT_EQ(revision(app), rev0 + 1);
  EXPECT_EQ(jobs(app), "Cat");

  // Renamed in another letter case with its id: same id, same one job.
  EXPECT_EQ(succeed("local_classification_save_label",
                    R"({"id":")" + cat_id + R"(","name":"cat","description":"","enabled":true})"),
            cat);
  EXPECT_EQ(labels(app), "cat//1");
  EXPECT_EQ(revision(app), rev0 + 2);
  EXPECT_EQ(jobs(app), "cat");

  // A disabled label raises the revision but is not queued; enabling it
  // through save queues it.
  const std::string dog = succeed("local_classification_save_label",
                                  R"({"id":null,"name":"Dog","description":"d","enabled":false})");
  EXPECT_EQ(revision(app), rev0 + 3);
  EXPECT_EQ(jobs(app), "cat");
  // `dog` still has its JSON quotes and goes into the arguments as it is, while `cat_id` was cut
  // free of them and needs quotes written around it.
  succeed("local_classification_save_label",
          R"({"id":)" + dog + R"(,"name":"Dog","description":"d","enabled":true})");
  EXPECT_EQ(jobs(app), "cat Dog");

  // Up to 600 characters counted before trimming, stored trimmed.
  succeed("local_classification_save_label",
          R"({"id":)" + dog + R"(,"name":"Dog","description":" )" + repeat("字", 598) + R"( ","enabled":true})");
  // 598 characters and two spaces make exactly 600 before trimming, so the call passes and 598 are
  // stored. SQLite's length() counts characters of a text, not bytes.
  EXPECT_EQ(app.scalar("SELECT length(classification_description) FROM tags WHERE name = 'Dog'"), "598");
  succeed("local_classification_save_label",
          R"({"id":)" + dog + R"(,"name":"Dog","description":")" + repeat("字", 600) + R"(","enabled":true})");
  EXPECT_EQ(app.scalar("SELECT length(classification_description) FROM tags WHERE name = 'Dog'"), "600");

  const Snapshot before = snapshot(app);
  // CAT and cAt clash with the stored "cat" whatever the letter case, the second one while
  // renaming another label. 600 characters and one space make 601 before trimming and are refused,
  // though the trimmed text would fit. "###" has nothing left once the # signs are gone. In the
  // raw string \n stays a JSON escape, so the parsed name holds a real line break.
  const std::vector<Refusal> refusals = {
      {R"({"name":"CAT","description":"","enabled":true})", "同名标签已存在，请编辑已有标签"},
      {R"({"id":)" + dog + R"(,"name":"cAt","description":"","enabled":true})", "同名标签已存在，请编辑已有标签"},
      {R"({"id":"01HZZZZZZZZZZZZZZZZZZZZZZZ","name":"Bird","description":"","enabled":true})", "标签已不存在"},
      {R"({"name":"Bird","description":")" + repeat("字", 601) + R"(","enabled":true})", "分类说明最多 600 字"},
      {R"({"name":"Bird","description":")" + repeat("字", 600) + R"( ","enabled":true})", "分类说明最多 600 字"},
      {R"({"name":"###","description":"","enabled":true})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"name":"two\nlines","description":"","enabled":true})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"name":")" + repeat("字", 41) + R"(","description":"","enabled":true})", "标签需为 1–40 个字符，不能包含换行"},
      {R"({"name":"Bird","description":""})",
       "invalid args `enabled` for command `local_classification_save_label`: command "
       "local_classification_save_label missing required key enabled"},
  };
  expect_refusals(app, "local_classification_save_label", refusals);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(snapshot(app), before);
}

TEST_F(LabelCommandsE2E, TheListGivesEveryLabelWithItsCountsInOrder) {
  // One label for each way to have or lack examples: t3 has a local and a legacy link, t2 a manual
  // link, and t1 no link but a rejection.
  app.sql("INSERT INTO tags (id, name, classification_description, classification_enabled) VALUES "
          "('t1', 'b', '说明', 1), ('t2', 'A', '', 0), ('t3', 'c', '', 1);"
          "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a1', 't3', 'local'), ('a2', 't3', 'legacy'),"
          " ('a1', 't2', 'manual');"
          "INSERT INTO local_tag_rejections VALUES ('a3', 't1')");
  // Links of any of the three origins count, so t3 has 2, while t1's rejection adds nothing to its
  // 0. A manual link or a rejection makes `has_examples` true; local and legacy links do not. The
  // rows come with the highest count first. Reading sends no event, hence `false`.
  EXPECT_EQ(succeed("local_classification_labels", "{}", false),
            R"([{"id":"t3","name":"c","description":"","enabled":true,"count":2,"has_examples":false},)"
            R"({"id":"t2","name":"A","description":"","enabled":false,"count":1,"has_examples":true},)"
            R"({"id":"t1","name":"b","description":"说明","enabled":true,"count":0,"has_examples":true}])");
}

TEST_F(LabelCommandsE2E, DeletingTakesLinksRejectionsAndJobsAlong) {
  app.sql("INSERT INTO tags (id, name) VALUES ('t1', 'one'), ('t2', 'two');"
          "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a1', 't1', 'manual'), ('a2', 't2', 'local');"
          "INSERT INTO local_tag_rejections VALUES ('a3', 't1');"
          "INSERT INTO local_label_jobs VALUES ('t1'), ('t2')");
  const std::int64_t rev0 = revision(app);
  // Unknown ids and an empty list delete nothing: no revision, still the event.
  EXPECT_EQ(succeed("local_classification_delete_labels", R"({"tagIds":[]})"), "null");
  EXPECT_EQ(succeed("local_classification_delete_labels", R"({"tagIds":["none"]})"), "null");
  EXPECT_EQ(revision(app), rev0);
  // The list names t1 twice and an unknown id once, yet the revision rises by one: it counts the
  // call that deleted something, not the ids.
  EXPECT_EQ(succeed("local_classification_delete_labels", R"({"tagIds":["t1","none","t1"]})"), "null");
  EXPECT_EQ(revision(app), rev0 + 1);
  // t2 was inserted with an id and a name alone, so the empty description and the 1 are the
  // defaults of the table.
  EXPECT_EQ(labels(app), "two//1");
  EXPECT_EQ(links(app), "a2:two:local");
  EXPECT_EQ(rejections(app), "");
  EXPECT_EQ(jobs(app), "two");
}

TEST_F(LabelCommandsE2E, ExamplesTurnLocalLinksIntoRejectionsAndBack) {
  app.sql("INSERT INTO tags (id, name, classification_enabled) VALUES ('t', 'cat', 0), ('u', 'dog', 1);"
          "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a1', 't', 'local'), ('a2', 't', 'legacy'),"
          " ('a1', 'u', 'local')");
  const std::int64_t rev0 = revision(app);
  // a1 is listed twice and must end as one rejection. Its link is local and a2's is legacy; the
  // negative example removes both. a1's link to dog belongs to another label and stays.
  EXPECT_EQ(succeed("local_classification_example", R"({"tagId":"t","assetIds":["a1","a2","a1"],"positive":false})"),
            "null");
  EXPECT_EQ(links(app), "a1:dog:local");
  EXPECT_EQ(rejections(app), "a1:cat a2:cat");
  EXPECT_EQ(revision(app), rev0 + 1);
  EXPECT_EQ(jobs(app), "cat");  // queued though the label is disabled

  // a1 turns from a rejection back into a link, a3 gets a link it did not have, and a2 is not
  // named and stays rejected.
  succeed("local_classification_example", R"({"tagId":"t","assetIds":["a1","a3"],"positive":true})");
  // Confirming a link the classifier made changes its origin from local to manual without adding a
  // second link.
  succeed("local_classification_example", R"({"tagId":"u","assetIds":["a1"],"positive":true})");
  EXPECT_EQ(links(app), "a1:cat:manual a1:dog:manual a3:cat:manual");
  EXPECT_EQ(rejections(app), "a2:cat");
  EXPECT_EQ(revision(app), rev0 + 3);
  // cat was queued by the first call and stays there once, in its old place; dog joins behind it.
  EXPECT_EQ(jobs(app), "cat dog");

  const Snapshot before = snapshot(app);
  // The last case mixes a2, which exists and is rejected, with an unknown asset. The snapshot
  // afterwards shows that nothing was kept for a2 either, so the call succeeds or fails as a
  // whole.
  const std::vector<Refusal> refusals = {
      {R"({"tagId":"t","assetIds":[],"positive":true})", "请选择 1–100 张示例素材"},
      {R"({"tagId":"t","assetIds":)" + many_ids(101) + R"(,"positive":true})", "请选择 1–100 张示例素材"},
      {R"({"tagId":"gone","assetIds":["a1"],"positive":false})", "db: FOREIGN KEY constraint failed"},
      {R"({"tagId":"t","assetIds":["a2","gone"],"positive":true})", "db: FOREIGN KEY constraint failed"},
  };
  expect_refusals(app, "local_classification_example", refusals);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(snapshot(app), before);
  // A hundred is the limit, not a refusal (unknown assets then fail on the key).
  EXPECT_EQ(app.call("local_classification_example", R"({"tagId":"t","assetIds":)" + many_ids(100) + R"(,"positive":true})")
                .error,
            "db: FOREIGN KEY constraint failed");
}

TEST_F(LabelCommandsE2E, TheSwitchIsStoredAloneWithoutEvent) {
  // The snapshot does not hold the `enabled` column, so its equality at the end shows that the
  // switch changed neither the revision nor labels, jobs, links and rejections.
  const Snapshot before = snapshot(app);
  EXPECT_EQ(succeed("local_classification_enable", R"({"enabled":true})", false), "null");
  EXPECT_EQ(app.scalar("SELECT enabled FROM local_classification_state"), "1");
  EXPECT_EQ(succeed("local_classification_enable", R"({"enabled":false})", false), "null");
  EXPECT_EQ(app.scalar("SELECT enabled FROM local_classification_state"), "0");
  EXPECT_EQ(snapshot(app), before);
  // The argument must be a JSON boolean; the number 1 is not converted.
  EXPECT_EQ(app.call("local_classification_enable", R"({"enabled":1})").error,
            "invalid args `enabled` for command `local_classification_enable`: invalid type: integer `1`, expected a "
            "boolean");
}

TEST_F(LabelCommandsE2E, TheTagEditorKeepsOriginsOfRepeatedTagsAndRejectsWhatALeavesPerSource) {
  // `source` is the one the editor saves for, `other` the one whose tag it has to leave alone
  // until it is listed.
  struct Case {
    std::string source, other;
  };
  for (const Case& c : {Case{"manual", "auto"}, Case{"auto", "manual"}}) {
    // Both passes share one library, so the rows are reset here. The tag ids are used again, so
    // rejections left by the first pass must go with their tags, or the second would not find an
    // empty list below.
    app.sql("DELETE FROM tags; DELETE FROM local_label_jobs;"
            "INSERT INTO tags (id, name, source) VALUES ('s1', 'loc', '" + c.source + "'), ('s2', 'leg', '" + c.source +
            "'), ('s3', 'man', '" + c.source + "'), ('o1', 'other', '" + c.other + "');"
            "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a1', 's1', 'local'), ('a1', 's2', 'legacy'),"
            " ('a1', 's3', 'manual'), ('a1', 'o1', 'local')");
    // Read again in each pass, because the first pass has already raised the revision.
    const std::int64_t rev0 = revision(app);
    // "LOC" and "#leg" match the stored loc and leg, so all three tags are kept with their origins
    // and nothing is queued. The revision rises even though no link changed.
    succeed("set_asset_tags", R"({"assetId":"a1","names":["LOC","#leg","man"],"source":")" + c.source + R"("})");
    EXPECT_EQ(links(app), "a1:leg:legacy a1:loc:local a1:man:manual a1:other:local") << c.source;
    EXPECT_EQ(rejections(app), "") << c.source;
    EXPECT_EQ(jobs(app), "") << c.source;
    EXPECT_EQ(revision(app), rev0 + 1) << c.source;

    // Emptying the list removes the links of this source's tags and records a rejection for each,
    // whatever the origin was, the manual one included. The tag of the other source keeps its
    // link.
    succeed("set_asset_tags", R"({"assetId":"a1","names":[],"source":")" + c.source + R"("})");
    EXPECT_EQ(links(app), "a1:other:local") << c.source;
    EXPECT_EQ(rejections(app), "a1:leg a1:loc a1:man") << c.source;
    EXPECT_EQ(jobs(app), "") << c.source;
    EXPECT_EQ(revision(app), rev0 + 2) << c.source;

    // Listing the other source's tag here makes its link a manual one.
    succeed("set_asset_tags", R"({"assetId":"a1","names":["other","loc"],"source":")" + c.source + R"("})");
    EXPECT_EQ(links(app), "a1:loc:manual a1:other:manual") << c.source;
    // loc is linked again, so its rejection is gone; leg and man were not listed and keep theirs.
    EXPECT_EQ(rejections(app), "a1:leg a1:man") << c.source;
    // The jobs follow the order of the names in the call.
    EXPECT_EQ(jobs(app), "other loc") << c.source;
  }
  const Snapshot before = snapshot(app);
  // The source is matched by exact letter case, so "Manual" is refused and no tag "x" is left
  // behind.
  EXPECT_EQ(app.call("set_asset_tags", R"({"assetId":"a1","names":["x"],"source":"Manual"})").error, "无效标签来源");
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(snapshot(app), before);
}

}  // namespace
}  // namespace lumenarch::e2e
