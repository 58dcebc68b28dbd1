// Validation images: the prompt, one image generated on the fake cloud into
// the holding folder, kept as a linked asset or discarded, and the path
// check that guards both.
#include "commands/visual_profiles/validation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/ids.hpp"
#include "commands/generation/call_support.hpp"
#include "core/library/paths.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_ca.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::visual_profiles {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using commands::testing::call;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::sql_text;
using lumenarch::testing::write_file;
using core::visual_profile::VisualRule;

// Repeats the whole byte sequence, so a multi-byte character is never split: 121 copies of 题 are
// 121 characters but 363 bytes. A count of zero or less gives an empty string.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sets only the three fields named here; the other members of VisualRule keep their defaults.
VisualRule rule(std::string category, std::string value, std::string polarity) {
  return VisualRule{.category = std::move(category), .value = std::move(value), .polarity = std::move(polarity)};
}

TEST(ValidationPrompt, FromTheThemeAndTheRulesInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<VisualRule> rules;
    std::string theme;
    std::string prompt;
  };
  // Rules are grouped by polarity into must, prefer and avoid lines, in that order, and keep their
  // given order within a line, joined by "；". A group without rules gets no line. In the third
  // case the polarity "Must" is not recognised and falls into the prefer line, the unknown
  // category texture appears under its own name, and " 居中 " loses its spaces.
  const Case cases[] = {
      {"the worked example", {rule("light", "柔光", "prefer"), rule("palette", "荧光色", "avoid")}, "咖啡杯",
       "一张咖啡杯的图片。整体遵循以下品牌视觉风格规范：\n风格倾向：光线：柔光\n避免出现：色彩：荧光色\n"
       "画面内不要出现任何文字。"},
      {"no rules", {}, "  海  ", "一张海的图片。整体遵循以下品牌视觉风格规范：\n画面内不要出现任何文字。"},
      {"lists in order, unknown labels and polarities",
       {rule("composition", " 居中 ", "must"), rule("texture", "颗粒", "must"), rule("mood", "静", "Must"),
        rule("medium", "摄影", "prefer"), rule("layout", "留白", "avoid"), rule("material", "木", "avoid")},
       "杯",
       "一张杯的图片。整体遵循以下品牌视觉风格规范：\n必须满足：构图：居中；texture：颗粒\n风格倾向：氛围：静；类型：摄影\n"
       "避免出现：版式：留白；材质：木\n画面内不要出现任何文字。"},
      {"a long theme is cut to 120 characters", {}, times("长", 130),
       "一张" + times("长", 120) + "的图片。整体遵循以下品牌视觉风格规范：\n画面内不要出现任何文字。"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_prompt(c.rules, c.theme), c.prompt) << c.name;
}

// Runs the commands against a signed-in app, a fake cloud and a temporary library. The member
// order matters: the CA file and TMPDIR are in the environment before the cloud and the app are
// built, and app_ is declared last, so it is destroyed before the library and the store it was
// given.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_app_data_dir(data_.path());
    // The app gets a pointer it does not own; lib_ keeps the database.
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    // Sign-in can fail with a fatal assertion inside its helper, which by itself would end only
    // the helper. The wrapper ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(
        lumenarch::testing::sign_in(app_, {fake_.base_url(), lumenarch::testing::FakeCloud::kPublishableKey}, store_));
    // The profile is archived, so the tests that use p1 also show that generating and keeping an
    // image do not need an active one.
    lib_.exec("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
              "source_scope_hash, source_payload, created_at) VALUES ('p1', 'f', 'n', 1, 'archived', 's', 'h', '[]', 1)");
    // The avoid rule is stored before the prefer rule and has the lower confidence, yet the
    // expected prompt lists prefer first.
    lib_.exec("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence) VALUES "
              "('r1', 'p1', 'palette', '荧光色', 'avoid', 0.5), ('r2', 'p1', 'light', '柔光', 'prefer', 0.8)");
    gen_.script("artifact_received", {FakeGenerateProxy::reply("{}")});
  }
  stdfs::path holding() const { return data_.path() / "visual-validation"; }
  // The arguments are pasted into the JSON without escaping, so a theme or profile must not
  // contain quotes or backslashes.
  std::string generate(const std::string& theme = "咖啡杯", const std::string& profile = "p1") {
    return call(app_, "visual_profile_generate_validation",
                R"({"profileId":")" + profile + R"(","theme":")" + theme + "\"}");
  }
  // A generated image in the holding folder, by the command.
  std::string generated() {
    // The cloud first queues the job as t1, then the first poll already reports success and names
    // the artifact to download.
    gen_.script("create", {FakeGenerateProxy::reply(R"({"status":"queued","remote_task_id":"t1"})")});
    gen_.script("get", {FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
                                                 gen_.artifact("/files/v.png", png_, "image/png") + "}")});
    const std::string answer = generate();
    // The prefix "ok": is five characters long, so what follows it is the JSON value. An error
    // answer has a six-character prefix, leaves text that does not parse, and makes this helper
    // return an empty path.
    auto v = json::parse(answer.substr(5));
    EXPECT_TRUE(answer.starts_with(R"("ok":)") && v) << answer;
    return v ? (*v)["imagePath"].as_string() : "";
  }
  // Counts the download folders left in the TMPDIR of this test, recognised by their name prefix.
  std::size_t result_dirs() const {
    std::size_t n = 0;
    for (auto& e : stdfs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("lumenarch-cloud-")) ++n;
    return n;
  }

  const std::string png_ = fx::png(fx::flat(6, 4, 200, 40, 40));
  lumenarch::testing::TestCa ca_;
  lumenarch::testing::ScopedEnv trust_{"LUMENARCH_TEST_CA_FILE", ca_.ca_file().c_str()};
  lumenarch::testing::TempDir tmp_;
  lumenarch::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  lumenarch::testing::TempDir data_;
  lumenarch::testing::FakeCloud fake_{ca_};
  FakeGenerateProxy gen_{fake_};
  shell::RecordingCredentialStore store_;
  lumenarch::testing::TestLibrary lib_;
  lumenarch::testing::TestApp app_;
};

TEST_F(Validation, AnImageIsGeneratedIntoThePrivateHoldingFolder) {
  // A create reply of cancel_requested that carries a task id still counts as in flight, so the
  // command goes on to poll. The first poll says running and the second succeeded, which gives the
  // two get requests checked below.
  gen_.script("create", {FakeGenerateProxy::reply(R"({"status":"cancel_requested","remote_task_id":"t1"})")});
  gen_.script("get", {FakeGenerateProxy::reply(R"({"status":"running"})"),
                      FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
                                               gen_.artifact("/files/v.png", png_, "image/png") + "}")});
  const std::string answer = generate("  咖啡杯 ");
  auto v = json::parse(answer.substr(5));
  ASSERT_TRUE(answer.starts_with(R"("ok":)") && v) << answer;
  EXPECT_EQ((*v)["service"].as_string(), "image_hd");
  EXPECT_EQ((*v)["prompt"].as_string(),
            "一张咖啡杯的图片。整体遵循以下品牌视觉风格规范：\n风格倾向：光线：柔光\n避免出现：色彩：荧光色\n"
            "画面内不要出现任何文字。");
  const stdfs::path image((*v)["imagePath"].as_string());
  EXPECT_EQ(image.parent_path(), holding());
  EXPECT_TRUE(base::ids::is_ulid(image.stem().string())) << image;
  EXPECT_EQ(image.extension(), ".png");
  EXPECT_EQ(lumenarch::testing::read_file(image), png_);
  struct stat st {};
  ASSERT_EQ(::stat(holding().c_str(), &st), 0);
  // The mask keeps only the permission bits; 0700 means that the owner alone can list or enter the
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(result_dirs(), 0u) << "the poll's folder is removed";
  EXPECT_EQ(gen_.requests("get").size(), 2u);

  auto create = gen_.requests("create");
  ASSERT_EQ(create.size(), 1u);
  const std::string prefix = R"({"idempotency_key":"visual-validation-)";
  ASSERT_TRUE(create[0].body.starts_with(prefix)) << create[0].body;
  // A ULID is 26 characters long, so the key is cut out by length and only its form is checked,
  // since its value differs on each run.
  EXPECT_TRUE(base::ids::is_ulid(create[0].body.substr(prefix.size(), 26)));
  // The rest of the body is compared as exact text, which also fixes the order of the keys. The
  // prompt is written as JSON again so that its line breaks are escaped as in the request.
  EXPECT_EQ(create[0].body.substr(prefix.size() + 26),
            R"(","media":"image","prompt":)" + json::to_string(json::Value((*v)["prompt"].as_string())) +
                R"(,"reference_images":[],"service":"image_hd"})");
  // Generating only fills the holding folder; an asset row appears once the image is kept.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(Validation, GenerationRefusals) {
  // The limit counts characters after trimming: 121 are refused here, while the 120 used in the
  // loop below (360 bytes) get as far as the cloud. The prompt builder cuts a long theme, but the
  // command refuses it.
  EXPECT_EQ(generate(times("题", 121)), R"("err":"cloud: 验证主题需在 1–120 字之间")");
  EXPECT_EQ(generate("   "), R"("err":"cloud: 验证主题需在 1–120 字之间")");
  EXPECT_EQ(generate("t", "nope"), R"("err":"视觉设定不存在")");
  // These three refusals come before any request to the cloud.
  EXPECT_TRUE(gen_.all().empty());

  struct Case {
    const char* name;
    lumenarch::testing::HttpResponse create;
    std::string answer;
  };
  // A message sent by the cloud replaces the fixed text, both in a failed status and in an HTTP
  // failure. In the unreadable case the column is the length of the body: {"images":[]} has 13
  // characters, and the missing field is noticed at the closing brace.
  const Case cases[] = {
      {"succeeded at once", FakeGenerateProxy::reply(R"({"status":"succeeded","remote_task_id":"t1"})"),
       R"("err":"cloud: 验证图不应同步返回，请重试")"},
      {"no job id", FakeGenerateProxy::reply(R"({"status":"queued"})"), R"("err":"cloud: 验证图任务缺少 job_id")"},
      {"not in flight", FakeGenerateProxy::reply(R"({"status":"failed","remote_task_id":"t1"})"),
       R"("err":"cloud: 验证图任务未入队")"},
      {"not in flight, with its error",
       FakeGenerateProxy::reply(R"({"status":"failed","remote_task_id":"t1","error":{"message":"余额不足"}})"),
       R"("err":"cloud: 余额不足")"},
      {"HTTP failure", FakeGenerateProxy::reply("<html>", 502), R"("err":"cloud: 验证图生成失败（HTTP 502）")"},
      {"HTTP failure with a message", FakeGenerateProxy::reply(R"({"error":{"message":"服务繁忙"}})", 503),
       R"("err":"cloud: 服务繁忙")"},
      {"unreadable", FakeGenerateProxy::reply(R"({"images":[]})"),
       R"("err":"cloud: 云端返回了无法识别的结果\n解析验证图响应失败: missing field `status` at line 1 column 13")"},
  };
  for (const auto& c : cases) {
    gen_.script("create", {c.create});
    EXPECT_EQ(generate(times("题", 120)), c.answer) << c.name;
  }
  // None of these create replies leads to a poll, not even the ones that carry a task id.
  EXPECT_TRUE(gen_.requests("get").empty());

  // Here the job is queued properly and fails only at the poll, whose own message is passed on.
  gen_.script("create", {FakeGenerateProxy::reply(R"({"status":"queued","remote_task_id":"t1"})")});
  gen_.script("get", {FakeGenerateProxy::reply(R"({"status":"failed","error":{"message":"内容违规"}})")});
  EXPECT_EQ(generate(), R"("err":"cloud: 内容违规")");
  // The folder may be missing or empty, but a failed job must leave no file in it.
  EXPECT_FALSE(stdfs::exists(holding()) && !stdfs::is_empty(holding()));
}

TEST_F(Validation, KeepingImportsLinksAndRemovesTheFile) {
  const std::string path = generated();
  // generated() returns an empty path on failure, and the steps below would then test nothing
  // useful.
  ASSERT_FALSE(path.empty());
  // An unknown profile imports nothing and keeps the file.
  EXPECT_EQ(call(app_, "visual_profile_confirm_validation", R"({"profileId":"nope","imagePath":")" + path + "\"}"),
            R"("err":"视觉设定不存在")");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(stdfs::exists(path));

  const std::string answer =
      call(app_, "visual_profile_confirm_validation", R"({"profileId":"p1","imagePath":")" + path + "\"}");
  auto v = json::parse(answer.substr(5));
  ASSERT_TRUE(answer.starts_with(R"("ok":)") && v) << answer;
  const std::string id = (*v)["assetId"].as_string();
  // The asset is named after the file without its extension, which is the ULID given at
  // generation.
  EXPECT_EQ((*v)["name"].as_string(), stdfs::path(path).stem().string());
  EXPECT_EQ(lib_.scalar("SELECT source FROM assets WHERE id = " + sql_text(id)), "visual-validation");
  EXPECT_EQ(lib_.scalar("SELECT role FROM visual_profile_assets WHERE profile_id = 'p1' AND asset_id = " + sql_text(id)),
            "validation");
  EXPECT_FALSE(stdfs::exists(path));
  // The first confirmation removed the file, so repeating it stops at the path check and cannot
  // import the image twice.
  EXPECT_EQ(call(app_, "visual_profile_confirm_validation", R"({"profileId":"p1","imagePath":")" + path + "\"}"),
            R"("err":"验证图文件不存在或路径非法")");
  EXPECT_TRUE(app_.events_snapshot().empty());
}

TEST_F(Validation, ThePathCheckAndDiscarding) {
  // Generating first also creates the holding folder, which the links below need.
  const std::string path = generated();
  ASSERT_FALSE(path.empty());
  const stdfs::path outside = data_.path() / "outside.png";
  write_file(outside, png_);
  // The name starts with the full name of the holding folder, so comparing paths as plain text
  // prefixes would wrongly accept a file in here.
  const stdfs::path sibling = data_.path() / "visual-validation-x";
  stdfs::create_directories(sibling);
  write_file(sibling / "a.png", png_);
  // This link lies inside the folder while its target does not, so it is the resolved path that
  // decides.
  stdfs::create_symlink(outside, holding() / "out-link.png");
  const stdfs::path linked_dir = data_.path() / "via";
  // The opposite case: the path is written as outside the folder but resolves to the generated
  // image inside it.
  stdfs::create_directory_symlink(holding(), linked_dir);
  const std::string via = (linked_dir / stdfs::path(path).filename()).string();

  struct Case {
    const char* name;
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"the image", path, true},
      {"through a link that resolves inside", via, true},
      {"outside", outside.string(), false},
      {"through .. to outside", (holding() / ".." / "outside.png").string(), false},
      {"a link that resolves outside", (holding() / "out-link.png").string(), false},
      {"the folder", holding().string(), false},
      {"a missing file", (holding() / "gone.png").string(), false},
      {"a sibling folder", (sibling / "a.png").string(), false},
  };
  for (const auto& c : cases) {
    // The check only resolves and judges the path. It leaves the file in place, so both accepted
    // cases and the discard below can use the same image.
    auto r = check_validation_image(app_, c.path);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // Both accepted spellings give the same canonical path, so the caller works on the real file
    // and not on a link.
    if (r) EXPECT_EQ(*r, stdfs::canonical(path)) << c.name;
    else EXPECT_EQ(r.error().display(), "验证图文件不存在或路径非法") << c.name;
  }

  EXPECT_EQ(call(app_, "visual_profile_discard_validation", R"({"imagePath":")" + outside.string() + "\"}"),
            R"("err":"验证图文件不存在或路径非法")");
  // A refused discard must leave the file it was pointed at untouched.
  EXPECT_TRUE(stdfs::exists(outside));
  // Discarding through the linked folder removes the real image, as the next check on the original
  // path shows.
  EXPECT_EQ(call(app_, "visual_profile_discard_validation", R"({"imagePath":")" + via + "\"}"), R"("ok":null)");
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

}  // namespace
}  // namespace lumenarch::commands::visual_profiles
