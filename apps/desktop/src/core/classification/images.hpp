#pragma once
// The small JPEG forms in which the judges take a library image. Both read
// only files inside the library folder and decode within fixed limits; both
// block (file reading, decoding and encoding), so callers run them on the
// blocking pool. Failures are plain texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::core::classification {

inline constexpr std::string_view kImageOutsideLibrary = "分类图片不在当前素材库内";

inline constexpr std::uint32_t kJudgeSide = 512;
inline constexpr std::uint32_t kMaxJudgeImageSide = 8192;
inline constexpr std::size_t kMaxJudgeImageBytes = std::size_t{128} << 20;
inline constexpr int kJudgeJpegQuality = 75;

// "data:image/jpeg;base64,…" of the image fitted into 512 x 512 (smaller
// ones enlarged), as stored (no EXIF turn), alpha dropped.
Result<std::string> image_data_url(const std::filesystem::path& library_root, const std::filesystem::path& image);

// JPEG bytes of exactly 512 x 512: the image turned upright by its EXIF
// orientation, fitted, centred and blended over white.
Result<std::string> image_jpeg_512(const std::filesystem::path& library_root, const std::filesystem::path& image);

}  // namespace lumenarch::core::classification
