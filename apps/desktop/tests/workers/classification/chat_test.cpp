// One chat request to the fake llama-server: what goes over the wire, how
// the server's answers end, and stops while the model computes.
#include "workers/classification/chat.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/processes.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"
#include "workers/classification/fake_llama_server.hpp"

namespace lumenarch::workers::classification {
namespace {

using namespace std::chrono_literals;
using core::classification::ChatExample;
using core::classification::ChatJudgement;
using lumenarch::testing::error_text;
using records::LocalLabel;
using testing::FakeLlamaServer;
using testing::start;

// Answers of the model speak of names, results of ids, so the two must differ for the tests to
// tell them apart.
const std::vector<LocalLabel> kLabels = {{.id = "t1", .name = "猫"}, {.id = "t2", .name = "Logo"}};
const std::string kTarget = "data:image/jpeg;base64,VEFSR0VU";

// A running fake server whose chat answers follow `scenario`.
struct Rig : testing::ServerRig {
  // Stays empty if the launch fails. The constructor can merely record that failure, so ask() and
  // the tests dereference it on the assumption that the launch worked.
  std::optional<LocalModelServer> server;

  explicit Rig(const std::string& scenario) {
    fake.scenario("1", scenario);
    auto launched = launch();
    EXPECT_TRUE(launched) << error_text(launched);
    if (launched) server.emplace(std::move(*launched));
  }
  // Returns at once with the request running on the runtime, which lets a test stop it midway or
  // watch what the fake has received. answer() is the same request, waited for.
  std::future<Result<ChatJudgement>> ask(bool discover, std::vector<ChatExample> examples = {}) {
    return start(rt, chat_classify(*server, kLabels, std::move(examples), kTarget, discover, stop()), tasks);
  }
  // The 30 s limit reports a hang but does not end it: the failed expectation lets the code go on,
  // and get() then blocks until the result is there.
  Result<ChatJudgement> answer(bool discover, std::vector<ChatExample> examples = {}) {
    auto f = ask(discover, std::move(examples));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  // Keeps the chat requests alone, so anything else asked of the server does not disturb the
  // counts. The list is read anew at each call.
  std::vector<json::Value> chats() const {
    std::vector<json::Value> out;
    for (auto& r : fake.requests())
      if (r["path"].as_string() == "/v1/chat/completions") out.push_back(r);
    return out;
  }
};

// The decisions come in the reverse order of kLabels. Matching by position would turn the first
// one, "Logo" with match true, into t1; the expected t2 shows that decisions are assigned by name.
TEST(ChatClassify, SendsTheBodyWithTheKeyAndChecksTheAnswer) {
  Rig r(FakeLlamaServer::chat_contents(
      {R"({"decisions":[{"name":"Logo","evidence":"有","match":true},{"name":"猫","evidence":"无","match":false}]})"}));
  const std::vector<ChatExample> examples = {{"data:image/jpeg;base64,RVg=", true}};
  auto judged = r.answer(false, examples);
  ASSERT_TRUE(judged) << error_text(judged);
  EXPECT_EQ(judged->matches, std::vector<std::string>{"t2"});
  ASSERT_EQ(r.chats().size(), 1u);
  EXPECT_EQ(r.chats()[0]["authorization"].as_string(), "Bearer " + r.server->api_key);
  // Compares the whole text with the core builder's output for the same arguments, so the examples
  // and the target must arrive unaltered.
  EXPECT_EQ(r.chats()[0]["body"].as_string(),
            core::classification::chat_request_body(kLabels, examples, kTarget, false));
}

// Each row gets a server of its own, so no scenario leaks into the next. The texts are compared in
// full because they are what the caller receives as the error.
TEST(ChatClassify, FailuresOfTheExchange) {
  struct Case {
    const char* what;
    std::string scenario;
    bool wrong_key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a key the server does not know", "{}", true, "本地推理返回 401 Unauthorized"},
      {"a server error", R"({"chat":[{"status":500,"body":"{}"}]})", false, "本地推理返回 500 Internal Server Error"},
      {"a body that is not JSON", R"({"chat":[{"body":"<html>"}]})", false,
       "error decoding response body: expected value at line 1 column 1。请检查网络及系统代理设置后重试"},
      {"a checked reply", FakeLlamaServer::chat_contents({"null"}), false,
       "本地模型未返回有效分类结果，此图未写入标签"},
  };
  for (const auto& c : cases) {
    Rig r(c.scenario);
    // Changed after the launch, so the server still expects the old key and just the client's copy
    // is wrong.
    if (c.wrong_key) r.server->api_key = "not-the-key";
    EXPECT_EQ(error_text(r.answer(true)), c.text) << c.what;
  }
  // No server listening any more.
  Rig r("{}");
  // The exit is awaited before the next request, which therefore meets a process that is gone and
  // not one still shutting down.
  r.server->child.kill();
  auto gone = start(r.rt, r.server->child.wait(10s), r.tasks);
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  // Only the start is fixed, as the rest carries the transport's own words. The second request
  // runs solely when the check fails, to print its text.
  EXPECT_TRUE(error_text(r.answer(true)).starts_with("本地推理失败：")) << error_text(r.answer(true));
}

TEST(ChatClassify, AReplyWithoutEndIsRefusedAtItsBoundAndHeldNoMore) {
  // A JSON start, then white space without end: it never parses early.
  // Then an ordinary answer: the refused request does not hold up the next.
  const json::Value normal = json::parse(FakeLlamaServer::chat_contents({R"({"description":"猫","tags":["猫"]})"}))
                                 .value()["chat"]
                                 .as_array()
                                 .at(0);
  // The two entries serve two requests in turn, the endless body first. Its 65536 spaces are a
  // sixteenth of the 1048576 bytes at which the reply is refused.
  Rig r(json::to_string(json::Object{
      {"chat", json::Array{json::Object{{"endless", "{\"choices\":" + std::string(65536, ' ')}}, normal}}}));
  // Made after the server's launch and before the request, so the launch does not count towards
  // the growth.
  lumenarch::testing::PeakMemory memory;
  auto f = r.ask(true);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(error_text(f.get()),
            "error reading response body: the reply's body is larger than 1048576 bytes。请检查网络及系统代理设置后重试");
  const std::uint64_t growth = memory.growth();
  RecordProperty("peak_memory_growth_bytes", std::to_string(growth));
  // The limit is 64 MiB, 64 times the bound on the body. That leaves room for the runtime's own
  // buffers while still catching a reader that keeps collecting.
  EXPECT_LT(growth, 64u << 20);
  auto next = r.answer(true);
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(next->tags, std::vector<std::string>{"猫"});
}

// A reply whose body trickles in as white space for half a minute.
std::string slow_body() {
  json::Array chunks{"{\"choices\":"};
  // 300 pieces at 100 ms each last about 30 s, longer than the 10 s and 5 s waits of the test
  // together, so the body cannot end by itself before the stop.
  for (int i = 0; i < 300; ++i) chunks.push_back(" ");
  chunks.push_back("[]}");
  return json::to_string(json::Object{
      {"chat", json::Array{json::Object{{"chunks", std::move(chunks)}, {"chunk_delay_ms", 100}}}}});
}

// The two cases stop the request at different points, and the different texts show which of the
// waits was cut short.
TEST(ChatClassify, AStopEndsTheWaitForTheAnswerOrItsBody) {
  struct Case {
    const char* what;
    std::string scenario;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"while the model computes", R"({"chat":[{"content":"{}","delay_ms":20000}]})", "已停止分类"},
      {"while the body arrives", slow_body(), "已停止本地分类任务"},
  };
  for (const auto& c : cases) {
    Rig r(c.scenario);
    auto f = r.ask(true);
    // The stop must come after the request has reached the server; an earlier one would test a
    // request that never left.
    ASSERT_TRUE(lumenarch::testing::eventually([&] { return !r.chats().empty(); }, 10s)) << c.what;
    // A second piece sent means the first one, and the head, long arrived.
    if (c.text == "已停止本地分类任务") {
      ASSERT_TRUE(lumenarch::testing::eventually([&] { return r.fake.lines("sent").size() >= 2; }, 10s)) << c.what;
    }
    // The 5 s wait below guards against a hang; the real demand is the 300 ms, far below the 20 s
    // delay or the 30 s body.
    const auto asked = std::chrono::steady_clock::now();
    r.classifier.request_stop();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms) << c.what;
    EXPECT_EQ(error_text(f.get()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace lumenarch::workers::classification
