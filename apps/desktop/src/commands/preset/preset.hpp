#pragma once
// The onboarding commands: the sample pack released into the user's
// Documents folder, and the small sample project of two built-in pictures.
#include <array>
#include <string_view>

#include "shell/command.hpp"

namespace lumenarch::commands::preset {

inline constexpr std::string_view kSampleProjectName = "我的第一次创作";
inline constexpr std::string_view kSampleIdPrefix = "onboarding-";
inline constexpr std::size_t kSampleIdMaxBytes = 80;
inline constexpr std::string_view kSamplesNotFound = "示例素材未找到";
inline constexpr std::string_view kInvalidSampleId = "无效的示例项目标识";
inline constexpr std::string_view kSampleMissing = "示例素材缺失，请重新安装或使用自己的图片开始";
inline constexpr std::string_view kNotSampleProject = "此项目不是引导示例项目";
inline constexpr std::string_view kSampleNotSaved = "示例项目未能保存";
inline constexpr std::string_view kDocumentsUnknown = "无法解析文档目录: ";
inline constexpr std::string_view kCaptionProvider = "bundled-example";

// One picture of the sample project: its file in the resource folder's
// "samples", the asset's name, and the caption stored with it.
struct SampleImage {
  std::string_view file;
  std::string_view name;
  std::string_view caption;
};
const std::array<SampleImage, 2>& sample_images();

void release_preset_pack(shell::CommandCall call);        // no arguments
void create_onboarding_project(shell::CommandCall call);  // projects::ProjectIdArgs

}  // namespace lumenarch::commands::preset
