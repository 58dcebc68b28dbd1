/*
 * Turns the start arguments into a queued cloud agent run. The arguments are checked and reduced
 * to a request, then the inputs are prepared locally, ending in a manifest and its hash. Only
 * after that does the flow record a launch, create the run in the cloud, register it as uploading,
 * upload the inputs, enqueue it and store it as queued. A bad input therefore stops the start
 * before a launch or a cloud run exists. Once the run is registered, a wrong runtime or a failed
 * upload or enqueue cancels it again. Database and image work goes through on_blocking, while the
 * cloud calls are awaited directly.
 */
#include "commands/agents/cloud_agent_start.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/vocabulary.hpp"
#include "cloud/agent_run.hpp"
#include "cloud/agent_run_refresh.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/cloud_image.hpp"
#include "commands/agents/cloud_agent_runs.hpp"
#include "commands/frame_async.hpp"
#include "core/agent_runs/registration.hpp"
#include "core/agent_runs/unified_inputs.hpp"
#include "core/external/files.hpp"
#include "core/library/assets.hpp"
#include "core/projects/projects.hpp"
#include "core/visual_profile/capsule.hpp"
#include "db/connection.hpp"
#include "shell/app.hpp"

namespace lumenarch::commands::cloud_agent {

namespace asio = boost::asio;
namespace runs = core::agent_runs;
namespace agent_run = cloud::agent_run;
using records::CloudAgentRun;

namespace {

AppError plain(std::string_view message) { return AppError::other(std::string(message)); }

// Used by start_request when a text rewrite comes without HTML options; a request with neither is
// refused there.
records::HtmlLayoutOptions default_html_options() {
  return {900, 700, 1, "full_page", std::nullopt, std::nullopt, "opaque"};
}

// The shared states a start works with.
struct Ctx {
  // Held by reference, so the app must outlive the start's coroutine; the other three states are
  // kept alive by shared ownership.
  shell::App& app;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
};

// What the input steps hand to the creation flow.
struct PreparedRun {
  std::string goal;
  std::vector<std::string> reference_asset_ids;
  std::vector<std::string> images;  // JPEG, in reference order
  std::string manifest;
  // Hash of the exact manifest text. The create call sends the hash and a later upload sends the
  // text, so the manifest must not change in between.
  std::string manifest_sha256;
  std::optional<records::VisualProfileRefV1> visual_profile;
  std::optional<std::string> ratio;
  StartRequest request;
};

// The stored file of a library asset that may be read now.
Result<std::string> reference_file(db::DbState& db, const std::string& asset_id) {
  TRY_ASSIGN(std::optional<records::AssetRecord> asset, core::library::get_asset(db, asset_id));
  if (!asset) return fail(plain("参考图不在素材库中，请先入库再启动 Agent"));
  std::error_code ec;
  // symlink_status looks at the entry itself without following a link. With ec it does not throw,
  // and a lookup that fails counts as a missing file. The store path is tested first because it is
  // dereferenced here.
  if (!asset->store_path || !std::filesystem::exists(std::filesystem::symlink_status(*asset->store_path, ec)))
    return fail(plain(fmt::format("参考图 {} 的本地文件不存在", asset->name)));
  // Called for its verdict only: an error ends the step, while the path handed on is the stored
  // one.
  TRY(core::external::resolve_reference_paths({*asset->store_path}, db));
  return *asset->store_path;
}

// Runs the image work as a blocking task and turns an exception thrown there into a cloud error,
// so the caller sees one kind of failure, a Result.
asio::awaitable<Result<std::string>> prepare_reference_image(shell::Runtime& rt, std::string path) {
  auto preparing = shell::on_blocking(rt, [path = std::move(path)]() -> Result<std::string> {
    try {
      return codex::cloud_image::load_reference_images(path, true);
    } catch (const std::exception& e) {
      return fail(AppError::cloud(fmt::format("图片预处理任务失败: {}", e.what())));
    }
  });
  co_return co_await std::move(preparing);
}

// Steps 3 to 8 of the flow; the HTML options and the rewrite were checked.
asio::awaitable<Result<PreparedRun>> prepare_run(Ctx& c, StartRequest req) {
  shell::Runtime& rt = c.app.runtime();
  auto db = c.db;
  // The id is copied into the task. start_request has already refused a request without a project,
  // so the empty fallback only avoids dereferencing an absent value.
  auto reading = shell::on_blocking(rt, [db, id = req.project_id.value_or("")] {
    return core::projects::get_project(*db, id);
  });
  Result<std::optional<records::Project>> project = co_await std::move(reading);
  // Two different failures: the first is a lookup that went wrong, the second a lookup that worked
  // but found no project.
  if (!project) co_return fail(std::move(project).error());
  if (!*project) co_return fail(plain("当前项目不存在"));

  PreparedRun p;
  std::optional<records::VisualProfileCapsule> capsule;
  if (req.visual_profile_id) {
    auto building = shell::on_blocking(rt, [db, id = *req.visual_profile_id] {
      return core::visual_profile::generation_capsule(*db, id);
    });
    Result<records::VisualProfileCapsule> built = co_await std::move(building);
    if (!built) co_return fail(std::move(built).error());
    // Copied out before the capsule is moved away on the next line. The create call sends this id,
    // version and hash, while the whole capsule goes into the manifest.
    p.visual_profile = records::VisualProfileRefV1{built->profile_id, built->version, built->hash};
    capsule = std::move(*built);
  }
  Result<std::optional<std::string>> ratio = runs::check_ratio(req.ratio);
  if (!ratio) co_return fail(std::move(ratio).error());
  p.ratio = std::move(*ratio);
  Result<std::string> goal = runs::normalize_intent(req.intent_prompt, req.references);
  if (!goal) co_return fail(std::move(goal).error());
  p.goal = std::move(*goal);

  // References are handled one at a time in request order, and the first failure ends the start.
  // Both lists grow together, so images[i] always belongs to reference_asset_ids[i]; the position
  // also becomes the upload ordinal later. An asset named twice is loaded twice and keeps two
  // entries.
  for (const records::CloudAgentReferenceRequest& r : req.references) {
    auto locating = shell::on_blocking(rt, [db, id = r.asset_id] { return reference_file(*db, id); });
    Result<std::string> path = co_await std::move(locating);
    if (!path) co_return fail(std::move(path).error());
    auto preparing = prepare_reference_image(rt, std::move(*path));
    Result<std::string> jpeg = co_await std::move(preparing);
    if (!jpeg) co_return fail(std::move(jpeg).error());
    p.images.push_back(std::move(*jpeg));
    p.reference_asset_ids.push_back(r.asset_id);
  }

  // Built only when every image is loaded, since the reference entries are derived from the
  // prepared JPEG data and not from the library files.
  runs::UnifiedInputManifest m{.goal = p.goal,
                               .text_rewrite = req.text_rewrite,
                               .references = runs::manifest_references(p.images),
                               .ratio = p.ratio,
                               .html_output = req.html_options,
                               .visual_profile_capsule = std::move(capsule)};
  Result<std::string> manifest = runs::write_unified_manifest(m);
  if (!manifest) co_return fail(std::move(manifest).error());
  // Checked before the text is hashed and kept, so an oversized manifest is refused before the
  // cloud hears of the run.
  if (Status size = runs::check_manifest_size(*manifest); !size) co_return fail(std::move(size).error());
  p.manifest = std::move(*manifest);
  p.manifest_sha256 = base::sha256_hex(p.manifest);
  // Moved last because the steps above still read the request.
  p.request = std::move(req);
  co_return p;
}

// Describes the run without carrying its inputs. inputCount covers the images only: three
// references give 3, although four uploads follow with the manifest. The visual profile and the
// ratio are left out when absent, not sent as null.
json::Value create_body(const PreparedRun& p, const std::string& idempotency_key) {
  json::Object body{{"action", json::Value("create")},
                    {"skillId", json::Value(std::string(kUnifiedSkill))},
                    {"goal", json::Value(p.goal)},
                    {"inputCount", json::Value(static_cast<std::uint64_t>(p.images.size()))},
                    {"inputManifestHash", json::Value(p.manifest_sha256)},
                    {"idempotencyKey", json::Value(idempotency_key)},
                    {"imageProvider", json::Value("cloud")},
                    {"agentRuntime", json::Value(std::string(kUnifiedRuntime))}};
  if (p.visual_profile)
    body.insert_or_assign("visualProfile", json::Value(json::Object{{"profileId", json::Value(p.visual_profile->profile_id)},
                                                                    {"version", json::Value(p.visual_profile->version)},
                                                                    {"hash", json::Value(p.visual_profile->hash)}}));
  if (p.ratio) body.insert_or_assign("ratio", json::Value(*p.ratio));
  return json::Value(std::move(body));
}

json::Value run_body(std::string_view action, const std::string& run_id) {
  return json::Value(json::Object{{"action", json::Value(std::string(action))}, {"runId", json::Value(run_id)}});
}

// Gives null alike for a value that is not an object, a missing key and a member that is not a
// string. The pointer leads into v, so v must stay alive and unchanged while it is used.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The address of image `k` in the reply's upload list, matched by ordinal.
const std::string* input_upload_url(const json::Value& uploads, std::uint64_t k) {
  // The caller has made sure this is an array. The first entry with the ordinal decides, so the
  // reply may list the uploads in any order; if that entry has no text address the answer is null
  // and later entries are not tried.
  for (const json::Value& e : uploads.as_array()) {
    if (!e.is_object()) continue;
    const json::Value* ordinal = e.find("ordinal");
    if (!ordinal || !ordinal->is_unsigned() || ordinal->as_unsigned() != k) continue;
    return text_member(e, "uploadUrl");
  }
  return nullptr;
}

// C7 to C9: the manifest, the images one at a time, then the enqueue.
asio::awaitable<Status> upload_and_enqueue(Ctx& c, const json::Value& reply, PreparedRun& p, const std::string& run_id) {
  // The addresses found here point into the reply, which the caller keeps alive until this
  // coroutine ends.
  const std::string* manifest_url = text_member(reply, "uploadUrl");
  if (!manifest_url) co_return fail(AppError::cloud("创建统一 Agent Run 未返回输入上传地址"));
  auto putting = agent_run::put_signed_upload(*c.cloud, *manifest_url, "application/json", p.manifest, "统一 Agent 输入");
  Status put = co_await std::move(putting);
  if (!put) co_return put;

  const json::Value* uploads = reply.find("inputUploads");
  if (!uploads || !uploads->is_array()) co_return fail(AppError::cloud("创建统一 Agent Run 未返回参考图上传清单"));
  // Equal counts do not prove that each image has its own entry. With two images and the ordinals
  // 1 and 1 this check passes, and the lookup for ordinal 2 below then fails.
  if (uploads->as_array().size() != p.images.size())
    co_return fail(AppError::cloud("统一 Agent 参考图上传清单数量不一致"));
  for (std::size_t i = 0; i < p.images.size(); ++i) {
    // Ordinals start at 1, so images[0] looks for the entry with ordinal 1. The same number
    // appears in the error texts.
    const std::uint64_t k = i + 1;
    const std::string* url = input_upload_url(*uploads, k);
    if (!url) co_return fail(AppError::cloud(fmt::format("第 {} 张统一 Agent 参考图缺少上传地址", k)));
    auto sending = agent_run::put_signed_upload(*c.cloud, *url, "image/jpeg", p.images[i],
                                                fmt::format("第 {} 张统一 Agent 参考图", k));
    Status sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  // Comes last on purpose: a failed upload returns above, so the run is not enqueued with inputs
  // missing.
  auto enqueueing = agent_run::call_agent_run(*c.cloud, *c.auth, run_body("enqueue", run_id), "统一 Agent Run 入队失败");
  Result<json::Value> queued = co_await std::move(enqueueing);
  if (!queued) co_return fail(std::move(queued).error());
  co_return Status{};
}

// The clean-up cancel and the row's mark; the cancel's outcome only picks the mark.
asio::awaitable<void> cancel_started(Ctx& c, CloudAgentRun row, std::string label) {
  // The row and the label are taken by value, so they live in this coroutine while it waits for
  // the cloud.
  auto cancelling = agent_run::call_agent_run(*c.cloud, *c.auth, run_body("cancel", row.run_id), std::move(label));
  Result<json::Value> reply = co_await std::move(cancelling);
  // Stays empty when the cancel call fails; the marking then gets a null reply but still takes
  // place.
  std::optional<json::Value> answer;
  if (reply) answer = std::move(*reply);
  shell::App& app = c.app;
  // The task owns its copies of the row and the answer, so the pointer passed to the marking stays
  // valid for the whole call.
  auto marking = shell::on_blocking(app.runtime(), [db = c.db, &app, row = std::move(row), answer]() mutable {
    runs::mark_run_cancelled(*db, [&app](const CloudAgentRun& r) { emit_run_changed(app, r); }, row,
                             answer ? &*answer : nullptr);
    return true;
  });
  co_await std::move(marking);
}

asio::awaitable<Result<CloudAgentRun>> launch_unified_run(Ctx& c, PreparedRun p) {
  shell::Runtime& rt = c.app.runtime();
  shell::App& app = c.app;
  // Refers into p, which lives in this coroutine's frame. Do not move p or its request while req
  // is in use.
  const StartRequest& req = p.request;
  runs::LaunchRequest launch_request{.project_id = req.project_id,
                                     .thread_id = req.thread_id,
                                     .prompt = p.goal,
                                     .provider = "cloud",
                                     .ratio = p.ratio,
                                     .visual_profile = p.visual_profile,
                                     .reference_asset_ids = p.reference_asset_ids,
                                     .references = req.references,
                                     .parent_node_id = req.parent_node_id,
                                     .parent_asset_id = req.parent_asset_id};
  // The launch is recorded before the create call because the idempotency key is built from its
  // id. The result may hold no launch; the id is then empty, and the key is made without one.
  auto launching = shell::on_blocking(rt, [db = c.db, launch_request] { return runs::project_run_launch(*db, launch_request); });
  Result<std::optional<runs::ProjectAgentLaunchInput>> launch = co_await std::move(launching);
  if (!launch) co_return fail(std::move(launch).error());
  const std::optional<std::string> launch_id =
      *launch ? std::optional<std::string>((*launch)->launch_id) : std::nullopt;

  auto creating = agent_run::call_agent_run(*c.cloud, *c.auth, create_body(p, runs::unified_idempotency_key(launch_id)),
                                            "创建 QVM 统一 Agent Run 失败");
  Result<json::Value> reply = co_await std::move(creating);
  // No run is known yet, so there is nothing to cancel. The launch prompt is marked as failed if
  // there is one, and the event carries only the status and the thread because no run id exists.
  // The caller gets the cloud's error, whatever the marking gave.
  if (!reply) {
    if (launch_id && req.thread_id) {
      auto marking = shell::on_blocking(rt, [db = c.db, thread = *req.thread_id, id = *launch_id] {
        return runs::mark_launch_prompt_failed(*db, thread, id);
      });
      co_await std::move(marking);
    }
    app.emit(events::kCreativeChanged, json::Value(json::Object{{"status", json::Value("failed")},
                                                                {"threadId", json::Value(req.thread_id.value_or(""))}}));
    co_return fail(std::move(reply).error());
  }
  const std::string* run_id = text_member(*reply, "runId");
  if (!run_id) co_return fail(AppError::cloud("创建统一 Agent Run 未返回 runId"));
  const std::string* conversation_id = text_member(*reply, "conversationId");
  if (!conversation_id) co_return fail(AppError::cloud("创建统一 Agent Run 未返回 conversationId"));

  // Used twice: for the uploading row now and for the queued row after the enqueue. It holds its
  // own copies, so the blocking tasks do not depend on the reply.
  runs::RunRegistration reg{.reply = *reply,
                            .run_id = *run_id,
                            .conversation_id = *conversation_id,
                            .skill_id = std::string(kUnifiedSkill),
                            .skill_version = std::string(kUnifiedSkillVersion),
                            .agent_runtime = std::string(kUnifiedRuntime),
                            .intent_prompt = p.goal,
                            .reference_asset_ids = p.reference_asset_ids,
                            .project_id = req.project_id,
                            .thread_id = req.thread_id,
                            .creative_launch_id = launch_id,
                            .launch = *launch};
  // Registered before the first upload so that a row exists while the inputs travel. The clean-up
  // below needs that row to mark the run as cancelled.
  auto registering = shell::on_blocking(rt, [db = c.db, &app, reg] {
    return runs::register_uploading_run(*db, [&app](const CloudAgentRun& r) { emit_run_changed(app, r); }, reg);
  });
  Result<CloudAgentRun> uploading = co_await std::move(registering);
  if (!uploading) co_return fail(std::move(uploading).error());

  // An absent runtime counts as a wrong one. The check waits for the registration because the
  // clean-up works on the registered row, and it precedes the uploads so that no input goes to
  // such a run.
  const std::string* runtime = text_member(*reply, "agentRuntime");
  if (!runtime || *runtime != kUnifiedRuntime) {
    auto cancelling = cancel_started(c, *uploading, "清理 runtime 不一致的统一 Agent Run 失败");
    co_await std::move(cancelling);
    co_return fail(AppError::cloud("统一 Agent Run 未锁定为 QVM runtime"));
  }
  auto sending = upload_and_enqueue(c, *reply, p, reg.run_id);
  Status sent = co_await std::move(sending);
  // The clean-up is awaited first, but the error answered is the one from the upload or the
  // enqueue, not the outcome of the cancel.
  if (!sent) {
    auto cancelling = cancel_started(c, *uploading, "清理未完成的统一 Agent Run 失败");
    co_await std::move(cancelling);
    co_return fail(std::move(sent).error());
  }

  // Builds the row again from the same registration, now as queued and with the visual profile,
  // and writes it over or beside what is stored. The profile is the task's own copy, so its
  // address holds during the call.
  auto queueing = shell::on_blocking(rt, [db = c.db, reg, profile = p.visual_profile]() -> Result<CloudAgentRun> {
    TRY_ASSIGN(CloudAgentRun row, runs::registered_run(reg, "queued", &profile));
    return runs::upsert_run(*db, row);
  });
  Result<CloudAgentRun> queued = co_await std::move(queueing);
  if (!queued) co_return fail(std::move(queued).error());
  // Sent before the refresh so that listeners learn of the queued run without waiting for another
  // cloud call.
  emit_run_changed(app, *queued);

  auto refreshing = agent_run::refresh_run(rt, c.db, *c.cloud, *c.auth, reg.run_id);
  Result<CloudAgentRun> refreshed = co_await std::move(refreshing);
  // The run is already queued, so a failed refresh does not fail the start; the local row is
  // answered instead. When the refresh works, a second event follows with the newer state.
  if (!refreshed) co_return std::move(*queued);
  emit_run_changed(app, *refreshed);
  co_return std::move(*refreshed);
}

// Takes the context by value because the two stages below hold references to it across their
// waits. The option checks come first, as they need neither the database nor a file, and they read
// the request before it is moved into the preparation.
asio::awaitable<Result<CloudAgentRun>> create_unified_run(Ctx c, StartRequest req) {
  if (Status html = runs::check_html_options(req.html_options); !html) co_return fail(std::move(html).error());
  if (req.text_rewrite)
    if (Status s = runs::check_text_rewrite(*req.text_rewrite, req.references.size(), req.visual_profile_id.has_value());
        !s)
      co_return fail(std::move(s).error());
  auto preparing = prepare_run(c, std::move(req));
  Result<PreparedRun> prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared).error());
  auto launching = launch_unified_run(c, std::move(*prepared));
  co_return co_await std::move(launching);
}

}  // namespace

// Only the prompt and the references are required at this level. Project and thread are optional
// here, yet start_request refuses a call without them, with its own message.
const ArgsInfo& StartArgs::args() {
  using A = StartArgs;
  static const ArgsInfo info = args_info<A>({
      required<&A::intent_prompt>("intentPrompt"),
      required<&A::references>("references"),
      optional<&A::ratio>("ratio"),
      optional<&A::project_id>("projectId"),
      optional<&A::image_provider>("imageProvider"),
      optional<&A::preference_capsule>("preferenceCapsule"),
      optional<&A::visual_profile_id>("visualProfileId"),
      optional<&A::skill_id>("skillId"),
      optional<&A::agent_runtime>("agentRuntime"),
      optional<&A::html_options>("htmlOptions"),
      optional<&A::text_rewrite>("textRewrite"),
      optional<&A::thread_id>("threadId"),
      optional<&A::parent_node_id>("parentNodeId"),
      optional<&A::parent_asset_id>("parentAssetId"),
  });
  return info;
}

Result<StartRequest> start_request(StartArgs a) {
  // An absent skill passes, and only a different one is refused. The runtime check below follows
  // the same rule.
  if (a.skill_id && *a.skill_id != kUnifiedSkill)
    return fail(plain("旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理"));
  if (a.agent_runtime && *a.agent_runtime != kUnifiedRuntime) return fail(plain("新 Agent 任务必须使用 QVM runtime"));
  if (!a.project_id || !a.thread_id) return fail(plain("新 Agent Run 必须归属于项目画板中的创作线"));
  // The limit is inclusive: 8 references pass and 9 are refused.
  if (a.references.size() > kMaxReferences) return fail(plain("Agent 最多处理 8 张参考图"));
  std::optional<records::HtmlLayoutOptions> html = a.html_options;
  // Options given by the caller win; the defaults step in only for a text rewrite.
  if (!html && a.text_rewrite) html = default_html_options();
  if (!html) return fail(plain("统一 Agent HTML 输出参数缺失"));
  return StartRequest{.intent_prompt = std::move(a.intent_prompt),
                      .references = std::move(a.references),
                      .html_options = std::move(*html),
                      .ratio = std::move(a.ratio),
                      .project_id = std::move(a.project_id),
                      .visual_profile_id = std::move(a.visual_profile_id),
                      .text_rewrite = std::move(a.text_rewrite),
                      .thread_id = std::move(a.thread_id),
                      .parent_node_id = std::move(a.parent_node_id),
                      .parent_asset_id = std::move(a.parent_asset_id)};
}

void cloud_agent_start(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<StartArgs>());
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  // Fetched before the frame is moved from below. The coroutine keeps only this reference.
  shell::App& app = f.app();
  // No event functor is passed, unlike in cloud_agent_get, because the creation flow sends its own
  // events as the run moves on.
  std::move(f).run_async([&app, db, cloud, auth, a = std::move(a)]() -> asio::awaitable<Result<CloudAgentRun>> {
    // Passes a copy, since the captured arguments are const inside this lambda. Checking here lets
    // a refusal take the same way back as a failure of the flow.
    Result<StartRequest> req = start_request(a);
    if (!req) co_return fail(std::move(req).error());
    auto creating = create_unified_run(Ctx{app, db, cloud, auth}, std::move(*req));
    co_return co_await std::move(creating);
  });
}

}  // namespace lumenarch::commands::cloud_agent
