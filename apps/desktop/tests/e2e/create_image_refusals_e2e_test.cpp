// Every refusal of the generation request through the bridge: exact texts,
// and afterwards no job row, no job or canvas event, and no tool started.
#include <gtest/gtest.h>

#include "codex/fake_codex.hpp"
#include "codex/fake_dreamina.hpp"
#include "support/library_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using codex::testing::kFakeCodex;
using codex::testing::kFakeDreamina;

// Sends one bad request after another to a single running program, then checks once at the end
// that none of them left a trace. Any case that got through would therefore show up in the final
// counts, events or logs.
TEST(CreateImageRefusals, ThroughTheBridge) {
  TempDir tools;
  TempDir files;
  LibraryApp app{{"LUMENARCH_CODEX_BINARY=" + kFakeCodex, "FAKE_CODEX_STATE=" + tools.path().string(),
                  "FAKE_CODEX_LOG=" + (tools.path() / "codex.log").string(),
                  "LUMENARCH_DREAMINA_BINARY=" + kFakeDreamina, "FAKE_DREAMINA_STATE=" + tools.path().string(),
                  "FAKE_DREAMINA_LOG=" + (tools.path() / "dreamina.log").string()}};
  ASSERT_TRUE(app.started()) << app.output();
  // The start-up orphan scan asked the tool for its task list.
  std::filesystem::remove(tools.path() / "dreamina.log");
  // Thread T belongs to P and thread U to Q, so a request for P with U hits the mismatch, while
  // the unknown X hits the missing thread.
  app.add_project("P", "p");
  app.add_project("Q", "q");
  app.sql("INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES "
          "('T', 'P', 't', 'direct', 1, 1), ('U', 'Q', 'u', 'direct', 1, 1)");
  const std::string a = (files.path() / "a.png").string();
  const std::string clip = (files.path() / "clip.mp4").string();
  write_file(a, "x");
  write_file(clip, "x");
  // Only a.png gets an asset row; its reference_count is what the last check reads.
  app.sql("INSERT INTO assets (id, name, created_at, store_path) VALUES ('ra', 'ra', 1, '" + a + "')");

  // These are fragments without outer braces, so a case can join them with commas and add its own
  // fields. Cases that leave out or change an id spell their fields in full.
  const std::string own = R"("prompt":"猫","jobId":"J","projectId":"P","threadId":"T")";
  const std::string refs = R"("referenceImages":[")" + a + R"("])";
  const std::string none = R"("referenceImages":[])";
  const std::string video = R"("videoOptions":{"kind":"text2video","model_version":"m","duration":5,"video_resolution":"720p"})";
  struct Case {
    std::string args;
    std::string error;
  };
  // Several cases also fix which check answers first. A count of 4 with transparency passes for
  // the provider dreamina and fails only when that provider is resolved, and a count of 3 without
  // a provider gets the same refusal as codex. Two node ids for one reference picture are a
  // mismatch even though the second is null.
  const std::vector<Case> cases = {
      {R"({"prompt":"猫",)" + none + "}",
       "invalid args `jobId` for command `codex_create_image`: command codex_create_image missing required key jobId"},
      {"{" + own + "," + none + R"(,"media":"Image"})", "不支持的生成媒体类型"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"lumenarch-cloud",)" + video + "}",
       "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"jimeng"})", "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"{" + own + "," + none + R"(,"media":"video",)" + video + "}", "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"{" + own + "," + none + R"(,"provider":"jimeng",)" + video + "}", "图片生成不能携带视频参数"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"jimeng","count":2,)" + video + "}",
       "视频生成暂不支持一次多张"},
      {"{" + own + "," + none + R"(,"provider":"jimeng","count":5})", "每次最多生成 4 张图片"},
      {"{" + own + "," + none + R"(,"provider":"codex","count":2})",
       "当前生成引擎不支持多张，请改用即梦或 Lumenarch Cloud"},
      {"{" + own + "," + none + R"(,"count":3})", "当前生成引擎不支持多张，请改用即梦或 Lumenarch Cloud"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"jimeng","transparent":true,)" + video + "}",
       "透明图层仅即梦或 Lumenarch Cloud 生图支持"},
      {"{" + own + "," + none + R"(,"provider":"codex","transparent":true})", "透明图层仅即梦或 Lumenarch Cloud 生图支持"},
      {R"({"prompt":"猫","jobId":"J","projectId":"P",)" + none + "}", "新生成任务必须归属于项目画板中的创作线程"},
      {R"({"prompt":"猫","jobId":"J","threadId":"T",)" + none + "}", "新生成任务必须归属于项目画板中的创作线程"},
      {R"({"prompt":"猫","jobId":"J","projectId":"P","threadId":"X","internalAgent":true,)" + none + "}",
       "Agent 所属创作线程不存在"},
      {R"({"prompt":"猫","jobId":"J","projectId":"P","threadId":"U","internalAgent":true,)" + none + "}",
       "Agent 生图项目与线程不匹配"},
      {"{" + own + "," + refs + R"(,"provider":"jimeng","referenceNodeIds":["n1",null]})",
       "参考图与画板节点定位数量不一致，请重新选择参考图"},
      {"{" + own + R"(,"referenceImages":[")" + a + R"(",")" + clip + R"("],"provider":"jimeng"})",
       "图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片"},
      {"{" + own + "," + none + R"(,"count":"2"})",
       "invalid args `count` for command `codex_create_image`: invalid type: string \"2\", expected u32"},
      {"{" + own + "," + none + R"(,"visualProfileId":"nope"})", "视觉设定不存在"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"jimeng",)" + video + "}", "即梦: 当前视频模式不支持此模型"},
      {"{" + own + "," + none + R"(,"media":"video","provider":"lumenarch-cloud-video_seedance25_720p",)" +
           R"("videoOptions":{"kind":"text2video","model_version":"m","duration":5,"video_resolution":"4k"}})",
       "cloud: 方舟视频仅支持 480p / 720p / 1080p"},
      {"{" + own + "," + refs + R"(,"provider":"dreamina","count":4,"transparent":true})",
       "codex: 未知 provider: dreamina"},
      {"{" + own + "," + refs + R"(,"provider":"codex-cli"})", "codex: 未知 provider: codex-cli"},
  };
  for (const auto& c : cases) {
    // The texts repeat between cases, so a failure needs the arguments printed to show which
    // request it came from.
    SCOPED_TRACE(c.args);
    // Job id J is used again and again, which works only because no refused request leaves a job
    // behind.
    const Answer r = app.call("codex_create_image", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // referenceNodeIds [] with references is no mismatch: it reaches the
  // provider resolution.
  EXPECT_EQ(app.call("codex_create_image", "{" + own + "," + refs + R"(,"provider":"nope","referenceNodeIds":[]})").error,
            "codex: 未知 provider: nope");

  // Counts the whole table, not just job J, so a row stored under another id would be caught as
  // well.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM task_queue"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  // Other events are allowed; only those for job progress and canvas changes would mean that a
  // refused request had begun its work.
  for (const Event& e : app.take_events())
    EXPECT_TRUE(e.name != "codex://chunk" && e.name != "creative://changed") << e.name << " " << e.payload;
  // Each log path was handed to its fake tool at launch, and the dreamina log was deleted after
  // start-up, so a file found here would come from one of the requests above.
  EXPECT_FALSE(std::filesystem::exists(tools.path() / "codex.log"));
  EXPECT_FALSE(std::filesystem::exists(tools.path() / "dreamina.log"));
  // The refused provider ids still counted their reference (three calls).
  for (int i = 0; i < 50 && app.count("SELECT reference_count FROM assets WHERE id = 'ra'") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above waits at most 50 times 20 ms, one second, and stops at three or more, so this
  // equality also catches a count that is too high. The three are dreamina, codex-cli and nope;
  // the requests refused for mismatched node ids or for the video file used the same picture and
  // must not have counted it.
  EXPECT_EQ(app.count("SELECT reference_count FROM assets WHERE id = 'ra'"), 3);
}

}  // namespace
}  // namespace lumenarch::e2e
