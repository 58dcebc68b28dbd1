// The generation providers and cloud account pages end to end: the real
// program in its desktop form, Codex installed from a loopback registry,
// Dreamina signed in through the fake tool's device code, and the cloud
// account signed in by a mailed link whose callback a second launch hands
// over. The same pages in the dark theme, in a build without a cloud.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/frontend_page.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

// Runs the provider and cloud pages against local servers and a scripted Dreamina tool, and
// compares what they draw with what the back end or the disk says. A Stage holds the servers, the
// tool's state folder and the program started against them. Tests prepare routes or files first,
// then act in the page, because the program asks for them as soon as a button is clicked. The
// light tests share one Stage, so an installation or sign-in lasts beyond its test; the dark test
// builds a Stage of its own.
const fs::path kFakeDreamina = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin/dreamina";

// These pages' own helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const open = async (page) => {
  location.hash = "#/settings/" + page;
  await until(page, () => $(".settings-item.active[data-page='" + page + "']"));
};
)";

// A gzip tar of regular files, made as the registry would serve it.
std::string tgz(const std::vector<std::pair<std::string, std::string>>& files) {
  // The archive has to fit into this 1 MiB. `used` receives the number of bytes written, and only
  // those are returned at the end, without the unused rest of the buffer.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened for writing.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Type, permissions and size go into the header, which is written ahead of the data, so they
    // must be set first. The size has to equal the bytes that follow.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Gives the integrity text npm registries publish: the algorithm's name, a dash and the base64 of
// the raw digest, not of its hex form. SHA-512 gives 64 bytes, which is what `len` holds after the
// call.
std::string sha512_integrity(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha512(), nullptr);
  return "sha512-" + base::base64::encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// The fake Dreamina's help for the video modes, and a device code confirmed
// only once the file "confirmed" exists, on top of its account calls.
constexpr std::string_view kDreaminaFragment = R"(case "$1 $2" in
  *"2video --help")
    say "  --model_version string  the model; supported values: seedance2.0, seedance2.0fast, seedance1.5pro; default seedance2.0"
    say "    - seedance2.0 -> video_resolution: 720p, 1080p"
    say "    - seedance2.0fast -> video_resolution: 720p"
    say "    - seedance1.5pro -> 720p only" ;;
  "login checklogin")
    # The user confirms the code when the test says so.
    while [ ! -f "$state/confirmed" ]; do sleep 0.05; done
    account_call "$@" ;;
  *) account_call "$@" ;;
esac
)";

// One program with its registry, cloud and Dreamina tool.
struct Stage {
  // The order of the members matters. The authority is built before the two servers that take it,
  // and the session comes last, so it is destroyed first and the program ends while its servers
  // and the tool's folder still exist.
  TestCa ca;
  LoopbackServer registry{ca};
  FakeCloud cloud{ca};
  TempDir dreamina;
  std::unique_ptr<DesktopSession> session;

  // `credit`: the fake Dreamina starts signed in with it.
  Stage(bool with_cloud, bool dark, std::optional<std::string> credit = std::nullopt) {
    // The tool's files are written before the session is made, so they are in place for the
    // program's first call of the tool.
    write_file(dreamina.path() / "each", std::string(kDreaminaFragment));
    if (credit) write_file(dreamina.path() / "signed-in", *credit + "\n");
    // Both servers are built on the test authority, so its certificate file goes to the program
    // along with the registry's address. The npm path names a file that is never created.
    std::vector<std::string> env = {
        "LUMENARCH_NPM_REGISTRIES=" + registry.url("/r"),
        "LUMENARCH_TEST_CA_FILE=" + ca.ca_file().string(),
        "LUMENARCH_CODEX_BINARY=",
        // The standalone installation must do; no npm of the machine.
        "LUMENARCH_NPM_BINARY=" + (dreamina.path() / "no-npm").string(),
        "LUMENARCH_DREAMINA_BINARY=" + kFakeDreamina.string(),
        "FAKE_DREAMINA_STATE=" + dreamina.path().string(),
    };
    // The fake cloud runs in either case; leaving out its variables is what makes a program
    // without a cloud, whose account page then shows the account as unavailable.
    if (with_cloud)
      for (auto& e : cloud.env()) env.push_back(e);
    DesktopSessionOptions o;
    if (dark) o.theme = "dark";
    o.screen_width = 1400;
    o.screen_height = 1000;
    o.env = std::move(env);
    session = std::make_unique<DesktopSession>(o);
  }
  // The limit of 240 seconds holds for one script as a whole, with all the waits inside it.
  std::string page(std::string_view body) { return run_page(*session, "main", kHelpers, body, 240s); }
  bool shoot(const std::string& name) {
    // Gives false both when the main window isn't found and when the picture can't be taken, so
    // callers need a single check.
    auto main = session->window_titled("Lumenarch");
    return main && session->screenshot(main->id, artefact(name));
  }
};

class ProvidersScreenTest : public ::testing::Test {
 protected:
  // Started once for the suite and let go at its end by TearDownTestSuite, not left to the end of
  // the process. SetUp asks before each test whether the program is ready and otherwise fails with
  // its reason.
  static void SetUpTestSuite() { light_ = std::make_unique<Stage>(true, false); }
  static void TearDownTestSuite() { light_.reset(); }
  void SetUp() override { ASSERT_TRUE(light_->session->ready()) << light_->session->why(); }
  void TearDown() override {
    if (HasFailure()) keep_failure(*light_->session);
  }
  static Stage& s() { return *light_; }
  static std::unique_ptr<Stage> light_;
};
std::unique_ptr<Stage> ProvidersScreenTest::light_;

TEST_F(ProvidersScreenTest, CodexInstallsFromTheRegistryWithItsProgressToTheEnd) {
  // A package with the layout the installer unpacks: the leading `package/` is dropped, so
  // `package/vendor/…` ends up as `codex-cli/vendor/…`, as the last check of this test confirms.
  const std::string bytes = tgz({{"package/package.json", "{}"},
                                 {"package/vendor/x86_64-linux/bin/codex", "#!/bin/sh\necho 'codex-cli 1.2.3'\n"}});
  std::vector<std::string> pieces;
  // The division rounds down and the last piece takes the remainder. An archive of 403 bytes gives
  // a step of 50, so seven pieces of 50 and one of 53.
  const std::size_t n = 8, step = bytes.size() / n;
  for (std::size_t i = 0; i < n; ++i) pieces.push_back(bytes.substr(i * step, i + 1 == n ? std::string::npos : step));
  // The three routes form a chain: the latest version gives 1.2.3, that version with the platform
  // added gives the archive's address and integrity, and that address gives the archive.
  s().registry.route("GET", "/r/@openai/codex/latest", HttpResponse{.body = R"({"version":"1.2.3"})"});
  s().registry.route("GET", "/r/@openai/codex/1.2.3-linux-x64",
                     HttpResponse{.body = R"({"dist":{"tarball":)" + json::to_json_string(s().registry.url("/r/codex.tgz")) +
                                          R"(,"integrity":)" + json::to_json_string(sha512_integrity(bytes)) + "}}"});
  // The length tells the program the total, without which it could show no percentage. The pause
  // between pieces keeps the download going long enough for the bar to be seen moving.
  s().registry.route("GET", "/r/codex.tgz",
                     HttpResponse{.headers = {{"Content-Length", std::to_string(bytes.size())}}, .chunks = pieces,
                                  .chunk_delay = 150ms});

  // Every percentage the bar showed is noted as it is drawn.
  ASSERT_EQ(s().page(R"(
    await open("providers");
    await until("codex missing", () => $("[data-provider=codex] [data-health=notInstalled]"));
    window.seen = [];
    new MutationObserver(() => {
      const bar = $("[data-provider=codex] .setup-progress progress");
      if (bar && bar.hasAttribute("value")) window.seen.push(bar.value);
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
    $("[data-provider=codex] [data-action=install]").click();
    // The picture of a download under way, unless it is over already.
    await until("a percentage", () => $("[data-provider=codex] [data-setup=running] progress[value]") ||
                                      $("[data-provider=codex] [data-setup=succeeded]"));
    return true;)"),
            "true");
  // Taken as soon as the wait above ends, which may be after a very quick installation; the
  // picture then shows the finished state.
  EXPECT_TRUE(s().shoot("providers-installing-light.png"));

  // Works out the log line by line, so the whole text can be compared. The sizes read 0 MB because
  // the archive is far smaller than a megabyte.
  std::vector<std::string> lines = {"正在获取最新版本…", "开始下载，约 0 MB"};
  // Empty at first and not zero, so that a first percentage of 0 would still count as new and get
  // its line.
  std::optional<std::size_t> last;
  std::size_t got = 0;
  for (const auto& p : pieces) {
    got += p.size();
    const std::size_t pc = got * 100 / bytes.size();
    // Whole percentages, rounded down, each noted once and 100 left out. With 403 bytes in steps
    // of 50 the lines are 12, 24, 37, 49, 62, 74 and 86; the last piece reaches 100 and adds none.
    // The comma keeps the update of `last` under the same condition.
    if (pc < 100 && pc != last) lines.push_back(fmt::format("下载中 {}%（0/0 MB）", pc)), last = pc;
  }
  lines.push_back("下载完成，校验中…");
  lines.push_back("codex 1.2.3 安装完成");
  std::string expected;
  for (const auto& l : lines) expected += (expected.empty() ? "" : "\n") + l;

  // The state of the setup and the tool's health change separately, so both are waited for before
  // anything is read. One noted value strictly between 0 and 100 is enough to show that the bar
  // moved during the download.
  EXPECT_EQ(s().page(R"(
    await until("installed", () => $("[data-provider=codex] [data-setup=succeeded]"));
    await until("signed-out health", () => $("[data-provider=codex] [data-health=notSignedIn]"));
    return [
      $("[data-provider=codex] .setup-log pre").textContent,
      window.seen.some((v) => v > 0 && v < 100),
      $("[data-provider=codex] .version").textContent,
      $("[data-provider=codex] .reason").textContent,
      !!$("[data-provider=codex] [data-action=login]"),
    ];)"),
            "[" + json::to_json_string(expected) +
                R"(,true,"版本 1.2.3","Lumenarch 的 Codex 未登录，请在设置中登录",true])");
  // The tool is where the discovery finds it, as the back end says too.
  auto health = s().session->bridge().request("codex_health", "{}", 60s);
  ASSERT_TRUE(health.ok) << health.error;
  EXPECT_EQ(health.json, R"({"ok":false,"reason":"Lumenarch 的 Codex 未登录，请在设置中登录"})");
  EXPECT_TRUE(fs::is_regular_file(s().session->app_data() / "codex-cli/vendor/x86_64-linux/bin/codex"));
}

// The fake tool's sign-in check loops until the file "confirmed" exists, so the code stays on the
// screen for as long as the test needs to read it and take its picture.
TEST_F(ProvidersScreenTest, DreaminaSignsInByItsDeviceCodeAndShowsCreditsAndModels) {
  ASSERT_EQ(s().page(R"(
    await open("providers");
    await until("sign-in ways", () => $("[data-provider=dreamina] [data-action=login-headless]"));
    $("[data-provider=dreamina] [data-action=login-headless]").click();
    await until("the code", () => $("[data-device-code]"));
    await settle();
    return [$("[data-device-code]").dataset.deviceCode, $(".device-link a").textContent, !!$(".device-code .waiting")];)"),
            R"(["ABCD-1234","https://login.example.test/device",true])");
  EXPECT_TRUE(s().shoot("providers-device-code-light.png"));
  // The tool looks only for the file's existence, so it can be empty. Writing it ends the tool's
  // loop and lets the sign-in go on.
  write_file(s().dreamina.path() / "confirmed", "");
  // Health, models and credits are waited for one by one, as they needn't arrive together. The
  // resolutions come from the fake help text: "720p, 1080p" is drawn as "720p / 1080p", while the
  // older model's line, worded differently, must still give 720p.
  EXPECT_EQ(s().page(R"(
    await until("signed in", () => $("[data-provider=dreamina] [data-health=ready]"));
    await until("models", () => $$("[data-provider=dreamina] tr[data-model]").length > 0);
    await until("credits", () => $("[data-credits='100']"));
    await settle();
    return $$("[data-provider=dreamina] tr[data-model]").map((r) => [...r.cells].map((c) => c.textContent));)"),
            R"([["seedance2.0","720p / 1080p","4–15 秒"],["seedance2.0fast","720p","4–15 秒"],)"
            R"(["seedance1.5pro","720p","5–12 秒"]])");
  EXPECT_TRUE(s().shoot("providers-light.png"));
}

TEST_F(ProvidersScreenTest, TheMailedLinkSignsInThroughTheDeepLink) {
  // The sign-in needs a Secret Service on the session bus; without a bus the test is skipped and
  // not failed.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  // Both answers are set up before the page sends anything. The access token's expiry lies far
  // ahead, so it doesn't run out during the test, and the user data carries the nickname and
  // address the page has to show.
  s().cloud.serve_otp();
  s().cloud.serve_pkce({FakeCloud::token_reply(FakeCloud::access_token_with_exp(2'000'000'000, "mail"), "rt-page-e2e", 3600,
                                               R"({"id":"u-9","email":"lin@example.com","user_metadata":{"nickname":"小林"}})")});
  ASSERT_EQ(s().page(R"(
    await open("cloud");
    await until("the form", () => $("input[name=email]"));
    type($("input[name=email]"), "lin@example.com");
    $("[data-action=send-link]").click();
    await until("check your mail", () => $(".check-mail"));
    await settle();
    return $(".check-mail h3").textContent;)"),
            R"("请查收邮件")");
  EXPECT_TRUE(s().shoot("cloud-check-mail-light.png"));

  const auto otp = s().cloud.requests_to(FakeCloud::kOtpPath);
  // One click must send exactly one request; the check also keeps the index below within range.
  ASSERT_EQ(otp.size(), 1u);
  // The state is taken from the request the program really sent, because a callback belongs to the
  // sign-in that asked for it and a made-up value wouldn't match.
  const std::string state = FakeCloud::redirect_state(otp[0]);
  {
    // The browser opens the link: the desktop starts the program again,
    // which hands the address over to the running one and ends.
    std::vector<std::string> env = s().cloud.env();
    env.push_back("DISPLAY=" + s().session->display());
    // The second launch shares the first one's home and display, which is how it meets the running
    // program, but has a socket of its own. It must end with 0 within a minute; one that stayed
    // open as a separate program would fail here.
    DesktopInstance second(s().session->home(), s().session->home() / "b.sock",
                           {"lumenarch://auth/callback?code=page-code-1&state=" + state}, env);
    EXPECT_EQ(second.wait_exit(60s), 0);
  }
  // Read in the first program's page: the callback given to the second launch has to show up
  // there.
  EXPECT_EQ(s().page(R"(
    await until("signed in", () => $("[data-account=signed-in]"));
    await settle();
    return [$("[data-account=signed-in] h2").textContent, $("[data-fact=email]").textContent];)"),
            R"(["小林","lin@example.com"])");
  EXPECT_TRUE(s().shoot("cloud-light.png"));

  // Signing out goes back to the form, and the back end agrees.
  EXPECT_EQ(s().page(R"(
    $("[data-action=logout]").click();
    await until("the form", () => $("[data-account=signed-out] input[name=email]"));
    await settle();
    return true;)"),
            "true");
  EXPECT_TRUE(s().shoot("cloud-sign-in-light.png"));
  auto snap = s().session->bridge().request("cloud_auth_snapshot", "{}", 60s);
  ASSERT_TRUE(snap.ok) << snap.error;
  // Asked of the back end, since the form alone would only show that the page had changed.
  EXPECT_EQ(snap.value.find("logged_in")->as_bool(), false);
}

// A second program in the dark theme and without a cloud address.
TEST(ProvidersScreenDarkTest, ThePagesInTheDarkThemeAndWithoutACloud) {
  // No cloud, the dark theme, and a tool signed in from the start with 2560 credits, so Dreamina
  // gets ready without a device code.
  Stage dark(false, true, "2560");
  ASSERT_TRUE(dark.session->ready()) << dark.session->why();
  // The theme attribute only says which theme was chosen; the computed background shows that the
  // styles follow it. Codex is missing here whatever the light tests installed, because this
  // program has its own session.
  EXPECT_EQ(dark.page(R"js(
    await until("the dark theme", () => document.documentElement.dataset.theme === "dark");
    const isDark = getComputedStyle(document.body).backgroundColor === "rgb(24, 24, 27)";
    await open("providers");
    await until("dreamina ready", () => $("[data-provider=dreamina] [data-health=ready]"));
    await until("models", () => $$("[data-provider=dreamina] tr[data-model]").length > 0);
    await until("codex missing", () => $("[data-provider=codex] [data-health=notInstalled]"));
    await settle();
    return isDark;)js"),
            "true");
  EXPECT_TRUE(dark.shoot("providers-dark.png"));
  // Without a cloud the page has to explain itself and offer no address field, as a sign-in would
  // have nowhere to go.
  EXPECT_EQ(dark.page(R"(
    await open("cloud");
    await until("no cloud", () => $("[data-account=unavailable]"));
    await settle();
    return [$("[data-account=unavailable] h2").textContent, !!$("input[name=email]")];)"),
            R"(["当前版本未配置 Lumenarch Cloud",false])");
  EXPECT_TRUE(dark.shoot("cloud-dark.png"));
  // A plain TEST has no TearDown to keep the traces of a failure, so the program's output is
  // printed here, while the Stage still exists.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "program output:\n%s\n", dark.session->program().output().c_str());
}

}  // namespace
}  // namespace lumenarch::testing
