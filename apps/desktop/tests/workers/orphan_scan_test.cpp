// The orphan scan with the fake Dreamina tool: what its list output yields,
// which tasks the library already knows, the start-up pause and the quiet
// endings.
#include "workers/orphan_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "cloud/run_task.hpp"
#include "codex/fake_dreamina.hpp"
#include "core/generation/task_queue.hpp"
#include "json/parse.hpp"
#include "shell/tool_limit.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::workers {
namespace {

using namespace std::chrono_literals;
using codex::testing::FakeDreamina;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::ok;
using lumenarch::testing::sql_text;
using Tasks = std::vector<OrphanTask>;

// Chains the two steps of the scan, parsing the tool's text and picking the tasks out of it, which
// are appended to the list passed in. The text must parse; errors are tested on read_task_list
// itself.
Tasks collected(const std::string& text) {
  Tasks out;
  collect_remote_tasks(ok(read_task_list(text)), out);
  return out;
}

TEST(OrphanScan, ReadsDocumentsBackToBackAndFindsTaskObjects) {
  EXPECT_EQ(collected("  \n"), Tasks{});
  // Two documents separated by a space are both read. In the second, the prompt is a number and
  // the type is missing, and both become empty strings without the task being dropped.
  EXPECT_EQ(collected(R"({"submit_id":"a","gen_status":"success","prompt":"猫","gen_task_type":"text2image"} )"
                      R"({"submit_id":"b","gen_status":"querying","prompt":7})"),
            (Tasks{{"a", "猫", "text2image", "success"}, {"b", "", "", "querying"}}));
  // Wrapped lists are searched value by value; a task's own members are not.
  EXPECT_EQ(collected(R"({"data":{"items":[{"submit_id":"c","gen_status":"fail","extra":)"
                      R"({"submit_id":"inner","gen_status":"success"}}]},"total":1})"),
            (Tasks{{"c", "", "", "fail"}}));
  // A task needs a submit_id that is a string and also a gen_status. The first object has a
  // numeric id, the second lacks the status, and plain values in the list are passed over.
  EXPECT_EQ(collected(R"([{"submit_id":1,"gen_status":"success"},{"submit_id":"d"},"x",3])"), Tasks{});
  // One broken document fails the whole text, even though a complete one comes before it.
  auto broken = read_task_list(R"({"submit_id":"a"} {oops)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("dreamina list_task 输出解析失败: ")) << broken.error().message();
}

TEST(OrphanScan, KeepsLiveImageTasksNobodyKnows) {
  const Tasks tasks = {
      {"img-ok", "p", "text2image", "success"}, {"img-run", "p", "image2image", "querying"},
      {"img-fail", "p", "text2image", "fail"},  {"video", "p", "text2video", "success"},
      {"known", "p", "text2image", "success"},  {"odd", "p", "text2image", "Success"},
  };
  // What falls out: the failed task, the video by its type, "known" by its id, and "Success"
  // because the status is compared with case. The two that remain keep their order.
  EXPECT_EQ(retain_orphans(tasks, {"known"}), (Tasks{tasks[0], tasks[1]}));
}

class OrphanScanRun : public ::testing::Test {
 protected:
  // The library owns the database, so the shared pointer's deleter does nothing.
  void SetUp() override { app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {})); }
  static boost::asio::awaitable<int> scanning(shell::App& app) {
    co_await scan_dreamina_orphans(app);
    co_return 0;
  }
  void scan() { cloud::testing::run(app_.runtime(), scanning(app_)); }
  // Keeps only the JSON after the first space of each orphan event, leaving out any other events
  // the app has sent.
  std::vector<std::string> orphan_events() {
    std::vector<std::string> out;
    for (const std::string& e : app_.events_snapshot())
      if (e.starts_with("codex://jimeng-orphans ")) out.push_back(e.substr(e.find(' ') + 1));
    return out;
  }

  FakeDreamina fake_;
  lumenarch::testing::TestLibrary lib_;
  lumenarch::testing::TestApp app_;
};

TEST_F(OrphanScanRun, ReportsTheUnknownTasksOnceAfterThePause) {
  // The first of two places a submit id can be known from: a job row. The job is already done, so
  // finished jobs count as known too.
  core::task_queue::GenJob stored;
  stored.id = "j";
  stored.provider = "jimeng";
  stored.status = "done";
  stored.prompt = "p";
  stored.submit_id = "from-row";
  ok(core::task_queue::upsert_job(lib_.db(), stored));
  lib_.add_asset("A");
  // The second place: the generation data kept with an asset, here with no job row for the same
  // id.
  lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g', 'A', 'generation_meta', " +
            sql_text(R"({"submit_id":"from-asset"})") + ")");
  // Five tasks in five documents: two are known, the video is dropped for its type, and new-1 and
  // new-2 are left to report. The last has no prompt and appears in the event with an empty one.
  fake_.scenario("each",
                 R"(say '{"submit_id":"from-row","gen_status":"success","gen_task_type":"text2image"}')" "\n"
                 R"(say '{"submit_id":"from-asset","gen_status":"success","gen_task_type":"text2image"}')" "\n"
                 R"(say '{"submit_id":"new-1","gen_status":"success","gen_task_type":"text2image","prompt":"一只猫"}')" "\n"
                 R"(say '{"submit_id":"vid","gen_status":"querying","gen_task_type":"text2video"}')" "\n"
                 R"(say '{"submit_id":"new-2","gen_status":"querying","gen_task_type":"image2image"}')");
  log::Capture capture;
  // Wall-clock time, because it is compared with the time the fake tool notes in its own process.
  // It is taken before the scan so that the difference includes the pause.
  const auto t0 = std::chrono::system_clock::now().time_since_epoch();
  scan();
  ASSERT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(fake_.argv(0), (std::vector<std::string>{"list_task", "--limit", "20"}));
  // 15 s through the test seam: 150 ms before the tool is asked.
  const auto called = std::chrono::nanoseconds(fake_.calls()[0]["t_ns"].as_unsigned());
  EXPECT_GE(called - t0, 150ms);
  EXPECT_EQ(orphan_events(),
            (std::vector<std::string>{
                R"([{"submit_id":"new-1","prompt":"一只猫","gen_task_type":"text2image","gen_status":"success"},)"
                R"({"submit_id":"new-2","prompt":"","gen_task_type":"image2image","gen_status":"querying"}])"}));
  EXPECT_TRUE(capture.contains("孤儿扫描：发现 2 条孤儿任务"));
}

TEST_F(OrphanScanRun, EndsQuietlyOnNothingAndOnFailures) {
  struct Case {
    std::string scenario;
    std::string line;
  };
  // Each scenario is paired with the log line that must end it. Empty output and a list with only
  // a video count as no orphans; the error line carries the exit status and the trimmed stderr.
  const Case cases[] = {
      {"say ''", "孤儿扫描：无孤儿任务"},
      {R"(say '{"submit_id":"v","gen_status":"success","gen_task_type":"text2video"}')", "孤儿扫描：无孤儿任务"},
      {"echo '  not signed in  ' >&2; exit 3",
       "孤儿扫描：list_task 失败（忽略）: dreamina list_task 退出 exit status: 3 | stderr: not signed in"},
      {"say '{\"submit_id\":'", "孤儿扫描：list_task 失败（忽略）: dreamina list_task 输出解析失败: "},
      {"hang 30", "孤儿扫描：list_task 失败（忽略）: dreamina list_task 超时（180s）"},
  };
  for (const Case& c : cases) {
    fake_.scenario("each", c.scenario);
    std::optional<ScopedEnv> shorter;
    // Divides the 180 s limit by 100, to about 1.8 s, so the tool that hangs for 30 s is cut off
    // quickly. The message still names the full limit. The variable is set for this round only.
    if (c.scenario == "hang 30") shorter.emplace(shell::kToolLimitDivisorEnv, "100");
    // A new capture for every round, so a line logged by an earlier case cannot satisfy this one.
    log::Capture capture;
    scan();
    EXPECT_TRUE(capture.contains(c.line)) << c.scenario;
  }
  // The tool answers properly here, but the known ids cannot be read. The scan then reports
  // nothing, rather than presenting every task as an orphan.
  lib_.exec("DROP TABLE analyses");
  fake_.scenario("each", R"(say '{"submit_id":"x","gen_status":"success","gen_task_type":"text2image"}')");
  log::Capture capture;
  scan();
  EXPECT_TRUE(capture.contains("孤儿扫描：读本地 submit_id 失败: db: no such table: analyses"));
  // Covers all the scans of this test up to here: none of them sent an event.
  EXPECT_EQ(orphan_events(), std::vector<std::string>{});

  // Together these three take away the places where the tool could be found. They stay in force
  // until the end of the test, so scans that need the tool belong above.
  ScopedEnv gone("LUMENARCH_DREAMINA_BINARY", "");
  ScopedEnv path("PATH", fake_.state.path().c_str());
  ScopedEnv home("HOME", fake_.state.path().c_str());
  // Earlier scans have already called the tool, so the check is that the number does not grow.
  const std::size_t calls = fake_.calls().size();
  log::Capture missing;
  scan();
  EXPECT_TRUE(missing.contains("孤儿扫描：未找到 dreamina CLI，跳过"));
  EXPECT_EQ(fake_.calls().size(), calls);
}

}  // namespace
}  // namespace lumenarch::workers
