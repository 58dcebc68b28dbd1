// Generation turns through the command table on a real library: the text
// the fake Codex tool reads, sessions continued across turns and providers,
// the visual profile capsule of a job, a two-image job on the fake cloud,
// and the failures that come after the request checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/fake_codex.hpp"
#include "codex/fake_dreamina.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "commands/generation/call_support.hpp"
#include "core/library/paths.hpp"
#include "core/naming/naming.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/processes.hpp"
#include "support/results.hpp"
#include "support/test_ca.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::generation {
namespace {

namespace fx = lumenarch::testing::images;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codex::testing::FakeCodex;
using codex::testing::FakeDreamina;
using codex::testing::texts;
using commands::testing::call;
using lumenarch::testing::ok;
using lumenarch::testing::sql_text;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;
using lumenarch::testing::write_file;
using Strings = std::vector<std::string>;

// The text stops inside an open bracket. Each expected text goes on from there, either with a
// ratio and then the closing bracket, or with the bracket at once.
constexpr std::string_view kAsk =
    "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；提示词未指定张数时生成一张";
// The version and "centered" come from profile p1 as SetUp stores it. The text ends right after
// the palette label, so a test appends the palette value it expects: "warm", or "cool" once the
// rule has been changed.
constexpr std::string_view kRules =
    "\n\n【品牌视觉规范 v3】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，一律以本次要求为准。"
    "不得把常见内容主题自动加入画面。\n必须保持：构图：centered；色彩：";

// A library with project P, its thread T and canvas, the fake tools, and a
// damaged "generation_meta" record that no session look-up may trip over.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project_with_thread("P", "T");
    lib_.add_asset("bad");
    // The payload is cut off after the key. SQLite's json_extract raises an error on such text, so
    // a query that reads these records has to test json_valid first.
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
              "('m-bad', 'bad', 'generation_meta', '{\"session_id\":', 1)");
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    // The fake Codex script copies this picture as the result of each turn.
    write_file(codex_.state.path() / "pic.png", fx::png(fx::pattern(8, 8, media::PixelLayout::Rgb)));
    // Turn n starts thread th-n and leaves one picture; the namings of the
    // results from their prompts (not counted as turns) get no answer.
    codex_.scenario("each",
                    "case \"$input\" in 下面是这张图片的相关文本*) return 0;; esac; "
                    "t=0; [ -f \"$FAKE_CODEX_STATE/turns\" ] && read -r t < \"$FAKE_CODEX_STATE/turns\"; "
                    "t=$((t + 1)); echo $t > \"$FAKE_CODEX_STATE/turns\"; "
                    "thread th-$t; agent 好了; mkdir -p \"$CODEX_HOME/generated_images\"; "
                    "cp \"$FAKE_CODEX_STATE/pic.png\" \"$CODEX_HOME/generated_images/out-$t.png\"");
    // A query gives two pictures whatever count was asked for, so a Dreamina turn here yields two
    // results.
    dreamina_.scenario("each", "if [ \"$1\" = query_result ]; then png a.png; png b.png; status success; "
                               "else submit sid-$n; fi");
    // The confirmed profile p1, version 3: must composition=centered, palette=warm.
    lib_.exec("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
              "source_scope_hash, source_payload, content_themes, created_at) VALUES "
              "('p1', 'f1', 'n', 3, 'confirmed', 's', 'h', '[]', '[]', 1), "
              "('p2', 'f2', 'n', 1, 'draft', 's', 'h', '[]', '[]', 1)");
    // These two rules supply the values in the expected rules text. The version test later changes
    // r2 in place.
    lib_.exec("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence) VALUES "
              "('r1', 'p1', 'composition', 'centered', 'must', 0.9), ('r2', 'p1', 'palette', 'warm', 'must', 0.8)");
  }

  // A PNG reference of w x h; a library asset of that name unless none.
  std::string ref(const std::string& file, std::uint32_t w, std::uint32_t h, const std::optional<std::string>& name) {
    // The picture's size matters, because the expected texts draw the ratio from it. With a name,
    // an asset is stored under the same path, which is how the command can find what to call the
    // picture. Without one it is listed as 未命名.
    const fs::path p = refs_ / file;
    write_file(p, fx::png(fx::pattern(w, h, media::PixelLayout::Rgb)));
    if (name)
      lib_.exec(fmt::format("INSERT INTO assets (id, name, created_at, store_path) VALUES ({}, {}, 1, {})",
                            sql_text("ref-" + file), sql_text(*name), sql_text(p.string())));
    return p.string();
  }
  // Builds a JSON array by putting a comma before each path but the first; no paths give []. Paths
  // are not escaped, so they must hold no quotes or backslashes.
  static std::string list(const Strings& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ",\"" : "\"") + paths[i] + "\"";
    return out + "]";
  }
  // A turn of job `job` with turn key `turn`; `extra` starts with ",".
  std::string turn(const std::string& job, const std::string& turn, const std::string& extra,
                   const Strings& refs = {}) {
    // No provider is sent unless the extra text names one, and the first case of the text test
    // shows that such a turn goes to Codex.
    return call(app_, "codex_create_image",
                R"({"prompt":"猫","projectId":"P","threadId":"T","jobId":")" + job + R"(","turnKey":")" + turn +
                    R"(","referenceImages":)" + list(refs) + extra + "}",
                30s);
  }
  // The row's status, or a value of its payload.
  std::string row(const std::string& job, const std::string& path = "") {
    // An empty path reads the status column. Any other is a JSON path into the payload, such as
    // $.turn_key.
    return lib_.scalar("SELECT " + (path.empty() ? std::string("status") : "json_extract(payload, '" + path + "')") +
                       " FROM task_queue WHERE id = " + sql_text(job));
  }
  // Returns the stored files of a session's results, oldest first. The id breaks ties between
  // equal times, so each offset in the loop picks a different record.
  Strings outputs_of(const std::string& session) {
    Strings out;
    // The json_valid test comes in because SetUp stored a damaged record of the same kind.
    const auto n = lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta' AND json_valid(payload) "
                              "AND json_extract(payload, '$.session_id') = " + sql_text(session));
    for (std::int64_t i = 0; i < n; ++i)
      out.push_back(lib_.scalar(fmt::format(
          "SELECT a.store_path FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE an.kind = 'generation_meta' "
          "AND json_valid(an.payload) AND json_extract(an.payload, '$.session_id') = {} "
          "ORDER BY an.created_at, an.id LIMIT 1 OFFSET {}",
          sql_text(session), i)));
    return out;
  }
  std::string name_of(const std::string& store_path) {
    return lib_.scalar("SELECT name FROM assets WHERE store_path = " + sql_text(store_path));
  }
  // The tool's calls for the turns, without those naming their results.
  std::vector<json::Value> turn_calls() {
    // Naming calls go to the same tool and are recognised by how their input begins. Left in, they
    // would shift the positions that the tests use to pick a turn.
    std::vector<json::Value> out;
    for (json::Value& c : codex_.calls())
      if (!c["stdin"].as_string().starts_with(core::naming::kTextNamingPrompt)) out.push_back(std::move(c));
    return out;
  }
  // Positions start at 0 while the fake numbers its threads from 1, so codex_call(2) is the turn
  // that reported th-3. A position past the end throws instead of reading nothing.
  json::Value codex_call(std::size_t i) { return turn_calls().at(i); }

  FakeCodex codex_;
  FakeDreamina dreamina_;
  // The app is declared after the library whose database it borrows, so it is destroyed first.
  TestLibrary lib_;
  TestApp app_;
  TempDir refs_;
};

TEST_F(Turns, TheTextTheCodexToolReads) {
  // The sizes are chosen for their ratios: 1000 by 1000 gives 1:1 and 1920 by 1080 gives 16:9.
  const std::string a = ref("a.png", 1000, 1000, "A");
  const std::string wide = ref("wide.png", 1920, 1080, "W");
  const std::string nameless = ref("n.png", 30, 30, std::nullopt);
  struct Case {
    std::string extra;
    Strings refs;
    std::string stdin_text;
  };
  const std::string warm = std::string(kRules) + "warm";
  // The cases cover a ratio given with spaces around it, which are trimmed; a ratio taken from a
  // single reference, which gets no numbered list; two references, one without a name, which are
  // numbered in order; and a visual profile, whose rules follow the prompt.
  const std::vector<Case> cases = {
      {R"(,"ratio":" 16:9 ")", {}, std::string(kAsk) + "；画面比例为 16:9）。\n\n猫"},
      {R"(,"provider":"codex")", {wide}, std::string(kAsk) + "；画面比例为 16:9）。\n\n猫"},
      {R"(,"provider":"default")", {a, nameless},
       std::string(kAsk) + "；画面比例为 1:1）。参考图按顺序：第 1 张 = A、第 2 张 = 未命名（提示词中的 @名字 按此对应）。\n\n猫"},
      {R"(,"visualProfileId":"p1")", {}, std::string(kAsk) + "）。\n\n猫" + warm},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.extra);
    const std::string job = fmt::format("J{}", i);
    EXPECT_EQ(turn(job, "tk", c.extra, c.refs), R"("ok":")" + job + "\"");
    // Each case must add exactly one turn, so position i belongs to case i.
    ASSERT_EQ(turn_calls().size(), i + 1);
    const json::Value call = codex_call(i);
    EXPECT_EQ(call["stdin"].as_string(), c.stdin_text);
    Strings argv{"exec", "--skip-git-repo-check", "--json"};
    // Each reference becomes its own --image option, in the order of the request.
    for (const auto& r : c.refs) argv.insert(argv.end(), {"--image", r});
    EXPECT_EQ(texts(call["argv"]), argv);
    EXPECT_EQ(row(job), "done");
    // The row keeps the whole text the tool read, with the instructions and rules, not just the
    // prompt the user typed.
    EXPECT_EQ(row(job, "$.applied_prompt"), c.stdin_text);
    // Leaving the provider out, "codex" and "default" are all recorded under the one name
    // "codex-cli".
    EXPECT_EQ(row(job, "$.provider"), "codex-cli");
  }
  // The 1 is the damaged record from SetUp and the 4 are one result for each case.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta'"), 1 + 4);
  EXPECT_EQ(row("J3", "$.visual_profile.profileId"), "p1");
}

TEST_F(Turns, SessionsContinueAcrossTurnsAndProviders) {
  // Codex, then Codex again: the second turn resumes the session.
  EXPECT_EQ(turn("J1", "t1", R"(,"sessionId":"S1")"), R"("ok":"J1")");
  EXPECT_EQ(turn("J1", "t2", R"(,"sessionId":"S1")"), R"("ok":"J1")");
  // S1 is named by the request, but no earlier turn belongs to it, so the tool starts afresh with
  // the full instructions.
  EXPECT_EQ(texts(codex_call(0)["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json"}));
  EXPECT_EQ(codex_call(0)["stdin"].as_string(), std::string(kAsk) + "）。\n\n猫");
  // The resume names S1, the session the request gave, and not th-1, the thread the fake reported
  // for the first turn.
  EXPECT_EQ(texts(codex_call(1)["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json", "resume", "S1", "-"}));
  // A resumed turn sends the bare prompt, without the instructions that opened the session.
  EXPECT_EQ(codex_call(1)["stdin"].as_string(), "猫");
  EXPECT_EQ(row("J1", "$.turn_key"), "t2");

  // Dreamina, then Codex: its pictures are handed over, and the later
  // Codex turn resumes the thread the first Codex turn recorded.
  const std::string r = ref("r.png", 40, 30, "R");
  EXPECT_EQ(turn("J2", "t1", R"(,"sessionId":"S2","provider":"jimeng","count":2)"), R"("ok":"J2")");
  // The order matters: these two paths are expected as the first two images of the next turn.
  const Strings dreamed = outputs_of("S2");
  ASSERT_EQ(dreamed.size(), 2u);
  EXPECT_EQ(turn("J2", "t2", R"(,"sessionId":"S2","provider":"codex")", {r}), R"("ok":"J2")");
  // The session's earlier pictures come before the turn's own reference, so r is numbered third in
  // the text below.
  EXPECT_EQ(texts(codex_call(2)["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json", "--image", dreamed[0],
                                                  "--image", dreamed[1], "--image", r}));
  // The ratio is 1:1 although r is 40 by 30, so it does not come from the turn's own reference
  // when earlier pictures are placed before it.
  EXPECT_EQ(codex_call(2)["stdin"].as_string(),
            std::string(kAsk) + "；画面比例为 1:1）。参考图按顺序：第 1 张 = " + name_of(dreamed[0]) + "、第 2 张 = " +
                name_of(dreamed[1]) + "、第 3 张 = R（提示词中的 @名字 按此对应）。\n\n猫");
  // The row records the pictures handed over together with the turn's own reference, in the order
  // the tool got them.
  EXPECT_EQ(row("J2", "$.references"), "[\"" + dreamed[0] + "\",\"" + dreamed[1] + "\",\"" + r + "\"]");
  EXPECT_EQ(turn("J2", "t3", R"(,"sessionId":"S2")"), R"("ok":"J2")");
  // The Codex turn before this one was the fake's third, so the thread it recorded for S2 is th-3.
  // The Dreamina turn does not count, as it went to the other tool.
  EXPECT_EQ(texts(codex_call(3)["argv"]), (Strings{"exec", "--skip-git-repo-check", "--json", "resume", "th-3", "-"}));
  EXPECT_EQ(codex_call(3)["stdin"].as_string(), "猫");

  // Exact references: nothing handed over.
  EXPECT_EQ(turn("J3", "t1", R"(,"sessionId":"S2","provider":"jimeng","exactReferences":true)", {r}), R"("ok":"J3")");
  // S2 has results by now, so without exactReferences they could have been placed before r.
  EXPECT_EQ(row("J3", "$.references"), "[\"" + r + "\"]");
}

TEST_F(Turns, AJobKeepsItsVisualProfileVersion) {
  const std::string warm = std::string(kRules) + "warm";
  EXPECT_EQ(turn("JV", "t1", R"(,"visualProfileId":"p1")"), R"("ok":"JV")");
  const std::string hash = row("JV", "$.visual_profile.hash");
  // The rule changes but the version number stays 3, so only the content, and the hash taken from
  // it, can tell the two states apart.
  lib_.exec("UPDATE visual_profile_rules SET value = 'cool' WHERE id = 'r2'");
  const std::size_t events = app_.events_snapshot().size();

  struct Case {
    std::string job, extra, answer;
  };
  // JV asks for p1 again after its rule has changed, and JN asks for p2, which is only a draft.
  // Both must be turned down before anything is written.
  const Case refused[] = {
      {"JV", R"(,"visualProfileId":"p1")", R"("err":"进行中的生成会话不能切换视觉设定版本；请新建会话")"},
      {"JN", R"(,"visualProfileId":"p2")", R"("err":"只有已确认的视觉设定可以用于生成")"},
  };
  for (const Case& c : refused) EXPECT_EQ(turn(c.job, "t2", c.extra), c.answer) << c.extra;
  EXPECT_EQ(app_.events_snapshot().size(), events);
  // The single call is JV's first turn, so neither refused turn reached the tool. The checks below
  // show that JV keeps turn key t1 and that JN got no row.
  EXPECT_EQ(turn_calls().size(), 1u);
  EXPECT_EQ(row("JV", "$.turn_key"), "t1");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue"), 1);

  // The job's stored capsule stays; a new job takes the profile as it is now.
  EXPECT_EQ(turn("JV", "t3", ""), R"("ok":"JV")");
  // This turn names no profile, yet its text has the old "warm", which must come from what the job
  // stored at t1. It also names no session, so it gets the full instructions and not just the
  // prompt.
  EXPECT_EQ(codex_call(1)["stdin"].as_string(), std::string(kAsk) + "）。\n\n猫" + warm);
  EXPECT_EQ(row("JV", "$.visual_profile.hash"), hash);
  EXPECT_EQ(turn("JW", "t1", R"(,"visualProfileId":"p1")"), R"("ok":"JW")");
  // The new job reads the changed rule, under the same v3 heading.
  EXPECT_EQ(codex_call(2)["stdin"].as_string(), std::string(kAsk) + "）。\n\n猫" + std::string(kRules) + "cool");
  EXPECT_NE(row("JW", "$.visual_profile.hash"), hash);
}

TEST_F(Turns, FailuresAfterTheChecks) {
  // A parent node the canvas does not have: the row is written, then failed.
  const std::string parent = turn("JP", "t", R"(,"parentNodeId":"nope")");
  ASSERT_TRUE(parent.starts_with(R"("err":")")) << parent;
  EXPECT_EQ(row("JP"), "failed");
  // The row's error is wrapped in the form of an answer to show that the user and the row are
  // given the same message.
  EXPECT_EQ("\"err\":\"" + lib_.scalar("SELECT error FROM task_queue WHERE id = 'JP'") + "\"", parent);
  struct Case {
    std::string args, answer;
  };
  // Neither of these leaves a row, unlike the missing parent above, whose row is kept as failed.
  // The cloud case relies on this fixture not signing in.
  const Case unwritten[] = {
      // A thread that does not exist: the row write itself fails.
      {R"({"prompt":"猫","projectId":"P","threadId":"gone","jobId":"JT","referenceImages":[]})",
       R"("err":"db: FOREIGN KEY constraint failed")"},
      // Without cloud clients the cloud is refused.
      {R"({"prompt":"猫","projectId":"P","threadId":"T","jobId":"JC","referenceImages":[],"provider":"lumenarch-cloud"})",
       R"("err":"cloud: 账号服务尚未初始化")"},
  };
  for (const Case& c : unwritten) EXPECT_EQ(call(app_, "codex_create_image", c.args, 30s), c.answer) << c.args;
  // The one row is JP's.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue"), 1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_TRUE(turn_calls().empty());
  // Other events are allowed, but no job event may be sent, not even for JP, whose row was written
  // before it failed.
  for (const std::string& e : app_.events_snapshot())
    EXPECT_TRUE(!e.starts_with("codex://chunk") && !e.starts_with("creative://changed")) << e;
}

// ---- The cloud ----------------------------------------------------------------

class CloudTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project_with_thread("P", "T");
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    // A fatal failure inside sign_in only ends that function, so it is checked here and reported
    // as a failure of SetUp.
    ASSERT_NO_FATAL_FAILURE(
        lumenarch::testing::sign_in(app_, {fake_.base_url(), lumenarch::testing::FakeCloud::kPublishableKey}, store_));
  }

  // The order of these members matters. The certificate authority comes first because the
  // environment variable names its file and the fake cloud is built from it. Destruction runs the
  // other way, so the app goes before the library, the store and the servers it uses.
  lumenarch::testing::TestCa ca_;
  lumenarch::testing::ScopedEnv trust_{"LUMENARCH_TEST_CA_FILE", ca_.ca_file().c_str()};
  TempDir tmp_;
  // Temporary files go to a folder of this test's own, so the last check can look for leftover
  // result folders without meeting those of other processes.
  lumenarch::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  lumenarch::testing::FakeCloud fake_{ca_};
  lumenarch::testing::FakeGenerateProxy gen_{fake_};
  shell::RecordingCredentialStore store_;
  TestLibrary lib_;
  TestApp app_;
};

TEST_F(CloudTurns, AJobOfTwoImages) {
  const std::string png = fx::png(fx::flat(4, 4, 90, 20, 30));
  // One reply is scripted, but two requests are expected below, and both results must hold this
  // same picture.
  gen_.script("create", {lumenarch::testing::FakeGenerateProxy::reply(
                            R"({"status":"succeeded","images":[{"mime":"image/png","base64":")" +
                            base::base64::encode(png) + R"("}]})")});
  EXPECT_EQ(call(app_, "codex_create_image",
                 R"({"prompt":"猫","projectId":"P","threadId":"T","jobId":"JC","turnKey":"tk","referenceImages":[],)"
                 R"("provider":"lumenarch-cloud","count":2,"ratio":"1:1"})",
                 30s),
            R"("ok":"JC")");

  const auto creates = gen_.requests("create");
  // A count of 2 becomes two requests of one picture each.
  ASSERT_EQ(creates.size(), 2u);
  // The two requests differ only in their idempotency key: the first has JC-tk, from job and turn,
  // and the second has JC-tk-n2. The doubled braces are how fmt writes a single one.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(*json::parse(creates[i].body),
              *json::parse(fmt::format(R"({{"idempotency_key":"JC-tk{}","media":"image","prompt":"猫","ratio":"1:1",)"
                                       R"("reference_images":[],"service":"image_hd","transparent":false}})",
                                       i ? "-n2" : "")));
  EXPECT_EQ(lib_.scalar("SELECT status FROM task_queue WHERE id = 'JC'"), "done");
  EXPECT_EQ(lib_.scalar("SELECT json_extract(payload, '$.provider') FROM task_queue WHERE id = 'JC'"),
            "lumenarch-cloud");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE store_path IS NOT NULL"), 2);
  // The request gave no session, so the results are filed under the job's own id, JC.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta' AND "
                       "json_extract(payload, '$.provider') = 'lumenarch-cloud' AND "
                       "json_extract(payload, '$.session_id') = 'JC'"),
            2);
  // With two assets, the first path in rising order and the first in falling order cover both
  // files, and each must hold the very bytes the cloud sent.
  for (const char* path : {"SELECT store_path FROM assets ORDER BY store_path LIMIT 1",
                                  "SELECT store_path FROM assets ORDER BY store_path DESC LIMIT 1"})
    EXPECT_EQ(lumenarch::testing::read_file(lib_.scalar(path)), png);

  // As with Dreamina, the answer may come before the last events, so the test waits until all five
  // are there.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return app_.events_snapshot().size() >= 5; }));
  Strings events;
  for (const std::string& e : app_.events_snapshot()) {
    const auto space = e.find(' ');
    auto v = json::parse(e.substr(space + 1));
    const std::string name = e.substr(0, space);
    if (name == "codex://chunk") events.push_back(name + " " + (*v)["kind"].as_string());
    else if (name == "creative://changed") events.push_back(name + " " + (*v)["status"].as_string());
    else events.push_back(name);
  }
  // There is no "querying" and no "submit" here, unlike in a Dreamina job: the create reply
  // already says "succeeded" and carries the picture.
  EXPECT_EQ(events, (Strings{"creative://changed running", "codex://chunk started", "creative://changed done",
                             "codex://chunk done", "library://assets-changed"}));
  // The result folders are gone once filed.
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(codex::lumenarch_cloud::kResultDirPrefix)) << e.path();
}

}  // namespace
}  // namespace lumenarch::commands::generation
