/*
 * Turns a video request into one run of the Dreamina tool and brings the finished files back.
 * run_video holds the request to the model table through video_args, then submit_and_query submits
 * it, reports the remote id on the progress channel and hands over to query_video_result, which
 * polls until the remote task leaves the querying state. Each child process goes through
 * run_dreamina, so timeouts, failed tasks and exit codes are judged in one place. The duration and
 * cloud checks build on the same video_args rules and also look at the reference files themselves,
 * which video_args does not.
 */
#include "codex/jimeng_video.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "codex/jimeng.hpp"
#include "json/parse.hpp"
#include "media/probe.hpp"
#include "shell/async.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/child_wait.hpp"
#include "shell/tool_limit.hpp"

namespace lumenarch::codex::jimeng_video {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;

namespace {

// One row of the model table. Durations are whole seconds with both ends allowed. max_images and
// max_videos limit multimodal2video requests alone, since the other modes fix their own counts.
struct Model {
  std::string_view name;
  bool all_modes;
  std::array<std::string_view, 2> modes;  // when not all_modes; an empty entry is unused
  std::uint32_t min_s, max_s;
  std::array<std::string_view, 3> resolutions;
  std::size_t max_images, max_videos;
};

// Every row lists 720p, and validate_video_request relies on that when it swaps the resolution
// before reusing these rules. A new row without 720p would make that check refuse the model.
constexpr Model kModels[] = {
    {"seedance2.5", true, {}, 4, 30, {"480p", "720p", "1080p"}, 30, 10},
    {"seedance2.0", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0fast", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0_vip", true, {}, 4, 15, {"720p", "1080p", "4k"}, 9, 3},
    {"seedance2.0fast_vip", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0mini", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance1.5pro", false, {"frames2video", "image2video"}, 5, 12, {"720p"}, 9, 3},
    {"seedance1.0fast", false, {"image2video"}, 5, 10, {"720p"}, 9, 3},
};

constexpr std::string_view kRatios[] = {"1:1", "3:4", "16:9", "4:3", "9:16", "21:9"};
// 200 × 1024 × 1024 bytes; a file of exactly this size still passes.
constexpr std::uint64_t kMaxReferenceBytes = 209'715'200;

const Model* find_model(std::string_view name) {
  for (const Model& m : kModels)
    if (m.name == name) return &m;
  return nullptr;
}

bool allows(const Model& m, std::string_view kind) {
  if (m.all_modes) return true;
  return std::find(m.modes.begin(), m.modes.end(), kind) != m.modes.end();
}

// Resolution arrays have three slots and the unfilled ones are empty strings, so an empty value
// must be refused first or it would match an unused slot, as in the seedance2.0 row with its
// single 720p.
bool listed(const auto& values, std::string_view v) {
  return !v.empty() && std::find(std::begin(values), std::end(values), v) != std::end(values);
}

// The extension without its dot; none when the name has none.
std::string extension(const stdfs::path& p) {
  const std::string dotted = p.extension().string();
  return dotted.size() < 2 ? std::string() : dotted.substr(1);
}

bool image_extension(const stdfs::path& p) {
  const std::string ext = extension(p);
  for (std::string_view known : {"png", "jpg", "jpeg", "bmp", "webp"})
    if (base::ascii::iequal(ext, known)) return true;
  return false;
}

// The plain form of a limit in seconds ("15", "30").
std::string seconds_text(std::uint32_t s) { return std::to_string(s); }

// Null covers three cases at once: not an object, no such key, or a value that is not text. The
// pointer leads into v and is usable only while that value lives.
const std::string* text_at(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string excerpt(std::string_view text, std::size_t chars) {
  return std::string(utf8::take_chars(utf8::trim(text), chars));
}

std::string os_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// The answer of a call's standard output: the JSON value from its first "{".
Result<json::Value> read_answer(std::string_view out) {
  // Text ahead of the first brace is tolerated and skipped, so a line printed before the JSON does
  // no harm.
  const std::size_t brace = out.find('{');
  if (brace == std::string_view::npos) return fail(AppError::jimeng("dreamina 未返回任务 JSON"));
  // Starting at a "{", the reader always gives a value or its error.
  auto parsed = json::parse_prefix(out.substr(brace));
  if (!parsed) return fail(AppError::jimeng(fmt::format("dreamina 任务 JSON 无法解析：{}", parsed.error().display())));
  return std::move(parsed->value);
}

bool remove_folder(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

bool reference_kind(const stdfs::path& path) {
  const std::string ext = extension(path);
  return utf8::is_valid(ext) && media::is_video_ext(ext);
}

// The list has a fixed order: mode, references, prompt, ratio, then the model settings. An
// image2video request for a.png with the prompt sea, seedance2.0, 5 seconds and 720p gives
// image2video --image a.png --prompt sea --model_version seedance2.0 --duration 5
// --video_resolution 720p --poll 0.
Result<std::vector<std::string>> video_args(const GenRequest& req, const records::VideoOptions& options) {
  const Model* model = find_model(options.model_version);
  if (!model || !allows(*model, options.kind)) return fail(AppError::jimeng("当前视频模式不支持此模型"));
  if (options.duration < model->min_s || options.duration > model->max_s)
    return fail(AppError::jimeng(fmt::format("当前视频模型时长须为 {}–{} 秒", model->min_s, model->max_s)));
  if (!listed(model->resolutions, options.video_resolution))
    return fail(AppError::jimeng("当前视频模型不支持此分辨率"));

  std::size_t videos = 0;
  for (const auto& p : req.images)
    if (reference_kind(p)) ++videos;
  for (const auto& p : req.images)
    if (!reference_kind(p) && !image_extension(p))
      return fail(AppError::jimeng("视频参考仅支持图片或视频文件；首版不支持音频"));
  // Anything that is neither a video nor an accepted image has been refused above, so what remains
  // after the videos is exactly the image count.
  const std::size_t images = req.images.size() - videos;

  const std::string& kind = options.kind;
  std::vector<std::string> args{kind};
  // Stays false for a mode name that no branch knows, so an unknown mode ends in the same mismatch
  // error as a wrong number of references.
  bool fits = false;
  if (kind == "text2video") {
    fits = req.images.empty();
  } else if (kind == "image2video") {
    fits = images == 1 && videos == 0;
    if (fits) args.insert(args.end(), {"--image", req.images[0].string()});
  } else if (kind == "frames2video") {
    fits = images == 2 && videos == 0;
    if (fits) args.insert(args.end(), {"--first", req.images[0].string(), "--last", req.images[1].string()});
  } else if (kind == "multimodal2video") {
    fits = !req.images.empty() && images <= model->max_images && videos <= model->max_videos;
    if (fits)
      for (const auto& p : req.images) args.insert(args.end(), {reference_kind(p) ? "--video" : "--image", p.string()});
  }
  if (!fits)
    return fail(AppError::jimeng(
        fmt::format("视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 {} 图 / {} 视频",
                    model->max_images, model->max_videos)));

  // A blank prompt is refused only for text2video and image2video; frames2video and
  // multimodal2video go on without a --prompt argument. A prompt that is not blank is passed on
  // untrimmed.
  if (utf8::trim(req.prompt).empty()) {
    if (kind == "text2video" || kind == "image2video") return fail(AppError::jimeng("请填写视频提示词"));
  } else {
    args.insert(args.end(), {"--prompt", req.prompt});
  }

  // Only these two modes carry a ratio; one set for image2video or frames2video is ignored, not
  // refused. A missing or blank ratio becomes 16:9, and other text must match the list exactly.
  if (kind == "text2video" || kind == "multimodal2video") {
    const std::string ratio = req.ratio && !utf8::trim(*req.ratio).empty() ? *req.ratio : std::string("16:9");
    if (!listed(kRatios, ratio)) return fail(AppError::jimeng("视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9"));
    args.insert(args.end(), {"--ratio", ratio});
  }

  args.insert(args.end(), {"--model_version", options.model_version, "--duration", std::to_string(options.duration),
                           "--video_resolution", options.video_resolution, "--poll", "0"});
  return args;
}

Status check_reference_video_duration(const GenRequest& req, const records::VideoOptions& options) {
  // Run for its checks only; the argument list is thrown away. It goes first so that a wrong mode
  // or reference count fails before any file is probed.
  TRY(video_args(req, options));
  // The limit applies twice, to each clip and to their sum. Two 9-second clips with seedance2.0
  // each fit in 2–15 seconds, yet their total of 18 is over 15 and is refused.
  const std::uint32_t longest = options.model_version == "seedance2.5" ? 30 : 15;
  double total = 0;
  for (const auto& p : req.images) {
    std::error_code ec;
    if (!stdfs::exists(p, ec)) return fail(AppError::jimeng(fmt::format("视频参考文件不存在：{}", p.string())));
    if (!media::is_video_ext(extension(p))) continue;
    TRY_ASSIGN(const media::MediaProbe probe, media::probe::probe_media(p));
    if (probe.duration < 2 || probe.duration > longest)
      return fail(AppError::jimeng(fmt::format("每条参考视频须为 2–{} 秒", seconds_text(longest))));
    total += probe.duration;
  }
  if (total > longest) return fail(AppError::jimeng(fmt::format("参考视频总时长不得超过 {} 秒", seconds_text(longest))));
  return {};
}

Status validate_video_request(const GenRequest& req, const records::VideoOptions& options) {
  const std::string& res = options.video_resolution;
  if (res != "480p" && res != "720p" && res != "1080p")
    return fail(AppError::cloud("方舟视频仅支持 480p / 720p / 1080p"));
  // The resolution was judged by the cloud's list above, so the Dreamina table must not judge it
  // again: 480p with seedance2.0 would fail there. A copy set to 720p keeps the mode, duration and
  // reference rules in force.
  records::VideoOptions at_720p = options;
  at_720p.video_resolution = "720p";
  TRY(check_reference_video_duration(req, at_720p));
  if (utf8::is_blank(req.prompt)) return fail(AppError::cloud("请填写视频提示词"));
  for (const auto& p : req.images) {
    const std::string ext = extension(p);
    if (!media::is_video_ext(ext)) {
      TRY_ASSIGN(const media::MediaProbe probe, media::probe::probe_media(p));
      // Dividing as double means a reported height of 0 cannot trap, and the size test then
      // refuses it. 1000 by 400 gives 2.5 and passes; 300 by 800 gives 0.375 and fails.
      const double ratio = static_cast<double>(probe.width) / static_cast<double>(probe.height);
      if (probe.width < 300 || probe.height < 300 || !(ratio >= 0.4 && ratio <= 2.5))
        return fail(AppError::cloud("方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间"));
      continue;
    }
    if (!base::ascii::iequal(ext, "mp4") && !base::ascii::iequal(ext, "mov"))
      return fail(AppError::cloud("方舟视频参考仅支持 MP4 / MOV"));
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(p, ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
    if (size > kMaxReferenceBytes) return fail(AppError::cloud("每条参考视频不能超过 200 MiB"));
  }
  return {};
}

// A missing or non-text reason becomes the unknown wording. The known codes are searched for
// inside the text, so a longer message containing one still gets its hint; at most one hint is
// added.
AppError fail_reason_error(const json::Value& answer) {
  const std::string* given = text_at(answer, "fail_reason");
  const std::string reason = given ? *given : std::string("未知原因");
  std::string_view hint;
  if (reason.find("AigcComplianceConfirmationRequired") != std::string::npos)
    hint = "；请先到即梦网页完成首次视频生成授权";
  else if (reason.find("ExceedConcurrencyLimit") != std::string::npos)
    hint = "；账号已有远端任务，请完成后重试";
  return AppError::jimeng(fmt::format("即梦视频生成失败：{}{}（不会切换模型）", reason, hint));
}

// The order of the checks decides which error the person sees. Cancellation passes through
// unchanged so that callers can recognise it, and a timeout is reported before the output is read.
// A fail status comes before the exit code because it carries the remote reason, and a bad exit
// code wins over unreadable JSON, so stderr is shown instead of a parse error.
asio::awaitable<Result<json::Value>> run_dreamina(shell::Runtime& rt, std::string program,
                                                  std::vector<std::string> args) {
  process::Command cmd(std::move(program), std::move(args));
  const auto limit = shell::tool_limit(jimeng::kCallLimit);
  auto running = shell::run_child(rt, std::move(cmd), limit);
  Result<process::Output> out = co_await std::move(running);
  if (!out) {
    if (jimeng::is_cancellation(out.error())) co_return fail(std::move(out).error());
    co_return fail(AppError::jimeng(fmt::format("启动 dreamina 失败：{}", os_text(out.error()))));
  }
  if (out->timed_out) co_return fail(AppError::jimeng("dreamina 单次命令超时；已提交任务可重新取回"));
  Result<json::Value> answer = read_answer(utf8::from_lossy(out->stdout_data));
  if (answer) {
    if (const std::string* status = text_at(*answer, "gen_status"); status && *status == "fail")
      co_return fail(fail_reason_error(*answer));
  }
  if (!out->status.success())
    co_return fail(AppError::jimeng(fmt::format("dreamina 退出 {}：{}", out->status.describe(),
                                                excerpt(utf8::from_lossy(out->stderr_data), 500))));
  co_return answer;
}

// A failed walk is not reported, so an unreadable folder looks the same as one without videos.
// Sorting makes the result independent of the order of the walk.
std::vector<stdfs::path> collect_video_files(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  // Links are never followed: neither files nor folders for this walk.
  base::fs::WalkOptions options;
  options.follow_links = false;
  (void)base::fs::walk(dir, options, [&](const base::fs::WalkEntry& e) {
    if (e.is_file && e.size > 0 && reference_kind(e.path)) found.push_back(e.path);
    return base::fs::WalkAction::Continue;
  });
  std::sort(found.begin(), found.end());
  return found;
}

// Polls with no limit on the number of rounds: only a failed call or a status other than querying
// ends the loop, and all rounds share one folder. Each break sets failure first, which the
// clean-up after the loop relies on when it dereferences it.
asio::awaitable<Result<VideoDownload>> query_video_result(shell::Runtime& rt, std::string program,
                                                          std::string submit_id, shell::async::Permit* gate) {
  auto making = shell::on_blocking(rt, [] { return jimeng::create_download_dir(kVideoDirPrefix); });
  Result<stdfs::path> made = co_await std::move(making);
  if (!made) co_return fail(std::move(made).error());
  const stdfs::path dir = *made;
  const std::vector<std::string> args{"query_result", "--submit_id", submit_id, "--download_dir", dir.string()};
  const auto pause = shell::async::generation_wait(jimeng::kQueryPause);

  std::optional<AppError> failure;
  for (;;) {
    shell::async::Permit::Guard held;
    if (gate) {
      auto acquiring = gate->acquire();
      held = co_await std::move(acquiring);
    }
    auto calling = run_dreamina(rt, program, args);
    Result<json::Value> answer = co_await std::move(calling);
    // Given back before the answer is looked at, so the pause below does not keep other callers
    // from the tool.
    held.release();
    if (!answer) {
      // A dropped run leaves its folder.
      if (jimeng::is_cancellation(answer.error())) co_return fail(std::move(answer).error());
      failure = std::move(answer).error();
      break;
    }
    const std::string* status = text_at(*answer, "gen_status");
    if (status && *status == "querying") {
      auto pausing = shell::async::sleep(pause);
      co_await std::move(pausing);
      continue;
    }
    if (status && *status == "success") {
      auto listing = shell::on_blocking(rt, [dir] { return collect_video_files(dir); });
      std::vector<stdfs::path> videos = co_await std::move(listing);
      if (!videos.empty()) co_return VideoDownload{std::move(videos), dir};
      failure = AppError::jimeng("视频任务成功但未下载到视频文件；保留 submit_id 可取回");
      break;
    }
    // Reached for a missing status as well as an unknown one. A fail status does not arrive here,
    // as run_dreamina has already turned it into an error.
    failure = AppError::jimeng("视频查询返回未知状态；保留 submit_id 可核对取回");
    break;
  }
  auto removing = shell::on_blocking(rt, [dir] { return remove_folder(dir); });
  (void)co_await std::move(removing);
  co_return fail(std::move(*failure));
}

namespace {

// run_video is a plain function that returns an awaitable, so an early refusal needs a small
// coroutine to carry its error.
asio::awaitable<Result<provider::ImageRunOutput>> refused(AppError e) { co_return fail(std::move(e)); }

provider::ImageRunOutput video_output(const std::string& model_version, VideoDownload got, std::string submit_id,
                                      std::optional<std::string> session,
                                      std::chrono::steady_clock::time_point started) {
  provider::ImageRunOutput out;
  out.text = fmt::format("[即梦 {}] 已生成 {} 个视频", model_version, got.videos.size());
  out.images = std::move(got.videos);
  // Must come before submit_id is moved away below: without an earlier session, the submit id
  // doubles as the session id.
  out.session_id = session ? std::move(session) : std::optional<std::string>(submit_id);
  out.submit_id = std::move(submit_id);
  out.download_dir = std::move(got.folder);
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

// Submit, report the id, download. The request is reduced to its argument
// list beforehand: g++ 12 takes the release of a large Asio frame for a
// mismatched deallocation (-Wmismatched-new-delete), so frames stay small.
asio::awaitable<Result<provider::ImageRunOutput>> submit_and_query(shell::Runtime& rt, std::string program,
                                                                   std::vector<std::string> args,
                                                                   std::string model_version,
                                                                   provider::ChunkSender progress,
                                                                   std::optional<std::string> session,
                                                                   std::chrono::steady_clock::time_point started) {
  auto submitting = run_dreamina(rt, program, std::move(args));
  Result<json::Value> answer = co_await std::move(submitting);
  if (!answer) co_return fail(std::move(answer).error());
  const std::string* id = text_at(*answer, "submit_id");
  if (!id) co_return fail(AppError::jimeng("视频提交未返回 submit_id；请到即梦核对任务，避免重复提交"));
  const std::string submit_id = *id;

  // The remote task exists now: without a listener its id would be lost.
  auto sending = progress.send(provider::Submit{submit_id});
  const bool sent = co_await std::move(sending);
  if (!sent) co_return fail(AppError::jimeng("视频任务状态通道已关闭"));

  auto querying = query_video_result(rt, program, submit_id, nullptr);
  Result<VideoDownload> got = co_await std::move(querying);
  if (!got) co_return fail(std::move(got).error());
  co_return video_output(model_version, std::move(*got), submit_id, std::move(session), started);
}

}  // namespace

asio::awaitable<Result<provider::ImageRunOutput>> run_video(shell::Runtime& rt, std::string program, bool enabled,
                                                            GenRequest req, records::VideoOptions options,
                                                            provider::ChunkSender progress,
                                                            std::optional<std::string> session) {
  if (!enabled) return refused(AppError::jimeng("DreaminaCliProvider 未启用"));
  const auto started = std::chrono::steady_clock::now();
  // These checks run when run_video is called, not when its result is awaited. The model version
  // is moved out of options only after the argument list has copied it.
  Result<std::vector<std::string>> args = video_args(req, options);
  if (!args) return refused(std::move(args).error());
  return submit_and_query(rt, std::move(program), std::move(*args), std::move(options.model_version),
                          std::move(progress), std::move(session), started);
}

}  // namespace lumenarch::codex::jimeng_video
