/*
 * Generates images by running the dreamina command-line tool. One submit call yields a submit id,
 * which goes out as progress and then drives repeated query_result calls, each downloading into a
 * fresh folder, until one of them leaves image files there. Failures travel as Result values: a
 * cancelled run is passed on unwrapped so that the polling loop can tell it from a failure worth
 * retrying, and certain words in an error's text end the polling early. The provider methods at
 * the end only start this run, refuse text runs, or hand video over to jimeng_video.
 */
#include "codex/jimeng.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "codex/jimeng_video.hpp"
#include "json/parse.hpp"
#include "shell/async.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/child_wait.hpp"
#include "shell/tool_limit.hpp"

namespace lumenarch::codex::jimeng {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;

namespace {

// Formatted through fmt::runtime, so the compiler does not check it against its arguments: keep
// exactly one placeholder, or the mismatch shows up only when a start fails.
constexpr std::string_view kStartFailed = "启动 dreamina 失败: {}（未安装/未登录？运行 `dreamina login`）";

// Trimmed, then cut to `chars` characters.
std::string excerpt(std::string_view text, std::size_t chars) {
  // Cutting by characters rather than bytes keeps a multi-byte character, common in these
  // messages, from being split.
  return std::string(utf8::take_chars(utf8::trim(text), chars));
}

// The operating system's text of a failed start, without the area prefix.
std::string os_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// Null when `v` is no object, the key is missing or its value is no string. The pointer aims into
// `v`, so `v` has to outlive it.
const std::string* text_at(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A case-sensitive substring search: "task failed" matches through "fail", "Failure" does not. It
// is given the whole error text, including the tool's quoted output.
bool has_stop_word(std::string_view text) {
  for (std::string_view word : {"无效", "not found", "不存在", "fail"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

// A folder that is already gone counts as removed, since remove_all reports no error for it.
bool remove_folder(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return !ec;
}

// One query attempt into `dir`: the images, or the attempt's error.
asio::awaitable<Result<std::vector<stdfs::path>>> query_attempt(shell::Runtime& rt, const std::string& program,
                                                                 const std::string& submit_id, const stdfs::path& dir,
                                                                 shell::async::Permit* gate) {
  process::Command cmd(program);
  cmd.arg("query_result").arg("--submit_id").arg(submit_id).arg("--download_dir").arg(dir.string());
  const auto limit = shell::tool_limit(kCallLimit);

  // Declared outside the `if` so that the permit lasts through the child run. Without a gate it
  // stays empty and the run starts at once.
  shell::async::Permit::Guard held;
  if (gate) {
    auto acquiring = gate->acquire();
    held = co_await std::move(acquiring);
  }
  auto running = shell::run_child(rt, std::move(cmd), limit);
  Result<process::Output> out = co_await std::move(running);
  // The permit covers the child process only. Holding it longer would keep other runs waiting
  // during the folder listing and the caller's pause.
  held.release();

  if (!out) {
    // Passed on as it is: with the message below wrapped around it, is_cancellation would no
    // longer match and the caller would try again.
    if (is_cancellation(out.error())) co_return fail(std::move(out).error());
    co_return fail(AppError::jimeng(fmt::format("启动 dreamina query_result 失败: {}", os_text(out.error()))));
  }
  // Tested before the exit status, so a run that overran its limit is reported as a timeout
  // whatever status it ended with.
  if (out->timed_out)
    co_return fail(AppError::jimeng(fmt::format("dreamina query_result 超时（{}s）", kCallLimit.count() / 1000)));
  if (!out->status.success())
    co_return fail(AppError::jimeng(fmt::format("dreamina query_result 退出 {} | stderr: {}", out->status.describe(),
                                                excerpt(utf8::from_lossy(out->stderr_data), 500))));
  // Exit code 0 is not yet success. A run that left no image is an error too, which makes the
  // caller poll again, and the quoted stdout lets a stop word in the tool's answer end the
  // polling.
  auto listing = shell::on_blocking(rt, [dir] { return collect_image_files(dir); });
  std::vector<stdfs::path> images = co_await std::move(listing);
  if (images.empty())
    co_return fail(AppError::jimeng(fmt::format("dreamina 未下载到图片（submit_id={}） | query stdout: {}", submit_id,
                                                excerpt(utf8::from_lossy(out->stdout_data), 300))));
  co_return images;
}

// What a run needs from the provider, copied so that the coroutine does not depend on the provider
// object. Only the runtime is held by pointer and must outlive the run.
struct RunSpec {
  shell::Runtime* rt;
  std::string program;
  std::string model_version;
  bool enabled;
};

// The system clock can be set back during a run; the negative span then becomes 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t wall_ms_since(std::chrono::system_clock::time_point started) {
  const auto took = std::chrono::system_clock::now() - started;
  if (took.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

// The submit call: the task id it answered. A step of its own keeps each
// coroutine frame small: g++ 12 takes the release of a large Asio frame
// for a mismatched deallocation (-Wmismatched-new-delete).
asio::awaitable<Result<std::string>> submit_image(shell::Runtime& rt, std::string program,
                                                  std::vector<std::string> args) {
  const auto limit = shell::tool_limit(kCallLimit);
  auto running = shell::run_child(rt, process::Command(std::move(program), std::move(args)), limit);
  Result<process::Output> out = co_await std::move(running);
  if (!out) {
    if (is_cancellation(out.error())) co_return fail(std::move(out).error());
    co_return fail(AppError::jimeng(fmt::format(fmt::runtime(kStartFailed), os_text(out.error()))));
  }
  if (out->timed_out) co_return fail(AppError::jimeng(fmt::format("dreamina 提交超时（{}s）", kCallLimit.count() / 1000)));
  const std::string stdout_text = utf8::from_lossy(out->stdout_data);
  if (!out->status.success())
    co_return fail(AppError::jimeng(fmt::format("dreamina 提交退出 {} | stderr: {} | stdout: {}", out->status.describe(),
                                                excerpt(utf8::from_lossy(out->stderr_data), 500),
                                                excerpt(stdout_text, 300))));
  co_return read_submit_answer(stdout_text);
}

// The parameters are taken by value because an Asio coroutine starts only when awaited, by which
// time the caller's own objects may be gone.
asio::awaitable<Result<ImageRunOutput>> image_run(RunSpec spec, GenRequest req, provider::ChunkSender progress,
                                                  std::optional<std::string> session) {
  if (!spec.enabled) co_return fail(AppError::jimeng("DreaminaCliProvider 未启用"));
  // Taken before the submit call, so the elapsed time covers submitting, every query and the
  // pauses between them.
  const auto started = std::chrono::system_clock::now();
  auto submitting = submit_image(*spec.rt, spec.program, image_args(req, spec.model_version));
  Result<std::string> submitted = co_await std::move(submitting);
  if (!submitted) co_return fail(std::move(submitted).error());
  const std::string submit_id = *submitted;

  // A job that stopped listening does not stop the run.
  auto sending = progress.send(provider::Submit{submit_id});
  (void)co_await std::move(sending);

  // The null gate means these queries wait for no permit.
  auto querying = query_result_images(*spec.rt, spec.program, submit_id, kQueryPause, kQueryAttempts, nullptr);
  Result<ImageDownload> got = co_await std::move(querying);
  if (!got) co_return fail(std::move(got).error());

  ImageRunOutput result;
  result.text = fmt::format("[即梦] 生成 {} 张图", got->images.size());
  result.images = std::move(got->images);
  // A session handed in is kept; otherwise the submit id serves as the session id.
  result.session_id = session ? std::move(session) : std::optional<std::string>(submit_id);
  result.submit_id = submit_id;
  result.download_dir = std::move(got->folder);
  result.elapsed_ms = wall_ms_since(started);
  co_return result;
}

asio::awaitable<Result<UnderstandOutput>> no_text_run() { co_return fail(AppError::jimeng(std::string(kNoTextRuns))); }

}  // namespace

// A missing setting and one of blanks only both give the default.
std::string model_version_from(const std::optional<std::string>& setting) {
  if (setting) {
    const std::string_view trimmed = utf8::trim(*setting);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultModelVersion);
}

// Each flag and each value is an element of its own, so a prompt with spaces or quotes needs no
// escaping here. The subcommand must come first, and it depends on whether the request carries
// images.
std::vector<std::string> image_args(const GenRequest& req, const std::string& model_version) {
  std::vector<std::string> args;
  if (req.images.empty()) {
    args.emplace_back("text2image");
  } else {
    args.emplace_back("image2image");
    // The flag is repeated for each image: two images give "--images a --images b".
    for (const auto& p : req.images) {
      args.emplace_back("--images");
      args.push_back(p.string());
    }
  }
  args.emplace_back("--prompt");
  // Transparency is asked for in the prompt's own words, on a new last line, not by a flag.
  args.push_back(req.transparent.value_or(false) ? req.prompt + "\n（透明背景）" : req.prompt);
  args.emplace_back("--model_version");
  args.push_back(model_version);
  if (req.ratio) {
    const std::string_view ratio = utf8::trim(*req.ratio);
    if (!ratio.empty()) {
      args.emplace_back("--ratio");
      args.emplace_back(ratio);
    }
  }
  args.emplace_back("--resolution_type");
  args.emplace_back("2k");
  const std::uint32_t count = req.count.value_or(0);
  args.emplace_back("--generate_num");
  // Keeps the number within 1 to 10: missing or 0 gives 1, 4 stays 4, 25 becomes 10.
  args.push_back(std::to_string(count == 0 ? 1 : std::min<std::uint32_t>(count, 10)));
  args.emplace_back("--poll");
  args.emplace_back("1");
  return args;
}

// Text before the first "{" is skipped, so `queued {"submit_id":"a1"}` gives "a1". Each failure
// quotes the start of the output.
Result<std::string> read_submit_answer(std::string_view stdout_text) {
  const std::string shown = excerpt(stdout_text, 400);
  const std::size_t brace = stdout_text.find('{');
  if (brace == std::string_view::npos)
    return fail(AppError::jimeng(fmt::format("dreamina 提交输出无 JSON | stdout: {}", shown)));
  // The read starts at a "{", so there is always a value or a reader's error.
  auto parsed = json::parse_prefix(stdout_text.substr(brace));
  if (!parsed)
    return fail(AppError::jimeng(
        fmt::format("dreamina 提交输出 JSON 解析失败: {} | stdout: {}", parsed.error().display(), shown)));
  const json::Value& answer = parsed->value;
  // Looked at before the id, because a failed answer may carry one too and would then be polled
  // for nothing. A missing or different status passes.
  if (const std::string* status = text_at(answer, "gen_status"); status && *status == "fail")
    return fail(AppError::jimeng(fmt::format("dreamina 生成失败（gen_status=fail） | stdout: {}", shown)));
  if (const std::string* id = text_at(answer, "submit_id")) return *id;
  return fail(AppError::jimeng(fmt::format("dreamina 提交输出未含 submit_id | stdout: {}", shown)));
}

// Never fails: a folder that cannot be read adds nothing, and a listing that breaks off keeps what
// was found so far.
std::vector<stdfs::path> collect_image_files(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  // Depth first, each folder's entries in the order the listing gives them.
  auto visit = [&](auto& self, const stdfs::path& folder) -> void {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      // The status of the entry itself, not of a link's target. Skipping links keeps the walk
      // inside `dir` and out of link loops.
      const stdfs::file_status st = it->symlink_status(entry_ec);
      if (entry_ec || stdfs::is_symlink(st)) continue;
      if (stdfs::is_directory(st)) {
        self(self, it->path());
        continue;
      }
      if (!stdfs::is_regular_file(st)) continue;
      const std::string dotted = it->path().extension().string();
      // Drops names without an extension and names ending in a bare dot, such as "a.", whose
      // extension is just ".".
      if (dotted.size() < 2) continue;
      const std::string_view ext = std::string_view(dotted).substr(1);
      for (std::string_view known : {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tif", "tiff"}) {
        if (base::ascii::iequal(ext, known)) {
          found.push_back(it->path());
          break;
        }
      }
    }
  };
  visit(visit, dir);
  return found;
}

Result<stdfs::path> create_download_dir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const stdfs::path root = tmp && *tmp ? stdfs::path(tmp) : stdfs::path("/tmp");
  TRY(base::fs::create_dir_all(root));
  const stdfs::path dir = root / fmt::format("{}{}", prefix, base::ids::new_secret_ulid_string());
  // mkdir fails on an existing name instead of reusing it, so a returned folder is new and empty.
  // Mode 0700 shuts out other users, which matters under a shared /tmp.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(base::fs::io_error());
  return dir;
}

// Cancellation has no type of its own; it is recognised by comparing kind and message with a
// freshly made one. Rewording or wrapping the error on its way here breaks the match.
bool is_cancellation(const AppError& e) {
  const AppError cancelled = shell::child_run_cancelled();
  return e.kind() == cancelled.kind() && e.message() == cancelled.message();
}

// Each attempt gets its own folder, so leftovers of a failed download cannot mix with a later one.
// On success the folder stays, as the returned paths point into it.
asio::awaitable<Result<ImageDownload>> query_result_images(shell::Runtime& rt, std::string program,
                                                           std::string submit_id, std::chrono::milliseconds pause,
                                                           unsigned attempts, shell::async::Permit* gate) {
  const auto wait = shell::async::generation_wait(pause);
  std::optional<AppError> last;
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    auto making = shell::on_blocking(rt, [] { return create_download_dir(kImageDirPrefix); });
    Result<stdfs::path> made = co_await std::move(making);
    if (!made) {
      // Failing to make the folder uses up an attempt and waits like a failed query, but is not
      // searched for stop words.
      last = AppError::other(fmt::format("建临时目录失败: {}", os_text(made.error())));
      auto pausing = shell::async::sleep(wait);
      co_await std::move(pausing);
      continue;
    }
    const stdfs::path dir = *made;
    auto querying = query_attempt(rt, program, submit_id, dir, gate);
    Result<std::vector<stdfs::path>> images = co_await std::move(querying);
    if (images) co_return ImageDownload{std::move(*images), dir};
    // A dropped run leaves the folder of the attempt it was in.
    if (is_cancellation(images.error())) co_return fail(std::move(images).error());

    auto removing = shell::on_blocking(rt, [dir] { return remove_folder(dir); });
    (void)co_await std::move(removing);
    // Ends the polling for errors that waiting will not cure: stderr with "task not found" returns
    // at once, while a plain timeout leads to the next attempt.
    if (has_stop_word(images.error().display())) co_return fail(std::move(images).error());
    last = std::move(images).error();
    auto pausing = shell::async::sleep(wait);
    co_await std::move(pausing);
  }
  // The latest attempt's error is the one reported. Each round that does not return sets it, so
  // the text below appears only when `attempts` is 0.
  if (last) co_return fail(std::move(*last));
  co_return fail(AppError::jimeng("轮询超时，远端仍在生成"));
}

asio::awaitable<Result<UnderstandOutput>> DreaminaCliProvider::understand(GenRequest) { return no_text_run(); }

asio::awaitable<Result<ImageRunOutput>> DreaminaCliProvider::generate_image(GenRequest req,
                                                                            provider::ChunkSender progress,
                                                                            std::optional<std::string> resume) {
  return image_run(RunSpec{&rt_, program_, model_version_, enabled_}, std::move(req), std::move(progress),
                   std::move(resume));
}

// Unlike the image run, this passes no model version along.
asio::awaitable<Result<ImageRunOutput>> DreaminaCliProvider::generate_video(GenRequest req,
                                                                            records::VideoOptions options,
                                                                            provider::ChunkSender progress,
                                                                            std::optional<std::string> resume) {
  return jimeng_video::run_video(rt_, program_, enabled_, std::move(req), std::move(options), std::move(progress),
                                 std::move(resume));
}

}  // namespace lumenarch::codex::jimeng
