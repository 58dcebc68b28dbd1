// Captions and prompts for library assets through the command table, on a
// real library with the fake Codex tool: the stored rows and events, the
// describe registry and its cancel, and the refusals in their order.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/fake_codex.hpp"
#include "commands/generation/call_support.hpp"
#include "core/library/paths.hpp"
#include "core/naming/naming.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::generation {
namespace {

namespace fx = lumenarch::testing::images;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codex::testing::FakeCodex;
using codex::testing::texts;
using commands::testing::call;
using lumenarch::testing::eventually;
using lumenarch::testing::sql_text;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;
using lumenarch::testing::write_file;
using Strings = std::vector<std::string>;

// Compared word for word with what the tool receives on its standard input, so a change of the
// command's wording has to be made here too.
constexpr std::string_view kPromptAsk = "为这张图片生成一段适合 AI 绘画的提示词（描述主体、风格、构图、光影）";

// Assets "a" (a picture), "g" (a generated picture) and "nostore"; a cloud
// that is not configured and nobody signed in.
class Understanding : public ::testing::Test {
 protected:
  void SetUp() override {
    picture_ = lib_.src("a.png");
    write_file(picture_, fx::png(fx::flat(16, 16, 200, 40, 40)));
    // Both assets share one picture file. Only the rows in analyses set them apart.
    lib_.exec(fmt::format("INSERT INTO assets (id, name, created_at, store_path) VALUES ('a', 'a', 1, {}), "
                          "('g', 'g', 1, {}), ('nostore', 'n', 1, NULL)",
                          sql_text(picture_.string()), sql_text(picture_.string())));
    // This record is what makes "g" a generated asset. It is also the single row that later counts
    // over all analyses include.
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
              "('m1', 'g', 'generation_meta', '{\"prompt\":\"猫\"}', 1)");
    app_.state().manage(lib_.handle());
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    // An empty configuration still has to produce a client, since the commands take it from the
    // app's state.
    auto cloud = cloud::client::CloudClient::create({});
    ASSERT_TRUE(cloud);
    app_.state().manage(std::make_shared<cloud::client::CloudClient>(*cloud));
    app_.state().manage(std::make_shared<cloud::auth::AuthClient>(*cloud, store_));
  }

  std::string describe(const std::string& args) { return call(app_, "codex_describe_asset", args, 30s); }
  // Counts captions alone, so the generation record from SetUp does not disturb the numbers.
  std::int64_t captions() { return lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption'"); }
  std::string caption_field(const std::string& id, const std::string& path) {
    return lib_.scalar(fmt::format("SELECT json_extract(payload, '{}') FROM analyses WHERE id = {}", path, sql_text(id)));
  }
  // The id in an answer "ok":"…".
  static std::string answered_id(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("\"ok\":\"")) << answer;
    // The opening part is 6 characters and the closing quote is 1, so for "ok":"abc", 10
    // characters long, 3 are taken from position 6. An answer too short to hold an id gives an
    // empty string.
    return answer.size() > 7 ? answer.substr(6, answer.size() - 7) : std::string();
  }

  FakeCodex codex_;
  TestLibrary lib_;
  shell::RecordingCredentialStore store_;
  // Declared after the library and the credential store, so the app and the state it manages go
  // away before them.
  TestApp app_;
  fs::path picture_;
};

TEST_F(Understanding, ADescribeStoresItsCaptionAndSaysSo) {
  // The shell's printf turns the escaped \n into real line breaks, which gives the parser headings
  // on lines of their own.
  codex_.scenario("each", "thread th-1; agent \"$(printf '## 构图\\n居中构图\\n## 光影\\n柔和侧光')\"");
  const std::string first = answered_id(describe(R"({"assetId":"a","instruction":"   "})"));
  EXPECT_EQ(lib_.scalar("SELECT kind || '|' || asset_id || '|' || provider FROM analyses WHERE id = " + sql_text(first)),
            "caption|a|codex");
  EXPECT_EQ(caption_field(first, "$.text"), "## 构图\n居中构图\n## 光影\n柔和侧光");
  // An instruction of blanks counts as none, so the default question is both stored and sent.
  EXPECT_EQ(caption_field(first, "$.instruction"), "请描述这张图片");
  EXPECT_EQ(caption_field(first, "$.session_id"), "th-1");
  EXPECT_EQ(caption_field(first, "$.provider"), "codex");
  // The text has headings for composition and light alone. That is enough for a partial result,
  // and dimensions holds just those two, without empty entries for others.
  EXPECT_EQ(caption_field(first, "$.parse_status"), "partial");
  EXPECT_EQ(caption_field(first, "$.dimensions"), R"({"composition":"居中构图","light":"柔和侧光"})");
  EXPECT_EQ(caption_field(first, "$.schema_version"), "1");
  ASSERT_EQ(codex_.calls().size(), 1u);
  // The question is not among the arguments; it goes through standard input, checked below.
  EXPECT_EQ(texts(codex_.calls()[0]["argv"]),
            (Strings{"exec", "--skip-git-repo-check", "--json", "--image", picture_.string()}));
  EXPECT_EQ(codex_.calls()[0]["stdin"].as_string(), "请描述这张图片");
  EXPECT_EQ(app_.events_snapshot(), (Strings{R"(analyses://changed {"asset_id":"a","kind":"caption"})"}));

  // A second describe adds its own row; an instruction is trimmed and stored.
  const std::string second = answered_id(describe(R"({"assetId":"a","instruction":" 看光 "})"));
  EXPECT_NE(second, first);
  EXPECT_EQ(captions(), 2);
  EXPECT_EQ(caption_field(second, "$.instruction"), "看光");
  EXPECT_EQ(codex_.calls()[1]["stdin"].as_string(), "看光");
}

TEST_F(Understanding, OneDescribePerKeyAndItsCancel) {
  // The numbered scenario serves the first call only and "each" serves the later ones, so the
  // describes after the cancel finish normally.
  codex_.scenario("1", "hang 30");
  codex_.scenario("each", "agent 好");
  auto running = std::async(std::launch::async, [&] { return describe(R"({"assetId":"a","jobId":"j1"})"); });
  // Once the tool has been called, the first describe surely holds its key. Without this wait the
  // second could take the key first and hang in its place.
  ASSERT_TRUE(eventually([&] { return codex_.calls().size() == 1; }, 10s));
  EXPECT_EQ(describe(R"({"assetId":"a","jobId":"j1"})"), R"("err":"codex: 反推任务正在执行")");
  // Cancelling an unknown key is answered with ok, and the 100 ms below show that it did not stop
  // the running one.
  EXPECT_EQ(call(app_, "cancel_codex_describe", R"({"jobId":"other"})"), R"("ok":null)");
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);

  EXPECT_EQ(call(app_, "cancel_codex_describe", R"({"jobId":"j1"})"), R"("ok":null)");
  EXPECT_EQ(running.get(), R"("err":"codex: 已取消")");
  EXPECT_EQ(captions(), 0);
  const pid_t child = static_cast<pid_t>(codex_.calls()[0]["pid"].as_unsigned());
  // A killed child can remain as a zombie until its parent collects it, so that state counts as
  // ended too.
  EXPECT_TRUE(eventually([&] { return lumenarch::testing::gone_or_zombie(child); }));
  EXPECT_TRUE(app_.events_snapshot().empty());

  // The key is free again; a describe without a job id runs under "legacy".
  EXPECT_TRUE(answered_id(describe(R"({"assetId":"a","jobId":"j1"})")).size() == 26);
  // A cancel with nothing running is not remembered: the describe that follows under the same
  // default key still succeeds.
  EXPECT_EQ(call(app_, "cancel_codex_describe", "{}"), R"("ok":null)");
  EXPECT_TRUE(answered_id(describe(R"({"assetId":"a"})")).size() == 26);
  EXPECT_EQ(captions(), 2);
}

TEST_F(Understanding, TheRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string args;
    std::string answer;
  };
  // The first case is wrong in two ways, and the answer names the asset, so the asset is looked up
  // before the provider is judged. Provider names are compared with their case: capitals give an
  // unknown provider, while the exact name gets as far as the sign-in check.
  const Case cases[] = {
      {"unknown asset before the provider", R"({"assetId":"nobody","provider":"default"})",
       R"("err":"not found: nobody")"},
      {"no stored file", R"({"assetId":"nostore"})", R"("err":"media: asset nostore has no store_path")"},
      {"default is not a provider here", R"({"assetId":"a","provider":"default"})",
       R"("err":"cloud: 未知理解 provider: default")"},
      {"the cloud id in capitals", R"({"assetId":"a","provider":"LUMENARCH-CLOUD"})",
       R"("err":"cloud: 未知理解 provider: LUMENARCH-CLOUD")"},
      {"the cloud while signed out", R"({"assetId":"a","provider":"lumenarch-cloud"})",
       R"("err":"cloud: 反推需要先登录 Lumenarch Cloud")"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.args), c.answer) << c.name;
  EXPECT_TRUE(describe("{}").starts_with(R"("err":"invalid args `assetId` for command `codex_describe_asset`)"));
  EXPECT_TRUE(codex_.calls().empty());
  EXPECT_EQ(captions(), 0);
  // No key stays behind after a refusal.
  codex_.scenario("each", "agent 好");
  // This runs under the same default key as the refused calls, so a key left behind would make it
  // fail as already running.
  EXPECT_EQ(answered_id(describe(R"({"assetId":"a"})")).size(), 26u);
}

TEST_F(Understanding, APromptForAnAssetIsStoredAndLinked) {
  // The shell's $(...) strips the last line break by itself. The spaces on both sides do reach the
  // command, and the stored body below keeps them.
  codex_.scenario("each", "agent \"$(printf '  一只红色方块，柔光  \\n')\"");
  const std::string first = answered_id(call(app_, "codex_generate_prompt_for_asset", R"({"assetId":"a","role":""})", 30s));
  const std::string second =
      answered_id(call(app_, "codex_generate_prompt_for_asset", R"({"assetId":"a","role":"ref"})", 30s));
  EXPECT_NE(first, second);
  // quote() turns a NULL title into the text NULL; joined directly, it would make the whole result
  // NULL.
  EXPECT_EQ(lib_.scalar("SELECT quote(title) || '|' || body || '|' || kind || '|' || source_model FROM prompts "
                        "WHERE id = " + sql_text(first)),
            "NULL|  一只红色方块，柔光  |generated|codex");
  // The inner query sorts by role before the rows are joined, and the empty role comes before
  // "ref". An empty role is stored as it is, not replaced.
  EXPECT_EQ(lib_.scalar("SELECT group_concat(prompt_id || ':' || role, ',') FROM (SELECT * FROM asset_prompts "
                        "WHERE asset_id = 'a' ORDER BY role)"),
            first + ":," + second + ":ref");
  ASSERT_EQ(codex_.calls().size(), 2u);
  EXPECT_EQ(codex_.calls()[0]["stdin"].as_string(), kPromptAsk);
  EXPECT_EQ(texts(codex_.calls()[0]["argv"]),
            (Strings{"exec", "--skip-git-repo-check", "--json", "--image", picture_.string()}));
  // The one row is the record from SetUp: a prompt goes into its own table and sends no event,
  // unlike a caption.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 1);
  EXPECT_TRUE(app_.events_snapshot().empty());

  EXPECT_EQ(call(app_, "codex_generate_prompt_for_asset", R"({"assetId":"nobody","role":"ref"})"),
            R"("err":"not found: nobody")");
  // An unknown asset is refused before the tool starts, so neither calls nor prompts increase.
  EXPECT_EQ(codex_.calls().size(), 2u);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM prompts"), 2);
}

TEST_F(Understanding, ANewCaptionOfAGeneratedAssetRenamesIt) {
  std::string long_text = "## 氛围\n";
  for (int i = 0; i < 2600; ++i) long_text += "静";
  write_file(codex_.state.path() / "long.txt", long_text);
  // The long text is read from a file, which keeps it out of the scenario script. The first call
  // is the describe and the second is the naming that follows it.
  codex_.scenario("1", "agent \"$(cat \"$FAKE_CODEX_STATE/long.txt\")\"");
  codex_.scenario("2", "agent \"$(printf '静谧时光\\n多余的一行')\"");
  answered_id(describe(R"({"assetId":"g"})"));
  // Naming goes on after the describe has answered, so the name is polled. Only the first line of
  // the tool's reply becomes the name.
  ASSERT_TRUE(eventually([&] { return lib_.scalar("SELECT name FROM assets WHERE id = 'g'") == "静谧时光"; }, 10s));
  ASSERT_EQ(codex_.calls().size(), 2u);
  const json::Value naming = codex_.calls()[1];
  // There is no --image here: the name is made from the caption's text alone.
  EXPECT_EQ(texts(naming["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json"}));
  std::string cut = "## 氛围\n";
  // The caption is cut at 2000 characters, not bytes. The heading with its line break takes 6 of
  // them, which leaves 1994 of the 2600 repeated ones, each three bytes long in UTF-8.
  for (int i = 0; i < 2000 - 6; ++i) cut += "静";
  EXPECT_EQ(naming["stdin"].as_string(), std::string(core::naming::kTextNamingPrompt) + "\n\n" + cut);
  // The first event is the caption's, the second tells that the assets changed. The name can be
  // visible in the database before its event is, hence a second wait.
  ASSERT_TRUE(eventually([&] { return app_.events_snapshot().size() == 2; }));
  EXPECT_EQ(app_.events_snapshot().back(), "library://assets-changed null");

  // Not generated: no naming.
  codex_.scenario("3", "agent 普通");
  answered_id(describe(R"({"assetId":"a"})"));
  // Only the describe itself adds a call, because "a" has no generation record.
  EXPECT_EQ(codex_.calls().size(), 3u);
  EXPECT_EQ(lib_.scalar("SELECT name FROM assets WHERE id = 'a'"), "a");
}

}  // namespace
}  // namespace lumenarch::commands::generation
