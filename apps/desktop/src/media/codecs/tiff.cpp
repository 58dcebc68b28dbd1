// TIFF through libtiff: the first page, read as RGBA in its stored row order
// (the orientation tag is not applied, like EXIF orientation elsewhere).
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

// libtiff hands this object's address back to each callback, and on_error writes into `message`,
// so it must outlive the TIFF handle.
struct Source {
  Bytes data;
  toff_t pos = 0;
  std::string message;
};

// Gives a short count near the end: with 10 bytes and pos 8, a request for 4 returns 2. The end
// check comes first because the unsigned subtraction would wrap for a pos past the end.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (s->pos >= s->data.size()) return 0;
  const auto avail = static_cast<tmsize_t>(s->data.size() - s->pos);
  const tmsize_t k = n < avail ? n : avail;
  std::memcpy(buf, s->data.data() + s->pos, static_cast<std::size_t>(k));
  s->pos += static_cast<toff_t>(k);
  return k;
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
// A position past the end is accepted here; read_proc then answers 0.
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  else if (whence == SEEK_END) base = s->data.size();
  s->pos = base + off;
  return s->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }

// Keeps only the first message, so later errors do not replace it. Returning 1 marks the error as
// handled, which stops libtiff from calling its global handler too.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* msg = static_cast<std::string*>(user);
  if (msg->empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *msg = module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the open options for one call. `message` becomes the handler's user pointer, so that string
// must live until the TIFF handle is closed. The memory cap applies to each single libtiff
// allocation, not to their sum.
struct Options {
  TIFFOpenOptions* opts;
  explicit Options(std::string* message) : opts(TIFFOpenOptionsAlloc()) {
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodedBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, message);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, nullptr);
  }
  ~Options() { TIFFOpenOptionsFree(opts); }
};

std::string err(const std::string& detail) {
  return "Format error decoding Tiff: " + (detail.empty() ? std::string("unreadable file") : detail);
}

// The requested orientation that makes libtiff keep the stored row order.
int stored_order(TIFF* tif) {
  std::uint16_t o = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
  // libtiff mirrors the raster when the requested corner differs from the stored one, so asking
  // for the same corner turns that off. Transposed orientations map to the upright one with the
  // same corner, as RIGHTTOP to TOPRIGHT; LEFTTOP falls to the default.
  switch (o) {
    case ORIENTATION_TOPRIGHT: case ORIENTATION_RIGHTTOP: return ORIENTATION_TOPRIGHT;
    case ORIENTATION_BOTRIGHT: case ORIENTATION_RIGHTBOT: return ORIENTATION_BOTRIGHT;
    case ORIENTATION_BOTLEFT: case ORIENTATION_LEFTBOT: return ORIENTATION_BOTLEFT;
    default: return ORIENTATION_TOPLEFT;
  }
}

}  // namespace

Decoded decode_tiff(Bytes b) {
  Source src{b, 0, {}};
  Options options(&src.message);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, read_proc, write_proc, seek_proc, close_proc,
                                size_proc, nullptr, nullptr, options.opts);
  if (!tif) return std::unexpected(err(src.message));
  std::uint32_t w = 0, h = 0;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  // A missing tag leaves its variable untouched, so the zeros set above lead to the empty picture
  // error.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (w == 0 || h == 0) {
    TIFFClose(tif);
    return std::unexpected(err("picture without pixels"));
  }
  // Runs before the pixel buffer is allocated, at four bytes per pixel because the general path
  // needs RGBA even when the result is cut to RGB.
  if (auto ok = check_limit(w, h, 4); !ok) {
    TIFFClose(tif);
    return std::unexpected(ok.error());
  }
  // Plain 8-bit grey or RGB strips, with or without alpha, are read as
  // stored; anything else goes through libtiff's RGBA conversion.
  std::uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // This tag has no default: when absent, the value stays 0, which is neither grey nor RGB below,
  // and the file takes the RGBA path.
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || (spp == 2 && extra_count == 1));
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || (spp == 4 && extra_count == 1));
  if (bits == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif) && (grey || rgb)) {
    static constexpr PixelLayout layouts[] = {PixelLayout::Gray, PixelLayout::GrayAlpha, PixelLayout::Rgb,
                                              PixelLayout::Rgba};
    if (auto ok = check_limit(w, h, spp); !ok) {
      TIFFClose(tif);
      return std::unexpected(ok.error());
    }
    // Since `grey` or `rgb` holds, spp is 1 to 4 and the index stays inside the table; spp 3 picks
    // Rgb.
    Image out(w, h, layouts[spp - 1]);
    // TIFFReadScanline writes a whole scanline without knowing the row's size, so the two must
    // agree: 100 RGB pixels take 300 bytes.
    if (static_cast<std::size_t>(TIFFScanlineSize(tif)) != out.stride()) {
      TIFFClose(tif);
      return std::unexpected(err("unexpected scanline size"));
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif, out.row(y), y, 0) < 0) {
        TIFFClose(tif);
        return std::unexpected(err(src.message));
      }
    }
    TIFFClose(tif);
    return out;
  }

  // libtiff's packed ABGR words are R, G, B, A bytes in memory on a
  // little-endian machine, so the raster is read straight into the picture.
  static_assert(std::endian::native == std::endian::little);
  Image out(w, h, PixelLayout::Rgba);
  auto* raster = reinterpret_cast<std::uint32_t*>(out.pixels.data());
  // Must be read before TIFFClose, because `extra` points into memory owned by the handle.
  const bool unassociated = extra_count > 0 && extra[0] == EXTRASAMPLE_UNASSALPHA;
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster, stored_order(tif), 0);
  TIFFClose(tif);
  if (!ok) return std::unexpected(err(src.message));
  if (unassociated) {
    // The conversion premultiplied the colours; undo it.
    std::uint8_t* p = out.pixels.data();
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i, p += 4) {
      const unsigned a = p[3];
      // Alpha 0 would divide by zero and has no colour to recover; at 255 premultiplying changed
      // nothing.
      if (a == 0 || a == 255) continue;
      // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. The cap
      // covers a colour larger than its alpha.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
  }
  if (extra_count == 0) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::uint8_t* p = out.pixels.data();
    // Packs RGBA to RGB in place, which works only going forward: pixel 1 is read from bytes 4 to
    // 6 and written to 3 to 5, so no unread byte is overwritten. The buffer shrinks afterwards.
    for (std::size_t i = 0; i < n; ++i) {
      p[i * 3] = p[i * 4];
      p[i * 3 + 1] = p[i * 4 + 1];
      p[i * 3 + 2] = p[i * 4 + 2];
    }
    out.layout = PixelLayout::Rgb;
    out.pixels.resize(n * 3);
  }
  return out;
}

Measured tiff_dimensions(int fd, const std::filesystem::path& path) {
  std::string message;
  Options options(&message);
  // The file already checked by the caller, never the path opened again.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(err(std::strerror(errno)));
  // A duplicate shares its file offset with `fd`, so this rewind moves the caller's position as
  // well.
  if (::lseek(own, 0, SEEK_SET) != 0) {
    ::close(own);
    return std::unexpected(err(std::strerror(errno)));
  }
  TIFF* tif = TIFFFdOpenExt(own, path.c_str(), "rm", options.opts);
  // After a failed open the duplicate is still ours to close; after a successful one TIFFClose
  // closes it.
  if (!tif) {
    ::close(own);
    return std::unexpected(err(message));
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  return Dimensions{w, h};
}

}  // namespace lumenarch::media::codecs
