// The account commands through the bridge, with and without a cloud.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/credential_store.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// The tests compare replies as whole strings, so key order and the wording of the reason must
// match the bridge exactly. The flag drives two fields at once: true gives cloud_available true
// with the "not signed in" reason, false gives the "not configured" one.
std::string signed_out(bool cloud) {
  return std::string(R"({"cloud_available":)") + (cloud ? "true" : "false") +
         R"(,"logged_in":false,"user_id":null,"email":null,"display_name":null,"avatar_url":null,)"
         R"("access_expires_at":null,"reason":")" +
         (cloud ? "未登录 Lumenarch 账号" : "当前版本未配置 Lumenarch Cloud") + "\"}";
}

TEST(CloudAccountE2E, WithoutACloudEveryCommandRepliesSignedOut) {
  // Signing out still clears the credential store.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {},
                       {"LUMENARCH_CLOUD_BASE_URL=", "LUMENARCH_CLOUD_PUBLISHABLE_KEY="});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  for (const char* cmd : {"cloud_auth_snapshot", "cloud_restore_session", "cloud_logout"}) {
    auto a = c.request(cmd);
    // Asserting ok first makes a failed command print its error instead of a bare JSON mismatch.
    ASSERT_TRUE(a.ok) << cmd << ": " << a.error;
    EXPECT_EQ(a.json, signed_out(false)) << cmd;
  }
}

TEST(CloudAccountE2E, RestoreSnapshotAndLogoutAgainstTheFakeCloud) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  TestCa ca;
  FakeCloud cloud(ca);
  fs::create_directories(app_data(home.path()));
  // The test opens a store of its own under the program's data folder, so it can plant refresh
  // tokens and read back what the program left there.
  auto store = shell::make_secret_service_store("app.lumenarch.desktop", app_data(home.path()).string());
  // 2'000'000'000 seconds after the epoch is 2033-05-18T03:33:20Z, the access_expires_at expected
  // below. The expiry therefore comes from the token's own claim, not from the 3600 in the reply.
  const std::string access = FakeCloud::access_token_with_exp(2'000'000'000, "e2e");
  // The replies are used in order: the first restore succeeds and rotates the refresh token, the
  // second gets the 400.
  cloud.script_token({FakeCloud::token_reply(
                          access, "rt-e2e-next", 3600,
                          R"({"id":"user-1","email":"lin@example.com","user_metadata":{"nickname":"小林","avatar_url":null}})"),
                      {.status = 400, .body = R"({"error_code":"refresh_token_already_used"})"}});

  DesktopInstance inst(home.path(), home / "b.sock", {}, cloud.env());
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  // Nothing stored: signed out, and nobody asked.
  EXPECT_EQ(c.request("cloud_restore_session").json, signed_out(true));
  EXPECT_TRUE(cloud.requests().empty());

  // The program is already running and has just found nothing, so the next restore passes only if
  // it reads the store again.
  ASSERT_TRUE(store->set("supabase-refresh-token", "rt-e2e-first"));
  const std::string in =
      R"({"cloud_available":true,"logged_in":true,"user_id":"user-1","email":"lin@example.com",)"
      R"("display_name":"小林","avatar_url":null,"access_expires_at":"2033-05-18T03:33:20Z","reason":null})";
  auto restored = c.request("cloud_restore_session");
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_EQ(restored.json, in);
  // A snapshot answers from the session already held. The count of one token request, taken after
  // it, shows that it did not refresh again.
  EXPECT_EQ(c.request("cloud_auth_snapshot").json, in);
  auto sent = cloud.requests_to(FakeCloud::kTokenPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-e2e-first"})");
  // The used token must be replaced by the one in the reply, or the next restore would send a
  // spent token.
  EXPECT_EQ(store->get("supabase-refresh-token").value(), "rt-e2e-next");
  // The log never shows a token.
  EXPECT_EQ(inst.output().find("rt-e2e"), std::string::npos);
  EXPECT_EQ(inst.output().find(access), std::string::npos);

  // Restoring again always asks the cloud; this time it refuses.
  auto refused = c.request("cloud_restore_session");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "cloud: 登录已失效，请重新登录");
  EXPECT_EQ(c.request("cloud_auth_snapshot").json, signed_out(true));
  // The outer value() shows that the read itself worked; the nullopt inside it means nothing is
  // stored. A refused refresh must delete the token as well as end the session.
  EXPECT_EQ(store->get("supabase-refresh-token").value(), std::nullopt);

  // The session is already gone here, so this shows that logout clears the store even when nobody
  // is signed in.
  ASSERT_TRUE(store->set("supabase-refresh-token", "rt-e2e-left"));
  EXPECT_EQ(c.request("cloud_logout").json, signed_out(true));
  EXPECT_EQ(store->get("supabase-refresh-token").value(), std::nullopt);
  EXPECT_EQ(cloud.requests_to(FakeCloud::kTokenPath).size(), 2u);  // sign-out sends nothing
}

// The bus address names a socket that does not exist, so every store access fails. No real Secret
// Service is needed, hence no skip.
TEST(CloudAccountE2E, APendingResetWithoutAStoreStillStarts) {
  TempDir home;
  TestCa ca;
  FakeCloud cloud(ca);
  const fs::path marker = app_data(home.path()) / "installation-auth-reset.pending";
  fs::create_directories(marker.parent_path());
  write_file(marker, "1");
  auto env = cloud.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  DesktopInstance inst(home.path(), home / "b.sock", {}, env);
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  // The marker must outlast a start that could not reach the store, or the pending reset would be
  // forgotten.
  EXPECT_TRUE(fs::exists(marker));
  BridgeClient c(home / "b.sock");
  EXPECT_EQ(c.request("cloud_auth_snapshot").json, signed_out(true));
  // An unreadable store is an error, unlike an empty one, which replies signed out.
  auto restored = c.request("cloud_restore_session");
  EXPECT_FALSE(restored.ok);
  EXPECT_TRUE(restored.error.starts_with("cloud: 读取系统凭据失败: ")) << restored.error;
  auto out = c.request("cloud_logout");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.error.starts_with("cloud: 清除系统凭据失败: ")) << out.error;
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
