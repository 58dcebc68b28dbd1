// A release build (LUMENARCH_DEVELOPMENT=OFF) run as a test run would be:
// every switch of the environment that a test run honours is ignored.
#include <gtest/gtest.h>

#include "shell/update_signer.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"

namespace lumenarch::testing {
namespace {

TEST(ReleaseBuild, IgnoresATestRunsSwitches) {
  TestCa ca;
  LoopbackServer server(ca);
  server.route("GET", "/u/linux-x86_64", {.status = 204});
  UpdateSigner signer;
  XvfbServer x(1280, 900);
  ASSERT_TRUE(x.started());
  TempDir home;
  // What lets the development build talk to a test's own services.
  DesktopInstance release(home.path(), home / "b.sock", {},
                          {"DISPLAY=" + x.display(), "LUMENARCH_TEST=1",
                           "LUMENARCH_UPDATE_ENDPOINT=" + server.url("/u/{{target}}-{{arch}}"),
                           "LUMENARCH_UPDATE_PUBKEY=" + signer.public_key(),
                           "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
                           "LUMENARCH_CLOUD_BASE_URL=" + server.url(""),
                           "LUMENARCH_CLOUD_PUBLISHABLE_KEY=pk_test"},
                          ShellForm::Desktop, LUMENARCH_RELEASE_DESKTOP_BIN);
  ASSERT_TRUE(release.wait_for_output("bridge listening", 1, 120s)) << release.output();
  ASSERT_EQ(release.count_output("shell form: desktop"), 1) << release.output();
  BridgeClient c(home / "b.sock");

  EXPECT_EQ(c.request("lumenarch_test.evaluate", R"({"window":"main","script":"return 1;"})").error,
            "Command lumenarch_test.evaluate not found");
  // The build's own (empty) update address and key, and no cloud.
  EXPECT_EQ(c.request("shell.updater.check").error, "Updater does not have any endpoints set.");
  Answer account = c.request("cloud_auth_snapshot");
  ASSERT_TRUE(account.ok) << account.error;
  EXPECT_NE(account.json.find("\"cloud_available\":false"), std::string::npos) << account.json;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace lumenarch::testing
