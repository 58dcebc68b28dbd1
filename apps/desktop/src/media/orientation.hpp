#pragma once
// The EXIF orientation of a picture file and turning a decoded picture
// upright by it. The decoders apply none themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "media/image.hpp"

namespace lumenarch::media {

// The orientation (1 to 8) in the EXIF block of a JPEG (APP1), PNG (eXIf)
// or WebP (EXIF chunk); none when the file has no usable one. Only the
// segment and chunk headers are read on the way to the block. Fails only
// when the file cannot be opened or read.
Result<std::optional<int>> read_exif_orientation(const std::filesystem::path& path);

// The orientation of a TIFF-structured EXIF block (IFD0, tag 0x0112).
std::optional<int> tiff_orientation(std::span<const std::uint8_t> tiff);

// The picture as orientation `o` says it is meant to be seen: 2 mirrored,
// 3 turned half round, 4 flipped, 5 transposed, 6 turned a quarter
// clockwise, 7 transversed, 8 turned a quarter anticlockwise; anything else
// unchanged.
Image apply_orientation(const Image& img, int o);

}  // namespace lumenarch::media
