// The visual-profile store on real migrated libraries: versions per source
// key, legacy rows, payload forms and links, loading and rule replacement.
#include "core/visual_profile/store.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "db/migrate.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::visual_profile {
namespace {

namespace lt = lumenarch::testing;
using lt::error_text;
using lt::ok;
using lt::sql_text;

// The smallest card these tests need: empty sections and dimensions are accepted, but dropping the
// other keys, as {"assetId":"b"} does below, makes the payload's cards unreadable.
std::string card(std::string_view asset_id) {
  return std::string(R"({"assetId":")") + std::string(asset_id) +
         R"(","captionId":"c","captionHash":"h","sections":[],"dimensions":{},"parseStatus":"structured",)"
         R"("sourceClass":"library"})";
}

// The rule names asset "a" as its support. That is plain JSON data in the rule row, so a test can
// save it without adding such an asset.
VisualRule rule(std::string category, std::string value, std::string polarity, double confidence) {
  return VisualRule{base::ids::new_ulid_string(), std::move(category), std::move(value), std::move(polarity),
                    confidence, {"a"}, {}, false};
}

// Fills each JSON column with one entry so that a load can be compared with a fresh draft(). The
// confidences 0.5 and 0.75 are exact in binary.
VisualProfileDraft draft(std::vector<VisualRule> rules = {}) {
  VisualProfileDraft d;
  d.source_scope_hash = "scope";
  d.summary = "summary";
  d.rules = std::move(rules);
  d.content_themes = {{"猫", {"a"}, 0.5, 0.75}};
  d.conflicts = {{"d", {"x", {"a"}}, {"y", {}}}};
  d.candidate_directions = {{"l", "s", {"a"}, {}}};
  return d;
}

// save_profile works on a connection the caller has already locked, so this helper takes the write
// pass first and then the lock. Both are held until the return and released in reverse order. A
// refused pass returns its error before anything is saved.
Result<std::string> save(db::DbState& db, std::string_view key, const VisualProfileDraft& d,
                         std::string_view payload = "[]") {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  return save_profile(lock.conn(), key, "名字", d, payload, 3, "cloud_model");
}

// Reads the version by SQL, so the numbering is checked without relying on the loader.
std::int64_t version_of(db::DbState& db, const std::string& id) {
  return lt::count_of(db, "SELECT version FROM project_visual_profiles WHERE id = " + sql_text(id));
}

// The rule rows of a profile as id:value, by id.
std::string rule_rows(db::DbState& db, const std::string& id) {
  // The inner query sorts the rows before they are joined, which keeps two snapshots comparable.
  // group_concat over no rows gives NULL, and COALESCE turns that into '', so an unknown profile
  // id also has a usable snapshot.
  return lt::scalar_of(db, "SELECT COALESCE(group_concat(id || ':' || value, '|'), '') FROM (SELECT id, value FROM "
                           "visual_profile_rules WHERE profile_id = " +
                               sql_text(id) + " ORDER BY id)");
}

// A new version is one above the highest the source key has had, whatever the status of those
// rows. Three saves give 1, 2 and 3; with all three archived, the next is still 4. Other keys
// start at 1.
TEST(VisualProfileStore, VersionsRiseOverEveryRowOfTheSourceKey) {
  lt::TestLibrary l;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(ok(save(l.db(), "folder-a", draft())));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(version_of(l.db(), ids[i]), i + 1);
  for (auto& id : ids) ok(archive_profile(l.db(), id));
  std::string fourth = ok(save(l.db(), "folder-a", draft()));
  EXPECT_EQ(version_of(l.db(), fourth), 4);
  std::string other = ok(save(l.db(), "folder-b", draft()));
  EXPECT_EQ(version_of(l.db(), other), 1);
  EXPECT_EQ(version_of(l.db(), ok(save(l.db(), "folder-c", draft()))), 1);

  // The rest checks what the save filled in itself or took from the helper's fixed arguments. The
  // source key comes back as folder_id, and the profile belongs to no project.
  auto p = ok(load_profile_locked(l.db(), fourth));
  EXPECT_TRUE(base::ids::is_ulid(p.id));
  EXPECT_EQ(p.project_id, std::nullopt);
  EXPECT_EQ(p.folder_id, "folder-a");
  EXPECT_EQ(p.name, "名字");
  EXPECT_EQ(p.status, "draft");
  EXPECT_EQ(p.extractor, "cloud_model");
  EXPECT_EQ(p.source_count, 3);
  EXPECT_EQ(p.confirmed_at, std::nullopt);
  // The save takes the time itself, so only a lower bound can be expected here.
  EXPECT_GT(p.created_at, 1700000000);
  EXPECT_EQ(p.content_themes, draft().content_themes);
  EXPECT_EQ(p.conflicts, draft().conflicts);
  EXPECT_EQ(p.candidate_directions, draft().candidate_directions);
  EXPECT_EQ(l.scalar("SELECT content_themes FROM project_visual_profiles WHERE id = " + sql_text(fourth)),
            R"([{"value":"猫","supportingAssetIds":["a"],"coverage":0.5,"confidence":0.75}])");
  // Archived rows stay.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM project_visual_profiles WHERE status = 'archived'"), 3);
}

// Rows written under an older schema, where versions were counted per project, must survive the
// migration and still count towards the next version.
TEST(VisualProfileStore, LegacyRowsOfTwoProjectsBesideANewSave) {
  lt::TestDb db;
  // Stops at the older schema so that the rows below are inserted in its form and then carried
  // through the later migrations.
  db.migrate_to(26);
  // old1 and old2 share folder f1 and version 1 but differ in project, so the same folder and
  // version may occur twice among legacy rows.
  db.exec(R"(
    INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
      ('p1', 'p1', '/tmp/p1', 'p1', 1), ('p2', 'p2', '/tmp/p2', 'p2', 1);
    INSERT INTO folders (id, name) VALUES ('f1', 'f1');
    INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, source_scope_hash,
      source_payload, created_at) VALUES
      ('old1', 'p1', 'f1', 'f1', 1, 'confirmed', 'h', '[]', 10),
      ('old2', 'p2', 'f1', 'f1', 1, 'draft', 'h', '[]', 11),
      ('old3', 'p1', 'f1', 'f1', 2, 'draft', 'h', '[]', 12);
    INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence)
      VALUES ('r1', 'old2', 'light', 'dim', 'must', 1);
  )");
  db.migrate_to(db::kLatestVersion);

  std::string fresh = ok(save(db.state(), "f1", draft()));
  // The highest version for f1 over both projects is 2, from old3, so the new row gets 3. Counting
  // only rows without a project would have given 1.
  EXPECT_EQ(version_of(db.state(), fresh), 3);
  auto legacy = ok(load_profile_locked(db.state(), "old2"));
  EXPECT_EQ(legacy.project_id, std::optional<std::string>("p2"));
  EXPECT_EQ(legacy.version, 1);
  EXPECT_EQ(legacy.rule_count, 1);
  // The legacy insert names no extractor, so this value is supplied by the schema or its
  // migration.
  EXPECT_EQ(legacy.extractor, "local_baseline");
  // A second row of version 3 without a project cannot be made.
  EXPECT_EQ(db.try_exec("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, "
                        "source_scope_hash, source_payload, created_at) VALUES ('x', 'f1', 'n', 3, 'draft', 'h', "
                        "'[]', 1)"),
            "UNIQUE constraint failed: project_visual_profiles.source_folder_id, project_visual_profiles.version");
  // Deleting the legacy project or the folder removes no profile.
  db.exec("DELETE FROM projects; DELETE FROM folders WHERE id = 'f1';");
  // The four are old1, old2, old3 and the fresh save.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM project_visual_profiles"), 4);
}

// The payload is stored as text and read again at load, while links are rows made at save time.
// The two can therefore differ, and the cases show how.
TEST(VisualProfileStore, PayloadFormsSourceIdsRequirementsAndLinks) {
  lt::TestLibrary l;
  l.add_asset("a");
  l.add_asset("b");
  struct Case {
    std::string payload;
    std::vector<std::string> ids;
    std::optional<std::string> requirements;
    std::string links;
  };
  // The first row names b twice: the ids keep payload order and the repeat, but there is one link
  // per asset. In the fourth row the incomplete second card voids the whole list, so "a" gets no
  // link either, although its own card is complete.
  const Case cases[] = {
      {"[" + card("b") + "," + card("a") + "," + card("b") + "]", {"b", "a", "b"}, std::nullopt, "a:source|b:source"},
      {R"({"cards":[)" + card("a") + R"(],"requirements":"暖色调"})", {"a"}, "暖色调", "a:source"},
      {R"({"requirements":"只有要求"})", {}, "只有要求", ""},
      {"[" + card("a") + R"(,{"assetId":"b"}])", {}, std::nullopt, ""},
      // An asset deleted while the extraction ran keeps its card, not its link.
      {"[" + card("gone") + "," + card("a") + "]", {"gone", "a"}, std::nullopt, "a:source"},
  };
  // The saves share one key and so pile up as versions; each query is narrowed to its own profile
  // id.
  for (const auto& c : cases) {
    std::string id = ok(save(l.db(), "key", draft(), c.payload));
    auto p = ok(load_profile_locked(l.db(), id));
    EXPECT_EQ(p.source_asset_ids, c.ids) << c.payload;
    EXPECT_EQ(p.source_requirements, c.requirements) << c.payload;
    EXPECT_EQ(l.scalar("SELECT COALESCE(group_concat(asset_id || ':' || role, '|'), '') FROM (SELECT asset_id, role "
                       "FROM visual_profile_assets WHERE profile_id = " +
                       sql_text(id) + " ORDER BY asset_id)"),
              c.links)
        << c.payload;
    // The payload is kept exactly as sent, including one whose cards cannot be read.
    EXPECT_EQ(l.scalar("SELECT source_payload FROM project_visual_profiles WHERE id = " + sql_text(id)), c.payload);
  }
  // Deleting an asset takes its link and leaves the card.
  std::string id = ok(save(l.db(), "key2", draft(), "[" + card("a") + "," + card("b") + "]"));
  l.exec("DELETE FROM assets WHERE id = 'b'");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM visual_profile_assets WHERE profile_id = " + sql_text(id)), 1);
  // The ids still include b because they come from the stored payload, not from the link table.
  EXPECT_EQ(ok(load_profile_locked(l.db(), id)).source_asset_ids, (std::vector<std::string>{"a", "b"}));
}

// Profile, rules and links are saved as one unit, so a failure at the links must leave no profile
// row and no rule row behind.
TEST(VisualProfileStore, AFailedSaveLeavesNothingOfTheNewVersion) {
  lt::TestLibrary l;
  l.add_asset("a");
  // The trigger fires only if a link is really inserted, which is why asset "a" is added first: a
  // card for an absent asset makes no link, and the save would succeed.
  l.exec("CREATE TRIGGER refuse_link BEFORE INSERT ON visual_profile_assets BEGIN SELECT RAISE(ABORT, 'link "
         "refused'); END;");
  auto r = save(l.db(), "key", draft({rule("light", "dim", "must", 1)}), "[" + card("a") + "]");
  EXPECT_EQ(error_text(r), "db: link refused");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM visual_profile_rules"), 0);
}

// Rules load by falling confidence, with ties broken by category and then by value. The draft
// lists them in another order so that insertion order cannot pass for the right one.
TEST(VisualProfileStore, LoadOrdersRulesAndGivesThemTheirStoredIds) {
  lt::TestLibrary l;
  std::string id = ok(save(l.db(), "key", draft({rule("mood", "b", "prefer", 0.5), rule("light", "z", "must", 0.5),
                                                rule("light", "a", "avoid", 0.5), rule("palette", "p", "must", 0.9)})));
  // Inserted by SQL to store values that the draft helper does not produce: an integer confidence,
  // an object where a list belongs, and 7 as a flag.
  l.exec("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence, "
         "supporting_asset_ids, opposing_asset_ids, confirmed_by_user) VALUES ('r-int', " +
         sql_text(id) + ", 'layout', 'grid', 'must', 1, '{\"not\":\"a list\"}', '[\"o\"]', 7)");
  auto p = ok(load_profile_locked(l.db(), id));
  // Guards the indexing below, which would run past the end if a rule were missing.
  ASSERT_EQ(p.rules.size(), 5u);
  EXPECT_EQ(p.rule_count, 5);
  std::vector<std::string> order;
  for (auto& r : p.rules) {
    order.push_back(r.category + "/" + r.value);
    // Category and value together are unique among these five rules, so the lookup finds exactly
    // one stored id.
    EXPECT_EQ(r.id, l.scalar("SELECT id FROM visual_profile_rules WHERE category = " + sql_text(r.category) +
                             " AND value = " + sql_text(r.value)));
  }
  EXPECT_EQ(p.rules[0].id, "r-int");
  EXPECT_EQ(order, (std::vector<std::string>{"layout/grid", "palette/p", "light/a", "light/z", "mood/b"}));
  EXPECT_EQ(p.rules[0].confidence, 1.0);
  // The stored 7 reads as true, so the flag is not compared with 1.
  EXPECT_TRUE(p.rules[0].confirmed_by_user);
  // The malformed list reads as empty without failing the load or disturbing the opposing ids
  // beside it.
  EXPECT_TRUE(p.rules[0].supporting_asset_ids.empty());
  EXPECT_EQ(p.rules[0].opposing_asset_ids, (std::vector<std::string>{"o"}));
  EXPECT_EQ(p.rules[1].supporting_asset_ids, (std::vector<std::string>{"a"}));
  // The four drafted rules have 26-character ULIDs; 'r-int' is shorter and is not counted.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM visual_profile_rules WHERE length(id) = 26"), 4);
}

// Faults are graded: a bad JSON column reads as empty, an unreadable rule fails the load with a
// database error, and an unreadable profile row is answered like a missing one.
TEST(VisualProfileStore, LoadFailures) {
  lt::TestLibrary l;
  std::string id = ok(save(l.db(), "key", draft()));
  EXPECT_EQ(error_text(load_profile_locked(l.db(), "nope")), "视觉设定不存在");
  // A malformed column reads empty while the rest loads.
  l.exec("UPDATE project_visual_profiles SET content_themes = '{}', conflicts = '[1]', source_payload = 'x' WHERE id "
         "= " + sql_text(id));
  auto p = ok(load_profile_locked(l.db(), id));
  EXPECT_TRUE(p.content_themes.empty());
  EXPECT_TRUE(p.conflicts.empty());
  EXPECT_EQ(p.candidate_directions.size(), 1u);
  // The payload 'x' is not JSON, so there are no requirements, yet the profile itself still loads.
  EXPECT_EQ(p.source_requirements, std::nullopt);
  // A rule row that cannot be read fails the load with the database's text.
  l.exec("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity) VALUES ('r', " + sql_text(id) +
         ", 'light', X'00', 'must')");
  // The index counts from zero in the rule query's columns, so value is its second column;
  // reordering that query changes this text.
  EXPECT_EQ(error_text(load_profile_locked(l.db(), id)), "db: Invalid column type Blob at index: 1, name: value");
  // A profile row that cannot be read is a missing profile.
  l.exec("UPDATE project_visual_profiles SET version = 'v' WHERE id = " + sql_text(id));
  EXPECT_EQ(error_text(load_profile_locked(l.db(), id)), "视觉设定不存在");
}

// Makes n valid rules whose values are numbered from zero, v0, v1 and so on, so that a trigger can
// pick out one of them.
std::vector<RuleEdit> edits(std::size_t n, std::string value = "v") {
  std::vector<RuleEdit> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"light", value + std::to_string(i), "must", 0, {}, {}, false});
  return out;
}

// A refused replacement must leave the stored rules as they were, whether a check refuses it or
// the database does midway.
TEST(VisualProfileStore, ReplacementChecksInOrderAndChangesNothingOnFailure) {
  lt::TestLibrary l;
  std::string drafted = ok(save(l.db(), "d", draft({rule("light", "dim", "must", 1)})));
  std::string confirmed = ok(save(l.db(), "c", draft({rule("light", "dim", "must", 1)})));
  std::string archived = ok(save(l.db(), "a", draft({rule("light", "dim", "must", 1)})));
  // Sets the status by SQL, so this test does not depend on the confirming step.
  l.exec("UPDATE project_visual_profiles SET status = 'confirmed', confirmed_at = 5 WHERE id = " + sql_text(confirmed));
  ok(archive_profile(l.db(), archived));

  // Rule 0 is valid, rule 1 has a bad category and rule 2 a bad polarity. The expected answer
  // names the category, so the first faulty rule in list order decides.
  std::vector<RuleEdit> bad_second = edits(3);
  bad_second[1].category = "Light";
  bad_second[2].polarity = "never";
  struct Case {
    std::string id;
    std::vector<RuleEdit> rules;
    std::string answer;
  };
  // The confirmed profile is sent 65 rules, which breaks two rules at once; the answer concerns
  // its status, so that is checked before the count.
  const Case cases[] = {
      {"nope", edits(1), "视觉设定不存在"},
      {confirmed, edits(65), "只有草稿可以编辑规则"},
      {archived, edits(1), "只有草稿可以编辑规则"},
      {drafted, edits(65), "规则数量超出上限（64）"},
      {drafted, bad_second, "未知视觉类别：Light"},
      {drafted, {{"mood", "ok", "sometimes", 0, {}, {}, false}}, "未知规则强度：sometimes"},
      {drafted, {{"mood", " \u3000 ", "avoid", 0, {}, {}, false}}, "规则内容需在 1–200 字之间"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the profiles hold different rules; for "nope" it is the
    // empty string both times.
    std::string before = rule_rows(l.db(), c.id);
    EXPECT_EQ(error_text(replace_draft_rules(l.db(), c.id, c.rules)), c.answer) << c.answer;
    EXPECT_EQ(rule_rows(l.db(), c.id), before) << c.answer;
  }

  // A failing insert rolls back the deletion too.
  std::string before = rule_rows(l.db(), drafted);
  // Refuses only v1, the middle of the three rules, so the failure comes while the new set is
  // being written.
  l.exec("CREATE TRIGGER refuse_rule BEFORE INSERT ON visual_profile_rules WHEN NEW.value = 'v1' BEGIN SELECT "
         "RAISE(ABORT, 'rule refused'); END;");
  EXPECT_EQ(error_text(replace_draft_rules(l.db(), drafted, edits(3))), "db: rule refused");
  // The snapshot holds ids as well as values, so putting back an equal rule under a new id would
  // not pass.
  EXPECT_EQ(rule_rows(l.db(), drafted), before);
  l.exec("DROP TRIGGER refuse_rule");
}

// Replacement swaps the whole set: old rows go, the sent rules get new ids, and the answer has the
// same order as a load.
TEST(VisualProfileStore, ReplacementStoresSentValuesUnderNewIdsAndAnswersTheLoadOrder) {
  lt::TestLibrary l;
  std::string id = ok(save(l.db(), "d", draft({rule("light", "dim", "must", 1)})));
  // 64 is the largest accepted count; the test above shows 65 refused.
  EXPECT_EQ(ok(replace_draft_rules(l.db(), id, edits(64))).rule_count, 64);

  // The padding in "  calm " matters: trimming serves the length check only, and the value is
  // stored as sent.
  std::vector<RuleEdit> sent = {
      {"mood", "  calm ", "prefer", 0.2, {"s"}, {"o"}, true},
      {"light", "b", "must", 0.8, {}, {}, false},
      {"light", "a", "avoid", 0.8, {}, {}, false},
  };
  auto p = ok(replace_draft_rules(l.db(), id, sent));
  std::vector<std::string> order;
  for (auto& r : p.rules) order.push_back(r.value);
  // The two rules at 0.8 come first and, sharing a category, are ordered by value, so a precedes b
  // although it was sent later; calm, at 0.2, is last.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "  calm "}));
  EXPECT_EQ(p.rules[2].supporting_asset_ids, (std::vector<std::string>{"s"}));
  EXPECT_TRUE(p.rules[2].confirmed_by_user);
  EXPECT_EQ(p.status, "draft");
  std::string first_ids = rule_rows(l.db(), id);
  // Sends the same rules again. The snapshots must differ, which shows that ids are not reused
  // even for unchanged rules.
  ok(replace_draft_rules(l.db(), id, sent));
  std::string second_ids = rule_rows(l.db(), id);
  EXPECT_NE(first_ids, second_ids);
  // Three rows, not six or more, so each replacement removed the set before it.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM visual_profile_rules WHERE profile_id = " + sql_text(id) +
                    " AND length(id) = 26"),
            3);
  // Joins the three columns into one text to check their stored form: compact JSON lists and 1 for
  // true.
  EXPECT_EQ(l.scalar("SELECT supporting_asset_ids || opposing_asset_ids || confirmed_by_user FROM "
                     "visual_profile_rules WHERE value = '  calm '"),
            R"(["s"]["o"]1)");

  // An empty list is a valid replacement and clears the draft, unlike a rule with an empty value,
  // which is refused.
  auto emptied = ok(replace_draft_rules(l.db(), id, {}));
  EXPECT_EQ(emptied.rule_count, 0);
  EXPECT_TRUE(emptied.rules.empty());
}

// The saves alternate between keys b and a so that the order of creation differs from the expected
// list order.
TEST(VisualProfileStore, ListAndArchive) {
  lt::TestLibrary l;
  std::string b1 = ok(save(l.db(), "b", draft()));
  std::string a1 = ok(save(l.db(), "a", draft({rule("light", "dim", "must", 1)})));
  std::string b2 = ok(save(l.db(), "b", draft()));
  std::string a2 = ok(save(l.db(), "a", draft()));
  ok(archive_profile(l.db(), a2));
  // Archiving an archived profile again succeeds, so a repeated request does no harm; only an
  // unknown id is an error.
  ok(archive_profile(l.db(), a2));
  // This message differs in wording from the loader's answer for a missing profile, so the two
  // texts are not interchangeable.
  EXPECT_EQ(error_text(archive_profile(l.db(), "nope")), "视觉规范不存在");
  auto ids = [](const std::vector<VisualProfileSummary>& v) {
    std::vector<std::string> out;
    for (auto& s : v) out.push_back(s.id);
    return out;
  };
  auto all = ok(list_profiles(l.db(), std::nullopt));
  // Source keys ascend and, within a key, the newer version comes first. The archived a2 is left
  // out, so a1 stands for key a.
  EXPECT_EQ(ids(all), (std::vector<std::string>{a1, b2, b1}));
  EXPECT_EQ(all[0].rule_count, 1);
  EXPECT_EQ(ids(ok(list_profiles(l.db(), std::string("b")))), (std::vector<std::string>{b2, b1}));
  // The key filter is an exact match with case, and a key without profiles gives an empty list,
  // not an error.
  EXPECT_TRUE(ok(list_profiles(l.db(), std::string("B"))).empty());
  // Archiving keeps the row, its rules and its links.
  EXPECT_EQ(ok(load_profile_locked(l.db(), a2)).status, "archived");
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
