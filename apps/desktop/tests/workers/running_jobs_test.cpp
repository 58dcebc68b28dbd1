// The running-job registry with runners on the runtime: replacement, the
// runner's own removal, cancel, and sends nobody hears.
#include "workers/running_jobs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "shell/asio_runtime.hpp"

namespace lumenarch::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runner that waits for work that never ends, or a stop; it removes its
// own entry and then reports how it ended ("done" or the stop reason, with
// "/replaced" when the registration says so).
struct Runner {
  std::future<std::string> ended;
  RunningJobs::Token token = 0;

  std::string ending() {
    if (ended.wait_for(5s) != std::future_status::ready) return "still running";
    return ended.get();
  }
};

asio::awaitable<void> run(RunnerRegistration reg, std::chrono::milliseconds work,
                          std::shared_ptr<std::promise<std::string>> out) {
  auto outcome = co_await shell::async::race(shell::async::sleep(work), reg.stop());
  std::string how = "done";
  if (auto* s = std::get_if<shell::async::Stopped>(&outcome)) how = s->reason + (reg.replaced() ? "/replaced" : "");
  reg.finish();
  out->set_value(how);
}

Runner start(shell::Runtime& rt, RunningJobs& jobs, const std::string& id,
             std::chrono::milliseconds work = std::chrono::hours(1)) {
  auto out = std::make_shared<std::promise<std::string>>();
  Runner r{out->get_future()};
  RunnerRegistration reg = RunnerRegistration::start(jobs, id);
  r.token = reg.token();
  shell::spawn_task(rt, run(std::move(reg), work, out));
  return r;
}

TEST(RunningJobs, AReplacementStopsTheFirstRunnerWhoseRemovalLeavesTheSecondsEntry) {
  shell::Runtime rt(2, 1);
  RunningJobs jobs;
  Runner first = start(rt, jobs, "job");
  Runner second = start(rt, jobs, "job");
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(first.ending(), "replaced/replaced");
  // The first runner removed "its" entry after it ended: the second's stays.
  EXPECT_TRUE(jobs.lock().contains("job"));
  EXPECT_FALSE(jobs.lock().take_own("job", first.token));
  EXPECT_EQ(second.ended.wait_for(50ms), std::future_status::timeout);

  EXPECT_TRUE(stop_job(jobs, "job"));
  EXPECT_EQ(second.ending(), "cancelled");
  EXPECT_FALSE(jobs.lock().contains("job"));
}

TEST(RunningJobs, CancelWithoutAnEntryFindsNothingAndAFinishedRunnerHasNone) {
  shell::Runtime rt(2, 1);
  RunningJobs jobs;
  Runner other = start(rt, jobs, "other");
  EXPECT_FALSE(stop_job(jobs, "nobody"));

  Runner quick = start(rt, jobs, "quick", 1ms);
  EXPECT_EQ(quick.ending(), "done");
  EXPECT_FALSE(jobs.lock().contains("quick"));
  EXPECT_FALSE(stop_job(jobs, "quick"));

  EXPECT_EQ(other.ended.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(stop_job(jobs, "other"));
  EXPECT_EQ(other.ending(), "cancelled");
}

TEST(RunningJobs, ASendAfterTheReceiverIsGoneHasNoEffect) {
  RunningJobs jobs;
  {
    auto [tx, rx] = shell::async::make_stop();
    auto r = jobs.lock().register_sender("gone", std::move(tx));
    EXPECT_FALSE(r.previous);
  }  // the receiver ends here, its entry stays
  EXPECT_TRUE(jobs.lock().contains("gone"));
  EXPECT_TRUE(stop_job(jobs, "gone"));
  EXPECT_FALSE(jobs.lock().contains("gone"));

  // A registration dropped without a wait removes its entry too.
  { RunnerRegistration reg = RunnerRegistration::start(jobs, "unused"); }
  EXPECT_FALSE(jobs.lock().contains("unused"));
}

TEST(RunningJobs, RegisterAnswersTheSenderItReplacedAndTakeEmptiesTheEntry) {
  RunningJobs jobs;
  auto [tx1, rx1] = shell::async::make_stop();
  auto [tx2, rx2] = shell::async::make_stop();
  RunningJobs::Registered a = jobs.lock().register_sender("j", std::move(tx1));
  RunningJobs::Registered b = jobs.lock().register_sender("j", std::move(tx2));
  ASSERT_TRUE(b.previous);
  EXPECT_TRUE(b.previous->receiver_alive());
  b.previous.reset();  // dropping it is a plain stop of the first
  EXPECT_EQ(rx1.reason(), std::string(shell::async::kSenderDropped));
  EXPECT_FALSE(rx2.reason());
  EXPECT_FALSE(jobs.lock().take_own("j", a.token));
  EXPECT_TRUE(jobs.lock().take("j"));
  EXPECT_FALSE(jobs.lock().take("j"));
}

}  // namespace
}  // namespace lumenarch::workers
