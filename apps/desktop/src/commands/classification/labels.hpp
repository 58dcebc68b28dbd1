#pragma once
// The label commands of local classification: list, save and delete labels,
// mark examples, and the switch of automatic classification.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::classification {

struct SaveLabelArgs {
  std::optional<std::string> id;
  std::string name;
  std::string description;
  bool enabled = false;
  static const ArgsInfo& args();
};

struct DeleteLabelsArgs {
  std::vector<std::string> tag_ids;
  static const ArgsInfo& args();
};

struct ExampleArgs {
  std::string tag_id;
  std::vector<std::string> asset_ids;
  bool positive = false;
  static const ArgsInfo& args();
};

struct EnableArgs {
  bool enabled = false;
  static const ArgsInfo& args();
};

inline constexpr std::string_view kBusyDeleting = "已有本地分类或下载任务在运行，请先停止再删除标签";

void local_classification_labels(shell::CommandCall call);
void local_classification_save_label(shell::CommandCall call);     // SaveLabelArgs
void local_classification_delete_labels(shell::CommandCall call);  // DeleteLabelsArgs
void local_classification_example(shell::CommandCall call);        // ExampleArgs
void local_classification_enable(shell::CommandCall call);         // EnableArgs

}  // namespace lumenarch::commands::classification
