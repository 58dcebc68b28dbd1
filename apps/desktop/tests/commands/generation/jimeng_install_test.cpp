// The Dreamina installer against a loopback HTTPS host, in process.
#include <gtest/gtest.h>

#include <thread>

#include "commands/generation/call_support.hpp"
#include "commands/generation/jimeng.hpp"
#include "base/sha256.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::jimeng {
namespace {

namespace fs = std::filesystem;
using lumenarch::commands::testing::call;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestCa;
using namespace std::chrono_literals;

// The served file is a real shell script, so the installed copy can be executed when the installer
// checks it.
const std::string kTool = "#!/bin/sh\necho 'dreamina 2.0'\n";
constexpr std::string_view kPath = "/dl/dreamina_cli_linux_amd64";

TEST(DreaminaProgress, ReportsEveryTenPointsFromTheLastReport) {
  unsigned last = 0;
  std::vector<unsigned> lines;
  // progress_step moves last itself. From 0, 5 and 7 are too small a step and 23 is reported; 28
  // and 32 are less than ten above 23, and 33 is exactly ten. 99 follows, and 100 is only one
  // point further, so it stays silent.
  for (std::uint64_t received : {5, 7, 23, 28, 32, 33, 99, 100}) {
    if (auto p = progress_step(received, 100, last)) lines.push_back(*p);
  }
  EXPECT_EQ(lines, (std::vector<unsigned>{23, 33, 99}));
  unsigned zero = 0;
  EXPECT_EQ(progress_step(0, 0, zero), std::nullopt);  // a zero total counts as one byte
}

// The members depend on their order: the server needs the CA, base needs the server, and the
// variables take their text from members above them. Destruction runs backwards, so each variable
// is put back before the string or folder it was set from goes away.
struct Installer : ::testing::Test {
  TestCa ca;
  LoopbackServer server{ca};
  TempDir home;
  TestApp app;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv binary_env{"LUMENARCH_DREAMINA_BINARY", nullptr};
  // Only system folders are searched, which keeps a dreamina installed elsewhere on the machine
  // from standing in for the downloaded one.
  ScopedEnv path_env{"PATH", "/usr/bin:/bin"};
  ScopedEnv ca_env{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  std::string base = server.url("/dl");
  ScopedEnv base_env{"LUMENARCH_DREAMINA_DOWNLOAD_BASE", base.c_str()};
  // The digest is computed from kTool, so a change to the script needs no new constant here.
  std::string pin = base::sha256_hex(kTool);
  std::optional<ScopedEnv> pin_env{std::in_place, "LUMENARCH_DREAMINA_SHA256", pin.c_str()};

  fs::path target() const { return home.path() / ".local/bin/dreamina"; }
  // The tests use this path in two ways: its appearance shows that a download has begun, and its
  // absence afterwards shows that the installer cleaned up.
  fs::path tmp() const { return home.path() / ".local/bin/.dreamina.tmp"; }
  std::string url() const { return server.url(kPath); }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const std::string& e : app.events_snapshot()) {
      // 26 is the length of the event name with the space after it; what follows is the JSON
      // payload, whose "line" member is the text shown to the user.
      if (e.starts_with("dreamina://setup-progress ")) out.push_back(json::parse(e.substr(26))->operator[]("line").as_string());
    }
    return out;
  }
  bool health_changed() {
    // The whole event is compared, so one with any payload other than null would not count.
    for (const std::string& e : app.events_snapshot())
      if (e == "dreamina://health-changed null") return true;
    return false;
  }
};

TEST_F(Installer, DownloadsChecksAndInstallsWithOrWithoutALength) {
  struct Case {
    const char* name;
    HttpResponse reply;
    std::vector<std::string> lines;
  };
  // A reply sent in chunks carries no total length, so no percentage can be worked out and the
  // 100% line is absent. The other two lines are the same in both cases.
  const Case cases[] = {
      {"length", {.status = 200, .body = kTool}, {"下载 " + url(), "下载 100%", "下载完成，验证中…"}},
      {"chunked", {.status = 200, .chunks = {kTool.substr(0, 5), kTool.substr(5)}}, {"下载 " + url(), "下载完成，验证中…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds share one app, and events left from the first would be counted in the second.
    app.events.clear();
    // An older file that is not a working tool is replaced.
    fs::create_directories(target().parent_path());
    lumenarch::testing::write_file(target(), "broken");
    server.route("GET", std::string(kPath), c.reply);
    EXPECT_EQ(call(app, "dreamina_install"), R"("ok":{"ok":true,"reason":""})");
    EXPECT_EQ(progress(), c.lines);
    EXPECT_TRUE(health_changed());
    EXPECT_EQ(lumenarch::testing::read_file(target()), kTool);
    // The mask leaves just the owner, group and other bits, so the comparison is with plain 0755.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(tmp()));
  }
}

TEST_F(Installer, NotFoundFailsWithThePhraseAndNoTemporaryFile) {
  server.route("GET", std::string(kPath), HttpResponse{.status = 404, .body = "gone"});
  // The reply had a body, "gone", but neither a temporary file nor a target may come from it.
  EXPECT_EQ(call(app, "dreamina_install"), R"("err":"即梦: 下载失败 HTTP 404 Not Found")");
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Installer, WithoutAPinNothingIsAskedAndAWrongPinKeepsTheOldTool) {
  server.route("GET", std::string(kPath), HttpResponse{.status = 200, .body = kTool});
  fs::create_directories(target().parent_path());
  lumenarch::testing::write_file(target(), "old tool");
  {
    // An empty pin counts as no pin, and the refusal comes before any request is made. The inner
    // scope ends the empty value, so the next part starts from the fixture's pin again.
    ScopedEnv none("LUMENARCH_DREAMINA_SHA256", "");
    EXPECT_EQ(call(app, "dreamina_install"), R"("err":"即梦: 当前构建未内置 dreamina 安装包校验值，无法安全安装")");
    EXPECT_TRUE(server.requests().empty());
  }
  // This is a well-formed digest of other content, so the file is downloaded in full and fails on
  // the comparison. One request is therefore expected, unlike in the case above.
  const std::string wrong = base::sha256_hex("other");
  ScopedEnv bad("LUMENARCH_DREAMINA_SHA256", wrong.c_str());
  EXPECT_EQ(call(app, "dreamina_install"), R"("err":"即梦: dreamina 安装包校验失败（sha256 不符），已删除下载文件")");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(lumenarch::testing::read_file(target()), "old tool");
  EXPECT_FALSE(health_changed());
}

TEST_F(Installer, WithoutHomeNothingIsWritten) {
  // The install folder lies under HOME, so without it the command stops before the download.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(call(app, "dreamina_install"), R"("err":"即梦: 无法解析 dreamina 安装目录")");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Installer, CancelRemovesTheTemporaryFileAndKeepsTheOldTool) {
  // With no setup running a cancel is still answered with ok.
  EXPECT_EQ(call(app, "cancel_dreamina_setup"), R"("ok":null)");  // nothing running
  fs::create_directories(target().parent_path());
  lumenarch::testing::write_file(target(), "old tool");
  // The pause between the chunks holds the download open while the cancel arrives. It is 20
  // seconds and the answer is awaited for 10, so a cancel that waited for the next chunk would
  // fail the test.
  server.route("GET", std::string(kPath),
               HttpResponse{.status = 200, .chunks = {"#!/bin/sh\n", "echo late\n"}, .chunk_delay = 20s});
  auto answer = std::make_shared<lumenarch::testing::ReplyRecorder>();
  // The call is built by hand because the helper returns only once the answer is there, and here
  // the cancel has to come before it.
  std::thread installing([&] {
    shell::CommandCall c;
    c.cmd = "dreamina_install";
    c.args = *json::parse("{}");
    c.reply = shell::Reply(answer);
    c.app = &app;
    lumenarch::app::invoke_handler(std::move(c));
  });
  // This ends the calling thread and not the download, which goes on after the handler returns and
  // answers through the recorder.
  installing.join();
  // Polls for up to 5 seconds (500 times 10 ms). Cancelling before the temporary file exists could
  // hit the install too early to test its cleanup.
  for (int i = 0; i < 500 && !fs::exists(tmp()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(tmp()));
  EXPECT_EQ(call(app, "cancel_dreamina_setup"), R"("ok":null)");
  EXPECT_EQ(answer->wait(10s).value_or("<no answer>"), R"("err":"即梦: 已取消")");
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(lumenarch::testing::read_file(target()), "old tool");
}

TEST_F(Installer, ABrokenOverrideProgramFailsTheCheck) {
  TempDir bin;
  const std::string broken = lumenarch::testing::executable_script(bin / "dreamina", "exit 3\n");
  // The check runs the override program instead of the new file, and that one exits with 3. The
  // download itself is good, so the tool stays in place and the answer is an ok whose inner flag
  // is false, with no health event.
  ScopedEnv over("LUMENARCH_DREAMINA_BINARY", broken.c_str());
  server.route("GET", std::string(kPath), HttpResponse{.status = 200, .body = kTool});
  EXPECT_EQ(call(app, "dreamina_install"), R"("ok":{"ok":false,"reason":"dreamina 下载完成但无法执行；请重启应用后再试"})");
  EXPECT_EQ(lumenarch::testing::read_file(target()), kTool);
  EXPECT_FALSE(health_changed());
}

}  // namespace
}  // namespace lumenarch::commands::jimeng
