/*
 * Turns a library picture into a small JPEG, either as a data URL or as bytes of a fixed square.
 * Both paths go through load, which settles where the file really lies and how large it is before
 * its pixels are decoded, and then through fitted and jpeg. They differ in what happens between:
 * the data URL drops alpha and ignores EXIF, while the square form turns the picture upright and
 * blends it over white.
 */
#include "core/classification/images.hpp"

#include <array>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "media/codec.hpp"
#include "media/image.hpp"
#include "media/orientation.hpp"

namespace lumenarch::core::classification {

namespace fs = std::filesystem;

namespace {

AppError text(std::string s) { return AppError::other(std::move(s)); }

Result<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  // canonical follows symbolic links and fails if the path does not exist. With both sides
  // resolved, a link inside the library that points elsewhere does not count as inside.
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(text(AppError::io_errno(ec.value()).io_error()->display()));
  return c;
}

AppError decoder_error(const AppError& e) { return text(media::decoder_message(e)); }

struct Loaded {
  // Kept so that image_jpeg_512 reads the EXIF data from the same resolved file that was decoded.
  fs::path path;  // resolved
  media::Image image;
};

// The picture at `image`, which must lie inside `root` once both are
// resolved, decoded within the limits.
Result<Loaded> load(const fs::path& root, const fs::path& image) {
  TRY_ASSIGN(const fs::path path, resolved(image));
  TRY_ASSIGN(const fs::path library, resolved(root));
  if (!base::fs::is_inside(path, library)) return fail(text(std::string(kImageOutsideLibrary)));
  // The header first, so an oversized picture costs no decoding.
  auto dims = media::read_dimensions(path);
  if (!dims) return fail(decoder_error(dims.error()));
  auto over = [](std::uint64_t w, std::uint64_t h, std::uint64_t bytes) {
    return w > kMaxJudgeImageSide || h > kMaxJudgeImageSide || bytes > kMaxJudgeImageBytes;
  };
  auto limit_error = [](std::uint64_t w, std::uint64_t h) {
    return text(fmt::format("Image of {}x{} exceeds the decoding limits ({}x{}, {} bytes)", w, h,
                            kMaxJudgeImageSide, kMaxJudgeImageSide, kMaxJudgeImageBytes));
  };
  // Counts one byte per pixel, the least the picture can need; the check after decoding uses the
  // real size. An 8192 x 8192 picture passes here with 67108864 bytes, but as RGBA it takes
  // 268435456 and is refused below.
  if (over(dims->width, dims->height, std::uint64_t{dims->width} * dims->height))
    return fail(limit_error(dims->width, dims->height));
  auto img = media::decode_file(path);
  if (!img) return fail(decoder_error(img.error()));
  if (over(img->width, img->height, img->pixels.size())) return fail(limit_error(img->width, img->height));
  return Loaded{path, std::move(*img)};
}

Result<std::string> jpeg(const media::Image& rgb) {
  auto bytes = media::encode_jpeg(rgb, kJudgeJpegQuality);
  if (!bytes) return fail(decoder_error(bytes.error()));
  return std::move(*bytes);
}

media::Image fitted(const media::Image& img) {
  const media::Size s = media::fit_in_box(img.width, img.height, kJudgeSide, kJudgeSide);
  return media::resize_area(img, s.width, s.height);
}

// RGBA of any layout (grey repeated, opaque without alpha).
std::array<std::uint8_t, 4> rgba_at(const media::Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * img.channels();
  switch (img.layout) {
    case media::PixelLayout::Gray: return {p[0], p[0], p[0], 255};
    case media::PixelLayout::GrayAlpha: return {p[0], p[0], p[0], p[1]};
    case media::PixelLayout::Rgb: return {p[0], p[1], p[2], 255};
    case media::PixelLayout::Rgba: return {p[0], p[1], p[2], p[3]};
  }
  return {0, 0, 0, 255};
}

}  // namespace

Result<std::string> image_data_url(const fs::path& library_root, const fs::path& image) {
  TRY_ASSIGN(const Loaded loaded, load(library_root, image));
  // Alpha is dropped, not blended: the colour under a transparent pixel stays.
  TRY_ASSIGN(const std::string bytes, jpeg(media::to_rgb8(fitted(loaded.image))));
  return "data:image/jpeg;base64," + base::base64::encode(bytes);
}

Result<std::string> image_jpeg_512(const fs::path& library_root, const fs::path& image) {
  TRY_ASSIGN(const Loaded loaded, load(library_root, image));
  auto orientation = media::read_exif_orientation(loaded.path);
  if (!orientation) return fail(decoder_error(orientation.error()));
  // Without an orientation tag the value is 1, which means upright already. The turn comes before
  // fitting because a quarter turn swaps width and height, on which left and top depend.
  const media::Image upright = media::apply_orientation(loaded.image, orientation->value_or(1));
  const media::Image small = fitted(upright);
  media::Image canvas(kJudgeSide, kJudgeSide, media::PixelLayout::Rgb);
  // White margins match the white that transparent pixels are blended with below.
  std::memset(canvas.pixels.data(), 255, canvas.pixels.size());
  // The fitted picture must not exceed kJudgeSide on either side, or these unsigned subtractions
  // would wrap. For 512 x 301, top is 211 / 2 = 105, and the odd row is left at the bottom.
  const std::uint32_t left = (kJudgeSide - small.width) / 2;
  const std::uint32_t top = (kJudgeSide - small.height) / 2;
  for (std::uint32_t y = 0; y < small.height; ++y) {
    std::uint8_t* dst = canvas.row(top + y) + static_cast<std::size_t>(left) * 3;
    for (std::uint32_t x = 0; x < small.width; ++x, dst += 3) {
      const auto px = rgba_at(small, x, y);
      const unsigned a = px[3];
      // Adding 127 rounds to the nearest value. Alpha 255 keeps the colour and alpha 0 gives 255;
      // black at alpha 128 gives (0 + 32385 + 127) / 255 = 127.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((px[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return jpeg(canvas);
}

}  // namespace lumenarch::core::classification
