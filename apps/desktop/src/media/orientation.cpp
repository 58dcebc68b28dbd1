/*
 * Finds the EXIF block of a picture file, reads the orientation tag out of it and can rearrange
 * decoded pixels to match. read_exif_orientation chooses a container walker by the file's first
 * bytes; the walker hops from header to header and hands the block to tiff_orientation. A
 * malformed or cut-off container ends the walk with no value, while a failing read is an error.
 * apply_orientation is separate and works on pixels alone.
 */
#include "media/orientation.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace lumenarch::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Up to `n` bytes at `off`; fewer at the end of the file.
Result<Bytes> read_at(int fd, std::uint64_t off, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    // The end of the file is no error here; the caller sees it as a shorter buffer and must check
    // the size.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

bool starts(const Bytes& b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The length is given because the literal holds zero bytes, at the first of which a plain
// conversion would stop.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

// JPEG and WebP blocks may carry the six-byte prefix before the TIFF data, so they pass true; PNG
// passes false.
std::optional<int> block_orientation(const Bytes& block, bool maybe_header) {
  std::span<const std::uint8_t> tiff(block);
  if (maybe_header && starts(block, 0, kExifHeader)) tiff = tiff.subspan(6);
  return tiff_orientation(tiff);
}

Result<std::optional<int>> jpeg_orientation(int fd, std::uint64_t size) {
  // Skips the two-byte start marker that read_exif_orientation has already matched.
  std::uint64_t off = 2;
  while (off + 4 <= size) {
    TRY_ASSIGN(Bytes h, read_at(fd, off, 4));
    if (h.size() < 4 || h[0] != 0xFF) break;
    const std::uint8_t marker = h[1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, so that the second 0xFF is tried as the start of a marker.
      off += 1;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // no metadata after the scan starts
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      // These markers stand alone, with no length field after them.
      off += 2;
      continue;
    }
    const std::uint32_t len = be16(h.data() + 2);
    // The length includes its own two bytes; a smaller value would make len - 2 wrap below.
    if (len < 2) break;
    if (marker == 0xE1) {
      TRY_ASSIGN(Bytes block, read_at(fd, off + 4, len - 2));
      // An APP1 segment without the EXIF prefix holds something else, so the walk goes on to the
      // next one.
      if (starts(block, 0, kExifHeader)) return block_orientation(block, true);
    }
    off += 2 + len;
  }
  return std::optional<int>();
}

Result<std::optional<int>> png_orientation(int fd, std::uint64_t size) {
  std::uint64_t off = 8;
  while (off + 12 <= size) {
    TRY_ASSIGN(Bytes h, read_at(fd, off, 8));
    if (h.size() < 8) break;
    const std::uint32_t len = be32(h.data());
    if (starts(h, 4, "eXIf")) {
      TRY_ASSIGN(Bytes block, read_at(fd, off + 8, len));
      return block_orientation(block, false);
    }
    if (starts(h, 4, "IEND")) break;
    // Four bytes each of length, type and checksum surround the data. The sum is made in 64 bits
    // so a huge length cannot wrap it.
    off += 12 + std::uint64_t{len};
  }
  return std::optional<int>();
}

Result<std::optional<int>> webp_orientation(int fd, std::uint64_t size) {
  std::uint64_t off = 12;
  while (off + 8 <= size) {
    TRY_ASSIGN(Bytes h, read_at(fd, off, 8));
    if (h.size() < 8) break;
    const std::uint32_t len = le32(h.data() + 4);
    if (starts(h, 0, "EXIF")) {
      TRY_ASSIGN(Bytes block, read_at(fd, off + 8, len));
      return block_orientation(block, true);
    }
    // RIFF chunks are padded to an even length: a chunk of 5 bytes advances by 8 + 5 + 1 = 14.
    off += 8 + std::uint64_t{len} + (len & 1);
  }
  return std::optional<int>();
}

}  // namespace

std::optional<int> tiff_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return std::nullopt;
  // Both readers follow the byte order mark and check no bounds, so each use below needs a size
  // check before it.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (t[at] | (std::uint32_t{t[at + 1]} << 8)) : ((std::uint32_t{t[at]} << 8) | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  if (u16(2) != 42) return std::nullopt;
  const std::size_t ifd = u32(4);
  // Comparing by subtraction, after ifd is known to lie within the block, avoids a sum that could
  // wrap.
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    // A count larger than the block can hold ends the search instead of reading past it.
    if (e + 12 > t.size()) break;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3) return std::nullopt;  // SHORT
    // A SHORT fills the first two bytes of the four-byte value field in either byte order, so 16
    // bits are read at offset 8.
    const int o = static_cast<int>(u16(e + 8));
    if (o < 1 || o > 8) return std::nullopt;
    return o;
  }
  return std::nullopt;
}

Result<std::optional<int>> read_exif_orientation(const std::filesystem::path& path) {
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(path));
  // Moving the file position is harmless, as the reads that follow pass their own offsets.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(AppError::io_errno());
  const auto size = static_cast<std::uint64_t>(end);
  TRY_ASSIGN(Bytes head, read_at(fd.get(), 0, 16));
  if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return jpeg_orientation(fd.get(), size);
  if (starts(head, 0, "\x89PNG\r\n\x1a\n")) return png_orientation(fd.get(), size);
  if (starts(head, 0, "RIFF") && starts(head, 8, "WEBP")) return webp_orientation(fd.get(), size);
  return std::optional<int>();
}

Image apply_orientation(const Image& img, int o) {
  if (o < 2 || o > 8 || img.empty()) return img;
  const std::uint32_t w = img.width, h = img.height;
  // Orientations 5 to 8 exchange the axes, so a 4 x 2 picture comes out 2 x 4.
  const bool swap = o >= 5;
  Image out(swap ? h : w, swap ? w : h, img.layout);
  const int ch = img.channels();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // The source pixel shown at (x, y).
      std::uint32_t sx = x, sy = y;
      // With orientation 6 and a 4 x 2 source, target (0, 0) takes source (0, 1): the bottom left
      // corner moves to the top left, a clockwise quarter turn.
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(dst + static_cast<std::size_t>(x) * ch, img.row(sy) + static_cast<std::size_t>(sx) * ch, ch);
    }
  }
  return out;
}

}  // namespace lumenarch::media
