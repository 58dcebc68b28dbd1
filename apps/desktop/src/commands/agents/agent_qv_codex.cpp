/*
 * Runs a workflow card through the Codex command line tool and reports how it ended from files in
 * the card's folder. A start writes request.json, launches the child process and registers the
 * card; a background watcher then follows the event stream, checks the result, writes
 * completion.json and removes the registration, in that order. Cancelling signals the watcher and
 * waits for that removal. The result query tells the states apart by request.json, the
 * registration and completion.json, so it depends on the watcher keeping that order.
 */
#include "commands/agents/agent_qv_codex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/vocabulary.hpp"
#include "codex/codex_cli.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/agents/agent_qv_client.hpp"
#include "commands/frame_async.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/parse.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::commands::agent_qv {

namespace asio = boost::asio;

const ArgsInfo& CardIdArgs::args() {
  using A = CardIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::request_id>("requestId")});
  return info;
}

namespace {

AppError plain(std::string_view m) { return AppError::other(std::string(m)); }
std::string lossy(const stdfs::path& p) { return base::utf8::from_lossy(p.native()); }

constexpr std::size_t kStderrTail = 8192;
constexpr std::size_t kMaxStoredError = 1800;
// Answered when a card has a request but neither a registered watcher nor a completion.json, as
// after the application exits in the middle of a run.
constexpr std::string_view kInterrupted = "Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行";

// A running card. Cancel callers wait on a stop receiver whose sender sits
// in `done_waiters`: the watcher drops them once completion.json is
// written, which wakes every one of them.
struct RunningCard {
  std::string target_session_id;
  shell::async::StopSender stop;
  std::vector<shell::async::StopSender> done_waiters;
};

// Keyed by request id. The mutex guards the map and is also held through a whole start, so
// checking for a running card and registering a new one form one step.
struct Registry {
  std::mutex m;
  std::map<std::string, RunningCard, std::less<>> cards;
};

Registry& running_codex_cards() {
  static Registry r;
  return r;
}

// The override counts only in a test run and only if the whole text is a positive integer: "1500"
// gives 1.5 seconds, while "1500ms", "0" and "-5" fall back to 30 minutes.
std::chrono::milliseconds card_limit() {
  const char* v = std::getenv(std::string(kCodexCardLimitEnv).c_str());
  if (base::build_kind::test_run() && v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kCodexCardLimit;
}

AgentQvDeliveryNotice started_notice(const stdfs::path& folder) {
  AgentQvDeliveryNotice n;
  n.path = lossy(folder / "request.json");
  n.session_title = "Codex CLI";
  n.auto_delivered = true;
  return n;
}

// lstat does not follow links, so a dangling symbolic link counts as present. Any lstat failure
// counts as absent.
bool exists_at(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The stored session of the card: a JSON text holding one UUID string.
Result<std::optional<std::string>> stored_session(const stdfs::path& file) {
  // No file means there is no session to resume. A file that is present but unreadable or
  // malformed is an error, so a damaged record does not quietly start a new conversation.
  if (!exists_at(file)) return std::optional<std::string>{};
  TRY_ASSIGN(const std::string text, base::fs::read_file(file));
  auto value = json::parse(text);
  if (!value) return fail(json::app_error(value.error()));
  if (!value->is_string()) return fail(AppError::other("json: invalid type: expected a string"));
  if (!base::is_uuid(value->as_string())) return fail(plain("Codex 卡片会话记录无效"));
  return std::optional<std::string>(value->as_string());
}

// Numbers the images from 1 in record order, the same order in which run_codex_card passes the
// --image arguments. Without images an empty line is left between the text and the closing
// sentence.
std::string tool_prompt(const AgentQvDelivery& record) {
  std::string lines;
  for (std::size_t i = 0; i < record.images.size(); ++i) {
    if (i) lines += '\n';
    lines += "图片 " + std::to_string(i + 1) + "：" + record.images[i].path;
  }
  return record.text + "\n" + lines + "\n" + "本次仅处理本卡要求；不要读取或修改素材库、源代码或其他任务目录。";
}

// request.json, compact, created exclusively. A failed write removes it, so
// a later start is not told the card was sent when it never ran.
Status write_request(const stdfs::path& path, const AgentQvDelivery& record) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // Returns before the unlink below, so a request.json that already existed is left in place.
  if (!fd) return fail(AppError::io_errno());
  const std::string text = json::to_json_string(record);
  auto written = base::fs::write_all(fd.get(), text);
  // Closed by hand because close can report a late write error. The release comes first so that
  // UniqueFd does not close the descriptor a second time.
  if (written && ::close(fd.release()) != 0) written = fail(AppError::io_errno());
  if (!written) {
    ::unlink(path.c_str());
    return fail(AppError::other("json: " + written.error().display()));
  }
  return {};
}

// What the watcher needs after run_codex_card has returned; the coroutine keeps it alive through a
// shared pointer.
struct Watch {
  shell::ChildStream child;
  stdfs::path session_file;
  stdfs::path folder;
  std::string request_id;
  shell::async::StopReceiver stop;
};

// Reads the event stream to its end and the exit; the outcome.
asio::awaitable<Status> run_card(Watch& w, bool& reaped) {
  codex::codex_cli::TurnTracker tracker;
  bool completed = false;
  while (auto line = co_await w.child.next_line()) {
    auto event = json::parse(*line);
    // Lines that are not JSON objects are skipped rather than failing the run.
    if (!event || !event->is_object()) continue;
    codex::codex_cli::track_turn_event(tracker, *event);
    const json::Value* type = event->find("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "turn.completed") completed = true;
    if (type->as_string() != "thread.started") continue;
    const json::Value* thread = event->find("thread_id");
    if (!thread || !thread->is_string() || !base::is_uuid(thread->as_string()))
      co_return fail(plain("Codex CLI 返回会话身份无效"));
    std::error_code ec;
    stdfs::create_directories(w.session_file.parent_path(), ec);
    if (ec) co_return fail(AppError::io_errno(ec.value()));
    // Saved as soon as the thread is announced, not at the end, so a run that later fails or is
    // stopped still leaves a session to resume.
    if (auto st = write_json_file(w.session_file, json::Value(thread->as_string())); !st)
      co_return std::unexpected(std::move(st).error());
  }
  auto status = co_await w.child.wait(kCodexCardLimit);
  // Tells the watcher that the child needs no further wait. The early returns in the loop leave it
  // false, and the watcher then kills and reaps the child.
  reaped = true;
  // Tested before the exit status, so a run that hit the limit is reported as a timeout and not by
  // the status it ended with.
  if (w.child.timed_out()) co_return fail(plain("Codex CLI 执行超时（30 分钟）"));
  if (!status) co_return std::unexpected(std::move(status).error());
  if (const int err = w.child.input_errno(); err != 0) co_return fail(AppError::io_errno(err));
  const std::string err_text = w.child.take_stderr();
  // The cut is made in bytes and may split a character, which the lossy conversion then repairs.
  // With 10000 bytes, the text from offset 1808 on is kept.
  const std::string tail = base::utf8::from_lossy(
      err_text.size() > kStderrTail ? std::string_view(err_text).substr(err_text.size() - kStderrTail) : err_text);
  if (auto detail = codex::codex_cli::failure_detail(tracker, status->success(), completed, tail))
    co_return fail(AppError::other("Codex CLI 执行失败：" + *detail));
  // Catches what failure_detail did not explain. Exit code 0 is not enough: without a
  // turn.completed event the card still fails.
  if (!status->success() || !completed)
    co_return fail(AppError::other("Codex CLI 未完成（" + status->describe() + "）：" + short_summary(tail)));
  co_return Status{};
}

// A successful exit does not prove that the card was answered: the result file must exist and
// carry schemaVersion as the unsigned number 1, so the string "1" is refused.
Status check_result(const stdfs::path& folder, const std::string& request_id) {
  TRY_ASSIGN(const std::optional<json::Value> result, read_agent_result(folder, request_id));
  if (!result) return fail(plain("Codex CLI 未写回结果文件"));
  const json::Value* schema = result->find("schemaVersion");
  if (!schema || !schema->is_unsigned() || schema->as_unsigned() != 1) return fail(plain("Codex CLI 返回协议版本无效"));
  return {};
}

asio::awaitable<void> watch_codex_card(std::shared_ptr<Watch> w) {
  // spawn_task called on a runtime thread may start the task inline, under
  // the runtime's task lock: step off it first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bool reaped = false;
  Status outcome;
  try {
    // Whichever ends first decides: alternative 0 holds the status of run_card, Stopped means a
    // cancel arrived.
    auto raced = co_await shell::async::race(run_card(*w, reaped), w->stop);
    if (std::holds_alternative<shell::async::Stopped>(raced)) {
      outcome = fail(plain("Codex CLI 已停止"));
      reaped = true;  // the cancelled read killed and reaped the group
    } else {
      outcome = std::move(std::get<0>(raced));
    }
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so completion.json is still written and cancel
    // callers still wake. The reaping follows the try block because co_await is not allowed inside
    // a handler.
    outcome = fail(AppError::other(e.what()));
  }
  if (!outcome && !reaped) {
    // A zero wait kills the group first, then reaps it.
    (void)co_await w->child.wait(std::chrono::milliseconds(0));
  }
  // Checked only after a successful run, so the run's own error is not replaced by a complaint
  // about a missing result.
  if (outcome) outcome = check_result(w->folder, w->request_id);

  json::Object completion;
  if (outcome) {
    completion.insert_or_assign("done", true);
  } else {
    const std::string text = outcome.error().display();
    completion.insert_or_assign("error", std::string(base::utf8::take_chars(text, kMaxStoredError)));
  }
  // Must come before the removal from the registry: a result query that finds the card no longer
  // running looks for this file next and would otherwise report an interruption.
  if (auto st = write_json_file(w->folder / "completion.json", json::Value(std::move(completion))); !st)
    base::log::warn(log_targets::kAgentQvCommands, "保存 Codex CLI 完成状态失败: {}", st.error().display());

  std::optional<RunningCard> ended;
  {
    Registry& reg = running_codex_cards();
    std::lock_guard lock(reg.m);
    if (auto it = reg.cards.find(w->request_id); it != reg.cards.end()) {
      ended.emplace(std::move(it->second));
      reg.cards.erase(it);
    }
  }
  // Dropped outside the lock: wakes every cancel caller waiting on it.
  ended.reset();
}

}  // namespace

bool is_card_running(std::string_view request_id) {
  Registry& reg = running_codex_cards();
  std::lock_guard lock(reg.m);
  return reg.cards.find(request_id) != reg.cards.end();
}

// Failures before request.json is written leave the card free to be started again. After that the
// card counts as sent, so a failed launch is recorded in completion.json and the usual notice is
// still returned.
Result<AgentQvDeliveryNotice> run_codex_card(shell::Runtime& rt, const stdfs::path& folder,
                                             const std::string& request_id, const AgentQvDelivery& record,
                                             bool isolated_session) {
  const std::optional<stdfs::path> tool = core::tools::find_codex_binary();
  if (!tool) return fail(plain("未找到 Codex CLI，请在设置中安装并登录"));
  if (!record.target_session_id) return fail(plain("Codex CLI 缺少卡片身份"));
  const std::string target = *record.target_session_id;
  // Called only for its checks on the images; the parts are dropped, since the tool receives file
  // paths.
  if (auto parts = content_parts(record.images); !parts) return fail(AppError::other(std::move(parts).error()));

  Registry& reg = running_codex_cards();
  std::lock_guard lock(reg.m);
  // A repeated start of the same card gets the same notice and no second process. Tested before
  // the loop so that a card still running does not collide with itself.
  if (card_has_request(folder)) return started_notice(folder);
  for (const auto& [id, card] : reg.cards) {
    if (card.target_session_id == target) return fail(plain("此卡片的 Codex CLI 尚未结束，请等待或停止原任务"));
  }
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  const stdfs::path dir = stdfs::canonical(folder, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  // An isolated card keeps its session in its own folder; the others share one per target. For
  // folder /w/c1 and target t1 that is /w/sessions/t1.json, so a later card for t1 resumes the
  // same thread.
  const stdfs::path session_file =
      isolated_session ? dir / "session.json" : dir.parent_path() / "sessions" / (target + ".json");
  // Read before request.json exists, so an invalid session record does not mark the card as sent.
  TRY_ASSIGN(const std::optional<std::string> session, stored_session(session_file));

  TRY_ASSIGN(base::process::Command cmd, codex::codex_cli::codex_command(lossy(*tool)));
  // Nobody is there to answer approval prompts, hence "never". The --json option produces the
  // line-by-line events that run_card reads.
  cmd.args = {"-a", "never", "-c", "sandbox_mode=\"workspace-write\"", "-C", lossy(dir),
              "exec", "--skip-git-repo-check", "--json"};
  if (session) {
    cmd.args.push_back("resume");
    cmd.args.push_back(*session);
  }
  for (const AgentQvImage& image : record.images) {
    cmd.args.push_back("--image");
    cmd.args.push_back(image.path);
  }
  // Ends the options; "-" then makes the tool read the prompt from standard input, which
  // stdin_data fills.
  cmd.args.push_back("--");
  cmd.args.push_back("-");
  cmd.cwd = dir;
  cmd.stdin_mode = base::process::Stdio::Pipe;
  cmd.stdin_data = tool_prompt(record);

  TRY(write_request(dir / "request.json", record));
  auto child = shell::ChildStream::start(rt, std::move(cmd), card_limit(), shell::OutputCap{.stderr_tail = kStderrTail});
  if (!child) {
    const IoError* io = child.error().io_error();
    const std::string why = io ? io->display() : child.error().display();
    json::Object completion{{"error", "启动 Codex CLI 失败：" + why + "；请检查设置中的安装与登录"}};
    TRY(write_json_file(dir / "completion.json", json::Value(std::move(completion))));
    return started_notice(folder);
  }
  auto [stop_tx, stop_rx] = shell::async::make_stop();
  // Registered before the watcher is spawned, so its removal at the end finds the entry.
  reg.cards.insert_or_assign(request_id, RunningCard{target, std::move(stop_tx), {}});
  auto watch = std::make_shared<Watch>(
      Watch{std::move(*child), session_file, dir, request_id, std::move(stop_rx)});
  shell::spawn_task(rt, watch_codex_card(std::move(watch)));
  return started_notice(folder);
}

void agent_qv_workflow_cancel(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CardIdArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  if (auto dir = card_dir(a.request_id); !dir) return f.fail(dir.error().display());
  std::optional<shell::async::StopReceiver> done;
  {
    Registry& reg = running_codex_cards();
    std::lock_guard lock(reg.m);
    if (auto it = reg.cards.find(a.request_id); it != reg.cards.end()) {
      it->second.stop.stop("cancel");
      auto [tx, rx] = shell::async::make_stop();
      // Added under the lock the watcher takes to remove the card, so a waiter is either woken by
      // that removal or the card was not found at all. Several cancels may wait on one card.
      it->second.done_waiters.push_back(std::move(tx));
      done.emplace(std::move(rx));
    }
  }
  // A card that is not running is answered with null at once; otherwise null follows when the
  // watcher has finished.
  if (!done) return std::move(f).answer(json::Value());
  std::move(f).run_async([done = std::move(*done)]() mutable -> asio::awaitable<Result<json::Value>> {
    (void)co_await done.wait();
    co_return json::Value();
  });
}

void agent_qv_workflow_result(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CardIdArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  auto dir = result_dir(a.request_id);
  if (!dir) return f.fail(dir.error().display());
  // Gives the agent's result file as it stands, or null while there is none.
  auto plain_result = [&]() {
    auto r = read_agent_result(*dir, a.request_id);
    if (!r) return f.fail(r.error().display());
    std::move(f).answer(r->value_or(json::Value()));
  };
  if (!card_has_request(*dir)) return plain_result();
  // Tested before completion.json is looked for. In the reverse order, a card ending between the
  // two checks would be reported as interrupted.
  if (is_card_running(a.request_id)) return std::move(f).answer(json::Value());
  auto error_object = [&](const std::string& error, bool unknown) {
    json::Object o{{"schemaVersion", std::uint64_t{1}}, {"requestId", a.request_id}, {"error", error}};
    if (unknown) o.insert_or_assign("submissionUnknown", true);
    return json::Value(std::move(o));
  };
  const stdfs::path completion = *dir / "completion.json";
  if (!exists_at(completion)) return std::move(f).answer(error_object(std::string(kInterrupted), true));
  auto text = base::fs::read_file(completion);
  if (!text) return f.fail(text.error().display());
  auto value = json::parse(*text);
  if (!value) return f.fail(json::app_error(value.error()).display());
  // Only a string under "error" counts as a failure; a completion with "done" goes on to the
  // result file.
  if (const json::Value* error = value->is_object() ? value->find("error") : nullptr; error && error->is_string())
    return std::move(f).answer(error_object(error->as_string(), false));
  plain_result();
}

}  // namespace lumenarch::commands::agent_qv
