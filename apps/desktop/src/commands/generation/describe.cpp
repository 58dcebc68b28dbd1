/*
 * Lets a model describe one stored image and files the answer as a caption analysis. A describe
 * first claims its key in a process-wide registry by leaving a stop sender there, then finds the
 * image's path, races the model against the stop, and stores the result before announcing it. The
 * cancel command takes the sender out of the same registry, so both sides go through its mutex.
 * Database work is moved to the blocking pool, and a caption for a generated image also starts a
 * rename.
 */
#include "commands/generation/describe.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/understand.hpp"
#include "commands/frame_async.hpp"
#include "core/captions/caption.hpp"
#include "core/external/files.hpp"
#include "core/library/analyses.hpp"
#include "core/library/assets.hpp"
#include "db/connection.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/naming.hpp"

namespace lumenarch::commands::generation {

namespace asio = boost::asio;
using codex::understand::UnderstandOperation;
using codex::understand::UnderstandOutput;

namespace {

// Frees the key however the describe ends; the sender still held there is
// dropped outside the lock.
struct KeyRelease {
  std::string key;
  ~KeyRelease() {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released before the sender goes.
    std::optional<shell::async::StopSender> dropped;
    auto& r = describe_registry();
    std::lock_guard lock(r.m);
    if (auto it = r.entries.find(key); it != r.entries.end()) {
      dropped = std::move(it->second);
      r.entries.erase(it);
    }
  }
};

struct Describe {
  shell::App* app;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<cloud::client::CloudClient> cloud;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  DescribeArgs a;
};

// An absent provider takes the same path as the codex id, without cloud clients. The cloud id
// requires a signed-in user, which is checked before any understander is made, and other ids are
// refused.
Result<std::unique_ptr<codex::understand::Understander>> pick(const Describe& d) {
  shell::Runtime& rt = d.app->runtime();
  if (d.a.provider == codex::understand::kCloudId) {
    if (!cloud::auth::auth_snapshot(*d.auth).logged_in) return fail(AppError::cloud("反推需要先登录 Lumenarch Cloud"));
    return codex::understand::understander_for(rt, d.a.provider, codex::provider::CloudClients{d.cloud, d.auth});
  }
  if (d.a.provider && *d.a.provider != codex::understand::kCodexId)
    return fail(AppError::cloud(fmt::format("未知理解 provider: {}", *d.a.provider)));
  return codex::understand::understander_for(rt, d.a.provider, std::nullopt);
}

asio::awaitable<Result<std::string>> describe_asset(Describe d) {
  shell::App& app = *d.app;
  // Describes without a job id share one key, so only one of them can run at a time.
  const std::string key = d.a.job_id.value_or(std::string(kLegacyKey));
  std::optional<shell::async::StopReceiver> cancel;
  {
    auto& r = describe_registry();
    std::lock_guard lock(r.m);
    // The test and the insertion share one lock, so two calls with the same key cannot both pass.
    // The block contains no co_await, which keeps the mutex from being held across a suspension.
    if (r.entries.contains(key)) co_return fail(AppError::codex("反推任务正在执行"));
    auto [tx, rx] = shell::async::make_stop();
    r.entries.emplace(key, std::move(tx));
    cancel.emplace(std::move(rx));
  }
  // Created only after this call's own insertion. A refused duplicate has already returned by
  // then, so it cannot free the key of the describe that is running.
  KeyRelease release{key};

  auto pathing = stored_image_path(app.runtime(), d.db, d.a.asset_id);
  Result<std::string> path = co_await std::move(pathing);
  if (!path) co_return fail(std::move(path).error());

  // An instruction of nothing but blanks trims to empty and gets the default, just like an absent
  // one.
  const std::string_view given = d.a.instruction ? base::utf8::trim(*d.a.instruction) : std::string_view();
  const std::string instruction(given.empty() ? kDefaultInstruction : given);
  codex::provider::GenRequest run;
  run.prompt = instruction;
  run.images = {std::filesystem::path(*path)};

  auto picked = pick(d);
  if (!picked) co_return fail(std::move(picked).error());
  std::unique_ptr<codex::understand::Understander> understander = std::move(*picked);
  const std::string provider_id = understander->name();

  auto describing = understander->describe(UnderstandOperation::Caption, std::move(run));
  // Only the model call is raced, and nothing has been stored yet when the stop wins. Once the
  // answer is in, a cancel no longer prevents the caption from being filed.
  auto raced = co_await shell::async::race(std::move(describing), *cancel);
  if (raced.index() == 1) co_return fail(AppError::codex("已取消"));
  Result<UnderstandOutput> out = std::move(std::get<0>(raced));
  if (!out) co_return fail(std::move(out).error());

  const auto caption = core::captions::parse_caption_text(out->text);
  core::library::NewAnalysis row{base::ids::new_ulid_string(), d.a.asset_id, "caption",
                                 core::captions::caption_payload_json(out->text, instruction, out->session_id,
                                                                      provider_id, caption),
                                 provider_id};
  // Copied out because the row itself is moved into the closure below.
  const std::string id = row.id;
  auto inserting = shell::on_blocking(app.runtime(), [db = d.db, row = std::move(row)]() {
    return core::library::insert_analysis(*db, row);
  });
  Status inserted = co_await std::move(inserting);
  if (!inserted) co_return fail(std::move(inserted).error());
  app.emit(events::kAnalysesChanged,
           json::Value(json::Object{{"asset_id", json::Value(d.a.asset_id)}, {"kind", json::Value("caption")}}));

  // Only assets with a generation_meta analysis are renamed from their caption. The caption is
  // already stored, so a failed check merely skips the rename and the command still answers the
  // id.
  auto checking = shell::on_blocking(app.runtime(), [db = d.db, asset_id = d.a.asset_id]() {
    return core::library::has_analysis(*db, asset_id, "generation_meta");
  });
  Result<bool> generated = co_await std::move(checking);
  if (generated && *generated) workers::naming::spawn_rename_from_caption(app, d.db, d.a.asset_id);
  co_return id;
}

}  // namespace

const ArgsInfo& DescribeArgs::args() {
  using A = DescribeArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), optional<&A::instruction>("instruction"),
                    optional<&A::provider>("provider"), optional<&A::job_id>("jobId")});
  return info;
}

const ArgsInfo& CancelDescribeArgs::args() {
  using A = CancelDescribeArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::job_id>("jobId")});
  return info;
}

// One registry for the whole process, created on first use; callers must hold its mutex while they
// touch the entries.
DescribeRegistry& describe_registry() {
  static DescribeRegistry r;
  return r;
}

// Works in two steps on the blocking pool: the asset's row gives the stored path, which is then
// resolved to a usable one. An unknown asset and a path that resolves to nothing are both
// not-found errors, the first naming the asset id and the second the path.
asio::awaitable<Result<std::string>> stored_image_path(shell::Runtime& rt, std::shared_ptr<db::DbState> db,
                                                       std::string asset_id) {
  auto loading = shell::on_blocking(rt, [db, asset_id]() -> Result<std::string> {
    TRY_ASSIGN(std::optional<records::AssetRecord> asset, core::library::get_asset(*db, asset_id));
    if (!asset) return fail(AppError::not_found(asset_id));
    if (!asset->store_path) return fail(AppError::media(fmt::format("asset {} has no store_path", asset_id)));
    return *asset->store_path;
  });
  Result<std::string> stored = co_await std::move(loading);
  if (!stored) co_return stored;
  auto resolving = shell::on_blocking(rt, [db, stored = *stored]() -> Result<std::string> {
    TRY_ASSIGN(std::vector<std::string> paths, core::external::resolve_reference_paths({stored}, *db));
    if (paths.empty()) return fail(AppError::not_found(stored));
    return std::move(paths.front());
  });
  co_return co_await std::move(resolving);
}

void codex_describe_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<DescribeArgs>());
  FRAME_TRY(f, auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<cloud::auth::AuthClient>("auth"));
  // Everything the coroutine needs is collected before the frame is moved from.
  Describe d{&f.app(), std::move(db), std::move(cloud), std::move(auth), std::move(a)};
  std::move(f).run_async([d = std::move(d)]() mutable { return describe_asset(std::move(d)); });
}

void cancel_codex_describe(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CancelDescribeArgs>());
  const std::string key = a.job_id.value_or(std::string(kLegacyKey));
  std::optional<shell::async::StopSender> taken;
  {
    auto& r = describe_registry();
    std::lock_guard lock(r.m);
    // The entry stays with an empty sender, so the key remains taken until KeyRelease erases it at
    // the end of the describe. A second cancel finds no sender and does nothing.
    if (auto it = r.entries.find(key); it != r.entries.end() && it->second) {
      taken = std::move(it->second);
      it->second.reset();
    }
  }
  // Called after the lock is released, so whatever the stop sets off can enter the registry
  // itself.
  if (taken) taken->stop("cancel");
  std::move(f).answer(nullptr);
}

}  // namespace lumenarch::commands::generation
