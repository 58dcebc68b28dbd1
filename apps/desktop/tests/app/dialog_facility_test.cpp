/*
 * Drives the file and message dialog commands through the dispatcher against dialogs that record
 * what they are asked and give prepared answers. A test first sets an answer, a cancellation or a
 * failure, then sends the command and compares the raw reply text. Afterwards it reads the record
 * to see what would have reached the user.
 */
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/frontend_assets.hpp"
#include "json/parse.hpp"
#include "shell/dialogs.hpp"
#include "support/test_app.hpp"
#include "support/table_call.hpp"

namespace lumenarch::app {
namespace {

using testing::ReplyRecorder;
using testing::TestApp;

class DialogFacility : public ::testing::Test {
 protected:
  void SetUp() override { app.state().manage(std::make_shared<Context>(generated_context(embedded_frontend()))); }

  std::string call(std::string cmd, const std::string& args, std::string window = "main") {
    auto rec = testing::send_call(app, std::move(cmd), *json::parse(args), std::move(window));
    // A missing recorder and a missing reply become two different texts, so a comparison shows
    // which of them happened.
    return rec ? rec->wait().value_or("<no reply>") : "not found";
  }

  shell::RecordingDialogs& dialogs() { return app.platform_.dialogs; }
  TestApp app;
};

TEST_F(DialogFacility, FileDialogsTakeTheirOptionsAndAnswerTheChoice) {
  dialogs().answer(std::vector<std::string>{"/home/u/a.png", "/home/u/b.png"});
  EXPECT_EQ(call("shell.dialog.save",
                 R"({"options":{"title":"保存","defaultPath":"a.png","filters":[{"name":"PNG 图片","extensions":["png"]}]}})"),
            R"("ok":"/home/u/a.png")");
  EXPECT_EQ(call("shell.dialog.open", R"({"options":{"multiple":true,"directory":false}})"),
            R"("ok":["/home/u/a.png","/home/u/b.png"])");
  // The prepared answer still holds two files, but without the multiple option the reply is the
  // first one as a plain string, not a list.
  EXPECT_EQ(call("shell.dialog.open", "{}"), R"("ok":"/home/u/a.png")");
  dialogs().answer(std::nullopt);
  EXPECT_EQ(call("shell.dialog.save", "{}"), R"("ok":null)");
  dialogs().fail_with("cannot open display");
  EXPECT_EQ(call("shell.dialog.open", "{}"), R"("err":"cannot open display")");

  auto shown = dialogs().shown();
  // The cancelled save and the failed open were shown too, so they count among the five.
  ASSERT_EQ(shown.size(), 5u);
  shell::FileDialog save;
  save.title = "保存";
  save.default_path = "a.png";
  save.filters = {{"PNG 图片", {"png"}}};
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[0].file, save);
  EXPECT_TRUE(shown[1].file.multiple);
}

TEST_F(DialogFacility, MessagesAreShownWithTheirKind) {
  EXPECT_EQ(call("shell.dialog.message", R"({"message":"完成","title":"提示","kind":"warning"})"), R"("ok":null)");
  EXPECT_EQ(call("shell.dialog.message", R"({"message":"完成","kind":"loud"})"), R"("err":"unknown message kind: loud")");
  auto shown = dialogs().shown();
  // The unknown kind was refused before a dialog appeared, which leaves one record for two calls.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, (shell::MessageDialog{"提示", "完成", shell::MessageKind::Warning}));
  EXPECT_EQ(call("shell.dialog.save", "{}", "pin-1"), R"("err":"Command shell.dialog.save not allowed by ACL")");
}

}  // namespace
}  // namespace lumenarch::app
