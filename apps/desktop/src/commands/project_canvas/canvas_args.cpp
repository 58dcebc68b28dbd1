/*
 * Binds the camelCase keys of the canvas commands to the fields of their argument structs. Each
 * args() builds its table once, on first use, and returns a reference that stays valid until the
 * program ends. A renamed key here changes what callers must send, while a renamed field does not.
 */
#include "commands/project_canvas/canvas_args.hpp"

namespace lumenarch::commands::project_canvas {

const ArgsInfo& CanvasProjectArgs::args() {
  using A = CanvasProjectArgs;
  static const ArgsInfo info = args_info<A>({required<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& NodeLocationArgs::args() {
  using A = NodeLocationArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::project_id>("projectId"), required<&A::thread_id>("threadId"), required<&A::node_id>("nodeId")});
  return info;
}

const ArgsInfo& MaterializeArgs::args() {
  using A = MaterializeArgs;
  // initialView is the one key that may be left out; threads and nodes must be sent even when
  // their lists are empty.
  static const ArgsInfo info =
      args_info<A>({required<&A::value>("value"), required<&A::initial_threads>("initialThreads"),
                    required<&A::initial_nodes>("initialNodes"), optional<&A::initial_view>("initialView")});
  return info;
}

const ArgsInfo& ProjectTitleArgs::args() {
  using A = ProjectTitleArgs;
  static const ArgsInfo info = args_info<A>({required<&A::project_id>("projectId"), required<&A::title>("title")});
  return info;
}

const ArgsInfo& DraftArgs::args() {
  using A = DraftArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::project_id>("projectId"), required<&A::draft_json>("draftJson")});
  return info;
}

const ArgsInfo& ThreadIdArgs::args() {
  using A = ThreadIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::thread_id>("threadId")});
  return info;
}

}  // namespace lumenarch::commands::project_canvas
