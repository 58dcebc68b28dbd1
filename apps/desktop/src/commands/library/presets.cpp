// Presets: named prompt fragments kept for reuse.
#include "commands/library/presets.hpp"

#include "base/ids.hpp"
#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/presets.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

const ArgsInfo& CreatePresetArgs::args() {
  using A = CreatePresetArgs;
  static const ArgsInfo info = args_info<A>({required<&A::name>("name"), required<&A::body>("body")});
  return info;
}

// No field is optional, so an update carries the whole preset: to change the body alone, the
// caller sends the present name again.
const ArgsInfo& UpdatePresetArgs::args() {
  using A = UpdatePresetArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::id>("id"), required<&A::name>("name"), required<&A::body>("body")});
  return info;
}

void create_preset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CreatePresetArgs>());
  // The id is made here, before the blocking work, because the interface does not send one; the
  // answer is how it learns the id.
  std::string id = base::ids::new_ulid_string();
  std::move(f).run(
      [db, id, a = std::move(a)]() -> Result<std::string> {
        // A failed insert leaves through TRY, so an id is answered only for a preset that was
        // stored.
        TRY(lib::create_preset(*db, id, a.name, a.body));
        return id;
      },
      write_json, emit_after(events::kPresetsChanged));
}

// Reads only, so no change event follows, and no arguments are parsed.
void list_presets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db] { return lib::list_presets(*db); });
}

void update_preset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<UpdatePresetArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::update_preset(*db, a.id, a.name, a.body); }, write_json,
                   emit_after(events::kPresetsChanged));
}

// Emits the same event as create and update, so one listener in the interface can reload the list
// after any of the three.
void delete_preset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::delete_preset(*db, a.id); }, write_json,
                   emit_after(events::kPresetsChanged));
}

}  // namespace lumenarch::commands::library
