// The Dreamina sign-in and account commands through the bridge, with the
// fake tool.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// Exercises the sign-in, check, logout, health, model and credit commands of a launched program
// whose external tool is the fake script. Each test gets its own home and a state directory shared
// with that script: files written there steer what the tool prints and how it exits, and its log
// is counted to prove whether a command ran it at all. Commands go through the bridge client, and
// replies are folded into one string, so successes and refusals are compared in the same way.
const std::string kFake = (fs::path(LUMENARCH_FIXTURES_DIR) / "bin" / "dreamina").string();

struct Dreamina : ::testing::Test {
  // The order of these members matters: they are destroyed in reverse, so the client closes first,
  // then the program is stopped, and the two directories it works in go last.
  TempDir home;
  TempDir state;
  std::unique_ptr<DesktopInstance> inst;
  std::unique_ptr<BridgeClient> c;

  void SetUp() override { start(kFake); }
  void start(const std::string& binary) {
    // A test may call start a second time with another binary, so the old connection is dropped
    // before its program is replaced.
    c.reset();
    inst = std::make_unique<DesktopInstance>(
        home.path(), home / "b.sock", std::vector<std::string>{},
        std::vector<std::string>{"LUMENARCH_DREAMINA_BINARY=" + binary, "FAKE_DREAMINA_STATE=" + state.path().string(),
                                 "FAKE_DREAMINA_LOG=" + (state / "log").string()});
    // Both lines must have appeared before the log is removed below; otherwise the scan's call
    // could still land in the fresh log and shift the counts.
    ASSERT_TRUE(inst->wait_for_output("bridge listening on")) << inst->output();
    // The start-up orphan scan's call is not one of the test's.
    ASSERT_TRUE(inst->wait_for_output("孤儿扫描：")) << inst->output();
    fs::remove(state / "log");
    fs::remove(state / ".calls");
    c = std::make_unique<BridgeClient>(home / "b.sock");
  }
  // Writes shell text that the fake tool runs. Writing the same name again replaces the earlier
  // text, which is how one test steps through several tool behaviours.
  void scenario(const std::string& which, const std::string& body) { write_file(state / which, body + "\n"); }
  // Keeps the log and the call counter, so a count taken before the clearing can still be compared
  // with one taken after it.
  void clear_scenarios() {
    for (const auto& e : fs::directory_iterator(state.path()))
      if (e.path().filename().string() != "log" && e.path().filename() != ".calls") fs::remove_all(e.path());
  }
  // One log line stands for one run of the tool. A missing log counts as zero, which is the state
  // right after start and stays so when no tool is found.
  std::size_t calls() {
    if (!fs::exists(state / "log")) return 0;
    const std::string log = read_file(state / "log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // A failure gets the prefix "err ", so it can't be mistaken for a JSON answer and one comparison
  // covers both the outcome and its text.
  std::string result(std::string_view cmd, std::string_view args = "{}") {
    auto a = c->request(cmd, args);
    return a.ok ? a.json : "err " + a.error;
  }
};

TEST_F(Dreamina, InteractiveLoginEmitsEachLineThenDone) {
  struct Case {
    std::string fragment;
    std::vector<std::string> lines;
  };
  // The first case shows that CR LF is stripped and that a last line without a line feed still
  // counts. In the second, octal 377 is a byte that is not valid UTF-8: line events stop there, so
  // neither that line nor "after" arrives, yet the done event does. The third prints nothing and
  // still gets its done event.
  const Case cases[] = {
      {"printf 'one\\r\\ntwo\\n'; printf 'three'", {"\"one\"", "\"two\"", "\"three\""}},
      {"printf 'ok\\n\\377bad\\nafter\\n'", {"\"ok\""}},
      {":", {}},
  };
  for (const Case& k : cases) {
    clear_scenarios();
    scenario("each", k.fragment);
    // Drains what came earlier, so that only this case's events are collected below.
    c->take_events();
    EXPECT_EQ(result("dreamina_login"), "null");
    ASSERT_TRUE(c->wait_events("dreamina://login-done", 1)) << k.fragment;
    std::vector<std::string> lines;
    std::size_t done = 0;
    for (const Event& e : c->take_events()) {
      if (e.name == "dreamina://login") lines.push_back(e.payload);
      if (e.name != "dreamina://login-done") continue;
      ++done;
      EXPECT_EQ(e.payload, "null");
    }
    EXPECT_EQ(lines, k.lines) << k.fragment;
    EXPECT_EQ(done, 1u);
  }
}

TEST_F(Dreamina, HeadlessLoginReadsTheLabels) {
  EXPECT_EQ(result("dreamina_login_headless"),
            R"({"verification_uri":"https://login.example.test/device","user_code":"ABCD-1234",)"
            R"("device_code":"code-1234abcd","poll_interval_secs":5,"expires_at":"2030-01-01T00:00:00Z"})");
  struct Case {
    std::string fragment;
    std::string out;
  };
  // An empty label counts as present, while an absent one is an error. A poll interval that can't
  // be read gives null, but a later readable one is taken: "x" is passed over and "+7ss" gives 7.
  // An indented label isn't recognised, and a failing exit reports the tool's output with its
  // outer blanks trimmed.
  const Case cases[] = {
      {"say 'verification_uri: u'; say 'user_code:'; say 'device_code: d'; say 'poll_interval: soon'",
       R"({"verification_uri":"u","user_code":"","device_code":"d","poll_interval_secs":null,"expires_at":null})"},
      {"say 'poll_interval: x'; say 'poll_interval: +7ss'; say 'verification_uri: u'; say 'user_code: c'; say 'device_code: d'",
       R"({"verification_uri":"u","user_code":"c","device_code":"d","poll_interval_secs":7,"expires_at":null})"},
      {"say '  verification_uri: u'; say 'user_code: c'; say 'device_code: d'",
       "err 即梦: 未从 dreamina 输出解析到 verification_uri"},
      {"say 'verification_uri: u'; say 'device_code: d'", "err 即梦: 未解析到 user_code"},
      {"say 'verification_uri: u'; say 'user_code: c'", "err 即梦: 未解析到 device_code"},
      {"say '  nope  '; exit 2", "err 即梦: dreamina login --headless 退出 exit status: 2 | nope"},
  };
  for (const Case& k : cases) {
    clear_scenarios();
    scenario("each", k.fragment);
    EXPECT_EQ(result("dreamina_login_headless"), k.out) << k.fragment;
  }
}

TEST_F(Dreamina, CheckLoginLogoutAndTheCache) {
  EXPECT_EQ(result("dreamina_check_login", "{}"),
            "err invalid args `deviceCode` for command `dreamina_check_login`: command dreamina_check_login missing "
            "required key deviceCode");
  // The device code is cut to its first eight characters, "wrong-co", before the ellipsis. A
  // shorter one such as "abc" below is shown whole, with the ellipsis still added.
  EXPECT_EQ(result("dreamina_check_login", R"({"deviceCode":"wrong-code-xyz"})"),
            R"({"ok":false,"reason":"授权未完成（device_code wrong-co…, checklogin exit exit status: 1）| authorization pending"})");
  // This run prints nothing on standard output, so the reason has to come from standard error.
  scenario("3", "echo 'only on stderr' >&2; exit 4");
  EXPECT_EQ(result("dreamina_check_login", R"({"deviceCode":"abc"})"),
            R"({"ok":false,"reason":"授权未完成（device_code abc…, checklogin exit exit status: 4）| only on stderr"})");
  EXPECT_EQ(result("dreamina_check_login", R"({"deviceCode":"code-1234abcd"})"), R"({"ok":true,"reason":""})");
  const std::size_t before = calls();
  // Stored by the check: the health answers without the tool.
  EXPECT_EQ(result("dreamina_health"), R"({"ok":true,"reason":""})");
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(result("dreamina_credit_balance"), "100.0");
  EXPECT_EQ(result("dreamina_logout"), "null");
  // Logging out discards the stored good health, so this request has to ask the tool again. It
  // accounts for two of the four calls counted next; the balance and the logout take one each.
  EXPECT_EQ(result("dreamina_health"), R"({"ok":false,"reason":"Lumenarch 的即梦未登录，请在设置中登录"})");
  EXPECT_EQ(calls(), before + 4);  // user_credit, logout, version, user_credit
  scenario("each", "echo '  refused  ' >&2; exit 1");
  EXPECT_EQ(result("dreamina_logout"), "err 即梦: dreamina logout 退出 exit status: 1 | refused");
}

TEST_F(Dreamina, AccountQueries) {
  scenario("each", R"(printf '%s\n' "  --model_version s supported values: seedance2.0fast, seedance1.0fast")");
  // The tool's line gives only model names, so the resolutions and the duration limits in the
  // answer are the program's own, and they differ by model.
  EXPECT_EQ(result("dreamina_video_models", R"({"kind":"image2video"})"),
            R"([{"model_version":"seedance2.0fast","resolutions":["720p"],"min_duration":4,"max_duration":15},)"
            R"({"model_version":"seedance1.0fast","resolutions":["720p"],"min_duration":5,"max_duration":10}])");
  // The kind is matched with its case: this spelling is refused, while "text2video" below gets as
  // far as reading the tool's output.
  EXPECT_EQ(result("dreamina_video_models", R"({"kind":"Text2Video"})"), "err 即梦: 不支持此视频模式");
  scenario("each", "say 'no models here'");
  EXPECT_EQ(result("dreamina_video_models", R"({"kind":"text2video"})"), "err 即梦: 无法读取官方视频模型，请更新即梦 CLI");

  const std::size_t before = calls();
  // An overlong id, one with a blank, one with a slash and an empty one are all turned down before
  // the tool is started, so the call count must not move.
  for (const std::string& bad : {std::string(201, 'a'), std::string("a b"), std::string("a/b"), std::string()}) {
    EXPECT_EQ(result("dreamina_task_credit", R"({"submitId":")" + bad + "\"}"), "err 即梦: 无效的即梦任务编号");
  }
  EXPECT_EQ(calls(), before);
  // The text ahead of the JSON is skipped and the entry is picked by its id, not its position: the
  // first entry would give 9, the matching one gives 12.0.
  scenario("each", R"(say 'found:'; say '{"list":[{"submit_id":"x","commerce_info":{"credit_count":9}},{"submit_id":"t_1-2","commerce_info":{"credit_count":12}}]}')");
  EXPECT_EQ(result("dreamina_task_credit", R"({"submitId":"t_1-2"})"), "12.0");
  // A bare array is accepted as well as an object with a list. A matching entry without a credit
  // count answers null, not an error.
  scenario("each", R"(say '[{"submit_id":"t_1-2"}]')");
  EXPECT_EQ(result("dreamina_task_credit", R"({"submitId":"t_1-2"})"), "null");

  struct Case {
    std::string fragment;
    std::string out;
  };
  // Zero is a real balance and must not be taken for a missing one, whereas a negative number is
  // treated as no balance at all.
  const Case cases[] = {
      {R"(say '{"total_credit":0}')", "0.0"},
      {R"(say '{"total_credit":12.5}')", "12.5"},
      {R"(say '{"total_credit":-1}')", "err 即梦: 即梦未返回剩余积分"},
      {"exit 1", "err 即梦: 即梦查询失败，请检查网络或在设置中重新登录即梦"},
      {"say nothing", "err 即梦: 即梦未返回有效数据"},
  };
  for (const Case& k : cases) {
    scenario("each", k.fragment);
    EXPECT_EQ(result("dreamina_credit_balance"), k.out) << k.fragment;
  }
}

TEST_F(Dreamina, WithoutTheToolEveryCommandSaysSo) {
  start("");  // blank: no override, and none in HOME or on PATH
  const std::string nf = R"({"ok":false,"reason":"未检测到 dreamina CLI（点「一键安装」自动下载并校验）"})";
  EXPECT_EQ(result("dreamina_health"), nf);
  EXPECT_EQ(result("dreamina_health"), nf);  // cached like a good one
  EXPECT_EQ(result("dreamina_login"), "err 即梦: 未检测到 dreamina CLI（需安装）");
  EXPECT_EQ(result("dreamina_login_headless"), "err 即梦: 未检测到 dreamina CLI，请先安装");
  EXPECT_EQ(result("dreamina_check_login", R"({"deviceCode":"x"})"), "err 即梦: 未检测到 dreamina CLI（需安装）");
  EXPECT_EQ(result("dreamina_logout"), "err 即梦: 未检测到 dreamina CLI");
  EXPECT_EQ(result("dreamina_credit_balance"), "err 即梦: 未检测到即梦 CLI，请在设置中安装");
  // The log was removed by the second start, so zero shows that none of the commands above fell
  // back to the fake tool.
  EXPECT_EQ(calls(), 0u);
}

}  // namespace
}  // namespace lumenarch::e2e
