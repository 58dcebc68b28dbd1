#pragma once
// The canvas workflow document of a project: read it, check and store it.
#include <cstdint>
#include <string>

#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::canvas_workflow {

// {"projectId": …}
struct WorkflowGetArgs {
  std::string project_id;
  static const ArgsInfo& args();
};

// {"projectId": …, "revision": the revision last read, "document": …}
struct WorkflowSaveArgs {
  std::string project_id;
  std::int64_t revision = 0;
  json::Value document;
  static const ArgsInfo& args();
};

void canvas_workflow_get(shell::CommandCall call);   // WorkflowGetArgs
void canvas_workflow_save(shell::CommandCall call);  // WorkflowSaveArgs

}  // namespace lumenarch::commands::canvas_workflow
