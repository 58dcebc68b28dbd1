// Cloud tag discovery against a fake understanding on a real library
// database: what the cloud is asked, the status message, and each way out.
#include "workers/classification/discovery.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "codex/understand.hpp"
#include "core/classification/discovery.hpp"
#include "core/classification/store.hpp"
#include "db/migrate.hpp"
#include "support/processes.hpp"
#include "support/results.hpp"
#include "support/test_db.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::workers::classification {
namespace {

namespace lt = lumenarch::testing;
using namespace std::chrono_literals;
using codex::understand::GenRequest;
using codex::understand::UnderstandOperation;
using codex::understand::UnderstandOutput;
using lt::error_text;
using testing::start;

// Wraps a reply's text as a successful output and leaves the other fields at their defaults.
UnderstandOutput said(std::string text) {
  UnderstandOutput out;
  out.text = std::move(text);
  return out;
}

// Answers every question with `answer`, or never when `hang` is set.
class FakeUnderstanding final : public codex::understand::Understander {
 public:
  // By default the cloud succeeds with no tags, which is an accepted result and not an error.
  // Tests replace it before they ask.
  Result<UnderstandOutput> answer = said(R"({"tags":[]})");
  bool hang = false;

  std::string name() const override { return "fake"; }
  boost::asio::awaitable<Result<UnderstandOutput>> describe(UnderstandOperation op, GenRequest run) override {
    {
      // The lock ends with this block, before any co_await: held across the sleep it would block
      // asked() for an hour, and the coroutine could resume on a thread that does not own the
      // mutex. Recording comes before the hang, so a test can see that the question has arrived.
      std::lock_guard lock(m_);
      asked_.emplace_back(op, std::move(run));
    }
    if (hang) {
      auto forever = shell::async::sleep(1h);
      co_await std::move(forever);
    }
    co_return answer;
  }
  // Returns a copy made under the lock, since describe() runs on the runtime's threads while a
  // test polls from its own.
  std::vector<std::pair<UnderstandOperation, GenRequest>> asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<UnderstandOperation, GenRequest>> asked_;
};

// The order of the members matters. signal is initialised from classifier, which must exist by
// then, and the task handles come last, so they are destroyed before the cloud, the classifier,
// the runtime and the database that their tasks use.
struct DiscoveryRig {
  lt::TestDb db;
  shell::Runtime rt{2, 1};
  LocalClassifier classifier{"/pack"};
  shell::async::StopReceiver signal = classifier.begin_run();
  FakeUnderstanding cloud;
  std::vector<shell::TaskHandle> tasks;

  DiscoveryRig() {
    db.migrate_to(db::kLatestVersion);
    // Clears any tags the migrations put in, so the prompt and the label list depend on the two
    // rows below alone.
    db.exec("DELETE FROM tags");
    // a1 has a thumbnail and a2 has none, which gives the tests one asset that can be asked about
    // and one that cannot.
    db.exec("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES "
            "('a1', 'n', 'png', '/lib/thumbs/a1.jpg', 1), ('a2', 'n', 'png', NULL, 2)");
    db.exec("INSERT INTO tags (id, name, classification_description, classification_enabled) VALUES "
            "('t1', '人像', '以人物为主', 1), ('t2', 'Logo', '', 0)");
  }
  // Read from the database at each call, so a test decides by the moment of reading whether the
  // number it passes on is current or stale.
  std::int64_t revision() { return std::stoll(db.scalar("SELECT revision FROM local_classification_state")); }
  // Starts the discovery and returns at once. A null client stands for a cloud service that is not
  // ready, and rev is the revision the caller believes to be current.
  std::future<Result<std::vector<records::NewLabel>>> discovering(codex::understand::Understander* client,
                                                                 std::string asset, std::int64_t rev, bool judged) {
    return start(rt, discover_tags(client, db.state(), RunStop{classifier, signal}, std::move(asset), rev, judged),
                 tasks);
  }
  Result<std::vector<records::NewLabel>> discover(codex::understand::Understander* client, std::string asset,
                                                  std::int64_t rev, bool judged = true) {
    auto f = discovering(client, std::move(asset), rev, judged);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // Puts a waiting message for the given asset into the status, the text that a discovery may
  // replace.
  void vexo_progress_for(const std::string& asset) {
    classifier.update_status([&](LocalClassificationStatus& s) {
      VexoProgress p;
      p.asset.id = asset;
      p.message = "正在等待 Vexo 返回结果…";
      s.vexo_progress = std::move(p);
    });
  }
  // Needs vexo_progress_for() to have been called, since it dereferences the optional without a
  // check.
  std::string vexo_message() { return classifier.status().vexo_progress->message; }
};

TEST(DiscoverTags, AsksTheCloudToClassifyTheThumbnailUnderTheInstruction) {
  DiscoveryRig r;
  // Two effects in one reply: "logo" is dropped because the label "Logo" exists in another case,
  // and the new tag's definition " 柔光 " loses its outer spaces.
  r.cloud.answer = said(R"({"tags":[{"name":"logo","definition":"d"},{"name":"梦幻柔光","definition":" 柔光 "}]})");
  auto found = r.discover(&r.cloud, "a1", r.revision());
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(*found, (std::vector<records::NewLabel>{{"梦幻柔光", "柔光"}}));  // a disabled label's name drops too
  const auto asked = r.cloud.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, UnderstandOperation::Classify);
  // The path is the thumb_path stored for a1; the caller passed nothing but the asset's id.
  EXPECT_EQ(asked[0].second.images, std::vector<std::filesystem::path>{"/lib/thumbs/a1.jpg"});
  const auto labels = *core::classification::list_labels(r.db.state());
  EXPECT_EQ(asked[0].second.prompt, *core::classification::discovery_instruction(labels));
  // Spells out the end of the instruction, as the comparison above uses the same builder on both
  // sides. The disabled label is listed too, and Logo comes before 人像 although it was inserted
  // second.
  EXPECT_TRUE(asked[0].second.prompt.ends_with(R"([{"definition":"","name":"Logo"},{"definition":"以人物为主","name":"人像"}])"));
}

// The message changes when the progress belongs to the asset asked about, and its wording follows
// the judged flag. In the last row the progress is that of a9 while a1 is discovered, so the
// waiting text must survive.
TEST(DiscoverTags, TellsTheVexoProgressOfThisAssetWhyTheCloudIsAsked) {
  struct Case {
    const char* what;
    std::string progress_asset;
    bool judged;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"labels were judged", "a1", true, "Vexo 全部批次无已有匹配标签，正在通过 Cloud 补标签…"},
      {"no label was judged", "a1", false, "没有启用的已有标签，未调用 Vexo；正在通过 Cloud 补标签…"},
      {"another asset's progress", "a9", true, "正在等待 Vexo 返回结果…"},
  };
  for (const auto& c : cases) {
    DiscoveryRig r;
    r.vexo_progress_for(c.progress_asset);
    // "<ok>" is what error_text gives for a success; the discovery has to succeed in the last row
    // as well, where it leaves the message alone.
    EXPECT_EQ(error_text(r.discover(&r.cloud, "a1", r.revision(), c.judged)), "<ok>") << c.what;
    EXPECT_EQ(r.vexo_message(), c.message) << c.what;
  }
}

// The count in each row tells on which side of the cloud call the discovery ended: 0 for a refusal
// beforehand, 1 for a failure of the call or of reading its answer.
TEST(DiscoverTags, EachWayOutBeforeAndAfterTheCloud) {
  struct Case {
    const char* what;
    std::function<void(DiscoveryRig&)> prepare;
    bool client;
    std::string asset;
    std::string text;
    std::size_t asked;
  };
  // In the row with the long instruction, hex() of 10000 zero bytes yields a description of 20000
  // characters.
  const std::vector<Case> cases = {
      {"revision moved", [](DiscoveryRig& r) { r.db.exec("UPDATE local_classification_state SET revision = revision + 1"); },
       true, "a1", "标签已被人工修改，请重试此素材", 0},
      {"no client", [](DiscoveryRig&) {}, false, "a1", "Cloud 分类服务未就绪", 0},
      {"no thumbnail", [](DiscoveryRig&) {}, true, "a2", "图片已删除或缺少缩略图", 0},
      {"unknown asset", [](DiscoveryRig&) {}, true, "zz", "图片已删除或缺少缩略图", 0},
      {"instruction too long",
       [](DiscoveryRig& r) { r.db.exec("UPDATE tags SET classification_description = hex(zeroblob(10000)) WHERE id = 't1'"); },
       true, "a1", "已有标签及说明过长，超出 Cloud 分类指令限制；请精简标签说明后重试", 0},
      {"the cloud fails", [](DiscoveryRig& r) { r.cloud.answer = fail(AppError::other("云理解请求失败")); }, true, "a1",
       "Cloud 补标签失败：云理解请求失败", 1},
      {"an unreadable answer", [](DiscoveryRig& r) { r.cloud.answer = said("```json\n{}"); }, true, "a1",
       "Cloud 分类未返回有效标签 JSON", 1},
  };
  for (const auto& c : cases) {
    DiscoveryRig r;
    // Read before the row's preparation, so that raising the revision there leaves this number one
    // behind.
    const std::int64_t rev = r.revision();
    c.prepare(r);
    EXPECT_EQ(error_text(r.discover(c.client ? &r.cloud : nullptr, c.asset, rev)), c.text) << c.what;
    EXPECT_EQ(r.cloud.asked().size(), c.asked) << c.what;
  }
}

TEST(DiscoverTags, AStopEndsTheWaitForTheCloud) {
  DiscoveryRig r;
  r.cloud.hang = true;
  auto f = r.discovering(&r.cloud, "a1", r.revision(), true);
  // The fake records the question before it sleeps, so once this holds the discovery is waiting
  // for the cloud and the stop meets that wait.
  ASSERT_TRUE(lt::eventually([&] { return !r.cloud.asked().empty(); }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  r.classifier.request_stop();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The fake would sleep for an hour, so an end within 300 ms can come from nothing but the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(error_text(f.get()), "已停止分类");
}

}  // namespace
}  // namespace lumenarch::workers::classification
