// Judging one image of a run on a real library: which labels count, what is
// stored under the revision read at the start, discovery only where it
// belongs, and the texts of the image's failures.
#include "workers/classification/judge.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "codex/understand.hpp"
#include "core/classification/vector.hpp"
#include "support/results.hpp"
#include "workers/classification/judge_rig.hpp"

namespace lumenarch::workers::classification {
namespace {

namespace asio = boost::asio;
using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using lumenarch::testing::FakeVexo;
using lumenarch::testing::VexoCall;
using testing::JudgeRig;

// The cloud understanding as discovery sees it: one scripted answer, the
// prompts it was asked with kept.
class FakeUnderstanding final : public codex::understand::Understander {
 public:
  // `answer` is returned unchanged to every call, however often discovery asks.
  explicit FakeUnderstanding(std::string answer) : answer_(std::move(answer)) {}
  std::string name() const override { return "lumenarch-cloud"; }
  asio::awaitable<Result<codex::provider::UnderstandOutput>> describe(codex::understand::UnderstandOperation,
                                                                      codex::provider::GenRequest run) override {
    {
      // The coroutine runs on the runtime's threads while the test reads the count from its own,
      // hence the mutex. The lock is released before the co_return.
      std::lock_guard lock(m_);
      prompts_.push_back(run.prompt);
    }
    co_return codex::provider::UnderstandOutput{.text = answer_, .provider = name()};
  }
  std::size_t asked() {
    std::lock_guard lock(m_);
    return prompts_.size();
  }

 private:
  std::string answer_;
  std::mutex m_;
  std::vector<std::string> prompts_;
};

// One new tag with its definition. auto_tags() shows it as "name=definition", because the
// definition is stored as the tag's classification description.
constexpr const char* kProposal = R"({"tags":[{"name":"梦幻柔光","definition":"高亮区域柔和晕开的素材"}]})";

// A JudgeRig whose jobs get the Vexo client for judging and the scripted cloud for discovery, with
// neither a local server nor an embedding model.
struct VexoJudging : JudgeRig {
  FakeUnderstanding cloud{kProposal};
  // The base is complete before this runs, so the environment already names the fake Vexo and the
  // test CA when the client is made. Dereferencing relies on the client having been created.
  VexoClient client = *vexo_client();

  // Blocks until the job ends, so the tools passed by address outlive their use. The defaults give
  // an ordinary job on "img" that is not a full pass.
  Status judge(std::optional<std::string> target, const std::string& asset = "img", bool full_pass = false) {
    return await(judge_asset(rt(), db(), root(), stop(), std::move(target), asset,
                             JudgeTools{&cloud, nullptr, &client, nullptr}, full_pass));
  }
  // "asset:tag:origin" of every link, sorted.
  std::string links() {
    // COALESCE makes "no links" an empty string instead of NULL, so a test can compare with "".
    return lib.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT asset_id || ':' || tag_id || ':' || "
                      "origin AS x FROM asset_tags ORDER BY x)");
  }
  std::string observations() {
    return lib.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT asset_id || ':' || model || ':' || "
                      "description AS x FROM local_visual_observations ORDER BY x)");
  }
  // Only tags made by discovery have source "auto"; labels a test adds through label() do not show
  // up here.
  std::string auto_tags() {
    return lib.scalar("SELECT COALESCE(group_concat(name || '=' || classification_description, ' '), '') FROM tags "
                      "WHERE source = 'auto'");
  }
};

TEST(JudgeAssetVexo, ALabelJobThatMatchesNothingIsStoredWithoutDiscoveryOrObservation) {
  VexoJudging r;
  r.image("img");
  r.label("t1", "猫");
  r.label("t2", "狗");
  // Both links exist beforehand, so the result shows which labels the job touched. The fake Vexo
  // matches nothing unless told otherwise: t1 is judged and loses its link, while t2 is never
  // asked about and keeps its own.
  r.lib.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('img', 't1', 'local'), ('img', 't2', 'local')");
  ok(r.judge("t1"));
  EXPECT_EQ(r.vexo.calls().at(0).label_names(), std::vector<std::string>{"猫"});
  EXPECT_EQ(r.cloud.asked(), 0u);
  // Only the judged label loses its link.
  EXPECT_EQ(r.links(), "img:t2:local");
  EXPECT_EQ(r.observations(), "");
}

TEST(JudgeAssetVexo, ARunOverAllLabelsStoresTheMatchesAndAnEmptyObservation) {
  VexoJudging r;
  r.image("img");
  r.label("t1", "猫");
  r.label("t2", "狗");
  // One match is enough to skip discovery, so the cloud is not asked.
  r.vexo.on_judge([](const VexoCall& c) { return FakeVexo::matching(c, {"狗"}); });
  ok(r.judge(std::nullopt));
  EXPECT_EQ(r.cloud.asked(), 0u);
  EXPECT_EQ(r.links(), "img:t2:local");
  // The text ends in a colon because the description is empty: without discovery there is nothing
  // to describe the image with, but the observation is stored all the same.
  EXPECT_EQ(r.observations(), "img:vexo-first/cloud-discovery-v2:");
}

TEST(JudgeAssetVexo, NothingMatchedOrNoLabelAtAllAsksTheCloudForNewTags) {
  // Two ways to reach discovery: a label was judged and did not match, or only the disabled t0
  // exists. In the second case there is nothing to judge, so Vexo gets no call at all.
  for (const bool any_label : {true, false}) {
    VexoJudging r;
    r.image("img");
    if (any_label) r.label("t1", "猫");
    r.label("t0", "停用", false);
    ok(r.judge(std::nullopt));
    EXPECT_EQ(r.vexo.calls().size(), any_label ? 1u : 0u) << any_label;
    EXPECT_EQ(r.cloud.asked(), 1u) << any_label;
    EXPECT_EQ(r.auto_tags(), "梦幻柔光=高亮区域柔和晕开的素材") << any_label;
    // The proposed tag must be linked to the image as well as created.
    EXPECT_EQ(r.lib.count("SELECT COUNT(*) FROM asset_tags a JOIN tags t ON t.id = a.tag_id WHERE t.name = '梦幻柔光' "
                          "AND a.asset_id = 'img'"),
              1)
        << any_label;
  }
}

TEST(JudgeAssetVexo, AManualChangeWhileJudgingVoidsTheResult) {
  VexoJudging r;
  r.image("img");
  r.label("t1", "猫");
  // The handler runs while the worker waits for Vexo, after the revision was read and before
  // anything is stored. Raising the revision there acts as a manual edit in between, so even the
  // reported match for "猫" must leave no link and no observation.
  r.vexo.on_judge([&](const VexoCall& c) {
    r.lib.exec("UPDATE local_classification_state SET revision = revision + 1");
    return FakeVexo::matching(c, {"猫"});
  });
  EXPECT_EQ(error_text(r.judge(std::nullopt)), "标签已被人工修改，已忽略旧结果；请重试此素材");
  EXPECT_EQ(r.links(), "");
  EXPECT_EQ(r.observations(), "");
}

TEST(JudgeAssetVexo, ALabelJobOfADisabledOrDeletedLabelFailsBeforeAnyRequest) {
  VexoJudging r;
  r.image("img");
  r.label("t0", "停用", false);
  // A disabled label and an id that does not exist give the same text, and both are noticed before
  // Vexo is called.
  for (const char* target : {"t0", "gone"}) EXPECT_EQ(error_text(r.judge(target)), "标签已停用或删除") << target;
  EXPECT_TRUE(r.vexo.calls().empty());
}

// Every image gives the same unit vector; label texts fall below the
// threshold, so only examples decide.
struct FlatSession : core::classification::vector::Session {
  // The inputs are ignored, so any two images have a similarity of 1·1 + 0·0 = 1, and an example
  // always counts as a perfect likeness of the target.
  Result<core::classification::vector::SessionOutputs> run(const core::classification::vector::SessionInputs&) override {
    return core::classification::vector::SessionOutputs{{0.1f, 0.0f}, {1.0f, 0.0f}};
  }
};
// Gives one token id per byte, so "taught" becomes six ids. No vocabulary is needed, since
// FlatSession does not look at them.
struct ByteTokenizer : core::classification::vector::Tokenizer {
  Result<std::vector<std::uint32_t>> encode(std::string_view text) override {
    return std::vector<std::uint32_t>(text.begin(), text.end());
  }
};

// The model is the only tool given, so each verdict comes from comparing vectors. For t1 the
// single positive example p1 wins. For t2 the positive p2 and the rejection n1 are equally close,
// and the tie goes against the label.
TEST(JudgeAssetLocal, AnEmbeddingModelVotesOnEachLabelWithoutTheServer) {
  JudgeRig r;
  core::classification::vector::VectorModel model;
  model.tokenizer = std::make_unique<ByteTokenizer>();
  model.session = std::make_unique<FlatSession>();
  for (const char* a : {"img", "p1", "p2", "n1"}) r.image(a);
  r.label("t1", "taught");
  r.label("t2", "contested");
  r.example("p1", "t1", true);
  r.example("p2", "t2", true);
  r.example("n1", "t2", false);
  // Gives t2 a link to lose; without it, a verdict against t2 would look the same as no verdict.
  r.lib.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('img', 't2', 'local')");
  for (const char* job : {"t1", "t2"}) {
    ok(r.await(judge_asset(r.rt(), r.db(), r.root(), r.stop(), std::string(job), "img",
                           JudgeTools{nullptr, nullptr, nullptr, &model}, false)));
  }
  // A rejection as close as the positive example outvotes it.
  EXPECT_EQ(r.lib.scalar("SELECT group_concat(tag_id) FROM asset_tags WHERE asset_id = 'img'"), "t1");
  // img is judged in both jobs but is held once: img, p1, p2 and n1 make four vectors, kept in the
  // model from one job to the next.
  EXPECT_EQ(model.image_vectors.size(), 4u);
}

}  // namespace
}  // namespace lumenarch::workers::classification
