// The agent wait mode, driven through the built program as a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_wait.hpp"
#include "base/process.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
using namespace std::chrono_literals;

// Its lowercase letters matter: the test on case uses the same id in capitals.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kOtherId = "11111111-2222-3333-4444-555555555555";

// Builds the command without starting it, so that run_wait() can run it to its end while other
// tests spawn it and change files meanwhile. The limit and period variables count only together
// with LUMENARCH_TEST.
base::process::Command wait_command(std::vector<std::string> args, int limit_ms, int period_ms) {
  base::process::Command cmd(LUMENARCH_DESKTOP_BIN);
  cmd.arg("--agent-wait-generation");
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.set_env("LUMENARCH_TEST", "1");
  cmd.set_env("LUMENARCH_AGENT_WAIT_LIMIT_MS", std::to_string(limit_ms));
  cmd.set_env("LUMENARCH_AGENT_WAIT_PERIOD_MS", std::to_string(period_ms));
  return cmd;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// The default limit of 3 s lets a case that wrongly keeps waiting end with the timeout text, well
// inside the 20 s allowed for the process.
Outcome run_wait(std::vector<std::string> args, int limit_ms = 3000, int period_ms = 20) {
  auto r = base::process::run(wait_command(std::move(args), limit_ms, period_ms), 20s);
  EXPECT_TRUE(r) << r.error().display();
  // EXPECT_TRUE does not return, so this keeps a failed run from being dereferenced.
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  // A process that ended without an exit code gives -1, which matches neither the expected 0 nor
  // 1.
  return Outcome{r->status.code.value_or(-1), r->stdout_data, r->stderr_data};
}

// A request folder named after the request id, with its bridge files.
struct RequestDir {
  // Must stay above dir, whose initialiser calls tmp.path(); members are initialised in
  // declaration order.
  TempDir tmp;
  fs::path dir = tmp.path() / "req-1";
  RequestDir() {
    fs::create_directories(dir / "generation-requests");
    fs::create_directories(dir / "generation-responses");
  }
  // The file repeats the folder's name, so the command finds it only if it takes "req-1" correctly
  // from the path it was given.
  fs::path request() const { return dir / "generation-requests" / "req-1.json"; }
  fs::path response() const { return dir / "generation-responses" / "req-1.json"; }
  void put_request(const std::string& json) const { write_file(request(), json); }
  // Written under a temporary name and renamed into place, as the application does.
  void put_response(const std::string& json) const {
    fs::path tmp = response();
    tmp += ".tmp";
    write_file(tmp, json);
    // A rename replaces the target in one step, so a polling child sees the former state or the
    // full new answer, not a half-written file.
    fs::rename(tmp, response());
  }
};

// "extra" has no counterpart in the response, so the passing cases also show that unknown request
// fields are not compared.
std::string request_json(const std::string& id) {
  return R"({"id":")" + id + R"(","prompt":"一只猫","images":["a.png"],"ratio":null,"extra":1})";
}
// The keys are unsorted and é is written as an escape, so the output can be told from a plain copy
// of the file. generation_tail is pasted behind "images" and must be empty or begin with a comma.
std::string response_json(const std::string& id, const std::string& generation_tail = R"(,"ratio":null)") {
  return R"({"response":{"z":1,"a":"\u00e9\n"},"generation":{"prompt":"一只猫","id":")" + id +
         R"(","images":["a.png"])" + generation_tail + R"(},"note":"x"})";
}

// Covers all three channels: a failure exits with 1, writes its message and one newline to stderr
// and leaves stdout empty.
void expect_failure(const Outcome& o, const std::string& message) {
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, message + "\n");
  EXPECT_EQ(o.out, "");
}

TEST(AgentWait, UsageLine) {
  // No, one and three arguments, the counts around the two that are right.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"dir"}, {"dir", kId, "x"}})
    expect_failure(run_wait(args), "用法：--agent-wait-generation 请求目录 生图调用UUID");
}

TEST(AgentWait, CallUuid) {
  // The third id has eleven digits in its last group instead of twelve, and the fourth is not
  // UTF-8. No request file exists, so the id must be checked before the file is looked for.
  RequestDir d;
  for (const char* bad : {"", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c", "\xff\xfe"})
    expect_failure(run_wait({d.dir.string(), bad}), "生图调用 UUID 无效");
}

TEST(AgentWait, RequestDirectory) {
  // None of these gives a usable folder name: the root, a parent step, dots alone, an empty path,
  // and a last component that is not UTF-8.
  for (const char* bad : {"/", "a/..", ".", "./.", "", "a/\xff"})
    expect_failure(run_wait({bad, kId}), "请求目录无效");
}

TEST(AgentWait, AnswersWithTheWholeResponseCompactAndSorted) {
  RequestDir d;
  d.put_request(request_json(kId));
  d.put_response(response_json(kId));
  // Trailing "/" and "." components are ignored when taking the name.
  for (const std::string& dir : {d.dir.string(), d.dir.string() + "/", d.dir.string() + "/."}) {
    Outcome o = run_wait({dir, kId});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              R"({"generation":{"id":")" + std::string(kId) +
                  R"(","images":["a.png"],"prompt":"一只猫","ratio":null},"note":"x","response":{"a":"é\n","z":1}})"
                  "\n");
  }
}

TEST(AgentWait, EndedRequestWinsOverAnAnswer) {
  RequestDir d;
  d.put_request(request_json(kId));
  d.put_response(response_json(kId));
  // Request and answer would succeed by themselves, so the failure can come only from this file.
  write_file(d.dir / "completion.json", "{}");
  expect_failure(run_wait({d.dir.string(), kId}), "Agent 请求已结束或停止");
}

TEST(AgentWait, RequestChecks) {
  RequestDir d;
  expect_failure(run_wait({d.dir.string(), kId}), "生图请求不存在；请先提交请求文件");
  d.put_request(request_json(kOtherId));
  expect_failure(run_wait({d.dir.string(), kId}), "生图调用身份已改变，停止等待");
  // Valid JSON that is not an object counts as a changed identity, not as a broken file.
  d.put_request("[1]");
  expect_failure(run_wait({d.dir.string(), kId}), "生图调用身份已改变，停止等待");
  // The text is six characters long, so the parser runs out of input at column 6.
  d.put_request(R"({"id":)");
  expect_failure(run_wait({d.dir.string(), kId}), "生图桥文件无效：EOF while parsing a value at line 1 column 6");
  // Seven characters before the id, 36 for the id and two after it make 45; the space is column 46
  // and the stray x column 47.
  d.put_request(R"({"id":")" + std::string(kId) + R"("} x)");
  expect_failure(run_wait({d.dir.string(), kId}), "生图桥文件无效：trailing characters at line 1 column 47");
}

TEST(AgentWait, CaseOfTheCallIdMatters) {
  RequestDir d;
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  d.put_request(request_json(kId));
  // Both spellings name the same UUID, yet the ids are compared as text.
  expect_failure(run_wait({d.dir.string(), upper}), "生图调用身份已改变，停止等待");
  d.put_request(request_json(upper));
  d.put_response(response_json(upper));
  EXPECT_EQ(run_wait({d.dir.string(), upper}).code, 0);
  // The URN form passes the UUID check too, and is matched and printed exactly as given.
  const std::string urn = std::string("urn:uuid:") + kId;
  d.put_request(request_json(urn));
  d.put_response(response_json(urn));
  Outcome o = run_wait({d.dir.string(), urn});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(urn), std::string::npos);
}

TEST(AgentWait, ResponseMustMatchTheRequest) {
  RequestDir d;
  d.put_request(request_json(kId));
  // An absent "ratio" counts as null and matches the request's null.
  d.put_response(response_json(kId, ""));
  EXPECT_EQ(run_wait({d.dir.string(), kId}).code, 0);

  struct Case {
    std::string request_ratio, response_tail;
  };
  // Equality is strict about type and content: 1 and 1.0 differ in both directions, as do a sign,
  // a trailing space and the order of an array. A null member inside an object is not the same as
  // a missing one, unlike a missing "ratio" itself.
  for (const auto& c : {Case{"1", R"(,"ratio":1.0)"}, Case{"1.0", R"(,"ratio":1)"}, Case{"1", R"(,"ratio":-1)"},
                        Case{"\"1:1\"", R"(,"ratio":"1:1 ")"}, Case{"[1,2]", R"(,"ratio":[2,1])"},
                        Case{"{\"a\":1}", R"(,"ratio":{"a":1,"b":null})"}, Case{"null", R"(,"ratio":false)"}}) {
    d.put_request(R"({"id":")" + std::string(kId) + R"(","prompt":"一只猫","images":["a.png"],"ratio":)" + c.request_ratio + "}");
    d.put_response(response_json(kId, c.response_tail));
    expect_failure(run_wait({d.dir.string(), kId}), "生图响应与请求不一致");
  }
  d.put_request(request_json(kId));
  // "generation" matches in both files from here on, so "response" alone is at fault: first an
  // array, then absent.
  d.put_response(R"({"generation":{"id":")" + std::string(kId) + R"(","prompt":"一只猫","images":["a.png"]},"response":[]})");
  expect_failure(run_wait({d.dir.string(), kId}), "生图响应与请求不一致");
  d.put_response(R"({"generation":{"id":")" + std::string(kId) + R"(","prompt":"一只猫","images":["a.png"]}})");
  expect_failure(run_wait({d.dir.string(), kId}), "生图响应与请求不一致");
}

TEST(AgentWait, BridgeFileSizeLimit) {
  RequestDir d;
  std::string base = request_json(kId);
  // Trailing spaces change the size but not the JSON. This file has exactly kBridgeFileLimit bytes
  // and is read; the one below has a single byte more and is refused.
  d.put_request(base + std::string(kBridgeFileLimit - base.size(), ' '));
  d.put_response(response_json(kId));
  EXPECT_EQ(run_wait({d.dir.string(), kId}).code, 0);
  d.put_request(base + std::string(kBridgeFileLimit + 1 - base.size(), ' '));
  expect_failure(run_wait({d.dir.string(), kId}), "生图桥文件过大");
}

TEST(AgentWait, ReadFailuresUseTheSystemText) {
  RequestDir d;
  // A directory in the file's place exists, so it is not reported as missing; reading it fails
  // with EISDIR, number 21.
  fs::create_directories(d.request());
  expect_failure(run_wait({d.dir.string(), kId}), "Is a directory (os error 21)");
}

TEST(AgentWait, TimesOutWithoutAnAnswer) {
  RequestDir d;
  d.put_request(request_json(kId));
  auto start = std::chrono::steady_clock::now();
  expect_failure(run_wait({d.dir.string(), kId}, 300, 20), "等待生图响应超时；保留原调用 id，不要重复生图");
  // Only a lower bound is checked, since process start-up adds an unknown time to the 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(AgentWait, AnswerRenamedIntoPlaceWhileWaiting) {
  RequestDir d;
  d.put_request(request_json(kId));
  auto child = base::process::Child::spawn(wait_command({d.dir.string(), kId}, 10000, 20));
  ASSERT_TRUE(child) << child.error().display();
  std::this_thread::sleep_for(200ms);
  // The limit is 10 s, so an exit after 200 ms could not be the timeout.
  ASSERT_FALSE(child->try_wait().value()) << "ended before the answer came";
  d.put_response(response_json(kId));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(child->take_stdout().find("\"response\":{\"a\":\"é\\n\",\"z\":1}"), std::string::npos);
  EXPECT_EQ(child->take_stderr(), "");
}

TEST(AgentWait, AnswerOfAnotherCallIsWaitedPast) {
  RequestDir d;
  d.put_request(request_json(kId));
  // Unlike a wrong ratio under the right id, which fails at once, an answer with a foreign id is
  // ignored and may still be replaced by the right one.
  d.put_response(response_json(kOtherId));
  auto child = base::process::Child::spawn(wait_command({d.dir.string(), kId}, 10000, 20));
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(child->try_wait().value()) << "the other call's answer ended the wait";
  d.put_response(response_json(kId));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  // Only another call's answer: the wait runs to its limit.
  d.put_response(R"({"generation":{"id":")" + std::string(kOtherId) + R"("},"response":{}})");
  expect_failure(run_wait({d.dir.string(), kId}, 200, 20), "等待生图响应超时；保留原调用 id，不要重复生图");
}

TEST(AgentWait, RequestReplacedWhileWaitingEndsTheWait) {
  RequestDir d;
  d.put_request(request_json(kId));
  auto child = base::process::Child::spawn(wait_command({d.dir.string(), kId}, 10000, 20));
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(150ms);
  // The child has normally accepted the request by now, so ending with this text shows that the
  // file is looked up again while waiting.
  fs::remove(d.request());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(child->take_stderr(), "生图请求不存在；请先提交请求文件\n");
}

TEST(AgentWait, TimingSeamsNeedTheTestSwitch) {
  RequestDir d;
  d.put_request(request_json(kId));
  // A limit of 0 would end the wait at once if it were heeded, so a child alive after 500 ms has
  // ignored it.
  auto cmd = wait_command({d.dir.string(), kId}, 0, 20);
  cmd.remove_env("LUMENARCH_TEST");
  auto child = base::process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(500ms);
  // With the product's 1800 s limit it is still waiting.
  EXPECT_FALSE(child->try_wait().value());
  ASSERT_TRUE(child->kill());
}

TEST(ReadBridgeJson, AbsentDocumentAndFailure) {
  TempDir tmp;
  auto absent = read_bridge_json(tmp.path() / "none.json");
  ASSERT_TRUE(absent);
  // A missing file is a success with an empty optional, not an error.
  EXPECT_FALSE(*absent);
  write_file(tmp.path() / "a.json", " {\"b\":1,\"a\":[1.0,-2]} \n");
  auto doc = read_bridge_json(tmp.path() / "a.json");
  ASSERT_TRUE(doc && *doc);
  // 1.0 stays a float when read, which is what lets a ratio of 1 and one of 1.0 differ.
  EXPECT_TRUE((**doc)["a"][0].is_float());
  // The error falls on the 128th opening bracket, before any closing one is read.
  write_file(tmp.path() / "deep.json", std::string(128, '[') + std::string(128, ']'));
  EXPECT_EQ(read_bridge_json(tmp.path() / "deep.json").error(), "生图桥文件无效：recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace lumenarch::app
