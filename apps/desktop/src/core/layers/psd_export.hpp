#pragma once
// The PSD file that the layer editor composes, written to the path the user
// chose, and the font families it offers for text layers. Only the PSD's
// size and signature are looked at; the target is replaced whole or not at
// all.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::core::layers {

inline constexpr std::string_view kInvalidPsdPathMessage = "请选择有效的 .psd 文件保存路径";
inline constexpr std::string_view kPsdTooLongMessage = "PSD 超出 256 MB 导出限制";
inline constexpr std::string_view kPsdEncodingMessage = "PSD 编码无效";
inline constexpr std::string_view kPsdDataMessage = "PSD 数据无效或超出导出限制";

// Base64 of the largest file, with room for its padding.
inline constexpr std::size_t kMaxPsdBase64Chars = 360'000'000;
inline constexpr std::size_t kMaxPsdBytes = 268'435'456;
// The file header alone.
inline constexpr std::size_t kMinPsdBytes = 26;

// Writes the decoded file to `path` (absolute, extension "psd" in any case,
// in an existing folder) through a temporary file beside it and a rename.
Status write_psd(std::string_view path, std::string_view base64);

// What the editor offers for a text layer's font, in this order.
std::vector<std::string> default_fonts();

}  // namespace lumenarch::core::layers
