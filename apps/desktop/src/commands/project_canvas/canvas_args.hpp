/*
 * Declares what the canvas commands accept. Each struct holds the values by itself and pairs them
 * with a static args() table, through which a Frame fills it.
 */
#pragma once
// Argument structs of the canvas commands (camelCase keys).
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/canvas_inputs.hpp"

namespace lumenarch::commands::project_canvas {

// One input record under the key `value`.
template <class T>
struct ValueArgs {
  // Each T gets its own instantiation and so its own static table, though the key is the same for
  // all.
  T value;
  static const ArgsInfo& args() {
    static const ArgsInfo info = args_info<ValueArgs>({required<&ValueArgs::value>("value")});
    return info;
  }
};

struct CanvasProjectArgs {
  std::string project_id;
  static const ArgsInfo& args();
};

struct NodeLocationArgs {
  std::string project_id;
  std::string thread_id;
  std::string node_id;
  static const ArgsInfo& args();
};

struct MaterializeArgs {
  records::ProjectCanvasMaterializeInput value;
  std::vector<records::NewCreativeThread> initial_threads;
  std::vector<records::NewCanvasNode> initial_nodes;
  // Stays empty when the caller sends no view, and is passed on that way in the layout.
  std::optional<records::CanvasViewInput> initial_view;
  static const ArgsInfo& args();
};

struct ProjectTitleArgs {
  std::string project_id;
  std::string title;
  static const ArgsInfo& args();
};

struct DraftArgs {
  std::string project_id;
  // Held as plain text; nothing at this level parses it.
  std::string draft_json;
  static const ArgsInfo& args();
};

struct ThreadIdArgs {
  std::string thread_id;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands::project_canvas
