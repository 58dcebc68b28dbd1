// Prompt commands: the prompt editor's prompts, their links to assets and
// the prompt pack of a selection.
#include "commands/library/prompts.hpp"

#include "base/ids.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/prompt_store.hpp"
#include "core/library/prompts.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

// Only the body is required. An absent title or kind reaches the store as an empty optional, which
// stays distinct from an empty string.
const ArgsInfo& CreatePromptArgs::args() {
  using A = CreatePromptArgs;
  static const ArgsInfo info =
      args_info<A>({optional<&A::title>("title"), required<&A::body>("body"), optional<&A::kind>("kind")});
  return info;
}

// Has no kind: an update passes on only the title and the body, so the kind cannot be changed
// through this command.
const ArgsInfo& UpdatePromptArgs::args() {
  using A = UpdatePromptArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::id>("id"), optional<&A::title>("title"), required<&A::body>("body")});
  return info;
}

// The role belongs to the link between asset and prompt, not to the prompt, and must be given.
const ArgsInfo& LinkPromptArgs::args() {
  using A = LinkPromptArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::asset_id>("assetId"), required<&A::prompt_id>("promptId"), required<&A::role>("role")});
  return info;
}

// Names the pair only. Without a role, the caller cannot single out one link if a pair has
// several.
const ArgsInfo& UnlinkPromptArgs::args() {
  using A = UnlinkPromptArgs;
  static const ArgsInfo info = args_info<A>({required<&A::asset_id>("assetId"), required<&A::prompt_id>("promptId")});
  return info;
}

void create_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CreatePromptArgs>());
  // Made before the blocking work and captured by value, so the lambda stores the prompt and
  // answers with the same id.
  std::string id = base::ids::new_ulid_string();
  std::move(f).run([db, id, a = std::move(a)]() -> Result<std::string> {
    // On a failed insert TRY returns the error, and the id is never answered. The last argument is
    // always empty from this command.
    TRY(lib::create_prompt(*db, id, a.title, a.body, a.kind, std::nullopt));
    return id;
  });
}

// Unlike the preset commands, the prompt commands hand run no step that emits a change event, so
// the interface must refresh its view from the answer.
void update_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<UpdatePromptArgs>());
  // The title is passed even when absent, as an empty optional; the store decides what that means
  // for the present title.
  std::move(f).run([db, a = std::move(a)] { return lib::update_prompt(*db, a.id, a.title, a.body); });
}

void delete_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::delete_prompt(*db, a.id); });
}

void link_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<LinkPromptArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::link_prompt(*db, a.asset_id, a.prompt_id, a.role); });
}

void unlink_prompt(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<UnlinkPromptArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::unlink_prompt(*db, a.asset_id, a.prompt_id); });
}

void list_prompts_by_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_prompts_by_asset(*db, a.asset_id); });
}

// Takes no arguments and passes no limit, so the query is not asked for pages.
void list_prompts(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db] { return lib::list_prompts(*db); });
}

// The ids go to the store in the order the call gave them, with no sorting or removal of
// duplicates here.
void assemble_pack(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdsArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::assemble_pack(*db, a.asset_ids); });
}

}  // namespace lumenarch::commands::library
