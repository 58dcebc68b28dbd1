/*
 * Shrinks pictures to JPEG thumbnails in-process and has a child process produce video posters.
 * Both picture entry points end in thumbnail_from, which takes the size from the full picture even
 * when just a reduced decode is at hand, then resizes, turns, encodes and writes. The poster path
 * shares the folder creation and the kThumbEdge limit: it waits for the child by polling, decodes
 * what the child wrote and moves it to the final name. Nothing is kept between calls.
 */
#include "media/thumb.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "media/codec.hpp"
#include "media/orientation.hpp"

namespace lumenarch::media::thumb {
namespace {

namespace stdfs = std::filesystem;

Status make_parent(const stdfs::path& out) {
  const stdfs::path dir = out.parent_path();
  if (dir.empty()) return {};
  return base::fs::create_dir_all(dir);
}

// stdio uses the local buffer until fclose, so the file has to be closed before any return after
// setvbuf. A full disk may show up only when fclose flushes, which is why both results count;
// errno from the write is saved first because fclose may overwrite it.
Status write_jpeg_file(const stdfs::path& out, const std::string& bytes) {
  std::FILE* f = std::fopen(out.c_str(), "wbe");
  if (!f) return fail(AppError::media("save thumb: " + IoError::from_errno(errno).display()));
  char buffer[8192];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    return fail(AppError::media("save thumb: " + IoError::from_errno(wrote ? errno : write_err).display()));
  }
  return {};
}

}  // namespace

Size thumbnail_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t m = std::max(w, h);
  if (m <= kThumbEdge) return {w, h};
  // 1920x1080 gives a factor of 0.25 and 480x270; 4000x3 gives 0.12, and its short side, 0.36,
  // rounds to 0 and is lifted to 1.
  const float factor = static_cast<float>(kThumbEdge) / static_cast<float>(m);
  const auto side = [&](std::uint32_t s) {
    const float v = std::round(static_cast<float>(s) * factor);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
  };
  return {side(w), side(h)};
}

namespace {

// The thumbnail of a picture of `full` size, made from `img`: the picture
// itself or a reduced decode of it. The size is always the full picture's;
// the small picture is turned upright, as every viewer shows the file.
Status thumbnail_from(const Image& img, Dimensions full, int orientation, const stdfs::path& out) {
  const Size target = thumbnail_size(full.width, full.height);
  Image rgb;
  if (target.width == img.width && target.height == img.height) {
    rgb = to_rgb8(img);
  } else {
    const Size box = fit_in_box(full.width, full.height, target.width, target.height);
    rgb = to_rgb8(resize_lanczos3(img, box.width, box.height));
  }
  // Turning comes after the resize, so fewer pixels move and the target stays in the stored axes.
  if (orientation != 1) rgb = apply_orientation(rgb, orientation);
  TRY(make_parent(out));
  auto bytes = encode_jpeg(rgb, kThumbQuality);
  if (!bytes) return fail(AppError::media("save thumb: " + bytes.error().message()));
  return write_jpeg_file(out, *bytes);
}

// Twice the thumbnail: the resize then still filters enough source pixels
// that the result looks as if made from the whole picture.
Dimensions twice_the_thumbnail(Dimensions full) {
  const Size t = thumbnail_size(full.width, full.height);
  return {2 * t.width, 2 * t.height};
}

}  // namespace

Status thumbnail_from_image(const Image& img, const stdfs::path& out, int orientation) {
  return thumbnail_from(img, Dimensions{img.width, img.height}, orientation, out);
}

Status thumbnail_from_file(const stdfs::path& in, const stdfs::path& out) {
  // The wanted size goes in as a function because the full size is not known here yet; a 4000x3000
  // picture asks for at least 960x720.
  auto img = decode_file_at_least(in, twice_the_thumbnail);
  if (!img) {
    if (img.error().is(AppError::Kind::Io)) return fail(std::move(img).error());
    return fail(AppError::media("decode: " + decoder_message(img.error())));
  }
  auto orientation = read_exif_orientation(in);
  if (!orientation) return fail(std::move(orientation).error());
  return thumbnail_from(img->image, img->full, orientation->value_or(1), out);
}

bool reduces_on_load(ImageFormat format) { return format == ImageFormat::Jpeg; }

Status extract_video_poster(const stdfs::path& video, const stdfs::path& out,
                            const PosterOptions& options) {
  namespace process = base::process;
  TRY(make_parent(out));
  const stdfs::path dir = out.parent_path();
  // Lies in the folder of `out`, so the final rename stays within one directory, and has a fresh
  // name, so parallel calls do not write to the same file.
  const stdfs::path tmp = dir / (base::ids::new_ulid_string() + ".jpg");
  struct RemoveTmp {
    const stdfs::path& p;
    // Runs on every return; after a successful rename the name is gone and the unlink merely
    // fails.
    ~RemoveTmp() { ::unlink(p.c_str()); }
  } remove_tmp{tmp};

  stdfs::path worker;
  if (options.worker) {
    worker = *options.worker;
  } else {
    std::error_code ec;
    worker = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
  }

  process::Command cmd(worker.string(), {"--video-thumbnail-worker", video.string(), tmp.string(), "480"});
  // Without pipes the worker cannot block on output nobody reads; its exit status and the file are
  // all that is judged.
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  TRY_ASSIGN(auto child, process::Child::spawn(cmd));

  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto state = child.try_wait();
    if (!state) {
      (void)child.kill();
      (void)child.wait();
      return fail(AppError::media(decoder_message(state.error())));
    }
    // The exit is looked at before the deadline, so a worker that finished during the last sleep
    // still counts.
    if (*state) {
      if (!(*state)->success()) return fail(AppError::media("视频封面提取失败"));
      auto poster = decode_file(tmp);
      if (!poster) return fail(AppError::media(decoder_message(poster.error())));
      if (poster->width == 0 || poster->height == 0 || poster->width > kThumbEdge ||
          poster->height > kThumbEdge) {
        return fail(AppError::media("视频封面尺寸无效"));
      }
      if (::rename(tmp.c_str(), out.c_str()) != 0) return fail(AppError::io_errno());
      return {};
    }
    if (std::chrono::steady_clock::now() - started >= options.kill_after) {
      (void)child.kill();
      (void)child.wait();
      return fail(AppError::media("视频封面提取超时"));
    }
    std::this_thread::sleep_for(options.poll_every);
  }
}

}  // namespace lumenarch::media::thumb
