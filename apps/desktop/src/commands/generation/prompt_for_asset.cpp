/*
 * Has a model describe an asset's stored image and keeps the text as a prompt linked to that
 * asset. The command collects its state and arguments, then a coroutine finds the image path, asks
 * the understander, and writes to the database on a blocking thread. Each step needs the result of
 * the one before, and the first failure ends the chain with its error. The answer is the id of the
 * new prompt.
 */
#include "commands/generation/prompt_for_asset.hpp"

#include "base/ids.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/understand.hpp"
#include "commands/frame_async.hpp"
#include "commands/generation/describe.hpp"
#include "core/library/prompts.hpp"
#include "db/connection.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::commands::generation {

namespace asio = boost::asio;

namespace {

// Takes its parameters by value, so the coroutine frame owns them across the suspensions.
asio::awaitable<Result<std::string>> write_prompt(shell::App& app, std::shared_ptr<db::DbState> db,
                                                 PromptForAssetArgs a) {
  auto pathing = stored_image_path(app.runtime(), db, a.asset_id);
  Result<std::string> path = co_await std::move(pathing);
  if (!path) co_return fail(std::move(path).error());

  codex::provider::GenRequest run;
  run.prompt = std::string(kPromptInstruction);
  run.images = {std::filesystem::path(*path)};
  auto made = codex::understand::understander_for(app.runtime(), std::nullopt, std::nullopt);
  if (!made) co_return fail(std::move(made).error());
  // Held in the frame until the end, so the understander outlives the describe call that is
  // awaited below.
  std::unique_ptr<codex::understand::Understander> understander = std::move(*made);
  // Stored with the prompt as its provider.
  const std::string provider_id = understander->name();
  auto describing = understander->describe(codex::understand::UnderstandOperation::Autoname, std::move(run));
  Result<codex::understand::UnderstandOutput> out = co_await std::move(describing);
  if (!out) co_return fail(std::move(out).error());

  // Made before the blocking job so that one id serves the prompt, the link and the answer.
  std::string id = base::ids::new_ulid_string();
  // Two statements, each under the lock on its own: a prompt whose link
  // failed stays stored.
  auto storing = shell::on_blocking(app.runtime(), [db, id, a = std::move(a), provider_id,
                                                    body = std::move(out->text)]() -> Status {
    // The prompt must exist before the link names it; if creating it fails, no link is tried.
    TRY(core::library::create_prompt(*db, id, std::nullopt, body, std::string("generated"), provider_id));
    return core::library::link_prompt(*db, a.asset_id, id, a.role);
  });
  Status stored = co_await std::move(storing);
  if (!stored) co_return fail(std::move(stored).error());
  co_return id;
}

}  // namespace

const ArgsInfo& PromptForAssetArgs::args() {
  using A = PromptForAssetArgs;
  static const ArgsInfo info = args_info<A>({required<&A::asset_id>("assetId"), required<&A::role>("role")});
  return info;
}

void codex_generate_prompt_for_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<PromptForAssetArgs>());
  // Declared like the describe's, though only the database is used.
  FRAME_TRY(f, [[maybe_unused]] auto cloud, f.state<cloud::client::CloudClient>("cloud"));
  FRAME_TRY(f, [[maybe_unused]] auto auth, f.state<cloud::auth::AuthClient>("auth"));
  shell::App& app = f.app();
  // Must be mutable: the captures are moved on into the coroutine, so the lambda is good for one
  // call.
  std::move(f).run_async([&app, db = std::move(db), a = std::move(a)]() mutable {
    return write_prompt(app, std::move(db), std::move(a));
  });
}

}  // namespace lumenarch::commands::generation
