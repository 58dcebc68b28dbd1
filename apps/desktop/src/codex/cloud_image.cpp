/*
 * Turns a picture file into a bounded JPEG and wraps it as base64 for a cloud request.
 * load_reference_images does the blocking work in a fixed order: decode, optional checks, scale
 * down, flatten, encode, size check. encode_reference_image runs it on the blocking pool and
 * resumes the awaiting coroutine on its own executor, with the outcome handed over through a
 * shared Slot.
 */
#include "codex/cloud_image.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "media/codec.hpp"
#include "media/image.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::codex::cloud_image {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

// Every layout as RGB placed on white: (c × a + 255 × (255 − a)) ÷ 255.
media::Image flatten_on_white(const media::Image& img) {
  media::Image out(img.width, img.height, media::PixelLayout::Rgb);
  const int ch = img.channels();
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = img.pixels.data() + i * ch;
    unsigned r = 0, g = 0, b = 0, a = 255;
    switch (img.layout) {
      case media::PixelLayout::Gray: r = g = b = p[0]; break;
      case media::PixelLayout::GrayAlpha: r = g = b = p[0]; a = p[1]; break;
      case media::PixelLayout::Rgb: r = p[0]; g = p[1]; b = p[2]; break;
      case media::PixelLayout::Rgba: r = p[0]; g = p[1]; b = p[2]; a = p[3]; break;
    }
    // For c = 200 and a = 128 this is (25600 + 32385) / 255 = 227. The sum is at most 255 × 255,
    // so the quotient fits a byte; a = 0 gives pure white.
    auto blend = [a](unsigned c) { return static_cast<std::uint8_t>((c * a + 255 * (255 - a)) / 255); };
    std::uint8_t* q = out.pixels.data() + i * 3;
    q[0] = blend(r);
    q[1] = blend(g);
    q[2] = blend(b);
  }
  return out;
}

}  // namespace

Result<std::string> load_reference_images(const stdfs::path& path, bool check) {
  const std::string shown = path.string();
  // The decoders read the header first and refuse a picture above their
  // memory bound, so a small file cannot claim gigabytes of pixels.
  auto decoded = media::decode_file(path);
  if (!decoded) {
    // An Io error is reported as a failed read, anything else as a picture that could not be
    // parsed.
    if (decoded.error().is(AppError::Kind::Io))
      return fail(AppError::cloud(fmt::format("读取图片 {} 失败: {}", shown, media::decoder_message(decoded.error()))));
    return fail(AppError::cloud(fmt::format("解析图片 {} 失败: {}", shown, media::decoder_message(decoded.error()))));
  }
  media::Image img = std::move(*decoded);
  const std::uint32_t w = img.width, h = img.height;
  if (check) {
    // Tested before the ratio, so the division below cannot meet a zero side. A ratio of exactly
    // 3, such as 3000 by 1000, passes.
    if (w < kMinSide || h < kMinSide)
      return fail(AppError::cloud(fmt::format("参考图 {} 尺寸过小，宽高都必须大于 14 像素", shown)));
    const double ratio = static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h));
    if (ratio > kMaxAspect)
      return fail(AppError::cloud(fmt::format("参考图 {} 宽高比超出方舟支持范围（1:3–3:1）", shown)));
  }
  const std::uint32_t m = std::max(w, h);
  if (m > kMaxLongSide) {
    // 4000 by 3000 gives a box of 1600 by 3000 × 1600 / 4000 = 1200. The product is taken in 64
    // bits because a large side times 1600 can overflow 32. The floor of 1 matters for unchecked
    // slivers: 5000 by 2 would otherwise get a height of 0.
    const auto box_w = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{w} * kMaxLongSide / m));
    const auto box_h = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{h} * kMaxLongSide / m));
    const media::Size size = media::fit_in_box(w, h, box_w, box_h);
    img = media::resize_lanczos3(img, size.width, size.height);
  }
  const media::Image rgb = flatten_on_white(img);
  if (rgb.width < 1 || rgb.width > 65535 || rgb.height < 1 || rgb.height > 65535)
    return fail(AppError::cloud(fmt::format("编码云端图片失败: {}x{} is outside 1-65535", rgb.width, rgb.height)));
  auto jpeg = media::encode_jpeg(rgb, kJpegQuality);
  if (!jpeg) return fail(AppError::cloud(fmt::format("编码云端图片失败: {}", media::decoder_message(jpeg.error()))));
  // The bound applies to the raw JPEG bytes, before base64 makes them about a third longer.
  if (jpeg->size() > kMaxEncodedBytes)
    return fail(AppError::cloud(fmt::format("参考图 {} 转换后超过方舟 10 MB 限制", shown)));
  return std::move(*jpeg);
}

namespace {

// The conversion's outcome travels in a shared slot: the completion carries
// nothing, so no non-trivial value crosses the pool and back (g++ 12 freed
// coroutine frames wrongly when it did).
struct Slot {
  std::optional<Result<std::string>> result;
};

// The worker fills the slot before it posts the handler, so the resumed coroutine finds the result
// complete. The shared pointer keeps the slot alive for both sides; rt is held by reference and
// must outlive the work.
asio::awaitable<void> convert_on_pool(shell::Runtime& rt, stdfs::path path, bool strict, std::shared_ptr<Slot> slot) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&rt, path = std::move(path), strict, slot](auto handler) mutable {
        asio::post(shell::blocking_pool(rt), [path = std::move(path), strict, slot, handler = std::move(handler)]() mutable {
          // A standard exception becomes an ordinary failure here, because the handler has to be
          // posted for the awaiting coroutine to resume.
          try {
            slot->result = load_reference_images(path, strict);
          } catch (const std::exception& e) {
            slot->result = fail(AppError::cloud(fmt::format("图片预处理任务失败: {}", e.what())));
          }
          // The handler is posted back to its own executor, so the coroutine does not continue on
          // a pool thread.
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<records::CloudImage>> encode_reference_image(shell::Runtime& rt, stdfs::path path, bool strict) {
  auto slot = std::make_shared<Slot>();
  auto work = convert_on_pool(rt, std::move(path), strict, slot);
  co_await std::move(work);
  if (!slot->result) co_return fail(AppError::cloud("图片预处理任务失败: the task ended without a result"));
  if (!*slot->result) co_return fail(std::move(slot->result->error()));
  co_return records::CloudImage{"image/jpeg", base::base64::encode(**slot->result)};
}

}  // namespace lumenarch::codex::cloud_image
