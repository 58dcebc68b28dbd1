/*
 * Turns a provider's output files into library assets and keeps a prompt card's status current.
 * file_generation_outputs is the entry: it reads the stored job, fixes label and media, then hands
 * ingest_generation_outputs to on_blocking, where the files are imported and one shared metadata
 * payload is attached to the new assets. Back in the coroutine it sends the cloud receipt and
 * starts the naming tasks, both of which need the records to exist. update_creative_graph stands
 * apart: it writes a status to the database and emits the change event.
 */
#include "workers/generation_filing.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "core/generation/task_queue.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/analyses.hpp"
#include "core/library/prompts.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/probe.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/naming.hpp"

namespace lumenarch::workers {

namespace stdfs = std::filesystem;
using records::AssetRecord;

namespace {

constexpr std::string_view kTarget = log_targets::kGenerationWorker;

// The length test guards substr(1): "clip" has no extension and "clip." yields just ".", and both
// answer false, while "clip.mp4" is looked up as "mp4" without its dot.
bool has_video_ext(const std::string& file) {
  const std::string ext = stdfs::path(file).extension().string();
  return ext.size() > 1 && media::is_video_ext(std::string_view(ext).substr(1));
}

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value text_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The capsule's own JSON object, as its writer gives it.
json::Value capsule_value(const records::VisualProfileCapsule& capsule) {
  auto v = json::parse(json::to_json_string(capsule));
  return v ? std::move(*v) : json::Value();
}

}  // namespace

// The cloud label is matched as a prefix, the other two names in full, so "dreamina-x" would fall
// through to codex. The returned views point at constants, so they outlive the argument.
std::string_view provider_label(std::string_view provider) {
  if (provider.starts_with(kLabelCloud)) return kLabelCloud;
  if (provider == "dreamina" || provider == kLabelJimeng) return kLabelJimeng;
  return kLabelCodex;
}

std::string_view media_kind(const std::vector<std::string>& files) {
  for (const std::string& f : files)
    if (has_video_ext(f)) return "video";
  return "image";
}

// Absent values are written as default Values rather than left out, so each payload carries the
// same set of keys. The text is shared by all assets of a filing; nothing in it names a single
// output file.
std::string generation_meta_payload(const GenerationFiling& f, std::string_view label, std::string_view media,
                                    const std::optional<std::string>& ratio,
                                    const std::optional<json::Value>& video_options,
                                    const std::vector<std::optional<std::string>>& reference_node_ids) {
  json::Array node_ids;
  node_ids.reserve(reference_node_ids.size());
  for (const auto& id : reference_node_ids) node_ids.push_back(opt_text(id));

  json::Value profile;
  json::Value capsule;
  if (f.visual_profile) {
    json::Object p;
    p.insert_or_assign("profile_id", json::Value(f.visual_profile->profile_id));
    p.insert_or_assign("version", json::Value(static_cast<long long>(f.visual_profile->version)));
    p.insert_or_assign("hash", json::Value(f.visual_profile->hash));
    profile = json::Value(std::move(p));
    capsule = capsule_value(*f.visual_profile);
  }

  json::Object o;
  o.insert_or_assign("prompt", json::Value(f.prompt));
  o.insert_or_assign("applied_prompt", opt_text(f.applied_prompt));
  o.insert_or_assign("prompt_raw", opt_text(f.prompt_raw));
  o.insert_or_assign("session_id", opt_text(f.session));
  o.insert_or_assign("conversation_id", opt_text(f.conversation_id));
  o.insert_or_assign("thread_id", opt_text(f.thread_id));
  o.insert_or_assign("job_id", opt_text(f.job_id));
  o.insert_or_assign("turn_key", opt_text(f.turn_key));
  o.insert_or_assign("references", text_array(f.references));
  o.insert_or_assign("reference_node_ids", json::Value(std::move(node_ids)));
  // An absent list gives a default Value, a list that is present but empty gives an empty array.
  o.insert_or_assign("dimension_sources", f.dimension_sources ? text_array(*f.dimension_sources) : json::Value());
  o.insert_or_assign("provider", json::Value(label));
  o.insert_or_assign("visual_profile", std::move(profile));
  o.insert_or_assign("visual_profile_capsule", std::move(capsule));
  o.insert_or_assign("submit_id", opt_text(f.submit_id));
  o.insert_or_assign("codex_thread", opt_text(f.codex_thread));
  o.insert_or_assign("media", json::Value(media));
  o.insert_or_assign("media_type", json::Value(media));
  o.insert_or_assign("video_options", video_options ? *video_options : json::Value());
  o.insert_or_assign("ratio", opt_text(ratio));
  return json::to_string(json::Value(std::move(o)));
}

// The order matters: all imports come first and the metadata comes last, so a failed import
// returns before the folder, the conversation, the project or an analysis is touched.
Result<std::vector<AssetRecord>> ingest_generation_outputs(
    const GenerationFiling& f, std::string_view label, std::string_view media,
    const std::optional<std::string>& ratio, const std::optional<json::Value>& video_options,
    const std::vector<std::optional<std::string>>& reference_node_ids) {
  std::vector<AssetRecord> records;
  records.reserve(f.files.size());
  for (const std::string& file : f.files) {
    // An import failure keeps the download folder: the files are still there.
    TRY_ASSIGN(AssetRecord rec, core::ingest::ingest_generated_image(*f.paths, *f.db, file, f.session, label));
    records.push_back(std::move(rec));
  }

  if (f.download_folder) {
    // The error_code overload reports a failure without throwing and its result is ignored, so a
    // folder that cannot be deleted does not fail a filing whose files are already imported.
    std::error_code ec;
    stdfs::remove_all(*f.download_folder, ec);
  }

  // Grouping needs both ids. From here to the project link a failure is logged and the filing goes
  // on, because the assets are already in the library.
  if (f.session && f.conversation_id) {
    if (Status s = core::library::upsert_generation_conversation(*f.db, *f.session, *f.conversation_id); !s)
      log::warn(kTarget, "记录会话分组失败 session={} conv={}: {}", *f.session, *f.conversation_id,
                s.error().display());
  }

  if (f.project_id) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const AssetRecord& r : records) ids.push_back(r.id);
    if (auto linked = core::projects::add_assets(*f.db, *f.project_id, ids); !linked)
      log::warn(kTarget, "failed to link generated assets to project {}: {}", *f.project_id,
                linked.error().display());
  }

  const std::string payload = generation_meta_payload(f, label, media, ratio, video_options, reference_node_ids);
  for (const AssetRecord& r : records) {
    core::library::NewAnalysis a{base::ids::new_ulid_string(), r.id, std::string(kGenerationMetaKind), payload,
                                 std::string(label)};
    // Unlike the two links above, a failed insert ends the filing. With three records and a
    // failure on the second, one analysis is written and all three assets remain.
    TRY(core::library::insert_analysis(*f.db, a));
  }
  return records;
}

boost::asio::awaitable<Result<std::vector<AssetRecord>>> file_generation_outputs(GenerationFiling filing) {
  using Out = Result<std::vector<AssetRecord>>;
  const std::string label(provider_label(filing.provider));

  std::optional<std::string> ratio;
  std::optional<json::Value> video_options;
  std::vector<std::optional<std::string>> reference_node_ids;
  if (filing.job_id) {
    // Only the stored job knows these; a read error ends the filing before
    // anything is imported.
    auto row = core::task_queue::get(*filing.db, *filing.job_id);
    if (!row) co_return fail(std::move(row).error());
    if (*row) {
      // A missing row or one that cannot be converted leaves the three values empty, and the
      // filing continues without them.
      if (auto job = core::task_queue::gen_job_from_row(**row)) {
        ratio = std::move(job->ratio);
        video_options = std::move(job->video_options);
        reference_node_ids = std::move(job->reference_node_ids);
      }
    }
  }

  const bool any_video = media_kind(filing.files) == "video";
  std::optional<std::string> confirm;
  if (label == kLabelCloud && filing.submit_id && any_video) confirm = filing.submit_id;
  const std::string media(any_video ? "video" : "image");

  shell::App& app = *filing.app;
  // The lambda holds references to the filing and to locals of this frame, so it has to be awaited
  // before the function returns.
  auto importing = shell::on_blocking(app.runtime(), [&filing, &label, &media, &ratio, &video_options,
                                                      &reference_node_ids]() -> Out {
    // Exceptions are turned into an error Result here, so that the caller sees one kind of failure
    // whether the import throws or answers an error.
    try {
      return ingest_generation_outputs(filing, label, media, ratio, video_options, reference_node_ids);
    } catch (const std::exception& e) {
      return fail(AppError::other(e.what()));
    } catch (...) {
      return fail(AppError::other("blocking task failed"));
    }
  });
  Out records = co_await std::move(importing);
  if (!records) co_return records;

  if (confirm) {
    // Without both clients or without a function address the receipt is skipped. Its answer is not
    // looked at, so the records are returned either way.
    auto cloud = app.state().try_get<cloud::client::CloudClient>();
    auto auth = app.state().try_get<cloud::auth::AuthClient>();
    std::optional<std::string> url;
    if (cloud && auth) url = cloud::client::function_url(*cloud, kGenerateProxyFunction);
    if (url) {
      auto confirming = codex::lumenarch_cloud::confirm_artifact_received(*cloud, *auth, *url, *confirm);
      co_await std::move(confirming);
    }
  }
  // Images are named from their prompt; videos keep the import's name.
  for (const AssetRecord& r : *records) {
    // The test is made per record, so the images of a mixed run are still named although its media
    // is "video".
    if (r.ext && media::is_video_ext(*r.ext)) continue;
    shell::spawn_task(app.runtime(), naming::name_from_generation_prompt(app, filing.db, r.id));
  }
  co_return records;
}

void update_creative_graph(shell::App& app, db::DbState& db, const core::generation::GenJob& job,
                           std::string_view status, const std::optional<std::string>& provider_session) {
  if (job.internal_agent || !job.project_id || !job.thread_id || !job.turn_key) return;
  auto changed = core::project_canvas::set_prompt_node_status(db, *job.project_id, *job.thread_id, job.id,
                                                               *job.turn_key, status, provider_session);
  if (!changed) log::warn(kTarget, "gen: failed to update creative graph for {}: {}", job.id, changed.error().display());
  // The interface refreshes also when no card changed.
  json::Object payload;
  // The keys match those of creative_change in generation_progress.cpp; a change to one belongs in
  // both, since both feed the same event.
  payload.insert_or_assign("projectId", json::Value(*job.project_id));
  payload.insert_or_assign("threadId", json::Value(*job.thread_id));
  payload.insert_or_assign("jobId", json::Value(job.id));
  payload.insert_or_assign("turnKey", json::Value(*job.turn_key));
  payload.insert_or_assign("status", json::Value(status));
  app.emit(events::kCreativeChanged, json::Value(std::move(payload)));
}

}  // namespace lumenarch::workers
