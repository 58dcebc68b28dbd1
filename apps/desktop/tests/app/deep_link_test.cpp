// Sign-in URLs among the texts handed to the program, and the setup step
// handing this launch's arguments over.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/setup.hpp"
#include "cloud/auth.hpp"
#include "db/connection.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

using namespace std::chrono_literals;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;

// Sends near misses that must cause no event, then four texts that begin with a callback prefix
// and must each end in an error event. Beginning with the prefix is enough to start handling;
// whether the address really is a callback is decided after that.
TEST(DeepLink, OnlyCallbackPrefixesStartACallback) {
  TestApp app;
  auto c = cloud::client::CloudClient::create({});
  ASSERT_TRUE(c);
  app.state().manage(std::make_shared<cloud::auth::AuthClient>(std::move(*c), app.platform().credentials()));
  // Apart from the program path and the empty text, each entry misses narrowly: the path is absent
  // or one letter short, a space comes first, the scheme is in capitals, the host is another one,
  // or the callback sits inside a longer address.
  const char* ignored[] = {"/usr/bin/lumenarch-desktop", "lumenarch://auth", "lumenarch://auth/callbac",
                           " lumenarch://auth/callback?code=c", "LUMENARCH://auth/callback?code=c",
                           "lumenarch://other/callback", "https://x.test/lumenarch://auth/callback", ""};
  for (const char* t : ignored) handle_auth_deep_link(app, t);
  handle_auth_deep_link(app, "lumenarch://auth/callback?state=s");
  // The extra letter still matches the prefix, so this is refused with an error event instead of
  // being ignored, even though it carries both a code and a state.
  handle_auth_deep_link(app, "lumenarch://auth/callbackx?code=c&state=s");
  handle_auth_deep_link(app, "lumenarch://wechat/callback?state=s");
  handle_auth_deep_link(app, "lumenarch://wechat/callbackx");
  auto events = app.wait_events(4);
  std::this_thread::sleep_for(200ms);  // time for anything the ignored texts might have started
  // Fetches the events again after the pause, so that a late one from an ignored text would make
  // the comparison below fail.
  events = app.wait_events(4);
  // Both lists are sorted because the order in which the four events arrive isn't part of what is
  // tested.
  std::sort(events.begin(), events.end());
  std::vector<std::string> want = {
      R"(cloud://auth-error "cloud: 登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。请重新发送并在系统浏览器打开最新链接")",
      R"(cloud://auth-error "cloud: 微信扫码未完成；请重新发起并完成扫码")",
      R"(cloud://auth-error "cloud: 拒绝非 Lumenarch 微信登录回调")",
      R"(cloud://auth-error "cloud: 拒绝非 Lumenarch 登录回调")",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(events, want);
}

TEST(DeepLink, SetupHandsEveryLaunchArgumentOverLast) {
  TempDir home;
  // The home folder and the app data folder both lie in the temporary folder, which keeps setup
  // off the real user's files. It is declared first and so outlives the app.
  ScopedEnv h("HOME", home.path().c_str());
  TestApp app;
  app.set_app_data_dir(home / "Library" / "Application Support" / "app.lumenarch.desktop");
  app.set_launch_args({"/opt/lumenarch/lumenarch-desktop", "--flag", "lumenarch://auth/callback?code=c&state=s",
                       std::string("bad\xff"), "lumenarch://wechat/callback?code=d"});
  struct Seen {
    std::string text;
    bool registered;
  };
  std::vector<Seen> seen;
  Status s = setup_with(app, [&](shell::App& a, std::string_view text) {
    // The flag is taken at the moment of the call, not after setup returns. It holds if the
    // sign-in client, the cloud client and the database were registered by then, which is how the
    // test proves that the arguments go last.
    seen.push_back({std::string(text), a.state().try_get<cloud::auth::AuthClient>() != nullptr &&
                                           a.state().try_get<cloud::client::CloudClient>() != nullptr &&
                                           a.state().try_get<db::DbState>() != nullptr});
  });
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(seen.size(), 4u);  // the text that is not UTF-8 is left out
  const char* want[] = {"/opt/lumenarch/lumenarch-desktop", "--flag", "lumenarch://auth/callback?code=c&state=s",
                        "lumenarch://wechat/callback?code=d"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].text, want[i]);
    EXPECT_TRUE(seen[i].registered) << i;
  }
}

}  // namespace
}  // namespace lumenarch::app
