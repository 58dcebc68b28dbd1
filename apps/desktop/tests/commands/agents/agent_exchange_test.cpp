// The exchange folder's files: request ids, the result reader's format and
// limits, the atomic JSON writer, comparable checkout paths and short
// details.
#include "commands/agents/agent_exchange.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::agent_qv {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::read_file;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// Fifty bytes: 13 digits, a hyphen at index 13 and a 36-byte UUID. The cases below depend on that
// length: `substr(0, 49)` is one byte short and an added "0" one byte long. `result()` also embeds
// this id, so a text built there matches only when it is checked against `kId`.
const std::string kId = "1712345678901-0f8e3c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// Repeats a whole UTF-8 sequence, which the fill constructor of `std::string` cannot do because it
// takes one char. "😀" is four bytes and "字" three, so the result holds `n` characters but more
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(AgentExchange, RequestIds) {
  struct Case {
    std::string name, id;
    bool ok;
  };
  // Several refused ids keep the full 50 bytes, so a length check alone would let them through. In
  // the padded UUID a 0 stands where each hyphen belongs, which leaves only the hyphen positions
  // to refuse it. The climbing path likewise fails on its content, not its size.
  const std::vector<Case> cases = {
      {"digits, hyphen, lower-case UUID", kId, true},
      {"upper-case hex digits", "1712345678901-0F8E3C2A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", true},
      {"14th byte not a hyphen", "1712345678901_0f8e3c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", false},
      {"a letter among the digits", "171234567890a-0f8e3c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", false},
      {"UUID without its hyphens, padded", "1712345678901-0f8e3c2a05b6d04e7f08a9b00c1d2e3f4a5b", false},
      {"a non-hex letter in the UUID", "1712345678901-0f8e3c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5g", false},
      {"one byte short", kId.substr(0, 49), false},
      {"one byte long", kId + "0", false},
      {"a climbing path of the right length", "../../../../../../../../../../../../../etc/passwd.", false},
  };
  for (const auto& c : cases) {
    // Each id goes through the checker and the path builder with the same expected answer, so the
    // two cannot drift apart: an id refused by one must never become a path through the other.
    EXPECT_EQ(is_request_id(c.id), c.ok) << c.name;
    auto p = scoped_request_path("/base", c.id, "results");
    // Has to be an ASSERT: the branches below read either the value or the error, and each exists
    // in only one of the two outcomes.
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*p, fs::path("/base/results") / (c.id + ".json")) << c.name;
    else EXPECT_EQ(p.error().display(), "Agent QV 工作流请求标识无效") << c.name;
  }
}

// A result as the agent would write it, with `members` (JSON text without
// the braces) after schemaVersion and requestId.
std::string result(std::string_view schema, std::string_view members) {
  // The schema is pasted in as raw JSON, not as a number, so a case can pass `1.0` or a quoted
  // `"1"` and test that only the plain integers are accepted.
  std::string s = "{\"schemaVersion\":" + std::string(schema) + ",\"requestId\":\"" + kId + "\"";
  // The comma belongs to the optional members. Without this test an empty list would leave a
  // trailing comma, and the "nothing to answer" case would fail in the parser instead of in the
  // format check.
  if (!members.empty()) s += "," + std::string(members);
  return s + "}";
}

TEST(AgentExchange, ResultFormat) {
  // Exactly 64 hex digits, the length a schema 2 commit must carry; the case with 63 shows that a
  // shorter one is refused.
  const std::string digest(64, 'a');
  struct Case {
    std::string name, text;
    bool ok;
  };
  // Text length is counted in UTF-16 units, not bytes or characters: an emoji is a surrogate pair,
  // so 8000 of them make 16000 units and pass, while one more "x" makes 16001 and fails. An error
  // may not stand beside text or images, and even a null member counts as present. Schema 2 adds a
  // phase, a revision from 1 to 3 and, for a commit, a digest; it takes no images, and an error
  // alone needs none of these extras.
  const std::vector<Case> cases = {
      {"text alone", result("1", R"("text":"done")"), true},
      {"text of 16000 units", result("1", "\"text\":\"" + std::string(16000, 'x') + "\""), true},
      {"text of 16001 units", result("1", "\"text\":\"" + std::string(16001, 'x') + "\""), false},
      {"8000 characters outside the BMP count 16000", result("1", "\"text\":\"" + repeat("😀", 8000) + "\""), true},
      {"8000 emoji and one more unit", result("1", "\"text\":\"" + repeat("😀", 8000) + "x\""), false},
      {"text of spaces", result("1", R"("text":"   ")"), false},
      {"text with surrounding spaces", result("1", R"("text":"  ok  ")"), true},
      {"text beside a null error", result("1", R"("text":"done","error":null)"), false},
      {"text beside an error", result("1", R"("text":"done","error":"no")"), false},
      {"error alone", result("1", R"("error":"no tool")"), true},
      {"empty error", result("1", R"("error":"")"), false},
      {"error of 2001 units", result("1", "\"error\":\"" + std::string(2001, 'e') + "\""), false},
      {"error beside images", result("1", R"("error":"no","images":["a.png"])"), false},
      {"nothing to answer", result("1", ""), false},
      {"null text", result("1", R"("text":null,"error":"x")"), false},
      {"one image name", result("1", R"("images":["result.png"])"), true},
      {"text with images", result("1", R"("text":"t","images":["a.png","b.webp"])"), true},
      {"an empty image list", result("1", R"("images":[])"), false},
      {"a name that climbs out", result("1", R"("images":["../x.png"])"), false},
      {"a backslash in a name", result("1", R"("images":["a\\b.png"])"), false},
      {"a colon in a name", result("1", R"("images":["c:x.png"])"), false},
      {"the name .", result("1", R"("images":["."])"), false},
      {"a C1 control character in a name", result("1", "\"images\":[\"a\xC2\x85.png\"]"), false},
      {"a name of 240 bytes", result("1", "\"images\":[\"" + std::string(240, 'n') + "\"]"), true},
      {"a name of 241 bytes", result("1", "\"images\":[\"" + std::string(241, 'n') + "\"]"), false},
      {"a number among the names", result("1", R"("images":["a.png",7])"), false},
      {"schema 1 ignores phase words", result("1", R"("text":"t","phase":"nonsense","revision":9)"), true},
      {"schema 2 commit", result("2", R"("text":"t","phase":"commit","revision":1,"digest":")" + digest + "\""), true},
      {"schema 2 upper-case digest", result("2", R"("text":"t","phase":"commit","revision":3,"digest":")" +
                                                     std::string(64, 'F') + "\""),
       true},
      {"schema 2 proposal needs no digest", result("2", R"("text":"t","phase":"proposal","revision":2)"), true},
      {"schema 2 revision 0", result("2", R"("text":"t","phase":"proposal","revision":0)"), false},
      {"schema 2 revision 4", result("2", R"("text":"t","phase":"proposal","revision":4)"), false},
      {"schema 2 another phase", result("2", R"("text":"t","phase":"draft","revision":1)"), false},
      {"schema 2 without a phase", result("2", R"("text":"t","revision":1)"), false},
      {"schema 2 commit with 63 digits", result("2", R"("text":"t","phase":"commit","revision":1,"digest":")" +
                                                         std::string(63, 'a') + "\""),
       false},
      {"schema 2 images", result("2", R"("text":"t","phase":"proposal","revision":1,"images":["a.png"])"), false},
      {"schema 2 error alone", result("2", R"("error":"bad plan")"), true},
      {"schema 3", result("3", R"("text":"t")"), false},
      {"schema 1.0", result("1.0", R"("text":"t")"), false},
      {"schema as text", result("\"1\"", R"("text":"t")"), false},
      {"another request id", R"({"schemaVersion":1,"requestId":"1712345678901-00000000-0000-0000-0000-000000000000","text":"t"})",
       false},
      {"not an object", "[1]", false},
      {"other keys are kept", result("1", R"("text":"t","extra":{"a":1})"), true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // The refused texts must still be well-formed JSON. This keeps a typing slip in the table from
    // passing as a refusal, and it guards the dereference on the next line.
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(is_valid_result(*v, kId), c.ok) << c.name;
  }
}

TEST(AgentExchange, ReadingAResultFile) {
  TempDir dir;
  // The same place `scoped_request_path` gives for the "results" folder, spelled out by hand so
  // that the reader's choice of path is tested too.
  const fs::path file = dir / ("results/" + kId + ".json");
  // Reads afresh on each call, so the test can rewrite the file between calls and see the new
  // state.
  auto read = [&] { return read_agent_result(dir.path(), kId); };

  // The reader has three outcomes: an error, a success holding nothing, and a success holding a
  // value. A file that does not exist yet is the second, so a caller can poll without treating the
  // wait as a failure.
  auto none = read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no result yet";

  // Padded with spaces to exact sizes: 128000 bytes pass, 128001 do not.
  const std::string body = result("1", R"("text":"  kept  ","extra":1)");
  // JSON allows trailing spaces, so the padding changes the size and nothing else. `body` has to
  // stay shorter than the limit, or the unsigned subtraction would wrap.
  write_file(file, body + std::string(128000 - body.size(), ' '));
  auto fits = read();
  ASSERT_TRUE(fits) << fits.error().display();
  ASSERT_TRUE(*fits);
  // The text comes back with its spaces: trimming serves only to decide whether the text is blank,
  // not to change what is returned.
  EXPECT_EQ((**fits)["text"].as_string(), "  kept  ");
  EXPECT_EQ((**fits)["extra"], json::Value(1));
  write_file(file, body + std::string(128001 - body.size(), ' '));
  ASSERT_FALSE(read());
  EXPECT_EQ(read().error().display(), "Agent QV 返回文件过大");

  struct Case {
    std::string name, bytes, error;
  };
  // In the half-written case the closing brace that `result()` adds falls inside the open string,
  // so the parser reaches the end while still reading text. The expected error stops before the
  // column number, which depends on the length of the line.
  const std::vector<Case> cases = {
      {"half written", result("1", R"("text":"t)"), "json: EOF while parsing a string at line 1 column "},
      {"not UTF-8", "\xff\xfe", "io: stream did not contain valid UTF-8"},
      {"breaks the format", result("1", R"("text":"")"), "Agent QV 结果标识或文本格式无效"},
  };
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    auto r = read();
    ASSERT_FALSE(r) << c.name;
    // Compared as a prefix because the parser's message goes on with a column; the other two
    // errors are written out in full.
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": " << r.error().display();
  }
  // A malformed id is an error and not "no result yet", so a caller would not go on waiting for a
  // file that can never appear.
  EXPECT_EQ(read_agent_result(dir.path(), "nope").error().display(), "Agent QV 工作流请求标识无效");
}

TEST(AgentExchange, ShortSummary) {
  // 180 characters but 540 bytes, so a limit counted in bytes would cut this text far too early,
  // perhaps inside a character.
  const std::string s180 = repeat("字", 180);
  struct Case {
    std::string name, in, out;
  };
  // The ellipsis comes on top of the 180 kept characters, so a shortened summary is 181 long.
  // Trimming comes first: the third input has 183 characters with its spaces and newline, yet
  // comes back whole.
  const std::vector<Case> cases = {
      {"181 characters", s180 + "x", s180 + "…"},
      {"exactly 180", s180, s180},
      {"trimmed before counting", "  " + s180 + "\n", s180},
      {"spaces", " \t\n ", "未知错误"},
      {"empty", "", "未知错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_summary(c.in), c.out) << c.name;
}

TEST(AgentExchange, CheckoutKeyPath) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected value is canonical as well, since the temporary folder may itself lie behind a
  // symbolic link.
  const std::string real = fs::canonical(dir / "real").string();
  struct Case {
    std::string name;
    fs::path in;
    std::string out;
  };
  // An existing path is resolved through the file system, so `link/sub/..` ends at `real`. A path
  // that does not exist cannot be resolved: it keeps its `..` and loses only the trailing slash.
  const std::vector<Case> cases = {
      {"links and .. resolved", dir / "link/sub/..", real},
      {"trailing slash removed", fs::path(real + "/"), real},
      {"a missing path made absolute, not resolved", fs::path("/no/such/../place/"), "/no/such/../place"},
  };
  // A relative missing path is made absolute against the current folder.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(checkout_key_path("no-such-dir/x"), cwd + "/no-such-dir/x");
  for (const auto& c : cases) EXPECT_EQ(checkout_key_path(c.in), c.out) << c.name;
}

TEST(AgentExchange, JsonFilesAreReplacedInOneStep) {
  TempDir dir;
  const fs::path file = dir / "deep/er/pending/x.json";
  // Three parent folders are absent here, so success also shows that the writer creates them. The
  // keys are given as b, a and must come out sorted, with two-space indents and no final newline.
  ASSERT_TRUE(write_json_file(file, json::Value(json::Object{{"b", 1}, {"a", json::Array{}}})));
  EXPECT_EQ(read_file(file), "{\n  \"a\": [],\n  \"b\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Copied out because the second `stat` overwrites `st`.
  const ino_t first = st.st_ino;
  ASSERT_TRUE(write_json_file(file, json::Value("second")));
  EXPECT_EQ(read_file(file), "\"second\"");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The new file exists beside the old one until the rename, so the two cannot share an inode
  // number. An equal number would mean the file was truncated and rewritten in place, where a
  // reader could catch it half written.
  EXPECT_NE(st.st_ino, first) << "a new file renamed over the old, not the old one rewritten";
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(AgentExchange, APlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "precious");
  const fs::path folder = dir / "inbox";
  fs::create_directories(folder);
  // Links at the old fixed temporary name and at the target itself.
  fs::create_symlink(victim, folder / "x.json.tmp");
  fs::create_symlink(victim, folder / "x.json");
  // A rename replaces the link itself, while opening the target for writing would go through the
  // link and overwrite `victim.txt`. The checks below look at both ends: the victim keeps its
  // text, and `x.json` is now a regular entry with the new value.
  ASSERT_TRUE(write_json_file(folder / "x.json", json::Value(true)));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(folder / "x.json"));
  EXPECT_EQ(read_file(folder / "x.json"), "true");
}

TEST(AgentExchange, JsonFileFailures) {
  TempDir dir;
  write_file(dir / "plain", "x");
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
  };
  // The three cases fail at successive stages: finding the parent, creating the folders, and the
  // final rename. A bare `x.json` has an empty parent path. Error 20 arises because `plain` is a
  // regular file, and 21 because a file cannot be renamed over a folder.
  const std::vector<Case> cases = {
      {"no parent", "x.json", "Agent QV 投递路径无父目录"},
      {"a file where a folder must be", dir / "plain/sub/x.json",
       "创建 Agent QV 投递目录失败: Not a directory (os error 20)"},
      {"a folder in the file's place", dir / "sub", "提交 Agent QV 投递失败: Is a directory (os error 21)"},
  };
  // Needed before the loop: the table holds only paths, and without this folder the last case
  // would simply create a file called `sub` and succeed.
  fs::create_directories(dir / "sub");
  for (const auto& c : cases) {
    auto st = write_json_file(c.path, json::Value(1));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().display(), c.error) << c.name;
  }
}

TEST(AgentExchange, FoldersOfTheCheckout) {
  TempDir dir;
  const fs::path src = dir / "apps/desktop/src";
  // The folders must really exist, because the system walks through `src` to resolve the `..`
  // steps that the expected paths contain.
  fs::create_directories(src);
  ScopedEnv env("LUMENARCH_BACKEND_SOURCE_DIR", src.c_str());
  // Path comparison is textual, so this also fixes that the `../../..` stays in the result
  // unnormalised. Three steps up from `apps/desktop/src` reach the checkout root.
  EXPECT_EQ(agent_z_dir(), src / "../../.." / ".agent-z");
  EXPECT_EQ(qv_inbox_dir(), src / "../../../.agent-z/qv-inbox");
  EXPECT_EQ(*card_dir(kId), src / "../../../.agent-z/qv-inbox/codex" / kId);
  // A card whose folder was never made has its result in the inbox.
  EXPECT_EQ(*result_dir(kId), qv_inbox_dir());
  // Creating the folder is what switches `result_dir` from the shared inbox to the card's own
  // folder; the id is the same before and after.
  fs::create_directories(*card_dir(kId));
  EXPECT_EQ(*result_dir(kId), *card_dir(kId));
  // The folder alone is not enough: only a `request.json` inside makes the card count as having a
  // request.
  EXPECT_FALSE(card_has_request(*card_dir(kId)));
  write_file(*card_dir(kId) / "request.json", "{}");
  EXPECT_TRUE(card_has_request(*card_dir(kId)));
  EXPECT_EQ(card_dir("bad").error().display(), "Agent QV 工作流请求标识无效");
  EXPECT_TRUE(fs::exists(dir / ".agent-z")) << "the textual joins land in the checkout root";
}

}  // namespace
}  // namespace lumenarch::commands::agent_qv
