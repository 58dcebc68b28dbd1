// Media pipeline benchmark: generated 4000 x 3000 JPEGs and PNGs, each taken
// through probe, decode, thumbnail, hash and colours on one worker, beside
// `vipsthumbnail -s 480` on the same files, and the file-to-thumbnail step
// that compares with it directly. Prints median time and peak resident
// memory per stage.
//
//   media_bench [--count N] [--dir PATH] [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "media/probe.hpp"
#include "media/thumb.hpp"
#include "peak_memory.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace stdfs = std::filesystem;
using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace images = lumenarch::testing::images;
using Clock = std::chrono::steady_clock;

namespace {

// Unsigned 32-bit arithmetic is wide enough for the size sum in the report: 4000 * 3000 * 3 is
// 36,000,000 bytes, printed as 34.3 MiB.
constexpr std::uint32_t kW = 4000, kH = 3000;

// Takes its own copy, so sorting leaves the caller's samples in file order. An even count averages
// the middle pair: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Samples of one stage, one entry per file in both vectors, pushed together.
struct Stats {
  std::vector<double> ms;
  std::vector<double> peak;
};

struct VipsRun { double ms; double peak_mib; };

// Runs the tool as a child process, so the time covers fork, program start and exit as well as the
// image work. A failed run ends the benchmark, since its time would distort the median.
VipsRun run_vips(const stdfs::path& in, const stdfs::path& out_dir) {
  const std::string out = (out_dir / "%s_vips.jpg").string();
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("vipsthumbnail", "vipsthumbnail", "-s", "480", "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, where getrusage would merge all children waited for
  // so far.
  wait4(pid, &status, 0, &ru);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "vipsthumbnail failed on %s\n", in.c_str());
    std::exit(1);
  }
  // Linux gives ru_maxrss in KiB, hence the division to get MiB.
  return {ms, ru.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  // The process id gives each run its own default directory, so reusing pictures takes --dir
  // together with --keep.
  stdfs::path dir = stdfs::temp_directory_path() / ("lumenarch-media-bench-" + std::to_string(getpid()));
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
  }
  const std::string setup = std::string(LUMENARCH_SOURCE_DIR) + "/apps/desktop/bench/media_bench_setup.sh";
  if (std::system(setup.c_str()) != 0) {
    std::fprintf(stderr, "could not install vipsthumbnail (libvips-tools)\n");
    return 1;
  }
  stdfs::create_directories(dir / "out");

  // Generation, on a few threads; files already there are reused.
  std::vector<stdfs::path> files;
  for (int i = 0; i < count; ++i) files.push_back(dir / ("img" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < count; ++i) files.push_back(dir / ("img" + std::to_string(i) + ".png"));
  // Shared work counter: each thread claims an index with next++ and stops at the first one past
  // the end, so no file is made twice.
  std::atomic<std::size_t> next{0};
  const auto gen_start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < 3; ++t) {
    pool.emplace_back([&] {
      for (std::size_t k; (k = next++) < files.size();) {
        if (stdfs::exists(files[k])) continue;
        const media::Image img = images::photo(kW, kH, static_cast<int>(k));
        // Written under a temporary name and renamed when complete, so an interrupted run can't
        // leave a half-written picture that the exists check would accept.
        const stdfs::path tmp = files[k].string() + ".part";
        try {
          if (files[k].extension() == ".jpg") lt::write_file(tmp, images::jpeg(img, 90));
          else images::write_png(img, tmp);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          // An exception leaving a thread function would call std::terminate, so it is reported
          // and ends the program here.
          std::exit(1);
        }
        stdfs::rename(tmp, files[k]);
      }
    });
  }
  // All files must exist, and the generator threads be gone, before anything is timed.
  for (auto& t : pool) t.join();
  std::printf("generated %d JPEG + %d PNG files of %ux%u in %.0f s (%s)\n", count, count, kW, kH,
              std::chrono::duration<double>(Clock::now() - gen_start).count(), dir.c_str());

  // Report order. Each name must match one recorded below, because stats[s] would otherwise create
  // an empty entry with no maximum to read.
  const char* stages[] = {"probe", "decode", "thumbnail", "hash", "colours", "pipeline", "thumbnail from file"};
  for (const char* kind : {".jpg", ".png"}) {
    std::map<std::string, Stats> stats;
    Stats vips;
    double bytes = 0;
    int n = 0;
    for (const auto& f : files) {
      if (f.extension() != kind) continue;
      ++n;
      bytes += static_cast<double>(stdfs::file_size(f));
      double total = 0;
      double pipeline_peak = 0;
      // Resets the peak before the clock starts and reads it after the clock stops, so neither
      // counts as stage time. Times add up across stages, while the pipeline peak is the largest
      // single one: peaks of 40 and 70 give 70.
      auto timed = [&](const char* name, auto&& fn) {
        reset_peak();
        const auto s = Clock::now();
        fn();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        const double peak = peak_mib();
        stats[name].ms.push_back(ms);
        stats[name].peak.push_back(peak);
        total += ms;
        pipeline_peak = std::max(pipeline_peak, peak);
      };
      media::Image img;
      timed("probe", [&] { (void)media::probe::probe_media(f); });
      timed("decode", [&] { img = *media::decode_file(f); });
      timed("thumbnail", [&] { (void)media::thumb::thumbnail_from_image(img, dir / "out" / (f.stem().string() + "_ours.jpg")); });
      timed("hash", [&] { (void)media::phash::dhash(img); });
      timed("colours", [&] { (void)media::color::dominant_colors(img); });
      // Drops the decoded picture so it doesn't weigh on the peak of the from-file stage, which
      // starts from the file again.
      img = media::Image();
      // Must come before the from-file stage, which also goes through timed and would add its time
      // to total.
      stats["pipeline"].ms.push_back(total);
      stats["pipeline"].peak.push_back(pipeline_peak);
      // What vipsthumbnail does: file in, thumbnail out (a reduced decode for JPEG).
      timed("thumbnail from file", [&] {
        (void)media::thumb::thumbnail_from_file(f, dir / "out" / (f.stem().string() + "_file.jpg"));
      });
      const VipsRun v = run_vips(f, dir / "out");
      vips.ms.push_back(v.ms);
      vips.peak.push_back(v.peak_mib);
    }
    std::printf("\n%s: %d files, mean size %.1f MB, decoded picture %.1f MiB\n", kind + 1, n, bytes / n / 1e6,
                kW * kH * 3 / 1048576.0);
    std::printf("  %-22s %12s %16s %16s\n", "stage", "median ms", "median peak MiB", "max peak MiB");
    for (const char* s : stages) {
      const Stats& st = stats[s];
      std::printf("  %-22s %12.1f %16.1f %16.1f\n", s, median(st.ms), median(st.peak),
                  *std::max_element(st.peak.begin(), st.peak.end()));
    }
    std::printf("  %-22s %12.1f %16.1f %16.1f\n", "vipsthumbnail -s 480", median(vips.ms), median(vips.peak),
                *std::max_element(vips.peak.begin(), vips.peak.end()));
    // Median of the per-file totals, not a sum of stage medians. Below 1.00x the pipeline is the
    // faster: 50 ms against 100 ms prints 0.50x.
    std::printf("  pipeline / vipsthumbnail: %.2fx\n", median(stats["pipeline"].ms) / median(vips.ms));
    std::printf("  thumbnail from file / vipsthumbnail: %.2fx\n",
                median(stats["thumbnail from file"].ms) / median(vips.ms));
  }
  // Removes the whole directory, one named with --dir included.
  if (!keep) stdfs::remove_all(dir);
  return 0;
}
