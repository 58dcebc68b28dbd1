#pragma once
// The onboarding commands: the sample pack released into the user's
// Documents folder, and the small sample project of two built-in pictures.
#include <array>
#include <string_view>

#include "core/onboarding_pack/sample_project.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::preset {

inline constexpr std::string_view kSamplesNotFound = "示例素材未找到";
inline constexpr std::string_view kDocumentsUnknown = "无法解析文档目录: ";

// The pictures of the sample project, with their captions.
using core::onboarding_pack::SampleImage;
const std::array<SampleImage, 2>& sample_images();

void release_preset_pack(shell::CommandCall call);        // no arguments
void create_onboarding_project(shell::CommandCall call);  // projects::ProjectIdArgs

}  // namespace lumenarch::commands::preset
