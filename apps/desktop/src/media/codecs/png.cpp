// PNG through libpng. libpng reports errors by longjmp, so the frame that
// calls setjmp holds no object with a destructor that a jump could skip.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

// Reads from memory, or from an open file when `file` is set.
struct Reader {
  Bytes data;
  std::FILE* file = nullptr;
  std::size_t pos = 0;
  char message[256] = {};
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->file) {
    if (std::fread(out, 1, n, r->file) != n) png_error(png, "unexpected end of file");
    return;
  }
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

void error_fn(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", msg);
  png_longjmp(png, 1);
}

void warning_fn(png_structp, png_const_charp) {}

// Returns an empty text on success; the pixels are written into `out`.
// `out` is prepared before the jump point and only resized after it.
bool run(Reader& r, Image& out, std::vector<png_bytep>& rows, std::string& limit_msg) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, error_fn, warning_fn);
  if (!png) {
    std::snprintf(r.message, sizeof r.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(r.message, sizeof r.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // No dimension limit of libpng's own: the memory limit below decides.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, &r, read_fn);
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  PixelLayout layout;
  switch (channels) {
    case 1: layout = PixelLayout::Gray; break;
    case 2: layout = PixelLayout::GrayAlpha; break;
    case 3: layout = PixelLayout::Rgb; break;
    case 4: layout = PixelLayout::Rgba; break;
    default: png_error(png, "unsupported channel count");
  }
  if (auto ok = check_limit(w, h, channels); !ok) {
    limit_msg = ok.error();
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.width = w;
  out.height = h;
  out.layout = layout;
  out.pixels.resize(static_cast<std::size_t>(w) * h * channels);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.row(y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Decoded decode_png_reader(Reader& r) {
  Image out;
  std::vector<png_bytep> rows;
  std::string limit_msg;
  if (!run(r, out, rows, limit_msg)) {
    if (!limit_msg.empty()) return std::unexpected(limit_msg);
    return std::unexpected(std::string("Format error decoding Png: ") + r.message);
  }
  return out;
}

}  // namespace

Decoded decode_png(Bytes b) {
  Reader r{b, nullptr, 0, {}};
  return decode_png_reader(r);
}

Decoded decode_png_file(std::FILE* f) {
  Reader r{{}, f, 0, {}};
  return decode_png_reader(r);
}

Measured png_dimensions(Bytes head) {
  if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return std::unexpected(std::string("Format error decoding Png: missing IHDR chunk"));
  }
  return Dimensions{be32(head.data() + 16), be32(head.data() + 20)};
}

}  // namespace lumenarch::media::codecs
