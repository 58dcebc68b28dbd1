// open_codex_session through the program and its terminal launcher: the
// terminal gets the resume line, and the line run there starts the fake
// Codex tool with its private profile and the session id.
#include <gtest/gtest.h>

#include <thread>

#include "codex/fake_codex.hpp"
#include "shell/terminal.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace std::chrono_literals;
using namespace lumenarch::testing;

TEST(OpenCodexSessionE2E, TheTerminalRunsTheResumeOfTheSession) {
  codex::testing::FakeCodex fake;
  TempDir dir;
  const std::string record = (dir / "argv").string();
  // A terminal that records its arguments and runs the line it was given.
  const std::string term = executable_script(
      dir / "term", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + "\nshift 3; exec /bin/sh -c \"$1\"\n");
  LibraryApp app({"TERMINAL=" + term, "OPENAI_API_KEY=sk-outer"});
  ASSERT_TRUE(app.started());

  Answer refused = app.call("open_codex_session", R"({"sessionId":"a_b"})");
  EXPECT_EQ(refused.error, "codex: session_id 格式无效");
  Answer opened = app.call("open_codex_session", R"({"sessionId":" 0199-abc "})");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.json, "null");

  for (int i = 0; i < 500 && fake.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.calls().size(), 1u);
  const json::Value call = fake.calls()[0];
  std::vector<std::string> argv;
  for (const json::Value& a : call["argv"].as_array()) argv.push_back(a.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{"resume", "0199-abc"}));
  EXPECT_EQ(call["env"]["CODEX_HOME"].as_string(), (app.app_data() / "cli-profiles/codex").string());
  EXPECT_TRUE(call["env"]["OPENAI_API_KEY"].is_null());

  const std::string recorded = read_file(record);
  EXPECT_TRUE(recorded.starts_with("-e\n/bin/sh\n-c\n/usr/bin/env ")) << recorded;
  EXPECT_NE(recorded.find("'" + codex::testing::kFakeCodex + "' 'resume' '0199-abc'"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace lumenarch::e2e
