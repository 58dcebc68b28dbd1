// Presets: named prompt fragments kept for reuse.
#include <string>

#include "base/vocabulary.hpp"
#include "base/ids.hpp"
#include "commands/library/library.hpp"
#include "commands/frame.hpp"
#include "core/library/presets.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

namespace {
EmitAfter presets_changed() { return emit_after(events::kPresetsChanged); }
}  // namespace

void create_preset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  FRAME_TRY(f, auto body, f.args().required<std::string>("body"));
  std::string id = base::ids::new_ulid_string();
  std::move(f).run_default(
      [db, id, name = std::move(name), body = std::move(body)]() -> Result<std::string> {
        TRY(lib::create_preset(*db, id, name, body));
        return id;
      },
      presets_changed());
}

void list_presets(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run_default([db] { return lib::list_presets(*db); });
}

void update_preset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  FRAME_TRY(f, auto body, f.args().required<std::string>("body"));
  std::move(f).run_default(
      [db, id = std::move(id), name = std::move(name), body = std::move(body)] {
        return lib::update_preset(*db, id, name, body);
      },
      presets_changed());
}

void delete_preset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  std::move(f).run_default([db, id = std::move(id)] { return lib::delete_preset(*db, id); }, presets_changed());
}

}  // namespace lumenarch::commands
