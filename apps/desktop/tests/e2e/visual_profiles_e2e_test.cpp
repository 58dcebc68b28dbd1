// The plain visual-profile commands through the bridge: the list and its
// order, a whole profile, draft rule edits, archiving and every refusal.
#include <gtest/gtest.h>

#include "core/visual_profile/capsule.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// One profile row; `project` and `confirmed_at` are SQL literals.
void add_profile(LibraryApp& app, const std::string& id, const std::string& folder, int version,
                 const std::string& status, int created_at, const std::string& project = "NULL",
                 const std::string& confirmed_at = "NULL") {
  // The id is spliced into the name without sql_text, so it must not contain a single quote; "pa2"
  // becomes 'name of pa2'. A text passed as project brings its own quotes, as in "'legacy'".
  // source_count is 2 while the payload is empty, which lets a test tell the stored count from one
  // derived from the payload.
  app.sql("INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, status, summary, "
          "source_scope_hash, source_count, source_payload, created_at, confirmed_at) VALUES (" +
          sql_text(id) + ", " + project + ", " + sql_text(folder) + ", 'name of " + id + "', " +
          std::to_string(version) + ", " + sql_text(status) + ", 'sum', 'hash', 2, '[]', " +
          std::to_string(created_at) + ", " + confirmed_at + ")");
}

// Support, opposition and the user's confirmation are filled with ["s"], [] and 1, so the
// whole-profile check can see that these columns are read and not replaced by defaults.
void add_rule(LibraryApp& app, const std::string& profile, const std::string& id, const std::string& value,
              double confidence) {
  app.sql("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence, "
          "supporting_asset_ids, opposing_asset_ids, confirmed_by_user) VALUES (" +
          sql_text(id) + ", " + sql_text(profile) + ", 'light', " + sql_text(value) + ", 'must', " +
          std::to_string(confidence) + ", '[\"s\"]', '[]', 1)");
}

// Takes a snapshot of a profile's rules for before-and-after comparison, for example "r-c:dim".
// The inner ORDER BY keeps the text stable, and COALESCE turns the NULL that group_concat gives
// for no rows into an empty text.
std::string rule_rows(LibraryApp& app, const std::string& profile) {
  return app.scalar("SELECT COALESCE(group_concat(id || ':' || value, '|'), '') FROM (SELECT id, value FROM "
                    "visual_profile_rules WHERE profile_id = " +
                    sql_text(profile) + " ORDER BY id)");
}

// Builds n minimal valid rules with values v0, v1 and so on; 0 gives "[]". The tests use 64 and 65
// to stand on either side of the rule limit.
std::string rules_json(int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"category":"mood","value":"v)" + std::to_string(i) + R"(","polarity":"prefer")" + extra + "}";
  }
  return out + "]";
}

// The list is checked on readable rows first. The broken rows come last because one unreadable
// profile row makes the unfiltered list fail as a whole.
TEST(VisualProfileCommandsE2E, ListOrderSummaryKeysAndWholeProfiles) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  EXPECT_EQ(app.call("visual_profile_list").json, "[]");

  // In folder "fa" the higher version leads and the archived pa3 is left out. The oldest profile
  // z1 still opens the full list because its folder "Fz" sorts before "fa": capitals come first in
  // byte order.
  add_profile(app, "pa1", "fa", 1, "draft", 100);
  add_profile(app, "pa2", "fa", 2, "confirmed", 150, "'legacy'", "200");
  add_profile(app, "pa3", "fa", 3, "archived", 160);
  add_profile(app, "z1", "Fz", 1, "draft", 1);
  // Equal versions of a legacy folder: later creation first, then larger id.
  add_profile(app, "c1", "fc", 1, "draft", 5, "'x'");
  add_profile(app, "c2", "fc", 1, "draft", 5);
  // All three profiles in "fc" have version 1. c0 was created at 6 and leads; c1 and c2 tie at 5,
  // and the larger id c2 goes first.
  add_profile(app, "c0", "fc", 1, "confirmed", 6, "'y'", "7");
  add_rule(app, "pa2", "r1", "dim", 0.5);
  // The get below answers r2 with 0.75 before r1 with 0.5, so neither id nor insertion order
  // decides. The spaces around "bright" must come back untouched.
  add_rule(app, "pa2", "r2", " bright ", 0.75);
  // Here the payload is an object with cards and requirements, whereas the other rows hold a bare
  // array. sourceAssetIds is taken from the cards and sourceRequirements from the requirements
  // text.
  app.sql(R"(UPDATE project_visual_profiles SET extractor = 'cloud_model',
    source_payload = '{"cards":[{"assetId":"a1","captionId":"c","captionHash":"h","sections":[],"dimensions":{},"parseStatus":"structured","sourceClass":"library"}],"requirements":"暖色"}',
    content_themes = '[{"value":"猫","supportingAssetIds":["a1"],"coverage":0.5,"confidence":1}]',
    conflicts = '[{"description":"d","sideA":{"value":"x","assetIds":["a1"]},"sideB":{"value":"y","assetIds":[]}}]',
    candidate_directions = '[{"label":"l","summary":"s","supportingAssetIds":[],"opposingAssetIds":["a1"]}]'
    WHERE id = 'pa2')");

  const std::vector<std::string> all = {"z1", "pa2", "pa1", "c0", "c2", "c1"};
  auto listed = app.call("visual_profile_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(ids_of(listed.value), all);
  // The projectId does not filter. Just c1 belongs to project "x", yet the full list comes back.
  EXPECT_EQ(ids_of(app.call("visual_profile_list", R"({"projectId":"x"})").value), all);
  EXPECT_EQ(ids_of(app.call("visual_profile_list", R"({"projectId":null,"folderId":"fa"})").value),
            (std::vector<std::string>{"pa2", "pa1"}));
  // Folder ids are matched with case, and an id without profiles gives an empty list, not an
  // error.
  EXPECT_EQ(app.call("visual_profile_list", R"({"folderId":"FA"})").json, "[]");
  // List entries carry the summary keys and stop at confirmedAt, with rules given as a count. pa2
  // has one card in its payload but keeps sourceCount 2, the stored column.
  EXPECT_EQ(app.call("visual_profile_list", R"({"folderId":"fa"})").json,
            R"([{"id":"pa2","projectId":"legacy","folderId":"fa","name":"name of pa2","version":2,)"
            R"("status":"confirmed","extractor":"cloud_model","summary":"sum","sourceCount":2,"ruleCount":2,)"
            R"("createdAt":150,"confirmedAt":200},)"
            R"({"id":"pa1","projectId":null,"folderId":"fa","name":"name of pa1","version":1,"status":"draft",)"
            R"("extractor":"local_baseline","summary":"sum","sourceCount":2,"ruleCount":0,"createdAt":100,)"
            R"("confirmedAt":null}])");

  auto got = app.call("visual_profile_get", R"({"projectId":"ignored","profileId":"pa2"})");
  ASSERT_TRUE(got.ok) << got.error;
  // The profile belongs to project "legacy" and is found although the call names another project.
  // The theme's confidence, stored as the integer 1, is answered as 1.0.
  EXPECT_EQ(got.json,
            R"({"id":"pa2","projectId":"legacy","folderId":"fa","name":"name of pa2","version":2,)"
            R"("status":"confirmed","extractor":"cloud_model","summary":"sum","sourceCount":2,"ruleCount":2,)"
            R"("createdAt":150,"confirmedAt":200,"sourceScopeHash":"hash","sourceAssetIds":["a1"],)"
            R"("sourceRequirements":"暖色","rules":[)"
            R"({"id":"r2","category":"light","value":" bright ","polarity":"must","confidence":0.75,)"
            R"("supportingAssetIds":["s"],"opposingAssetIds":[],"confirmedByUser":true},)"
            R"({"id":"r1","category":"light","value":"dim","polarity":"must","confidence":0.5,)"
            R"("supportingAssetIds":["s"],"opposingAssetIds":[],"confirmedByUser":true}],)"
            R"("contentThemes":[{"value":"猫","supportingAssetIds":["a1"],"coverage":0.5,"confidence":1.0}],)"
            R"("conflicts":[{"description":"d","sideA":{"value":"x","assetIds":["a1"]},)"
            R"("sideB":{"value":"y","assetIds":[]}}],)"
            R"("candidateDirections":[{"label":"l","summary":"s","supportingAssetIds":[],"opposingAssetIds":["a1"]}]})");
  // Archived profiles are missing from the list but can still be read by id. With a bare array as
  // payload there are no requirements, so that key is null.
  auto archived = app.call("visual_profile_get", R"({"profileId":"pa3"})");
  EXPECT_EQ(archived.value["status"].as_string(), "archived");
  EXPECT_EQ(archived.value["sourceRequirements"], json::Value());
  EXPECT_EQ(archived.value["confirmedAt"], json::Value());

  // Failures of reading: a missing profile, an unreadable rule, an unreadable
  // list row, and the arguments.
  add_profile(app, "bad", "fbad", 1, "draft", 1);
  // X'00' is a blob in a text column. SQLite stores it as it is, so the failure appears when the
  // rule is read, not on this insert.
  app.sql("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity) VALUES "
          "('rb', 'bad', 'light', X'00', 'must')");
  // SQLite keeps 'many' as text even in an integer column because it cannot be converted. The
  // profile list then stops at source_count instead of skipping the row.
  app.sql("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, source_scope_hash, "
          "source_count, source_payload, created_at) VALUES ('badcount', 'fbad2', 'n', 1, 'draft', 'h', 'many', "
          "'[]', 1)");
  // Errors from the database carry a "db: " prefix and name the column, while a missing key or a
  // wrong type is reported as invalid args for the command.
  const ErrorCase cases[] = {
      {"visual_profile_get", R"({"profileId":"nope"})", "视觉设定不存在"},
      {"visual_profile_get", R"({"profileId":"bad"})", "db: Invalid column type Blob at index: 1, name: value"},
      {"visual_profile_list", "{}", "db: Invalid column type Text at index: 7, name: source_count"},
      {"visual_profile_get", "{}",
       "invalid args `profileId` for command `visual_profile_get`: command visual_profile_get missing required key "
       "profileId"},
      {"visual_profile_get", R"({"profileId":7})",
       "invalid args `profileId` for command `visual_profile_get`: invalid type: integer `7`, expected a string"},
      {"visual_profile_list", R"({"folderId":1})",
       "invalid args `folderId` for command `visual_profile_list`: invalid type: integer `1`, expected a string"},
      {"visual_profile_list", R"({"projectId":true})",
       "invalid args `projectId` for command `visual_profile_list`: invalid type: boolean `true`, expected a string"},
  };
  expect_errors(app, cases);
  EXPECT_TRUE(app.take_events().empty());
}

// Follows one draft and one confirmed profile in the same folder through edits, refusals and
// archiving. The order matters: each refusal is compared with the rows left by the last successful
// edit.
TEST(VisualProfileCommandsE2E, DraftEditsArchivingAndTheirRefusals) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  add_profile(app, "d1", "f", 1, "draft", 10);
  add_profile(app, "c1", "f", 2, "confirmed", 11, "NULL", "12");
  add_rule(app, "d1", "r-d", "dim", 0.5);
  add_rule(app, "c1", "r-c", "dim", 0.5);

  // The edit replaces the rule set: one old rule plus two new ones answers ruleCount 2, not 3. An
  // unknown key is ignored, and "  calm " is stored with its spaces.
  auto edited = app.call("visual_profile_update_draft",
                         R"({"profileId":"d1","rules":[{"category":"mood","value":"  calm ","polarity":"prefer",)"
                         R"("unknown":1},{"category":"light","value":"soft","polarity":"must","confidence":0.9,)"
                         R"("supportingAssetIds":["a"],"opposingAssetIds":["b"],"confirmedByUser":true}]})");
  ASSERT_TRUE(edited.ok) << edited.error;
  EXPECT_EQ(edited.value["ruleCount"], json::Value(2));
  // The load order, not the order sent; the defaults of the short rule.
  // Each rule answers the id it is stored under, a new one for every edit.
  auto stored_id = [&](const std::string& category) {
    // Relies on the edit having left one rule per category, since scalar reads a single value.
    return app.scalar("SELECT id FROM visual_profile_rules WHERE profile_id = 'd1' AND category = '" + category + "'");
  };
  // The seeded rule r-d was in category "light" too, so a different id shows that it was replaced
  // and not updated in place.
  EXPECT_NE(stored_id("light"), "r-d");
  EXPECT_NE(edited.json.find(
                R"("rules":[{"id":")" + stored_id("light") + R"(","category":"light","value":"soft","polarity":"must","confidence":0.9,)"
                R"("supportingAssetIds":["a"],"opposingAssetIds":["b"],"confirmedByUser":true},)"
                R"({"id":")" + stored_id("mood") + R"(","category":"mood","value":"  calm ","polarity":"prefer","confidence":0.0,)"
                R"("supportingAssetIds":[],"opposingAssetIds":[],"confirmedByUser":false}],"contentThemes")"),
            std::string::npos)
      << edited.json;
  EXPECT_EQ(edited.json, app.call("visual_profile_get", R"({"profileId":"d1"})").json);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM visual_profile_rules WHERE profile_id = 'd1' AND length(id) = 26"), 2);
  // 64 rules are accepted, which fixes the limit as inclusive. These rows also become the draft's
  // content that the refusals below must leave alone.
  EXPECT_EQ(app.call("visual_profile_update_draft", R"({"profileId":"d1","rules":)" + rules_json(64) + "}")
                .value["ruleCount"],
            json::Value(64));

  const std::string cmd = "invalid args `rules` for command `visual_profile_update_draft`: ";
  // Lets a test fail an edit halfway: the rule "ok" is inserted before "boom" aborts. The draft
  // must then still have its previous 64 rules, so removal and inserts have to succeed or fail
  // together.
  app.sql("CREATE TRIGGER refuse_rule BEFORE INSERT ON visual_profile_rules WHEN NEW.value = 'boom' BEGIN "
          "SELECT RAISE(ABORT, 'rule refused'); END;");
  // Inputs with two faults pin the order of checks. The confirmed c1 with 65 rules reports its
  // status before the count, and "Mood" with "often" reports the category before the polarity. A
  // value of an ideographic and a plain space counts as empty. A missing confidence becomes 0.0,
  // but an explicit null is refused.
  const ErrorCase cases[] = {
      {"visual_profile_update_draft", R"({"profileId":"nope","rules":[]})", "视觉设定不存在"},
      {"visual_profile_update_draft", R"({"profileId":"c1","rules":)" + rules_json(65) + "}", "只有草稿可以编辑规则"},
      {"visual_profile_update_draft", R"({"profileId":"d1","rules":)" + rules_json(65) + "}", "规则数量超出上限（64）"},
      {"visual_profile_update_draft",
       R"({"profileId":"d1","rules":[{"category":"Mood","value":"v","polarity":"often"}]})", "未知视觉类别：Mood"},
      {"visual_profile_update_draft", R"({"profileId":"d1","rules":[{"category":"mood","value":"v","polarity":"often"}]})",
       "未知规则强度：often"},
      {"visual_profile_update_draft",
       R"({"profileId":"d1","rules":[{"category":"mood","value":"　 ","polarity":"avoid"}]})",
       "规则内容需在 1–200 字之间"},
      {"visual_profile_update_draft",
       R"({"profileId":"d1","rules":[{"category":"mood","value":"ok","polarity":"avoid"},)"
       R"({"category":"mood","value":"boom","polarity":"avoid"}]})",
       "db: rule refused"},
      {"visual_profile_update_draft", R"({"profileId":"d1"})",
       cmd + "command visual_profile_update_draft missing required key rules"},
      {"visual_profile_update_draft", R"({"profileId":"d1","rules":{}})",
       cmd + "invalid type: map, expected a sequence"},
      {"visual_profile_update_draft", R"({"profileId":"d1","rules":[{"category":"mood","value":"v"}]})",
       cmd + "missing field `polarity`"},
      {"visual_profile_update_draft",
       R"({"profileId":"d1","rules":[{"category":"mood","value":"v","polarity":"must","confidence":null}]})",
       cmd + "invalid type: null, expected f64"},
      {"visual_profile_update_draft", R"({"rules":[]})",
       "invalid args `profileId` for command `visual_profile_update_draft`: command visual_profile_update_draft "
       "missing required key profileId"},
  };
  // Taken after the 64-rule edit and before the refusals, so a partial write to either profile
  // would show in the comparison.
  std::string drafted = rule_rows(app, "d1"), confirmed = rule_rows(app, "c1");
  expect_errors(app, cases);
  EXPECT_EQ(rule_rows(app, "d1"), drafted);
  EXPECT_EQ(rule_rows(app, "c1"), confirmed);
  app.sql("DROP TRIGGER refuse_rule;");

  // An empty rule list is a valid edit that clears the draft and leaves its status unchanged.
  auto emptied = app.call("visual_profile_update_draft", R"({"profileId":"d1","rules":[]})");
  EXPECT_EQ(emptied.value["ruleCount"], json::Value(0));
  EXPECT_EQ(emptied.value["status"].as_string(), "draft");

  // Archiving: any status, twice, nothing removed; the list drops it and the
  // capsule of a confirmed profile is gone.
  ASSERT_TRUE(core::visual_profile::generation_capsule(app.db(), "c1"));
  EXPECT_EQ(app.call("visual_profile_delete", R"({"profileId":"c1"})").json, "null");
  // Archiving an already archived profile succeeds again with the same null answer, so a repeated
  // call does no harm.
  EXPECT_EQ(app.call("visual_profile_delete", R"({"profileId":"c1"})").json, "null");
  EXPECT_EQ(app.call("visual_profile_delete", R"({"profileId":"d1"})").json, "null");
  EXPECT_EQ(app.call("visual_profile_get", R"({"profileId":"c1"})").value["status"].as_string(), "archived");
  // Empty because both profiles are archived now: c1 was confirmed and d1 was a draft.
  EXPECT_EQ(app.call("visual_profile_list").json, "[]");
  // The delete command changes the status and keeps the rules, so the archived profile still has
  // the rows it had before.
  EXPECT_EQ(rule_rows(app, "c1"), confirmed);
  // The capsule is requested from the core directly, on the app's database. The same call
  // succeeded for c1 before archiving, so the refusal comes from the changed status.
  auto capsule = core::visual_profile::generation_capsule(app.db(), "c1");
  EXPECT_EQ(error_text(capsule), "只有已确认的视觉设定可以用于生成");

  add_profile(app, "d2", "g", 1, "draft", 1);
  // Archiving is an UPDATE of the profile row, so this trigger makes it fail. The error must reach
  // the caller with the "db: " prefix, and d2 must still be a draft afterwards.
  app.sql("CREATE TRIGGER refuse_archive BEFORE UPDATE ON project_visual_profiles BEGIN SELECT RAISE(ABORT, "
          "'archive refused'); END;");
  const ErrorCase deletes[] = {
      {"visual_profile_delete", R"({"profileId":"nope"})", "视觉规范不存在"},
      {"visual_profile_delete", R"({"profileId":"d2"})", "db: archive refused"},
      {"visual_profile_delete", R"({"profileId":null})",
       "invalid args `profileId` for command `visual_profile_delete`: invalid type: null, expected a string"},
  };
  expect_errors(app, deletes);
  EXPECT_EQ(app.scalar("SELECT status FROM project_visual_profiles WHERE id = 'd2'"), "draft");
  // No events are waiting at the end, although the test made successful edits and archived two
  // profiles.
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
