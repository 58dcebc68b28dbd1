#pragma once
// Reference images as the cloud takes them: JPEG within the generation
// platform's limits, and the inline record a cloud request carries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/cloud_wire.hpp"

namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::codex::cloud_image {

inline constexpr std::uint32_t kMinSide = 15;
inline constexpr double kMaxAspect = 3.0;
inline constexpr std::uint32_t kMaxLongSide = 1600;
inline constexpr std::size_t kMaxEncodedBytes = std::size_t{10} * 1024 * 1024;
inline constexpr int kJpegQuality = 88;

// Reads, checks (with `check`: sides and aspect ratio), scales the longer
// side down to kMaxLongSide, flattens onto white and encodes as JPEG.
// Blocking and CPU-bound: run it on the blocking pool.
Result<std::string> load_reference_images(const std::filesystem::path& path, bool check);

// The image as {"mime":"image/jpeg","base64":…}, converted on the blocking
// pool of `rt`.
boost::asio::awaitable<Result<records::CloudImage>> encode_reference_image(shell::Runtime& rt,
                                                                           std::filesystem::path path, bool strict);

}  // namespace lumenarch::codex::cloud_image
