// The cloud extractions and the input preview through the command table on
// a real library, signed in against the fake cloud: what each refuses
// before any request, what a job's draft becomes, and a library that
// changes while the job runs.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "commands/generation/call_support.hpp"
#include "core/visual_profile/capsule.hpp"
#include "core/visual_profile/evidence.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_visual_profile.hpp"
#include "support/results.hpp"
#include "support/test_ca.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::visual_profiles {
namespace {

namespace vp = core::visual_profile;
using commands::testing::call;
using lumenarch::testing::FakeVisualProfile;
using lumenarch::testing::sql_text;

// Three commands are called with scripted cloud replies, and the answer, the stored rows and the
// requests received by the fake are compared. SetUp signs in, then creates folder f with a1 and
// a2, which carry this observation as their caption, and a3 with neither folder nor caption.
// Extraction sends the gathered cards in a create request, polls with get while the job is queued,
// and saves the cleaned draft. Library and scripts last for a whole test, so later calls see the
// versions saved by earlier ones.
constexpr const char* kBrand =
    R"({"instruction":"lumenarch:brand-visual-observation:v2","sections":[{"title":"光线","body":"柔光"}]})";

lumenarch::testing::HttpResponse reply(const std::string& body) { return FakeVisualProfile::reply(body); }

// A succeeded reply whose draft holds these rules.
std::string succeeded(const std::string& rules) {
  // rules is a comma-joined list of objects built by rule(); an empty text makes an empty list.
  return R"({"status":"succeeded","draft":{"schemaVersion":1,"summary":"云端","visualRules":[)" + rules + "]}}";
}
// ids is pasted in as it stands, so each id must bring its own quotes; an empty text means a rule
// without support.
std::string rule(const std::string& value, const std::string& ids) {
  return R"({"category":"light","value":")" + value + R"(","polarity":"must","supportingAssetIds":[)" + ids + "]}";
}

class CloudExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deleter does nothing because lib_ owns the database and the app's state only borrows it.
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    // A fatal failure inside sign_in ends only that function; this wrapper makes it end SetUp too.
    ASSERT_NO_FATAL_FAILURE(
        lumenarch::testing::sign_in(app_, {fake_.base_url(), lumenarch::testing::FakeCloud::kPublishableKey}, store_));
    lib_.exec("INSERT INTO folders (id, name, kind) VALUES ('f', '夏季', 'folder')");
    for (const char* id : {"a1", "a2"}) {
      lib_.add_asset(id, ", folder_id", ", 'f'");
      caption(id, kBrand);
    }
    lib_.add_asset("a3");
  }
  void caption(const std::string& asset, const std::string& payload) {
    // The row id comes from the asset, such as c-a1, so a second caption for one asset would reuse
    // its id.
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text("c-" + asset) +
              ", " + sql_text(asset) + ", 'caption', " + sql_text(payload) + ", 1)");
  }
  json::Value answer_value(const std::string& answer) {
    // A function that returns a value cannot use ASSERT, so a wrong answer is recorded here and
    // the code goes on to parse.
    EXPECT_TRUE(answer.starts_with(R"("ok":)")) << answer;
    // The five characters skipped are "ok": with its quotes and colon, which leaves the bare
    // value.
    auto v = json::parse(answer.substr(5));
    return v ? *v : json::Value();
  }
  std::int64_t profiles() { return lib_.count("SELECT COUNT(*) FROM project_visual_profiles"); }
  // The cards of the last create request, as sent.
  std::string sent_cards() {
    auto created = vp_.requests("create");
    if (created.empty()) return "<none>";
    return json::to_string(*json::parse(created.back().body)->as_object().find("cards"));
  }

  // Members are destroyed in reverse order, so the order here matters: the app goes before the
  // library whose database it borrows, and the fake cloud goes before the certificate authority it
  // was built with.
  lumenarch::testing::TestCa ca_;
  lumenarch::testing::ScopedEnv trust_{"LUMENARCH_TEST_CA_FILE", ca_.ca_file().c_str()};
  lumenarch::testing::FakeCloud fake_{ca_};
  FakeVisualProfile vp_{fake_};
  shell::RecordingCredentialStore store_;
  lumenarch::testing::TestLibrary lib_;
  lumenarch::testing::TestApp app_;
};

TEST_F(CloudExtract, AFolderDraftIsSavedAsTheNextCloudVersion) {
  // A queued job makes the command ask again with get, so the draft comes from the second script.
  vp_.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  // The first rule is trimmed and loses zz, which is not among the inputs. The second rests on zz
  // alone, so it has no support left and is dropped, leaving one rule.
  vp_.script("get", {reply(succeeded(rule(" 柔光 ", R"("a1","zz")") + "," + rule("无据", R"("zz")")))});
  // The expected ids are given in reverse order and still match, so only which assets they are
  // counts.
  auto v = answer_value(call(app_, "visual_profile_cloud_extract",
                             R"({"projectId":"p","folderId":"f","expectedAssetIds":["a2","a1"]})"));
  EXPECT_EQ(v["folderId"].as_string(), "f");
  EXPECT_EQ(v["name"].as_string(), "夏季");
  EXPECT_EQ(v["extractor"].as_string(), "cloud_model");
  EXPECT_EQ(v["status"].as_string(), "draft");
  EXPECT_EQ(v["sourceCount"], json::Value(2));
  EXPECT_EQ(v["summary"].as_string(), "云端");
  ASSERT_EQ(v["rules"].as_array().size(), 1u);
  EXPECT_EQ(v["rules"][0]["value"].as_string(), "柔光");
  EXPECT_EQ(json::to_string(v["rules"][0]["supportingAssetIds"]), R"(["a1"])");

  // What was sent is what is hashed and stored.
  auto gathered = vp::gather_folder_inputs(lib_.db(), "f", std::nullopt);
  ASSERT_TRUE(gathered);
  // The folder is gathered again after the call, and the cards, the hash and the stored payload
  // must all follow from these same records.
  EXPECT_EQ(sent_cards(), json::to_string(vp::evidence_values(gathered->records)));
  EXPECT_EQ(v["sourceScopeHash"].as_string(), vp::folder_scope_hash("f", gathered->records));
  EXPECT_EQ(lib_.scalar("SELECT source_payload FROM project_visual_profiles"),
            vp::write_evidence_items(gathered->records));
  // Extracting a folder does not ask the cloud for its capabilities.
  EXPECT_EQ(vp_.requests("capabilities").size(), 0u);

  // A create reply that has already succeeded carries the draft itself. This call also leaves out
  // expectedAssetIds, which skips the comparison with the folder's contents.
  vp_.script("create", {reply(succeeded(""))});
  auto second = answer_value(call(app_, "visual_profile_cloud_extract", R"({"folderId":"f"})"));
  EXPECT_EQ(second["version"], json::Value(2));
  EXPECT_EQ(second["ruleCount"], json::Value(0)) << "a folder draft without rules is still saved";
}

TEST_F(CloudExtract, AFolderChangedBeforeOrDuringTheJob) {
  const std::size_t before = vp_.all().size();
  // The folder holds a1 and a2, so a list with a1 alone no longer matches.
  EXPECT_EQ(call(app_, "visual_profile_cloud_extract", R"({"folderId":"f","expectedAssetIds":["a1"]})"),
            R"("err":"品牌图片已发生变化，请重新查看后再总结")");
  EXPECT_EQ(vp_.all().size(), before) << "refused before any request";

  // The library is changed while the job runs, which only works when no
  // lock is held across the wait.
  vp_.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  vp_.script("get", {reply(succeeded(rule("柔光", R"("a1","a2")")))});
  // The hook runs when the command polls, after the inputs were gathered and sent. The folder is
  // then missing when the draft is to be saved, so the answer is an error and no profile is
  // stored.
  vp_.before("get", [&] { lib_.exec("DELETE FROM folders WHERE id = 'f'"); });
  EXPECT_EQ(call(app_, "visual_profile_cloud_extract", R"({"folderId":"f"})"), R"("err":"文件夹不存在")");
  EXPECT_EQ(profiles(), 0);

  lib_.exec("INSERT INTO folders (id, name, kind) VALUES ('f', '秋季', 'folder')");
  // This puts all remaining assets into the new folder, a3 included; a3 has no observation and is
  // deleted next, leaving a1 and a2 as the inputs.
  lib_.exec("UPDATE assets SET folder_id = 'f'");
  lib_.exec("DELETE FROM assets WHERE id = 'a3'");
  // The replies scripted above serve again here; only the hook changes, and it now removes an
  // input instead of the folder.
  vp_.before("get", [&] { lib_.exec("DELETE FROM assets WHERE id = 'a2'"); });
  auto v = answer_value(call(app_, "visual_profile_cloud_extract", R"({"folderId":"f"})"));
  EXPECT_EQ(v["name"].as_string(), "秋季");
  // The saved rule keeps a2 because it was an input when the job began, but the link table gets a
  // row only for a1, which still exists.
  EXPECT_EQ(json::to_string(v["rules"][0]["supportingAssetIds"]), R"(["a1","a2"])");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM visual_profile_assets WHERE asset_id = 'a2'"), 0);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM visual_profile_assets WHERE asset_id = 'a1'"), 1);
}

TEST_F(CloudExtract, AssetListArgumentsAreCheckedBeforeAnyWork) {
  const std::string refused = R"("err":"请提供图片或 4000 字以内的视觉要求")";
  std::string long_name;
  // The text is built by appending because the character takes several bytes and std::string's
  // fill constructor repeats a single char.
  for (int i = 0; i < 81; ++i) long_name += "名";
  std::string long_req;
  // One character more than the 4000 that the refusal names; in bytes it is 12003.
  for (int i = 0; i < 4001; ++i) long_req += "字";
  struct Case {
    const char* name;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"empty scope key", R"({"scopeKey":"","name":"n","assetIds":["a1"],"requirements":""})", refused},
      {"201-byte scope key", R"({"scopeKey":")" + std::string(201, 'k') + R"(","name":"n","assetIds":["a1"],"requirements":""})",
       refused},
      {"blank name", R"({"scopeKey":"k","name":" \u3000","assetIds":["a1"],"requirements":""})", refused},
      {"81-character name", R"({"scopeKey":"k","name":")" + long_name + R"(","assetIds":["a1"],"requirements":""})",
       refused},
      {"4001-character requirements", R"({"scopeKey":"k","name":"n","assetIds":["a1"],"requirements":")" + long_req + "\"}",
       refused},
      {"nothing to go on", R"({"scopeKey":"k","name":"n","assetIds":[],"requirements":"  "})", refused},
      {"an unknown asset", R"({"scopeKey":"k","name":"n","assetIds":["a1","gone"],"requirements":""})",
       R"("err":"输入图片已丢失，请重新选择")"},
      {"an asset without an observation", R"({"scopeKey":"k","name":"n","assetIds":["a3"],"requirements":""})",
       R"("err":"请先完成所有输入图片的品牌观察")"},
      {"requirements missing", R"({"scopeKey":"k","name":"n","assetIds":[]})",
       R"("err":"invalid args `requirements` for command `visual_profile_extract_inputs`: command )"
       R"(visual_profile_extract_inputs missing required key requirements")"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(app_, "visual_profile_extract_inputs", c.args), c.answer) << c.name;
  // Checked after all rows: none of the refusals may have reached the cloud or stored a profile.
  EXPECT_TRUE(vp_.all().empty());
  EXPECT_EQ(profiles(), 0);
}

TEST_F(CloudExtract, AnAssetListDraftKeepsItsRequirementsInTheHashAndPayload) {
  // Written requirements make the command ask for the capabilities first, and the reply has to
  // report input schema version 2.
  vp_.script("capabilities", {reply(R"({"status":"ok","input_schema_version":2})")});
  // The second rule names no asset at all, which shows what happens to unsupported rules when
  // requirements are present.
  vp_.script("create", {reply(succeeded(rule("柔光", R"("a1")") + "," + rule("暖调", "")))});
  const auto run = [&](const std::string& requirements) {
    return answer_value(call(app_, "visual_profile_extract_inputs",
                             R"({"scopeKey":" k","name":"  品牌 ","assetIds":["a2","a1"],"requirements":")" +
                                 requirements + "\"}"));
  };
  auto first = run(" 暖色 ");
  EXPECT_EQ(first["folderId"].as_string(), "workflow: k");
  EXPECT_EQ(first["name"].as_string(), "品牌");
  EXPECT_EQ(first["extractor"].as_string(), "cloud_model");
  EXPECT_EQ(first["sourceCount"], json::Value(2));
  EXPECT_EQ(first["sourceRequirements"].as_string(), "暖色");
  EXPECT_EQ(first["ruleCount"], json::Value(2)) << "with requirements a rule without support is kept";
  // With requirements the payload is an object that holds the cards, the trimmed requirements and
  // a schema version, rather than the folder's plain list of cards.
  EXPECT_EQ(lib_.scalar("SELECT source_payload FROM project_visual_profiles"),
            R"({"cards":)" + sent_cards() + R"(,"requirements":"暖色","schemaVersion":2})");

  // The ids are gathered as a1, a2 although the command received a2, a1, and the hashes must still
  // agree, so the order of the request does not matter.
  auto gathered = vp::gather_inputs(lib_.db(), std::vector<std::string>{"a1", "a2"}, true);
  ASSERT_TRUE(gathered);
  // The scope hash is taken first; then a newline and the trimmed requirements are appended and
  // the whole is hashed again, so different requirements give a different hash for the same
  // pictures.
  EXPECT_EQ(first["sourceScopeHash"].as_string(),
            base::sha256_hex(vp::folder_scope_hash("workflow: k", gathered->observations) + "\n暖色"));
  // The same scope gets a new version even when nothing in its inputs has changed.
  auto same = run("暖色");
  EXPECT_EQ(same["version"], json::Value(2));
  EXPECT_EQ(same["sourceScopeHash"], first["sourceScopeHash"]) << "spaces around the requirements do not count";
  EXPECT_NE(run("冷色")["sourceScopeHash"], first["sourceScopeHash"]);

  // Without requirements an unsupported rule is dropped, and a draft left
  // without rules is refused.
  vp_.script("create", {reply(succeeded(rule("暖调", R"("zz")")))});
  // The earlier runs did ask for capabilities, so the number is noted here to show that blank
  // requirements add no further request.
  const std::size_t capabilities = vp_.requests("capabilities").size();
  EXPECT_EQ(call(app_, "visual_profile_extract_inputs",
                 R"({"scopeKey":"k","name":"n","assetIds":["a1"],"requirements":" "})"),
            R"("err":"未提炼出可用的视觉规则，请补充图片或文字")");
  EXPECT_EQ(vp_.requests("capabilities").size(), capabilities);
  // The three runs above each saved a profile, and the refused one added none.
  EXPECT_EQ(profiles(), 3);
}

TEST_F(CloudExtract, TheInputPreviewAsksTheCloudOnlyForWrittenRequirements) {
  // The answer lists the assets that still lack an observation: a3 has none, a1 has one. Blank
  // requirements count as none, so the cloud is not asked.
  EXPECT_EQ(call(app_, "visual_profile_input_preview", R"({"assetIds":["a3","a1"],"requirements":"  "})"),
            R"("ok":["a3"])");
  // Unlike extraction, the preview accepts a call without requirements, and an empty asset list is
  // no error.
  EXPECT_EQ(call(app_, "visual_profile_input_preview", R"({"assetIds":[]})"), R"("ok":[])");
  EXPECT_EQ(call(app_, "visual_profile_input_preview", R"({"assetIds":["nope"]})"),
            R"("err":"输入图片已丢失，请重新选择")");
  EXPECT_TRUE(vp_.all().empty());

  // Version 1 is refused even though a1 has its observation, so the cloud's version alone decides
  // here.
  vp_.script("capabilities", {reply(R"({"status":"ok","input_schema_version":1})")});
  EXPECT_EQ(call(app_, "visual_profile_input_preview", R"({"assetIds":["a1"],"requirements":"暖色"})"),
            R"("err":"cloud: 视觉规范卡片需要新版云服务，请更新服务后重试")");
  vp_.script("capabilities", {reply(R"({"status":"ok","input_schema_version":2})")});
  EXPECT_EQ(call(app_, "visual_profile_input_preview", R"({"assetIds":["a1","a3"],"requirements":"暖色"})"),
            R"("ok":["a3"])");
  // One request for each of the two calls with written requirements: the refused version 1 is not
  // remembered, and the second call asks again.
  EXPECT_EQ(vp_.requests("capabilities").size(), 2u);
  // The preview only looks; it must not start an extraction.
  EXPECT_TRUE(vp_.requests("create").empty());
}

}  // namespace
}  // namespace lumenarch::commands::visual_profiles
