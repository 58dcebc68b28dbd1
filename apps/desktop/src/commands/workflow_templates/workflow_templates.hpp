#pragma once
// The library of workflow templates: list, save and delete with an optimistic
// revision, and the export of one template to a ".json" file. All four run
// inline on the main thread and emit nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::workflow_templates {

struct SaveTemplateArgs {
  json::Value document;
  std::int64_t expected_revision = 0;
  static const ArgsInfo& args();
};

struct DeleteTemplateArgs {
  std::string id;
  std::int64_t expected_revision = 0;
  static const ArgsInfo& args();
};

struct ExportTemplateArgs {
  std::optional<std::string> id;
  std::optional<json::Value> document;
  std::string path;
  static const ArgsInfo& args();
};

void workflow_templates_list(shell::CommandCall call);
void workflow_template_save(shell::CommandCall call);
void workflow_template_delete(shell::CommandCall call);
void workflow_template_export(shell::CommandCall call);

}  // namespace lumenarch::commands::workflow_templates
