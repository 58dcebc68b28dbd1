/*
 * Answers questions about how assets were generated: the history of one asset, the group it
 * belongs to, and the groups of several at once. Each command takes its state and arguments from a
 * Frame, then moves them into the work that the Frame runs. The plural command has no query of its
 * own and repeats the single-group query for each id.
 */
#include "commands/library/generation_history.hpp"

#include <map>

#include "commands/frame.hpp"
#include "core/library/generation_history.hpp"
#include "core/library/paths.hpp"
#include "core/library/queries.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;
using records::AssetRecord;

const ArgsInfo& AssetInProjectArgs::args() {
  using A = AssetInProjectArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& AssetsInProjectArgs::args() {
  using A = AssetsInProjectArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_ids>("assetIds"), optional<&A::project_id>("projectId")});
  return info;
}

namespace {

// Only an absent project becomes nullopt; an empty string still counts as a given project.
lib::ProjectId scope(const std::optional<std::string>& project_id) {
  return project_id ? lib::ProjectId(*project_id) : std::nullopt;
}

}  // namespace

void generation_history(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<lib::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetInProjectArgs>());
  std::move(f).run(
      [db, folder = lib::annotations_folder(paths->root), a = std::move(a)] {
        return lib::generation_history(*db, a.asset_id, a.project_id, folder);
      },
      write_json);
}

void list_generation_group(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetInProjectArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_generation_group(*db, a.asset_id, scope(a.project_id)); },
                   write_json);
}

void list_generation_groups(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetsInProjectArgs>());
  std::move(f).run(
      [db, a = std::move(a)]() -> Result<std::map<std::string, std::vector<AssetRecord>>> {
        std::map<std::string, std::vector<AssetRecord>> groups;
        // The first failing id ends the command with its error, and no partial map is answered. An
        // empty id list gives an empty map.
        for (const std::string& id : a.asset_ids) {
          TRY_ASSIGN(std::vector<AssetRecord> group, lib::list_generation_group(*db, id, scope(a.project_id)));
          // Ids with an empty group get no key: for a, b, a where b has none, the answer holds
          // only a. A repeated id is queried again and the later result wins, which is why an
          // empty one erases.
          if (group.empty())
            groups.erase(id);
          else
            groups.insert_or_assign(id, std::move(group));
        }
        return groups;
      },
      write_json);
}

}  // namespace lumenarch::commands::library
