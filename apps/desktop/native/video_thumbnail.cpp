// The poster frame extractor on libavformat/libavcodec/libswscale: the frame
// presented at the requested time (the first whose timestamp reaches it),
// rotated by the stream's display matrix, scaled to fit the square bound.
#include "video_thumbnail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

#include "media/codec.hpp"
#include "media/image.hpp"

namespace {

using lumenarch::media::Image;
using lumenarch::media::PixelLayout;

constexpr int kQuality = 85;
// A guard against streams that never reach the requested time.
constexpr int kMaxFramesPerAttempt = 2000;

struct FormatDeleter { void operator()(AVFormatContext* f) const { avformat_close_input(&f); } };
struct CodecDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Clockwise quarter turns that display the stored picture upright.
int quarter_turns(const AVStream* st) {
  const std::uint8_t* sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!sd) return 0;
  double theta = -av_display_rotation_get(reinterpret_cast<const std::int32_t*>(sd));
  if (std::isnan(theta)) return 0;
  theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
  const int turns = static_cast<int>(std::lround(theta / 90.0)) % 4;
  return turns < 0 ? turns + 4 : turns;
}

Image rotate(const Image& src, int turns) {
  if (turns == 0) return src;
  const std::uint32_t w = src.width, h = src.height;
  Image out = (turns == 2) ? Image(w, h, PixelLayout::Rgb) : Image(h, w, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src.row(y);
    for (std::uint32_t x = 0; x < w; ++x, s += 3) {
      std::uint32_t dx, dy;
      if (turns == 1) { dx = h - 1 - y; dy = x; }
      else if (turns == 2) { dx = w - 1 - x; dy = h - 1 - y; }
      else { dx = y; dy = w - 1 - x; }
      std::uint8_t* d = out.row(dy) + static_cast<std::size_t>(dx) * 3;
      d[0] = s[0]; d[1] = s[1]; d[2] = s[2];
    }
  }
  return out;
}

class Source {
 public:
  bool open(const char* path) {
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, path, nullptr, nullptr) < 0) return false;
    fmt_.reset(f);
    if (avformat_find_stream_info(f, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    index_ = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index_ < 0 || !codec) return false;
    stream_ = f->streams[index_];
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), stream_->codecpar) < 0) return false;
    dec_->thread_count = 1;
    return avcodec_open2(dec_.get(), codec, nullptr) >= 0;
  }

  const AVStream* stream() const { return stream_; }

  // The first frame whose timestamp reaches `seconds`; none when the stream
  // ends before it (at 0 s the last decoded frame serves).
  FramePtr frame_at(double seconds) {
    std::int64_t target = av_rescale_q(static_cast<std::int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q,
                                       stream_->time_base);
    if (stream_->start_time != AV_NOPTS_VALUE) target += stream_->start_time;
    if (av_seek_frame(fmt_.get(), index_, target, AVSEEK_FLAG_BACKWARD) < 0) {
      av_seek_frame(fmt_.get(), index_, stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time,
                    AVSEEK_FLAG_BACKWARD);
    }
    avcodec_flush_buffers(dec_.get());
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    FramePtr last;
    int frames = 0;
    bool draining = false;
    while (frames < kMaxFramesPerAttempt) {
      const int r = avcodec_receive_frame(dec_.get(), frame.get());
      if (r == 0) {
        ++frames;
        const std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || pts >= target) return frame;
        last.reset(av_frame_clone(frame.get()));
        av_frame_unref(frame.get());
        continue;
      }
      if (r == AVERROR_EOF) break;
      if (r != AVERROR(EAGAIN)) break;
      if (draining) break;
      const int rd = av_read_frame(fmt_.get(), pkt.get());
      if (rd < 0) {
        draining = true;
        avcodec_send_packet(dec_.get(), nullptr);
        continue;
      }
      if (pkt->stream_index == index_) avcodec_send_packet(dec_.get(), pkt.get());
      av_packet_unref(pkt.get());
    }
    if (seconds == 0.0) return last;
    return nullptr;
  }

 private:
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt_;
  std::unique_ptr<AVCodecContext, CodecDeleter> dec_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
};

std::optional<Image> to_picture(const AVFrame* frame, const AVStream* st, std::uint32_t max_px) {
  if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
  const int turns = quarter_turns(st);
  // The displayed size: stored size stretched by the pixel aspect ratio.
  double dw = frame->width, dh = frame->height;
  const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : st->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0) dw = dw * sar.num / sar.den;
  const double rw = (turns % 2) ? dh : dw, rh = (turns % 2) ? dw : dh;
  const double scale = std::min({1.0, max_px / rw, max_px / rh});
  const auto side = [](double v) { return std::max<int>(1, static_cast<int>(std::lround(v))); };
  int ow = side(rw * scale), oh = side(rh * scale);
  ow = std::min<int>(ow, static_cast<int>(max_px));
  oh = std::min<int>(oh, static_cast<int>(max_px));
  const int sw = (turns % 2) ? oh : ow, sh = (turns % 2) ? ow : oh;

  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), sw, sh,
                                   AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  Image img(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), PixelLayout::Rgb);
  std::uint8_t* dst[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(img.stride()), 0, 0, 0};
  const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  sws_freeContext(sws);
  if (rows <= 0) return std::nullopt;
  return rotate(img, turns);
}

bool write_jpeg(const Image& img, const char* output) {
  auto bytes = lumenarch::media::encode_jpeg(img, kQuality);
  if (!bytes) return false;
  std::FILE* f = std::fopen(output, "wbe");
  if (!f) return false;
  const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  if (std::fclose(f) != 0 || !ok) {
    ::unlink(output);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int lumenarch_video_thumbnail(const char* input, const char* output, uint32_t max_px) {
  if (!input || !output || max_px == 0) return 1;
  av_log_set_level(AV_LOG_QUIET);
  Source src;
  if (!src.open(input)) return 1;
  for (double t : {1.0, 0.0}) {
    FramePtr frame = src.frame_at(t);
    if (!frame) continue;
    auto img = to_picture(frame.get(), src.stream(), max_px);
    if (!img) continue;
    if (write_jpeg(*img, output)) return 0;
  }
  return 1;
}
