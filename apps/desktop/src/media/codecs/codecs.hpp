#pragma once
// The decoders behind media::decode. Each checks the decoded size against the
// limit before it allocates pixels and reports failures as plain text.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <vector>
#include <span>
#include <string>

#include "media/codec.hpp"
#include "media/image.hpp"

namespace lumenarch::media::codecs {

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::expected<Image, std::string>;
using Measured = std::expected<Dimensions, std::string>;

// Fails when a picture of w x h with `channels` bytes per pixel would exceed
// the limit.
std::expected<void, std::string> check_limit(std::uint64_t w, std::uint64_t h, int channels);

Decoded decode_png(Bytes b);
Decoded decode_jpeg(Bytes b);
Decoded decode_webp(Bytes b);
Decoded decode_tiff(Bytes b);
Decoded decode_gif(Bytes b);
Decoded decode_bmp(Bytes b);
// The two formats of large files are also read straight from an open file,
// so a decode holds the picture but never the file's bytes as well.
Decoded decode_png_file(std::FILE* f);
Decoded decode_jpeg_file(std::FILE* f);
// Decodes at the smallest scale that still gives at least least(full size)
// and reports the full size.
Decoded decode_jpeg_file_at_least(std::FILE* f, const LeastSize& least, Dimensions& full);
// Receives a decoded line: its number and its pixels in the picture's layout.
using LineSink = std::function<void(std::uint32_t y, const std::uint8_t* line)>;
// Decodes line by line and keeps, for each size, the pixels resize_nearest
// of the whole picture would pick; answers the picture's size and layout
// (without pixels). `start` hears the full size and the decoder's own work
// memory before any line is decoded.
Decoded decode_jpeg_file_nearest(std::FILE* f, std::span<const Dimensions> sizes, const DecodeStart& start,
                                 std::vector<Image>& samples);

// Header readers over the first bytes of a file (JPEG gets the whole prefix
// it asks for through `more`).
Measured png_dimensions(Bytes head);
Measured gif_dimensions(Bytes head);
Measured webp_dimensions(Bytes head);
Measured bmp_dimensions(Bytes head);
Measured jpeg_dimensions(Bytes data);
// Reads a duplicate of the open `fd`; `path` only names it in messages.
Measured tiff_dimensions(int fd, const std::filesystem::path& path);

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace lumenarch::media::codecs
