// The shell operations served here, through the dispatcher.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/facilities/registration.hpp"
#include "app/frontend_assets.hpp"
#include "json/parse.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::app {
namespace {

using testing::ReplyRecorder;
using testing::TempDir;
using testing::TestApp;

// Gives each test a fresh app with the built-in context, the line readers and a temporary data
// folder. The context stays reachable as a member, so a test can change its scope after it has
// been registered.
class Facilities : public ::testing::Test {
 protected:
  void SetUp() override {
    context = std::make_shared<Context>(generated_context(embedded_frontend()));
    app.state().manage(context);
    // The line-by-line read at the end of this file relies on this registration. A failure here
    // stops the test before its body runs.
    ASSERT_TRUE(register_line_readers(app));
    app.set_app_data_dir(data.path());
  }

  // Sends one command as the given window and returns the raw reply text, with separate texts for
  // a command that wasn't taken and for a missing reply.
  std::string call(std::string cmd, std::string args = "{}", std::string window = "main") {
    auto rec = testing::send_call(app, std::move(cmd), *json::parse(args), std::move(window));
    return rec ? rec->wait().value_or("<no reply>") : "not found";
  }

  // Declared before the app, so it is destroyed after it and the folder outlives whatever the app
  // still holds there.
  TempDir data;
  TestApp app;
  std::shared_ptr<Context> context;
};

TEST_F(Facilities, AppQueries) {
  EXPECT_EQ(call("shell.app.identifier"), R"("ok":"app.lumenarch.desktop")");
  EXPECT_EQ(call("shell.app.shell_version"), R"("ok":"26.10.1501")");
  EXPECT_EQ(call("shell.app.bundle_type"), R"("ok":null)");
  // Asked from a pin window, to show that this query isn't reserved for the main one.
  EXPECT_EQ(call("shell.app.supports_multiple_windows", "{}", "pin-1"), R"("ok":true)");
}

TEST_F(Facilities, PathOperations) {
  std::string d = data.path().string();
  struct Case {
    const char* name;
    std::string cmd;
    std::string args;
    std::string reply;
  };
  // The path results are worked out from the text. Joining gives /a/b/../c/d, where ".." takes b
  // away and leaves /a/c/d; the empty part adds nothing. At the root there is nothing left to take
  // away, so /../x becomes /x. An extension may be given with its dot for removal but is returned
  // without it.
  const Case cases[] = {
      {"base name", "base_name", R"({"path":"/a/b/photo.png"})", R"("ok":"photo.png")"},
      {"base name without its extension", "base_name", R"({"path":"/a/b/photo.png","ext":".png"})", R"("ok":"photo")"},
      {"base name of a folder path", "base_name", R"({"path":"/a/b/"})", R"("ok":"b")"},
      {"no base name", "base_name", R"({"path":"/"})", R"("err":"the path has no final name: /")"},
      {"directory name", "directory_name", R"({"path":"/a/b/c.txt"})", R"("ok":"/a/b")"},
      {"no directory name", "directory_name", R"({"path":"/"})", R"("err":"the path has no parent folder: /")"},
      {"extension", "extension", R"({"path":"x/y.tar.gz"})", R"("ok":"gz")"},
      {"no extension", "extension", R"({"path":"x/y"})", R"("err":"the path has no extension: x/y")"},
      {"absolute", "is_absolute", R"({"path":"/x"})", R"("ok":true)"},
      {"relative", "is_absolute", R"({"path":"x"})", R"("ok":false)"},
      {"join", "join", R"({"paths":["/a","b/","../c","","d"]})", R"("ok":"/a/c/d")"},
      {"normalize", "normalize", R"({"path":"/a/./b//../c/"})", R"("ok":"/a/c")"},
      {"normalize stops at the root", "normalize", R"({"path":"/../x"})", R"("ok":"/x")"},
      {"resolve an absolute start", "resolve", R"({"paths":["/r","s","../t"]})", R"("ok":"/r/t")"},
      {"the app data folder", "resolve_directory", R"({"directory":"appData","path":"models/x"})",
       "\"ok\":\"" + d + "/models/x\""},
      {"a base folder of another name", "resolve_directory", R"({"directory":"desktopX"})",
       R"("err":"unknown base folder: desktopX")"},
      {"no escape by an absolute path", "resolve_directory", R"({"directory":"appData","path":"/etc"})",
       R"("err":"the path must be relative to the base folder: /etc")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(call("shell.path." + k.cmd, k.args), k.reply);
  }
}

TEST_F(Facilities, TheCurrentDeepLinkIsTheLaunchsLinkOfOurScheme) {
  app.set_launch_args({"/bin/lumenarch-desktop"});
  EXPECT_EQ(call("shell.deep_link.current"), R"("ok":null)");
  // Of the four arguments only the one with the app's own scheme comes back, in a list. The other
  // scheme and the flag are passed over.
  app.set_launch_args({"/bin/lumenarch-desktop", "--flag", "other://x", "lumenarch://auth/callback?code=1"});
  EXPECT_EQ(call("shell.deep_link.current"), R"("ok":["lumenarch://auth/callback?code=1"])");
  EXPECT_EQ(call("shell.deep_link.current", "{}", "snip-0"),
            R"("err":"Command shell.deep_link.current not allowed by ACL")");
}

TEST_F(Facilities, OpenerAndRestart) {
  EXPECT_EQ(call("shell.opener.open", R"({"path":"https://example.com/help"})"), R"("ok":null)");
  EXPECT_EQ(call("shell.opener.open", R"({"path":"file:///etc/passwd"})"),
            R"("err":"opening this address is not allowed: file:///etc/passwd")");
  auto requests = app.platform_.opener.requests();
  // The refused address must not have reached the opener, so one request is left from two calls.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://example.com/help");

  EXPECT_EQ(call("shell.process.restart", "{}", "pin-1"), R"("err":"Command shell.process.restart not allowed by ACL")");
  // Checked before the permitted restart below, so a restart caused by the refused call would
  // show.
  EXPECT_EQ(app.restarts, 0);
  // Only acceptance is checked here; the proof that the command worked is the restart awaited on
  // the next line.
  ASSERT_TRUE(testing::send_call(app, "shell.process.restart", json::Value::object()));
  EXPECT_TRUE(app.wait_restart(std::chrono::seconds(5)));
}

TEST_F(Facilities, WebviewQueries) {
  shell::WindowConfig main;
  main.inner_size = {1280, 800};
  ASSERT_TRUE(app.platform_.windows.create(main));
  shell::WebviewConfig panel{.label = "panel"};
  // The panel's offset and size differ from the main window's. The replies below can therefore
  // tell whether the calling window's own webview was measured or the panel.
  ASSERT_TRUE(app.platform_.webviews.create(app, "main", panel, {10, 40}, {800, 600}));
  EXPECT_EQ(call("shell.webview.list_all"), R"("ok":["main","panel"])");
  EXPECT_EQ(call("shell.webview.size"), R"("ok":{"height":800.0,"width":1280.0})");
  EXPECT_EQ(call("shell.webview.position"), R"("ok":{"x":0.0,"y":0.0})");
  // This window may ask but doesn't exist here, so the error is about the window and not about
  // permission.
  EXPECT_EQ(call("shell.webview.position", "{}", "pin-1"), R"("err":"window not found: pin-1")");
}

// The built-in scope admits nothing; a scope that admits a folder shows
// the operations behind it work.
TEST_F(Facilities, FileSystemOperationsInsideAnAdmittingScope) {
  // The allowed pattern covers the whole data folder, including secret.txt, so the refusal further
  // down shows that a denied pattern wins over an allowed one.
  context->global_scopes["fs"] = Scope{{data.path().string() + "/**"}, {data.path().string() + "/secret*"}};
  std::string d = data.path().string();
  testing::write_file(data / "a.txt", "one\r\ntwo\n");
  testing::write_file(data / "secret.txt", "x");
  EXPECT_EQ(call("shell.fs.exists", "{\"path\":\"" + d + "/a.txt\"}"), R"("ok":true)");
  EXPECT_EQ(call("shell.fs.exists", "{\"path\":\"" + d + "/none\"}"), R"("ok":false)");
  // Reading the whole file keeps the carriage return, while reading it by lines further down gives
  // "one" without it.
  EXPECT_EQ(call("shell.fs.read_text_file", "{\"path\":\"" + d + "/a.txt\"}"), R"("ok":"one\r\ntwo\n")");
  EXPECT_EQ(call("shell.fs.read_file", "{\"path\":\"" + d + "/secret.txt\"}"),
            "\"err\":\"forbidden path: " + d + "/secret.txt\"");
  // The text of this path begins with the admitted folder but leads out of it through "..".
  // Matching the prefix alone would let it pass.
  EXPECT_EQ(call("shell.fs.read_file", "{\"path\":\"" + d + "/../x\"}"), "\"err\":\"forbidden path: " + d + "/../x\"");
  // Neither n nor m exists yet, so the recursive option has to create both.
  EXPECT_EQ(call("shell.fs.create_directory", "{\"path\":\"" + d + "/n/m\",\"recursive\":true}"), R"("ok":null)");
  EXPECT_TRUE(std::filesystem::is_directory(data / "n" / "m"));
  // The reply is the id of an open reader, which the following calls pass back as rid. It is 1
  // because this is the first one opened in a fresh app.
  EXPECT_EQ(call("shell.fs.read_text_file_lines", "{\"path\":\"" + d + "/a.txt\"}"), R"("ok":1)");
  EXPECT_EQ(call("shell.fs.read_text_file_lines_next", R"({"rid":1})"), R"("ok":["one",false])");
  EXPECT_EQ(call("shell.fs.read_text_file_lines_next", R"({"rid":1})"), R"("ok":["two",false])");
  // The end is reported by a call of its own, with null and true, after the last line has been
  // given out with false.
  EXPECT_EQ(call("shell.fs.read_text_file_lines_next", R"({"rid":1})"), R"("ok":[null,true])");
  // Reporting the end also released the reader, so the same id is now unknown.
  EXPECT_EQ(call("shell.fs.read_text_file_lines_next", R"({"rid":1})"), R"("err":"resource id 1 is invalid")");
}

}  // namespace
}  // namespace lumenarch::app
