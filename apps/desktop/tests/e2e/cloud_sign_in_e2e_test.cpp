// Sign-in callbacks reaching the running program: handed over by a second
// launch, and opened by the desktop through the installed desktop entry.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;
namespace process = base::process;

// Both sign-in routes return this user, whose nickname is expected back as display_name.
constexpr const char* kUser = R"({"id":"u-9","email":"lin@example.com","user_metadata":{"nickname":"小林"}})";

// Every file under `root` whose bytes hold `needle`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Skips directories and also the bridge socket, which lies under the searched home and cannot
    // be read as a file.
    if (!e.is_regular_file()) continue;
    // Binary mode and a search over the raw bytes also find a secret inside a file that is not
    // text.
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// The payload of the one event named `name` among those queued.
std::string only_event(BridgeClient& c, const std::string& name) {
  EXPECT_TRUE(c.wait_events(name, 1)) << name;
  std::string payload = "<none>";
  int n = 0;
  for (auto& e : c.take_events())
    if (e.name == name) payload = e.payload, ++n;
  EXPECT_EQ(n, 1) << name;
  return payload;
}

// A body that does not parse, is not an object or lacks the key gives an empty string, which then
// fails the caller's check on size or value.
std::string body_member(const std::string& body, const std::string& key) {
  auto v = json::parse(body);
  return v && v->is_object() && v->as_object().find(key) ? v->as_object().find(key)->as_string() : "";
}

// Looks only at whether a bus address is set, not at whether a service answers there.
bool have_secret_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

TEST(CloudSignInE2E, ASecondLaunchHandsTheCallbackOver) {
  if (!have_secret_service()) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  TestCa ca;
  FakeCloud cloud(ca);
  cloud.serve_otp();
  cloud.serve_pkce({FakeCloud::token_reply(FakeCloud::access_token_with_exp(2'000'000'000, "mail"), "rt-mail-e2e",
                                           3600, kUser)});
  cloud.serve_wechat_login({});
  // Both launches share this socket and home, which is how the second one reaches the first.
  const fs::path sock = home / "b.sock";
  DesktopInstance inst(home.path(), sock, {}, cloud.env());
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(sock);

  auto started = c.request("cloud_start_email_login", R"({"email":" lin@example.com "})");
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.json, "null");
  // The state is taken from the redirect in the mail request, as the mailed link would carry it.
  // The callback must bring the same value back.
  const std::string state = FakeCloud::redirect_state(cloud.requests_to(FakeCloud::kOtpPath).at(0));
  ASSERT_EQ(state.size(), 26u);

  const std::string code = "mail-code-e2e-7f3a";
  {
    DesktopInstance second(home.path(), sock, {"lumenarch://auth/callback?code=" + code + "&state=" + state},
                           cloud.env());
    // Exit code 0 tells only that the second launch ended well. That the callback arrived is shown
    // by the event on the first instance's bridge.
    EXPECT_EQ(second.wait_exit(), 0);
  }
  EXPECT_EQ(only_event(c, "cloud://auth-changed"),
            R"({"cloud_available":true,"logged_in":true,"user_id":"u-9","email":"lin@example.com",)"
            R"("display_name":"小林","avatar_url":null,"access_expires_at":"2033-05-18T03:33:20Z","reason":null})");
  auto token = cloud.requests_to(FakeCloud::kTokenPath);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(body_member(token[0].body, "auth_code"), code);
  const std::string verifier = body_member(token[0].body, "code_verifier");
  // This has to be an ASSERT: an empty verifier would be "found" in every file by the search at
  // the end.
  ASSERT_EQ(verifier.size(), 52u);

  // A WeChat sign-in, then a callback of another state: refused, and the
  // sign-in stays pending.
  auto qr = c.request("cloud_start_wechat_login");
  ASSERT_TRUE(qr.ok) << qr.error;
  EXPECT_TRUE(qr.value.as_string().starts_with("https://open.weixin.qq.com/connect/qrconnect?state=dt_"));
  {
    // "dt_other" has the same prefix as a real state, so the refusal must come from comparing the
    // value, not its shape. The second launch still exits with 0, since the running program
    // reports the error.
    DesktopInstance second(home.path(), sock, {"lumenarch://wechat/callback?code=wx-e2e&state=dt_other"}, cloud.env());
    EXPECT_EQ(second.wait_exit(), 0);
  }
  // The payload is itself JSON, so the expected text includes the quotes around the message.
  EXPECT_EQ(only_event(c, "cloud://auth-error"), R"("cloud: 微信登录回调 state 不匹配")");

  // Neither the verifier nor the code is left anywhere: files or log.
  for (const std::string& secret : {verifier, code}) {
    EXPECT_EQ(files_holding(home.path(), secret), std::vector<fs::path>{}) << secret;
    EXPECT_EQ(inst.output().find(secret), std::string::npos) << secret;
  }
}

// The callback takes the whole desktop route: gio looks up the handler that xdg-mime registered,
// the installed entry starts the script on PATH, and the script becomes a second launch that hands
// the URL to the running instance.
TEST(CloudSignInE2E, TheDesktopOpensTheCallbackThroughTheDesktopEntry) {
  if (!have_secret_service()) GTEST_SKIP() << "needs the test session's Secret Service";
  for (const char* tool : {"/usr/bin/gio", "/usr/bin/xdg-mime"})
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
  TempDir home;
  TestCa ca;
  FakeCloud cloud(ca);
  cloud.serve_wechat_login({FakeCloud::token_reply("at-wx-e2e", "rt-wx-e2e", 3600, kUser)});

  // The entry as the install rule puts it, in a data folder of our own.
  const fs::path prefix = home / "prefix";
  // Installs just the desktop_entry component, so the test uses the entry that the build really
  // ships.
  auto installed = process::run(process::Command(LUMENARCH_CMAKE_COMMAND,
                                                 {"--install", LUMENARCH_BUILD_DIR, "--prefix", prefix.string(),
                                                  "--component", "desktop_entry"}),
                                std::chrono::seconds(60));
  ASSERT_TRUE(installed && installed->status.code == 0) << (installed ? installed->stderr_data : installed.error().display());
  const fs::path entry = prefix / "share" / "applications" / "lumenarch-desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));
  // The program by its name on PATH, noting each launch so none outlives the test.
  const fs::path bin = home / "bin";
  const fs::path launches = home / "launches";
  fs::create_directories(bin);
  // exec keeps the process id, so the number the shell writes is that of the program itself. The
  // quoted "$@" passes the URL on whole, with its "&".
  write_file(bin / "lumenarch-desktop",
             "#!/bin/sh\necho $$ >> '" + launches.string() + "'\nexec '" LUMENARCH_DESKTOP_BIN "' \"$@\"\n");
  fs::permissions(bin / "lumenarch-desktop", fs::perms::owner_all);
  // An empty folder to stand in for the system data folders, so that no entry installed on the
  // machine can be chosen.
  fs::create_directories(home / "no-data");

  const fs::path sock = home / "b.sock";
  std::vector<std::string> env = cloud.env();
  // The data folder holds the installed entry, the config folder keeps the registration out of the
  // user's own settings, and the script's folder comes first on PATH.
  for (std::string e : {"XDG_DATA_HOME=" + (prefix / "share").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_DATA_DIRS=" + (home / "no-data").string(), "PATH=" + bin.string() + ":/usr/bin:/bin"})
    env.push_back(e);
  // The tools pass their environment on to what they start, so the launched program gets the same
  // home and socket as the running one. Splitting at the first "=" keeps later ones in the value:
  // "A=b=c" sets A to "b=c".
  auto desktop_tool = [&](const std::string& program, std::vector<std::string> args) {
    process::Command cmd(program, std::move(args));
    cmd.set_env("HOME", home.path().string());
    cmd.set_env("LUMENARCH_BRIDGE_SOCKET", sock.string());
    cmd.set_env("NO_COLOR", "1");
    for (auto& e : env) cmd.set_env(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    return process::run(cmd, std::chrono::seconds(30));
  };
  // Has to follow the install and precede gio, which finds the program through this association.
  auto registered = desktop_tool("/usr/bin/xdg-mime", {"default", "lumenarch-desktop.desktop", "x-scheme-handler/lumenarch"});
  ASSERT_TRUE(registered && registered->status.code == 0);

  DesktopInstance inst(home.path(), sock, {}, env);
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(sock);
  auto qr = c.request("cloud_start_wechat_login");
  ASSERT_TRUE(qr.ok) << qr.error;
  const std::string url = qr.value.as_string();
  // Skips the six characters of "state=" and takes the rest of the URL, so the state must be its
  // last part.
  const std::string state = url.substr(url.find("state=") + 6);

  auto opened = desktop_tool("/usr/bin/gio", {"open", "lumenarch://wechat/callback?code=wx-open-e2e&state=" + state});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->status.code, 0) << opened->stderr_data;
  // gio may return before the callback is handled, so the wait for the event is what shows the
  // sign-in finished.
  const std::string changed = only_event(c, "cloud://auth-changed");
  EXPECT_TRUE(changed.starts_with(R"({"cloud_available":true,"logged_in":true,"user_id":"u-9")")) << changed;
  std::string exchanged;
  for (auto& r : cloud.requests_to(FakeCloud::function_path("wechat-login")))
    if (r.method == "POST") exchanged = r.body;
  EXPECT_EQ(exchanged, R"({"code":"wx-open-e2e","state":")" + state + "\"}");

  // Each launch the desktop made handed over and ended.
  std::ifstream in(launches);
  // Signal 0 only asks whether the process exists. Each launch gets up to 100 waits of 50 ms,
  // about 5 seconds, to end.
  int n = 0;
  for (pid_t pid; in >> pid; ++n)
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(n, 1);
  // The first stream is at its end, so the list is opened afresh. A launch that outlasted the wait
  // fails the test and is killed, so that it does not stay behind.
  std::ifstream again(launches);
  for (pid_t pid; again >> pid;) {
    if (::kill(pid, 0) != 0) continue;
    ADD_FAILURE() << "launch " << pid << " still runs";
    ::kill(pid, SIGKILL);
  }
  // The list of launches lies in this home too, but holds only process ids, so it cannot cause a
  // match.
  EXPECT_EQ(files_holding(home.path(), "wx-open-e2e"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace lumenarch::e2e
