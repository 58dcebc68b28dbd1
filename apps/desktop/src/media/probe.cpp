/*
 * Measures a media file, choosing the method by its extension. probe_media first records size and
 * extension, then reads a picture's dimensions, or tries the native container reader for
 * MP4-family videos and turns to ffprobe when that fails. Both video paths receive the partly
 * filled MediaProbe by value and return it completed, so a failed attempt leaves nothing behind
 * for the next. A video must pass usable() to succeed; a picture succeeds even without dimensions.
 */
#include "media/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "media/codec.hpp"
#include "media/mp4.hpp"

namespace lumenarch::media {
namespace {

namespace stdfs = std::filesystem;
namespace bfs = lumenarch::base::fs;
constexpr std::string_view kTarget = log_targets::kMediaProbe;
// A stuck ffprobe must not hold a pool thread for good; a sound probe of a
// local file takes well under a second.
constexpr std::chrono::seconds kProbeLimit{60};
constexpr const char* kNoSize = "视频没有有效尺寸或时长";

// Parses the whole string or nothing. The sign is taken off by hand because from_chars does not
// accept a leading plus.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign has been removed already; from_chars would still take a minus, so "+-5" is refused
  // here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  if (base::ascii::iequal(s, "inf") || base::ascii::iequal(s, "infinity")) {
    v = HUGE_VAL;
  } else if (base::ascii::iequal(s, "nan")) {
    v = std::nan("");
  } else {
    const bool digits_only = s.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
    // Keeps from_chars from accepting spellings of its own for infinity and NaN beyond the ones
    // handled above.
    if (!digits_only) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves v unchanged when out of range, so strtod supplies the limit value:
      // "1e999" becomes infinity, which usable() later refuses.
      v = std::strtod(std::string(s).c_str(), nullptr);
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above 32 bits, such as 4294967296, is reported as no number rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// parse_float can return infinity, NaN or a negative number, so the duration is checked for all of
// these.
bool usable(double duration, std::uint32_t w, std::uint32_t h) {
  return w != 0 && h != 0 && std::isfinite(duration) && duration > 0;
}

Result<MediaProbe> probe_mp4(const stdfs::path& path, MediaProbe base) {
  TRY_ASSIGN(bfs::UniqueFd fd, bfs::open_regular(path));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  auto header = mp4::read_header(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!header) return fail(AppError::media("mp4 解析失败：" + header.error()));
  const mp4::Track* best = nullptr;
  for (const auto& t : header->tracks) {
    if (!t.is_video()) continue;
    // The video track with the largest area wins, and the first one on a tie. Widening to 32 bits
    // is enough: 65535 * 65535 is 4294836225.
    if (!best || std::uint32_t{t.width} * t.height > std::uint32_t{best->width} * best->height) best = &t;
  }
  // A duration of 4294967295 or more counts as 0, which usable() refuses, so probe_media goes on
  // to ffprobe.
  const std::uint64_t stored = header->duration >= 4294967295ull ? 0 : header->duration;
  // 5000 units at 1000 per second are 5 seconds. A zero time scale gives infinity or NaN, refused
  // by the check below.
  const double duration = static_cast<double>(stored) / static_cast<double>(header->timescale);
  if (!best || !usable(duration, best->width, best->height)) return fail(AppError::media(kNoSize));
  base.duration = duration;
  base.width = best->width;
  base.height = best->height;
  return base;
}

Result<MediaProbe> probe_ffprobe(const stdfs::path& path, MediaProbe base, const tools::LookupEnv& env,
                                 tools::FfprobeCache& cache) {
  TRY_ASSIGN(const stdfs::path ffprobe, tools::resolve_ffprobe(env, cache));
  // Asks for the first video stream only and for bare values, which parse_ffprobe_csv tells apart
  // by their number of fields.
  base::process::Command cmd(ffprobe.string(),
                             {"-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height:format=duration", "-of", "csv=p=0", path.string()});
  auto out = base::process::run(cmd, kProbeLimit);
  if (!out) {
    const IoError* io = out.error().io_error();
    return fail(AppError::media(tools::cannot_start_message(ffprobe, io ? io->display() : out.error().display())));
  }
  if (!out->status.success()) {
    const std::string err = base::utf8::from_lossy(out->stderr_data);
    return fail(AppError::media("ffprobe 无法读取视频：" + std::string(base::utf8::take_chars(err, 300))));
  }
  const auto v = probe::parse_ffprobe_csv(base::utf8::from_lossy(out->stdout_data));
  // Missing values become 0, so usable() handles them together with zero ones.
  const double duration = v.duration.value_or(0);
  const std::uint32_t w = v.width.value_or(0), h = v.height.value_or(0);
  if (!usable(duration, w, h)) return fail(AppError::media(kNoSize));
  base.duration = duration;
  base.width = w;
  base.height = h;
  return base;
}

}  // namespace

bool is_video_ext(std::string_view ext) {
  for (std::string_view v : {"mp4", "mov", "webm", "mkv", "avi", "m4v"}) {
    if (base::ascii::iequal(ext, v)) return true;
  }
  return false;
}

namespace probe {

std::string extension_of(const stdfs::path& path) {
  const std::string ext = path.extension().string();
  // A size below 2 means no extension or a lone dot. Either that or invalid UTF-8 yields an empty
  // string, which probe_media treats as a picture.
  if (ext.size() < 2 || !base::utf8::is_valid(ext)) return {};
  return base::utf8::to_lower(std::string_view(ext).substr(1));
}

// Lines carry no names, so the field count decides: "1920,1080" followed by "12.5" gives the size
// and then the duration. Lines with three or more fields are ignored.
FfprobeValues parse_ffprobe_csv(std::string_view text) {
  FfprobeValues v;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() == 1) {
      // Text that is not a number, such as "N/A", leaves an earlier duration in place.
      if (auto d = parse_float(fields[0])) v.duration = *d;
    } else if (fields.size() == 2) {
      auto w = parse_u32(fields[0]);
      auto h = parse_u32(fields[1]);
      // Width and height are set together or not at all, so they always come from the same line.
      if (w && h) {
        v.width = *w;
        v.height = *h;
      }
    }
  }
  return v;
}

Result<MediaProbe> probe_media(const stdfs::path& path) {
  return probe_media(path, tools::LookupEnv::from_process(), tools::process_cache());
}

Result<MediaProbe> probe_media(const stdfs::path& path, const tools::LookupEnv& env, tools::FfprobeCache& cache) {
  // Measured on the open file, so a pipe or device is refused before any
  // reader (or ffprobe) waits on it.
  struct stat st{};
  {
    // The descriptor belongs to this block only; the readers below are given the path, not the
    // open file.
    TRY_ASSIGN(bfs::UniqueFd fd, bfs::open_regular(path));
    if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  }
  MediaProbe p;
  p.size = static_cast<std::uint64_t>(st.st_size);
  p.ext = extension_of(path);

  if (!is_video_ext(p.ext)) {
    // Unreadable dimensions are not an error for a picture: width and height stay 0.
    if (auto d = read_dimensions(path)) {
      p.width = d->width;
      p.height = d->height;
    }
    return p;
  }
  if (p.ext == "mp4" || p.ext == "mov" || p.ext == "m4v") {
    // The error of this attempt is only logged; what the caller sees is the outcome of ffprobe.
    auto r = probe_mp4(path, p);
    if (r) return r;
    log::debug(kTarget, "native mp4 probe failed for {}: {}; falling back to ffprobe", path.string(),
               r.error().display());
  }
  return probe_ffprobe(path, p, env, cache);
}

}  // namespace probe
}  // namespace lumenarch::media
