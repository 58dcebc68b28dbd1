// Recovery commands. Each validates its input before it reads or starts
// anything; the recovery tasks they start report through their own events.
#include "commands/generation/recovery.hpp"

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/codex_cli.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "commands/frame_async.hpp"
#include "commands/generation/jobs.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/paths.hpp"
#include "core/tools/tool_paths.hpp"
#include "db/connection.hpp"
#include "shell/terminal.hpp"
#include "workers/cloud_recovery.hpp"
#include "workers/dreamina_recovery.hpp"

namespace lumenarch::commands::generation {

namespace asio = boost::asio;
namespace task_queue = core::task_queue;
using core::generation::GenJob;

namespace {

// Both the row's error text and the command's answer, so the job list and the caller read the
// same.
constexpr std::string_view kUnconfirmed = "原视频任务状态尚无法确认；不会重新生成";

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte UTF-8 character never
// passes.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What the steps of a cloud recovery share. Copies are cheap and keep the pointed-to state alive
// across suspensions and threads; `app` is a plain pointer and owns nothing.
struct CloudVideo {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::library::LibraryPaths> paths;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  shell::App* app = nullptr;
};

// The stopped job re-opened, or none when there is nothing to do.
Result<std::optional<GenJob>> reopen_cloud_job(db::DbState& db, const std::string& job_id) {
  TRY_ASSIGN(std::optional<task_queue::TaskRow> row, task_queue::get(db, job_id));
  std::optional<GenJob> job = row ? task_queue::gen_job_from_row(*row) : std::nullopt;
  if (!job) return fail(AppError::other("原视频任务不存在"));
  TRY_ASSIGN(bool reopened, task_queue::reopen_cloud_video(db, *job));
  if (!reopened) return std::optional<GenJob>();
  return job;
}

// From the re-open on, the row is "running": every failure closes it again
// with its text before the command answers, so no row is left running
// without a task behind it.
Status close_failed(db::DbState& db, const std::string& job_id, const AppError& e) {
  // If this write fails too, its error is answered in place of `e`.
  TRY(task_queue::mark_failed(db, job_id, e.display()));
  return fail(e);
}

// The remote job: the stored id, else the cloud's answer for the key. A
// failed lookup counts as none; its text is not shown.
asio::awaitable<std::optional<std::string>> remote_id_of(CloudVideo s, std::shared_ptr<const GenJob> job) {
  // A stored id saves the question to the cloud.
  if (job->submit_id) co_return job->submit_id;
  if (!s.cloud || !s.auth) co_return std::nullopt;
  auto asking = codex::lumenarch_cloud::query_cloud_job_by_key(*s.cloud, *s.auth, job->id, *job->turn_key);
  Result<std::optional<std::string>> found = co_await std::move(asking);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Runs after the re-open, so each failing path has to close the row. Without a remote id the job
// is marked failed and nothing is generated again; with one, the id is stored first and the
// recovery task started after.
Status start_or_close(const CloudVideo& s, GenJob job, const std::optional<std::string>& remote) {
  if (!remote) {
    TRY(task_queue::mark_failed(*s.db, job.id, kUnconfirmed));
    return fail(AppError::cloud(std::string(kUnconfirmed)));
  }
  job.submit_id = *remote;
  job.status = "querying";
  // Stored before the task starts, so the row already holds the remote id while the recovery runs.
  if (auto stored = task_queue::upsert_job(*s.db, job); !stored) return close_failed(*s.db, job.id, stored.error());
  // Copied because `job` is moved into the start call, and the failure path still needs the id.
  const std::string id = job.id;
  if (!workers::start_cloud_recovery(std::move(job), workers::RecoveryContext{s.app, s.db, s.paths}, *remote))
    return close_failed(*s.db, id, AppError::other("应用正在退出，未能开始取回"));
  return {};
}

// Three steps: re-open the row on a blocking thread, find the remote id without holding such a
// thread, then store and start on a blocking thread again. A success means that the recovery was
// started or that there was nothing to do, not that the video has arrived.
asio::awaitable<Result<std::nullptr_t>> recover_video(CloudVideo s, std::string job_id) {
  shell::Runtime& rt = s.app->runtime();
  auto reopening = shell::on_blocking(rt, [db = s.db, job_id]() -> Result<std::optional<GenJob>> {
    return reopen_cloud_job(*db, job_id);
  });
  auto reopened = std::make_shared<Result<std::optional<GenJob>>>(co_await std::move(reopening));
  if (!*reopened) co_return fail(reopened->error());
  // The outer star reaches the optional inside the result: none means nothing was re-opened, which
  // answers as a success.
  if (!**reopened) co_return nullptr;
  auto job = std::make_shared<const GenJob>(std::move(***reopened));
  auto finding = remote_id_of(s, job);
  std::optional<std::string> remote = co_await std::move(finding);
  auto starting = shell::on_blocking(rt, [s, job, remote]() -> Status { return start_or_close(s, *job, remote); });
  Status started = co_await std::move(starting);
  if (!started) co_return fail(started.error());
  co_return nullptr;
}

// The checks and the re-open of a stopped Dreamina video job.
Result<GenJob> reopen_dreamina_job(db::DbState& db, const RetrieveOrphanArgs& a) {
  // The checks run from the row's existence to its contents to its status, and nothing is written
  // until all have passed.
  TRY_ASSIGN(std::optional<task_queue::TaskRow> row, task_queue::get(db, *a.job_id));
  if (!row) return fail(AppError::other("未找到待取回视频任务"));
  std::optional<GenJob> job = task_queue::gen_job_from_row(*row);
  if (!job) return fail(AppError::other("任务数据无效"));
  // A job without a stored submit id fails here too, as an empty optional never equals a string.
  if (job->media != "video" || !core::generation::is_dreamina_provider(job->provider) || job->submit_id != a.submit_id)
    return fail(AppError::other("待取回任务与原视频提交不匹配"));
  if (row->status != "cancelled" && row->status != "failed")
    return fail(AppError::other("该视频正在查询或已经入库，无需重复取回"));
  // The old error is cleared along with the new status, so the re-opened job does not carry the
  // text of its last failure.
  job->status = "querying";
  job->error.reset();
  TRY_ASSIGN(bool reopened, task_queue::reopen_dreamina_video(db, *job));
  // The status test above and the re-open are separate steps, so another call may come between
  // them; the result of the re-open decides.
  if (!reopened) return fail(AppError::other("该视频已经开始取回，无需重复操作"));
  return std::move(*job);
}

// A job made up for a submission that came without a job id. Its id follows from the submission:
// "abc_1" gives "orphan-abc_1", and asking again gives the same id, not a second one.
GenJob orphan_job(const RetrieveOrphanArgs& a) {
  GenJob job;
  job.id = "orphan-" + a.submit_id;
  job.media = "image";
  job.provider = "jimeng";
  job.status = "querying";
  job.prompt = a.prompt;
  job.submit_id = a.submit_id;
  job.created_at = base::time::now_unix_seconds();
  job.started_at = job.created_at;
  return job;
}

}  // namespace

const ArgsInfo& SessionIdArgs::args() {
  using A = SessionIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::session_id>("sessionId")});
  return info;
}

const ArgsInfo& RetrieveOrphanArgs::args() {
  using A = RetrieveOrphanArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::submit_id>("submitId"), required<&A::prompt>("prompt"), optional<&A::job_id>("jobId")});
  return info;
}

// Expects text that is already trimmed: "a1-b2" passes, while "a1-b2 " fails on the space and
// "a1_b2" on the underscore.
Status check_codex_session_id(std::string_view trimmed) {
  if (trimmed.empty()) return fail(AppError::codex("session_id 为空"));
  for (char c : trimmed)
    if (!is_ascii_alnum(c) && c != '-') return fail(AppError::codex("session_id 格式无效"));
  return {};
}

// Between 1 and 200 bytes of ASCII letters, digits, '-' and '_'. "ab-1" passes; "-ab" does not,
// since a command line could read a leading dash as an option.
bool is_valid_submit_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '-') return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

void open_codex_session(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<SessionIdArgs>());
  shell::Terminal& terminal = f.app().platform().terminal();
  // The launcher waits up to two seconds for a failing terminal.
  std::move(f).run([&terminal, a = std::move(a)]() -> Result<std::nullptr_t> {
    // Trimmed once, so the text that is checked is the very text that goes onto the command line.
    const std::string id(base::utf8::trim(a.session_id));
    TRY(check_codex_session_id(id));
    // Looked up on each call, so a tool installed since the last try is found.
    const auto found = core::tools::find_codex_binary();
    if (!found) return fail(AppError::codex("未检测到 codex CLI，请先在设置中一键安装"));
    TRY_ASSIGN(base::process::Command cmd, codex::codex_cli::codex_command(found->string()));
    cmd.arg("resume").arg(id);
    auto opened = terminal.run_in_terminal(cmd);
    if (!opened) return fail(AppError::codex("启动 Terminal 失败: " + opened.error().display()));
    return nullptr;
  });
}

void recover_cloud_video(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<JobIdArgs>());
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  // The address of the app is taken before `f` is moved into the run.
  CloudVideo s{std::move(db), std::move(paths), std::move(cloud), std::move(auth), &f.app()};
  // The coroutine takes both by value, so it works on its own copies and not on the lambda's
  // captures.
  std::move(f).run_async([s = std::move(s), id = std::move(a.job_id)]() { return recover_video(s, id); });
}

// Works in two ways. Without a job id it starts a recovery for a made-up image job; with one it
// first re-opens the stored video job, which must match the submit id. The submit id is checked
// ahead of both.
void jimeng_retrieve_orphan(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<RetrieveOrphanArgs>());
  shell::App* app = &f.app();
  std::move(f).run([db, paths, app, a = std::move(a)]() -> Result<std::nullptr_t> {
    // The id goes onto the tool's command line and into the row id.
    if (!is_valid_submit_id(a.submit_id)) return fail(AppError::other("无效的即梦任务编号"));
    workers::RecoveryContext cx{app, db, paths};
    // No row has been re-opened on this path, so there is none to close again.
    if (!a.job_id) {
      (void)workers::start_dreamina_recovery(orphan_job(a), std::move(cx), a.submit_id);
      return nullptr;
    }
    TRY_ASSIGN(GenJob job, reopen_dreamina_job(*db, a));
    // Copied before the move below, for the failure path.
    const std::string id = job.id;
    if (!workers::start_dreamina_recovery(std::move(job), std::move(cx), a.submit_id)) {
      // The row was re-opened above and has no task behind it now, so it is closed before the
      // error is answered.
      TRY(task_queue::mark_failed(*db, id, "应用正在退出，未能开始取回"));
      return fail(AppError::other("应用正在退出，未能开始取回"));
    }
    return nullptr;
  });
}

}  // namespace lumenarch::commands::generation
