/*
 * Value holders that the canvas commands name as the template argument of run_canvas, whose
 * callbacks then receive them by const reference. The static args() in each struct lists the keys
 * for its members, so a new member also needs an entry there.
 */
#pragma once
// Argument structs of the canvas item commands: nodes, notes, edges and
// groups (camelCase keys).
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "records/canvas_command_inputs.hpp"

namespace lumenarch::commands::project_canvas {

struct NodeIdArgs {
  std::string node_id;
  static const ArgsInfo& args();
};

struct NodeLayoutArgs {
  std::string node_id;
  records::CanvasNodeLayoutUpdate value;
  static const ArgsInfo& args();
};

struct NodeRestoreArgs {
  std::string project_id;
  std::string node_id;
  static const ArgsInfo& args();
};

struct NoteUpdateArgs {
  std::string node_id;
  // Still JSON text, not a parsed value; it goes to update_note in this form.
  std::string payload_json;
  static const ArgsInfo& args();
};

struct EdgeIdArgs {
  std::string edge_id;
  static const ArgsInfo& args();
};

struct GroupCreateArgs {
  records::NewCanvasGroup value;
  std::vector<std::string> node_ids;
  static const ArgsInfo& args();
};

struct GroupIdArgs {
  std::string group_id;
  static const ArgsInfo& args();
};

struct GroupItemsArgs {
  std::string group_id;
  std::vector<std::string> node_ids;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands::project_canvas
