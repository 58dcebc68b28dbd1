// The Dreamina result recovery task with the fake tool: images filed and
// reported, a pending or failed query, stops and replacements, and the one
// tool run at a time that the recoveries share.
#include "workers/dreamina_recovery.hpp"

#include <gtest/gtest.h>

#include "codex/fake_dreamina.hpp"
#include "json/write.hpp"
#include "shell/async.hpp"
#include "workers/recovery_fixture.hpp"

namespace lumenarch::workers {
namespace {

using codex::testing::FakeDreamina;
using testing::RecoveryLibrary;
using namespace std::chrono_literals;

// Each call answers by its submit id: "img-*" images, "wait-*" still
// querying, "vid-*" a finished video, "bad-*" an unknown task.
constexpr const char* kBySubmitId =
    "case $sid in\n"
    "  img-*) png a.png; png sub/b.png ;;\n"
    "  slow-*) sleep 1; png a.png ;;\n"
    "  wait-*) status querying ;;\n"
    "  vid-*) mp4 out.mp4; status success ;;\n"
    "  *) echo 'task not found' >&2; exit 1 ;;\n"
    "esac";

// Runs recoveries with one fake tool whose script looks at the submit id. Recoveries that run side
// by side can therefore share it and still get separate answers.
class DreaminaRecovery : public ::testing::Test {
 protected:
  void SetUp() override { fake.scenario("each", kBySubmitId); }
  // The job must have a submit id. It is copied out first because the job is moved in the same
  // call, and the order in which arguments are evaluated is not fixed.
  void start(GenJob job) {
    const std::string session = *job.submit_id;
    ASSERT_TRUE(start_dreamina_recovery(std::move(job), r.context(), session));
  }
  // The submit ids of the tool runs in call order, taken from the third argument of each run.
  std::vector<std::string> call_ids() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < fake.calls().size(); ++i) out.push_back(fake.argv(i).at(2));
    return out;
  }

  FakeDreamina fake;
  RecoveryLibrary r;
};

TEST_F(DreaminaRecovery, FilesTheImagesPlacesThemAndReportsDone) {
  GenJob j = r.card_job("J1", "dreamina");
  j.submit_id = "img-1";
  start(j);
  ASSERT_TRUE(r.wait_end("J1"));
  EXPECT_EQ(r.kinds("J1"), (std::vector<std::string>{"recover_started", "done"}));
  // The start chunk is compared as a whole, so a changed, added or lost key shows up here. It
  // keeps the provider as stored, "dreamina".
  EXPECT_EQ(json::to_string(r.chunks("J1")[0]),
            R"({"job_id":"J1","kind":"recover_started","media":"image","project_id":"P","prompt":"一只猫",)"
            R"("provider":"dreamina","ratio":null,"reference_node_ids":[],"references":[],"submit_id":"img-1",)"
            R"("thread_id":"T","turn_key":"tk-J1","video_options":null})");
  // The inner query fixes the order to that of the imports, which is the order the done chunk
  // lists the images in.
  const std::string stored = r.lib.scalar(
      "SELECT json_group_array(store_path) FROM (SELECT store_path FROM assets ORDER BY rowid)");
  // The provider is now reported as "jimeng", and the submit id serves as the session id because
  // the job has none.
  EXPECT_EQ(json::to_string(r.chunks("J1")[1]),
            R"({"elapsed_ms":0,"images":)" + stored + R"(,"job_id":"J1","kind":"done","provider":"jimeng",)"
            R"("session_id":"img-1","text":""})");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM assets"), 2);
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM analyses WHERE kind = 'generation_meta' AND "
                        "json_extract(payload, '$.job_id') = 'J1' AND json_extract(payload, '$.submit_id') = 'img-1'"),
            2);
  // The column says done while the payload still holds the status from before.
  EXPECT_EQ(r.row("J1", "status || '|' || json_extract(payload, '$.status')"), "done|querying");
  EXPECT_EQ(r.prompt_card("J1"), "done");
  // The first and last events are checked, and the number in between is left open: the card goes
  // to querying at the start and to done at the end.
  const auto changes = r.events_named("creative://changed");
  ASSERT_FALSE(changes.empty());
  EXPECT_NE(changes.front().find(R"("status":"querying")"), std::string::npos);
  EXPECT_NE(changes.back().find(R"("status":"done")"), std::string::npos);
  // One event for both images together, not one for each.
  EXPECT_EQ(r.events_named("library://assets-changed"), std::vector<std::string>{"null"});
  EXPECT_TRUE(fake.left().empty());
}

TEST_F(DreaminaRecovery, APendingImageStaysRunningAndOtherFailuresFail) {
  GenJob pending = r.card_job("J2", "jimeng");
  pending.submit_id = "wait-2";
  start(pending);
  // The longer limit leaves room for the thirty tool runs counted below. A pending image ends this
  // recovery with "recover_polling", while its row stays running.
  ASSERT_TRUE(r.wait_end("J2", 1, 30s));
  const std::vector<json::Value> got = r.chunks("J2");
  ASSERT_EQ(got.back()["kind"].as_string(), "recover_polling");
  // Compared by prefix, as the message goes on after the submit id.
  EXPECT_TRUE(got.back()["message"].as_string().starts_with("即梦: dreamina 未下载到图片（submit_id=wait-2）"))
      << got.back()["message"].as_string();
  EXPECT_EQ(r.row("J2", "status || '|' || json_extract(payload, '$.status')"), "running|querying");
  EXPECT_EQ(fake.calls().size(), 30u);

  GenJob lost = r.card_job("J3", "jimeng");
  lost.submit_id = "bad-3";
  // For an agent's job no "recover_started" is sent, so the error is its single chunk.
  lost.internal_agent = true;
  start(lost);
  ASSERT_TRUE(r.wait_end("J3"));
  // Made of the exit status and what the script wrote to stderr; the chunk and the row carry the
  // same text.
  const std::string text = "即梦: dreamina query_result 退出 exit status: 1 | stderr: task not found";
  EXPECT_EQ(r.kinds("J3"), std::vector<std::string>{"error"});
  EXPECT_EQ(r.chunks("J3")[0]["message"].as_string(), text);
  EXPECT_EQ(r.row("J3", "status || '|' || error"), "failed|" + text);

  // A video fails on any error.
  GenJob video = r.card_job("J4", "jimeng", "video");
  video.submit_id = "bad-4";
  start(video);
  ASSERT_TRUE(r.wait_end("J4"));
  EXPECT_EQ(r.kinds("J4").back(), "error");
  EXPECT_EQ(r.row("J4", "status"), "failed");
  EXPECT_EQ(r.prompt_card("J4"), "failed");
  EXPECT_FALSE(RecoveryLibrary::registered("J4"));
}

TEST_F(DreaminaRecovery, AVideoStoppedWhileWaitingForTheToolNeverRunsIt) {
  GenJob image = r.card_job("J5", "jimeng");
  // The script sleeps for a second on this id, which keeps the tool busy while the video is
  // queued.
  image.submit_id = "slow-5";
  start(image);
  // The image must have the tool before the video starts, or the video could run first.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return fake.calls().size() == 1; }));

  GenJob video = r.card_job("J6", "jimeng", "video");
  video.submit_id = "vid-6";
  start(video);
  // Now the video is known to be waiting for its turn, which is the state the stop has to reach.
  ASSERT_TRUE(RecoveryLibrary::wait_until([] { return dreamina_query_permit().waiting() == 1; }));
  ASSERT_TRUE(RecoveryLibrary::registered("J6"));
  ASSERT_TRUE(stop_job(RunningJobs::global(), "J6"));
  ASSERT_TRUE(r.wait_end("J6"));
  EXPECT_EQ(r.kinds("J6"), (std::vector<std::string>{"recover_started", "error"}));
  EXPECT_EQ(r.chunks("J6")[1]["message"].as_string(), kDreaminaStopMessage);
  EXPECT_EQ(r.row("J6", "status"), "cancelled");
  EXPECT_EQ(r.prompt_card("J6"), "cancelled");

  // Stopping the waiting video does not disturb the image that holds the tool.
  ASSERT_TRUE(r.wait_end("J5"));
  EXPECT_EQ(r.kinds("J5").back(), "done");
  // The video's id is missing, so its place in the queue was given up without a run.
  EXPECT_EQ(call_ids(), std::vector<std::string>{"slow-5"});
}

TEST_F(DreaminaRecovery, AnImageIsServedBetweenTwoRunsOfALongVideoPoll) {
  GenJob video = r.card_job("J7", "jimeng", "video");
  video.submit_id = "wait-7";
  start(video);
  // A second run shows that the video is polling repeatedly, and that the image has a run before
  // it in the list.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return fake.calls().size() >= 2; }));
  GenJob image = r.card_job("J8", "jimeng");
  image.submit_id = "img-8";
  start(image);
  ASSERT_TRUE(r.wait_end("J8"));
  EXPECT_EQ(r.kinds("J8").back(), "done");
  const std::size_t at_image = fake.calls().size();
  // Two more runs make sure that the list goes on past the image, so the entry after it can be
  // read.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return fake.calls().size() >= at_image + 2; }));
  std::vector<std::string> ids = call_ids();
  const auto image_call = std::find(ids.begin(), ids.end(), "img-8");
  ASSERT_NE(image_call, ids.end());
  // Video runs directly before and after the image show that the video gives the tool back between
  // its polls instead of holding it to the end.
  EXPECT_EQ(*(image_call - 1), "wait-7");
  EXPECT_EQ(*(image_call + 1), "wait-7");
  EXPECT_EQ(r.row("J7", "status"), "running");

  // A "wait-" id would go on polling, so the video is stopped here to end the test.
  ASSERT_TRUE(stop_job(RunningJobs::global(), "J7"));
  ASSERT_TRUE(r.wait_end("J7"));
  EXPECT_EQ(r.row("J7", "status"), "cancelled");
}

TEST_F(DreaminaRecovery, AReplacedRunLeavesTheRowToItsSuccessor) {
  fake.prepare_clip("1");
  GenJob video = r.card_job("J9", "jimeng", "video");
  video.submit_id = "wait-9";
  start(video);
  // The first run must have reached the tool, so that a working run is replaced and not one still
  // starting.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return fake.calls().size() >= 1; }));
  // The same job with another submit id: the first run would go on waiting, the second finds a
  // finished video.
  video.submit_id = "vid-9";
  start(video);
  ASSERT_TRUE(r.wait_end("J9", 2, 30s));
  const std::vector<json::Value> got = r.chunks("J9");
  // The final chunks in order. The replaced run reports an error first, and its successor then
  // reports done.
  std::vector<std::string> ends;
  for (const json::Value& c : got)
    if (c["kind"].as_string() != "recover_started") ends.push_back(c["kind"].as_string());
  EXPECT_EQ(ends, (std::vector<std::string>{"error", "done"}));
  // Had the replaced run written its error to the row or the card, these would not both say done.
  EXPECT_EQ(r.row("J9", "status"), "done");
  EXPECT_EQ(r.prompt_card("J9"), "done");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM assets"), 1);
}

}  // namespace
}  // namespace lumenarch::workers
