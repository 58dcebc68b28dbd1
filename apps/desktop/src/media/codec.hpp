#pragma once
// Picture files: format recognition by signature, header-only measuring,
// decoding of PNG, JPEG, WebP, TIFF, GIF (first frame) and BMP, and JPEG
// encoding. No EXIF orientation is applied anywhere.
//
// No decoder allocates more than kMaxDecodedBytes for a picture: the size is
// read from the header first, and a larger picture fails like an undecodable
// one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/image.hpp"

namespace lumenarch::media {

enum class ImageFormat {
  Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi
};

// The name as messages spell it: "Png", "Jpeg", "Tiff", "Avif", "Ico", ...
std::string_view format_name(ImageFormat f);

// The format whose signature starts `head`, or none. 16 bytes are enough.
std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> head);

inline constexpr std::size_t kMaxDecodedBytes = std::size_t{512} << 20;

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Pixel size from the header alone (nothing is decoded). The message tells
// why a file could not be measured.
Result<Dimensions> read_dimensions(const std::filesystem::path& path);

// Decodes a picture held in memory; the format is guessed from its content.
// Failures are AppError::Media with the decoder's message.
Result<Image> decode(std::span<const std::uint8_t> bytes);
// Bounds of decode_png: each side, and the bytes of the picture as RGBA.
struct PngLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_bytes = 0;
};
// Decodes `bytes` as a PNG file, whatever they hold, within `limits`
// (checked on the header, before any pixel is decoded).
Result<Image> decode_png(std::span<const std::uint8_t> bytes, const PngLimits& limits);

// Reads and decodes a file: AppError::Io when it cannot be opened or read,
// AppError::Media when it cannot be decoded.
Result<Image> decode_file(const std::filesystem::path& path);

// A picture decoded for a use that needs no more than some size of it.
struct ReducedImage {
  Image image;       // at least the wanted size, unless the picture is smaller
  Dimensions full;   // the picture's own size
};
// The least size wanted of a picture of the given full size.
using LeastSize = std::function<Dimensions(Dimensions)>;
// Like decode_file, but JPEG files are decoded straight to a reduced scale
// (1/8 steps) that keeps at least least(full); other formats decode whole.
Result<ReducedImage> decode_file_at_least(const std::filesystem::path& path, const LeastSize& least);

// Told the picture's full size and the decoder's own work memory in bytes
// before any pixel is decoded (for a budget of memory).
using DecodeStart = std::function<void(Dimensions full, std::uint64_t work_bytes)>;
// The pictures resize_nearest(decoded, size) gives for each size, exactly.
// A JPEG file is decoded line by line and only the picked pixels kept, so
// the whole picture is never in memory (a progressive file still holds its
// coefficients: work_bytes). Other formats are decoded whole; their
// work_bytes is the decoded picture's size.
struct NearestSamples {
  std::vector<Image> images;  // one per size, in order
  Dimensions full;
};
Result<NearestSamples> decode_file_nearest(const std::filesystem::path& path, std::span<const Dimensions> sizes,
                                           const DecodeStart& start);

// The decoder's message of a failed decode (the error's text without the
// area prefix), for messages that quote it.
std::string decoder_message(const AppError& e);

// Encodes 8-bit RGB (other layouts are converted first) as baseline JPEG.
Result<std::string> encode_jpeg(const Image& img, int quality);

}  // namespace lumenarch::media
