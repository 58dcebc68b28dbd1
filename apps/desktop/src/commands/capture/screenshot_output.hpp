#pragma once
// The output of a selection (pin, copy, save) and the pinning of the
// clipboard's image; the coroutines are in screenshot_async.hpp.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "media/image.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::screenshot {

inline constexpr std::size_t kMaxDataUrl = 94'371'840;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kNothingToPin = "剪贴板中没有可贴出的图片";
inline constexpr std::string_view kBadClipboardImage = "剪贴板图片无效";

// A PNG data URL within its bounds, decoded to 8-bit RGBA.
Result<media::Image> decode_data_url(std::string_view data_url);
// The RGBA pixels of a clipboard image; a buffer shorter than its size
// says is kBadClipboardImage.
Result<std::string> clipboard_rgba(const media::Image& image);
// "截图-%Y%m%d-%H%M%S.png" of `now` in local time.
std::string proposed_file_name(std::time_t now);

void screenshot_output(shell::CommandCall call);
void screenshot_paste(shell::CommandCall call);

struct OutputArgs {
  std::string data;
  std::string action;
  std::optional<std::string> session;
  // Where the region was cut, in logical screen coordinates: its pin opens there.
  std::optional<double> region_x, region_y;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands::screenshot
