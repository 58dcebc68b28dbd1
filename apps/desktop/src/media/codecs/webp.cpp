// WebP through libwebp; an animated file gives its first frame on the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "media/codecs/codecs.hpp"

namespace lumenarch::media::codecs {
namespace {

std::string err(const std::string& detail) { return "Format error decoding WebP: " + detail; }

}  // namespace

Decoded decode_webp(Bytes b) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return std::unexpected(err("invalid header"));
  if (f.has_animation) {
    // Only points at the caller's bytes, which must stay valid until the demuxer and the decoder
    // are deleted.
    WebPData data{b.data(), b.size()};
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    // The demuxer serves only to learn the canvas size, so the limit can be checked before the
    // animation decoder allocates its canvases.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return std::unexpected(err("invalid animation"));
    const std::uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    // The animation decoder keeps two canvases of its own beside our copy.
    if (auto ok = check_limit(cw, ch, 3 * 4); !ok) return std::unexpected(ok.error());
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
    if (!dec) return std::unexpected(err("invalid animation"));
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int ts = 0;
    // GetNext composes the frame onto the full canvas and points `frame` at memory the decoder
    // owns, so the copy below has to come before the delete.
    if (!WebPAnimDecoderGetInfo(dec, &info) || !WebPAnimDecoderGetNext(dec, &frame, &ts)) {
      WebPAnimDecoderDelete(dec);
      return std::unexpected(err("cannot decode the first frame"));
    }
    Image out(info.canvas_width, info.canvas_height, PixelLayout::Rgba);
    std::memcpy(out.pixels.data(), frame, out.pixels.size());
    WebPAnimDecoderDelete(dec);
    return out;
  }
  const int channels = f.has_alpha ? 4 : 3;
  if (auto ok = check_limit(f.width, f.height, channels); !ok) return std::unexpected(ok.error());
  // The layout has to match the decode call chosen below: four bytes per pixel with alpha, three
  // without.
  Image out(f.width, f.height, f.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb);
  const int stride = static_cast<int>(out.stride());
  // Decodes straight into the picture; libwebp returns null for damaged data or a buffer too small
  // for the stride and height.
  const std::uint8_t* r =
      f.has_alpha ? WebPDecodeRGBAInto(b.data(), b.size(), out.pixels.data(), out.pixels.size(), stride)
                  : WebPDecodeRGBInto(b.data(), b.size(), out.pixels.data(), out.pixels.size(), stride);
  if (!r) return std::unexpected(err("cannot decode the picture data"));
  return out;
}

Measured webp_dimensions(Bytes head) {
  int w = 0, h = 0;
  // Parses the header only, so the leading bytes of a file can be enough.
  if (!WebPGetInfo(head.data(), head.size(), &w, &h)) return std::unexpected(err("invalid header"));
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace lumenarch::media::codecs
