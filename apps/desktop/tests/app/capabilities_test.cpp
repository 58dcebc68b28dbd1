// The capability table and its check, alone and through the dispatcher.
#include <gtest/gtest.h>

#include <set>

#include "app/capabilities.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/facilities/facilities.hpp"
#include "app/facilities/registration.hpp"
#include "app/frontend_assets.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::app {
namespace {

using testing::ReplyRecorder;
using testing::TestApp;

// Tests which window may call which shell operation, first on the table itself and then on live
// calls. The early tests build the table with build_capability_table and ask check_call directly,
// while the pattern and address tests run glob_matches and opener_allows over lists of cases. The
// ShellDispatch tests send a call through a TestApp with a registered context and compare the
// reply text, so they also show the order of the steps: the grant first, then whether a facility
// serves the operation or its path is allowed.
bool allowed(const CapabilityTable& t, std::string_view op, std::string_view window,
             std::optional<std::string> webview = std::nullopt) {
  return check_call(t, op, window, webview).has_value();
}

TEST(Capabilities, CountsPerKindOfWindow) {
  CapabilityTable t = build_capability_table();
  size_t main = 0, capture = 0, both = 0;
  // The totals tie together: 116 for main plus 98 for capture, less the 94 counted in both, gives
  // 120, the size of the table. So each operation is granted to at least one kind of window, and a
  // new entry moves the size and at least one of the other counts.
  for (const auto& [op, grants] : t.entries) {
    bool m = allowed(t, op, "main");
    bool c = allowed(t, op, "snip-0");
    // A pin label must get the same answer as a snip label for each operation, which lets one
    // capture count stand for both.
    EXPECT_EQ(allowed(t, op, "pin-01J8ZQ3V7X9Y2K4M6N8P0R2S4T"), c) << op;
    main += m;
    capture += c;
    both += m && c;
  }
  EXPECT_EQ(t.entries.size(), 120u);
  EXPECT_EQ(main, 116u);
  EXPECT_EQ(capture, 98u);
  EXPECT_EQ(both, 94u);
}

TEST(Capabilities, TheCheckByLabelWebviewAndOperation) {
  CapabilityTable t = build_capability_table();
  struct Case {
    const char* name;
    const char* window;
    // Empty when the call names no webview. The window label alone does not decide: with window
    // main and shell.app.name, main-child is allowed and source-discovery is refused.
    std::optional<std::string> webview;
    const char* op;
    bool allowed;
  };
  const Case cases[] = {
      {"main may not resize itself", "main", {}, "shell.window.set_size", false},
      {"a snip window may resize itself", "snip-0", {}, "shell.window.set_size", true},
      {"a snip window may take focus", "snip-1", {}, "shell.window.set_focus", true},
      {"main may not take focus", "main", {}, "shell.window.set_focus", false},
      {"a pin window may not minimize", "pin-1", {}, "shell.window.minimize", false},
      {"main may minimize", "main", {}, "shell.window.minimize", true},
      {"main may open a file dialog", "main", {}, "shell.dialog.open", true},
      {"a pin window may not open a file dialog", "pin-1", {}, "shell.dialog.open", false},
      {"main may update", "main", {}, "shell.updater.check", true},
      {"a snip window may not update", "snip-0", {}, "shell.updater.check", false},
      {"both may read the name", "pin-7", {}, "shell.app.name", true},
      {"a child webview of main acts for main", "main", "main-child", "shell.app.name", true},
      {"settings is no known window", "settings", {}, "shell.app.name", false},
      {"main2 is not main", "main2", {}, "shell.app.name", false},
      {"xpin-1 does not begin with pin-", "xpin-1", {}, "shell.app.name", false},
      {"Main differs in case", "Main", {}, "shell.app.name", false},
      {"snip- with nothing after it", "snip-", {}, "shell.window.show", true},
      {"a remote page in main", "main", "source-discovery", "shell.app.name", false},
      {"a remote page may not open addresses", "main", "source-discovery", "shell.opener.open", false},
      {"no operation of that name", "main", {}, "shell.window.set_title", false},
      {"global shortcuts are not granted", "main", {}, "shell.global_shortcut.register", false},
      {"the scope names grant nothing to capture", "snip-0", {}, "shell.fs.scope-app", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Status st = check_call(t, k.op, k.window, k.webview);
    EXPECT_EQ(st.has_value(), k.allowed);
    // The error carries the operation but neither window nor webview, so an unknown operation such
    // as shell.window.set_title reads the same as one that is known but not granted.
    if (!st) { EXPECT_EQ(st.error().display(), std::string("Command ") + k.op + " not allowed by ACL"); }
  }
}

TEST(Capabilities, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star stands for any run of characters, the empty one included, and the pattern must cover
  // the whole text. So pin-* takes pin- but not xpin-1, and a*b*c refuses aXbY because no c is
  // left for the end.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "amain", false},
      {"pin-*", "pin-", true},    {"pin-*", "pin-01J", true}, {"pin-*", "xpin-1", false},
      {"*-0", "snip-0", true},    {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false},
      {"*", "", true},
  };
  for (const Case& k : cases) EXPECT_EQ(glob_matches(k.pattern, k.text), k.match) << k.pattern << " ~ " << k.text;
}

TEST(Capabilities, TheOpenerTakesWebMailAndTelephoneAddressesOnly) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a", true}, {"http://localhost:1420/", true}, {"mailto:someone@example.com", true},
      {"tel:12345", true},             {"https://", false},             {"https://x", false},  // nothing after the word
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},  {"ftp://example.com", false},
      {"/usr/bin/xterm", false},       {"--help https://example.com", false}, {"HTTPS://example.com", false},
      {"https://-x.example", false},
  };
  for (const Case& k : cases) EXPECT_EQ(facilities::opener_allows(k.address), k.allowed) << k.address;
}

// Through the dispatcher with the registered context.
class ShellDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<Context>(generated_context(embedded_frontend()));
    app.state().manage(context);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no call is sent to an app
    // without its readers.
    ASSERT_TRUE(register_line_readers(app));
  }

  // The reply body, or "not found" when the dispatcher declined the call.
  std::string call(std::string cmd, std::string window, json::Value args = json::Value::object(),
                   std::optional<std::string> webview = std::nullopt) {
    auto rec = testing::send_call(app, std::move(cmd), std::move(args), std::move(window), std::move(webview));
    // A call that was taken but never answered gives <no reply>, which keeps it apart from one the
    // dispatcher declined.
    return rec ? rec->wait().value_or("<no reply>") : "not found";
  }

  // GoogleTest builds a new fixture for each test, so a data folder set in one test does not carry
  // over to the next.
  TestApp app;
};

TEST_F(ShellDispatch, ServedRefusedAndNotFound) {
  // The expected text is a fragment of the reply, with its ok or err key and the quotes.
  EXPECT_EQ(call("shell.app.name", "main"), R"("ok":"Lumenarch")");
  EXPECT_EQ(call("shell.app.version", "snip-0"), R"("ok":"26.10.1501")");
  EXPECT_EQ(call("shell.window.set_size", "main"), R"("err":"Command shell.window.set_size not allowed by ACL")");
  EXPECT_EQ(call("shell.app.name", "settings"), R"("err":"Command shell.app.name not allowed by ACL")");
  // Granted, but served by no facility of this build.
  EXPECT_EQ(call("shell.menu.new", "main"), "not found");
  EXPECT_EQ(call("shell.tray.new", "pin-1"), "not found");
  // The program's own commands are outside the table.
  EXPECT_EQ(call("no_such_command", "settings"), "not found");
}

TEST_F(ShellDispatch, EveryFileSystemPathIsForbiddenTheAppDataFolderIncluded) {
  testing::TempDir data_;
  app.set_app_data_dir(data_.path());
  std::string inside = (data_.path() / "settings.json").string();
  // The file really exists, so the refusals below cannot come from a missing file.
  testing::write_file(inside, "{}");
  const char* ops[] = {"shell.fs.exists", "shell.fs.read_file", "shell.fs.read_text_file",
                       "shell.fs.read_directory", "shell.fs.create_directory", "shell.fs.read_text_file_lines"};
  for (const char* op : ops) {
    SCOPED_TRACE(op);
    // The path is put into the expected text unescaped, which holds as long as it has no character
    // that JSON escapes.
    EXPECT_EQ(call(op, "main", json::Object{{"path", inside}}), "\"err\":\"forbidden path: " + inside + "\"");
  }
  EXPECT_EQ(call("shell.fs.read_file", "main", json::Object{{"path", "/etc/hostname"}}),
            R"("err":"forbidden path: /etc/hostname")");
  // The grant comes first: a capture window never reaches the scope.
  EXPECT_EQ(call("shell.fs.exists", "snip-0", json::Object{{"path", inside}}),
            R"("err":"Command shell.fs.exists not allowed by ACL")");
}

}  // namespace
}  // namespace lumenarch::app
