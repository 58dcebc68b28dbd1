// GIF through giflib, read record by record so that only the first frame is
// decoded and no frame buffer is allocated before its size is checked. The
// frame is drawn on a transparent canvas of the logical screen size.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

// Read position over memory it does not own. giflib keeps a pointer to it, so it must outlive the
// GifFileType; decode_gif declares it before the Closer for that reason.
struct Source {
  Bytes data;
  std::size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  // Cannot wrap, because pos grows by at most what was available. At the end of the data fewer
  // bytes than asked are returned, which giflib takes as a read error.
  const std::size_t avail = s->data.size() - s->pos;
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), avail);
  std::memcpy(out, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

std::string err(int code) {
  const char* text = GifErrorString(code);
  return std::string("Format error decoding Gif: ") + (text ? text : "unreadable file");
}

// Closes the decoder on every return after a successful open; an error from closing itself is
// ignored.
struct Closer {
  GifFileType* gif;
  ~Closer() {
    int e = 0;
    if (gif) DGifCloseFile(gif, &e);
  }
};

}  // namespace

Decoded decode_gif(Bytes b) {
  Source src{b};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, read_fn, &code);
  if (!gif) return std::unexpected(err(code));
  Closer closer{gif};

  // This value is -1, which no pixel index equals, so without a graphics control block no pixel is
  // skipped as transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(err(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) {
      return std::unexpected(std::string("Format error decoding Gif: no frame"));
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return std::unexpected(err(gif->Error));
      // ext[0] is the length of the block and its data starts at ext + 1. If several such blocks
      // come before the frame, the last one counts.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read to the end, or the next record type would be taken
      // from the middle of an extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(err(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(err(gif->Error));
    const GifImageDesc& d = gif->Image;
    // The canvas grows when the frame reaches past the logical screen, so put_line stays inside
    // its rows. A screen 10 wide with a frame at left 4 and width 8 gives 12.
    const std::uint32_t cw = std::max<std::uint32_t>(gif->SWidth, d.Left + d.Width);
    const std::uint32_t ch = std::max<std::uint32_t>(gif->SHeight, d.Top + d.Height);
    // The canvas plus one line of indices.
    if (auto ok = check_limit(cw, ch, 4); !ok) return std::unexpected(ok.error());
    // The frame's own colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return std::unexpected(std::string("Format error decoding Gif: no colour table"));
    Image out(cw, ch, PixelLayout::Rgba);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    auto put_line = [&](int y) {
      std::uint8_t* row = out.row(static_cast<std::uint32_t>(d.Top + y)) + static_cast<std::size_t>(d.Left) * 4;
      for (int x = 0; x < d.Width; ++x, row += 4) {
        const int idx = line[static_cast<std::size_t>(x)];
        // Skipped pixels keep the canvas's initial value, and so do indices without a colour in
        // the table.
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        row[0] = c.Red;
        row[1] = c.Green;
        row[2] = c.Blue;
        row[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced lines arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(err(gif->Error));
          put_line(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(err(gif->Error));
        put_line(y);
      }
    }
    return out;
  }
}

// Answers the logical screen, stored at bytes 6 to 9. decode_gif may give a larger picture when
// the first frame reaches past it. The signature is not checked here.
Measured gif_dimensions(Bytes head) {
  if (head.size() < 10) return std::unexpected(std::string("Format error decoding Gif: truncated header"));
  return Dimensions{le16(head.data() + 6), le16(head.data() + 8)};
}

}  // namespace lumenarch::media::codecs
