/*
 * Brings the images of a cloud agent run to this machine, either as a local file to preview or as
 * library assets. A command gathers its services into one shared Ingest and starts a coroutine,
 * which refreshes the run before anything else. An ingest then downloads an artifact, imports it,
 * writes the project, final-link and canvas rows on the blocking pool, and tells the cloud it was
 * received after those local writes. The group ingest refreshes once more at the end and succeeds
 * only with a valid checkpoint.
 */
#include "commands/agents/cloud_agent_ingest.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"
#include "cloud/agent_run.hpp"
#include "cloud/agent_run_refresh.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "commands/agents/cloud_agent_runs.hpp"
#include "commands/frame_async.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/ingest.hpp"
#include "core/library/assets.hpp"
#include "core/library/prompts.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "core/projects/projects.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::cloud_agent {

namespace asio = boost::asio;
namespace runs = core::agent_runs;
using records::AssetRecord;
using records::CloudAgentRun;
using runs::DownloadedArtifact;

// The preview's keys in the interface's order.
void write_artifact_preview(json::Writer& w, const core::agent_runs::DownloadedArtifact& d) {
  w.begin_object();
  w.field("runId", d.run_id);
  w.field("artifactId", d.artifact_id);
  w.field("path", d.path);
  w.field("mime", d.mime);
  w.field("sha256", d.sha256);
  w.field("role", d.role);
  w.field("index", d.index);
  w.field("width", d.width);
  w.field("height", d.height);
  w.end_object();
}

namespace {

// What one ingest or preview works from, shared so that its coroutine
// frames stay small.
struct Ingest {
  // The app and runtime are plain pointers and not owned, so both must outlive the coroutines that
  // hold this struct. The shared pointers below keep their services alive by themselves.
  shell::App* app;
  shell::Runtime* rt;
  std::shared_ptr<db::DbState> db;
  core::library::LibraryPaths paths;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  std::string run_id;
  // Empty for a group ingest, which takes its artifact ids from the run's visible list instead.
  std::string artifact_id;
};
using IngestPtr = std::shared_ptr<const Ingest>;

// Stops at the first state that cannot be had and passes its error on, so no coroutine starts with
// a service missing.
std::expected<IngestPtr, std::string> ingest_of(Frame& f, std::string run_id, std::string artifact_id = {}) {
  auto db = f.state<db::DbState>("db");
  if (!db) return std::unexpected(db.error());
  auto paths = f.state<core::library::LibraryPaths>("paths");
  if (!paths) return std::unexpected(paths.error());
  auto cloud = f.state<cloud::client::CloudClient>("cloud");
  if (!cloud) return std::unexpected(cloud.error());
  auto auth = f.state<cloud::auth::AuthClient>("auth");
  if (!auth) return std::unexpected(auth.error());
  return std::make_shared<const Ingest>(Ingest{&f.app(), &f.app().runtime(), std::move(*db), **paths,
                                               std::move(*cloud), std::move(*auth), std::move(run_id),
                                               std::move(artifact_id)});
}

struct ArtifactPreview {
  // Borrowed, so this wrapper must not outlive the artifact; WritePreview builds and uses it
  // within one expression.
  const DownloadedArtifact& d;
  void to_json(json::Writer& w) const { write_artifact_preview(w, d); }
};
struct WritePreview {
  std::string operator()(const DownloadedArtifact& d) const { return json::to_json_string(ArtifactPreview{d}); }
};

// Takes the pointer by value: the coroutine frame then holds its own share, and the references
// passed to refresh_run stay valid while it is suspended.
asio::awaitable<Result<CloudAgentRun>> refresh(IngestPtr c) {
  auto refreshing = cloud::agent_run::refresh_run(*c->rt, c->db, *c->cloud, *c->auth, c->run_id);
  co_return co_await std::move(refreshing);
}

asio::awaitable<Result<DownloadedArtifact>> download(IngestPtr c, CloudAgentRun run, std::string artifact_id) {
  auto downloading =
      cloud::agent_run::download_artifact(*c->rt, std::move(run), std::move(artifact_id), c->paths, *c->cloud, *c->auth);
  co_return co_await std::move(downloading);
}

// The message names the artifact but not the run, and the content of the reply is dropped; the
// caller learns just whether the call failed.
asio::awaitable<Status> confirm_received(IngestPtr c, std::string artifact_id, std::string label) {
  json::Value body(json::Object{{"action", json::Value("artifact_received")}, {"artifactId", json::Value(artifact_id)}});
  auto confirming = cloud::agent_run::call_agent_run(*c->cloud, *c->auth, std::move(body), std::move(label));
  Result<json::Value> confirmed = co_await std::move(confirming);
  if (!confirmed) co_return fail(std::move(confirmed).error());
  co_return Status{};
}

// A run without a project counts as success with nothing written, so callers need no check of
// their own.
Status add_to_project(db::DbState& db, const CloudAgentRun& run, const AssetRecord& asset) {
  if (!run.project_id) return {};
  const std::array<std::string, 1> members{asset.id};
  TRY(core::projects::add_assets(db, *run.project_id, members));
  return {};
}

// Membership, the final link when `is_final`, and the canvas card with its
// mapping row; the run in hand afterwards.
Result<CloudAgentRun> place_group_asset(db::DbState& db, CloudAgentRun run, const records::VisibleArtifact& v,
                                        std::size_t position, bool is_final, const AssetRecord& asset) {
  TRY(add_to_project(db, run, asset));
  // The linked run replaces the one in hand, so the thread check below and the artifacts still to
  // come work from the state after the link.
  if (is_final) {
    TRY_ASSIGN(run, runs::link_final_asset(db, run, asset.id));
  }
  // Without a thread there is no canvas to place a card on, and the asset stays in the library and
  // project alone.
  if (run.thread_id) {
    TRY(core::project_canvas::project_agent_artifacts(db, run.run_id, v.artifact_id, v.role, position, asset));
  }
  return run;
}

// Needs no accepted run, unlike the two ingests, and neither imports the file nor confirms its
// receipt.
asio::awaitable<Result<DownloadedArtifact>> preview(IngestPtr c) {
  auto refreshing = refresh(c);
  Result<CloudAgentRun> run = co_await std::move(refreshing);
  if (!run) co_return fail(std::move(run).error());
  auto downloading = download(c, std::move(*run), c->artifact_id);
  co_return co_await std::move(downloading);
}

// Handles the visible artifacts one after another and stops at the first failure. If the second of
// three fails, the first is already imported, placed and confirmed, while the conversation row,
// the checkpoint test and both events are skipped.
asio::awaitable<Result<std::vector<AssetRecord>>> ingest_group(IngestPtr c) {
  auto refreshing = refresh(c);
  Result<CloudAgentRun> refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return fail(std::move(refreshed).error());
  CloudAgentRun run = std::move(*refreshed);
  if (!runs::accepted_by_column(run))
    co_return fail(AppError::other("只有已接受且完成结算的 Agent 会话可以入库"));
  // The list and the final artifact are worked out once, before the loop starts replacing run, so
  // positions stay fixed for the whole group: three artifacts get 0, 1 and 2.
  const std::vector<records::VisibleArtifact> visible = records::visible_artifacts(run);
  if (visible.empty()) co_return fail(AppError::other("Agent 会话没有可入库的图片产物"));
  const std::optional<core::project_canvas::PrimaryAgentArtifact> final_artifact =
      core::project_canvas::render_manifest_outputs(run);

  std::vector<AssetRecord> assets;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const records::VisibleArtifact& v = visible[i];
    // Passes a copy of run, because download takes it by value and the loop still needs it.
    auto downloading = download(c, run, v.artifact_id);
    Result<DownloadedArtifact> file = co_await std::move(downloading);
    if (!file) co_return fail(std::move(file).error());
    auto getting = import_agent_artifact(*c->rt, c->paths, c->db, file->path, run.conversation_id);
    Result<AssetRecord> asset = co_await std::move(getting);
    if (!asset) co_return fail(std::move(asset).error());
    // When the run yields no final artifact this is false for the whole group, and no final link
    // is written.
    const bool is_final = final_artifact && final_artifact->artifact_id == v.artifact_id;
    // Everything is captured by copy, since the work runs on the blocking pool, and the asset
    // itself is still needed for the answer below.
    auto placing = shell::on_blocking(*c->rt, [c, run, v, i, is_final, asset = *asset] {
      return place_group_asset(*c->db, run, v, i, is_final, asset);
    });
    Result<CloudAgentRun> placed = co_await std::move(placing);
    if (!placed) co_return fail(std::move(placed).error());
    // Carries a final link made for this artifact into the next round.
    run = std::move(*placed);
    // Comes after the local writes, so a failed import or placement leaves the artifact
    // unconfirmed with the cloud.
    auto confirming = confirm_received(c, v.artifact_id, "确认 Agent 图片接收失败");
    Status confirmed = co_await std::move(confirming);
    if (!confirmed) co_return fail(std::move(confirmed).error());
    assets.push_back(std::move(*asset));
  }

  auto recording = shell::on_blocking(*c->rt, [c, conversation = run.conversation_id] {
    return core::library::upsert_generation_conversation(*c->db, conversation, conversation);
  });
  Status recorded = co_await std::move(recording);
  if (!recorded) co_return fail(std::move(recorded).error());

  // The refresh writes the checkpoint once every piece of the group is in place.
  auto again = refresh(c);
  Result<CloudAgentRun> settled = co_await std::move(again);
  if (!settled) co_return fail(std::move(settled).error());
  const json::Value* checkpoint = settled->snapshot.find(runs::kIngestCheckpointKey);
  // A checkpoint that is absent or does not match the settled run turns the answer into an error,
  // although the assets written above remain. The two change events are then not sent either.
  if (!checkpoint || !runs::ingest_checkpoint_valid(*settled, *checkpoint))
    co_return fail(AppError::other("Agent 产物已写入，但整组持久化确认尚未完成"));
  c->app->emit(events::kAssetsChanged, json::Value());
  emit_run_changed(*c->app, *settled);
  co_return assets;
}

// The run's final asset as stored, its projection refreshed and the given
// artifact confirmed again.
asio::awaitable<Result<AssetRecord>> existing_final(IngestPtr c, CloudAgentRun run) {
  // The caller must have seen final_asset_id set, as it is dereferenced without a check. A missing
  // asset row ends the command before the canvas or the cloud is touched.
  auto reading = shell::on_blocking(*c->rt, [c, run]() -> Result<AssetRecord> {
    TRY_ASSIGN(std::optional<AssetRecord> asset, core::library::get_asset(*c->db, *run.final_asset_id));
    if (!asset) return fail(AppError::other("Agent 最终资产记录已失效"));
    TRY(core::project_canvas::project_agent_run(*c->db, run));
    return std::move(*asset);
  });
  Result<AssetRecord> asset = co_await std::move(reading);
  if (!asset) co_return fail(std::move(asset).error());
  auto confirming = confirm_received(c, c->artifact_id, "确认 Agent 最终图接收失败");
  Status confirmed = co_await std::move(confirming);
  if (!confirmed) co_return fail(std::move(confirmed).error());
  co_return std::move(*asset);
}

asio::awaitable<Result<AssetRecord>> ingest_final(IngestPtr c) {
  auto refreshing = refresh(c);
  Result<CloudAgentRun> refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return fail(std::move(refreshed).error());
  CloudAgentRun run = std::move(*refreshed);
  if (!runs::accepted_by_column(run))
    co_return fail(AppError::other("只有已接受且完成结算的 Agent 最终图可以入库"));
  // A run that already has its final asset needs no download or import, and this path sends no
  // change events.
  if (run.final_asset_id) {
    auto existing = existing_final(c, std::move(run));
    co_return co_await std::move(existing);
  }

  auto downloading = download(c, run, c->artifact_id);
  Result<DownloadedArtifact> file = co_await std::move(downloading);
  if (!file) co_return fail(std::move(file).error());
  // A retry after a failed link finds the asset the first attempt imported.
  auto getting = import_agent_artifact(*c->rt, c->paths, c->db, file->path, run.conversation_id);
  Result<AssetRecord> asset = co_await std::move(getting);
  if (!asset) co_return fail(std::move(asset).error());
  // There is no visible list here to give a role or a position, so the role comes from the
  // downloaded file and the card is placed at position 0.
  auto linking = shell::on_blocking(*c->rt, [c, run, asset = *asset, role = file->role]() -> Result<CloudAgentRun> {
    TRY(add_to_project(*c->db, run, asset));
    // Project membership is written first; if that fails, the run is not linked.
    TRY_ASSIGN(CloudAgentRun linked, runs::link_final_asset(*c->db, run, asset.id));
    if (linked.thread_id) {
      TRY(core::project_canvas::project_agent_artifacts(*c->db, linked.run_id, c->artifact_id, role, 0, asset));
    }
    return linked;
  });
  Result<CloudAgentRun> linked = co_await std::move(linking);
  if (!linked) co_return fail(std::move(linked).error());
  // Announced before the confirmation, since the link is already stored and stands even if the
  // cloud call fails. A later attempt whose refreshed run carries the final asset goes through
  // existing_final and confirms again.
  emit_run_changed(*c->app, *linked);
  auto confirming = confirm_received(c, c->artifact_id, "确认 Agent 最终图接收失败");
  Status confirmed = co_await std::move(confirming);
  if (!confirmed) co_return fail(std::move(confirmed).error());
  c->app->emit(events::kAssetsChanged, json::Value());
  co_return std::move(*asset);
}

void run_preview(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunArtifactArgs>());
  FRAME_TRY(f, IngestPtr c, ingest_of(f, std::move(a.run_id), std::move(a.artifact_id)));
  // The lambda is an ordinary function that hands c by value to the coroutine, so the running
  // coroutine does not depend on the lambda's captures.
  std::move(f).run_async([c]() { return preview(c); }, WritePreview{}, NoHook{});
}

}  // namespace

const ArgsInfo& RunArtifactArgs::args() {
  using A = RunArtifactArgs;
  static const ArgsInfo info = args_info<A>({required<&A::run_id>("runId"), required<&A::artifact_id>("artifactId")});
  return info;
}

asio::awaitable<Result<AssetRecord>> import_agent_artifact(shell::Runtime& rt, core::library::LibraryPaths paths,
                                                           std::shared_ptr<db::DbState> db, std::string path,
                                                           std::string conversation_id) {
  // Not a coroutine itself: it returns the awaitable of the blocking job, and the arguments are
  // moved into that job because this call's own parameters are gone by the time it runs.
  return shell::on_blocking(rt, [paths = std::move(paths), db = std::move(db), path = std::move(path),
                                 conversation = std::move(conversation_id)] {
    return runs::import_artifact_file(paths, *db, path, conversation);
  });
}

// The interface shows one of them as the final result; both fetch the same.
void cloud_agent_preview_artifact(shell::CommandCall call) { run_preview(std::move(call)); }
void cloud_agent_preview_final(shell::CommandCall call) { run_preview(std::move(call)); }

void cloud_agent_ingest_artifacts(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunIdArgs>());
  // No artifact id is passed, which leaves the field empty for ingest_group.
  FRAME_TRY(f, IngestPtr c, ingest_of(f, std::move(a.run_id)));
  std::move(f).run_async([c]() { return ingest_group(c); });
}

void cloud_agent_ingest_final(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RunArtifactArgs>());
  FRAME_TRY(f, IngestPtr c, ingest_of(f, std::move(a.run_id), std::move(a.artifact_id)));
  std::move(f).run_async([c]() { return ingest_final(c); });
}

}  // namespace lumenarch::commands::cloud_agent
