// Visual profiles from a folder through the bridge: the local extraction
// with its stored evidence, the source preview and the confirmation.
#include <gtest/gtest.h>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Drives folder-based visual profiles through bridge calls and compares answers, refusal texts and
// stored rows exactly. The helpers seed folders, captions, profiles and rules by direct SQL, so a
// test can set up states such as an archived profile with a marked rule. Extraction reads a
// folder's captions, stores a draft with rules and evidence, and answers the same JSON as a later
// get. Preview reads the same kind of folder but writes no profile; confirmation moves a draft to
// confirmed. Each test starts its own app, and later steps in a test build on rows left by earlier
// ones.
constexpr std::string_view kBrand = R"("instruction":"lumenarch:brand-visual-observation:v2")";

// The default kind is the ordinary folder that extraction and preview accept. The tests pass
// "collection" and "smart" to reach the refusal for other kinds.
void add_folder(LibraryApp& app, const std::string& id, const std::string& name, const std::string& kind = "folder") {
  app.sql("INSERT INTO folders (id, name, kind) VALUES (" + sql_text(id) + ", " + sql_text(name) + ", " +
          sql_text(kind) + ")");
}

// The payload goes in as raw text, so its exact bytes matter to the caption hash checked later.
// Give created_at explicitly when an asset has two captions, because the newer one decides;
// otherwise 1 is enough.
void add_caption(LibraryApp& app, const std::string& id, const std::string& asset, const std::string& payload,
                 int created_at = 1) {
  app.sql("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) + ", " +
          sql_text(asset) + ", 'caption', " + sql_text(payload) + ", " + std::to_string(created_at) + ")");
}

// The row names folder 'f' whether or not the test has created it; the confirmation test never
// does. confirmed_at is left out and stays NULL, which status_of shows as "none".
void add_profile(LibraryApp& app, const std::string& id, const std::string& status, int version) {
  app.sql("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
          "source_scope_hash, source_count, source_payload, created_at) VALUES (" +
          sql_text(id) + ", 'f', 'n', " + std::to_string(version) + ", " + sql_text(status) +
          ", 's', 'h', 1, '[]', 10)");
}

// Category, polarity and confidence are fixed because the confirmation checks turn on the start of
// the value text alone.
void add_rule(LibraryApp& app, const std::string& profile, const std::string& id, const std::string& value) {
  app.sql("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence) VALUES (" +
          sql_text(id) + ", " + sql_text(profile) + ", 'light', " + sql_text(value) + ", 'prefer', 0.5)");
}

// Joins both columns into one comparable text, such as "draft:none". COALESCE is needed because in
// SQL joining a NULL with || makes the whole result NULL, which would hide the status as well.
std::string status_of(LibraryApp& app, const std::string& id) {
  return app.scalar("SELECT status || ':' || COALESCE(confirmed_at, 'none') FROM project_visual_profiles WHERE id = " +
                    sql_text(id));
}

// Five usable captions are exactly the minimum that the refusal text "0/5" names, so dropping one
// from the loop would turn this extraction into a refusal.
TEST(VisualProfileSourcesE2E, LocalExtractionAnswersTheProfileAndStoresItsEvidence) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  add_folder(app, "f", "夏季");
  for (int i = 1; i <= 5; ++i) {
    std::string id = "a" + std::to_string(i);
    // Asset 3 alone carries a source. It comes back in the evidence as "generated_confirmed",
    // while the four without one are "imported".
    app.add_asset({.id = id, .name = "图" + std::to_string(i), .folder_id = "f",
                   .source = i == 3 ? std::optional<std::string>("codex") : std::nullopt});
    // Caption 2 differs on purpose: it has sections and its own parse_status, the others just text
    // and dimensions. All five agree on light "柔光", which gives one rule with five supporters,
    // confidence 1.0 and no conflict.
    add_caption(app, "c" + id, id,
                i == 2 ? R"({"sections":[{"title":"光线","body":"柔和","id":"s"}],"dimensions":{"light":"柔光"},)"
                         R"("parse_status":"structured"})"
                       : R"({"schema_version":1,"text":"海边","dimensions":{"light":"柔光"}})");
  }

  auto answer = app.call("visual_profile_extract", R"({"projectId":"ignored","folderId":"f"})");
  ASSERT_TRUE(answer.ok) << answer.error;
  const std::string id = answer.value["id"].as_string();
  // Extraction must answer what was stored, so a separate get of the new id has to return
  // byte-identical JSON.
  EXPECT_EQ(answer.json, app.call("visual_profile_get", R"({"profileId":")" + id + R"("})").json);
  EXPECT_EQ(answer.value["status"].as_string(), "draft");
  EXPECT_EQ(answer.value["extractor"].as_string(), "local_baseline");
  EXPECT_EQ(answer.value["name"].as_string(), "夏季");
  // The projectId sent with the call is not kept: the argument was "ignored", yet the profile
  // answers null.
  EXPECT_EQ(answer.value["projectId"], json::Value());
  EXPECT_EQ(answer.value["sourceCount"], json::Value(5));
  EXPECT_EQ(answer.value["summary"].as_string(), "5 张有效反推素材；1 条视觉规则，0 处冲突，0 个内容主题。");
  // Each rule answers the id it is stored under.
  const std::string rule_id = app.scalar("SELECT id FROM visual_profile_rules WHERE profile_id = '" + id + "'");
  // The query above has no ORDER BY and relies on the extraction having stored a single rule for
  // this profile.
  EXPECT_EQ(rule_id.size(), 26u);
  EXPECT_NE(answer.json.find(R"("rules":[{"id":")" + rule_id + R"(","category":"light","value":"柔光","polarity":"prefer",)"
                             R"("confidence":1.0,"supportingAssetIds":["a1","a2","a3","a4","a5"],)"
                             R"("opposingAssetIds":[],"confirmedByUser":false}],"contentThemes":[],"conflicts":[],)"
                             R"("candidateDirections":[]})"),
            std::string::npos)
      << answer.json;

  // Assets 1, 3, 4 and 5 have the same payload, hence the same hash and fields. The fragment
  // starts with the quote that closes the captionId and ends just before sourceClass, the one
  // later field that differs among them.
  const std::string plain = R"(","captionHash":"204bc98902a9130cebfe028922b0390334bfeea2cf9dbcb44b2fdff774bf9896",)"
                            R"("sections":[],"dimensions":{"light":"柔光"},"textFallback":"海边","parseStatus":"ok",)";
  // Evidence is normalised, not copied: the section loses its "id", a caption without parse_status
  // is recorded as "ok", and textFallback appears for the captions with text but not for the
  // structured one.
  EXPECT_EQ(app.scalar("SELECT source_payload FROM project_visual_profiles WHERE id = " + sql_text(id)),
            R"([{"assetId":"a1","captionId":"ca1)" + plain + R"("sourceClass":"imported"},)"
            R"({"assetId":"a2","captionId":"ca2",)"
            R"("captionHash":"d9a5fd9e12dd4664b3f4fa5a8bb628d17a3c2c5b6341967b286c0fe8e829c63f",)"
            R"("sections":[{"title":"光线","body":"柔和"}],"dimensions":{"light":"柔光"},)"
            R"("parseStatus":"structured","sourceClass":"imported"},)"
            R"({"assetId":"a3","captionId":"ca3)" + plain + R"("sourceClass":"generated_confirmed"},)"
            R"({"assetId":"a4","captionId":"ca4)" + plain + R"("sourceClass":"imported"},)"
            R"({"assetId":"a5","captionId":"ca5)" + plain + R"("sourceClass":"imported"}])");

  // The extracted draft is confirmed like any other.
  auto confirmed = app.call("visual_profile_confirm", R"({"profileId":")" + id + R"("})");
  ASSERT_TRUE(confirmed.ok) << confirmed.error;
  EXPECT_EQ(confirmed.value["status"].as_string(), "confirmed");

  add_folder(app, "empty", "空");
  add_folder(app, "col", "收藏", "collection");
  // Runs after a successful extraction, so the count below must still be 1: a refused extraction
  // may leave no profile row behind. A null projectId passes the argument check and reaches the
  // folder's own refusal.
  const ErrorCase cases[] = {
      {"visual_profile_extract", R"({"folderId":"empty","projectId":null})",
       "有效反推素材不足（0/5）。请先在该文件夹整理并反推素材；不会自动补反推，也不会上传图片。"},
      {"visual_profile_extract", R"({"folderId":"root"})", "「全部素材」不能作为视觉设定来源，请选择一个普通文件夹"},
      {"visual_profile_extract", R"({"folderId":"col"})", "只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）"},
      {"visual_profile_extract", R"({"projectId":"p"})",
       "invalid args `folderId` for command `visual_profile_extract`: command visual_profile_extract missing "
       "required key folderId"},
  };
  expect_errors(app, cases);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_visual_profiles"), 1);
  EXPECT_TRUE(app.take_events().empty());
}

// Five assets cover the ways a caption can count or fail: none at all, a brand caption with
// sections, one replaced by a newer plain caption, one with text alone, and one with dimensions.
TEST(VisualProfileSourcesE2E, SourcePreviewAnswersTheExactObjects) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  add_folder(app, "f", "品牌");
  add_folder(app, "empty", "空");
  add_folder(app, "smart", "智能", "smart");
  const char* names[] = {"第一张", "第二张", "第三张", "第四张", "第五张"};
  for (int i = 1; i <= 5; ++i)
    app.add_asset({.id = "b" + std::to_string(i), .name = names[i - 1], .folder_id = "f"});
  // This asset has no folder but gets a usable brand caption below. If the preview looked beyond
  // the folder, effective would be 3 instead of 2.
  app.add_asset({.id = "outside", .name = "外面"});
  // A std::string is needed for the concatenations below. The fragment is one JSON pair without
  // braces, so each payload adds its own.
  const std::string brand(kBrand);
  add_caption(app, "c2", "b2", "{" + brand + R"(,"sections":[{"title":"光线","body":"柔光"}]})");
  // The older caption of b3 would count by itself. The newer one at created_at 2 has the same
  // sections but another instruction, so b3 is reported missing: there is no falling back to an
  // earlier caption.
  add_caption(app, "c3-old", "b3", "{" + brand + R"(,"sections":[{"title":"光线","body":"柔光"}]})", 1);
  add_caption(app, "c3-new", "b3", R"({"instruction":"描述","sections":[{"title":"光线","body":"柔光"}]})", 2);
  // The brand instruction is not enough without sections or dimensions, so b4 is missing for the
  // same reason as b3.
  add_caption(app, "c4", "b4", "{" + brand + R"(,"text":"只有文字"})");
  add_caption(app, "c5", "b5", "{" + brand + R"(,"dimensions":{"mood":"静"}})");
  add_caption(app, "c-out", "outside", "{" + brand + R"(,"dimensions":{"mood":"静"}})");

  auto preview = app.call("visual_profile_preview", R"({"projectId":"p","folderId":"f"})");
  ASSERT_TRUE(preview.ok) << preview.error;
  // Of five assets, b2 and b5 are effective and the other three are listed with a reason, so 2 + 3
  // accounts for inFolder 5.
  EXPECT_EQ(preview.json,
            R"({"assetIds":["b1","b2","b3","b4","b5"],"folderId":"f","folderName":"品牌","inFolder":5,"effective":2,)"
            R"("missing":[{"assetId":"b1","name":"第一张","reason":"no_caption"},)"
            R"({"assetId":"b3","name":"第三张","reason":"brand_observation_required"},)"
            R"({"assetId":"b4","name":"第四张","reason":"brand_observation_required"}],"minRequired":1})");
  // An empty folder is a valid preview with zero counts, unlike extraction, which refuses it.
  EXPECT_EQ(app.call("visual_profile_preview", R"({"folderId":"empty"})").json,
            R"({"assetIds":[],"folderId":"empty","folderName":"空","inFolder":0,"effective":0,"missing":[],)"
            R"("minRequired":1})");

  const ErrorCase cases[] = {
      {"visual_profile_preview", R"({"projectId":"p","folderId":"root"})",
       "「全部素材」不能作为视觉设定来源，请选择一个普通文件夹"},
      {"visual_profile_preview", R"({"folderId":"smart"})", "只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）"},
      {"visual_profile_preview", R"({"folderId":"nope"})", "文件夹不存在"},
      {"visual_profile_preview", R"({"folderId":3})",
       "invalid args `folderId` for command `visual_profile_preview`: invalid type: integer `3`, expected a string"},
  };
  expect_errors(app, cases);
  // Neither the successful previews nor the refused ones may create a profile.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);
}

// The annotation prefix blocks confirmation when a rule value begins with it. Rule r1 holds the
// same words after "柔光，" and is accepted, while r3 and r4 start with them and are refused.
TEST(VisualProfileSourcesE2E, ConfirmationOnceAndOnlyWithoutAnnotationsAtTheStart) {
  LibraryApp app;
  ASSERT_TRUE(app.started()) << app.output();
  add_profile(app, "draft", "draft", 1);
  add_rule(app, "draft", "r1", "柔光，待核对的原图标注：已核对");
  add_profile(app, "marked", "draft", 2);
  add_rule(app, "marked", "r2", "柔光");
  add_rule(app, "marked", "r3", "待核对的原图标注：左上角标志");
  add_profile(app, "archived", "archived", 3);
  add_profile(app, "archived-marked", "archived", 4);
  add_rule(app, "archived-marked", "r4", "待核对的原图标注：标志");
  // A draft without rules can still be confirmed; the call further down expects ruleCount 0.
  add_profile(app, "bare", "draft", 5);

  auto first = app.call("visual_profile_confirm", R"({"profileId":"draft"})");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["status"].as_string(), "confirmed");
  ASSERT_TRUE(first.value["confirmedAt"].is_number());
  // The bound shows that a real clock value was stored, not a zero or the fixture's created_at of
  // 10.
  EXPECT_GT(first.value["confirmedAt"].as_unsigned(), 1700000000u);
  EXPECT_EQ(first.value["rules"][0]["value"].as_string(), "柔光，待核对的原图标注：已核对");
  EXPECT_EQ(first.json, app.call("visual_profile_get", R"({"profileId":"draft"})").json);
  EXPECT_EQ(app.call("visual_profile_confirm", R"({"profileId":"bare"})").value["ruleCount"], json::Value(0));

  const std::string confirmed_at = status_of(app, "draft");
  // The annotation check comes before the status check: "archived-marked" fails both and reports
  // the annotation. For "marked", a clean r2 does not outweigh r3, since one marked rule is
  // enough.
  const ErrorCase cases[] = {
      {"visual_profile_confirm", R"({"profileId":"draft"})", "该视觉设定已确认或已归档"},
      {"visual_profile_confirm", R"({"profileId":"archived"})", "该视觉设定已确认或已归档"},
      {"visual_profile_confirm", R"({"profileId":"archived-marked"})", "品牌标注存在冲突，请核对并微调后保存"},
      {"visual_profile_confirm", R"({"profileId":"marked"})", "品牌标注存在冲突，请核对并微调后保存"},
      {"visual_profile_confirm", R"({"profileId":"nope"})", "视觉设定不存在"},
      {"visual_profile_confirm", "{}",
       "invalid args `profileId` for command `visual_profile_confirm`: command visual_profile_confirm missing "
       "required key profileId"},
  };
  expect_errors(app, cases);
  // The second confirmation of "draft" was refused, so its stored time must be the one taken
  // before the refusals ran.
  EXPECT_EQ(status_of(app, "draft"), confirmed_at);
  EXPECT_EQ(status_of(app, "marked"), "draft:none");
  EXPECT_EQ(status_of(app, "archived"), "archived:none");
  EXPECT_EQ(status_of(app, "archived-marked"), "archived:none");
  // Rules r1 to r4 are still there: neither a confirmation nor a refusal removes rules.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM visual_profile_rules"), 4);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
