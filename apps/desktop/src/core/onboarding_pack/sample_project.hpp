#pragma once
// The small sample project of built-in pictures: a project whose workspace
// key marks it as a sample, with each picture imported, named and captioned.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::onboarding_pack {

inline constexpr std::string_view kSampleProjectName = "我的第一次创作";
inline constexpr std::string_view kSampleIdPrefix = "onboarding-";
inline constexpr std::size_t kSampleIdMaxBytes = 80;
inline constexpr std::string_view kInvalidSampleId = "无效的示例项目标识";
inline constexpr std::string_view kSampleMissing = "示例素材缺失，请重新安装或使用自己的图片开始";
inline constexpr std::string_view kNotSampleProject = "此项目不是引导示例项目";
inline constexpr std::string_view kSampleNotSaved = "示例项目未能保存";
inline constexpr std::string_view kCaptionProvider = "bundled-example";

// One picture of the sample project: its file in the samples folder, the
// asset's name, and the caption stored with it (none when empty).
struct SampleImage {
  std::string_view file;
  std::string_view name;
  std::string_view caption;
};

struct SampleProject {
  records::Project project;
  std::uint64_t imported = 0;
  std::uint64_t members = 0;
};

// Makes the sample project `id` from the pictures in `samples`, or answers
// the existing one unchanged. A failure after the project row was written
// deletes the half-made project again; the assets imported so far stay.
Result<SampleProject> make_sample_project(const library::LibraryPaths& paths, db::DbState& db, const std::string& id,
                                          const std::filesystem::path& samples, std::span<const SampleImage> images);

}  // namespace lumenarch::core::onboarding_pack
