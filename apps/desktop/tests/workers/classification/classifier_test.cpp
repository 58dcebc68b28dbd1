// The classifier's shared state: the status writer's key order and null
// forms, the busy permit, the stop flag with its run signal, the progress
// event, and the classifier setup registers.
#include "workers/classification/classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "app/setup.hpp"
#include "json/parse.hpp"
#include "shell/asio_runtime.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::workers::classification {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumenarch::testing::TestApp;

// JSON has no number for NaN or infinity, so the writer must turn both into null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ClassificationStatus, WritesItsKeysInOrderWithNullForAbsentAndNonFinite) {
  LocalClassificationStatus running;
  running.busy = true;
  running.phase = "classifying";
  running.done = 2;
  // 18446744073709551615 is beyond what a double holds exactly, so the expected text also proves
  // that counts are written as integers.
  running.total = std::numeric_limits<std::uint64_t>::max();
  running.failed = 1;
  running.download_done = 5;
  running.download_total = 9;
  running.message = "正在分类";
  running.last_error = "bad \"image\"";
  // The missing thumbnail path must appear as "thumb_path":null and not be left out.
  running.current_asset = ClassificationLabelItem{"a1", "猫", std::nullopt, 3};
  running.model = std::string(kVexoModelId);
  running.acceleration = "metal";

  // Starts as a copy, so the second and third cases differ in vexo_progress alone.
  LocalClassificationStatus vexo = running;
  // The three labels cover a number, NaN and an absent value: 0.25 stays, the other two become
  // null. The response is parsed with z before a and is expected back as {"a":[true],"z":1}, since
  // a JSON object's keys are written sorted, while the status's own keys keep their fixed order.
  VexoBatchProgress scored{1, "m", 0.5, {{"猫", "四条腿", 0.25}, {"狗", "", kNaN}, {"鸟", "", std::nullopt}}, 0.1,
                           std::nullopt, *json::parse(R"({"z":1,"a":[true]})")};
  // The counterpart of a scored batch: a NaN threshold, an infinite no_match and a null response
  // all end as null, the empty label list as [], and the error is text this time.
  VexoBatchProgress failed{2, "m", kNaN, {}, kInf, "超时", nullptr};
  vexo.vexo_progress = VexoProgress{{"a1", "猫", "/t/a1.jpg", 3}, {scored, failed}, "第 2 批"};

  struct Case {
    const char* what;
    LocalClassificationStatus status;
    std::string json;
  };
  // Empty strings stay "" in the expected texts; null is kept for absent values and for numbers
  // that are not finite.
  const Case cases[] = {
      {"initial", LocalClassificationStatus{},
       R"({"supported":false,"installed":false,"enabled":false,"busy":false,"phase":"","done":0,"total":0,)"
       R"("failed":0,"download_done":0,"download_total":0,"message":"","last_error":"","current_asset":null,)"
       R"("vexo_progress":null,"model":"","acceleration":"","vector_supported":false,"vector_installed":false})"},
      {"running with an image",
       running,
       R"({"supported":false,"installed":false,"enabled":false,"busy":true,"phase":"classifying","done":2,)"
       R"("total":18446744073709551615,"failed":1,"download_done":5,"download_total":9,"message":"正在分类",)"
       R"("last_error":"bad \"image\"","current_asset":{"id":"a1","name":"猫","thumb_path":null,"position":3},)"
       R"("vexo_progress":null,"model":"vexo-first/cloud-discovery-v2","acceleration":"metal",)"
       R"("vector_supported":false,"vector_installed":false})"},
      {"with Vexo batches",
       vexo,
       R"({"supported":false,"installed":false,"enabled":false,"busy":true,"phase":"classifying","done":2,)"
       R"("total":18446744073709551615,"failed":1,"download_done":5,"download_total":9,"message":"正在分类",)"
       R"("last_error":"bad \"image\"","current_asset":{"id":"a1","name":"猫","thumb_path":null,"position":3},)"
       R"("vexo_progress":{"asset":{"id":"a1","name":"猫","thumb_path":"/t/a1.jpg","position":3},"batches":[)"
       R"({"batch":1,"model":"m","threshold":0.5,"labels":[{"name":"猫","description":"四条腿","probability":0.25},)"
       R"({"name":"狗","description":"","probability":null},{"name":"鸟","description":"","probability":null}],)"
       R"("no_match":0.1,"error":null,"response":{"a":[true],"z":1}},)"
       R"({"batch":2,"model":"m","threshold":null,"labels":[],"no_match":null,"error":"超时","response":null}],)"
       R"("message":"第 2 批"},"model":"vexo-first/cloud-discovery-v2","acceleration":"metal",)"
       R"("vector_supported":false,"vector_installed":false})"},
  };
  // Compared as text, since comparing parsed values would not notice a changed key order.
  for (const auto& c : cases) EXPECT_EQ(json::to_json_string(c.status), c.json) << c.what;
}

// model_pack_dir adds the pack's subfolder to the data folder; the classifier itself takes the
// path as given, as the other tests do with "/m".
TEST(LocalClassifier, StartsIdleWithItsPackFolder) {
  LocalClassifier c(model_pack_dir("/data"));
  EXPECT_EQ(c.model_dir(), std::filesystem::path("/data/local-classification/qwen35-08b-b10809-v1"));
  EXPECT_FALSE(c.stop_requested());
  EXPECT_EQ(c.status(), LocalClassificationStatus{});
  // The permit is a temporary here and is given back at the end of the statement.
  EXPECT_TRUE(c.try_acquire());
}

// try_acquire() returns an empty optional while another permit is alive and does not wait for it.
// The test follows one permit from the optional into a closure and on to its destruction.
TEST(LocalClassifier, TheBusyPermitHasOneHolderAndComesBackWhenItsGuardDrops) {
  LocalClassifier c("/m");
  std::optional<BusyPermit> run = c.try_acquire();
  ASSERT_TRUE(run);
  EXPECT_FALSE(c.try_acquire());
  // The guard travels with the run, e.g. into its task.
  auto task = [held = std::move(*run)] { return held.owns(); };
  // What is destroyed here is the permit that was moved from. It must not free the slot, because
  // the closure now holds the claim; the refused attempt below checks that.
  run.reset();
  EXPECT_FALSE(c.try_acquire());
  EXPECT_TRUE(task());
  { auto done = std::move(task); }
  // The closure was moved into a local of the block above and destroyed with it, which released
  // the permit.
  EXPECT_TRUE(c.try_acquire());
}

// Races a wait far longer than the test against the run's stop signal.
asio::awaitable<void> wait_or_stop(shell::async::StopReceiver& stop, std::shared_ptr<std::promise<std::string>> out) {
  // The receiver is taken by reference, so the caller's must outlive this coroutine; the test
  // waits for the promise before it goes on. Index 1 is the stop's side of the race, index 0 the
  // sleep's.
  auto r = co_await shell::async::race(shell::async::sleep(1h), stop);
  out->set_value(r.index() == 1 ? std::get<1>(r).reason : "slept");
}

// Two things are followed: the flag that stop_requested() reads, and the signal that waits listen
// to. begin_run() clears the first and hands out a new one of the second.
TEST(LocalClassifier, AStopRaisesTheFlagAndEndsTheRunsWaitsUntilTheNextRunBegins) {
  shell::Runtime rt(2, 1);
  LocalClassifier c("/m");
  // Between runs only the flag is raised; the next run clears it.
  c.request_stop();
  EXPECT_TRUE(c.stop_requested());
  // The stop above came before this run, so it must neither leave the flag set nor show up as a
  // reason in the new receiver.
  shell::async::StopReceiver stop = c.begin_run();
  EXPECT_FALSE(c.stop_requested());
  EXPECT_EQ(stop.reason(), std::nullopt);

  auto out = std::make_shared<std::promise<std::string>>();
  auto ended = out->get_future();
  // The task starts on another thread, so the stop below may come before or after the race begins
  // to wait. Both orders must end the wait, which requires the signal to remember a stop.
  auto handle = shell::spawn_task(rt, wait_or_stop(stop, out));
  c.request_stop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), kStopRequested);
  EXPECT_TRUE(c.stop_requested());
  c.request_stop();  // again: harmless
  // The second stop leaves the reason as it was, and the receiver can still be asked after the
  // wait has ended.
  EXPECT_EQ(stop.reason(), std::optional<std::string>(kStopRequested));

  // A new run gets a fresh signal.
  shell::async::StopReceiver next = c.begin_run();
  EXPECT_FALSE(c.stop_requested());
  // The old receiver keeps its reason while this one has none, so a stop does not carry over into
  // the next run.
  EXPECT_EQ(next.reason(), std::nullopt);
}

// Progress is emitted from the copy that the status calls return, so an event shows the state of
// its own change even if another update follows.
TEST(LocalClassifier, StatusUpdatesReturnTheCopyThatProgressEmits) {
  TestApp app;
  LocalClassifier c("/m");
  LocalClassificationStatus fresh;
  fresh.busy = true;
  fresh.phase = "loading";
  fresh.model = std::string(kLocalModelId);
  emit_progress(app, c.replace_status(fresh));
  // Sets two fields in place. The others come from the status stored before, which is why the
  // phase is still "loading" below.
  auto copy = c.update_status([](LocalClassificationStatus& s) {
    s.total = 4;
    s.current_asset = ClassificationLabelItem{"a", "n", "/t", 1};
  });
  EXPECT_EQ(copy, c.status());
  EXPECT_EQ(copy.phase, "loading");
  emit_progress(app, copy);
  ASSERT_EQ(app.events_snapshot().size(), 2u);
  // The app records an event as its name, a space and the payload, so both parts are checked in
  // one comparison.
  EXPECT_EQ(app.events_snapshot()[0], "local-classification://progress " + json::to_json_string(fresh));
  EXPECT_EQ(app.events_snapshot()[1], "local-classification://progress " + json::to_json_string(copy));
}

TEST(LocalClassifier, SetupRegistersOneIdleClassifierInTheAppDataFolder) {
  // Declared before the environment change and the app, hence destroyed after them: HOME is put
  // back before the folder it pointed to is removed.
  lumenarch::testing::TempDir home;
  lumenarch::testing::ScopedEnv h("HOME", home.path().c_str());
  TestApp app;
  const auto app_data = home / "Library" / "Application Support" / "app.lumenarch.desktop";
  // Has to come before the setup, which derives the classifier's model folder from it.
  app.set_app_data_dir(app_data);
  Status s = app::setup_with(app, [](shell::App&, std::string_view) {});
  ASSERT_TRUE(s) << s.error().display();
  auto c = app.state().try_get<LocalClassifier>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->model_dir(), app_data / "local-classification" / "qwen35-08b-b10809-v1");
  EXPECT_EQ(c->status(), LocalClassificationStatus{});
  // The permit is free, so the setup has not started a run of its own.
  EXPECT_TRUE(c->try_acquire());
}

}  // namespace
}  // namespace lumenarch::workers::classification
