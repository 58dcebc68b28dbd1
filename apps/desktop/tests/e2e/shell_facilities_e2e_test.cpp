// Shell facility operations through the bridge: identity, refusals by the
// capability check, the file-system scope, events for one window and the
// updater.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "shell/update_signer.hpp"

namespace lumenarch::e2e {
namespace {

#if defined(__x86_64__)
// The updater test compares this value with "x86_64" and skips itself when the build is for
// another architecture.
#define LUMENARCH_ARCH_PROBE "x86_64"
#else
#define LUMENARCH_ARCH_PROBE "other"
#endif

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// A call from the page of another window (or a child webview of one).
std::string call_from(BridgeClient& c, int id, std::string_view cmd, std::string_view window,
                      std::string_view extra = "", std::string_view args = "{}") {
  // `args` and `extra` go into the line as they stand, so `args` must be complete JSON and a
  // non-empty `extra` must bring its own leading comma. The remote-page case, for example, ends in
  // ,"window":"main","webview":"source-discovery"}.
  c.send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" +
              std::string(args) + ",\"window\":\"" + std::string(window) + "\"" + std::string(extra) + "}\n");
  // The trailing comma closes the number; without it the reply to id 10 would also pass for id 1.
  // Lines that start otherwise, such as events, are read and dropped, and when no line comes the
  // loop ends with a text that no check here accepts.
  std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    auto line = c.read_line();
    if (!line) return "<no reply>";
    if (line->starts_with(prefix)) return *line;
  }
}

std::vector<std::string> no_updater() { return {"LUMENARCH_UPDATE_ENDPOINT=", "LUMENARCH_UPDATE_PUBKEY="}; }

TEST(ShellFacilitiesE2E, IdentityAndRefusals) {
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {}, no_updater());
  // The client may connect only after this output, since before it there may be no socket to
  // connect to.
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  EXPECT_EQ(c.request("shell.app.name").json, "\"Lumenarch\"");
  EXPECT_EQ(c.request("shell.app.version").json, "\"26.10.1501\"");
  EXPECT_EQ(c.request("shell.app.identifier").json, "\"app.lumenarch.desktop\"");

  struct Case {
    const char* name;
    const char* cmd;
    const char* window;
    const char* extra;
    const char* reply;
  };
  // The error text tells two outcomes apart: pin-1 passes the check for shell.menu.new and hears
  // "not found", while a window without the grant hears "not allowed by ACL".
  const Case cases[] = {
      {"main may not resize itself", "shell.window.set_size", "main", "",
       R"("err":"Command shell.window.set_size not allowed by ACL")"},
      {"a pin window may not minimize", "shell.window.minimize", "pin-1", "",
       R"("err":"Command shell.window.minimize not allowed by ACL")"},
      {"an unknown window gets nothing", "shell.app.name", "settings", "",
       R"("err":"Command shell.app.name not allowed by ACL")"},
      {"a remote page gets nothing", "shell.app.version", "main", R"(,"webview":"source-discovery")",
       R"("err":"Command shell.app.version not allowed by ACL")"},
      {"a capture window reads the version", "shell.app.version", "snip-0", "", R"("ok":"26.10.1501")"},
      {"granted but with no facility here", "shell.menu.new", "pin-1", "",
       R"("err":"Command shell.menu.new not found")"},
      {"the program's own commands are open to every window", "ping", "settings", "", nullptr},
  };
  int id = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string line = call_from(c, ++id, k.cmd, k.window, k.extra,
                                 k.reply ? "{}" : R"({"name":"x"})");
    // `reply` is the rest of the line after the id, so the whole line is compared: the fifth case
    // runs with id 105 and must read {"id":105,"ok":"26.10.1501"}. A null `reply` asks only for
    // some ok value.
    if (k.reply) EXPECT_EQ(line, "{\"id\":" + std::to_string(id) + "," + k.reply + "}");
    else EXPECT_NE(line.find("\"ok\":"), std::string::npos) << line;
  }

  // Nothing is added to the file-system scope: not even the app data folder.
  std::string settings = (app_data(home.path()) / "settings.json").string();
  // The test never writes this file itself, so the answer must be the scope's refusal with the
  // full path, not a read error.
  Answer fs_read = c.request("shell.fs.read_text_file", args_of({{"path", settings}}));
  EXPECT_EQ(fs_read.error, "forbidden path: " + settings);

  EXPECT_EQ(c.request("shell.updater.check").error, "Updater does not have any endpoints set.");
}

TEST(ShellFacilitiesE2E, AnEventForOneWindowCarriesItsLabel) {
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {}, no_updater());
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  // Sent and read as raw lines so that the order is checked too: the event must come out before
  // the reply to the call that emitted it.
  c.send_line(R"({"id":1,"cmd":"shell.event.emit_to","args":{"target":"snip-0","event":"screenshot-session","payload":"S1"}})"
              "\n");
  EXPECT_EQ(c.read_line(), std::string(R"({"event":"screenshot-session","payload":"S1","window":"snip-0"})"));
  EXPECT_EQ(c.read_line(), std::string(R"({"id":1,"ok":null})"));
  c.send_line(R"({"id":2,"cmd":"shell.event.emit","args":{"event":"app://hello","payload":{"a":1}},"window":"pin-3"})"
              "\n");
  // Without a target the event carries no window key, not even the label of the caller, pin-3.
  EXPECT_EQ(c.read_line(), std::string(R"({"event":"app://hello","payload":{"a":1}})"));
  EXPECT_EQ(c.read_line(), std::string(R"({"id":2,"ok":null})"));
  EXPECT_EQ(c.request("shell.event.emit", R"({"event":"bad name"})").error,
            "an event name may hold only letters, digits, -, /, : and _");
}

TEST(ShellFacilitiesE2E, TheUpdaterAgainstItsService) {
  // {{arch}} in the endpoint must turn into x86_64 for the request to meet the /u/linux-x86_64
  // route.
  if (std::string_view(LUMENARCH_ARCH_PROBE) != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  TestCa ca;
  LoopbackServer server(ca);
  // The program is given the public key of `signer`, while the package is signed by `stranger`, so
  // the signature is well made but belongs to the wrong key.
  UpdateSigner signer(5), stranger(6);
  const std::string package = "#!/bin/sh\nexit 0\n";
  server.route("GET", "/pkg", {.status = 200, .body = package});
  server.route("GET", "/u/linux-x86_64",
               {.status = 200,
                .body = R"({"version":"27.1.0","notes":"n","pub_date":"2026-12-02T00:00:00Z","url":")" +
                        server.url("/pkg") + R"(","signature":")" + stranger.sign(package) + R"("})"});
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {},
                       {"LUMENARCH_UPDATE_ENDPOINT=" + server.url("/u/{{target}}-{{arch}}"),
                        "LUMENARCH_UPDATE_PUBKEY=" + signer.public_key(),
                        "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string()});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  Answer offer = c.request("shell.updater.check");
  ASSERT_TRUE(offer.ok) << offer.error;
  // 27.1.0 is newer than the running 26.10.1501, so it is offered. The rid of 1 pinned here is the
  // handle that the next two calls pass back.
  EXPECT_TRUE(offer.json.starts_with(R"({"rid":1,"currentVersion":"26.10.1501","version":"27.1.0",)")) << offer.json;
  // Signed with another key: refused before anything is kept.
  Answer got = c.request("shell.updater.download_and_install", R"({"rid":1})");
  EXPECT_TRUE(got.error.starts_with("the update package's signature is not valid: ")) << got.error;
  // The offer is still known under its rid after the refusal; what is lacking is a downloaded
  // package, so nothing from the failed attempt can be installed.
  EXPECT_EQ(c.request("shell.updater.install", R"({"rid":1})").error, "the update has not been downloaded");
  // A capture window may not update.
  EXPECT_EQ(call_from(c, 50, "shell.updater.check", "snip-0"),
            R"({"id":50,"err":"Command shell.updater.check not allowed by ACL"})");
}

}  // namespace
}  // namespace lumenarch::e2e
