// The answering side of agents' generation requests through the bridge:
// the request file's checks, a card whose run has ended, the job's state
// from planted rows, the response file, and the program's own wait mode
// printing what the response command wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;
using namespace std::chrono_literals;

// The card's id, which names the request and response files. The id inside them is the one below,
// so the two must not be mixed up.
const std::string kId = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kCall = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The prompt goes in unescaped, so it must not contain quotes or backslashes. The second argument
// is raw JSON that begins with a comma, or is empty to leave out the ratio; the third is the whole
// image array.
std::string request_json(const std::string& prompt, const std::string& more = R"(,"ratio":"16:9")",
                         const std::string& images = R"(["/refs/a.png"])") {
  return R"({"id":")" + kCall + R"(","prompt":")" + prompt + R"(","images":)" + images + more + "}";
}

// A generation fixture: tests plant an agent's request file, then read it and answer it through
// the bridge. The same pair of subfolders exists in two places, directly in the inbox and in a
// Codex card's folder, so both path helpers take the folder they belong to.
struct Generations {
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  std::unique_ptr<LibraryApp> app;
  Generations() {
    fs::create_directories(src);
    app = std::make_unique<LibraryApp>(std::vector<std::string>{"LUMENARCH_BACKEND_SOURCE_DIR=" + src.string()});
  }
  fs::path inbox() const { return checkout / ".agent-z/qv-inbox"; }
  fs::path request_file(const fs::path& folder) const { return folder / "generation-requests" / (kId + ".json"); }
  fs::path response_file(const fs::path& folder) const { return folder / "generation-responses" / (kId + ".json"); }
  Answer request() { return app->call("agent_qv_workflow_generation_request", R"({"requestId":")" + kId + R"("})"); }
  // The caller sends the request back along with its response, so that the program can tell
  // whether the file changed in the meantime.
  Answer respond(const std::string& generation, const std::string& response) {
    return app->call("agent_qv_workflow_generation_response",
                     R"({"requestId":")" + kId + R"(","generation":)" + generation + R"(,"response":)" + response + "}");
  }
};

TEST(AgentQvGenerationE2E, RequestFileChecks) {
  Generations t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  EXPECT_EQ(t.request().json, "null") << "nothing asked yet";
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string bad = "Agent 生图请求格式无效";
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: the request is answered
  };
  // The prompt limit counts UTF-16 units: an emoji is two, so 6000 of them make exactly 12000 and
  // one more letter is too many. An absolute reference need not exist, but a relative one is
  // refused. Unknown and repeated keys fail in parsing. The size rows pad a valid request with
  // trailing spaces, which JSON allows, so the byte count alone decides.
  const Case cases[] = {
      {"a prompt of 12000 units", request_json(repeat("a", 12000)), ""},
      {"a prompt of 12001 units", request_json(repeat("a", 12001)), bad},
      {"6000 emoji", request_json(repeat("😀", 6000)), ""},
      {"6001 emoji", request_json(repeat("😀", 6000) + "a"), bad},
      {"a prompt of spaces", request_json("   "), bad},
      {"ratio 21:9", request_json("p", R"(,"ratio":"21:9")"), bad},
      {"no ratio", request_json("p", ""), ""},
      {"a relative reference", request_json("p", "", R"(["refs/a.png"])"), bad},
      {"an absolute reference that is not there", request_json("p", "", R"(["/nowhere/x.png"])"), ""},
      {"an id that is no UUID", R"({"id":"call-1","prompt":"p","images":[]})", bad},
      {"a provider key", request_json("p", R"(,"provider":"codex")"), "json: "},
      {"a key given twice", request_json("p", R"(,"prompt":"q")"), "json: "},
      {"exactly 128000 bytes", request_json("p") + std::string(128000 - request_json("p").size(), ' '), ""},
      {"128001 bytes", request_json("p") + std::string(128001 - request_json("p").size(), ' '),
       "Agent 生图请求过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file and no response is ever stored, so the rows do not affect
    // one another.
    write_file(t.request_file(t.inbox()), c.file);
    const auto r = t.request();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["id"].as_string(), kCall);
    } else {
      // A prefix is enough, since parse errors go on with details after "json: ".
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    }
  }
  // The record in its written form: all four keys, ratio null when absent.
  write_file(t.request_file(t.inbox()), request_json("画一只猫", ""));
  EXPECT_EQ(t.request().json,
            R"({"id":")" + kCall + R"(","images":["/refs/a.png"],"prompt":"画一只猫","ratio":null})");

  // A Codex card whose run has ended has nobody waiting.
  const fs::path card = t.inbox() / "codex" / kId;
  // With request.json present and no run in the program, the card counts as ended, and its request
  // is answered with null although the file is valid.
  write_file(card / "request.json", "{}");
  write_file(t.request_file(card), request_json("p"));
  EXPECT_EQ(t.request().json, "null");
}

TEST(AgentQvGenerationE2E, ResponsesAndTheWaitMode) {
  Generations t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  // The card folder of a Codex card, as the wait mode reads it.
  const fs::path card = t.inbox() / "codex" / kId;
  // request.json is left out on purpose: with it the card would count as ended, and the request
  // would be answered with null.
  fs::create_directories(card);
  const std::string request = request_json("画一只猫");
  write_file(t.request_file(card), request);
  ASSERT_EQ(t.request().error, "") << "a card folder without request.json is read";
  // Same id but another prompt than the file holds. The response is refused and no file is
  // written, so the agent goes on waiting.
  EXPECT_EQ(t.respond(request_json("画一只狗"), "{}").error, "Agent 生图请求在执行期间被修改");
  EXPECT_FALSE(fs::exists(t.response_file(card)));

  const std::string response = R"({"images":["/lib/out/1.png"],"error":null})";
  ASSERT_EQ(t.respond(request, response).json, "null");
  // The stored document wraps the response in a field of its own; the whole of it is what the wait
  // mode prints further down.
  const json::Value stored = *json::parse(read_file(t.response_file(card)));
  EXPECT_EQ(json::to_string(stored["response"]), R"({"error":null,"images":["/lib/out/1.png"]})");
  EXPECT_EQ(t.request().json, "null") << "answered";
  const std::string first = read_file(t.response_file(card));
  // A second response is accepted without an error but changes nothing, so a caller may repeat
  // itself.
  EXPECT_EQ(t.respond(request, R"({"error":"again"})").json, "null");
  EXPECT_EQ(read_file(t.response_file(card)), first) << "the first answer stands";
  // With an answer on disk, a request that differs gets another error than the one above, where no
  // answer existed yet.
  EXPECT_EQ(t.respond(request_json("p", "", "[]"), "{}").error, "Agent 生图响应身份不匹配");

  // The wait mode prints the document the command wrote.
  base::process::Command wait(LUMENARCH_DESKTOP_BIN);
  // The wait mode takes the card's folder and the id of the request, not the id of the card. The
  // answer is already there, so the 20 seconds are just a bound.
  wait.args = {"--agent-wait-generation", card.string(), kCall};
  wait.set_env("LUMENARCH_TEST", "1");
  auto out = base::process::run(wait, 20s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status.code, 0) << out->stderr_data;
  // Both sides are parsed and written again, so spacing does not matter.
  EXPECT_EQ(json::to_string(*json::parse(out->stdout_data)), json::to_string(stored)) << out->stdout_data;

  // The same id with another prompt, after the answer.
  write_file(t.request_file(card), request_json("画两只猫"));
  const std::string changed = "Agent 生图请求使用相同 id 修改了参数";
  EXPECT_EQ(t.request().error, changed);
  EXPECT_EQ(t.respond(request_json("画两只猫"), "{}").error, changed);

  fs::remove_all(t.inbox());
  // With the whole inbox gone there is nothing to compare with. The rest of the message depends on
  // the system, hence the prefix.
  EXPECT_TRUE(t.respond(request, "{}").error.starts_with("io: ")) << "no request and no response";
}

TEST(AgentQvGenerationE2E, JobStateFromPlantedRows) {
  Generations t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  t.app->add_asset({.id = "a1", .name = "one"});
  t.app->add_asset({.id = "a2", .name = "two"});
  // The job's payload names its turn, k1, which has to agree with the turn the caller asks about.
  const std::string job = R"({"id":"J1","provider":"jimeng","status":"running","prompt":"p","created_at":1,"turn_key":"k1"})";
  // Doubled braces are literal, so the payload of J2 is a lone brace and cannot be parsed. Of the
  // generation_meta rows, n2 and n1 belong to turn k1 and are inserted with the later one first,
  // n0 is not JSON, and n3 names the same job with another turn, so it must not add a2 again.
  t.app->sql(fmt::format(
      "INSERT INTO task_queue (id, kind, payload, status, error, created_at) VALUES "
      "('J1', 'generation', '{}', 'running', NULL, 1), ('J2', 'generation', '{{', 'failed', 'x', 1), "
      "('J3', 'generation', '{}', 'queued', NULL, 1);"
      "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
      "('n2', 'a2', 'generation_meta', '{{\"job_id\":\"J1\",\"turn_key\":\"k1\"}}', 5), "
      "('n1', 'a1', 'generation_meta', '{{\"job_id\":\"J1\",\"turn_key\":\"k1\"}}', 3), "
      "('n0', 'a1', 'generation_meta', 'not json', 1), "
      "('n3', 'a2', 'generation_meta', '{{\"job_id\":\"J1\",\"turn_key\":\"k0\"}}', 1);",
      job, R"({"id":"J3","provider":"jimeng","status":"queued","prompt":"p","created_at":1,"turn_key":"k3"})"));
  // Paths are given when the assets are added, so they are read back instead of being assumed.
  const std::string a1 = t.app->scalar("SELECT store_path FROM assets WHERE id = 'a1'");
  const std::string a2 = t.app->scalar("SELECT store_path FROM assets WHERE id = 'a2'");
  auto call = [&](const std::string& id, const std::string& turn) {
    return t.app->call("agent_qv_workflow_generation_job", R"({"jobId":")" + id + R"(","turnKey":")" + turn + R"("})");
  };
  EXPECT_EQ(call("J1", "k1").json, R"({"error":null,"images":[")" + a1 + R"(",")" + a2 + R"("],"status":"running"})")
      << "a malformed payload is passed over";
  EXPECT_EQ(call("J3", "k3").json, R"({"error":null,"images":[],"status":"queued"})");
  // The job exists, but its own turn is k1. The n3 row for k0 does not make that turn valid.
  EXPECT_EQ(call("J1", "k0").error, "Agent 生图任务轮次不匹配");
  // The row's kind is right, yet a payload that cannot be parsed is reported as a wrong type,
  // while an unknown job id below is answered with null.
  EXPECT_EQ(call("J2", "k1").error, "Agent 生图任务类型无效");
  EXPECT_EQ(call("J9", "k1").json, "null");
}

}  // namespace
}  // namespace lumenarch::e2e
