/*
 * Checks the parts of the Codex command line support that need no running tool: the search path
 * and environment of the command, the reading of events and plain output, and the search for image
 * files. Events are folded one by one into a TurnTracker, and failure_detail later weighs that
 * tracker against the exit, the output and stderr; the tests take these two steps apart. The path
 * and profile depend on HOME and PATH in the process environment, so each test sets them with
 * ScopedEnv before it calls. File searches run in temporary folders.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex/codex_cli.hpp"
#include "json/parse.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::codex_cli {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// These two folders are expected in every path, after the tool's own folder and before those under
// HOME.
const std::string kFixed = "/opt/homebrew/bin:/usr/local/bin";

TEST(CodexCli, ExtendedPathPutsTheToolFoldersFirstAndKeepsTheInheritedPath) {
  struct Case {
    const char* home;
    const char* path;
    std::optional<fs::path> folder;
    std::string want;
  };
  // The order is tool folder, fixed folders, home folders, inherited PATH. Repeats stay, as
  // /Users/a/.local/bin in the first row shows. An unset PATH adds nothing, while an empty one
  // still adds its colon. Bytes that are not UTF-8 turn into the replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {"/Users/a", "/usr/bin:/bin", fs::path("/Users/a/.local/bin"),
       "/Users/a/.local/bin:/opt/homebrew/bin:/usr/local/bin:/Users/a/.local/bin:/Users/a/.volta/bin:"
       "/Users/a/.local/share/pnpm:/usr/bin:/bin"},
      {"/h", "/x", std::nullopt, kFixed + ":/h/.local/bin:/h/.volta/bin:/h/.local/share/pnpm:/x"},
      {nullptr, "a::b:", std::nullopt, kFixed + ":a::b:"},  // empty entries kept
      {"/h", nullptr, fs::path("/t"), "/t:" + kFixed + ":/h/.local/bin:/h/.volta/bin:/h/.local/share/pnpm"},
      {nullptr, nullptr, std::nullopt, kFixed},
      {"", "", std::nullopt, kFixed + ":"},  // an empty HOME adds no relative folders
      {nullptr, "/b\xff", fs::path("/d\xfe"), "/d\xef\xbf\xbd:" + kFixed + ":/b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home), path("PATH", c.path);
    EXPECT_EQ(extended_path(c.folder), c.want) << (c.home ? c.home : "(no HOME)") << " " << (c.path ? c.path : "-");
  }
}

TEST(CodexCli, TheCommandUsesThePrivateProfileAndDropsTheKeyVariables) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str()), p("PATH", "/usr/bin:/bin");
  const fs::path profile = home / "Library/Application Support/app.lumenarch.desktop/cli-profiles/codex";
  EXPECT_EQ(optional_codex_home(), profile);
  struct Case {
    std::string program;
    std::string path;
  };
  const std::string tail = kFixed + ":" + (home / ".local/bin").string() + ":" + (home / ".volta/bin").string() +
                           ":" + (home / ".local/share/pnpm").string() + ":/usr/bin:/bin";
  // A program given with its folder puts that folder at the front, so /opt/tools/bin/codex adds
  // /opt/tools/bin. A bare name has no folder to add.
  for (const Case& c : {Case{"/opt/tools/bin/codex", "/opt/tools/bin:" + tail}, Case{"codex", tail}}) {
    auto cmd = codex_command(c.program);
    ASSERT_TRUE(cmd) << cmd.error().display();
    EXPECT_EQ(cmd->program, c.program);
    EXPECT_TRUE(cmd->args.empty());
    using Change = std::pair<std::string, std::optional<std::string>>;
    // An empty optional removes the variable from the child instead of setting it to an empty
    // text. The vector comparison fixes the order of the changes as well.
    const std::vector<Change> want = {{"PATH", c.path},
                                      {"CODEX_HOME", profile.string()},
                                      {"OPENAI_API_KEY", std::nullopt},
                                      {"CODEX_API_KEY", std::nullopt},
                                      {"OPENAI_BASE_URL", std::nullopt},
                                      {"CODEX_AUTH_JSON", std::nullopt}};
    EXPECT_EQ(cmd->env, want) << c.program;
  }

  // Without HOME there is no private profile, and the command is refused rather than built without
  // CODEX_HOME.
  ScopedEnv none("HOME", nullptr);
  EXPECT_EQ(optional_codex_home(), std::nullopt);
  auto refused = codex_command("codex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "codex: Lumenarch app data directory unavailable");
}

// Text that does not parse is recorded as a failure and replaced by a default value, so the
// remaining events of the row still run.
json::Value ev(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CodexCli, TrackTurnEventKeepsTheLastErrorUntilTheTurnEnds) {
  const std::string long_text(600, 'x');
  // Each of these characters takes three bytes, so 500 of them are 1500 bytes. A cut at 500 bytes
  // would end inside a character.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "图";
  std::string wide500;
  for (int i = 0; i < 500; ++i) wide500 += "图";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::optional<std::string> last_error;
    bool failed;
  };
  // An error is kept trimmed until turn.completed clears it. After turn.failed neither a later
  // error nor a completion changes anything: "quota" survives both. A failure without usable
  // detail keeps the earlier error, and only if there is none does the fixed text appear.
  const std::vector<Case> cases = {
      {"error then completed", {R"({"type":"error","message":"net down"})", R"({"type":"turn.completed"})"}, {}, false},
      {"error kept", {R"({"type":"error","message":"  net down \n"})"}, "net down", false},
      {"failed is final",
       {R"({"type":"turn.failed","error":{"message":"quota"}})", R"({"type":"error","message":"later"})",
        R"({"type":"turn.completed"})"},
       "quota", true},
      {"failed without detail", {R"({"type":"turn.failed"})"}, "Codex turn.failed（未提供错误详情）", true},
      {"failed with blank detail", {R"({"type":"error","message":"e"})", R"({"type":"turn.failed","error":{"message":"  "}})"},
       "e", true},
      {"blank error changes nothing", {R"({"type":"error","message":"first"})", R"({"type":"error","message":" \t"})"},
       "first", false},
      {"message not text", {R"({"type":"error","message":5})", R"({"type":"error"})"}, {}, false},
      {"not events", {R"([1])", R"({"type":7,"message":"m"})", R"({"message":"m"})", R"("error")"}, {}, false},
      {"cut to 500 characters", {R"({"type":"error","message":")" + long_text + R"("})"}, long_text.substr(0, 500), false},
      {"characters, not bytes", {R"({"type":"turn.failed","error":{"message":")" + wide + R"("}})"}, wide500, true},
  };
  for (const auto& c : cases) {
    TurnTracker t;
    for (const auto& e : c.events) track_turn_event(t, ev(e));
    EXPECT_EQ(t.last_error, c.last_error) << c.name;
    EXPECT_EQ(t.failed, c.failed) << c.name;
  }
}

TEST(CodexCli, FailureDetailDecidesFromTheTurnTheExitAndTheOutput) {
  const std::string wide(700, 'e');
  struct Case {
    std::string name;
    const char* last_error;  // null: none kept
    bool failed, success, output;
    std::string stderr_text;
    std::optional<std::string> want;
  };
  // A failed turn is checked first and loses even with output and a good exit. Otherwise output is
  // enough for success, and so is a good exit with no kept error. In the remaining rows the kept
  // error goes before stderr, which is trimmed and cut to 500. No value means the run did not
  // fail.
  const std::vector<Case> cases = {
      {"output wins over a bad exit", nullptr, false, false, true, "oops", std::nullopt},
      {"output wins over a kept error", "kept", false, true, true, "", std::nullopt},
      {"clean success", nullptr, false, true, false, "noise", std::nullopt},
      {"success with a kept error", "kept", false, true, false, "noise", "error: kept"},
      {"bad exit, stderr", nullptr, false, false, false, "  boom \n", "stderr: boom"},
      {"bad exit, no stderr", nullptr, false, false, false, "", "stderr: "},
      {"bad exit, kept error first", "kept", false, false, false, "boom", "error: kept"},
      {"failed turn despite output", "quota", true, true, true, "", "error: quota"},
      {"stderr cut", nullptr, true, true, true, wide, "stderr: " + wide.substr(0, 500)},
  };
  for (const auto& c : cases) {
    TurnTracker t;
    // The null pointer must not reach the string inside the optional, so the field is left unset.
    if (c.last_error) t.last_error = c.last_error;
    t.failed = c.failed;
    EXPECT_EQ(failure_detail(t, c.success, c.output, c.stderr_text), c.want) << c.name;
  }
}

TEST(CodexCli, ExtractPlainReplyTakesTheTextBetweenTheMarkers) {
  struct Case {
    std::string output, want;
  };
  // The reply starts after the first line that is just "codex" and ends at "tokens used" or at the
  // end of the output; a second such line belongs to the reply. If no marker is found or nothing
  // lies between, the whole output is returned, trimmed.
  const std::vector<Case> cases = {
      {"[ts] OpenAI Codex\nworkdir: /x\ncodex\n  A red fox.\nSecond line\ntokens used: 1200\n", "A red fox.\nSecond line"},
      {"header\ncodex\nanswer without a tail\n", "answer without a tail"},
      {"header\ncodex\n   \ntokens used 3\n", "header\ncodex\n   \ntokens used 3"},  // empty between: all of it
      {"codex\nat the very start\n", "codex\nat the very start"},                 // no line feed before it
      {"a\ncodex\nfirst\ncodex\nsecond\ntokens used\n", "first\ncodex\nsecond"},
      {"  just the answer \n", "just the answer"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_plain_reply(c.output), c.want) << c.output;
}

TEST(CodexCli, CollectImageFilesTakesRegularImagesAtEveryLevelAndNoLinks) {
  TempDir d;
  const fs::path root = d / "generated_images";
  // Letter case in the extension does not matter. ".png" is a bare name without an extension, and
  // "g.png.txt" counts by its last one, so neither is taken.
  for (const char* rel : {"a.png", "b.WEBP", "sub/c.Jpg", "sub/deep/d.jpeg", "e.gif", "f", ".png", "g.png.txt"})
    write_file(root / rel, "x");
  write_file(d / "outside/secret.png", "s");
  // Both links lead out of the root. Following either would report a file that does not belong to
  // the images folder.
  fs::create_symlink(d / "outside/secret.png", root / "link.png");
  fs::create_directory_symlink(d / "outside", root / "linked_dir");
  write_file(root / "folder.png/inner.png", "x");  // a folder named like an image is walked, not taken

  std::set<fs::path> found{d / "kept.png"};  // added to, never cleared
  collect_image_files(root, found);
  const std::set<fs::path> want = {d / "kept.png", root / "a.png", root / "b.WEBP", root / "sub/c.Jpg",
                                   root / "sub/deep/d.jpeg", root / "folder.png/inner.png"};
  EXPECT_EQ(found, want);

  // A missing root, or a root that is itself a file, adds nothing and raises no error.
  std::set<fs::path> none;
  collect_image_files(d / "missing", none);
  collect_image_files(root / "a.png", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace lumenarch::codex::codex_cli
