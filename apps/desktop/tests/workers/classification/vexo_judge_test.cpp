// Judging one image with the Vexo service against the loopback fake: the
// multipart request as the service reads it, batches of four, the reply
// checks and what each batch leaves in the progress, and a stop while a
// reply is awaited.
#include "workers/classification/vexo.hpp"

#include <gtest/gtest.h>

#include <map>

#include "json/parse.hpp"
#include "media/codec.hpp"
#include "support/results.hpp"
#include "workers/classification/judge_rig.hpp"

namespace lumenarch::workers::classification {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::FakeVexo;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ok;
using lumenarch::testing::VexoCall;
using testing::JudgeRig;
using testing::Rgb;
using namespace std::chrono_literals;

// The centre pixel of a JPEG part, after checking it is 512 x 512.
Rgb centre_of(const std::string& jpeg) {
  auto img = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  EXPECT_TRUE(img.has_value());
  // The check above does not end the test, so this return keeps a failed decode from being
  // dereferenced.
  if (!img) return {};
  EXPECT_EQ(img->width, 512u);
  EXPECT_EQ(img->height, 512u);
  // The channel count comes from the buffer size, so three and four channel decodes both work:
  // 786432 values / (512 * 512) = 3, and the centre pixel then starts at (256 * 512 + 256) * 3 =
  // 393984.
  const std::size_t ch = img->pixels.size() / (std::size_t(img->width) * img->height);
  const std::size_t at = (std::size_t(256) * img->width + 256) * ch;
  return {img->pixels[at], img->pixels[at + 1], img->pixels[at + 2]};
}

// JPEG is lossy, so colours are compared with an inclusive tolerance of 10 per channel: 200
// against 190 passes, 200 against 189 does not.
bool near(Rgb a, Rgb b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > 10) return false;
  return true;
}

// A text that does not parse marks the test as failed without ending it, and an empty value takes
// the place of the result.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Runs one judgement to its end. The labels are taken from the rig at the moment of the call, so a
// test must store its images, labels and examples first.
Result<std::vector<std::string>> judge(JudgeRig& r, const std::string& asset = "target") {
  auto client = r.vexo_client();
  EXPECT_TRUE(client.has_value()) << error_text(client);
  return r.await(vexo_judge(r.rt(), *client, r.db(), r.root(), r.stop(), asset, r.labels()));
}

// Each image gets its own colour, so a part can be traced to its source by its pixels and not just
// by its name.
TEST(VexoJudge, SendsTheTargetThenEachLabelsExamplesAsJpegPartsWithBothHeaders) {
  JudgeRig r;
  r.image("target", Rgb{200, 30, 30});
  r.image("p1", Rgb{30, 200, 30});
  r.image("p2", Rgb{30, 30, 200});
  r.image("n1", Rgb{230, 230, 30});
  r.label("cat", "猫", true, "猫科");
  r.label("ink", "水墨");
  r.example("p1", "cat", true);
  r.example("p2", "cat", true);
  r.example("n1", "cat", false);
  // The fake picks its matches by label name while the judgement returns label ids, hence "cat"
  // and not "猫" below.
  r.vexo.on_judge([](const VexoCall& c) { return FakeVexo::matching(c, {"猫"}); });

  EXPECT_EQ(ok(judge(r)), std::vector<std::string>{"cat"});
  const auto calls = r.vexo.calls();
  ASSERT_EQ(calls.size(), 1u);
  const VexoCall& c = calls[0];
  EXPECT_EQ(c.request.header("authorization"), "Bearer vexo-key");
  EXPECT_EQ(c.request.header("typesafe-danger-zone-images"), "true");

  // Five parts are the JSON request, the target and three examples; "ink" has no examples and adds
  // none.
  ASSERT_EQ(c.parts.size(), 5u);
  EXPECT_EQ(c.parts[0].name, "request");
  EXPECT_EQ(c.parts[0].content_type, "application/json");
  EXPECT_EQ(c.parts[0].file_name, std::nullopt);
  // Listed in the order of the parts: the target, the two positives of "cat", then its rejection.
  // Part 0 is the JSON, so image k - 1 sits in part k.
  const std::vector<Rgb> colours = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {230, 230, 30}};
  for (std::size_t k = 1; k < c.parts.size(); ++k) {
    const auto& p = c.parts[k];
    EXPECT_EQ(p.name, "image" + std::to_string(k - 1));
    EXPECT_EQ(p.file_name, "image" + std::to_string(k - 1) + ".jpg");
    EXPECT_EQ(p.content_type, "image/jpeg");
    EXPECT_TRUE(near(centre_of(p.body), colours[k - 1])) << p.name;
  }

  // The ids of the request name those parts: positives p1, p2, the rejection n1.
  const json::Value req = parsed(c.request_json());
  // Questions refer to images by asset id, and the assets map leads from that id to a part name.
  // Following the map leaves the ids themselves free to change.
  auto part = [&](const json::Value& id) { return req["assets"][id.as_string()]["part"].as_string(); };
  EXPECT_EQ(part(req["state"]["target"]), "image0");
  const json::Value& q0 = req["questions"]["q0"];
  EXPECT_EQ(q0["instructions"]["label"]["name"], json::Value("猫"));
  ASSERT_EQ(q0["criteria"]["true"]["examples"].as_array().size(), 2u);
  EXPECT_EQ(part(q0["criteria"]["true"]["examples"][0]), "image1");
  EXPECT_EQ(part(q0["criteria"]["true"]["examples"][1]), "image2");
  EXPECT_EQ(part(q0["criteria"]["false"]["examples"][0]), "image3");
  EXPECT_EQ(req["questions"]["q1"]["instructions"]["label"]["name"], json::Value("水墨"));
  // The no_match question carries the label questions again under the same keys, so the two copies
  // of q1 must be equal as a whole.
  EXPECT_EQ(req["questions"]["no_match"]["instructions"]["existing_labels"]["q1"], req["questions"]["q1"]);
}

TEST(VexoJudge, LabelsWithoutExamplesSendTheTargetAlone) {
  JudgeRig r;
  r.image("target");
  r.label("a", "a");
  // No answer is set up here, and the fake's own reply gives the single label no match.
  EXPECT_EQ(ok(judge(r)), std::vector<std::string>{});
  ASSERT_EQ(r.vexo.calls().size(), 1u);
  EXPECT_EQ(r.vexo.calls()[0].parts.size(), 2u);
}

TEST(VexoJudge, FiveLabelsGoAsFourAndOneEachRecordedAsABatch) {
  JudgeRig r;
  r.image("target");
  for (const char* n : {"l1", "l2", "l3", "l4", "l5"}) r.label(n, n);
  // Names the asset whose progress is on show; batches are recorded because it is the asset judged
  // below.
  r.judging("target");
  // 0.6 is a match, 0.59 is not.
  r.vexo.on_judge([](const VexoCall& c) {
    // The batch is told by its size. In the first one l1 gets 0.59 and l2 gets 0.6, so l2 alone
    // passes the 0.6 threshold.
    if (c.label_names().size() == 4) return FakeVexo::answer({0.59, 0.6, 0.1, 0.1}, 0.2);
    auto reply = FakeVexo::answer({0.95}, 0.05);
    // Position 1 is just after the opening brace, so the model becomes the first key of the reply.
    // The first batch names no model, which is why its record shows "vexo-latest".
    reply.body.insert(1, R"("model":"vexo-2026",)");
    return reply;
  });
  // Matches of both batches are joined in label order.
  EXPECT_EQ(ok(judge(r)), (std::vector<std::string>{"l2", "l5"}));
  ASSERT_EQ(r.vexo.calls().size(), 2u);
  EXPECT_EQ(r.vexo.calls()[1].label_names(), std::vector<std::string>{"l5"});

  const auto progress = *r.classifier.status().vexo_progress;
  EXPECT_EQ(progress.message, "Vexo 已返回第 2 批结果，等待此图处理完成");
  ASSERT_EQ(progress.batches.size(), 2u);
  const VexoBatchProgress& first = progress.batches[0];
  EXPECT_EQ(first.batch, 1u);
  EXPECT_EQ(first.model, "vexo-latest");
  EXPECT_EQ(first.threshold, 0.6);
  ASSERT_EQ(first.labels.size(), 4u);
  EXPECT_EQ(first.labels[0], (VexoLabelScore{"l1", "", 0.59}));
  EXPECT_EQ(first.no_match, 0.2);
  EXPECT_EQ(first.error, std::nullopt);
  // The reply is kept whole as parsed JSON, next to the scores taken from it.
  EXPECT_EQ(first.response, parsed(FakeVexo::answer({0.59, 0.6, 0.1, 0.1}, 0.2).body));
  EXPECT_EQ(progress.batches[1].batch, 2u);
  EXPECT_EQ(progress.batches[1].model, "vexo-2026");
}

// A batch is recorded once the reply has a good status and parses, even if its contents are then
// refused. The 500 case carries a well-formed answer and still leaves no batch, so the status is
// judged before the body.
TEST(VexoJudge, AFailedBatchEndsTheJudgementAndIsRecordedOnlyWhenItsReplyWasJson) {
  struct Case {
    const char* what;
    HttpResponse reply;
    std::string error;
    bool recorded;
  };
  // In the first case 0.4 is under the 0.6 threshold, so the label does not match, yet no_match
  // gets just 0.3; that pair is refused as a conflict. The next two fail on the value itself: 1.2
  // is above one, and "0.9" is a string.
  const std::vector<Case> cases = {
      {"conflict", FakeVexo::answer({0.4}, 0.3), "Vexo 的标签判断与无已有匹配标签结果冲突，此图未写入结果", true},
      {"above one", FakeVexo::answer({1.2}, 0.9), "Vexo 图片判断概率无效", true},
      {"a text", {.body = R"({"answers":{"q0":{"type":"noul","noul":"0.9"}}})"}, "Vexo 图片判断概率无效", true},
      {"server error", {.status = 500, .body = FakeVexo::answer({0.9}, 0.1).body},
       "Vexo 图片判断返回 500 Internal Server Error，此图未写入标签", false},
      {"a redirect is not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "Vexo 图片判断返回 302 Found，此图未写入标签", false},
      {"not json", {.body = "<html>"}, "Vexo 图片判断响应无效：", false},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case starts with no batches, so the counts below belong to this case
    // alone.
    JudgeRig r;
    r.image("target");
    r.label("a", "a");
    r.judging("target");
    r.vexo.on_judge([&](const VexoCall&) { return c.reply; });
    const std::string got = error_text(judge(r));
    // Compared by prefix because the text for a reply that is not JSON goes on after the colon.
    EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
    const auto progress = *r.classifier.status().vexo_progress;
    ASSERT_EQ(progress.batches.size(), c.recorded ? 1u : 0u) << c.what;
    if (c.recorded) {
      EXPECT_EQ(progress.batches[0].error, got) << c.what;
    }
    // Without a recorded batch the message stays at the waiting text set before the reply.
    EXPECT_EQ(progress.message, c.recorded ? "Vexo 已返回第 1 批结果，等待此图处理完成" : "正在等待 Vexo 返回结果…")
        << c.what;
  }
}

TEST(VexoJudge, TheProgressOfAnotherAssetIsLeftAloneAndTheJudgementGoesOn) {
  JudgeRig r;
  r.image("target");
  r.label("a", "a");
  // The progress belongs to "other" while "target" is judged, so the batch has nowhere to go, but
  // the match is still returned.
  r.judging("other");
  r.vexo.on_judge([](const VexoCall& c) { return FakeVexo::matching(c, {"a"}); });
  EXPECT_EQ(ok(judge(r)), std::vector<std::string>{"a"});
  EXPECT_TRUE(r.classifier.status().vexo_progress->batches.empty());
}

TEST(VexoJudge, NoThumbnailNoRequestAndNoLabelsNoRequest) {
  JudgeRig r;
  r.image("bare", std::nullopt);
  r.image("target");
  r.label("a", "a");
  EXPECT_EQ(error_text(judge(r, "bare")), "图片已删除或缺少缩略图");
  // The target has a thumbnail, so the missing labels are the sole reason that the second
  // judgement sends nothing. It is a success with no matches, whereas the missing thumbnail is an
  // error.
  r.lib.exec("DELETE FROM tags");
  EXPECT_EQ(ok(judge(r)), std::vector<std::string>{});
  EXPECT_TRUE(r.vexo.calls().empty());
}

TEST(VexoJudge, AStopWhileTheReplyIsAwaitedEndsItAtOnce) {
  JudgeRig r;
  r.image("target");
  r.label("a", "a");
  r.vexo.on_judge([](const VexoCall& c) {
    auto reply = FakeVexo::matching(c, {});
    // Far longer than the limits below, so a judgement that waited for the reply could not pass.
    reply.delay = 30s;
    return reply;
  });
  auto client = *r.vexo_client();
  auto judged = r.start(vexo_judge(r.rt(), client, r.db(), r.root(), r.stop(), "target", r.labels()));
  // The stop must come after the request has arrived; an earlier one would test a stop before
  // sending instead.
  ASSERT_TRUE(r.vexo.server().wait_for_requests(1));
  const auto asked = std::chrono::steady_clock::now();
  r.classifier.request_stop();
  // Bounds the wait, and makes sure the result is there before it is fetched below.
  ASSERT_EQ(judged.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(error_text(judged.get()), "已停止分类");
}

TEST(VexoClientSetup, ABlankKeyOrAnOriginThatIsNotHttpsMakesNoClient) {
  JudgeRig r;
  EXPECT_EQ(error_text(r.vexo_client(" \t ")), "请先保存 Vexo API Key");
  auto client = *r.vexo_client();
  EXPECT_EQ(client.api_key, "vexo-key");
  EXPECT_EQ(client.endpoint, r.vexo.base_url() + "/v1/systemone");
  // Replaces the service address until the end of the test, so the client with the normal address
  // has to be made before this line. Plain http is refused even for a loopback host.
  lumenarch::testing::ScopedEnv plain("LUMENARCH_VEXO_BASE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(error_text(r.vexo_client()), "当前构建未配置 Vexo 图片判断服务");
}

}  // namespace
}  // namespace lumenarch::workers::classification
