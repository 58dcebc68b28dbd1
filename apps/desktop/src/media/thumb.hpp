#pragma once
// Thumbnails of pictures (made here) and poster frames of videos (made by a
// child process: the program itself in its video thumbnail worker mode).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "media/codec.hpp"
#include "media/image.hpp"

namespace lumenarch::media::thumb {

inline constexpr std::uint32_t kThumbEdge = 480;
inline constexpr int kThumbQuality = 75;

// The thumbnail size: pictures larger than 480 on their longer edge shrink by
// 480 / edge (single precision), each side rounded and at least 1; smaller
// ones keep their size.
Size thumbnail_size(std::uint32_t w, std::uint32_t h);

// Writes the thumbnail of a decoded picture as a JPEG (quality 75, RGB),
// turned upright by the file's EXIF `orientation` (1 to 8, as
// read_exif_orientation reads it; the size rule applies to the picture as
// stored, so a quarter turn swaps the sides). AppError::Io when the folder
// cannot be made, AppError::Media "save thumb: {}" when the file cannot be
// created or encoding fails.
Status thumbnail_from_image(const Image& img, const std::filesystem::path& out, int orientation = 1);
// Opens and decodes the file first, upright by its own EXIF orientation:
// AppError::Io when it cannot be read, AppError::Media "decode: {}" when it
// cannot be decoded. A JPEG is decoded at the smallest reduced scale that
// keeps twice the thumbnail's size, which costs a fraction of a whole
// decode and of the resize after it.
Status thumbnail_from_file(const std::filesystem::path& in, const std::filesystem::path& out);
// Whether thumbnail_from_file decodes files of this format at a reduced
// scale, and so is cheaper than a thumbnail of the whole decoded picture.
bool reduces_on_load(ImageFormat format);

struct PosterOptions {
  // The program started as worker; the running program when none.
  std::optional<std::filesystem::path> worker;
  // The worker is killed once this much time has passed (the product's
  // value: more than 14 whole seconds).
  std::chrono::milliseconds kill_after{15000};
  std::chrono::milliseconds poll_every{25};
};

// Runs the worker on `video` into a temporary file beside `out`, checks the
// picture it wrote (both sides 1..480) and renames it into place. The
// temporary file never remains; on failure nothing is at `out`.
Status extract_video_poster(const std::filesystem::path& video, const std::filesystem::path& out,
                            const PosterOptions& options = {});

}  // namespace lumenarch::media::thumb
