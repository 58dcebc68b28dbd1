/*
 * Compares the tasks listed by the dreamina command-line tool with the submit ids stored locally
 * and emits those that are unknown here. scan_dreamina_orphans drives the steps in order: find the
 * tool, wait, list, collect, read the known ids, filter, emit. Parsing, collecting and filtering
 * work on their arguments alone, without the app or the database. A failed step ends the scan
 * before anything is emitted, and an empty result emits nothing either.
 */
#include "workers/orphan_scan.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/job_outputs.hpp"
#include "core/tools/tool_paths.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "shell/tool_limit.hpp"

namespace lumenarch::workers {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationWorker;
constexpr std::chrono::milliseconds kStartDelay = std::chrono::seconds(15);
constexpr std::chrono::seconds kListLimit{180};

// Points into `v`, so the result is valid only while `v` lives unchanged. A missing key and a
// value that is not text both give null.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The list call's output as a value, or the scan's failure text.
asio::awaitable<Result<json::Value>> list_tasks(shell::Runtime& rt, std::string program) {
  process::Command cmd(std::move(program), {"list_task", "--limit", "20"});
  auto running = shell::run_child(rt, std::move(cmd), shell::tool_limit(kListLimit));
  Result<process::Output> out = co_await std::move(running);
  if (!out) {
    const AppError& e = out.error();
    co_return fail(AppError::other(
        fmt::format("启动 dreamina list_task 失败: {}", e.io_error() ? e.io_error()->display() : e.display())));
  }
  // The timeout is tested before the exit status, so a child that ran out of time is reported as
  // such and not by its exit code.
  if (out->timed_out) co_return fail(AppError::other(fmt::format("dreamina list_task 超时（{}s）", kListLimit.count())));
  if (!out->status.success()) {
    // Lossy decoding keeps odd bytes in stderr from hiding the failure, and the cut to 300
    // characters bounds the length of the message.
    const std::string err = utf8::from_lossy(out->stderr_data);
    co_return fail(AppError::other(fmt::format("dreamina list_task 退出 {} | stderr: {}", out->status.describe(),
                                               utf8::trim(utf8::take_chars(err, 300)))));
  }
  co_return read_task_list(utf8::from_lossy(out->stdout_data));
}

// The union of the ids held by jobs and by generation records. Either read failing fails the whole
// call, because a partial set would make known tasks look like orphans.
Result<std::unordered_set<std::string>> known_submit_ids(db::DbState& db) {
  std::unordered_set<std::string> known;
  TRY_ASSIGN(std::vector<std::string> jobs, core::task_queue::generation_submit_ids(db));
  TRY_ASSIGN(std::vector<std::string> records, core::library::generation_record_submit_ids(db));
  known.insert(jobs.begin(), jobs.end());
  known.insert(records.begin(), records.end());
  return known;
}

}  // namespace

void OrphanTask::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("submit_id", submit_id);
  w.field("prompt", prompt);
  w.field("gen_task_type", gen_task_type);
  w.field("gen_status", gen_status);
  w.end_object();
}

Result<json::Value> read_task_list(std::string_view stdout_text) {
  const std::string_view text = utf8::trim(stdout_text);
  // No output counts as an empty list, not as a parse error.
  if (text.empty()) return json::Value(json::Array{});
  auto whole = json::parse(text);
  if (whole) return std::move(*whole);
  // Reached when the text is not one single document. For {"a":1} followed by {"a":2}, the loop
  // reads one object per round and returns an array of two; an error in a later document discards
  // those already read.
  json::Array items;
  std::string_view rest = text;
  while (!utf8::trim(rest).empty()) {
    auto next = json::parse_prefix(rest);
    if (!next) return fail(AppError::other(fmt::format("dreamina list_task 输出解析失败: {}", next.error().display())));
    items.push_back(std::move(next->value));
    // `end` is an offset into `rest`, not into `text`, so the view is cut relative to itself each
    // round.
    rest = rest.substr(next->end);
  }
  return json::Value(std::move(items));
}

void collect_remote_tasks(const json::Value& v, std::vector<OrphanTask>& out) {
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) collect_remote_tasks(e, out);
    return;
  }
  if (!v.is_object()) return;
  const std::string* id = text_member(v, "submit_id");
  const std::string* status = text_member(v, "gen_status");
  // Only the id and the status are required. A missing prompt or type becomes empty text, and an
  // empty type is later dropped by retain_orphans.
  if (id && status) {
    const std::string* prompt = text_member(v, "prompt");
    const std::string* type = text_member(v, "gen_task_type");
    out.push_back(OrphanTask{*id, prompt ? *prompt : std::string(), type ? *type : std::string(), *status});
    return;
  }
  // An object lacking either text is treated as a wrapper: in {"data":{"list":[...]}} the tasks
  // are reached through two objects and an array.
  for (const json::Member& m : v.as_object()) collect_remote_tasks(m.value, out);
}

std::vector<OrphanTask> retain_orphans(std::vector<OrphanTask> tasks, const std::unordered_set<std::string>& known) {
  std::erase_if(tasks, [&](const OrphanTask& t) {
    const bool live = t.gen_status == "success" || t.gen_status == "querying";
    // The type is matched by substring: an unknown "text2image" task in state "querying" stays,
    // while the same task in any state other than "querying" or "success" goes.
    return t.gen_task_type.find("image") == std::string::npos || !live || known.contains(t.submit_id);
  });
  return tasks;
}

void emit_orphans(shell::App& app, const std::vector<OrphanTask>& orphans) {
  std::string payload;
  // The writer fills `payload` with finished JSON text, which is why emit_json is used here and
  // not emit with a value.
  json::Writer w(payload);
  w.write(orphans);
  app.emit_json(events::kJimengOrphans, payload);
}

asio::awaitable<void> scan_dreamina_orphans(shell::App& app) {
  // Looked up before the delay, so a machine without the tool ends the task at once.
  const std::optional<std::filesystem::path> tool = core::tools::find_dreamina_binary();
  if (!tool) {
    log::debug(kTarget, "孤儿扫描：未找到 dreamina CLI，跳过");
    co_return;
  }
  auto pausing = shell::async::sleep(shell::async::generation_wait(kStartDelay));
  co_await std::move(pausing);

  auto listing = list_tasks(app.runtime(), tool->string());
  Result<json::Value> listed = co_await std::move(listing);
  if (!listed) {
    log::debug(kTarget, "孤儿扫描：list_task 失败（忽略）: {}", listed.error().message());
    co_return;
  }
  std::vector<OrphanTask> tasks;
  collect_remote_tasks(*listed, tasks);

  std::shared_ptr<db::DbState> db = app.state().try_get<db::DbState>();
  if (!db) co_return;
  auto reading = shell::on_blocking(app.runtime(), [db] { return known_submit_ids(*db); });
  Result<std::unordered_set<std::string>> known = co_await std::move(reading);
  // Stops here because, without the known ids, every live image task would be offered as an
  // orphan.
  if (!known) {
    log::warn(kTarget, "孤儿扫描：读本地 submit_id 失败: {}", known.error().display());
    co_return;
  }
  std::vector<OrphanTask> orphans = retain_orphans(std::move(tasks), *known);
  if (orphans.empty()) {
    log::debug(kTarget, "孤儿扫描：无孤儿任务");
    co_return;
  }
  log::info(kTarget, "孤儿扫描：发现 {} 条孤儿任务", orphans.size());
  emit_orphans(app, orphans);
}

}  // namespace lumenarch::workers
