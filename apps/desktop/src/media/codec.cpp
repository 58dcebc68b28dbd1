/*
 * Recognises a picture file by its first bytes and hands it to the decoder or header reader of
 * that format. Files are opened here, their first bytes are read without moving the descriptor's
 * offset, and the same descriptor then either becomes a stdio stream for PNG and JPEG or is read
 * whole into memory for decode. The two reducing entry points treat JPEG specially and fall back
 * to decode_file for everything else. Codecs report plain text, which is turned into a media error
 * here, while failed system calls become I/O errors.
 */
#include "media/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fs.hpp"
#include "media/codecs/codecs.hpp"

namespace lumenarch::media {
namespace {

// The length test comes first, so input shorter than the signature is simply no match and memcmp
// never reads past the end.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

// Reads up to `limit` bytes from the start of an open file.
Result<std::vector<std::uint8_t>> read_prefix(int fd, std::size_t limit) {
  std::vector<std::uint8_t> out(limit);
  std::size_t got = 0;
  while (got < limit) {
    // pread leaves the descriptor's own offset alone, so a stream opened on it later with fdopen
    // still begins at the first byte. It also lets a caller read a longer prefix again from the
    // start.
    const ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    // End of file before the limit is not an error: a 10-byte file read with a limit of 16 gives
    // 10 bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Owns a descriptor until it is handed on. Whoever takes it over must set fd to -1, or it would be
// closed twice.
struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// Opens the file into `f` and answers its size. The descriptor is stored before fstat runs, so a
// failing fstat still closes it through ~Fd.
Result<std::uint64_t> open_file(const std::filesystem::path& path, Fd& f) {
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(path));
  f.fd = fd.release();
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(AppError::io_errno());
  return static_cast<std::uint64_t>(st.st_size);
}

AppError media_error(std::string msg) { return AppError::media(std::move(msg)); }

}  // namespace

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Tga: return "Tga";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Qoi: return "Qoi";
  }
  // Reached only by a value outside the enum, since the switch names every enumerator.
  return "Unknown";
}

// Signatures are string_view literals because several hold zero bytes, at which a plain C string
// would end. The farthest byte looked at is the twelfth (WEBP and ftypavif), so a 16-byte prefix
// gives the same answer as the whole file. Tga is never answered.
std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, 0, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts(b, 0, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts(b, 0, "GIF89a"sv) || starts(b, 0, "GIF87a"sv)) return ImageFormat::Gif;
  if (starts(b, 0, "RIFF"sv) && starts(b, 8, "WEBP"sv)) return ImageFormat::WebP;
  // Both byte orders, each with 0x2a for classic TIFF and 0x2b for BigTIFF.
  if (starts(b, 0, "MM\x00\x2a"sv) || starts(b, 0, "II\x2a\x00"sv) || starts(b, 0, "MM\x00\x2b"sv) ||
      starts(b, 0, "II\x2b\x00"sv)) {
    return ImageFormat::Tiff;
  }
  if (starts(b, 0, "BM"sv)) return ImageFormat::Bmp;
  if (starts(b, 0, "\x00\x00\x01\x00"sv)) return ImageFormat::Ico;
  if (starts(b, 0, "#?RADIANCE"sv)) return ImageFormat::Hdr;
  if (starts(b, 0, "\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts(b, 0, "farbfeld"sv)) return ImageFormat::Farbfeld;
  // The first four bytes are the length of the box and vary, so the comparison starts behind them.
  if (starts(b, 4, "ftypavif"sv)) return ImageFormat::Avif;
  if (starts(b, 0, "qoif"sv)) return ImageFormat::Qoi;
  if (starts(b, 0, "DDS "sv)) return ImageFormat::Dds;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

namespace codecs {
std::expected<void, std::string> check_limit(std::uint64_t w, std::uint64_t h, int channels) {
  // The product may wrap in 64 bits. Dividing it back by w and channels then gives less than h,
  // which the next test catches; w must be non-zero for that division. Example: 20000x10000 with 3
  // channels is 600,000,000 bytes, above the limit of 536,870,912, while the same size in gray
  // passes with 200,000,000.
  const std::uint64_t bytes = w * h * static_cast<std::uint64_t>(channels);
  if (w != 0 && (bytes / w / static_cast<std::uint64_t>(channels) != h || bytes > kMaxDecodedBytes)) {
    return std::unexpected("Memory limit exceeded: a " + std::to_string(w) + "x" + std::to_string(h) +
                           " picture needs more than " + std::to_string(kMaxDecodedBytes) + " bytes");
  }
  return {};
}
}  // namespace codecs

Result<Image> decode(std::span<const std::uint8_t> bytes) {
  const auto format = detect_format(bytes);
  if (!format) return fail(media_error("The image format could not be determined"));
  codecs::Decoded r;
  switch (*format) {
    case ImageFormat::Png: r = codecs::decode_png(bytes); break;
    case ImageFormat::Jpeg: r = codecs::decode_jpeg(bytes); break;
    case ImageFormat::Gif: r = codecs::decode_gif(bytes); break;
    case ImageFormat::WebP: r = codecs::decode_webp(bytes); break;
    case ImageFormat::Tiff: r = codecs::decode_tiff(bytes); break;
    case ImageFormat::Bmp: r = codecs::decode_bmp(bytes); break;
    // Formats that are recognised but have no decoder end here, so the message can name them.
    default:
      return fail(media_error("The image format " + std::string(format_name(*format)) + " is not supported"));
  }
  if (!r) return fail(media_error(std::move(r.error())));
  return std::move(*r);
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes, const PngLimits& limits) {
  // The 24 bytes are the PNG signature (8), the length and type of the IHDR chunk (8), and its
  // width and height (4 each).
  if (auto size = codecs::png_dimensions(bytes.first(std::min<std::size_t>(bytes.size(), 24))); size) {
    if (size->width > limits.max_width || size->height > limits.max_height)
      return fail(media_error("Dimension limit exceeded: a " + std::to_string(size->width) + "x" +
                              std::to_string(size->height) + " picture is larger than " +
                              std::to_string(limits.max_width) + "x" + std::to_string(limits.max_height)));
    // Width is widened first so that the product is computed in 64 bits. Four bytes a pixel are
    // counted whatever layout the file decodes to: 1000x1000 counts as 4,000,000.
    if (std::uint64_t{size->width} * size->height * 4 > limits.max_bytes)
      return fail(media_error("Memory limit exceeded: a " + std::to_string(size->width) + "x" +
                              std::to_string(size->height) + " picture needs more than " +
                              std::to_string(limits.max_bytes) + " bytes"));
  }
  // A header that cannot be read is libpng's to report.
  codecs::Decoded r = codecs::decode_png(bytes);
  if (!r) return fail(media_error(std::move(r.error())));
  return std::move(*r);
}

Result<Image> decode_file(const std::filesystem::path& path) {
  Fd f;
  TRY_ASSIGN(const std::uint64_t size, open_file(path, f));
  TRY_ASSIGN(const auto head, read_prefix(f.fd, 16));
  const auto format = detect_format(head);
  if (format == ImageFormat::Png || format == ImageFormat::Jpeg) {
    // fdopen takes the descriptor over only when it succeeds; after a failure `f` still owns and
    // closes it.
    std::FILE* file = ::fdopen(f.fd, "rb");
    if (!file) return fail(AppError::io_errno());
    f.fd = -1;  // owned by the stream now
    codecs::Decoded r = format == ImageFormat::Png ? codecs::decode_png_file(file) : codecs::decode_jpeg_file(file);
    std::fclose(file);
    if (!r) return fail(media_error(std::move(r.error())));
    return std::move(*r);
  }
  // Reads again from offset 0, so the 16 bytes already seen are included. A file that shrank since
  // fstat just gives a shorter buffer. decode then detects the format anew.
  TRY_ASSIGN(auto bytes, read_prefix(f.fd, static_cast<std::size_t>(size)));
  return decode(bytes);
}

Result<ReducedImage> decode_file_at_least(const std::filesystem::path& path, const LeastSize& least) {
  Fd f;
  TRY(open_file(path, f));
  TRY_ASSIGN(const auto head, read_prefix(f.fd, 16));
  // decode_file opens the path itself, so this descriptor is dropped first. Exchanging it for -1
  // keeps ~Fd from closing the same number again, which might by then belong to another file.
  if (detect_format(head) != ImageFormat::Jpeg) {
    ::close(std::exchange(f.fd, -1));
    TRY_ASSIGN(Image img, decode_file(path));
    // Taken before the image is moved into the result.
    const Dimensions full{img.width, img.height};
    return ReducedImage{std::move(img), full};
  }
  std::FILE* file = ::fdopen(f.fd, "rb");
  if (!file) return fail(AppError::io_errno());
  f.fd = -1;  // owned by the stream now
  ReducedImage out;
  codecs::Decoded r = codecs::decode_jpeg_file_at_least(file, least, out.full);
  std::fclose(file);
  if (!r) return fail(media_error(std::move(r.error())));
  out.image = std::move(*r);
  return out;
}

Result<NearestSamples> decode_file_nearest(const std::filesystem::path& path, std::span<const Dimensions> sizes,
                                           const DecodeStart& start) {
  Fd f;
  TRY(open_file(path, f));
  TRY_ASSIGN(const auto head, read_prefix(f.fd, 16));
  NearestSamples out;
  if (detect_format(head) != ImageFormat::Jpeg) {
    ::close(std::exchange(f.fd, -1));
    // If the header cannot be measured, `start` is not called and decode_file decides on success
    // or failure. The announced memory assumes four bytes a pixel, so 1000x500 announces
    // 2,000,000.
    if (auto dims = read_dimensions(path)) start(*dims, std::uint64_t{dims->width} * dims->height * 4);
    TRY_ASSIGN(Image img, decode_file(path));
    out.full = {img.width, img.height};
    for (const Dimensions& d : sizes) out.images.push_back(resize_nearest(img, d.width, d.height));
    return out;
  }
  std::FILE* file = ::fdopen(f.fd, "rb");
  if (!file) return fail(AppError::io_errno());
  f.fd = -1;  // owned by the stream now
  // The samples go straight into out.images; the returned image carries only the full size and the
  // layout.
  codecs::Decoded r = codecs::decode_jpeg_file_nearest(file, sizes, start, out.images);
  std::fclose(file);
  if (!r) return fail(media_error(std::move(r.error())));
  out.full = {r->width, r->height};
  return out;
}

Result<Dimensions> read_dimensions(const std::filesystem::path& path) {
  Fd f;
  TRY_ASSIGN(const std::uint64_t size, open_file(path, f));
  // Enough for the first try. Only JPEG asks for more, growing to 262144, then 1048576 and so on,
  // each time reading the whole prefix again from the start.
  std::size_t want = 65536;
  TRY_ASSIGN(auto head, read_prefix(f.fd, want));
  const auto format = detect_format(head);
  if (!format) return fail(media_error("The image format could not be determined"));
  codecs::Measured m;
  switch (*format) {
    case ImageFormat::Png: m = codecs::png_dimensions(head); break;
    case ImageFormat::Gif: m = codecs::gif_dimensions(head); break;
    case ImageFormat::WebP: m = codecs::webp_dimensions(head); break;
    case ImageFormat::Bmp: m = codecs::bmp_dimensions(head); break;
    // TIFF gets the descriptor instead of the prefix because its directory may lie anywhere in the
    // file.
    case ImageFormat::Tiff: m = codecs::tiff_dimensions(f.fd, path); break;
    case ImageFormat::Jpeg:
      // The frame header may follow large metadata segments: read on.
      while (true) {
        m = codecs::jpeg_dimensions(head);
        // Stops on a size, on an error other than "truncated", or once the prefix covers the whole
        // file, so the loop ends for a damaged file too.
        if (m || m.error() != "truncated" || head.size() >= size) break;
        want *= 4;
        TRY_ASSIGN(head, read_prefix(f.fd, want));
      }
      // "truncated" is a signal from jpeg_dimensions, compared by its exact text. Here it becomes
      // a message fit to show.
      if (!m && m.error() == "truncated") m = std::unexpected(std::string("Format error decoding Jpeg: truncated file"));
      break;
    default:
      return fail(media_error("The image format " + std::string(format_name(*format)) + " is not supported"));
  }
  if (!m) return fail(media_error(std::move(m.error())));
  return *m;
}

std::string decoder_message(const AppError& e) {
  // Tested before has_source, so an I/O error is always worded by its inner io_error.
  if (e.is(AppError::Kind::Io)) return e.io_error()->display();
  if (e.has_source()) return e.display();
  return e.message();
}

}  // namespace lumenarch::media
