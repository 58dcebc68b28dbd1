/*
 * Declares four handlers that each take the call by value and answer it through its reply, plus
 * the fixed texts with which the install and uninstall handlers refuse.
 */
#pragma once
// The status, stop and embedding-model commands of local classification.
#include <string_view>

#include "shell/command.hpp"

namespace lumenarch::commands::classification {

inline constexpr std::string_view kVectorUnavailable = "此平台暂无固定的向量模型运行组件，将继续使用内置视觉模型判断";
inline constexpr std::string_view kBusyUninstalling = "已有本地分类或下载任务在运行，请先停止再卸载";

void local_classification_status(shell::CommandCall call);
void local_classification_stop(shell::CommandCall call);
void local_classification_vector_install(shell::CommandCall call);
void local_classification_vector_uninstall(shell::CommandCall call);

}  // namespace lumenarch::commands::classification
