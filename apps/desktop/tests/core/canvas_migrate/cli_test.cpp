// The built program: its command-line grammar, the usage and failure lines,
// and what a success writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canvas_migrate/cli.hpp"
#include "core/canvas_migrate/fixture.hpp"

namespace lumenarch::core::canvas_migrate {
namespace {

using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// A command line outside the grammar ends with exit code 2, the usage text on the error stream and
// nothing on standard output. Code 1 is kept for commands that were understood but failed.
TEST(CanvasMigrateCli, CommandLinesOutsideTheGrammarGetTheUsage) {
  TempDir dir;
  // The file exists, so a rejection can only come from the command line and not from a missing
  // database.
  write_file(dir / "a.db", "");
  const std::string db = (dir / "a.db").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Command words must match exactly: case, abbreviations and option spellings are not forgiven,
  // and the number of paths is fixed for each command. The word with the byte 0xFF checks that
  // invalid UTF-8 is answered with the usage as well.
  const std::vector<Case> cases = {
      {"no arguments", {}},
      {"preview without a path", {"preview"}},
      {"backup-copy without a path", {"backup-copy"}},
      {"backup-copy with only a source", {"backup-copy", db}},
      {"backup-copy with three paths", {"backup-copy", db, (dir / "canvas-migrate-copy-1/x.db").string(), db}},
      {"preview with two paths", {"preview", db, db}},
      {"run-copy without a path", {"run-copy"}},
      {"run-copy with two paths", {"run-copy", db, db}},
      {"a capital letter", {"Preview", db}},
      {"help", {"help", db}},
      {"--help", {"--help", db}},
      {"an abbreviation", {"backup", db}},
      {"a word that is not UTF-8", {"pre\xffview", db}},
      {"an empty word", {"", db}},
  };
  for (const Case& c : cases) {
    const test::ToolRun run = test::run_tool(c.args);
    EXPECT_EQ(run.code, 2) << c.name;
    EXPECT_EQ(run.err, kUsage) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(CanvasMigrateCli, FailureLines) {
  TempDir dir;
  // Long enough to be read as a database header, but without SQLite's signature.
  write_file(dir / "text.db", std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // In the second case the single invalid byte 0xFF is shown as U+FFFD, whose UTF-8 form is the
  // three bytes EF BF BD. The third case has a source that is no database either, yet the
  // destination is what gets reported, so that check comes first.
  const std::vector<Case> cases = {
      {"a database failure keeps its prefix", {"preview", (dir / "text.db").string()},
       "canvas_migrate: db: file is not a database\n"},
      {"a path that is not UTF-8 is passed on and shown with U+FFFD", {"preview", (dir / "no\xff.db").string()},
       "canvas_migrate: 无法定位数据库 " + (dir / "no\xEF\xBF\xBD.db").string() + ": No such file or directory (os error 2)\n"},
      {"backup-copy refusal", {"backup-copy", (dir / "text.db").string(), (dir / "copy.db").string()},
       "canvas_migrate: 拒绝备份：目标必须位于 canvas-migrate-copy-* 演练目录\n"},
  };
  for (const Case& c : cases) {
    const test::ToolRun run = test::run_tool(c.args);
    // Failures leave standard output empty, so a caller reading it never takes an error for a
    // result.
    EXPECT_EQ(run.code, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(CanvasMigrateCli, SuccessWritesTheTextAndOneLineFeed) {
  TempDir dir;
  // An empty file is a valid SQLite database without tables, so preview succeeds on it.
  write_file(dir / "a.db", "");
  std::filesystem::create_directory(dir / "canvas-migrate-copy-x");
  // The logging filter of the environment adds nothing: the tool has no log.
  const test::ToolRun preview = test::run_tool({"preview", (dir / "a.db").string()}, std::nullopt, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(preview.code, 0);
  EXPECT_EQ(preview.err, "");
  ASSERT_TRUE(preview.out.ends_with("}\n"));
  EXPECT_FALSE(preview.out.ends_with("\n\n"));
  // The whole output must parse as one JSON object, so a stray log line would fail here.
  EXPECT_TRUE(test::parse(preview.out).is_object());

  // A relative destination is printed absolute.
  const test::ToolRun copy = test::run_tool({"backup-copy", "a.db", "canvas-migrate-copy-x/b.db"}, dir.path());
  // The tool ran with the temporary folder as its working directory, which is what the two
  // relative paths refer to.
  EXPECT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(copy.err, "");
  // The printed path is resolved, so the expected one is built from the canonical folder.
  EXPECT_EQ(copy.out, std::filesystem::canonical(dir.path()).string() + "/canvas-migrate-copy-x/b.db\n");
}

}  // namespace
}  // namespace lumenarch::core::canvas_migrate
