/*
 * Ties the members of the canvas item argument structs to the camelCase keys their commands are
 * called with. Each args() builds its table on the first call and returns a reference to that same
 * table afterwards. The key strings are the contract with the callers: a member can be renamed
 * freely, a key cannot.
 */
#include "commands/project_canvas/canvas_item_args.hpp"

namespace lumenarch::commands::project_canvas {

const ArgsInfo& NodeIdArgs::args() {
  using A = NodeIdArgs;
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid for the rest of the program.
  static const ArgsInfo info = args_info<A>({required<&A::node_id>("nodeId")});
  return info;
}

const ArgsInfo& NodeLayoutArgs::args() {
  using A = NodeLayoutArgs;
  static const ArgsInfo info = args_info<A>({required<&A::node_id>("nodeId"), required<&A::value>("value")});
  return info;
}

const ArgsInfo& NodeRestoreArgs::args() {
  using A = NodeRestoreArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::project_id>("projectId"), required<&A::node_id>("nodeId")});
  return info;
}

const ArgsInfo& NoteUpdateArgs::args() {
  using A = NoteUpdateArgs;
  // The payload is bound as plain text; project_canvas_note_update has it checked later.
  static const ArgsInfo info =
      args_info<A>({required<&A::node_id>("nodeId"), required<&A::payload_json>("payloadJson")});
  return info;
}

const ArgsInfo& EdgeIdArgs::args() {
  using A = EdgeIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::edge_id>("edgeId")});
  return info;
}

const ArgsInfo& GroupCreateArgs::args() {
  using A = GroupCreateArgs;
  static const ArgsInfo info = args_info<A>({required<&A::value>("value"), required<&A::node_ids>("nodeIds")});
  return info;
}

const ArgsInfo& GroupIdArgs::args() {
  using A = GroupIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::group_id>("groupId")});
  return info;
}

const ArgsInfo& GroupItemsArgs::args() {
  using A = GroupItemsArgs;
  static const ArgsInfo info = args_info<A>({required<&A::group_id>("groupId"), required<&A::node_ids>("nodeIds")});
  return info;
}

}  // namespace lumenarch::commands::project_canvas
