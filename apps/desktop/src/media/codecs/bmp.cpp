// BMP, our own reader: Windows headers (core, info, V2-V5), 1/4/8-bit
// palettes, RLE8 and RLE4, 16/24/32-bit with or without bit fields. Pixels of
// 32-bit files count as alpha only when a bit-field alpha mask says so.
#include <bit>
#include <cstring>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

std::string err(const std::string& detail) { return "Format error decoding Bmp: " + detail; }

struct Header {
  std::uint32_t pixel_offset = 0;
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  // Held in 64 bits so that negating the lowest 32-bit value is still defined.
  std::int64_t height = 0;  // negative: rows top to bottom
  std::uint16_t bpp = 0;
  std::uint32_t compression = 0;
  std::uint32_t colors_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // r, g, b, a
  bool has_masks = false;
};

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Reads the fields without judging size, depth or compression, which is left to the callers. The
// minimum of 26 bytes is the 14-byte file header plus the smallest info header of 12.
std::expected<Header, std::string> read_header(Bytes b) {
  Header h;
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::unexpected(err("truncated header"));
  h.pixel_offset = le32(b.data() + 10);
  h.header_size = le32(b.data() + 14);
  const std::uint8_t* p = b.data() + 14;
  // The core header has unsigned 16-bit sizes, so its rows are never top-down. Compression and
  // colors_used keep their zeros, meaning plain pixels and a full palette.
  if (h.header_size == 12) {
    h.width = le16(p + 4);
    h.height = le16(p + 6);
    h.bpp = le16(p + 10);
    return h;
  }
  // Any header of 40 bytes or more is read through its first 40, which the larger versions share.
  if (h.header_size < 40 || b.size() < 14 + 40) return std::unexpected(err("unsupported header"));
  h.width = static_cast<std::int32_t>(le32(p + 4));
  h.height = static_cast<std::int32_t>(le32(p + 8));
  h.bpp = le16(p + 14);
  h.compression = le32(p + 16);
  h.colors_used = le32(p + 32);
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    // Masks follow a 40-byte header, or are part of the larger headers.
    const bool alpha = h.compression == kAlphaBitfields || h.header_size >= 56;
    // The masks start at byte 54 in either case, so 66 bytes are needed for three and 70 for four.
    // A header of 56 bytes has room for the fourth mask inside it (40 + 16).
    const std::size_t need = 14 + 40 + (alpha ? 16 : 12);
    if (b.size() < need) return std::unexpected(err("truncated bit fields"));
    for (int i = 0; i < (alpha ? 4 : 3); ++i) h.masks[i] = le32(p + 40 + 4 * i);
    h.has_masks = true;
  }
  return h;
}

// One colour channel cut out of a 16- or 32-bit pixel and brought to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  std::uint8_t get(std::uint32_t px) const {
    // An absent channel reads as full; this also keeps the scaling below from dividing by zero.
    if (!mask) return 255;
    const std::uint32_t v = (px & mask) >> shift;
    // Wide channels keep their top 8 bits: 10-bit 1023 becomes 1023 >> 2 = 255.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    // Scales to 0..255 with rounding. A 5-bit 16 gives (16 * 255 + 15) / 31 = 132, and the highest
    // value 31 gives exactly 255.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

Channel channel(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask) {
    // The mask 0x03E0 gives shift 5 and 5 bits. A zero mask is left out because its 32 trailing
    // zeros would be an invalid shift.
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
  }
  return c;
}

}  // namespace

// Needs only the header and does not look at depth or compression, so a file that can be measured
// may still be refused by decode_bmp.
Measured bmp_dimensions(Bytes head) {
  auto h = read_header(head);
  if (!h) return std::unexpected(h.error());
  if (h->width <= 0 || h->height == 0) return std::unexpected(err("invalid size"));
  return Dimensions{static_cast<std::uint32_t>(h->width),
                    static_cast<std::uint32_t>(h->height < 0 ? -h->height : h->height)};
}

Decoded decode_bmp(Bytes b) {
  auto hr = read_header(b);
  if (!hr) return std::unexpected(hr.error());
  const Header& h = *hr;
  if (h.width <= 0 || h.height == 0 || h.width > 0x7fffffff || h.height < -0x7fffffffLL) {
    return std::unexpected(err("invalid size"));
  }
  const auto w = static_cast<std::uint32_t>(h.width);
  const bool top_down = h.height < 0;
  const auto ht = static_cast<std::uint32_t>(top_down ? -h.height : h.height);
  const int bpp = h.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return std::unexpected(err("unsupported bit depth " + std::to_string(bpp)));
  }
  const std::uint32_t comp = h.compression;
  const bool rle = comp == kRle8 || comp == kRle4;
  // Each run-length method goes with its own depth, and bit fields only with 16 or 32 bits. The
  // pixel loops below rely on this.
  if (!(comp == kRgb || (comp == kRle8 && bpp == 8) || (comp == kRle4 && bpp == 4) ||
        ((comp == kBitfields || comp == kAlphaBitfields) && (bpp == 16 || bpp == 32)))) {
    return std::unexpected(err("unsupported compression " + std::to_string(comp)));
  }
  if (rle && top_down) return std::unexpected(err("compressed rows must be bottom-up"));

  // Palette.
  std::vector<std::uint8_t> palette;  // r, g, b triples
  if (bpp <= 8) {
    // Core-header palettes have three bytes an entry, later ones four, of which the last is
    // ignored.
    const std::size_t entry = h.header_size == 12 ? 3 : 4;
    // Zero means the full 2^bpp entries, so 16 at 4 bits. The count is then capped at 256 and at
    // what the file really holds.
    std::size_t count = h.colors_used ? h.colors_used : (1u << bpp);
    if (count > 256) count = 256;
    const std::size_t start = 14 + h.header_size;
    // Must come before the subtraction below, which would wrap around otherwise.
    if (start > b.size()) return std::unexpected(err("truncated palette"));
    count = std::min(count, (b.size() - start) / entry);
    if (count == 0) return std::unexpected(err("empty palette"));
    palette.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = b.data() + start + i * entry;
      // Entries are stored blue, green, red.
      palette[i * 3] = e[2];
      palette[i * 3 + 1] = e[1];
      palette[i * 3 + 2] = e[0];
    }
  }

  Channel ch[4];
  bool alpha = false;
  if (bpp == 16 || bpp == 32) {
    std::uint32_t m[4] = {0, 0, 0, 0};
    if (h.has_masks) {
      std::memcpy(m, h.masks, sizeof m);
    } else if (bpp == 16) {
      // Without masks, 16-bit pixels are 5-5-5 and the top bit is ignored. In the 32-bit case
      // below the fourth byte is ignored, and the picture becomes RGB.
      m[0] = 0x7C00; m[1] = 0x03E0; m[2] = 0x001F;
    } else {
      m[0] = 0x00FF0000; m[1] = 0x0000FF00; m[2] = 0x000000FF;
    }
    for (int i = 0; i < 4; ++i) ch[i] = channel(m[i]);
    alpha = m[3] != 0;
  }

  if (auto ok = check_limit(w, ht, alpha ? 4 : 3); !ok) return std::unexpected(ok.error());
  // Keeps the row pointers inside the buffer and the later `b.size() - h.pixel_offset` from
  // wrapping.
  if (h.pixel_offset > b.size()) return std::unexpected(err("pixel data outside the file"));
  Image out(w, ht, alpha ? PixelLayout::Rgba : PixelLayout::Rgb);
  const int oc = out.channels();
  auto put_index = [&](std::uint8_t* d, std::size_t idx) {
    // An index beyond the palette takes entry 0, which exists because an empty palette was
    // refused.
    if (idx * 3 + 2 >= palette.size()) idx = 0;
    d[0] = palette[idx * 3];
    d[1] = palette[idx * 3 + 1];
    d[2] = palette[idx * 3 + 2];
  };

  if (rle) {
    // Rows are stored bottom-up; pixels not covered keep black.
    const std::uint8_t* p = b.data() + h.pixel_offset;
    const std::uint8_t* end = b.data() + b.size();
    std::uint32_t x = 0, row = 0;  // row counted from the bottom
    auto put = [&](std::size_t idx) {
      // Pixels outside the picture are dropped, yet x still advances, so the rest of the run is
      // consumed in step with the data.
      if (x < w && row < ht) put_index(out.row(ht - 1 - row) + static_cast<std::size_t>(x) * oc, idx);
      ++x;
    };
    // Data that stops without an end code is accepted: the loop ends and the picture is returned
    // as drawn so far.
    while (p + 1 < end && row < ht) {
      const std::uint8_t count = p[0], value = p[1];
      p += 2;
      if (count > 0) {
        for (int i = 0; i < count; ++i) {
          // A 4-bit run alternates the two halves of the byte, high half first: count 5 with value
          // 0x3A gives 3, 10, 3, 10, 3.
          put(comp == kRle8 ? value : ((i & 1) ? (value & 0x0F) : (value >> 4)));
        }
        continue;
      }
      // A zero count makes the second byte a code: 0 ends the row, 1 ends the picture, 2 moves
      // right and up by the next two bytes, and 3 or more is the length of a run of literal
      // indices.
      if (value == 0) { x = 0; ++row; continue; }
      if (value == 1) break;
      if (value == 2) {
        if (p + 1 >= end) break;
        x += p[0];
        row += p[1];
        p += 2;
        continue;
      }
      const int n = value;  // absolute run
      const std::size_t bytes = comp == kRle8 ? n : (n + 1) / 2;
      if (p + bytes > end) return std::unexpected(err("truncated pixel data"));
      for (int i = 0; i < n; ++i) {
        put(comp == kRle8 ? p[i] : ((i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4)));
      }
      // Literal runs are padded to an even number of bytes: 5 pixels at 4 bits take 3 bytes and
      // consume 4.
      p += (bytes + 1) & ~std::size_t{1};
    }
    return out;
  }

  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, which gives 4 words or 16 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(w) * bpp + 31) / 32) * 4;
  if (stride * ht > b.size() - h.pixel_offset) return std::unexpected(err("truncated pixel data"));
  for (std::uint32_t y = 0; y < ht; ++y) {
    // For bottom-up files the first output row is the last one stored.
    const std::uint8_t* s = b.data() + h.pixel_offset + stride * (top_down ? y : ht - 1 - y);
    std::uint8_t* d = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x, d += oc) {
      switch (bpp) {
        // The leftmost pixel sits in the highest bit, so x = 0 shifts by 7.
        case 1: put_index(d, (s[x / 8] >> (7 - x % 8)) & 1); break;
        case 4: put_index(d, (x & 1) ? (s[x / 2] & 0x0F) : (s[x / 2] >> 4)); break;
        case 8: put_index(d, s[x]); break;
        case 24:
          d[0] = s[x * 3 + 2]; d[1] = s[x * 3 + 1]; d[2] = s[x * 3];
          break;
        // Only 16 and 32 bits get here; other depths were refused above.
        default: {
          const std::uint32_t px = bpp == 16 ? le16(s + x * 2) : le32(s + x * 4);
          d[0] = ch[0].get(px);
          d[1] = ch[1].get(px);
          d[2] = ch[2].get(px);
          if (alpha) d[3] = ch[3].get(px);
        }
      }
    }
  }
  return out;
}

}  // namespace lumenarch::media::codecs
