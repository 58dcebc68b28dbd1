#pragma once
// Pictures and videos made by the tests: synthetic images, encoders for
// every picture format the decoders read, crafted headers, and clips made by
// ffmpeg. Every function throws when it cannot make its fixture, so programs
// without tests can use them too.
//
//   namespace fx = lumenarch::testing::images;
//   write_file(p, fx::png(fx::scene(64, 48)));
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/image.hpp"

namespace lumenarch::testing::images {

using lumenarch::media::Image;
using lumenarch::media::PixelLayout;

// A picture whose every pixel differs from its neighbours: r = x * 7, g = y * 5,
// b = (x + y) * 3, alpha (when present) = (x * y) | 1, never 0.
Image pattern(std::uint32_t w, std::uint32_t h, PixelLayout layout);
Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// A smooth picture with large light and dark areas, so its difference hash
// has many set bits and survives resizing and lossy re-encoding. `phase`
// shifts the pattern to make distinct pictures.
Image scene(std::uint32_t w, std::uint32_t h, float phase = 0);
// A photo-like picture: smooth colour fields, hard edges and mild grain, so
// every seed gives a distinct file that compresses like a photograph.
Image photo(std::uint32_t w, std::uint32_t h, int seed);

std::string png(const Image& img);
std::string jpeg(const Image& img, int quality);
std::string webp(const Image& img);  // lossless
// TIFF and GIF are written through a file at `tmp`.
std::string tiff(const Image& img, const std::filesystem::path& tmp);
// A GIF of the picture's colours (at most 256 distinct RGB values), with
// `transparent` as the transparent index when >= 0.
std::string gif(const Image& rgb, const std::filesystem::path& tmp, int transparent = -1, bool interlace = false);
// Bottom-up BMP with a 40-byte header: 24-bit, or 32-bit with an alpha bit field.
std::string bmp(const Image& img);
// A Photoshop file header with one empty RGB layer section: enough to be a
// PSD by its signature, nothing any of our decoders reads.
std::string psd(std::uint32_t w, std::uint32_t h);
// Writes `img` as a PNG file.
void write_png(const Image& img, const std::filesystem::path& p);

// Little-endian fields for crafted headers.
inline void put16(std::string& s, std::uint16_t v) { s += char(v & 255); s += char(v >> 8); }
inline void put32(std::string& s, std::uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 255); }

// Runs ffmpeg with the arguments.
void ffmpeg(std::vector<std::string> args);
// A test-pattern clip at 10 frames per second; returns `out`.
std::filesystem::path make_clip(const std::filesystem::path& out, const std::string& size, double seconds,
                                const std::string& codec = "libx264");

}  // namespace lumenarch::testing::images
