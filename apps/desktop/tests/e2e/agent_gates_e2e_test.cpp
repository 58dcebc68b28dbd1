// The development-build gates of the agent bridges in both builds, and the
// Agent Z answers of this platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// The three texts say in Chinese that a feature is open in development builds only. Each belongs
// to one group of commands, agent_qv, agent_z or local_agent, so a command that answers with
// another group's text fails the test.
const std::string kQvGate = "Agent QV 仅在开发构建中开放";
const std::string kZGate = "Agent Z 仅在开发构建中开放";
const std::string kLocalGate = "本机 Agent 预览仅在开发构建中开放";

// A small source tree for the app to find, with a worker script and a cloud .env. src is
// initialized from dir, so dir must stay declared first. The tests create the Checkout before the
// app, which means it is destroyed after it.
struct Checkout {
  TempDir dir;
  fs::path src = dir / "apps/desktop/src";
  Checkout() {
    fs::create_directories(src);
    write_file(dir / "apps/agent-worker/src/local/cli.ts", "");
    write_file(dir / "apps/cloud/.env", "X=1\n");
  }
  // One NAME=value entry for the app's environment, pointing at src and not at the root of the
  // tree.
  std::string env() const { return "LUMENARCH_BACKEND_SOURCE_DIR=" + src.string(); }
};

// With LUMENARCH_DEVELOPMENT=0 a well-formed call gets the gate's text and a malformed one the
// decoding error, so decoding comes before the gate. The gate in turn comes before a look at the
// values: the profile "missing" isn't reported here, though the development build does so.
TEST(AgentGatesE2E, AReleaseBuildRefusesEveryCommandAfterDecoding) {
  Checkout c;
  LibraryApp app({c.env(), "LUMENARCH_DEVELOPMENT=0", "LUMENARCH_QVM_WEB_URL=http://127.0.0.1:9"});
  ASSERT_TRUE(app.started()) << app.output();
  // a1 exists, so the local_agent refusals that name it can't come from an unknown asset.
  app.add_asset({.id = "a1", .name = "x"});
  const ErrorCase cases[] = {
      {"agent_qv_chat", R"({"text":"hi","images":[]})", kQvGate},
      {"agent_qv_workflow_start", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e","instruction":"a","source":"b"})", kQvGate},
      {"agent_qv_workflow_cancel", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e"})", kQvGate},
      {"agent_qv_workflow_result", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e"})", kQvGate},
      {"agent_qv_workflow_feedback", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e","revision":1,"text":"t"})", kQvGate},
      {"agent_qv_workflow_ingest_images", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e"})", kQvGate},
      {"agent_qv_workflow_generation_request", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e"})", kQvGate},
      {"agent_qv_workflow_generation_job", R"({"jobId":"j","turnKey":"k"})", kQvGate},
      {"agent_qv_workflow_generation_response",
       R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e","generation":{"id":"x","prompt":"p","images":[]},"response":{}})", kQvGate},
      {"agent_qv_workflow_start", R"({"requestId":"1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e","instruction":"a"})",
       "invalid args `source` for command `agent_qv_workflow_start`: command agent_qv_workflow_start missing required key source"},
      {"agent_z_health", "{}", kZGate},
      {"agent_z_send", R"({"text":"hi","images":[],"imageNames":[],"visualProfileId":"missing"})", kZGate},
      {"local_agent_start", R"({"assetId":"a1","goal":"x"})", kLocalGate},
      {"local_agent_resume", R"({"runId":"local_x"})", kLocalGate},
      {"local_agent_latest", R"({"assetId":"a1"})", kLocalGate},
      {"local_agent_find_asset_id", R"({"storePath":"/nowhere/a1.png"})", kLocalGate},
      {"local_agent_compile_prompt", R"({"input":{"originalPrompt":"p","references":[]}})", kLocalGate},
      {"local_agent_health", "{}", kLocalGate},
      // Arguments are decoded first, in either build.
      {"agent_qv_chat", R"({"text":"hi"})",
       "invalid args `images` for command `agent_qv_chat`: command agent_qv_chat missing required key images"},
      {"agent_z_send", R"({"text":1,"images":[],"imageNames":[]})",
       "invalid args `text` for command `agent_z_send`: invalid type: integer `1`, expected a string"},
  };
  expect_errors(app, cases);
  EXPECT_FALSE(fs::exists(c.dir / ".agent-z")) << "a refused chat writes nothing";
}

// The same commands get past the gate here, and the answers show what is checked next. An unknown
// visual profile is reported ahead of the platform, and a wrong argument type ahead of both. The
// Windows messages are expected, so the test suits other platforms.
TEST(AgentGatesE2E, ADevelopmentBuildOpensTheGatesAndAgentZNamesWindows) {
  Checkout c;
  // The checkout is the only setting passed; LUMENARCH_DEVELOPMENT is left out, in contrast to the
  // release test.
  LibraryApp app({c.env()});
  ASSERT_TRUE(app.started()) << app.output();
  const ErrorCase cases[] = {
      {"agent_z_health", "{}", "Agent Z 仅支持 Windows"},
      {"agent_z_send", R"({"text":"hi","images":["/a.png"],"imageNames":["a"],"engine":"x"})", "Agent 仅支持 Windows"},
      {"agent_z_send", R"({"text":"hi","images":[],"imageNames":[],"visualProfileId":"missing"})", "视觉设定不存在"},
      {"agent_z_send", R"({"text":"hi","images":"a","imageNames":[]})",
       "invalid args `images` for command `agent_z_send`: invalid type: string \"a\", expected a sequence"},
  };
  expect_errors(app, cases);
  EXPECT_EQ(app.call("local_agent_health").json, "true");
  // No asset was added in this test, so an id without any run yields null and not an error.
  EXPECT_EQ(app.call("local_agent_latest", R"({"assetId":"a1"})").json, "null");
}

}  // namespace
}  // namespace lumenarch::e2e
