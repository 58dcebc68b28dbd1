// The terminal launcher: the line it hands over and the terminal program it
// starts (a recording fake on $TERMINAL).
#include <gtest/gtest.h>

#include <thread>

#include "commands/generation/call_support.hpp"
#include "shell/terminal.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace fs = std::filesystem;
using base::process::Command;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using namespace std::chrono_literals;

TEST(TerminalLine, QuotesEveryWordButTheFirst) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // A single quote cannot stand inside single quotes, so it's closes the quotes, adds an escaped
  // quote and reopens them. The byte ff is not valid UTF-8 and turns into EF BF BD, the
  // replacement character.
  const Case quoting[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"$HOME `x`", "'$HOME `x`'"},
      {"bad\xff", "'bad\xEF\xBF\xBD'"},
  };
  for (const Case& c : quoting) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;

  // The expected line lists the removals before the assignments, since env takes its options
  // first. Each group is sorted by name whatever the order of the calls: B_GONE was removed last
  // but comes first. The working folder is left out.
  Command cmd("/opt/my tools/codex", {"resume", "it's"});
  cmd.set_env("CODEX_HOME", "/home/u/.codex");
  cmd.remove_env("OPENAI_API_KEY");
  cmd.set_env("A_FIRST", "1");
  cmd.remove_env("B_GONE");
  cmd.in_dir("/not/carried");
  EXPECT_EQ(terminal_line(cmd),
            "/usr/bin/env -u 'B_GONE' -u 'OPENAI_API_KEY' 'A_FIRST=1' 'CODEX_HOME=/home/u/.codex' "
            "'/opt/my tools/codex' 'resume' 'it'\\''s'");
  EXPECT_EQ(terminal_line(Command("/bin/dreamina", {"login"})), "/usr/bin/env '/bin/dreamina' 'login'");
}

// Scratch folder for a fake terminal, which writes its arguments to argv while the command it runs
// creates the file done.
struct FakeTerminal : ::testing::Test {
  TempDir dir;
  std::string record = (dir / "argv").string();

  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    // The launcher may return while the window still works, so this waits up to 300 times 10 ms, 3
    // seconds, for the marker.
    for (int i = 0; i < 300 && !fs::exists(dir / "done"); ++i) std::this_thread::sleep_for(10ms);
    std::string text = lumenarch::testing::read_file(record);
    std::size_t start = 0;
    // Splits at newlines. The fake ends each argument with one, and the loop relies on that to
    // move on.
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
};

TEST_F(FakeTerminal, StartsTheTerminalWithTheLineAndRunsIt) {
  // Writes its arguments one per line, then drops the first three, -e, /bin/sh and -c, and runs
  // the fourth, the line itself, as a terminal would.
  const std::string term = lumenarch::testing::executable_script(
      dir / "term", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + "\nshift 3; exec /bin/sh -c \"$1\"\n");
  ScopedEnv env("TERMINAL", term.c_str());
  // The line itself runs in the "window": the program sees its arguments unchanged.
  const std::string tool = lumenarch::testing::executable_script(
      dir / "my tool", "printf '%s|' \"$@\" > '" + (dir / "ran").string() + "'; touch '" + (dir / "done").string() + "'\n");
  Command cmd(tool, {"login", "it's"});
  SystemTerminal t;
  ASSERT_TRUE(t.run_in_terminal(cmd));
  // Has to come before the read of ran: recorded waits for done, which the tool creates only after
  // it has written ran.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"-e", "/bin/sh", "-c", terminal_line(cmd)}));
  EXPECT_EQ(lumenarch::testing::read_file(dir / "ran"), "login|it's|");
}

TEST_F(FakeTerminal, AFailingTerminalGivesItsErrorAndASlowOneCountsAsOpened) {
  SystemTerminal t;
  {
    // Blanks around the message check that the error text is trimmed.
    const std::string term = lumenarch::testing::executable_script(dir / "bad", "echo '  no display here  ' >&2\nexit 1\n");
    ScopedEnv env("TERMINAL", term.c_str());
    auto r = t.run_in_terminal(Command("/bin/true"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no display here");
  }
  {
    // Would fail too, but only after 3 seconds. The launcher has to return before that, so success
    // here means the terminal was still running when it stopped watching.
    const std::string term = lumenarch::testing::executable_script(dir / "slow", "sleep 3; exit 1\n");
    ScopedEnv env("TERMINAL", term.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.run_in_terminal(Command("/bin/true")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2800ms);
  }
  {
    ScopedEnv env("TERMINAL", "   ");  // blank: the default terminal, here missing
    // The folder holds only the fake scripts, so no default terminal is found in it.
    ScopedEnv path("PATH", dir.path().c_str());
    auto r = t.run_in_terminal(Command("/bin/true"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found()) << r.error().display();
  }
}

TEST(OpenDreaminaLogin, HandsTheToolToTheTerminal) {
  TempDir dir;
  lumenarch::testing::TestApp app;
  const std::string tool = lumenarch::testing::executable_script(dir / "dreamina", "exit 0\n");
  {
    // Names the tool outright, so the command hands over exactly this path.
    ScopedEnv bin("LUMENARCH_DREAMINA_BINARY", tool.c_str());
    EXPECT_EQ(commands::testing::call(app, "open_dreamina_login"), R"("ok":null)");
    ASSERT_EQ(app.platform_.terminal.commands().size(), 1u);
    EXPECT_EQ(terminal_line(app.platform_.terminal.commands()[0]), "/usr/bin/env '" + tool + "' 'login'");
    // From here on the recording terminal refuses; the command has to pass its error on with its
    // own prefix.
    app.platform_.terminal.set_failure(IoError::custom("refused by the desktop"));
    EXPECT_EQ(commands::testing::call(app, "open_dreamina_login"), R"("err":"即梦: 启动 Terminal 失败: refused by the desktop")");
  }
  ScopedEnv bin("LUMENARCH_DREAMINA_BINARY", "");
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv path("PATH", dir.path().c_str());
  // PATH leads to this folder, so the tool must be gone for the lookup to come up empty.
  fs::remove(dir / "dreamina");
  EXPECT_EQ(commands::testing::call(app, "open_dreamina_login"), R"("err":"即梦: 未检测到 dreamina CLI，请先安装")");
  // The accepted and the refused launch were both recorded. The last call added none, so it
  // stopped before it reached the terminal.
  EXPECT_EQ(app.platform_.terminal.commands().size(), 2u);
}

}  // namespace
}  // namespace lumenarch::shell
