/*
 * Runs the codex command line tool as a child process and turns its JSON event lines into replies
 * and image files. Both kinds of run build their command through codex_command, feed the output to
 * an EventReader and let failure_detail decide whether the run failed. An image run reads events
 * live, forwards agent messages and finds its pictures by comparing the image folder before and
 * after; a shared permit keeps such runs from overlapping. A text run waits for the child to end
 * and then reads the collected output.
 */
#include "codex/codex_cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/tools/cli_credentials.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/parse.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "shell/tool_limit.hpp"

namespace lumenarch::codex::codex_cli {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kExcerptChars = 500;
constexpr std::string_view kStartFailed = "启动 codex 失败: {}（未安装/未登录？运行 `codex login`）";

// Trimmed, then cut to the excerpt length.
std::string excerpt(std::string_view text) {
  return std::string(utf8::take_chars(utf8::trim(text), kExcerptChars));
}

// The steady clock does not go backwards, so the difference is not negative and the unsigned cast
// is sound.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// No parts give an empty string, which the callers use as the sign that codex said nothing.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The pointer refers into v and is valid only while v lives unchanged; a missing key and a value
// that is not a string both give null.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The event stream of one run: thread id, agent messages, turn outcome.
struct EventReader {
  TurnTracker tracker;
  std::optional<std::string> thread_id;
  std::vector<std::string> messages;

  // One line of output; the agent message it carried, if any.
  std::optional<std::string> feed(std::string_view raw) {
    // Owns the text that line views, so it must stay in scope for the whole call.
    const std::string decoded = utf8::from_lossy(raw);
    const std::string_view line = utf8::trim(decoded);
    // Output that is not a JSON object is skipped without an error, as is a line that fails to
    // parse.
    if (line.empty() || line.front() != '{') return std::nullopt;
    auto parsed = json::parse(line);
    if (!parsed) return std::nullopt;
    const json::Value& v = *parsed;
    // Runs before the type is examined below, so error and turn events reach the tracker although
    // this function has no branch for them.
    track_turn_event(tracker, v);
    const std::string* type = text_at(v, "type");
    if (!type) return std::nullopt;
    if (*type == "thread.started") {
      if (const std::string* id = text_at(v, "thread_id")) thread_id = *id;
    } else if (*type == "item.completed") {
      const json::Value* item = v.find("item");
      if (!item || !item->is_object()) return std::nullopt;
      const std::string* item_type = text_at(*item, "type");
      const std::string* text = text_at(*item, "text");
      // Other completed items are dropped: only an agent_message with text counts as output and is
      // passed on.
      if (item_type && *item_type == "agent_message" && text) {
        messages.push_back(*text);
        return *text;
      }
    }
    return std::nullopt;
  }
};

// The system's own text of a failed start, without the error area's prefix.
AppError start_failed(const AppError& e) {
  const std::string why = e.io_error() ? e.io_error()->display() : e.display();
  return AppError::codex(fmt::format(fmt::runtime(kStartFailed), why));
}

AppError execution_failed(const process::ExitStatus& status, const std::string& detail) {
  return AppError::codex(fmt::format("codex 执行失败（{}） | {}", status.describe(), detail));
}

void add_images(process::Command& cmd, const std::vector<stdfs::path>& images) {
  for (const auto& p : images) cmd.arg("--image").arg(p.string());
}

// Prompt on standard input, then closed; both outputs piped.
void finish_command(process::Command& cmd, std::string prompt, const std::string& model) {
  // An empty model adds no flag and leaves the choice to the codex tool.
  if (!model.empty()) cmd.arg("-m").arg(model);
  cmd.input(std::move(prompt));
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
}

std::set<stdfs::path> image_files(const std::optional<stdfs::path>& dir) {
  std::set<stdfs::path> found;
  if (dir) collect_image_files(*dir, found);
  return found;
}

}  // namespace

// A search path is tried from left to right, so the program's own folder comes first and the
// inherited PATH last. With folder /a, HOME /h and PATH /x:/y the result starts
// /a:/opt/homebrew/bin:/usr/local/bin:/h/.local/bin and ends /x:/y.
std::string extended_path(const std::optional<stdfs::path>& folder) {
  std::vector<std::string> entries;
  if (folder) entries.push_back(utf8::from_lossy(folder->native()));
  entries.emplace_back("/opt/homebrew/bin");
  entries.emplace_back("/usr/local/bin");
  // An empty HOME would add entries relative to the working folder.
  if (const char* home = std::getenv("HOME"); home && *home) {
    const stdfs::path h(home);
    for (const char* rel : {".local/bin", ".volta/bin", ".local/share/pnpm"})
      entries.push_back(utf8::from_lossy((h / rel).native()));
  }
  if (const char* path = std::getenv("PATH")) {
    const std::string_view inherited(path);
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = inherited.find(':', start);
      // For the last entry colon is npos, and substr cuts the oversized count at the end of the
      // string.
      entries.push_back(utf8::from_lossy(inherited.substr(start, colon - start)));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return join(entries, ":");
}

std::optional<stdfs::path> optional_codex_home() {
  const auto data = core::tools::app_data_dir();
  if (!data) return std::nullopt;
  return core::tools::codex_home(*data);
}

Result<process::Command> codex_command(const std::string& program) {
  const auto home = optional_codex_home();
  // Without a data folder the command is refused, rather than started with whatever home the tool
  // would pick itself.
  if (!home) return fail(AppError::codex(std::string(kAppDataUnavailable)));
  process::Command cmd(program);
  std::optional<stdfs::path> folder;
  // A bare name such as "codex" has no parent path, so no folder is put in front of the search
  // path.
  if (stdfs::path parent = stdfs::path(program).parent_path(); !parent.empty()) folder = std::move(parent);
  cmd.set_env("PATH", extended_path(folder));
  cmd.set_env("CODEX_HOME", home->string());
  // The child does not inherit these variables, so values set in the application's environment do
  // not reach the run.
  for (const char* key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"}) cmd.remove_env(key);
  return cmd;
}

// Keeps the most telling error of a turn. Plain errors replace one another until the turn ends: a
// completed turn clears them as overcome, while a failed turn sets a flag that nothing here
// resets.
void track_turn_event(TurnTracker& tracker, const json::Value& event) {
  const std::string* type = text_at(event, "type");
  if (!type) return;
  std::optional<std::string> candidate;
  if (*type == "error") {
    // After turn.failed, a later error event must not overwrite the reason already recorded.
    if (tracker.failed) return;
    if (const std::string* m = text_at(event, "message")) candidate = *m;
  } else if (*type == "turn.completed") {
    if (!tracker.failed) tracker.last_error.reset();
    return;
  } else if (*type == "turn.failed") {
    tracker.failed = true;
    const json::Value* error = event.find("error");
    const std::string* m = error ? text_at(*error, "message") : nullptr;
    candidate = m ? *m : std::string("Codex turn.failed（未提供错误详情）");
  } else {
    return;
  }
  // A blank message leaves last_error as it was, so a failed turn with an empty message still
  // shows the error that came before it.
  if (candidate && !utf8::trim(*candidate).empty()) tracker.last_error = excerpt(*candidate);
}

// Gives the reason a run failed, or nullopt when it did not. A failed turn counts even if there
// was output; otherwise output makes the run good whatever the exit code. Without output, a clean
// exit fails only if an error was recorded, and a bad exit fails with that error or else with
// stderr. So exit code 1 with a reply passes, but exit code 1 with none does not.
std::optional<std::string> failure_detail(const TurnTracker& tracker, bool exit_success, bool has_output,
                                          std::string_view stderr_text) {
  if (!tracker.failed && has_output) return std::nullopt;
  if (!tracker.failed && exit_success) {
    if (tracker.last_error) return "error: " + *tracker.last_error;
    return std::nullopt;
  }
  if (tracker.last_error) return "error: " + *tracker.last_error;
  return "stderr: " + excerpt(stderr_text);
}

// Adds to out without clearing it. The result of the walk is dropped, so a folder that cannot be
// walked is not reported and merely adds no files.
void collect_image_files(const stdfs::path& dir, std::set<stdfs::path>& out) {
  // Links are never followed: neither files nor folders for this walk.
  base::fs::WalkOptions options;
  options.follow_links = false;
  (void)base::fs::walk(dir, options, [&](const base::fs::WalkEntry& e) {
    if (!e.is_file) return base::fs::WalkAction::Continue;
    const std::string dotted = e.path.extension().string();
    // The extension includes its dot, so a size below 2 means there is none or only the dot.
    if (dotted.size() < 2 || !utf8::is_valid(dotted)) return base::fs::WalkAction::Continue;
    const std::string_view ext = std::string_view(dotted).substr(1);
    for (std::string_view known : {"png", "webp", "jpg", "jpeg"}) {
      if (base::ascii::iequal(ext, known)) {
        out.insert(e.path);
        break;
      }
    }
    return base::fs::WalkAction::Continue;
  });
}

// Text marked as cut off is dropped whole, so messages do not quote a fragment as if it were the
// full stderr.
std::string read_stderr(shell::ChildStream& child) {
  std::string raw = child.take_stderr();
  if (child.stderr_cut_off()) return {};
  return utf8::from_lossy(raw);
}

// Fallback for output without agent messages. From "…\ncodex\nHello\ntokens used…" it takes
// "Hello"; if the marker is missing or nothing but blanks follows it, the whole trimmed output is
// the reply.
std::string extract_plain_reply(std::string_view output) {
  constexpr std::string_view marker = "\ncodex\n";
  if (const std::size_t at = output.find(marker); at != std::string_view::npos) {
    std::string_view rest = output.substr(at + marker.size());
    if (const std::size_t end = rest.find("\ntokens used"); end != std::string_view::npos) rest = rest.substr(0, end);
    const std::string_view reply = utf8::trim(rest);
    if (!reply.empty()) return std::string(reply);
  }
  return std::string(utf8::trim(output));
}

// One permit for the whole process, shared by all providers. Two overlapping image runs would each
// find the other's new files in their folder comparison.
shell::async::Permit& codex_image_permit() {
  static shell::async::Permit permit;
  return permit;
}

namespace {

// What a run needs of its provider, copied so that the run does not depend
// on the provider object staying alive.
struct RunSpec {
  // Not owned: unlike the copied fields, the runtime itself must outlive the run.
  shell::Runtime* rt;
  std::string program;
  std::string model;
  bool enabled;
};

// The image files below `dir`, sorted, listed on the blocking pool. They come
// back as a vector: awaiting a std::set from the run's frame (through
// shell::on_blocking too) made g++ 12 free the frame with the wrong size.
asio::awaitable<std::vector<stdfs::path>> images_on_pool(shell::Runtime& rt, std::optional<stdfs::path> dir) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<stdfs::path>)>(
      [&rt, dir = std::move(dir)](auto handler) mutable {
        asio::post(shell::blocking_pool(rt), [dir = std::move(dir), handler = std::move(handler)]() mutable {
          const std::set<stdfs::path> set = image_files(dir);
          // A set iterates in order, so the vector is sorted, as std::set_difference in image_run
          // requires.
          std::vector<stdfs::path> found(set.begin(), set.end());
          auto back = asio::get_associated_executor(handler);
          // Posted to the handler's executor so that the coroutine resumes there and not on the
          // pool thread.
          asio::post(back, [handler = std::move(handler), found = std::move(found)]() mutable {
            std::move(handler)(std::move(found));
          });
        });
      },
      asio::use_awaitable);
}

// Reads the event lines until the output ends (or the limit killed the
// child), forwarding agent messages. A read failure is given back as text.
asio::awaitable<std::optional<std::string>> read_events(shell::ChildStream& child, EventReader& events,
                                                         provider::ChunkSender& progress) {
  try {
    while (auto line = co_await child.next_line()) {
      // A line that arrives once the limit has struck is not processed; image_run reports the
      // timeout after its wait.
      if (child.timed_out()) break;
      if (auto message = events.feed(*line)) {
        // A job that stopped listening does not stop the run.
        auto sent = progress.send(provider::Delta{*message});
        (void)co_await std::move(sent);
      }
    }
  } catch (const boost::system::system_error& e) {
    // An aborted operation is a cancellation, so it is rethrown to unwind the run instead of being
    // reported as unreadable output.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return e.code().message();
  }
  co_return std::nullopt;
}

// Awaited operations are named locals rather than temporaries inside the
// co_await, as elsewhere for g++ 12.
asio::awaitable<Result<ImageRunOutput>> image_run(RunSpec spec, GenRequest req, provider::ChunkSender progress,
                                                  std::optional<std::string> resume) {
  if (!spec.enabled) co_return fail(AppError::codex("CodexCliProvider 未启用"));
  // Held until the coroutine ends, so it covers both folder listings and the child between them.
  // The clock starts afterwards, which keeps the wait for the permit out of elapsed_ms.
  shell::async::Permit::Guard permit = co_await codex_image_permit().acquire();
  const auto started = Clock::now();

  std::optional<stdfs::path> images_dir;
  if (auto home = optional_codex_home()) images_dir = *home / "generated_images";
  // Must finish before the child starts, or a picture written early would be counted as old.
  auto snapshot = images_on_pool(*spec.rt, images_dir);
  std::vector<stdfs::path> before = co_await std::move(snapshot);

  auto built = codex_command(spec.program);
  if (!built) co_return fail(std::move(built).error());
  process::Command cmd = std::move(*built);
  cmd.arg("exec").arg("--skip-git-repo-check").arg("--json");
  // The order of arguments matters: resume, then the images, then the session id, then "-", which
  // has the prompt read from standard input.
  if (resume) cmd.arg("resume");
  add_images(cmd, req.images);
  if (resume) cmd.arg(*resume).arg("-");
  finish_command(cmd, std::move(req.prompt), spec.model);

  const auto limit = shell::tool_limit(kImageRunLimit);
  auto spawned = shell::ChildStream::start(*spec.rt, std::move(cmd), limit);
  if (!spawned) co_return fail(start_failed(spawned.error()));
  shell::ChildStream child = std::move(*spawned);

  EventReader events;
  auto reading = read_events(child, events, progress);
  const std::optional<std::string> read_failure = co_await std::move(reading);
  if (read_failure) co_return fail(AppError::codex(fmt::format("读 codex 输出失败: {}", *read_failure)));

  auto status = co_await child.wait(limit);
  // Examined before status, so that a child ended by the limit is reported as a timeout and not as
  // an ordinary failure.
  if (child.timed_out()) {
    const std::string err = excerpt(read_stderr(child));
    const std::string detail =
        err.empty() ? std::string("codex 未输出 stderr；请在命令提示符运行 codex --version 和 codex login") : "stderr: " + err;
    co_return fail(AppError::codex(fmt::format("codex 生成超时（600s） | {}", detail)));
  }
  if (!status) co_return fail(AppError::codex(fmt::format("等待 codex 失败: {}", status.error().display())));
  const std::string err = read_stderr(child);
  if (auto detail = failure_detail(events.tracker, status->success(), !events.messages.empty(), err))
    co_return fail(execution_failed(*status, *detail));

  auto listing = images_on_pool(*spec.rt, images_dir);
  std::vector<stdfs::path> after = co_await std::move(listing);
  std::vector<stdfs::path> fresh;  // both sorted, so the difference stays sorted
  // Files are compared by path, so a picture written over an existing name does not count as new.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));

  const std::string text = join(events.messages, "\n");
  // A run that ends well but leaves no new picture is a failure, and what codex said is quoted as
  // the likely explanation.
  if (fresh.empty()) {
    const std::string reply = excerpt(text);
    const std::string detail =
        reply.empty() ? std::string("codex 没有返回文字，也没有在 generated_images 中写入图片") : "codex 回复：" + reply;
    co_return fail(AppError::codex(fmt::format("codex 未生成图片 | {}", detail)));
  }
  ImageRunOutput out;
  out.text = text;
  out.images = std::move(fresh);
  out.session_id = std::move(events.thread_id);
  out.elapsed_ms = elapsed_ms(started);
  co_return out;
}

// Takes no permit, so text runs may overlap one another and image runs. Nothing is forwarded while
// the child works: its output is taken after the exit.
asio::awaitable<Result<UnderstandOutput>> text_run(RunSpec spec, GenRequest req) {
  if (!spec.enabled) co_return fail(AppError::codex("CodexCliProvider 未启用"));
  const auto started = Clock::now();
  auto built = codex_command(spec.program);
  if (!built) co_return fail(std::move(built).error());
  process::Command cmd = std::move(*built);
  cmd.arg("exec").arg("--skip-git-repo-check").arg("--json");
  add_images(cmd, req.images);
  finish_command(cmd, std::move(req.prompt), spec.model);

  const auto limit = shell::tool_limit(kTextRunLimit);
  auto spawned = shell::ChildStream::start(*spec.rt, std::move(cmd), limit);
  if (!spawned) co_return fail(start_failed(spawned.error()));
  shell::ChildStream child = std::move(*spawned);
  auto status = co_await child.wait(limit);
  if (child.timed_out()) co_return fail(AppError::codex("codex 执行超时（180s）"));
  if (!status) co_return fail(AppError::codex(fmt::format("等待 codex 失败: {}", status.error().display())));

  const std::string out = utf8::from_lossy(child.take_stdout());
  const std::string err = read_stderr(child);
  EventReader events;
  // Views into out, which therefore must not change during the loop.
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)events.feed(line);
    // A last line without a newline has been fed by now, so nothing is left to read.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined = join(events.messages, "\n");
  if (auto detail = failure_detail(events.tracker, status->success(), !joined.empty(), err))
    co_return fail(execution_failed(*status, *detail));

  UnderstandOutput result;
  // Reached with no messages when the exit was clean and no error was recorded; the reply is then
  // cut from the raw output.
  result.text = joined.empty() ? extract_plain_reply(out) : std::move(joined);
  result.provider = std::string(kProviderName);
  result.session_id = std::move(events.thread_id);
  result.elapsed_ms = elapsed_ms(started);
  co_return result;
}

// A coroutine, so the refusal arrives on co_await like the result of any other run.
asio::awaitable<Result<ImageRunOutput>> video_refused() { co_return fail(AppError::other(std::string(kVideoUnsupported))); }

}  // namespace

// Not a coroutine itself: the provider's fields are copied during the call, before the returned
// awaitable first runs.
asio::awaitable<Result<ImageRunOutput>> CodexCliProvider::generate_image(GenRequest req, provider::ChunkSender progress,
                                                                         std::optional<std::string> resume) {
  return image_run(RunSpec{&rt_, program_, model_, enabled_}, std::move(req), std::move(progress), std::move(resume));
}

// Copies the fields in the same way, so the awaitable does not refer to the provider.
asio::awaitable<Result<UnderstandOutput>> CodexCliProvider::understand(GenRequest req) {
  return text_run(RunSpec{&rt_, program_, model_, enabled_}, std::move(req));
}

asio::awaitable<Result<ImageRunOutput>> CodexCliProvider::generate_video(GenRequest, records::VideoOptions,
                                                                         provider::ChunkSender,
                                                                         std::optional<std::string>) {
  return video_refused();
}

}  // namespace lumenarch::codex::codex_cli
