// The generation request command: checks, planning of the turn, its start
// on the canvas, and the run in the command's own task.
#include "commands/generation/create_image.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/jimeng_video.hpp"
#include "codex/provider.hpp"
#include "commands/frame_async.hpp"
#include "commands/generation/session_context.hpp"
#include "core/external/files.hpp"
#include "core/generation/prompt_texts.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/generation_refs.hpp"
#include "core/library/paths.hpp"
#include "core/library/prompts.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "core/settings/settings.hpp"
#include "core/visual_profile/capsule.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "media/probe.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/generation_progress.hpp"
#include "workers/generation_run.hpp"

namespace lumenarch::records {
// The bare text or a one-key object naming the variant.
const json::EnumInfo& json_enum(std::type_identity<CreativeRelation>) {
  static const json::EnumInfo info = json::make_enum<CreativeRelation>(
      {{"continued", CreativeRelation::Continued}, {"retry", CreativeRelation::Retry},
       {"branch", CreativeRelation::Branch}});
  return info;
}
}  // namespace lumenarch::records

namespace lumenarch::commands::generation {

namespace asio = boost::asio;
namespace gen = core::generation;
namespace provider = codex::provider;
using core::library::LibraryPaths;

namespace {

constexpr std::string_view kLogTarget = log_targets::kGenerationCommands;
constexpr std::string_view kCloudVideoPrefix = "lumenarch-cloud-video_seedance25_";

AppError refuse(std::string_view message) { return AppError::other(std::string(message)); }

// Compares the prefix alone, so whatever follows it does not matter. An absent provider is not
// cloud video.
bool is_cloud_video(const std::optional<std::string>& provider) {
  return provider && provider->starts_with(kCloudVideoPrefix);
}

// The shared states a turn uses besides its arguments.
struct States {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<const LibraryPaths> paths;
  // Stays empty when no SettingsState is registered.
  std::optional<std::string> dreamina_model;
  // Set only when both the cloud client and the auth client are registered.
  std::optional<provider::CloudClients> cloud;
};

// What the reads before the plan found.
struct Inputs {
  std::optional<records::VisualProfileCapsule> capsule;
  std::vector<std::string> resolved;  // the references as resolved, in order
};

// Dereferences thread_id and project_id without a test, because check_request has refused requests
// that lack either before this runs.
Status check_agent_thread(db::DbState& db, const CreateImageArgs& a) {
  TRY_ASSIGN(std::optional<records::CreativeThread> thread, core::project_canvas::get_thread(db, *a.thread_id));
  if (!thread) return fail(refuse("Agent 所属创作线程不存在"));
  if (thread->project_id != *a.project_id) return fail(refuse("Agent 生图项目与线程不匹配"));
  return {};
}

// The job's stored capsule stays; a named profile of another version is
// refused while the job has one.
Result<std::optional<records::VisualProfileCapsule>> turn_capsule(db::DbState& db, const CreateImageArgs& a) {
  // A job's first turn has no row yet, and a row that cannot be read back as a GenJob is treated
  // the same way: both leave no stored capsule.
  TRY_ASSIGN(std::optional<core::task_queue::TaskRow> row, core::task_queue::get(db, a.job_id));
  std::optional<records::VisualProfileCapsule> stored;
  if (row)
    if (std::optional<gen::GenJob> job = core::task_queue::gen_job_from_row(*row)) stored = job->visual_profile;
  std::optional<records::VisualProfileCapsule> named;
  if (a.visual_profile_id) {
    TRY_ASSIGN(records::VisualProfileCapsule built, core::visual_profile::generation_capsule(db, *a.visual_profile_id));
    // Versions are compared by hash. With stored hash A, naming a profile that now builds to hash
    // B is refused, while one that still builds to A passes and the stored capsule is used.
    if (stored && stored->hash != built.hash) return fail(refuse("进行中的生成会话不能切换视觉设定版本；请新建会话"));
    named = std::move(built);
  }
  if (stored) return stored;
  return named;
}

Result<Inputs> read_inputs(db::DbState& db, const CreateImageArgs& a) {
  if (a.internal_agent) TRY(check_agent_thread(db, a));
  Inputs in;
  TRY_ASSIGN(in.capsule, turn_capsule(db, a));
  TRY_ASSIGN(in.resolved, core::external::resolve_reference_paths(a.reference_images, db));
  // Node ids belong to references by position, so a non-empty list must match in length: three ids
  // for two resolved references are refused. An absent or empty list simply means that no nodes
  // were given.
  if (a.reference_node_ids && !a.reference_node_ids->empty() && a.reference_node_ids->size() != in.resolved.size())
    return fail(refuse("参考图与画板节点定位数量不一致，请重新选择参考图"));
  return in;
}

// The references after the session's continuation, the session the
// provider resumes.
struct Continued {
  std::vector<std::string> references;
  std::optional<std::string> resume;
};

// Settles which earlier outputs join the references and which session the provider resumes. First
// turns, videos and providers without a continuation family keep their references, and resume is
// then the request's session id, which may be absent.
Continued continue_session(db::DbState& db, const CreateImageArgs& a, std::vector<std::string> resolved) {
  Continued c{std::move(resolved), a.session_id};
  const bool image = !a.media || *a.media == "image";
  const gen::ContinuationFamily family = gen::continuation_family(a.provider);
  if (!a.session_id || !image || family == gen::ContinuationFamily::none) return c;
  const SessionContext ctx = session_context(db, *a.session_id);
  bool merge = false;
  // In this family resume stays the request's session id, and earlier outputs are carried over as
  // references unless the caller asked for exactly its own.
  if (family == gen::ContinuationFamily::merging) {
    if (!a.exact_references && !ctx.previous_outputs.empty()) {
      log::info(kLogTarget, "gen: 续轮合并上一轮产出图 job={} session={} last={} picked={}", a.job_id, *a.session_id,
                ctx.previous_outputs.size(), c.references.size());
      merge = true;
    }
  } else {
    // The && binds tighter than the ?:, so both tests together choose the branch. A session that
    // began on codex is resumed by its own id. One that began elsewhere resumes the codex thread
    // found in its context, which may be absent. The separate test of first_provider keeps an
    // unknown first provider out of the first case.
    c.resume = gen::is_codex_family(ctx.first_provider) && ctx.first_provider ? a.session_id : ctx.codex_thread;
    // Outputs are handed over only when the last turn ran on another engine, for example codex,
    // then jimeng, then codex again. After a codex turn nothing is merged, and the resumed thread
    // carries the context.
    if (!a.exact_references && ctx.last_provider && !gen::is_codex_family(ctx.last_provider) &&
        !ctx.previous_outputs.empty()) {
      log::info(kLogTarget, "gen: codex 续轮交接最新产出图 job={} session={} last_provider={}", a.job_id,
                *a.session_id, *ctx.last_provider);
      merge = true;
    }
  }
  // The list can now differ from the resolved one, which is why plan_turn lines the node ids up
  // with it again.
  if (merge) c.references = gen::merge_references(ctx.previous_outputs, c.references);
  return c;
}

// Builds the text sent to the provider in layers: the user's prompt, the visual profile's text
// around it if there is a capsule, then either the full codex instruction or just the reference
// list as a suffix. The user's own text stays untouched in job.prompt.
std::string turn_prompt(db::DbState& db, const CreateImageArgs& a, const std::vector<std::string>& references,
                        const std::optional<records::VisualProfileCapsule>& capsule,
                        const std::optional<std::string>& ratio, const std::optional<std::string>& resume) {
  const std::string base = capsule ? gen::capsule_prompt_text(a.prompt, *capsule) : a.prompt;
  std::optional<std::string> list;
  // The list tells references apart by name, so it is written only from two upwards. If the names
  // cannot be read, the turn goes on without the list instead of failing.
  if (references.size() >= 2) {
    auto names = core::library::asset_name_by_store_path(db, references);
    if (names) list = gen::reference_list_text(*names);
  }
  if (gen::wants_codex_instruction(a.provider, resume)) return gen::codex_instruction(base, ratio, list);
  return gen::with_reference_suffix(base, list);
}

// Works on the request after the continuation, so outputs merged from earlier turns are checked
// along with the references the user picked. For images the decision rests on the file extension
// alone.
Status check_reference_media(const CreateImageArgs& a, const provider::GenRequest& req) {
  if (!a.video_options) {
    for (const auto& p : req.images)
      if (media::is_video_ext(media::probe::extension_of(p)))
        return fail(refuse("图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片"));
    return {};
  }
  // Cloud video gets the complete request validation, the other video provider only the check of
  // the reference durations.
  if (is_cloud_video(a.provider)) return codex::jimeng_video::validate_video_request(req, *a.video_options);
  return codex::jimeng_video::check_reference_video_duration(req, *a.video_options);
}

// The plan of the turn: the job as it is written, the request for the
// provider, and what the run keeps besides.
struct Plan {
  workers::PlannedTurn turn;
};

// The order follows the dependencies: the continuation fixes the references, the ratio is derived
// from them, and the prompt needs references, ratio and resume. Request and job are then filled
// from the same values, so the stored job describes what is sent.
Result<Plan> plan_turn(db::DbState& db, const CreateImageArgs& a, Inputs in) {
  // A key from the caller is kept, otherwise a new ULID is made. From here on job.turn_key is set,
  // and projection_of and start rely on that when they dereference it.
  const std::string turn_key = a.turn_key ? *a.turn_key : base::ids::new_ulid_string();
  // Passes a copy of the resolved list, because node_ids_for needs the original order next to the
  // final one to find each reference's node.
  Continued c = continue_session(db, a, in.resolved);
  std::vector<std::optional<std::string>> node_ids =
      gen::node_ids_for(c.references, in.resolved,
                        a.reference_node_ids ? std::span<const std::optional<std::string>>(*a.reference_node_ids)
                                             : std::span<const std::optional<std::string>>());
  std::optional<std::string> ratio = gen::turn_ratio(a.ratio, a.video_options, c.references);
  std::string applied = turn_prompt(db, a, c.references, in.capsule, ratio, c.resume);

  Plan p;
  provider::GenRequest& req = p.turn.request;
  req.prompt = applied;
  for (const auto& r : c.references) req.images.emplace_back(r);
  req.ratio = ratio;
  // Cloud video ids include the turn key, so two turns of one job stay distinct: job J with turns
  // T1 and T2 gives video-J-T1 and video-J-T2. Other providers get J both times.
  req.request_id = is_cloud_video(a.provider) ? fmt::format("video-{}-{}", a.job_id, turn_key) : a.job_id;
  const std::uint32_t count = a.count.value_or(1);
  // One image is left unsaid: an absent count and a count of 1 both leave req.count as it was.
  if (count > 1) req.count = count;
  if (a.transparent) req.transparent = true;
  req.turn_key = turn_key;
  // A refusal here leaves no trace of the turn, since its row is first written in write_start.
  TRY(check_reference_media(a, req));

  gen::GenJob& job = p.turn.job;
  job.internal_agent = a.internal_agent;
  job.id = a.job_id;
  // Taken from the options and not from a.media. The two agree because check_request demands
  // options for video and refuses them for images.
  job.media = a.video_options ? "video" : "image";
  job.status = "running";
  job.prompt = a.prompt;
  job.applied_prompt = std::move(applied);
  job.references = c.references;
  job.reference_node_ids = std::move(node_ids);
  job.session_id = a.session_id;
  job.conversation_id = a.conversation_id;
  job.thread_id = a.thread_id;
  job.turn_key = turn_key;
  job.parent_node_id = a.parent_node_id;
  job.parent_asset_path = a.parent_asset_path;
  job.creative_relation = a.creative_relation;
  job.project_id = a.project_id;
  job.ratio = std::move(ratio);
  job.visual_profile = std::move(in.capsule);
  if (a.video_options) {
    // The job keeps the options as a JSON value, so they are written to text and parsed back.
    // Should the parse fail, the job goes without them, while the run still gets the typed options
    // through p.turn.video_options.
    std::string text;
    json::Writer w(text);
    a.video_options->to_json(w);
    if (auto v = json::parse(text)) job.video_options = std::move(*v);
  }
  job.created_at = base::time::now_unix_seconds();
  job.started_at = job.created_at;

  p.turn.video_options = a.video_options;
  p.turn.resume = std::move(c.resume);
  // Kept apart from resume, which continue_session may have replaced with a codex thread id.
  p.turn.request_session = a.session_id;
  p.turn.prompt_raw = a.prompt_raw;
  p.turn.dimension_sources = a.dimension_sources;
  return p;
}

// Expects project_id and thread_id as ensured by check_request, and the turn key set by plan_turn;
// all three are dereferenced untested.
core::project_canvas::GenerationProjectionInput projection_of(const CreateImageArgs& a,
                                                              const workers::PlannedTurn& t,
                                                              const std::string& provider_name) {
  const gen::GenJob& job = t.job;
  core::project_canvas::GenerationProjectionInput in;
  in.project_id = *a.project_id;
  in.thread_id = *a.thread_id;
  // A job outside any conversation forms its own: without a conversation id, job J is filed under
  // J.
  in.generation_conversation_id = a.conversation_id.value_or(a.job_id);
  in.generation_job_id = a.job_id;
  in.turn_key = *job.turn_key;
  in.prompt = a.prompt;
  in.applied_prompt = job.applied_prompt;
  in.provider = provider_name;
  in.references = job.references;
  in.reference_node_ids = job.reference_node_ids;
  // The session actually resumed, which can differ from the session id in the request.
  in.provider_session_id = t.resume;
  in.ratio = job.ratio;
  if (job.visual_profile)
    in.visual_profile = records::VisualProfileRefV1{job.visual_profile->profile_id, job.visual_profile->version,
                                                    job.visual_profile->hash};
  in.parent_node_id = a.parent_node_id;
  in.parent_asset_path = a.parent_asset_path;
  in.retry_anchor_node_id = a.retry_anchor_node_id;
  in.creative_relation = a.creative_relation;
  return in;
}

// Row, conversation anchor and canvas of a turn about to run.
Status write_start(db::DbState& db, const CreateImageArgs& a, const workers::PlannedTurn& t,
                   const std::string& provider_name) {
  // The row goes in first, so that a projection that fails below has a row to be marked on.
  TRY(core::task_queue::upsert_job(db, t.job));
  if (a.conversation_id && a.anchor_session_id) {
    // The anchor only groups conversations, so a failure is logged and the turn still runs.
    Status anchored = core::library::upsert_generation_conversation(db, *a.anchor_session_id, *a.conversation_id);
    if (!anchored)
      log::warn(kLogTarget, "会话分组锚定失败 session={} conv={}: {}", *a.anchor_session_id, *a.conversation_id,
                anchored.error().display());
  }
  // Turns of the internal agent are not projected onto the canvas from here; they end with the row
  // and the anchor.
  if (a.internal_agent) return {};
  auto projected = core::project_canvas::project_generation_job(db, projection_of(a, t, provider_name));
  // The row already says running, so it is marked failed before the turn is given up; otherwise it
  // would keep that status with no run behind it. The result of the marking is dropped because the
  // projection's error is the one to report.
  if (!projected) {
    (void)core::task_queue::mark_failed(db, a.job_id, projected.error().display());
    return fail(std::move(projected.error()));
  }
  return {};
}

// Converts by writing the capsule to text and parsing it back; text that does not parse gives
// null.
json::Value value_of(const records::VisualProfileCapsule& capsule) {
  std::string text;
  json::Writer w(text);
  capsule.to_json(w);
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// Absent values are written as null so that the keys stay present, except applied_prompt, which
// falls back to an empty string. In reference_node_ids a null marks a reference without a node,
// which keeps the positions equal to those in references.
json::Value started_chunk(const gen::GenJob& job) {
  json::Object o;
  o.insert_or_assign("kind", "started");
  o.insert_or_assign("job_id", job.id);
  json::Array refs;
  for (const auto& r : job.references) refs.emplace_back(r);
  o.insert_or_assign("references", std::move(refs));
  json::Array nodes;
  for (const auto& n : job.reference_node_ids) nodes.push_back(n ? json::Value(*n) : json::Value());
  o.insert_or_assign("reference_node_ids", std::move(nodes));
  o.insert_or_assign("ratio", job.ratio ? json::Value(*job.ratio) : json::Value());
  o.insert_or_assign("applied_prompt", job.applied_prompt.value_or(std::string()));
  o.insert_or_assign("visual_profile", job.visual_profile ? value_of(*job.visual_profile) : json::Value());
  o.insert_or_assign("media", job.media);
  o.insert_or_assign("video_options", job.video_options ? *job.video_options : json::Value());
  return json::Value(std::move(o));
}

// Everything before the run, on the blocking pool: the reads, the plan and
// the checks of the final references.
using TurnPtr = std::unique_ptr<workers::PlannedTurn>;

asio::awaitable<Result<TurnPtr>> plan(shell::Runtime& rt, std::shared_ptr<db::DbState> db,
                                      std::shared_ptr<const CreateImageArgs> a) {
  // The closure runs on a pool thread, so it holds its own shares of the database and the
  // arguments. The turn comes back behind a unique_ptr, which keeps its address fixed while start
  // works on it by reference.
  auto op = shell::on_blocking(rt, [db, a]() -> Result<TurnPtr> {
    TRY_ASSIGN(Inputs in, read_inputs(*db, *a));
    TRY_ASSIGN(Plan p, plan_turn(*db, *a, std::move(in)));
    return std::make_unique<workers::PlannedTurn>(std::move(p.turn));
  });
  Result<TurnPtr> p = co_await std::move(op);
  co_return p;
}

// From the plan to the start announcement; answers the provider and the
// sending end of the turn's channel.
struct Started {
  std::unique_ptr<provider::Provider> provider;
  provider::ChunkSender progress;
};

asio::awaitable<Result<Started>> start(shell::App& app, const States& s, std::shared_ptr<const CreateImageArgs> a,
                                       workers::PlannedTurn& turn) {
  shell::Runtime& rt = app.runtime();
  // Counted whatever the provider does, also for a refused provider id.
  rt.spawn_blocking([db = s.db, refs = turn.job.references]() { core::library::bump_reference_counts(*db, refs); });
  // The forwarder is started before the provider is known, so it is already listening when the run
  // begins. On success the sending end moves on to run_turn inside Started; on an early return it
  // is destroyed with this coroutine.
  auto [tx, rx] = shell::async::make_channel<provider::GenChunk>();
  shell::co_spawn_detached(rt, workers::forward_progress(app, a->job_id, std::move(rx), a->internal_agent));

  // The cloud clients are passed on only for a cloud id; other providers are resolved without them
  // even when they are available.
  const bool cloud_id = a->provider && provider::is_cloud_id(*a->provider);
  auto resolved = provider::resolve_provider(a->provider, rt, s.dreamina_model,
                                             cloud_id ? s.cloud : std::optional<provider::CloudClients>());
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::unique_ptr<provider::Provider> p = std::move(*resolved);

  // The row and the canvas record the name of the provider that was resolved, since the requested
  // id may be absent. It must be set before write_start stores the job.
  turn.job.provider = p->name();
  const std::string provider_name = p->name();
  // The turn is captured by reference. That holds because the write is awaited before anything
  // else touches the turn, and create keeps its owner alive meanwhile.
  auto write_op = shell::on_blocking(rt, [db = s.db, a, &turn, provider_name]() {
    return write_start(*db, *a, turn, provider_name);
  });
  Status written = co_await std::move(write_op);
  if (!written) co_return fail(std::move(written.error()));
  // Announced only after the write, so a listener that reads the database on the event finds the
  // turn there. Agent turns send neither event.
  if (!a->internal_agent) {
    app.emit(events::kCreativeChanged,
             workers::creative_change(*a->project_id, *a->thread_id, a->job_id, *turn.job.turn_key, "running"));
    app.emit(events::kCodexChunk, started_chunk(turn.job));
  }
  co_return Started{std::move(p), std::move(tx)};
}

asio::awaitable<Result<std::string>> create(shell::App& app, States s, std::shared_ptr<const CreateImageArgs> a) {
  // Has to come first: the later steps dereference project_id and thread_id on the strength of
  // this check.
  if (Status checked = check_request(*a); !checked) co_return fail(std::move(checked.error()));
  auto plan_op = plan(app.runtime(), s.db, a);
  Result<TurnPtr> planned = co_await std::move(plan_op);
  if (!planned) co_return fail(std::move(planned.error()));
  TurnPtr turn = std::move(*planned);
  auto start_op = start(app, s, a, *turn);
  Result<Started> started = co_await std::move(start_op);
  if (!started) co_return fail(std::move(started.error()));
  // Ownership of the turn, the provider and the progress channel passes to the run here; none of
  // them may be used afterwards.
  auto run_op = workers::run_turn(app, s.db, s.paths, std::move(turn), std::move(started->provider),
                                  std::move(started->progress));
  Result<std::string> out = co_await std::move(run_op);
  co_return out;
}

}  // namespace

const ArgsInfo& CreateImageArgs::args() {
  using A = CreateImageArgs;
  // Built once, on the first call. The strings are the argument names callers send, so renaming
  // one breaks them even though the member keeps its name.
  static const ArgsInfo info = args_info<A>({
      required<&A::prompt>("prompt"),
      optional<&A::prompt_raw>("promptRaw"),
      optional_path<&A::dimension_sources>("dimensionSources"),
      required_path<&A::reference_images>("referenceImages"),
      optional<&A::reference_node_ids>("referenceNodeIds"),
      defaulted<&A::exact_references>("exactReferences"),
      optional<&A::media>("media"),
      optional<&A::video_options>("videoOptions"),
      optional<&A::count>("count"),
      defaulted<&A::transparent>("transparent"),
      optional<&A::session_id>("sessionId"),
      optional<&A::ratio>("ratio"),
      optional<&A::provider>("provider"),
      optional<&A::project_id>("projectId"),
      optional<&A::visual_profile_id>("visualProfileId"),
      required<&A::job_id>("jobId"),
      optional<&A::conversation_id>("conversationId"),
      optional<&A::anchor_session_id>("anchorSessionId"),
      optional<&A::thread_id>("threadId"),
      optional<&A::creative_session_id>("creativeSessionId"),
      optional<&A::turn_key>("turnKey"),
      optional<&A::parent_node_id>("parentNodeId"),
      optional_path<&A::parent_asset_path>("parentAssetPath"),
      optional<&A::creative_relation>("creativeRelation"),
      optional<&A::retry_anchor_node_id>("retryAnchorNodeId"),
      defaulted<&A::internal_agent>("internalAgent"),
  });
  return info;
}

// Looks at the arguments alone and stops at the first refusal, so the order of the tests decides
// which message the user sees.
Status check_request(const CreateImageArgs& a) {
  const std::string media = a.media.value_or("image");
  if (media != "image" && media != "video") return fail(refuse("不支持的生成媒体类型"));
  const bool video = media == "video";
  if (video) {
    const bool video_provider = a.provider && (*a.provider == "jimeng" || is_cloud_video(a.provider));
    if (!video_provider || !a.video_options) return fail(refuse("请选择方舟或即梦 Seedance 2.5 视频参数"));
  } else if (a.video_options) {
    return fail(refuse("图片生成不能携带视频参数"));
  }
  const std::uint32_t count = a.count.value_or(1);
  const bool multi = gen::is_multi_image_provider(a.provider);
  if (video) {
    if (count >= 2) return fail(refuse("视频生成暂不支持一次多张"));
  } else {
    // The limit is tested before the engine: a count of 5 is told about the limit on any provider,
    // while a count of 3 fails only on a provider without multi-image support.
    if (count > 4) return fail(refuse("每次最多生成 4 张图片"));
    if (count >= 2 && !multi) return fail(refuse("当前生成引擎不支持多张，请改用即梦或 Lumenarch Cloud"));
  }
  // Video is refused here even when its provider could make transparent images.
  if (a.transparent && (video || !multi)) return fail(refuse("透明图层仅即梦或 Lumenarch Cloud 生图支持"));
  // Every later unchecked dereference of the two ids depends on this line.
  if (!a.project_id || !a.thread_id) return fail(refuse("新生成任务必须归属于项目画板中的创作线程"));
  return {};
}

void codex_create_image(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<CreateImageArgs>());
  shell::App& app = f.app();
  States s;
  s.db = db;
  s.paths = paths;
  // Settings and cloud clients are optional, so a missing one does not stop the command here,
  // unlike the database, the paths and the arguments above.
  if (auto settings = app.state().try_get<core::settings::SettingsState>())
    s.dreamina_model = settings->get().dreamina_model_version;
  auto cloud = app.state().try_get<cloud::client::CloudClient>();
  auto auth = app.state().try_get<cloud::auth::AuthClient>();
  if (cloud && auth) s.cloud = provider::CloudClients{cloud, auth};
  // Shared and const because the coroutine and the closures on the blocking pool read the same
  // arguments at different times.
  auto args = std::make_shared<const CreateImageArgs>(std::move(a));
  (void)std::move(f).run_async(
      [&app, s = std::move(s), args]() { return create(app, s, args); }, write_json,
      emit_after(events::kAssetsChanged));
}

}  // namespace lumenarch::commands::generation
