// The Vexo service's request of one batch and the checks of its reply.
#include "core/classification/vexo.hpp"

#include <gtest/gtest.h>

#include <map>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::classification::vexo {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ScopedEnv;

// A parse failure is recorded and a default value returned, so the caller carries on. ASSERT_TRUE
// is not possible here, as it needs a function returning void.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(VexoRequest, TargetFirstThenEachLabelsExamplesWithTheirQuestions) {
  const std::vector<BatchLabel> batch = {
      {"猫", "猫科动物", {{"pos-a", true}, {"pos-b", true}, {"neg", false}}},
      {"水彩", "", {}},
  };
  auto built = build_request("target", batch);
  ASSERT_TRUE(built) << error_text(built);
  // The position in this list is the number in the part name: images[0] is sent as "image0",
  // images[1] as "image1". Reordering one without the other would attach examples to the wrong
  // picture.
  EXPECT_EQ(built->images, (std::vector<std::string>{"target", "pos-a", "pos-b", "neg"}));
  const json::Value req = parsed(built->json);
  EXPECT_EQ(req["model"], json::Value("vexo-latest"));

  // Every asset names its part; the target is image0.
  std::map<std::string, std::string> part_of;
  // The test does not know the ids beforehand, so it maps them to part names and compares those
  // from here on.
  for (const auto& [id, asset] : req["assets"].as_object()) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(asset["type"], json::Value("image"));
    part_of[id] = asset["part"].as_string();
  }
  ASSERT_EQ(part_of.size(), 4u);
  EXPECT_EQ(part_of[req["state"]["target"].as_string()], "image0");
  // An id that is not among the assets gives an empty name, so a stray reference fails the
  // comparison.
  auto parts = [&](const json::Value& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids.as_array()) out.push_back(part_of[id.as_string()]);
    return out;
  };

  const json::Value& q0 = req["questions"]["q0"];
  EXPECT_EQ(q0["type"], json::Value("noul"));
  // Compared as serialised text, which also fixes the order of the keys: description before name.
  EXPECT_EQ(json::to_string(q0["instructions"]["label"]), R"({"description":"猫科动物","name":"猫"})");
  EXPECT_TRUE(q0["instructions"]["question"].as_string().starts_with("目标图片 `target` 是否属于 `label` 定义的分类？"));
  EXPECT_EQ(parts(q0["criteria"]["true"]["examples"]), (std::vector<std::string>{"image1", "image2"}));
  EXPECT_EQ(parts(q0["criteria"]["false"]["examples"]), (std::vector<std::string>{"image3"}));
  EXPECT_EQ(q0["criteria"]["true"]["description"], json::Value("目标图片符合标签定义。"));
  // A label without examples is still asked, with two empty lists.
  const json::Value& q1 = req["questions"]["q1"];
  // The lists are present and empty, not left out.
  EXPECT_EQ(json::to_string(q1["criteria"]["true"]["examples"]), "[]");
  EXPECT_EQ(json::to_string(q1["criteria"]["false"]["examples"]), "[]");

  const json::Value& none = req["questions"]["no_match"];
  EXPECT_EQ(none["instructions"]["label"], json::Value("无已有匹配标签"));
  EXPECT_TRUE(none["instructions"]["question"].as_string().starts_with("目标图片 target 是否不符合本批任何已有标签？"));
  // The label questions as they were, without itself.
  json::Object labels_only = req["questions"].as_object();
  labels_only.erase("no_match");
  EXPECT_EQ(none["instructions"]["existing_labels"], json::Value(labels_only));
  EXPECT_EQ(none["criteria"]["true"], json::Value("本批所有已有标签都不匹配目标图片。"));
  EXPECT_EQ(none["criteria"]["false"], json::Value("本批至少有一个已有标签匹配目标图片。"));
}

TEST(VexoRequest, FreshIdsPerImageAndAtMostFourLabels) {
  const std::vector<BatchLabel> four(4, BatchLabel{"a", "", {{"x", true}}});
  // The four labels share the example "x", yet there are five assets: the target plus one per use.
  // Repeated images are not merged.
  auto built = build_request("t", four);
  ASSERT_TRUE(built);
  EXPECT_EQ(parsed(built->json)["assets"].as_object().size(), 5u);
  // One label over the limit makes the whole call fail; the batch is not cut down to four.
  const std::vector<BatchLabel> five(5, BatchLabel{"a", "", {}});
  EXPECT_EQ(error_text(build_request("t", five)), "Vexo 标签批次超出限制");
}

TEST(VexoReply, DecisionsOrTheFirstFailure) {
  struct Case {
    const char* what;
    std::string answers;  // the reply's "answers", or a whole reply when it starts with '!'
    std::size_t size;
    std::string outcome;  // decisions as 1/0, or the failure text
  };
  // 0.1 and 0.9 lie clearly on either side of the no-match decision, so the cases using them turn
  // on the label answers.
  const std::string none_low = R"("no_match":{"type":"noul","noul":0.1})";
  const std::string none_high = R"("no_match":{"type":"noul","noul":0.9})";
  // Labels and no-match have to contradict each other for a reply to count. A label at 0.6 or more
  // with a low no-match passes, as do low labels with a high one. With 0.4 and 0.3 neither side
  // claims the image, with 0.8 and 0.9 both do, and each pair is refused as a conflict. The batch
  // size decides which answers are looked up: q7 is ignored in a batch of one, and a missing q1 is
  // an error in a batch of two.
  const std::vector<Case> cases = {
      {"0.6 matches, 0.59 does not", R"({"q0":{"type":"noul","noul":0.6},"q1":{"type":"noul","noul":0.59},)" + none_low + "}", 2, "10"},
      {"integers count as numbers", R"({"q0":{"type":"noul","noul":1},)" + none_low + "}", 1, "1"},
      {"all below with a high no-match", R"({"q0":{"type":"noul","noul":0},)" + none_high + "}", 1, "0"},
      {"members beyond the batch are ignored", R"({"q0":{"type":"noul","noul":0.2},"q7":1,)" + none_high + "}", 1, "0"},
      {"no labels, only no-match", "{" + none_high + "}", 0, ""},
      {"above 1", R"({"q0":{"type":"noul","noul":1.2},)" + none_low + "}", 1, "Vexo 图片判断概率无效"},
      {"a text", R"({"q0":{"type":"noul","noul":"0.7"},)" + none_low + "}", 1, "Vexo 图片判断概率无效"},
      {"below 0", R"({"q0":{"type":"noul","noul":-0.1},)" + none_low + "}", 1, "Vexo 图片判断概率无效"},
      {"a label answer missing", R"({"q0":{"type":"noul","noul":0.7},)" + none_low + "}", 2, "Vexo 图片判断缺少标签结果"},
      {"another type", R"({"q0":{"type":"bool","noul":0.7},)" + none_low + "}", 1, "Vexo 图片判断缺少标签结果或类型无效"},
      {"not an object", R"({"q0":0.7,)" + none_low + "}", 1, "Vexo 图片判断缺少标签结果或类型无效"},
      {"no answers", "!{\"model\":\"m\"}", 1, "Vexo 图片判断缺少结果"},
      {"answers not an object", "!{\"answers\":[]}", 1, "Vexo 图片判断缺少结果"},
      {"reply not an object", "![1]", 0, "Vexo 图片判断缺少结果"},
      {"no no-match", R"({"q0":{"type":"noul","noul":0.7}})", 1, "Vexo 缺少有效的无已有匹配标签结果"},
      {"no-match without a number", R"({"q0":{"type":"noul","noul":0.7},"no_match":{"type":"noul"}})", 1,
       "Vexo 缺少有效的无已有匹配标签结果"},
      {"all below and no-match 0.3", R"({"q0":{"type":"noul","noul":0.4},"no_match":{"type":"noul","noul":0.3}})", 1,
       "Vexo 的标签判断与无已有匹配标签结果冲突，此图未写入结果"},
      {"a match and a high no-match", R"({"q0":{"type":"noul","noul":0.8},)" + none_high + "}", 1,
       "Vexo 的标签判断与无已有匹配标签结果冲突，此图未写入结果"},
      {"no-match of another type", R"({"q0":{"type":"noul","noul":0.8},"no_match":{"type":"x","noul":0.1}})", 1,
       "Vexo 的标签判断与无已有匹配标签结果冲突，此图未写入结果"},
  };
  for (const Case& c : cases) {
    const std::string reply = c.answers.starts_with("!") ? c.answers.substr(1) : R"({"answers":)" + c.answers + "}";
    auto r = check_reply(parsed(reply), c.size);
    std::string got;
    if (r) {
      // One digit per label in batch order, so 0.6 and 0.59 read "10" and an empty batch reads "".
      for (bool d : *r) got += d ? '1' : '0';
    } else {
      got = r.error().display();
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

TEST(VexoReply, ProbabilitiesForTheProgressAndTheModelShown) {
  const json::Value reply = parsed(
      R"({"answers":{"q0":{"type":"noul","noul":0.25},"q1":{"type":"bool","noul":0.5},"q2":{"type":"noul","noul":2}}})");
  // 0.25 is exact in binary, so plain equality is enough here.
  EXPECT_EQ(answer_probability(reply, "q0"), 0.25);
  // A wrong type, a value above 1 and a missing answer all give no value here, where check_reply
  // would return an error.
  EXPECT_EQ(answer_probability(reply, "q1"), std::nullopt);
  EXPECT_EQ(answer_probability(reply, "q2"), std::nullopt);
  EXPECT_EQ(answer_probability(reply, "no_match"), std::nullopt);
  // A model that is missing or not a text falls back to the name the request was sent with.
  EXPECT_EQ(reply_model(reply), "vexo-latest");
  EXPECT_EQ(reply_model(parsed(R"({"model":"vexo-2"})")), "vexo-2");
  EXPECT_EQ(reply_model(parsed(R"({"model":3})")), "vexo-latest");
}

TEST(VexoEndpoint, OnlyAnHttpsOriginCounts) {
  // Set outside the loop so that it holds for all the cases, while the origin below changes with
  // each.
  ScopedEnv test("LUMENARCH_TEST", "1");
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"https://vexo.test:8443", "https://vexo.test:8443/v1/systemone"},
      {"http://vexo.test", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://vexo.test", std::nullopt},
  };
  for (const auto& [base, want] : cases) {
    ScopedEnv origin("LUMENARCH_VEXO_BASE_URL", base);
    // A base that does not count gives no URL at all, not some default. One that does keeps its
    // port and gets the path appended.
    EXPECT_EQ(endpoint_url(), want) << base;
  }
}

}  // namespace
}  // namespace lumenarch::core::classification::vexo
