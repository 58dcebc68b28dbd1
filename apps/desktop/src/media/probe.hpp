#pragma once
// Measuring a file before it enters the library: pictures from their header,
// MP4-family videos from their container header, other videos (and MP4s
// whose header is not enough) through ffprobe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/tools.hpp"

namespace lumenarch::media {

// True for mp4, mov, webm, mkv, avi and m4v, in any case.
bool is_video_ext(std::string_view ext);

struct MediaProbe {
  std::string ext;       // lower case, without the dot; empty when none
  std::uint64_t size = 0;
  double duration = 0;   // seconds; 0 for pictures
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace probe {

// The extension as the probe reports it.
std::string extension_of(const std::filesystem::path& path);

Result<MediaProbe> probe_media(const std::filesystem::path& path);
// The same with the ffprobe lookup's surroundings given (tests).
Result<MediaProbe> probe_media(const std::filesystem::path& path, const tools::LookupEnv& env,
                               tools::FfprobeCache& cache);

// What ffprobe's "csv=p=0" output says; later lines overwrite earlier ones.
struct FfprobeValues {
  std::optional<double> duration;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};
FfprobeValues parse_ffprobe_csv(std::string_view stdout_text);

}  // namespace probe
}  // namespace lumenarch::media
