// open_codex_session through the command table: the checks of the id, the
// missing tool and the terminal's refusal, and the command it hands over.
#include <gtest/gtest.h>

#include "commands/generation/call_support.hpp"
#include "shell/terminal.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::generation {
namespace {

using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;

// HOME and the tool's path both point into a temporary folder, so the profile path and the program
// expected below can be worked out exactly.
TEST(OpenCodexSession, ChecksTheIdAndHandsTheResumeToTheTerminal) {
  TempDir dir;
  lumenarch::testing::TestApp app;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string tool = lumenarch::testing::executable_script(dir / "codex", "exit 0\n");
  ScopedEnv bin("LUMENARCH_CODEX_BINARY", tool.c_str());
  auto& terminal = app.platform_.terminal;

  struct Case {
    std::string args;
    std::string answer;
  };
  // Trimming comes first and knows the wide space U+3000, so an id of blanks counts as empty.
  // After that an underscore, an inner space, a semicolon or a non-ASCII letter is enough to
  // refuse it. A missing key fails earlier, while the arguments are read, and has its own wording.
  const Case refused[] = {
      {R"({"sessionId":""})", R"("err":"codex: session_id 为空")"},
      {R"({"sessionId":" \t\u3000 "})", R"("err":"codex: session_id 为空")"},
      {R"({"sessionId":"abc_def"})", R"("err":"codex: session_id 格式无效")"},
      {R"({"sessionId":"abc def"})", R"("err":"codex: session_id 格式无效")"},
      {R"({"sessionId":"abc;rm -rf"})", R"("err":"codex: session_id 格式无效")"},
      {R"({"sessionId":"会话-1"})", R"("err":"codex: session_id 格式无效")"},
      {"{}",
       R"("err":"invalid args `sessionId` for command `open_codex_session`: command open_codex_session missing required key sessionId")"},
  };
  for (const Case& c : refused) EXPECT_EQ(commands::testing::call(app, "open_codex_session", c.args), c.answer) << c.args;
  // A refused id must not open a terminal at all.
  EXPECT_TRUE(terminal.commands().empty());

  // The blanks and the newline around the id are removed, while its capitals and hyphens are kept.
  EXPECT_EQ(commands::testing::call(app, "open_codex_session", R"({"sessionId":"  0199-AbC-7 \n"})"), R"("ok":null)");
  ASSERT_EQ(terminal.commands().size(), 1u);
  const base::process::Command cmd = terminal.commands()[0];
  EXPECT_EQ(cmd.program, tool);
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"resume", "0199-AbC-7"}));
  // The command is also checked as the shell text a terminal receives: OPENAI_API_KEY is taken out
  // of the environment, CODEX_HOME names the app's own profile, and each argument is quoted
  // separately.
  const std::string line = shell::terminal_line(cmd);
  EXPECT_NE(line.find("-u 'OPENAI_API_KEY'"), std::string::npos) << line;
  const std::string codex_home =
      (dir.path() / "Library/Application Support/app.lumenarch.desktop/cli-profiles/codex").string();
  EXPECT_NE(line.find("'CODEX_HOME=" + codex_home + "'"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("'" + tool + "' 'resume' '0199-AbC-7'")) << line;

  // The terminal's own error text has to appear at the end of the answer.
  terminal.set_failure(IoError::custom("no display"));
  EXPECT_EQ(commands::testing::call(app, "open_codex_session", R"({"sessionId":"s-1"})"),
            R"("err":"codex: 启动 Terminal 失败: no display")");
  terminal.set_failure(std::nullopt);

  // The override is empty and the only PATH folder loses its codex file below, so the tool cannot
  // be found in either place.
  ScopedEnv none("LUMENARCH_CODEX_BINARY", "");
  ScopedEnv path("PATH", dir.path().c_str());
  std::filesystem::remove(dir / "codex");
  EXPECT_EQ(commands::testing::call(app, "open_codex_session", R"({"sessionId":"s-1"})"),
            R"("err":"codex: 未检测到 codex CLI，请先在设置中一键安装")");
  // The good call and the one the terminal refused were both recorded. The call without a tool
  // never got that far.
  EXPECT_EQ(terminal.commands().size(), 2u);
}

}  // namespace
}  // namespace lumenarch::commands::generation
