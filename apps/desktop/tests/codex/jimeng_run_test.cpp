// The Dreamina image and video runs against the fake `dreamina` as a real child.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "codex/fake_codex.hpp"
#include "codex/fake_dreamina.hpp"
#include "codex/jimeng.hpp"
#include "codex/jimeng_video.hpp"
#include "json/write.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "shell/tool_limit.hpp"
#include "support/processes.hpp"

namespace lumenarch::codex::jimeng {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = shell::async;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using provider::GenChunk;
using testing::FakeDreamina;
using testing::kFakeDreamina;
using lumenarch::testing::eventually;
using lumenarch::testing::gone_or_zombie;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using Args = std::vector<std::string>;

// What the run sent, each with the wall-clock time it arrived.
struct Chunks {
  // Guards both vectors, since a task on a runtime thread appends while the test thread reads.
  std::mutex m;
  std::vector<GenChunk> got;
  std::vector<std::int64_t> at_ns;
};

// Runs as its own task until the channel closes and recv yields nothing. The shared pointer keeps
// the Chunks alive even if the test returns before this task has ended.
asio::awaitable<void> collect(async::Receiver<GenChunk> rx, std::shared_ptr<Chunks> out) {
  while (auto c = co_await rx.recv()) {
    std::lock_guard lock(out->m);
    out->got.push_back(std::move(*c));
    // The system clock, not the steady one, because these times are compared with the t_ns values
    // that another process wrote to its log.
    out->at_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  }
}

GenRequest request(std::string prompt, std::vector<fs::path> images = {}) {
  GenRequest r;
  r.prompt = std::move(prompt);
  r.images = std::move(images);
  return r;
}

// The fake's answers: a submit call runs the fragment in the file "submit"
// (by default a plain answer), a query the one in "query".
const std::string kDispatch =
    "if [ \"$1\" = query_result ]; then . \"$FAKE_DREAMINA_STATE/query\"; else . \"$FAKE_DREAMINA_STATE/submit\"; fi";

// The fake comes first among the members, so its environment variables are set before the runtime
// and the provider exist and are restored only after both are gone. The defaults let a run
// succeed: the submit call answers sid-$n, where $n is the number of the call, and the query
// leaves one picture.
struct Fixture {
  FakeDreamina fake;
  shell::Runtime rt{2, 2};
  DreaminaCliProvider dreamina{rt, kFakeDreamina, "5.0Pro"};

  Fixture() {
    // "each" serves calls without a fragment of their own. A test that writes a scenario named "1"
    // or "2" therefore bypasses this dispatch for that call.
    fake.scenario("each", kDispatch);
    submit("submit sid-$n");
    query("png out.png; status success");
  }
  void submit(const std::string& body) const { fake.scenario("submit", body); }
  void query(const std::string& body) const { fake.scenario("query", body); }

  // A run whose progress nobody reads (the channel is closed at once).
  testing::Started<ImageRunOutput> image_run(GenRequest r, DreaminaCliProvider* p = nullptr,
                                             std::optional<std::string> session = {}) {
    // The receiver dies when this function returns. Image runs carry on without it, but a video
    // run ends with an error, which is why video_run takes the sender from its caller.
    auto [tx, rx] = async::make_channel<GenChunk>();
    return testing::start(rt, (p ? *p : dreamina).generate_image(std::move(r), std::move(tx), std::move(session)));
  }
  testing::Started<ImageRunOutput> video_run(GenRequest r, records::VideoOptions o, async::Sender<GenChunk> tx,
                                             std::optional<std::string> session = {}) {
    return testing::start(rt, dreamina.generate_video(std::move(r), std::move(o), std::move(tx), std::move(session)));
  }
  // Starts at the query step, without a submit, so the first logged call is already a query. The
  // caller picks the pause and the number of attempts.
  testing::Started<ImageDownload> images(std::string sid, std::chrono::milliseconds pause, unsigned attempts,
                                         async::Permit* gate = nullptr) {
    return testing::start(rt, query_result_images(rt, kFakeDreamina, std::move(sid), pause, attempts, gate));
  }
  template <class T>
  static std::string error_of(testing::Started<T> s) {
    // Waits for the run to finish, at most the default 20 s of answer(), so the log can be counted
    // right afterwards. A run that overstays shows up as the error "still running".
    auto r = testing::answer(s);
    return r ? std::string("(succeeded)") : r.error().display();
  }
};

// The folder after "--download_dir" in a query call's arguments.
fs::path download_dir_of(const Args& argv) {
  // Gives an empty path when the flag is missing or is the last argument, so that a comparison
  // fails instead of reading past the end.
  auto it = std::find(argv.begin(), argv.end(), "--download_dir");
  return it == argv.end() || it + 1 == argv.end() ? fs::path() : fs::path(*(it + 1));
}

// A download folder must sit directly in the temporary folder, be named by the prefix plus a ULID,
// and be open to its owner only. The ASSERT lines leave just this helper; the calling test goes
// on.
void expect_fresh_folder(const fs::path& dir, const fs::path& tmp, std::string_view prefix) {
  EXPECT_EQ(dir.parent_path(), tmp);
  const std::string name = dir.filename().string();
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_TRUE(base::ids::is_ulid(name.substr(prefix.size()))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
}

// Cuts by characters, not bytes. The long test texts use characters of three UTF-8 bytes each, so
// a limit of 400 keeps 1200 bytes, and a cut by bytes would give a different message.
std::string chars(std::string_view s, std::size_t n) { return std::string(base::utf8::take_chars(s, n)); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Image runs ---------------------------------------------------------

TEST(DreaminaImageRun, ArgumentsAndTheResult) {
  Fixture f;
  DreaminaCliProvider model41(f.rt, kFakeDreamina, "4.1");
  struct Case {
    std::string name;
    GenRequest req;
    DreaminaCliProvider* provider;
    Args want;
  };
  auto with = [](GenRequest r, std::optional<std::string> ratio, std::optional<std::uint32_t> count,
                 std::optional<bool> transparent) {
    r.ratio = std::move(ratio);
    r.count = count;
    r.transparent = transparent;
    return r;
  };
  // The table also fixes how odd values are bent into shape: a count of 25 becomes 10 and 0
  // becomes 1, " 3:4 " loses its spaces, a blank ratio drops the flag altogether, and transparency
  // is asked for by a line added to the prompt. One --images flag is repeated per reference, so a
  // path with a space stays one argument.
  const std::vector<Case> cases = {
      {"text", request("一只猫"), &f.dreamina,
       {"text2image", "--prompt", "一只猫", "--model_version", "5.0Pro", "--resolution_type", "2k", "--generate_num", "1",
        "--poll", "1"}},
      {"three references", with(request("p", {"/r/a.png", "/r/b c.jpg", "/r/c.webp"}), " 3:4 ", 25, false),
       &model41,
       {"image2image", "--images", "/r/a.png", "--images", "/r/b c.jpg", "--images", "/r/c.webp", "--prompt", "p",
        "--model_version", "4.1", "--ratio", "3:4", "--resolution_type", "2k", "--generate_num", "10", "--poll", "1"}},
      {"transparent, blank ratio, count 0", with(request("logo"), "   ", 0, true), &f.dreamina,
       {"text2image", "--prompt", "logo\n（透明背景）", "--model_version", "5.0Pro", "--resolution_type", "2k",
        "--generate_num", "1", "--poll", "1"}},
      {"count 10 and 3", with(request("p"), "16:9", 10, std::nullopt), &f.dreamina,
       {"text2image", "--prompt", "p", "--model_version", "5.0Pro", "--ratio", "16:9", "--resolution_type", "2k",
        "--generate_num", "10", "--poll", "1"}},
      {"count 3", with(request("p"), std::nullopt, 3, std::nullopt), &f.dreamina,
       {"text2image", "--prompt", "p", "--model_version", "5.0Pro", "--resolution_type", "2k", "--generate_num", "3",
        "--poll", "1"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Only the second case passes a session, which must come back unchanged. The others expect the
    // submit id in its place.
    const std::optional<std::string> session = i == 1 ? std::optional<std::string>("sess-9") : std::nullopt;
    auto run = f.image_run(c.req, c.provider, session);
    auto out = testing::answer(run);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    // Each run makes two calls, a submit and a query, and the fake numbers calls from 1. Case 2,
    // for example, submits as call 5 and gets sid-5, while its arguments are at the 0-based
    // positions 4 and 5.
    const std::string sid = "sid-" + std::to_string(2 * i + 1);
    EXPECT_EQ(f.fake.argv(2 * i), c.want) << c.name;
    const Args query = f.fake.argv(2 * i + 1);
    const fs::path dir = download_dir_of(query);
    EXPECT_EQ(query, (Args{"query_result", "--submit_id", sid, "--download_dir", dir.string()})) << c.name;
    expect_fresh_folder(dir, f.fake.tmp.path(), "lumenarch-dreamina-");
    EXPECT_EQ(out->text, "[即梦] 生成 1 张图") << c.name;
    EXPECT_EQ(out->images, std::vector<fs::path>{dir / "out.png"}) << c.name;
    EXPECT_EQ(out->submit_id, sid) << c.name;
    EXPECT_EQ(out->session_id, session ? *session : sid) << c.name;
    EXPECT_EQ(out->download_dir, dir) << c.name;
    EXPECT_LT(out->elapsed_ms, 20'000u) << c.name;
  }
}

TEST(DreaminaImageRun, EverySubmitAnswerHasItsMessage) {
  Fixture f;
  const std::string long_out = repeat("长", 450);
  const std::string long_err = repeat("错", 600);
  struct Case {
    std::string name;
    std::string submit;
    std::string want;  // the error, or "(succeeded)"
  };
  // The answer is read from the first opening brace and text after the object is ignored, so an
  // array alone counts as no JSON. A failing exit wins even over a good answer. The quoted output
  // has its own limits: 400 characters of stdout after a normal exit, but 500 of stderr and 300 of
  // stdout after a failing one.
  const std::vector<Case> cases = {
      {"log line and trailing text", "say 'INFO submitting'; say '  {\"submit_id\":\"s-1\",\"gen_status\":\"querying\"} and more }'",
       "(succeeded)"},
      {"only an array", "say '[\"no\",\"object\"]'", "即梦: dreamina 提交输出无 JSON | stdout: [\"no\",\"object\"]"},
      {"no JSON, long output", "say '" + long_out + "'", "即梦: dreamina 提交输出无 JSON | stdout: " + chars(long_out, 400)},
      {"broken JSON", "say 'x {\"submit_id\": '",
       "即梦: dreamina 提交输出 JSON 解析失败: EOF while parsing a value at line 2 column 0 | stdout: x {\"submit_id\":"},
      {"fail with an id", "say '{\"submit_id\":\"s-2\",\"gen_status\":\"fail\"}'",
       "即梦: dreamina 生成失败（gen_status=fail） | stdout: {\"submit_id\":\"s-2\",\"gen_status\":\"fail\"}"},
      {"numeric id", "say '{\"submit_id\":42}'", "即梦: dreamina 提交输出未含 submit_id | stdout: {\"submit_id\":42}"},
      {"no id, long output", "say '{\"gen_status\":\"querying\"}" + long_out + "'",
       "即梦: dreamina 提交输出未含 submit_id | stdout: " + chars("{\"gen_status\":\"querying\"}" + long_out, 400)},
      {"failing exit despite an answer", "submit s-3; say '" + long_out + "'; echo '" + long_err + "' >&2; exit 3",
       "即梦: dreamina 提交退出 exit status: 3 | stderr: " + chars(long_err, 500) + " | stdout: " +
           chars("{\"submit_id\":\"s-3\",\"gen_status\":\"querying\"}\n" + long_out, 300)},
      {"killed", "kill -KILL $$", "即梦: dreamina 提交退出 signal: 9 (SIGKILL) | stderr:  | stdout: "},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    // The fragment is read anew at each call, so rewriting the file between runs is enough to
    // change the answer.
    f.submit(c.submit);
    EXPECT_EQ(Fixture::error_of(f.image_run(request("p"))), c.want) << c.name;
    calls += c.want == "(succeeded)" ? 2 : 1;  // only a good answer is queried
    EXPECT_EQ(f.fake.calls().size(), calls) << c.name;
  }
  EXPECT_TRUE(f.fake.left().size() == 1);  // the one successful run's folder, handed over

  DreaminaCliProvider off(f.rt, kFakeDreamina, "5.0Pro", false);
  EXPECT_EQ(Fixture::error_of(f.image_run(request("p"), &off)), "即梦: DreaminaCliProvider 未启用");
  DreaminaCliProvider missing(f.rt, (f.fake.state.path() / "no-such-dreamina").string(), "5.0Pro");
  EXPECT_EQ(Fixture::error_of(f.image_run(request("p"), &missing)),
            "即梦: 启动 dreamina 失败: No such file or directory (os error 2)（未安装/未登录？运行 `dreamina login`）");
  auto text = testing::start(f.rt, f.dreamina.understand(request("what?")));
  EXPECT_EQ(Fixture::error_of(std::move(text)), "即梦: 即梦无文本对话能力（仅生成；理解类走 codex）");
  // The disabled provider, the missing program and the text request all fail without a call to the
  // fake, so the count stays where the table left it.
  EXPECT_EQ(f.fake.calls().size(), calls);
}

TEST(DreaminaImageRun, TheSubmitIdGoesOutBeforeTheFirstQuery) {
  Fixture f;
  auto [tx, rx] = async::make_channel<GenChunk>(1);
  auto chunks = std::make_shared<Chunks>();
  shell::spawn_task(f.rt, collect(std::move(rx), chunks));
  auto run = testing::start(f.rt, f.dreamina.generate_image(request("p"), std::move(tx), std::nullopt));
  auto out = testing::answer(run);
  ASSERT_TRUE(out) << out.error().display();
  // The run can answer before the collecting task has stored the chunk, so its arrival has to be
  // waited for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(chunks->m);
    return !chunks->got.empty();
  }));
  std::lock_guard lock(chunks->m);
  EXPECT_EQ(chunks->got, std::vector<GenChunk>{provider::Submit{"sid-1"}});
  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The chunk must have been received no later than the second call, the query, began. Sending it
  // first means that the id is already known if the query never finishes.
  EXPECT_LE(chunks->at_ns[0], static_cast<std::int64_t>(calls[1]["t_ns"].as_unsigned()));
}

TEST(DreaminaImageRun, AClosedChannelDoesNotStopTheRun) {
  Fixture f;
  auto [tx, rx] = async::make_channel<GenChunk>(1);
  { auto gone = std::move(rx); }
  auto run = testing::start(f.rt, f.dreamina.generate_image(request("p"), std::move(tx), std::nullopt));
  auto out = testing::answer(run);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->submit_id, "sid-1");
  EXPECT_EQ(f.fake.calls().size(), 2u);
}

// Each case may try twice, so the number of calls shows which way it went: one call means that a
// stop word ended the loop, two that the attempt was repeated. The words count on stderr and on
// stdout, whether or not the exit was a success. The match heeds case, so "Fail later" is tried
// again.
TEST(DreaminaImageQuery, StopWordsEndTheLoopAtOnceAndOthersTryAgain) {
  Fixture f;
  // A pause long enough to see: a stop word must not wait for it.
  const auto pause = 200s;  // 2 s under the test seam
  struct Case {
    std::string name;
    std::string query;
    std::size_t calls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not found on stderr", "echo '  task not found  ' >&2; exit 1", 1,
       "即梦: dreamina query_result 退出 exit status: 1 | stderr: task not found"},
      {"fail in the output", "status fail", 1,
       "即梦: dreamina 未下载到图片（submit_id=s） | query stdout: {\"submit_id\":\"s\",\"gen_status\":\"fail\"}"},
      {"无效", "echo 'submit_id 无效' >&2; exit 2", 1, "即梦: dreamina query_result 退出 exit status: 2 | stderr: submit_id 无效"},
      {"不存在", "say '任务不存在'", 1, "即梦: dreamina 未下载到图片（submit_id=s） | query stdout: 任务不存在"},
      {"case-sensitive", "echo 'Fail later' >&2; exit 1", 2,
       "即梦: dreamina query_result 退出 exit status: 1 | stderr: Fail later"},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    f.query(c.query);
    const auto t0 = Clock::now();
    // With two attempts, a message that holds no stop word costs two pauses, 4 s in all, because
    // the loop also waits after its last attempt.
    EXPECT_EQ(Fixture::error_of(f.images("s", pause, 2)), c.want) << c.name;
    const auto took = Clock::now() - t0;
    // The log grows over the whole table, so the calls of this case are the difference from the
    // count before it.
    EXPECT_EQ(f.fake.calls().size() - before, c.calls) << c.name;
    // Stopped: no pause at all. Tried twice: two pauses, the last one too.
    if (c.calls == 1) EXPECT_LT(took, async::generation_wait(pause)) << c.name;
    else EXPECT_GE(took, 2 * async::generation_wait(pause)) << c.name;
    before = f.fake.calls().size();
  }
  EXPECT_TRUE(f.fake.left().empty());  // every failed attempt removed its folder
}

TEST(DreaminaImageQuery, ATextOnlyAttemptLosesItsFolderAndTheNextGetsANewOne) {
  Fixture f;
  // Calls 1 and 2 have fragments of their own. The first leaves only a text file, which is no
  // result, so its folder goes and the loop continues. The second leaves an image beside a text
  // file, and the image is enough.
  f.fake.scenario("1", "say '{\"gen_status\":\"querying\"}'; printf 'notes' > \"$dir/notes.txt\"");
  f.fake.scenario("2", "png result.webp.png; printf x > \"$dir/readme.md\"");
  auto got = f.images("sid-x", 10s, 30);
  auto r = testing::answer(got);
  ASSERT_TRUE(r) << r.error().display();
  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  const fs::path first = download_dir_of(f.fake.argv(0)), second = download_dir_of(f.fake.argv(1));
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  expect_fresh_folder(second, f.fake.tmp.path(), "lumenarch-dreamina-");
  EXPECT_EQ(r->folder, second);
  // Only the last extension decides, so result.webp.png is taken as a PNG, and readme.md is left
  // out of the list.
  EXPECT_EQ(r->images, std::vector<fs::path>{second / "result.webp.png"});
  EXPECT_EQ(f.fake.left(), std::vector<fs::path>{second});
}

TEST(DreaminaImageQuery, ThirtyAttemptsThenTheLastError) {
  Fixture f;
  f.query("say \"round $n\"");
  const auto t0 = Clock::now();
  // The error kept is that of the last attempt: each round prints its own number and the message
  // must say "round 30".
  EXPECT_EQ(Fixture::error_of(f.images("s-30", 1s, 30)),
            "即梦: dreamina 未下载到图片（submit_id=s-30） | query stdout: round 30");
  EXPECT_GE(Clock::now() - t0, 30 * async::generation_wait(1s));
  EXPECT_EQ(f.fake.calls().size(), 30u);
  std::vector<fs::path> dirs;
  for (std::size_t i = 0; i < 30; ++i) dirs.push_back(download_dir_of(f.fake.argv(i)));
  std::sort(dirs.begin(), dirs.end());
  // After sorting, equal neighbours would be found by unique, so reaching the end proves that the
  // 30 attempts used 30 different folders.
  EXPECT_EQ(std::unique(dirs.begin(), dirs.end()), dirs.end());
  EXPECT_TRUE(f.fake.left().empty());

  // With no attempts allowed there is no last error to report, so the general timeout message is
  // given and the tool is not called.
  EXPECT_EQ(Fixture::error_of(f.images("s", 1s, 0)), "即梦: 轮询超时，远端仍在生成");
  {
    // The temporary folder is a file: no folder can be made, nothing runs.
    lumenarch::testing::write_file(f.fake.tmp / "not-a-folder", "x");
    // Replaces the fixture's TMPDIR for this block only. The folder is made before the tool
    // starts, so the failure adds no call to the 30 counted below.
    ScopedEnv tmp("TMPDIR", (f.fake.tmp / "not-a-folder").c_str());
    EXPECT_EQ(Fixture::error_of(f.images("s", 1s, 2)), "建临时目录失败: File exists (os error 17)");
  }
  EXPECT_EQ(f.fake.calls().size(), 30u);
}

TEST(DreaminaImageQuery, ImagesBelowSubFoldersCountAndLinksDoNot) {
  Fixture f;
  lumenarch::testing::write_file(f.fake.state / "private.png", "not for the library");
  // The extension is compared without regard to case and sub-folders are searched, so four files
  // count. Neither the link to a picture nor the link to a whole folder is followed. Both lead to
  // private.png in the state folder, which would otherwise be listed as a result.
  f.query(
      "png top.PNG; png sub/deeper/b.jpg; png sub/c.tiff; png sub/d.gif; printf x > \"$dir/e.txt\";"
      "ln -s \"$FAKE_DREAMINA_STATE/private.png\" \"$dir/planted.png\"; ln -s \"$FAKE_DREAMINA_STATE\" \"$dir/linked\";"
      "status success");
  auto got = f.images("s", 10s, 3);
  auto r = testing::answer(got);
  ASSERT_TRUE(r) << r.error().display();
  const fs::path dir = download_dir_of(f.fake.argv(0));
  EXPECT_EQ(r->folder, dir);  // the attempt folder itself, not the first image's parent
  std::vector<fs::path> found = r->images;
  // The order in which the files are found is not part of the check, so the list is sorted before
  // the comparison.
  std::sort(found.begin(), found.end());
  const std::vector<fs::path> want = {dir / "sub/c.tiff", dir / "sub/d.gif", dir / "sub/deeper/b.jpg", dir / "top.PNG"};
  EXPECT_EQ(found, want);

  // The run hands the same folder on as its download folder.
  f.query("png sub/only.png; status success");
  auto run = f.image_run(request("p"));
  auto out = testing::answer(run);
  ASSERT_TRUE(out) << out.error().display();
  // Call 0 was the direct query above and call 1 the submit of this run, so its query is at
  // position 2.
  const fs::path run_dir = download_dir_of(f.fake.argv(2));
  EXPECT_EQ(out->images, std::vector<fs::path>{run_dir / "sub/only.png"});
  EXPECT_EQ(out->download_dir, run_dir);
}

TEST(DreaminaImageRun, LimitsAndStartFailuresOfEachCall) {
  Fixture f;
  // Shortens the limit on a call so that the test need not wait for the real one. The messages
  // still name the full 180s.
  ScopedEnv shorter(shell::kToolLimitDivisorEnv, "100");
  const auto limit = shell::tool_limit(kCallLimit);
  f.submit("echo started >&2; hang");
  auto t0 = Clock::now();
  EXPECT_EQ(Fixture::error_of(f.image_run(request("p"))), "即梦: dreamina 提交超时（180s）");
  EXPECT_GE(Clock::now() - t0, limit);
  // A timeout has to end the child as well as the wait. A zombie is accepted because it no longer
  // runs, even if nobody has collected its exit status yet.
  EXPECT_TRUE(gone_or_zombie(static_cast<pid_t>(f.fake.calls()[0]["pid"].as_unsigned())));

  f.query("hang");
  t0 = Clock::now();
  EXPECT_EQ(Fixture::error_of(f.images("s", 1s, 1)), "即梦: dreamina query_result 超时（180s）");
  EXPECT_GE(Clock::now() - t0, limit);
  // The query is the second call in the log, after the submit that timed out.
  EXPECT_TRUE(gone_or_zombie(static_cast<pid_t>(f.fake.calls()[1]["pid"].as_unsigned())));

  auto missing = testing::start(
      f.rt, query_result_images(f.rt, (f.fake.state / "nope").string(), "s", std::chrono::seconds(1), 2));
  EXPECT_EQ(Fixture::error_of(std::move(missing)),
            "即梦: 启动 dreamina query_result 失败: No such file or directory (os error 2)");
  // Neither the query that timed out nor the one whose program is missing may leave its folder
  // behind.
  EXPECT_TRUE(f.fake.left().empty());
}

// ---- Video runs -----------------------------------------------------------

TEST(DreaminaVideoCall, AnswersAndErrors) {
  Fixture f;
  const std::string long_err = repeat("错", 600);
  struct Case {
    std::string name;
    std::string scenario;
    std::string want;  // the answer as compact JSON, or the error
  };
  // The order of the checks shows here: a gen_status of fail is reported before the exit status,
  // the exit status before a still usable answer, and only then is missing or broken JSON looked
  // at. In the broken case the key and its quotes fill columns 2 to 13 and a space column 14, so
  // the parser misses the colon at column 15.
  const std::vector<Case> cases = {
      {"a value after a log line", "say 'log [1]'; say '{\"a\":[1,{\"b\":2}]} trailing'", "{\"a\":[1,{\"b\":2}]}"},
      {"fail with a failing exit", "status fail 'ExceedConcurrencyLimit: 2 running'; echo bad >&2; exit 4",
       "即梦: 即梦视频生成失败：ExceedConcurrencyLimit: 2 running；账号已有远端任务，请完成后重试（不会切换模型）"},
      {"fail with success", "status fail", "即梦: 即梦视频生成失败：未知原因（不会切换模型）"},
      {"failing exit over an answer", "status querying; echo '" + long_err + "' >&2; exit 2",
       "即梦: dreamina 退出 exit status: 2：" + chars(long_err, 500)},
      {"failing exit over no JSON", "echo '  oops  ' >&2; exit 1", "即梦: dreamina 退出 exit status: 1：oops"},
      {"no JSON", "say 'nothing here [1]'", "即梦: dreamina 未返回任务 JSON"},
      {"broken JSON", "say '{\"gen_status\" \"x\"}'",
       "即梦: dreamina 任务 JSON 无法解析：expected `:` at line 1 column 15"},
      {"the limit", "hang", "即梦: dreamina 单次命令超时；已提交任务可重新取回"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Scenario names count from 1 while i counts from 0. Each case makes exactly one call, so case
    // i owns call i + 1.
    f.fake.scenario(std::to_string(i + 1), c.scenario);
    std::optional<ScopedEnv> shorter;
    // Only the hanging case gets the short limit. Under it, a slow start of the shell could turn
    // another case into a timeout.
    if (c.scenario == "hang") shorter.emplace(shell::kToolLimitDivisorEnv, "100");
    auto call = testing::start(f.rt, jimeng_video::run_dreamina(f.rt, kFakeDreamina, {"query_result", "--x", "y z"}));
    auto r = testing::answer(call);
    EXPECT_EQ(r ? json::to_string(*r) : r.error().display(), c.want) << c.name;
    EXPECT_EQ(f.fake.argv(i), (Args{"query_result", "--x", "y z"})) << c.name;
  }
  auto missing = testing::start(f.rt, jimeng_video::run_dreamina(f.rt, (f.fake.state / "nope").string(), {"version"}));
  auto r = testing::answer(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "即梦: 启动 dreamina 失败：No such file or directory (os error 2)");
}

TEST(DreaminaVideoCall, FailReasonHints) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // The two known reasons add a hint, and the missing authorization wins when both occur in one
  // text. The match heeds case, so the lower-case spelling gets no hint. A reason that is absent
  // or not a string, or an answer that is not an object, falls back to the unknown reason.
  const std::vector<Case> cases = {
      {"{\"fail_reason\":\"code=ExceedConcurrencyLimit, retry\"}",
       "即梦: 即梦视频生成失败：code=ExceedConcurrencyLimit, retry；账号已有远端任务，请完成后重试（不会切换模型）"},
      {"{\"fail_reason\":\"ExceedConcurrencyLimit AigcComplianceConfirmationRequired\"}",
       "即梦: 即梦视频生成失败：ExceedConcurrencyLimit AigcComplianceConfirmationRequired；请先到即梦网页完成首次视频生成授权（不会切换模型）"},
      {"{\"fail_reason\":\"aigccomplianceconfirmationrequired\"}",
       "即梦: 即梦视频生成失败：aigccomplianceconfirmationrequired（不会切换模型）"},
      {"{\"gen_status\":\"fail\"}", "即梦: 即梦视频生成失败：未知原因（不会切换模型）"},
      {"{\"fail_reason\":7}", "即梦: 即梦视频生成失败：未知原因（不会切换模型）"},
      {"[\"fail_reason\"]", "即梦: 即梦视频生成失败：未知原因（不会切换模型）"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v) << c.answer;
    const AppError e = jimeng_video::fail_reason_error(*v);
    EXPECT_TRUE(e.is(AppError::Kind::Jimeng));
    EXPECT_EQ(e.display(), c.want) << c.answer;
  }
}

// Shared by the tests that need a valid request with reference files. Its 5 lies within the 4 to
// 15 seconds that this model accepts.
const records::VideoOptions kMulti{"multimodal2video", "seedance2.0", 5, "720p"};

// Unlike an image query, which takes a new folder for each attempt, a video run keeps one folder
// for all its queries. Call 1 submits, calls 2 to 4 report querying and call 5 delivers. Of what
// call 5 leaves, only the two filled mp4 files count: the empty one, the still picture and the
// link are passed over.
TEST(DreaminaVideoRun, QueryingThreeTimesThenSuccess) {
  Fixture f;
  f.fake.prepare_clip("1");
  lumenarch::testing::write_file(f.fake.state / "outside.mp4", "x");
  f.submit("say 'submitting'; submit v-77");
  f.query(
      "if [ $n -le 4 ]; then status querying; else mp4 b.mp4 1; mp4 sub/a.MP4 1; : > \"$dir/empty.mp4\";"
      " png still.png; ln -s \"$FAKE_DREAMINA_STATE/outside.mp4\" \"$dir/linked.mp4\"; status success; fi");
  auto [tx, rx] = async::make_channel<GenChunk>();
  auto chunks = std::make_shared<Chunks>();
  shell::spawn_task(f.rt, collect(std::move(rx), chunks));
  GenRequest r = request("a slow pan", {"/refs/a.png", "/refs/b.mov"});
  r.ratio = "21:9";
  auto run = f.video_run(r, kMulti, std::move(tx));
  // Allows more than the default 20 s, since the three pauses between the queries come on top of
  // the time for five child processes.
  auto out = testing::answer(run, 30s);
  ASSERT_TRUE(out) << out.error().display();

  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(f.fake.argv(0), *jimeng_video::video_args(r, kMulti));
  const fs::path dir = download_dir_of(f.fake.argv(1));
  expect_fresh_folder(dir, f.fake.tmp.path(), "lumenarch-video-");
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(f.fake.argv(i), (Args{"query_result", "--submit_id", "v-77", "--download_dir", dir.string()})) << i;
    if (i > 1) {
      // Measures from the start of one query to the start of the next, so the time the child
      // itself took is included. The first query is left out because it follows the submit, not
      // another query.
      const auto gap = std::chrono::nanoseconds(calls[i]["t_ns"].as_unsigned() - calls[i - 1]["t_ns"].as_unsigned());
      EXPECT_GE(gap, async::generation_wait(kQueryPause)) << i;
    }
  }
  EXPECT_EQ(out->text, "[即梦 seedance2.0] 已生成 2 个视频");
  // Compared unsorted on purpose of the check: the file at the top comes before the one in the
  // sub-folder. The upper-case extension is accepted as well.
  EXPECT_EQ(out->images, (std::vector<fs::path>{dir / "b.mp4", dir / "sub/a.MP4"}));
  EXPECT_EQ(out->submit_id, "v-77");
  EXPECT_EQ(out->session_id, "v-77");
  EXPECT_EQ(out->download_dir, dir);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(chunks->m);
    return !chunks->got.empty();
  }));
  std::lock_guard lock(chunks->m);
  EXPECT_EQ(chunks->got, std::vector<GenChunk>{provider::Submit{"v-77"}});
  EXPECT_LE(chunks->at_ns[0], static_cast<std::int64_t>(calls[1]["t_ns"].as_unsigned()));
}

TEST(DreaminaVideoRun, EveryErrorRemovesTheFolder) {
  Fixture f;
  struct Case {
    std::string name;
    std::string submit;
    std::string query;
    std::size_t calls;
    std::string want;
  };
  const std::string kept = "submit v-1";
  // An empty file and a folder named d.mp4 are no videos. In the "no status" case the array is
  // skipped and the object's status is a number, which counts as unknown. Once a submit id exists,
  // a failed download or an unknown status tells the user that the id can still be used to fetch
  // the result.
  const std::vector<Case> cases = {
      {"only an empty video", kept, ": > \"$dir/x.mp4\"; mkdir \"$dir/d.mp4\"; status success", 2,
       "即梦: 视频任务成功但未下载到视频文件；保留 submit_id 可取回"},
      {"unknown status", kept, "status pending", 2, "即梦: 视频查询返回未知状态；保留 submit_id 可核对取回"},
      {"no status", kept, "say '[\"success\"]{\"gen_status\":1}'", 2, "即梦: 视频查询返回未知状态；保留 submit_id 可核对取回"},
      {"remote failure", kept, "status fail AigcComplianceConfirmationRequired",
       2, "即梦: 即梦视频生成失败：AigcComplianceConfirmationRequired；请先到即梦网页完成首次视频生成授权（不会切换模型）"},
      {"querying then a failing exit", kept, "if [ $n -eq 2 ]; then status querying; else echo gone >&2; exit 9; fi", 3,
       "即梦: dreamina 退出 exit status: 9：gone"},
      {"query limit", kept, "hang", 2, "即梦: dreamina 单次命令超时；已提交任务可重新取回"},
      {"submit without id", "say '{\"submit_id\":null}'", "", 1,
       "即梦: 视频提交未返回 submit_id；请到即梦核对任务，避免重复提交"},
      {"submit fails remotely", "status fail nope", "", 1, "即梦: 即梦视频生成失败：nope（不会切换模型）"},
  };
  for (const Case& c : cases) {
    // Each case gets a state folder and a log of its own, so the call numbers start again at 1.
    // The case that tests $n -eq 2 depends on that. The fixture's own variables come back when the
    // case ends.
    TempDir state;
    ScopedEnv s("FAKE_DREAMINA_STATE", state.path().c_str()), l("FAKE_DREAMINA_LOG", (state.path() / "log").c_str());
    lumenarch::testing::write_file(state.path() / "each", kDispatch + "\n");
    lumenarch::testing::write_file(state.path() / "submit", c.submit + "\n");
    lumenarch::testing::write_file(state.path() / "query", c.query + "\n");
    std::optional<ScopedEnv> shorter;
    if (c.query == "hang") shorter.emplace(shell::kToolLimitDivisorEnv, "100");
    // The receiver must stay open until the run has ended, or the run would stop after the submit
    // with the error about a closed channel.
    auto [tx, rx] = async::make_channel<GenChunk>();
    auto run = f.video_run(request("p", {"/refs/a.png"}), kMulti, std::move(tx));
    (void)rx;
    EXPECT_EQ(Fixture::error_of(std::move(run)), c.want) << c.name;
    const std::string log = lumenarch::testing::read_file(state.path() / "log");
    // Counts the lines of this case's log directly, because the fixture's calls() reads the state
    // folder that was replaced.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.calls) << c.name;
    EXPECT_TRUE(f.fake.left().empty()) << c.name;
  }
}

TEST(DreaminaVideoRun, AClosedChannelEndsTheRunAfterTheSubmit) {
  Fixture f;
  auto [tx, rx] = async::make_channel<GenChunk>();
  { auto gone = std::move(rx); }
  auto run = f.video_run(request("p"), records::VideoOptions{"text2video", "seedance2.5", 5, "480p"}, std::move(tx));
  // The same closed channel that an image run ignores is an error here, and it comes before any
  // folder is made.
  EXPECT_EQ(Fixture::error_of(std::move(run)), "即梦: 视频任务状态通道已关闭");
  EXPECT_EQ(f.fake.calls().size(), 1u);  // submitted, never queried
  EXPECT_TRUE(f.fake.left().empty());
}

TEST(DreaminaVideoRun, RefusedRequestsStartNothing) {
  Fixture f;
  auto [tx, rx] = async::make_channel<GenChunk>();
  // The sender is copied, not moved, because the second request uses it again. A length of 99 is
  // outside the range and is refused before the tool is started.
  auto bad = f.video_run(request("p"), records::VideoOptions{"text2video", "seedance2.0", 99, "720p"}, tx);
  EXPECT_EQ(Fixture::error_of(std::move(bad)), "即梦: 当前视频模型时长须为 4–15 秒");
  DreaminaCliProvider off(f.rt, kFakeDreamina, "5.0Pro", false);
  auto refused = testing::start(f.rt, off.generate_video(request("p"), kMulti, tx, std::nullopt));
  EXPECT_EQ(Fixture::error_of(std::move(refused)), "即梦: DreaminaCliProvider 未启用");
  EXPECT_TRUE(f.fake.calls().empty());
  (void)rx;
}

// ---- The gate -------------------------------------------------------------

// Takes the gate again and again, noting the wall-clock time of each hold.
asio::awaitable<void> prober(async::Permit& gate, std::shared_ptr<Chunks> holds, std::shared_ptr<std::atomic<bool>> stop) {
  // The inner block gives the gate back before the sleep. Sleeping while holding it would keep the
  // queries waiting and leave hardly any free time to observe.
  while (!stop->load()) {
    {
      auto acquiring = gate.acquire();
      auto held = co_await std::move(acquiring);
      std::lock_guard lock(holds->m);
      // Taken after the gate was granted, so the time noted is one at which the prober really held
      // it.
      holds->at_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    }
    auto pausing = async::sleep(2ms);
    co_await std::move(pausing);
  }
}

// Every query child's run, as the fake wrote it: start and end in wall-clock ns.
std::vector<std::pair<std::int64_t, std::int64_t>> child_spans(const FakeDreamina& fake, std::size_t first) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const auto calls = fake.calls();
  for (std::size_t i = first; i < calls.size(); ++i) {
    // The fragment of the gate test writes the file end.N as its last command, with N counted from
    // 1. Both times are noted by the child itself, so the span lies within its life and a hold
    // inside it is a true overlap.
    const std::string end = lumenarch::testing::read_file(fake.state / ("end." + std::to_string(i + 1)));
    out.emplace_back(static_cast<std::int64_t>(calls[i]["t_ns"].as_unsigned()), std::stoll(end));
  }
  return out;
}

class DreaminaGate : public ::testing::TestWithParam<bool> {};

TEST_P(DreaminaGate, HeldOnlyWhileAQueryChildRuns) {
  // The parameter picks the query loop: true for video, false for image. Both have to treat the
  // gate alike.
  const bool video = GetParam();
  Fixture f;
  f.fake.prepare_clip("1");
  // Three rounds that each keep the child busy for a while.
  f.fake.scenario("each",
                  "sleep 0.3; if [ $n -lt 3 ]; then say '{\"gen_status\":\"querying\"}'; else mp4 v.mp4; png i.png;"
                  " status success; fi; date +%s%N > \"$FAKE_DREAMINA_STATE/end.$n\"");
  async::Permit gate;
  // Only the times of this Chunks are used; the prober adds no chunks.
  auto holds = std::make_shared<Chunks>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Started before the query so that the prober already competes for the gate when the first child
  // wants to run.
  auto probe = shell::spawn_task(f.rt, prober(gate, holds, stop));
  std::string error;
  if (video) {
    auto q = testing::start(f.rt, jimeng_video::query_video_result(f.rt, kFakeDreamina, "s", &gate));
    auto r = testing::answer(q);
    if (!r) error = r.error().display();
  } else {
    // A pause of 30 s is 300 ms here.
    auto q = f.images("s", 30s, 5, &gate);
    auto r = testing::answer(q);
    if (!r) error = r.error().display();
  }
  stop->store(true);
  // The prober refers to the gate, a local of this test that is destroyed before the runtime, so
  // it has to be finished before the test leaves.
  ASSERT_TRUE(eventually([&] { return probe.done(); }));
  EXPECT_EQ(error, "");
  const auto spans = child_spans(f.fake, 0);
  // Both loops need exactly three calls: two that answer querying and a third that leaves a video
  // and a picture, so the same fragment suits either one.
  ASSERT_EQ(spans.size(), 3u);
  std::lock_guard lock(holds->m);
  // Three children have two pauses between them. Pause i runs from the end of child i to the start
  // of child i + 1; holds before the first child or after the last are not counted.
  std::vector<int> holds_in_pause(2, 0);
  for (std::int64_t t : holds->at_ns) {
    for (const auto& [start, end] : spans) EXPECT_FALSE(t >= start && t <= end) << "gate taken while a child ran";
    for (std::size_t i = 0; i < 2; ++i)
      if (t > spans[i].second && t < spans[i + 1].first) ++holds_in_pause[i];
  }
  // The prober got the gate in each pause.
  EXPECT_GT(holds_in_pause[0], 0);
  // Without these two counts the test would also pass if the gate were held through the pauses,
  // since the prober would then have no times that could overlap a child.
  EXPECT_GT(holds_in_pause[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Queries, DreaminaGate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "video" : "image"; });

// ---- Dropping a run -------------------------------------------------------

struct DropCase {
  std::string name;
  bool video;
  bool in_query;
};
// Lets GoogleTest print the name of a case instead of the bytes of the struct.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DreaminaDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(DreaminaDrop, KillsTheSleepingToolAtOnce) {
  const DropCase& c = GetParam();
  Fixture f;
  // Only the call to be dropped hangs. For a query case the submit keeps its default answer, so
  // the run gets that far.
  if (c.in_query) f.query("hang");
  else f.submit("hang");
  // The receiver lives until the end of the test, so a video run cannot end early because of a
  // closed channel.
  auto [tx, rx] = async::make_channel<GenChunk>();
  auto run = c.video ? f.video_run(request("p"), records::VideoOptions{"text2video", "seedance2.0", 5, "720p"},
                                   std::move(tx))
                     : testing::start(f.rt, f.dreamina.generate_image(request("p"), std::move(tx), std::nullopt));
  // The submit is call 1 and the query call 2, so this many log lines mean that the call in
  // question has started.
  const std::size_t call = c.in_query ? 2 : 1;
  ASSERT_TRUE(eventually([&] { return f.fake.calls().size() == call; }));
  const pid_t sleeper = static_cast<pid_t>(f.fake.calls()[call - 1]["pid"].as_unsigned());
  // The log line appears before the fake has gone to sleep. The name under /proc shows when the
  // process with that pid has become sleep itself. The file can be missing or unreadable, which
  // counts as not yet.
  ASSERT_TRUE(eventually([&] {
    try {
      return lumenarch::testing::read_file(fs::path("/proc") / std::to_string(sleeper) / "comm").starts_with("sleep");
    } catch (...) {
      return false;
    }
  }));
  const auto t0 = Clock::now();
  run.task.cancel();
  // Two seconds are far below the limit of a call, so a child that is gone by then was ended by
  // the cancel.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(sleeper); }, 2s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(eventually([&] { return run.task.done(); }, 2s));
  // Ended by the drop, not by the call's own limit.
  ASSERT_EQ(run.answer.wait_for(0ms), std::future_status::ready);
  // The cancel may reach the run at different points. It comes back either as the error of a
  // cancelled child or as an aborted operation, which deliver() passes on through the future as an
  // exception. Both are accepted, a result is not.
  try {
    auto r = run.answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), shell::child_run_cancelled().display());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // A query dropped midway leaves its folder.
  EXPECT_EQ(f.fake.left().size(), c.in_query ? 1u : 0u);
}

// The two flags are video and in_query, and the four cases cover each pairing. The names become
// part of the test names, so they must differ and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, DreaminaDrop,
                         ::testing::Values(DropCase{"image_submit", false, false}, DropCase{"image_query", false, true},
                                           DropCase{"video_submit", true, false}, DropCase{"video_query", true, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumenarch::codex::jimeng
