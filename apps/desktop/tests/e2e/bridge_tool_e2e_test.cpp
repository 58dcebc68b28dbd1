// tools/lumenarch-bridge against a running program.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "core/settings/settings.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

namespace process = base::process;

// Runs the tool once per row against a single running program and compares exit status and both
// output streams. The wait comes first because a run without a listening socket would exit 2, as
// the next test shows.
TEST(BridgeTool, PrintsTheReplyValueAndExitsByItsKind) {
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock");
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  // The explicit length keeps all five bytes; without it the string would end at the leading NUL
  // and be empty.
  lumenarch::testing::write_file(home / "payload.bin", std::string("\x00\x01raw", 5));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // A row that omits it expects an empty standard error if its status is 0; for status 2 it is
    // not compared.
    std::string err = {};  // standard error: an error answer
  };
  const Case cases[] = {
      {{"ping", R"({"name":"x"})"}, 0, "\"pong, x\"\n"},
      {{"ping", "{}"}, 1, "", "\"invalid args `name` for command `ping`: command ping missing required key name\"\n"},
      {{"Ping", R"({"name":"x"})"}, 1, "", "\"Command Ping not found\"\n"},
      {{"--window", "pin-1", "ping", R"({"name":"from a pin"})"}, 0, "\"pong, from a pin\"\n"},
      {{"--bytes", (home / "payload.bin").string(), "ping"}, 1, "",
       "\"invalid args `name` for command `ping`: command ping expected a value for key name but the IPC call used a bytes payload\"\n"},
      // Printed as written: a record keeps its key order.
      {{"get_settings"}, 0, core::settings::write_compact(core::settings::AppSettings{}) + "\n"},
      {{"ping", "{not json"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    process::Command cmd(LUMENARCH_BRIDGE_BIN, c.args);
    // The socket goes in through the environment, so the arguments are exactly the row's, down to
    // none at all.
    cmd.set_env("LUMENARCH_BRIDGE_SOCKET", (home / "b.sock").string());
    auto r = process::run(cmd, std::chrono::seconds(20));
    ASSERT_TRUE(r) << r.error().display();
    // front() on an empty vector is undefined, and the last row has no arguments.
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r->status.code, c.status) << label << " " << r->stderr_data;
    EXPECT_EQ(r->stdout_data, c.out) << label;
    if (c.status != 2) {
      EXPECT_EQ(r->stderr_data, c.err) << label;
    }
  }
}

// The directory is fresh, so nothing listens at that path. The same call, ping with {}, exits 1
// when a program answers it, so 2 here tells a failed connection from an error answer.
TEST(BridgeTool, NoRunningProgramIsAConnectionFailure) {
  TempDir home;
  process::Command cmd(LUMENARCH_BRIDGE_BIN, {"--socket", (home / "none.sock").string(), "ping", "{}"});
  auto r = process::run(cmd, std::chrono::seconds(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 2);
  EXPECT_NE(r->stderr_data.find("cannot connect to"), std::string::npos) << r->stderr_data;
}

}  // namespace
}  // namespace lumenarch::e2e
