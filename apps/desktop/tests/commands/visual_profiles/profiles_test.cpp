// The visual-profile commands answer their own fixed text before the join
// text when their blocking task never runs.
#include "commands/visual_profiles/profiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/visual_profiles/confirm.hpp"
#include "commands/visual_profiles/extract.hpp"
#include "commands/visual_profiles/preview.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::visual_profiles {
namespace {

using namespace std::chrono_literals;
using lumenarch::testing::ReplyRecorder;
using lumenarch::testing::TestApp;

// Each command is called on a new app whose blocking threads are already taken, so its work can
// only wait. Shutting the runtime down cancels that work, and the reply under test has to come
// from the cancellation.
TEST(VisualProfileCommands, ATaskDroppedUnrunAnswersTheCommandsFixedText) {
  struct Case {
    void (*body)(shell::CommandCall);
    const char* args;
    const char* fixed;
  };
  const Case cases[] = {
      {&visual_profile_list, "{}", "读取视觉设定列表失败"},
      {&visual_profile_get, R"({"profileId":"p"})", "读取视觉设定失败"},
      {&visual_profile_update_draft, R"({"profileId":"p","rules":[]})", "保存草稿编辑失败"},
      {&visual_profile_delete, R"({"profileId":"p"})", "删除规范失败"},
      {&visual_profile_extract, R"({"folderId":"f"})", "提炼失败"},
      {&visual_profile_preview, R"({"folderId":"f"})", "读取覆盖率失败"},
      {&visual_profile_confirm, R"({"profileId":"p"})", "确认失败"},
  };
  lumenarch::testing::TestLibrary library;
  for (const auto& c : cases) {
    auto app = std::make_unique<TestApp>();
    // The empty deleter leaves the database to library, which outlives the app made in each round.
    app->state().manage(std::shared_ptr<db::DbState>(&library.db(), [](db::DbState*) {}));
    // Both blocking threads stay busy until the runtime is shutting down, so
    // the command's work is dropped unrun.
    std::atomic<bool> release = false;
    for (int i = 0; i < 2; ++i)
      app->runtime().spawn_blocking([&] {
        while (!release) std::this_thread::sleep_for(5ms);
      });
    auto answer = std::make_shared<ReplyRecorder>();
    shell::CommandCall call;
    call.cmd = "probe";
    call.args = *json::parse(c.args);
    call.reply = shell::Reply(answer);
    call.app = app.get();
    c.body(std::move(call));
    // The release comes from another thread 300 ms later, so that shutdown begins on this thread
    // while the two tasks still hold their threads.
    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      release = true;
    });
    // release is declared after app and would be destroyed first, so app is reset here, while the
    // flag the tasks read still exists.
    app.reset();
    releaser.join();
    auto body = answer->wait(1s);
    ASSERT_TRUE(body) << c.fixed;
    // The task number can vary, so only the text around it is compared. For the extract case the
    // body starts with "err":"提炼失败: task and ends with was cancelled".
    EXPECT_TRUE(body->starts_with(std::string(R"("err":")") + c.fixed + ": task ") &&
                body->ends_with(R"( was cancelled")"))
        << *body;
  }
}

}  // namespace
}  // namespace lumenarch::commands::visual_profiles
