/*
 * Gives assets a name, and on one path a caption, from coroutines that push blocking database
 * calls to on_blocking and query the tool through describe. auto_name_asset sends the stored image
 * and may write both name and caption; name_from_text sends text only, which its two wrappers read
 * from a generation prompt or a caption. Both paths take a permit from the one shared pool before
 * calling the tool and keep it until their writes are over. Names pass through write_name, and
 * kAssetsChanged goes out only when a write changed something.
 */
#include "workers/naming.hpp"

#include <atomic>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "codex/understand.hpp"
#include "core/captions/caption.hpp"
#include "core/library/analyses.hpp"
#include "core/library/asset_edit.hpp"
#include "core/naming/naming.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"

namespace lumenarch::workers::naming {

namespace asio = boost::asio;
using codex::understand::UnderstandOperation;
using codex::understand::UnderstandOutput;
using records::AssetRecord;

namespace {

constexpr std::string_view kTarget = log_targets::kAutoName;

// A function-local static, built on first use, so auto_active_count and both ends of
// AutoActiveGuard share one counter.
std::atomic<std::uint64_t>& active() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Without a registered SettingsState the default-constructed settings apply, so their defaults
// then decide whether auto naming runs.
core::settings::AppSettings settings_now(shell::App& app) {
  if (auto s = app.state().try_get<core::settings::SettingsState>()) return s->get();
  return core::settings::AppSettings{};
}

// Writes the name unless the user gave one; true when it changed.
asio::awaitable<bool> write_name(shell::App& app, std::shared_ptr<db::DbState> db, std::string asset_id,
                                 std::string name) {
  // The lambda owns copies of the id and the name and shares ownership of the database state, so
  // the blocking call does not depend on this frame's variables.
  auto renaming = shell::on_blocking(app.runtime(), [db, asset_id, name]() {
    return core::library::apply_auto_name(*db, asset_id, name);
  });
  Result<bool> renamed = co_await std::move(renaming);
  // A failed write counts as "not changed": it is logged here, and the caller sends no change
  // event for it.
  if (!renamed) {
    log::warn(kTarget, "auto-name update_asset_name {}: {}", asset_id, renamed.error().display());
    co_return false;
  }
  co_return *renamed;
}

// What the tool said, or the error's text.
asio::awaitable<Result<UnderstandOutput>> describe(shell::App& app, UnderstandOperation op,
                                                  codex::provider::GenRequest run, std::string* provider_id) {
  auto made = codex::understand::understander_for(app.runtime(), std::nullopt, std::nullopt);
  if (!made) co_return fail(std::move(made).error());
  // This frame owns the understander, so it stays alive until the describe below has been awaited.
  // Handing back the awaitable without awaiting it here would destroy the understander too early.
  std::unique_ptr<codex::understand::Understander> u = std::move(*made);
  // Set before the request runs, so the caller has the provider's name even when the describe
  // fails. The target must live until this coroutine ends.
  if (provider_id) *provider_id = u->name();
  auto describing = u->describe(op, std::move(run));
  co_return co_await std::move(describing);
}

// Holds the permit through the describe and the writes; true when the
// asset's name or caption changed.
asio::awaitable<bool> describe_and_write(shell::App& app, std::shared_ptr<db::DbState> db, const AssetRecord& asset,
                                         std::string prompt) {
  codex::provider::GenRequest run;
  // Copied, not moved, because the caption payload below records the same prompt.
  run.prompt = prompt;
  // store_path is dereferenced without a check; auto_name_asset returns earlier when it is empty,
  // and a new caller must do the same.
  run.images = {std::filesystem::path(*asset.store_path)};
  std::string provider_id;
  auto describing = describe(app, UnderstandOperation::Classify, std::move(run), &provider_id);
  Result<UnderstandOutput> out = co_await std::move(describing);
  if (!out) {
    log::warn(kTarget, "auto-name: {}", out.error().display());
    co_return false;
  }
  const core::naming::NameReply reply = core::naming::split_name_reply(core::naming::cut_category_marker(out->text));
  bool changed = false;
  // Name and caption are handled independently, since a reply may hold either one. For an asset
  // the user named, write_name gives false, but a stored caption still turns `changed` to true and
  // the change event goes out.
  if (reply.name) {
    auto renaming = write_name(app, db, asset.id, *reply.name);
    changed = co_await std::move(renaming);
  }
  if (!reply.description.empty()) {
    const auto caption = core::captions::parse_caption_text(reply.description);
    core::library::NewAnalysis a{base::ids::new_ulid_string(), asset.id, "caption",
                                 core::captions::caption_payload_json(reply.description, prompt, out->session_id,
                                                                      provider_id, caption),
                                 provider_id};
    auto inserting = shell::on_blocking(app.runtime(), [db, a = std::move(a)]() {
      return core::library::insert_analysis(*db, a);
    });
    Status inserted = co_await std::move(inserting);
    if (inserted) changed = true;
    else log::warn(kTarget, "auto-name insert_analysis {}: {}", asset.id, inserted.error().display());
  }
  co_return changed;
}

}  // namespace

// Built on the first call with kNamingPermits slots. auto_name_asset and name_from_text both draw
// from it, so a burst of one kind makes the other wait.
shell::async::Permit& naming_permits() {
  static shell::async::Permit permits(kNamingPermits);
  return permits;
}

std::uint64_t auto_active_count() { return active().load(); }

void emit_auto_active(shell::App& app, std::uint64_t count) {
  app.emit(events::kCodexAutoActive, json::Value(count));
}

// fetch_add returns the value before the addition, hence the + 1: with two guards alive, the third
// reports 3. The app is kept as a pointer and must outlive the guard.
AutoActiveGuard::AutoActiveGuard(shell::App& app) : app_(&app) {
  emit_auto_active(*app_, active().fetch_add(1) + 1);
}

AutoActiveGuard::~AutoActiveGuard() {
  std::uint64_t now = active().load();
  // A failed exchange reloads `now`, so the loop retries with the current count and stops at 0. A
  // plain subtraction from an unsigned 0 would wrap round to a huge number.
  while (now > 0 && !active().compare_exchange_weak(now, now - 1)) {
  }
  // After a successful exchange `now` still holds the old count: from 3 the counter becomes 2, and
  // 3 - 1 = 2 is reported.
  emit_auto_active(*app_, now > 0 ? now - 1 : 0);
}

// The task's frame takes over the database handle and the record, but holds the app by reference,
// so the app must outlive the task.
void spawn_auto_name(shell::App& app, std::shared_ptr<db::DbState> db, AssetRecord asset) {
  shell::spawn_task(app.runtime(), auto_name_asset(app, std::move(db), std::move(asset)));
}

asio::awaitable<void> auto_name_asset(shell::App& app, std::shared_ptr<db::DbState> db, AssetRecord asset) {
  // One copy for the whole task: a later change of the settings does not
  // reach a task that has started.
  const core::settings::AppSettings settings = settings_now(app);
  if (!settings.auto_analyze_on_ingest) co_return;

  auto checking = shell::on_blocking(app.runtime(), [db, id = asset.id]() {
    return core::library::has_analysis(*db, id, "caption");
  });
  Result<bool> captioned = co_await std::move(checking);
  // A failed check is logged and the task goes on, as if there were no caption yet.
  if (!captioned) log::warn(kTarget, "auto-name has_analysis {}: {}", asset.id, captioned.error().display());
  else if (*captioned) co_return;
  if (!asset.store_path) co_return;

  // All the early exits lie above this point, so a skipped asset never waits for or occupies a
  // permit. The count rises only after the permit is granted, which leaves waiting tasks out of
  // it.
  auto waiting = naming_permits().acquire();
  shell::async::Permit::Guard permit = co_await std::move(waiting);
  // The change goes out before the count falls; the permit goes back last.
  AutoActiveGuard counted(app);
  auto working = describe_and_write(app, db, asset, core::naming::auto_name_prompt(settings.auto_analyze_prompt));
  if (co_await std::move(working)) app.emit(events::kAssetsChanged, json::Value(nullptr));
}

asio::awaitable<std::optional<std::string>> name_from_text(shell::App& app, std::shared_ptr<db::DbState> db,
                                                           std::string asset_id, std::string source) {
  // An empty result means only that the tool did not fail. Blank text, a hand-given name and a
  // reply without a name all end this way too.
  if (base::utf8::is_blank(source)) co_return std::nullopt;
  // Before the permit, so an asset named by hand never takes one; a failed
  // check is left to the conditional write.
  auto checking = shell::on_blocking(app.runtime(), [db, asset_id]() {
    return core::library::asset_name_manual(*db, asset_id);
  });
  Result<bool> manual = co_await std::move(checking);
  if (manual && *manual) co_return std::nullopt;

  auto waiting = naming_permits().acquire();
  shell::async::Permit::Guard permit = co_await std::move(waiting);
  codex::provider::GenRequest run;
  run.prompt = core::naming::text_naming_request(source);
  // No provider name is requested, because this path stores no caption that would record it.
  auto describing = describe(app, UnderstandOperation::Autoname, std::move(run), nullptr);
  Result<UnderstandOutput> out = co_await std::move(describing);
  if (!out) co_return out.error().display();
  const core::naming::NameReply reply = core::naming::split_name_reply(out->text);
  if (!reply.name) co_return std::nullopt;
  // The user may have named the asset during the wait for the permit or the tool call, so the
  // check above can be stale; the conditional write decides again.
  auto renaming = write_name(app, db, asset_id, *reply.name);
  if (co_await std::move(renaming)) app.emit(events::kAssetsChanged, json::Value(nullptr));
  co_return std::nullopt;
}

asio::awaitable<void> name_from_generation_prompt(shell::App& app, std::shared_ptr<db::DbState> db,
                                                  std::string asset_id) {
  auto reading = shell::on_blocking(app.runtime(), [db, asset_id]() {
    return core::library::latest_generation_prompt(*db, asset_id);
  });
  Result<std::optional<std::string>> prompt = co_await std::move(reading);
  if (!prompt) {
    log::warn(kTarget, "auto-name-only generation prompt {}: {}", asset_id, prompt.error().display());
    co_return;
  }
  // Two layers are unwrapped: the Result says whether the read worked, the optional whether there
  // is a prompt. Having none is a normal end and is not logged.
  if (!*prompt) co_return;
  auto naming = name_from_text(app, db, asset_id, std::move(**prompt));
  if (auto failed = co_await std::move(naming)) log::warn(kTarget, "auto-name-only: {}", *failed);
}

void spawn_rename_from_caption(shell::App& app, std::shared_ptr<db::DbState> db, std::string asset_id) {
  shell::spawn_task(app.runtime(), rename_from_caption(app, std::move(db), std::move(asset_id)));
}

asio::awaitable<void> rename_from_caption(shell::App& app, std::shared_ptr<db::DbState> db, std::string asset_id) {
  auto reading = shell::on_blocking(app.runtime(), [db, asset_id]() {
    return core::library::latest_caption_text(*db, asset_id);
  });
  Result<std::optional<std::string>> caption = co_await std::move(reading);
  if (!caption) {
    log::warn(kTarget, "rename-from-caption {}: {}", asset_id, caption.error().display());
    co_return;
  }
  // An asset without a caption ends the task quietly; only a failed read or a failed tool call is
  // logged.
  if (!*caption) co_return;
  auto naming = name_from_text(app, db, asset_id, std::move(**caption));
  if (auto failed = co_await std::move(naming)) log::warn(kTarget, "rename-from-caption: {}", *failed);
}

}  // namespace lumenarch::workers::naming
