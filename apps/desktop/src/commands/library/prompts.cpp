#include "commands/library/prompts.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "commands/frame.hpp"
#include "core/library/prompt_store.hpp"
#include "core/library/prompts.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

void create_prompt(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto title, f.args().optional<std::string>("title"));
  FRAME_TRY(f, auto body, f.args().required<std::string>("body"));
  FRAME_TRY(f, auto kind, f.args().optional<std::string>("kind"));
  std::string id = base::ids::new_ulid_string();
  std::move(f).run_default(
      [db, id, title = std::move(title), body = std::move(body), kind = std::move(kind)]() -> Result<std::string> {
        TRY(lib::create_prompt(*db, id, title, body, kind, std::nullopt));
        return id;
      });
}

void update_prompt(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  FRAME_TRY(f, auto title, f.args().optional<std::string>("title"));
  FRAME_TRY(f, auto body, f.args().required<std::string>("body"));
  std::move(f).run_default([db, id = std::move(id), title = std::move(title), body = std::move(body)] {
    return lib::update_prompt(*db, id, title, body);
  });
}

void delete_prompt(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  std::move(f).run_default([db, id = std::move(id)] { return lib::delete_prompt(*db, id); });
}

void link_prompt(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto prompt_id, f.args().required<std::string>("promptId"));
  FRAME_TRY(f, auto role, f.args().required<std::string>("role"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id), prompt_id = std::move(prompt_id), role = std::move(role)] {
        return lib::link_prompt(*db, asset_id, prompt_id, role);
      });
}

void unlink_prompt(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto prompt_id, f.args().required<std::string>("promptId"));
  std::move(f).run_default([db, asset_id = std::move(asset_id), prompt_id = std::move(prompt_id)] {
    return lib::unlink_prompt(*db, asset_id, prompt_id);
  });
}

void list_prompts_by_asset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id)] { return lib::list_prompts_by_asset(*db, asset_id); });
}

void assemble_pack(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_ids, f.args().required<std::vector<std::string>>("assetIds"));
  std::move(f).run_default([db, asset_ids = std::move(asset_ids)] { return lib::assemble_pack(*db, asset_ids); });
}

}  // namespace lumenarch::commands
