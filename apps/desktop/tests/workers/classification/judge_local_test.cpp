// Judging one image with the local model server (the fake llama-server):
// the discovery request over at most eight labels, one judgement request
// per label with examples, which labels count as judged, and what is stored.
#include "workers/classification/judge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/parse.hpp"
#include "support/results.hpp"
#include "workers/classification/fake_llama_server.hpp"
#include "workers/classification/judge_rig.hpp"
#include "workers/classification/server.hpp"

namespace lumenarch::workers::classification {
namespace {

using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using testing::FakeLlamaServer;
using testing::JudgeRig;

// Builds the message content of a discovery answer. The result is itself JSON text, and
// chat_contents encodes it once more as the "content" string, the way a model returns it.
std::string discovery(const std::string& description, const std::vector<std::string>& tags) {
  json::Array t(tags.begin(), tags.end());
  return json::to_string(json::Object{{"description", description}, {"tags", std::move(t)}});
}
// The message content of a judgement answer about one label. The evidence is a fixed "e", because
// only the name and the match decide what these tests expect.
std::string decision(const std::string& name, bool match) {
  return json::to_string(json::Object{
      {"decisions", json::Array{json::Object{{"name", name}, {"evidence", "e"}, {"match", match}}}}});
}

// A JudgeRig with a running fake server that answers the chat requests with `contents` in turn and
// repeats the last one, so a test lists its answers in the order judge_asset asks. A request too
// many still gets an answer; tests therefore also check the size of chats().
struct LocalJudging : JudgeRig {
  FakeLlamaServer fake;
  std::optional<LocalModelServer> server;

  // The link and the scenario have to be in place before the launch, since the fake reads its
  // scenario once, when its process starts. "each" serves any launch that has no numbered scenario
  // of its own. A failed launch is reported with EXPECT, as ASSERT cannot return from a
  // constructor, and leaves `server` empty.
  explicit LocalJudging(const std::vector<std::string>& contents) {
    fake.install(classifier.model_dir());
    fake.scenario("each", FakeLlamaServer::chat_contents(contents));
    auto launched = await(launch_server(rt(), classifier.model_dir(), std::nullopt, stop()));
    EXPECT_TRUE(launched.has_value()) << error_text(launched);
    if (launched) server.emplace(std::move(*launched));
  }
  // The body of the destructor runs before any member or the JudgeRig base is destroyed, so the
  // runtime that await needs still exists here.
  ~LocalJudging() {
    if (server) (void)await(server->kill_and_wait());
  }
  // Offers the local server as the only tool, or none at all when the launch failed. A target
  // makes it a job for that one label; nullopt judges the whole image, discovery included.
  Status judge(std::optional<std::string> target, bool full_pass = false) {
    return await(judge_asset(rt(), db(), root(), stop(), std::move(target), "img",
                             JudgeTools{nullptr, server ? &*server : nullptr, nullptr, nullptr}, full_pass));
  }
  // The bodies of the chat requests, in order.
  std::vector<std::string> chats() const {
    std::vector<std::string> out;
    // The fake logs each request it serves, the GET /health polls too, so the path picks out the
    // chats.
    for (const json::Value& r : fake.requests())
      if (r["path"] == json::Value("/v1/chat/completions")) out.push_back(r["body"].as_string());
    return out;
  }
  // Links as "asset:tag:origin" in sorted order, so that a test can compare one fixed string.
  // group_concat over no rows is NULL, which COALESCE turns into "".
  std::string links() {
    return lib.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT asset_id || ':' || tag_id || ':' || "
                      "origin AS x FROM asset_tags ORDER BY x)");
  }
  // Unsorted, which is enough while a test expects at most one observation.
  std::string observations() {
    return lib.scalar("SELECT COALESCE(group_concat(asset_id || ':' || model || ':' || description, ' '), '') FROM "
                      "local_visual_observations");
  }
};

// Counts the pictures sent in a chat request by their data URL prefix, in the raw body text. A
// request writer that escaped the slashes would bring the count to 0.
std::size_t images_in(const std::string& body) {
  std::size_t n = 0;
  for (std::size_t at = body.find("data:image/jpeg;base64,"); at != std::string::npos;
       at = body.find("data:image/jpeg;base64,", at + 1))
    ++n;
  return n;
}

TEST(JudgeAssetLocal, ALabelJobWithoutExamplesIsStillJudgedWithoutDiscoveryOrObservation) {
  // "猫" has no example picture, so the request can only show the target: one image below. "狗" is
  // enabled too but must stay out of the request.
  LocalJudging r({decision("猫", true)});
  r.image("img");
  r.label("t1", "猫");
  r.label("t2", "狗");
  ok(r.judge("t1"));
  const auto chats = r.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(images_in(chats[0]), 1u);
  EXPECT_NE(chats[0].find("猫"), std::string::npos);
  EXPECT_EQ(chats[0].find("狗"), std::string::npos);
  EXPECT_EQ(r.links(), "img:t1:local");
  EXPECT_EQ(r.observations(), "");
}

TEST(JudgeAssetLocal, TenLabelsAreSampledToEightForDiscoveryYetEveryNameLinks) {
  std::vector<records::LocalLabel> ten;
  for (int i = 0; i < 10; ++i) {
    records::LocalLabel l;
    l.id = "t" + std::to_string(i);
    l.name = "label" + std::to_string(i);
    ten.push_back(l);
  }
  // Repeats the choice the worker is expected to make. That works only while sample_labels depends
  // on nothing but the labels and the asset id.
  const auto chosen = sample_labels(ten, "img");
  ASSERT_EQ(chosen.size(), 8u);
  // Eight of ten are chosen, so two are left out; the first of them is the name the model will
  // give without having been offered it.
  const auto left_out = std::find_if(ten.begin(), ten.end(), [&](const records::LocalLabel& l) {
    return std::none_of(chosen.begin(), chosen.end(), [&](const records::LocalLabel& c) { return c.id == l.id; });
  });
  ASSERT_NE(left_out, ten.end());
  // The model answers with "LABEL3" where the label is "label3", for example. The link expected
  // below is to the existing label, so names have to match regardless of case.
  std::string upper = left_out->name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });

  // The first name belongs to an existing label and the second to none, so the second has to
  // become a new tag.
  LocalJudging r({discovery("一只猫", {upper, "新标签"})});
  r.image("img");
  for (const auto& l : ten) r.label(l.id, l.name);
  ok(r.judge(std::nullopt, true));
  const auto chats = r.chats();
  // No label has an example, so discovery is the only request.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].find("\"" + left_out->name + "\""), std::string::npos);
  for (const auto& c : chosen) EXPECT_NE(chats[0].find(c.name), std::string::npos) << c.name;
  EXPECT_EQ(r.lib.scalar("SELECT group_concat(name) FROM (SELECT t.name FROM asset_tags a JOIN tags t ON "
                         "t.id = a.tag_id WHERE a.asset_id = 'img' ORDER BY t.name)"),
            left_out->name + ",新标签");
  // The description of the discovery answer is what the observation keeps, filed under the model's
  // identifier.
  EXPECT_EQ(r.observations(), "img:qwen3.5-0.8b-q4km-f16/b10809/v1:一只猫");
}

TEST(JudgeAssetLocal, LabelsWithoutExamplesCountAsJudgedOnlyInAFullPass) {
  struct Case {
    const char* what;
    bool full_pass;
    std::string links;
  };
  const std::vector<Case> cases = {
      {"full pass", true, "img:taught:local p1:taught:manual"},
      {"pending only", false, "img:taught:local img:untaught:local p1:taught:manual"},
  };
  for (const Case& c : cases) {
    // Discovery names nothing; the taught label matches.
    LocalJudging r({discovery("", {}), decision("taught", true)});
    r.image("img");
    r.image("p1");
    r.label("taught", "taught");
    r.label("untaught", "untaught");
    r.example("p1", "taught", true);
    // This earlier link tells the two cases apart. A full pass counts "untaught" as judged and not
    // matched, so the link goes; otherwise the label was not judged and its link stays. The p1
    // link in both results is the example itself, stored as a manual link.
    r.lib.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('img', 'untaught', 'local')");
    ok(r.judge(std::nullopt, c.full_pass));
    const auto chats = r.chats();
    // Discovery comes first and the judgement of "taught" second, which is the order of the
    // scripted answers. "untaught" gets no request of its own in either case.
    ASSERT_EQ(chats.size(), 2u) << c.what;
    EXPECT_EQ(images_in(chats[1]), 2u) << c.what;  // the example, then the target
    EXPECT_EQ(r.links(), c.links) << c.what;
  }
}

TEST(JudgeAssetLocal, WithoutAnyEnabledLabelDiscoveryAsksWithAnEmptyList) {
  LocalJudging r({discovery("风景", {"山"})});
  r.image("img");
  r.label("t0", "停用", false);
  ok(r.judge(std::nullopt));
  ASSERT_EQ(r.chats().size(), 1u);
  // A disabled label must not be offered to the model, yet discovery still runs and its new name
  // is stored as a tag with source "auto".
  EXPECT_EQ(r.chats()[0].find("停用"), std::string::npos);
  EXPECT_EQ(r.lib.scalar("SELECT group_concat(t.name || '/' || t.source) FROM asset_tags a JOIN tags t ON "
                         "t.id = a.tag_id WHERE a.asset_id = 'img'"),
            "山/auto");
}

// Uses the plain JudgeRig with every tool null. The two kinds of job stop at different steps and
// so fail with different texts: a whole-image job at discovery, a label job at the judgement
// itself.
TEST(JudgeAssetLocal, WithoutAServerTheLocalPathFailsWithItsTexts) {
  JudgeRig r;
  r.image("img");
  r.image("p1");
  r.label("t1", "猫");
  r.example("p1", "t1", true);
  auto judge = [&](std::optional<std::string> target) {
    return error_text(r.await(judge_asset(r.rt(), r.db(), r.root(), r.stop(), std::move(target), "img", JudgeTools{},
                                          false)));
  };
  EXPECT_EQ(judge(std::nullopt), "标签发现需要本地模型");
  EXPECT_EQ(judge("t1"), "本地模型未加载");
}

}  // namespace
}  // namespace lumenarch::workers::classification
