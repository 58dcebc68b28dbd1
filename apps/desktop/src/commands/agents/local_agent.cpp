/*
 * Runs turns of a Node child process and turns its JSON answers into stored run records. A command
 * decodes its arguments, passes the development gate, checks what it can at once, then hands a
 * callback or coroutine to its Frame. Starting and resuming share one path: build the input,
 * run_worker, run_from_reply, save_run, so a run is written only after a turn has answered with a
 * usable checkpoint. Compiling a prompt uses the same worker with another entry and stores
 * nothing. This code keeps nothing in memory between turns; the stored checkpoint carries the run.
 */
#include "commands/agents/local_agent.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/common_args.hpp"
#include "commands/frame_async.hpp"
#include "core/library/analyses.hpp"
#include "core/library/assets.hpp"
#include "core/visual_profile/capsule.hpp"
#include "json/parse.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::commands::agent {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using core::local_agent::LocalAgentRun;

namespace {

// Counted in characters after trimming, not bytes. The refusal text in local_agent_start spells
// out 4000, so the two change together.
constexpr std::size_t kMaxGoalChars = 4000;
constexpr std::size_t kMaxPromptChars = 12000;
// The refusal text in local_agent_compile_prompt repeats this number.
constexpr std::size_t kMaxReferences = 8;
// One byte past the checkpoint limit tells a long answer from one that fits.
constexpr shell::OutputCap kWorkerOutputCap{.stdout_keep = core::local_agent::kMaxCheckpointBytes + 1,
                                            .stderr_tail = 64 * 1024};

AppError plain(std::string m) { return AppError::other(std::move(m)); }

// Any failure of stat, a denied permission included, reads as absent.
bool holds_run_entry(const stdfs::path& folder) {
  struct stat st {};
  return ::stat((folder / std::string(kRunEntry)).c_str(), &st) == 0;
}

bool path_exists(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Tests shorten the limit; a product run never reads the variable.
std::chrono::milliseconds worker_limit() {
  // An unset variable, "abc", "0" and "-5" all come out as 0 or less and fall through to
  // kWorkerLimit; "250" gives 250 ms.
  if (base::build_kind::test_run()) {
    const char* v = std::getenv("LUMENARCH_AGENT_WORKER_LIMIT_MS");
    if (const long long ms = v ? std::strtoll(v, nullptr, 10) : 0; ms > 0) return std::chrono::milliseconds(ms);
  }
  return kWorkerLimit;
}

std::string system_text(const AppError& e) {
  const IoError* io = e.io_error();
  return io ? io->display() : e.display();
}

// The capsule is a typed record, so it is written as JSON and parsed back to become a value that
// can sit inside the checkpoint.
Result<json::Value> capsule_value(db::DbState& db, const std::string& profile_id) {
  TRY_ASSIGN(records::VisualProfileCapsule capsule, core::visual_profile::generation_capsule(db, profile_id));
  auto value = json::parse(json::to_json_string(capsule));
  if (!value) return fail(json::app_error(value.error()));
  return std::move(*value);
}

// The coroutine outlives the command that starts it, so all but the runtime is taken by value. The
// checks run from cheap to costly: asset, caption and profile must be in order before a worker
// turn is spent.
asio::awaitable<Result<LocalAgentRun>> start_run(shell::Runtime& rt, std::shared_ptr<db::DbState> db, StartArgs a,
                                                 std::string goal) {
  auto asset = core::library::get_asset(*db, a.asset_id);
  if (!asset) co_return std::unexpected(std::move(asset).error());
  // Two levels: the outer result is a failed query, the inner one an asset that does not exist.
  if (!*asset) co_return fail(plain("目标素材不存在"));
  auto caption = core::library::latest_caption_text(*db, a.asset_id);
  if (!caption) co_return std::unexpected(std::move(caption).error());
  if (!*caption || base::utf8::is_blank(**caption)) co_return fail(plain("请先对这张图执行一次反推，再启动智能精修"));
  json::Value capsule;
  if (a.visual_profile_id) {
    auto v = capsule_value(*db, *a.visual_profile_id);
    if (!v) co_return std::unexpected(std::move(v).error());
    capsule = std::move(*v);
  }
  // The id is made before the turn because the first checkpoint carries it. created_at is also
  // taken here, so updated_at is later by the length of the turn.
  const std::string run_id = "local_" + base::ids::new_ulid_string();
  const std::int64_t created_at = base::time::now_unix_seconds();
  json::Value input = json::Object{
      {"checkpoint", first_checkpoint(run_id, a.asset_id, goal, **caption, std::move(capsule))}};
  auto answer = co_await run_worker(rt, std::move(input), std::string(kRunEntry));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto run = run_from_reply(run_id, a.asset_id, std::move(*answer), created_at);
  if (!run) co_return run;
  // Reached only with a valid reply; a failed first turn leaves no run behind.
  if (auto st = core::local_agent::save_run(*db, *run); !st) co_return std::unexpected(std::move(st).error());
  co_return run;
}

asio::awaitable<Result<LocalAgentRun>> resume_run(shell::Runtime& rt, std::shared_ptr<db::DbState> db, ResumeArgs a) {
  auto stored = core::local_agent::get_run(*db, a.run_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // Runs of another skill may still be stored, but their checkpoints are not handed to this
  // worker.
  if (stored->skill_id != core::local_agent::kSmartRefinement) co_return fail(plain("该旧版 Agent Run 已停止支持继续执行"));
  json::Object input{{"checkpoint", stored->checkpoint}};
  // A refusal is sent as false, while no decision leaves the key out, so the two stay distinct in
  // the input.
  if (a.approval) input.insert_or_assign("approval", *a.approval);
  if (a.tool_result) input.insert_or_assign("toolResult", std::move(*a.tool_result));
  auto answer = co_await run_worker(rt, std::move(input), std::string(kRunEntry));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Id, target asset and creation time come from the stored run and not from the reply, so a turn
  // cannot move the run to another asset.
  auto run = run_from_reply(stored->id, stored->target_asset_id, std::move(*answer), stored->created_at);
  if (!run) co_return run;
  if (auto st = core::local_agent::save_run(*db, *run); !st) co_return std::unexpected(std::move(st).error());
  co_return run;
}

// The answer is passed on whole; only its prompt is checked, since a blank one is of no use to the
// caller.
asio::awaitable<Result<json::Value>> compile_prompt(shell::Runtime& rt, json::Value input) {
  auto answer = co_await run_worker(rt, std::move(input), std::string(kPromptEntry));
  if (!answer) co_return answer;
  const json::Value& prompt = (*answer)["prompt"];
  if (!answer->is_object() || !prompt.is_string() || base::utf8::is_blank(prompt.as_string()))
    co_return fail(plain("Agent 没有返回可用 prompt"));
  co_return answer;
}

}  // namespace

Status local_agent_dev_only() {
  if (!base::build_kind::is_development()) return fail(plain("本机 Agent 预览仅在开发构建中开放"));
  return {};
}

Result<stdfs::path> worker_dir() {
  // The name is copied into a std::string because getenv needs a terminated text, which a
  // string_view does not promise. A folder without the run entry is passed over without an error,
  // and the checkout is tried next.
  if (const char* v = std::getenv(std::string(kWorkerDirEnv).c_str()); v && holds_run_entry(v)) return stdfs::path(v);
  const stdfs::path checkout = agent_qv::backend_source_dir() / "../../agent-worker";
  if (holds_run_entry(checkout)) return checkout;
  return fail(plain("未找到 apps/agent-worker；可设置 LUMENARCH_AGENT_WORKER_DIR"));
}

stdfs::path worker_config(const stdfs::path& worker) { return worker / "../cloud/.env"; }

asio::awaitable<Result<json::Value>> run_worker(shell::Runtime& rt, json::Value input, std::string entry) {
  // The commands have passed this gate already; repeating it here covers a caller that starts the
  // worker directly.
  if (auto gate = local_agent_dev_only(); !gate) co_return std::unexpected(std::move(gate).error());
  auto folder = worker_dir();
  if (!folder) co_return std::unexpected(std::move(folder).error());
  const stdfs::path config = worker_config(*folder);
  if (!path_exists(config)) co_return fail(plain("缺少 apps/cloud/.env，无法读取本机 DeepSeek 配置"));
  // The entry becomes a script path for node, so just the two known ones pass.
  if (entry != kRunEntry && entry != kPromptEntry) co_return fail(plain("未知的本机 Agent 入口"));
  // The entry is relative to the worker folder, which is why the child has to start in that
  // folder.
  base::process::Command cmd("node", {"--env-file=" + config.string(), entry});
  cmd.in_dir(*folder).input(json::to_string(input));
  auto ran = co_await shell::run_child(rt, std::move(cmd), worker_limit(), kWorkerOutputCap);
  if (!ran) {
    const AppError& e = ran.error();
    // A cancelled wait is recognised by its display text, so it depends on run_child reporting
    // exactly the error that child_run_cancelled builds.
    if (e.display() == shell::child_run_cancelled().display())
      co_return fail(plain("等待 Agent Worker 失败: " + e.display()));
    co_return fail(plain("启动本机 Agent Worker 失败: " + system_text(e)));
  }
  const base::process::Output& out = ran->output;
  // The timeout is tested first: a child stopped at its limit can also show a failed write or a
  // bad exit status, and those would hide the real cause.
  if (out.timed_out) co_return fail(plain("DeepSeek 回合超时"));
  if (ran->input_errno != 0)
    co_return fail(plain("写入 Agent Worker 失败: " + IoError::from_errno(ran->input_errno).display()));
  if (!out.status.success()) {
    const std::string err(base::utf8::trim(base::utf8::from_lossy(out.stderr_data)));
    co_return fail(plain(err.empty() ? std::string("本机 Agent Worker 执行失败") : "本机 Agent Worker 执行失败: " + err));
  }
  // An answer of exactly kMaxCheckpointBytes passes. This comes before parsing, as a cut answer
  // would otherwise be reported as broken JSON.
  if (ran->stdout_cut || out.stdout_data.size() > core::local_agent::kMaxCheckpointBytes)
    co_return fail(plain(std::string(core::local_agent::kCheckpointTooLarge)));
  auto value = json::parse(out.stdout_data);
  if (!value) co_return fail(plain("解析 Agent Worker 响应失败: " + value.error().display()));
  co_return std::move(*value);
}

Result<LocalAgentRun> run_from_reply(std::string run_id, std::string target_asset_id, json::Value answer,
                                     std::int64_t created_at) {
  // Both references point into the answer, so they are good only until it is moved from.
  const json::Value& status = answer["status"];
  const json::Value& phase = answer["phase"];
  if (!answer.is_object() || !status.is_string()) return fail(plain("Agent checkpoint 缺少 status"));
  if (!phase.is_string()) return fail(plain("Agent checkpoint 缺少 phase"));
  LocalAgentRun run;
  run.id = std::move(run_id);
  run.skill_id = std::string(core::local_agent::kSmartRefinement);
  run.target_asset_id = std::move(target_asset_id);
  run.status = status.as_string();
  run.phase = phase.as_string();
  // Moved last among the uses of the answer: status and phase have been copied out of it above.
  run.checkpoint = std::move(answer);
  run.created_at = created_at;
  run.updated_at = base::time::now_unix_seconds();
  return run;
}

// The caption is fixed here for the run. A resume sends the stored checkpoint and does not look
// the caption up again.
json::Value first_checkpoint(std::string_view run_id, std::string_view asset_id, std::string_view goal,
                             std::string_view caption, json::Value capsule) {
  json::Object input{{"targetAssetId", asset_id},
                     {"goal", goal},
                     {"caption", caption},
                     {"referenceAssetIds", json::Array{}},
                     {"visualProfileCapsule", std::move(capsule)}};
  return json::Object{{"schemaVersion", 1},
                      {"runId", run_id},
                      {"input", std::move(input)},
                      {"phase", "parse_intent"},
                      {"status", "running"},
                      {"records", json::Array{}},
                      {"modelTurnCount", 0},
                      {"generateAttemptCount", 0},
                      {"spentCredits", 0}};
}

const ArgsInfo& StartArgs::args() {
  using A = StartArgs;
  // Static because callers keep a reference to it. The order is the decoding order: a call lacking
  // both assetId and goal is told about assetId.
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), required<&A::goal>("goal"),
                    optional<&A::project_id>("projectId"), optional<&A::visual_profile_id>("visualProfileId")});
  return info;
}

const ArgsInfo& ResumeArgs::args() {
  using A = ResumeArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::run_id>("runId"), optional<&A::approval>("approval"), optional<&A::tool_result>("toolResult")});
  return info;
}

const ArgsInfo& StorePathArgs::args() {
  using A = StorePathArgs;
  // The path form also refuses a text with an embedded NUL.
  static const ArgsInfo info = args_info<A>({required_path<&A::store_path>("storePath")});
  return info;
}

const ArgsInfo& CompilePromptArgs::args() {
  using A = CompilePromptArgs;
  // Takes JSON of whatever shape; the command itself checks that it is an object.
  static const ArgsInfo info = args_info<A>({required<&A::input>("input")});
  return info;
}

void local_agent_start(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<StartArgs>());
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  // Trimmed before counting, so a goal of blanks counts 0 and is refused. The trimmed text is also
  // what the run gets.
  std::string goal(base::utf8::trim(a.goal));
  const std::size_t chars = base::utf8::char_count(goal);
  if (chars < 1 || chars > kMaxGoalChars) return f.fail("精修目标须为 1–4000 个字符");
  // Fetched before f is moved into run_async, after which f must not be used.
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt, db, a = std::move(a), goal = std::move(goal)]() mutable {
    return start_run(rt, std::move(db), std::move(a), std::move(goal));
  });
}

void local_agent_resume(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ResumeArgs>());
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async(
      [&rt, db, a = std::move(a)]() mutable { return resume_run(rt, std::move(db), std::move(a)); });
}

void local_agent_latest(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  // A plain callback is enough, as this is a database read with no child to wait for.
  std::move(f).run([db, a = std::move(a)] {
    return core::local_agent::latest_run(*db, a.asset_id, core::local_agent::kSmartRefinement);
  });
}

void local_agent_find_asset_id(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<StorePathArgs>());
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  std::move(f).run([db, a = std::move(a)] { return core::local_agent::asset_id_by_store_path(*db, a.store_path); });
}

void local_agent_compile_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CompilePromptArgs>());
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  const json::Value& original = a.input["originalPrompt"];
  // A missing or non-string prompt counts 0 and so meets the same refusal as a blank one. Trimming
  // serves the count alone; the input goes to the worker as it came.
  const std::size_t chars = original.is_string() ? base::utf8::char_count(base::utf8::trim(original.as_string())) : 0;
  if (!a.input.is_object() || chars < 1 || chars > kMaxPromptChars)
    return f.fail("Agent 模式需要有效的原始 prompt");
  // The array has to be present even when there are no references; a missing one gets the same
  // refusal as a ninth image.
  const json::Value& references = a.input["references"];
  if (!references.is_array() || references.as_array().size() > kMaxReferences)
    return f.fail("Agent 模式最多处理 8 张参考图");
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt, input = std::move(a.input)]() mutable { return compile_prompt(rt, std::move(input)); });
}

void local_agent_health(shell::CommandCall call) {
  Frame f(std::move(call));
  if (auto gate = local_agent_dev_only(); !gate) return f.fail(gate.error().display());
  std::move(f).run([]() -> Result<bool> {
    // A missing worker folder is an error, while a folder without its config answers false. Node
    // itself is not tried.
    TRY_ASSIGN(stdfs::path folder, worker_dir());
    return path_exists(worker_config(folder));
  });
}

}  // namespace lumenarch::commands::agent
