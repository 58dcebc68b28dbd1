// JPEG through libjpeg-turbo, decoding and encoding. Errors leave libjpeg by
// longjmp; the frames that call setjmp hold no object a jump could skip.
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cstring>
#include <algorithm>
#include <functional>

#include <jpeglib.h>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

// `pub` must stay the first member: libjpeg knows only its address, and error_exit casts that back
// to the whole struct.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that this never returns. The text is formatted before the jump, since the code
// at setjmp destroys the codec object the message is made from.
void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace output. Damaged data that libjpeg can work around therefore gives a
// picture, not a failure.
void silent(j_common_ptr, int) {}

// Tells the caller where the message is: in err.message for Failed, in limit_msg for TooLarge.
enum class Outcome { Ok, Failed, TooLarge };

// CMYK to RGB in place; Adobe files store the inks inverted.
void cmyk_to_rgb(Image& img, bool inverted) {
  std::uint8_t* p = img.pixels.data();
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::uint8_t* d = p;
  // Writing three bytes for every four read never overtakes the reading position, so no second
  // buffer is needed.
  for (std::size_t i = 0; i < n; ++i, p += 4, d += 3) {
    unsigned c = p[0], m = p[1], yy = p[2], k = p[3];
    // Brings both conventions to the inverted one, where 255 means no ink. Ink 55 with black 127
    // becomes 200 and 128, and the channel is 200 * 128 / 255 = 100.
    if (!inverted) { c = 255 - c; m = 255 - m; yy = 255 - yy; k = 255 - k; }
    d[0] = static_cast<std::uint8_t>(c * k / 255);
    d[1] = static_cast<std::uint8_t>(m * k / 255);
    d[2] = static_cast<std::uint8_t>(yy * k / 255);
  }
  img.layout = PixelLayout::Rgb;
  img.pixels.resize(n * 3);
}

// With `lines`, each output line goes to it in turn through a buffer of a few
// lines, and `out` gets the size and layout only: the picture is never held whole.
struct LineOutput {
  // Plain pointers to objects of the calling frame, so a jump out of run_decode skips no
  // destructor of theirs.
  const LineSink* sink;
  const DecodeStart* start;
  std::vector<std::uint8_t>* buffer;
  bool* inverted;
};

// Reads from `file` if given, else from `b`. The image, the row table and the messages belong to
// the caller because longjmp would skip their destructors in this frame. Keep it so: no local with
// a destructor may be alive across a libjpeg call.
Outcome run_decode(Bytes b, std::FILE* file, Image& out, std::vector<JSAMPROW>& rows, ErrorMgr& err,
                   std::string& limit_msg, const LeastSize* least, Dimensions& full,
                   const LineOutput* lines = nullptr) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.emit_message = silent;
  // Armed before the decoder is created, because creating it can already report an error.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::Failed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
  if (file) {
    jpeg_stdio_src(&cinfo, file);
  } else {
    jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
  }
  jpeg_read_header(&cinfo, TRUE);
  full = Dimensions{cinfo.image_width, cinfo.image_height};

  // libjpeg converts YCCK to CMYK but neither of them to RGB, so that last step is done by
  // cmyk_to_rgb.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  const int out_channels = cmyk ? 4 : (cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3);
  // Checked on the full size, even when a reduced scale is decoded afterwards.
  if (auto ok = check_limit(cinfo.image_width, cinfo.image_height, out_channels); !ok) {
    limit_msg = ok.error();
    jpeg_destroy_decompress(&cinfo);
    return Outcome::TooLarge;
  }
  // libjpeg's work memory (coefficient buffers of progressive files) and the
  // picture together stay within the limit.
  cinfo.mem->max_memory_to_use = static_cast<long>(
      kMaxDecodedBytes - static_cast<std::size_t>(cinfo.image_width) * cinfo.image_height * out_channels);
  if (least) {
    // The smallest of the decoder's scales M/8 whose output still covers the
    // wanted size; the IDCT then never computes the pixels it would drop.
    const Dimensions want = (*least)(full);
    // For a 4000x3000 picture and a wanted 900x700, 1/8 gives 500x375, which is too small, and 2/8
    // gives 1000x750, which is taken. A wish larger than the picture ends at 8/8, the full size.
    cinfo.scale_denom = 8;
    for (unsigned m = 1; m <= 8; ++m) {
      cinfo.scale_num = m;
      jpeg_calc_output_dimensions(&cinfo);
      if (m == 8 || (cinfo.output_width >= want.width && cinfo.output_height >= want.height)) break;
    }
  }
  if (lines) {
    // A progressive file keeps every coefficient of the picture until its
    // last scan: two bytes a sample, at each component's own sampling.
    std::uint64_t work = 0;
    // Other files report 0. A progressive 1000x1000 picture without subsampling has 125 x 125
    // blocks a component, so 2,000,000 bytes each and 6,000,000 for three.
    if (cinfo.progressive_mode) {
      for (int c = 0; c < cinfo.num_components; ++c) {
        const auto& comp = cinfo.comp_info[c];
        work += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks * 64 * 2;
      }
    }
    (*lines->start)(full, work);
  }
  jpeg_start_decompress(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  // Size and layout must be set before the first line is delivered, because the sink in
  // decode_jpeg_file_nearest shapes its samples from them.
  out.width = w;
  out.height = h;
  // Rgba here only stands for four channels of CMYK, as JPEG decoding yields no alpha. cmyk_to_rgb
  // later replaces both pixels and layout.
  out.layout = cmyk ? PixelLayout::Rgba : (out_channels == 1 ? PixelLayout::Gray : PixelLayout::Rgb);
  if (lines) {
    const std::size_t stride = static_cast<std::size_t>(w) * out_channels;
    // The number of lines libjpeg prefers to hand out at once, and at least one.
    const auto count = static_cast<std::uint32_t>(std::max(1, cinfo.rec_outbuf_height));
    lines->buffer->resize(stride * count);
    rows.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) rows[i] = lines->buffer->data() + i * stride;
    while (cinfo.output_scanline < h) {
      // Noted before the call, which advances output_scanline. The call may return fewer lines
      // than asked, so only `got` of them are passed on.
      const std::uint32_t first = cinfo.output_scanline;
      const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows.data(), count);
      for (JDIMENSION i = 0; i < got; ++i) (*lines->sink)(first + i, rows[i]);
    }
    *lines->inverted = cmyk && cinfo.saw_Adobe_marker;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::Ok;
  }
  out.pixels.resize(static_cast<std::size_t>(w) * h * out_channels);
  rows.resize(h);
  // These pointers stay valid because the pixels are not resized again until decoding is done.
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = out.row(y);
  while (cinfo.output_scanline < h) {
    // One call may deliver only some of the lines, so it is repeated from wherever output_scanline
    // stands.
    jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline, h - cinfo.output_scanline);
  }
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  if (cmyk) cmyk_to_rgb(out, inverted);
  return Outcome::Ok;
}

// Expects three-channel RGB. The output buffer is allocated by jpeg_mem_dest, provided `buf`
// starts as null, and belongs to the caller afterwards.
bool run_encode(const Image& rgb, int quality, unsigned char** buf, unsigned long* size,
                ErrorMgr& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.emit_message = silent;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantisation tables to 8-bit values, which baseline decoders need even at low
  // quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The interface takes a non-const row but only reads from it.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// Shared by the whole-picture and the reduced decode; it holds the objects that must survive a
// jump. `full_out` is written only on success, so callers see it unchanged after a failure.
Decoded decode_jpeg_from(Bytes b, std::FILE* file, const LeastSize* least, Dimensions* full_out) {
  ErrorMgr err;
  Image out;
  std::vector<JSAMPROW> rows;
  std::string limit_msg;
  Dimensions full;
  switch (run_decode(b, file, out, rows, err, limit_msg, least, full)) {
    case Outcome::Ok:
      if (full_out) *full_out = full;
      return out;
    case Outcome::TooLarge: return std::unexpected(limit_msg);
    case Outcome::Failed: break;
  }
  return std::unexpected(std::string("Format error decoding Jpeg: ") + err.message);
}

Decoded decode_jpeg(Bytes b) { return decode_jpeg_from(b, nullptr, nullptr, nullptr); }
Decoded decode_jpeg_file(std::FILE* f) { return decode_jpeg_from({}, f, nullptr, nullptr); }
Decoded decode_jpeg_file_at_least(std::FILE* f, const LeastSize& least, Dimensions& full) {
  return decode_jpeg_from({}, f, &least, &full);
}

// Lines pass through `shaping` into `sink`, which copies the picked pixels. The samples are
// complete only when this succeeds.
Decoded decode_jpeg_file_nearest(std::FILE* f, std::span<const Dimensions> sizes, const DecodeStart& start,
                                 std::vector<Image>& samples) {
  ErrorMgr err;
  Image shape;
  std::vector<JSAMPROW> rows;
  std::vector<std::uint8_t> buffer;
  std::string limit_msg;
  Dimensions full;
  bool inverted = false;
  // Which source line and columns each sample takes, as resize_nearest picks them.
  struct Plan {
    std::vector<std::uint32_t> xs;
    std::vector<std::uint32_t> ys;  // ascending: one per sample line
    // First sample line still to be filled; it only moves forward.
    std::size_t next = 0;
  };
  std::vector<Plan> plans(sizes.size());
  samples.assign(sizes.size(), Image());
  const LineSink sink = [&](std::uint32_t y, const std::uint8_t* line) {
    for (std::size_t s = 0; s < plans.size(); ++s) {
      Plan& plan = plans[s];
      Image& img = samples[s];
      const int ch = img.channels();
      // Since ys ascends, one pass over the picture is enough. The loop repeats for enlarged
      // samples: 2 source lines for 4 sample lines give 0, 0, 1, 1, so each source line is copied
      // twice.
      for (; plan.next < plan.ys.size() && plan.ys[plan.next] == y; ++plan.next) {
        std::uint8_t* d = img.row(static_cast<std::uint32_t>(plan.next));
        for (std::size_t x = 0; x < plan.xs.size(); ++x) {
          std::memcpy(d + x * ch, line + static_cast<std::size_t>(plan.xs[x]) * ch, ch);
        }
      }
    }
  };
  // The layout is known once decoding starts; the samples take their shape
  // at the first line.
  const LineSink shaping = [&](std::uint32_t y, const std::uint8_t* line) {
    if (y == 0) {
      for (std::size_t s = 0; s < sizes.size(); ++s) {
        const std::uint32_t w = sizes[s].width, h = sizes[s].height;
        samples[s] = Image(w, h, shape.layout);
        plans[s].xs.resize(w);
        plans[s].ys.resize(h);
        // Takes the source pixel under the centre of each sample pixel: 10 columns reduced to 4
        // pick 1, 3, 6 and 8. The 64-bit factor prevents overflow, and x < w keeps the result
        // below the source width. A zero size never enters the loop, so nothing is divided by
        // zero.
        for (std::uint32_t x = 0; x < w; ++x)
          plans[s].xs[x] = static_cast<std::uint32_t>(((2ull * x + 1) * shape.width) / (2ull * w));
        for (std::uint32_t yy = 0; yy < h; ++yy)
          plans[s].ys[yy] = static_cast<std::uint32_t>(((2ull * yy + 1) * shape.height) / (2ull * h));
      }
    }
    sink(y, line);
  };
  const LineOutput lines{&shaping, &start, &buffer, &inverted};
  switch (run_decode({}, f, shape, rows, err, limit_msg, nullptr, full, &lines)) {
    case Outcome::Ok:
      for (Image& img : samples) {
        // Converting after sampling touches only the kept pixels. Gray and RGB samples are already
        // final.
        if (img.layout == PixelLayout::Rgba) cmyk_to_rgb(img, inverted);
      }
      return shape;
    case Outcome::TooLarge: return std::unexpected(limit_msg);
    case Outcome::Failed: break;
  }
  return std::unexpected(std::string("Format error decoding Jpeg: ") + err.message);
}

Measured jpeg_dimensions(Bytes d) {
  // Walk the marker segments up to the first start-of-frame.
  std::size_t i = 2;
  const std::size_t n = d.size();
  while (true) {
    while (i < n && d[i] != 0xFF) ++i;
    while (i < n && d[i] == 0xFF) ++i;
    // This exact text tells read_dimensions to try again with a longer prefix.
    if (i >= n) return std::unexpected(std::string("truncated"));
    const std::uint8_t marker = d[i++];
    // These markers stand alone with no length behind them, so the walk goes straight on.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // End of image or start of scan: a frame header would have had to come earlier, so reading
    // more cannot help.
    if (marker == 0xD9 || marker == 0xDA) {
      return std::unexpected(std::string("Format error decoding Jpeg: no frame header"));
    }
    if (i + 2 > n) return std::unexpected(std::string("truncated"));
    const std::uint16_t len = be16(d.data() + i);
    // C4, C8 and CC lie inside the range of frame headers but mark other segments.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                     marker != 0xCC;
    if (sof) {
      // Seven bytes are used: length (2), precision (1), height (2) and width (2). Height is
      // stored before width.
      if (i + 7 > n) return std::unexpected(std::string("truncated"));
      return Dimensions{be16(d.data() + i + 5), be16(d.data() + i + 3)};
    }
    if (len < 2) return std::unexpected(std::string("Format error decoding Jpeg: bad segment length"));
    // The length counts its own two bytes: from i = 4 a length of 16 leads to the next marker at
    // 20. If that is past the end, the next round answers "truncated".
    i += len;
  }
}

}  // namespace lumenarch::media::codecs

namespace lumenarch::media {

Result<std::string> encode_jpeg(const Image& img, int quality) {
  using namespace codecs;
  if (img.empty()) return fail(AppError::media("cannot encode an empty picture"));
  // Stays empty when the picture is RGB already; `rgb` then refers to the original and no pixels
  // are copied.
  const Image converted = img.layout == PixelLayout::Rgb ? Image() : to_rgb8(img);
  const Image& rgb = img.layout == PixelLayout::Rgb ? img : converted;
  ErrorMgr err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = run_encode(rgb, quality, &buf, &size, err);
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(buf), size);
  // Matches the malloc inside jpeg_mem_dest. A null pointer is fine if encoding failed before
  // anything was allocated.
  std::free(buf);
  if (!ok) return fail(AppError::media(std::string("JPEG encoding failed: ") + err.message));
  return bytes;
}

}  // namespace lumenarch::media
